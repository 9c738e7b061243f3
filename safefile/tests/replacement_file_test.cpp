// The replacement file, both ways it can be made (unnamed, and the named fallback): the target
// changes only on commit, a link at the target is written through and stays a link, a replaced
// file keeps its permission bits, nothing is left beside it after a discard or a SIGTERM, and
// failures carry the system's reason.
#include "safefile/replacement_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "link_swapper.h"
#include "safefile/replacement_stream.h"
#include "special_outputs.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "safefile-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  std::set<std::string> names() const { return namesIn(path); }
  static std::set<std::string> namesIn(fs::path const& folder) {
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(folder))
      found.insert(entry.path().filename().string());
    return found;
  }
  fs::path path;
};

std::string read(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(fs::path const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ReplacementFileTest : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(ReplacementFileTest, TheTargetChangesOnlyOnCommit) {
  TempDir dir;
  auto target = dir.path / "out.bin";
  write(target, "old");
  {
    safefile::ReplacementFile file(target.string(), 0666, GetParam());
    safefile::writeAll(file.fd(), "new contents", 12, "write");
    EXPECT_EQ("old", read(target));
    file.commit();
    EXPECT_EQ(-1, file.fd());
  }
  EXPECT_EQ("new contents", read(target));
  EXPECT_EQ(std::set<std::string>{"out.bin"}, dir.names());
}

TEST_P(ReplacementFileTest, DiscardAndDestructionLeaveNothingBehind) {
  TempDir dir;
  auto target = dir.path / "out.bin";
  write(target, "old");
  {
    safefile::ReplacementFile file(target.string(), 0666, GetParam());
    safefile::writeAll(file.fd(), "x", 1, "write");
  }
  safefile::ReplacementFile discarded(target.string(), 0666, GetParam());
  discarded.discard();
  discarded.discard();
  EXPECT_EQ("old", read(target));
  EXPECT_EQ(std::set<std::string>{"out.bin"}, dir.names());
  // A target that did not exist before is only created by a commit.
  { safefile::ReplacementFile file((dir.path / "fresh").string(), 0666, GetParam()); }
  EXPECT_FALSE(fs::exists(dir.path / "fresh"));
}

TEST_P(ReplacementFileTest, ALinkAtTheTargetIsWrittenThroughAndStaysALink) {
  TempDir dir;
  fs::create_directory(dir.path / "real");
  write(dir.path / "real" / "file", "old");
  // A relative link, and a link to that link.
  fs::create_symlink("real/file", dir.path / "out.bin");
  fs::create_symlink(dir.path / "out.bin", dir.path / "again.bin");
  // A dangling link gets its file; one into a missing folder is that folder's error.
  fs::create_symlink(dir.path / "real" / "fresh", dir.path / "dangling.bin");
  fs::create_symlink(dir.path / "gone" / "x", dir.path / "nowhere.bin");
  struct Case {
    char const* link;
    char const* file;
  };
  for (Case c : {Case{"out.bin", "real/file"}, Case{"again.bin", "real/file"},
                 Case{"dangling.bin", "real/fresh"}}) {
    safefile::ReplacementFile file((dir.path / c.link).string(), 0666, GetParam());
    safefile::writeAll(file.fd(), c.link, std::strlen(c.link), "write");
    file.commit();
    EXPECT_TRUE(fs::is_symlink(dir.path / c.link)) << c.link;
    EXPECT_EQ(c.link, read(dir.path / c.file));
  }
  try {
    safefile::ReplacementFile file((dir.path / "nowhere.bin").string(), 0666, GetParam());
    ADD_FAILURE() << "created through a link into a missing folder";
  } catch (std::system_error const& e) {
    EXPECT_EQ(ENOENT, e.code().value());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("nowhere.bin")) << e.what();
  }
  EXPECT_EQ((std::set<std::string>{"again.bin", "dangling.bin", "nowhere.bin", "out.bin", "real"}),
            dir.names());
  EXPECT_EQ((std::set<std::string>{"file", "fresh"}), TempDir::namesIn(dir.path / "real"));
}

TEST_P(ReplacementFileTest, AReplacedFileKeepsItsPermissionBits) {
  TempDir dir;
  auto target = dir.path / "out.bin";
  mode_t mask = ::umask(022);
  // A file its owner may not write is replaced only by root; anyone else is refused it.
  std::vector<mode_t> modes{0600, 0640, 0666};
  if (::geteuid() == 0) modes.push_back(0400);
  for (mode_t mode : modes) {
    write(target, "old");
    ASSERT_EQ(0, ::chmod(target.c_str(), mode));
    safefile::ReplacementFile file(target.string(), 0666, GetParam());
    // Already while it is written, not only once it is in place.
    struct stat st {};
    ASSERT_EQ(0, ::fstat(file.fd(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777);
    file.commit();
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777);
    fs::remove(target);
  }
  // A new file gets the mode asked for, less the umask.
  safefile::ReplacementFile file(target.string(), 0666, GetParam());
  file.commit();
  struct stat st {};
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ::umask(mask);
}

// A file the running user may not write (mode 444, theirs, in a folder of theirs) is refused
// before anything is made, as `>` and cp refuse it, although a rename could replace it; root's
// writes go on, as its own open's would.
TEST_P(ReplacementFileTest, AFileTheUserMayNotWriteIsRefused) {
  TempDir dir;
  bool const unnamed = GetParam();
  safefile_test::expectReadOnlyRefused(dir.path, "out.bin", [unnamed](std::string const& path) {
    try {
      safefile::ReplacementFile file(path, 0666, unnamed);
      safefile::writeAll(file.fd(), "new", 3, "write");
      file.commit();
    } catch (std::system_error const& e) {
      if (e.code() != std::errc::permission_denied)
        return "another error: " + std::string(e.what());
      return e.what() == "cannot write " + path + ": Permission denied" ? "Permission denied"
                                                                        : std::string(e.what());
    }
    return std::string();
  });
}

TEST_P(ReplacementFileTest, FailuresCarryTheSystemsReason) {
  TempDir dir;
  try {
    safefile::ReplacementFile file((dir.path / "missing" / "out.bin").string(), 0666, GetParam());
    FAIL() << "created in a missing folder";
  } catch (std::system_error const& e) {
    EXPECT_EQ(ENOENT, e.code().value());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("No such file or directory"))
        << e.what();
  }
  // The target's place is a folder: commit fails and leaves the folder as it was.
  fs::create_directory(dir.path / "taken");
  write(dir.path / "taken" / "inside", "kept");
  safefile::ReplacementFile file((dir.path / "taken").string(), 0666, GetParam());
  EXPECT_THROW(file.commit(), std::system_error);
  EXPECT_EQ("kept", read(dir.path / "taken" / "inside"));
  EXPECT_EQ(std::set<std::string>{"taken"}, dir.names());
}

TEST_P(ReplacementFileTest, SigtermMidWriteLeavesOnlyTheOldFile) {
  TempDir dir;
  auto target = dir.path / "out.bin";
  write(target, "old");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    safefile::ReplacementFile file(target.string(), 0666, GetParam());
    safefile::writeAll(file.fd(), "partial", 7, "write");
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(3);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  close(ready[0]);
  close(ready[1]);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ("old", read(target));
  EXPECT_EQ(std::set<std::string>{"out.bin"}, dir.names());
}

// A commit either puts its own contents in the target's place or fails: a link swapped in for
// the new file's name on its way there is never taken for the result.
TEST_P(ReplacementFileTest, ALinkSwappedInOnTheWayIntoPlaceFailsTheCommit) {
  TempDir dir, spare;
  fs::create_directory(dir.path / "work");
  fs::path const work = dir.path / "work";
  fs::path const target = work / "out.bin";
  write(dir.path / "victim", "precious");
  int failures = 0, swaps = 0;
  {
    safefile_test::LinkSwapper swapper(work, "out.bin", dir.path / "victim", spare.path);
    for (int run = 0; run < 300; ++run) {
      std::string const contents = "run " + std::to_string(run);
      try {
        safefile::ReplacementFile file(target.string(), 0666, GetParam());
        safefile::writeAll(file.fd(), contents.data(), contents.size(), "write");
        file.commit();
      } catch (std::system_error const&) {
        ++failures;
        fs::remove(target);  // the swapper's link, if it took the place
        continue;
      }
      ASSERT_FALSE(fs::is_symlink(target)) << "run " << run;
      ASSERT_EQ(contents, read(target)) << "run " << run;
    }
    swaps = swapper.swaps();
  }
  EXPECT_EQ("precious", read(dir.path / "victim"));
  RecordProperty("swaps", swaps);
  RecordProperty("failures", failures);
}

// The same swap made at the last moment every time (by the rename of swap_on_rename.c): the error
// says what happened, in its message as in its text, and is still "operation canceled".
TEST_P(ReplacementFileTest, ASwappedNameIsAnErrorThatSaysWhatHappened) {
  TempDir dir;
  fs::path const target = dir.path / "out.bin";
  write(dir.path / "victim", "precious");
  std::string const explanation =
      "another process put a file of its own in its place as it was renamed";
  ::setenv("SAFEFILE_SWAP_VICTIM", (dir.path / "victim").c_str(), 1);
  try {
    safefile::ReplacementFile file(target.string(), 0666, GetParam());
    safefile::writeAll(file.fd(), "new", 3, "write");
    file.commit();
    ADD_FAILURE() << "the swapped name was taken for the result";
  } catch (std::system_error const& e) {
    EXPECT_EQ(explanation, e.code().message());
    EXPECT_EQ("cannot write " + target.string() + ": " + explanation, std::string(e.what()));
    EXPECT_EQ(std::errc::operation_canceled, e.code());
  }
  ::unsetenv("SAFEFILE_SWAP_VICTIM");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ("precious", read(dir.path / "victim"));
  EXPECT_EQ((std::set<std::string>{"out.bin", "victim"}), dir.names());
}

TEST(ReplacementStream, AFailedStreamIsNeverPutInPlace) {
  TempDir dir;
  auto target = dir.path / "out.txt";
  write(target, "old");
  {
    safefile::ReplacementStream out(target.string());
    out << "half";
    out.setstate(std::ios::badbit);  // as a writer does that meets an error of its own
    EXPECT_THROW(out.commit(), std::system_error);
  }
  EXPECT_EQ("old", read(target));
  EXPECT_EQ(std::set<std::string>{"out.txt"}, dir.names());
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ReplacementFileTest, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "Unnamed" : "Named"; });
