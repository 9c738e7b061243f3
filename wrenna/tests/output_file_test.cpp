// What every writer of the layout (STL, OBJ, PLY, project file) does to the file it replaces: a
// process that swaps links in beside it never gets its writes, a link at the output is written
// through, the old file's permission bits stay, and a full disk is an error that says so. An output
// that is a FIFO or a device is written, never replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "link_swapper.h"
#include "project_fixture.h"
#include "special_outputs.h"
#include "wrenna/file_format.h"
#include "wrenna/io_error.h"

using namespace LibWrenna;
namespace fs = std::filesystem;

namespace {

std::vector<FileFormat const*> writableFormats() {
  std::vector<FileFormat const*> formats;
  for (FileFormat const* f : allFileFormats())
    if (f->writable) formats.push_back(f);
  return formats;
}

mode_t permissions(std::string const& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class OutputFiles : public ProjectFiles {
 protected:
  void SetUp() override {
    ProjectFiles::SetUp();
    thing_.addInstance("g", cubeStl("in/cube.stl", 10), Transform(), "unset");
  }
  // The bytes a format writes for the layout, from a plain path (project files carry the time of
  // day, so they are compared by what they hold).
  std::string expected(FileFormat const* f) {
    std::string const plain = path("plain." + f->extension);
    thing_.write(plain, f);
    std::string const bytes = read(plain);
    fs::remove(plain);
    return bytes;
  }
  void expectWritten(std::string const& p, FileFormat const* f) {
    if (f == kFileFormatThing) {
      Thing again;
      EXPECT_TRUE(again.loadLayout(p)) << p;
      EXPECT_EQ(again.getModels().size(), 1u) << p;
    } else {
      EXPECT_EQ(read(p), expected(f)) << p;
    }
  }
  Thing thing_;
};

}  // namespace

TEST_F(OutputFiles, AProcessSwappingLinksInBesideTheOutputNeverGetsTheWrites) {
  std::string const victim = write("victim", "precious");
  int swaps = 0;
  fs::create_directories(dir_ / "spare");
  {
    for (FileFormat const* f : writableFormats()) {
      std::string const out = path("out." + f->extension);
      safefile_test::LinkSwapper swapper(dir_, "out." + f->extension, victim, dir_ / "spare");
      for (int run = 0; run < 50; ++run) {
        try {
          thing_.write(out, f);
        } catch (IOError const&) {
          // The swapper may take the name the writer was about to rename; a failure is fine.
        }
        ASSERT_EQ(read(victim), "precious") << f->name << " run " << run;
        // A swapped link renamed into the output's place is the swapper's: start afresh.
        fs::remove(out);
      }
      swaps += swapper.swaps();
    }
  }
  RecordProperty("swaps", swaps);
}

TEST_F(OutputFiles, ALinkIsWrittenThroughAndADanglingOneGetsItsTarget) {
  fs::create_directories(dir_ / "real");
  int row = 0;
  for (FileFormat const* f : writableFormats()) {
    SCOPED_TRACE(f->name);
    // Two rows share each of the extensions stl and ply.
    std::string const ext = std::to_string(++row) + "." + f->extension;
    std::string const link = path("link." + ext);
    std::string const target = write("real/target." + ext, "old");
    fs::create_symlink("real/target." + ext, link);  // relative to the link's folder
    thing_.write(link, f);
    EXPECT_TRUE(fs::is_symlink(link));
    expectWritten(target, f);

    std::string const chained = path("chained." + ext);
    fs::create_symlink(link, chained);
    write("real/target." + ext, "old");
    thing_.write(chained, f);
    EXPECT_TRUE(fs::is_symlink(chained));
    EXPECT_TRUE(fs::is_symlink(link));
    expectWritten(target, f);

    std::string const dangling = path("dangling." + ext);
    std::string const fresh = path("real/fresh." + ext);
    fs::create_symlink(fresh, dangling);
    thing_.write(dangling, f);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fresh)));
    expectWritten(fresh, f);

    // A link into a folder that does not exist: the output cannot be created.
    std::string const nowhere = path("nowhere." + ext);
    fs::create_symlink(path("no/such/dir/x"), nowhere);
    try {
      thing_.write(nowhere, f);
      ADD_FAILURE() << "wrote through a link into a missing folder";
    } catch (IOError const& e) {
      EXPECT_EQ(e.type(), IOError::kOpenForWriteFailed);
      EXPECT_EQ(e.text(), nowhere);
    }
  }
  for (std::string const& name : listing()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(OutputFiles, AFifoOrADeviceIsWrittenInPlace) {
  bool const devices = safefile_test::makeDevice(path("null"), safefile_test::kNullDevice) &&
                       safefile_test::makeDevice(path("full"), safefile_test::kFullDevice);
  for (FileFormat const* f : writableFormats()) {
    SCOPED_TRACE(f->name);
    {
      // A project file is a zip archive, built aside and copied into the pipe whole.
      safefile_test::FifoReader reader(path("pipe"));
      thing_.write(reader.path().string(), f);
      std::string const received = write("received." + f->extension, reader.bytes());
      expectWritten(received, f);
      EXPECT_TRUE(fs::is_fifo(reader.path()));
    }
    fs::remove(path("pipe"));
    if (!devices) continue;
    thing_.write(path("null"), f);
    try {
      thing_.write(path("full"), f);
      ADD_FAILURE() << "the full device took the file";
    } catch (IOError const& e) {
      EXPECT_EQ(e.typeString() + " " + e.text(),
                "kOpenForWriteFailed " + path("full") + ": No space left on device");
    }
    EXPECT_TRUE(safefile_test::isDevice(path("null"), safefile_test::kNullDevice));
    EXPECT_TRUE(safefile_test::isDevice(path("full"), safefile_test::kFullDevice));
  }
  if (!devices) GTEST_SKIP() << "device nodes need root; the FIFOs passed";
}

// Inside a caller's process no writer waits for a FIFO's reader: with none, every format fails
// at once; and one whose reader takes nothing ends at the stall limit (safefile's tests), never
// holding its thread for good.
TEST_F(OutputFiles, AFifoThatNoProcessReadsFailsAtOnce) {
  for (FileFormat const* f : writableFormats()) {
    SCOPED_TRACE(f->name);
    safefile_test::StalledFifo fifo(path("lonely"), safefile_test::StalledFifo::Reader::None);
    try {
      thing_.write(fifo.string(), f);
      ADD_FAILURE() << "wrote into a FIFO that no process reads";
    } catch (IOError const& e) {
      EXPECT_EQ(e.typeString() + " " + e.text(), "kOpenForWriteFailed " + fifo.string());
    }
    EXPECT_FALSE(fifo.rescued()) << "the writer waited for a reader";
    fs::remove(fifo.path());
  }
}

// A read-only file of an ordinary user's own is refused by every format as their own open would
// refuse it (the error names the file, as for any file that cannot be created); root replaces it.
TEST_F(OutputFiles, AReadOnlyFileOfAnOrdinaryUserIsRefused) {
  for (FileFormat const* f : writableFormats()) {
    SCOPED_TRACE(f->name);
    safefile_test::expectReadOnlyRefused(
        dir_, "out." + f->extension,
        [&](std::string const& out) {
          try {
            thing_.write(out, f);
          } catch (IOError const& e) {
            return e.typeString() + " " + e.text();
          }
          return std::string();
        },
        false, [&](std::string const& out) { expectWritten(out, f); });
    fs::remove_all(dir_ / "nobody");
  }
}

TEST_F(OutputFiles, TheOldFilesPermissionBitsStay) {
  mode_t const mask = ::umask(022);
  for (FileFormat const* f : writableFormats()) {
    // A file its owner may not write is replaced only by root; anyone else is refused it.
    std::vector<mode_t> modes{0600, 0640, 0666};
    if (::geteuid() == 0) modes.push_back(0400);
    for (mode_t mode : modes) {
      std::string const out = path("kept." + f->extension);
      write("kept." + f->extension, "old");
      ASSERT_EQ(::chmod(out.c_str(), mode), 0);
      thing_.write(out, f);
      EXPECT_EQ(permissions(out), mode) << f->name;
      expectWritten(out, f);
      fs::remove(out);
    }
    // A new file gets what the umask leaves.
    std::string const fresh = path("fresh." + f->extension);
    thing_.write(fresh, f);
    EXPECT_EQ(permissions(fresh), 0644u) << f->name;
    fs::remove(fresh);
  }
  ::umask(mask);
}

TEST_F(OutputFiles, AFullDiskIsAnErrorNamingTheFileAndTheReasonAndKeepsTheOldFile) {
  // A file size limit fails writes as a full disk does, without a file system of its own.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction quiet {
  }, previous{};
  quiet.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &quiet, &previous);
  Thing big;
  big.addInstance("g", write("in/torus.stl", shapes::binaryStl(shapes::torus(2, 1, 64, 32))),
                  Transform(), "unset");
  std::vector<std::pair<std::string, std::string>> failures;
  struct rlimit small = saved;
  small.rlim_cur = 2048;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (FileFormat const* f : writableFormats()) {
    std::string const out = path("full." + f->extension);
    std::ofstream(out) << "old";
    try {
      big.write(out, f);
      failures.emplace_back(out, "written");
    } catch (IOError const& e) {
      failures.emplace_back(out, e.typeString() + " " + e.text());
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  for (auto const& failure : failures) {
    EXPECT_EQ(failure.second, "kOpenForWriteFailed " + failure.first + ": File too large");
    EXPECT_EQ(read(failure.first), "old");
  }
  for (std::string const& name : listing()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}
