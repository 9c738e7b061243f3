/*
 * Gives the tests scratch files and a way to build and inspect zip archives that does not go
 * through the writer under test. Setup helpers throw when they detect a failure, which stops the
 * test, while the inspecting helpers report trouble in their return value. A test keeps one
 * TempDir alive, writes its inputs there, and reads the finished archive back with listZip() and
 * zipComment().
 */
#include "test_util.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace podlinket_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "podlinket-test-XXXXXX").string();
  // mkdtemp() overwrites the six X characters in place, so it needs a writable buffer, and the
  // final name is known only afterwards.
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(std::string const& path, std::string const& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string here, so a missing file and an empty one
  // look alike to the caller.
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(std::string const& path) { return std::filesystem::exists(path); }

void makeZip(std::string const& path, std::vector<ZipEntry> const& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) throw std::runtime_error("zipOpen failed");
  for (ZipEntry const& e : entries) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            e.deflate ? Z_DEFLATED : 0,
                            e.deflate ? Z_DEFAULT_COMPRESSION : 0) != ZIP_OK ||
        zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK ||
        zipCloseFileInZip(zf) != ZIP_OK)
      throw std::runtime_error("zip write failed");
  }
  if (zipClose(zf, nullptr) != ZIP_OK) throw std::runtime_error("zipClose failed");
}

// An archive that cannot be opened gives an empty list, the same as one without entries, so
// callers compare counts or names first.
std::vector<EntryInfo> listZip(std::string const& path) {
  std::vector<EntryInfo> out;
  unzFile uf = unzOpen64(path.c_str());
  if (!uf) return out;
  for (int s = unzGoToFirstFile(uf); s == UNZ_OK; s = unzGoToNextFile(uf)) {
    char name[1024];
    unz_file_info64 fi;
    unzGetCurrentFileInfo64(uf, &fi, name, sizeof name, nullptr, 0, nullptr, 0);
    EntryInfo e;
    e.name = name;
    e.size = fi.uncompressed_size;
    e.compressedSize = fi.compressed_size;
    e.method = static_cast<int>(fi.compression_method);
    e.flag = static_cast<int>(fi.flag);
    e.extraSize = fi.size_file_extra;
    e.commentSize = fi.size_file_comment;
    e.internalAttributes = fi.internal_fa;
    e.externalAttributes = fi.external_fa;
    if (unzOpenCurrentFile(uf) == UNZ_OK) {
      e.data.resize(fi.uncompressed_size);
      if (!e.data.empty()) unzReadCurrentFile(uf, &e.data[0], static_cast<unsigned>(e.data.size()));
      unzCloseCurrentFile(uf);
    }
    out.push_back(e);
  }
  unzClose(uf);
  return out;
}

std::string zipComment(std::string const& path) {
  unzFile uf = unzOpen64(path.c_str());
  if (!uf) return "<no archive>";
  char comment[256] = {};
  int n = unzGetGlobalComment(uf, comment, sizeof comment - 1);
  unzClose(uf);
  return n >= 0 ? std::string(comment, static_cast<size_t>(n)) : "<error>";
}

std::vector<std::string> names(std::vector<EntryInfo> const& entries) {
  std::vector<std::string> out;
  for (auto const& e : entries) out.push_back(e.name);
  return out;
}

// The text is the same on every run and is cut to exactly `bytes`, so the last line may be
// partial. For i = 1 the line reads G1 X0.050 Y0.070 E0.00371 F1500.
std::string gcodeText(size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (unsigned i = 0; out.size() < bytes; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E%.5f F%u\n", (i % 2000) * 0.05,
                  (i % 1700) * 0.07, i * 0.00371, 1200 + (i % 7) * 300);
    out += line;
  }
  out.resize(bytes);
  return out;
}

}  // namespace podlinket_test
