// A file written under a temporary name beside its target (same directory, so the final rename
// is atomic) and renamed over the target only on commit; otherwise the temporary file is
// removed and the target stays as it was.
#ifndef WRENNA_SRC_REPLACING_FILE_H
#define WRENNA_SRC_REPLACING_FILE_H

#include <string>

namespace LibWrenna {

class ReplacingFile {
 public:
  // Reserves the temporary name. Throws IOError kOpenForWriteFailed with the target path.
  explicit ReplacingFile(std::string target);
  ReplacingFile(ReplacingFile const&) = delete;
  ReplacingFile& operator=(ReplacingFile const&) = delete;
  ~ReplacingFile();

  // Where to write; the writer opens it by name.
  std::string const& tempPath() const { return temp_; }
  // Flushes the written file to disk and moves it over the target. Throws IOError
  // kOpenForWriteFailed with the target path.
  void commit();

 private:
  std::string target_;
  std::string temp_;
};

}  // namespace LibWrenna

#endif
