// The replacement file, both ways it can be made (unnamed, and the named fallback): the target
// changes only on commit, a link at the target is replaced and never followed, nothing is left
// beside it after a discard or a SIGTERM, and failures carry the system's reason.
#include "safefile/replacement_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "safefile-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (auto const& entry : fs::directory_iterator(path))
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

TEST_P(ReplacementFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  auto victim = dir.path / "victim";
  write(victim, "precious");
  fs::create_symlink(victim, dir.path / "out.bin");
  safefile::ReplacementFile file((dir.path / "out.bin").string(), 0666, GetParam());
  safefile::writeAll(file.fd(), "result", 6, "write");
  file.commit();
  EXPECT_EQ("precious", read(victim));
  EXPECT_FALSE(fs::is_symlink(dir.path / "out.bin"));
  EXPECT_EQ("result", read(dir.path / "out.bin"));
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

INSTANTIATE_TEST_SUITE_P(BothKinds, ReplacementFileTest, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "Unnamed" : "Named"; });
