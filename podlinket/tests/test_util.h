// Helpers of the container tests: a temporary folder, files, and zip archives made directly with
// minizip, so the reader can be shown archives our writer never produces.
#ifndef PODLINKET_TESTS_TEST_UTIL_H
#define PODLINKET_TESTS_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace podlinket_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(std::string const& path, std::string const& bytes);
std::string readFile(std::string const& path);
bool exists(std::string const& path);

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
};
void makeZip(std::string const& path, std::vector<ZipEntry> const& entries);

// What minizip sees in an archive.
struct EntryInfo {
  std::string name;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  int method = -1;
  int flag = -1;
  unsigned long extraSize = 0, commentSize = 0, internalAttributes = 0, externalAttributes = 0;
  std::string data;
};
std::vector<EntryInfo> listZip(std::string const& path);
std::string zipComment(std::string const& path);
std::vector<std::string> names(std::vector<EntryInfo> const& entries);

// A toolpath text of about `bytes` bytes.
std::string gcodeText(size_t bytes);

}  // namespace podlinket_test

#endif
