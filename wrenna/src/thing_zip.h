// Reading a project archive in two steps, as readZipFile does: opening it checks every entry's
// declared sizes and the layout of its entries, and reading then inflates the entries exactly as
// that check listed them.
#ifndef WRENNA_SRC_THING_ZIP_H
#define WRENNA_SRC_THING_ZIP_H

#include <minizip/unzip.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "safefile/zip_descriptor.h"
#include "safefile/zip_layout.h"

namespace LibWrenna {

class ProjectZip {
 public:
  // Opens the archive at `path` once and checks it; nothing is inflated. Throws readZipFile's
  // IOErrors for a file that is no archive, has no entries, or breaks a size limit or the layout
  // check.
  explicit ProjectZip(char const* path);
  ProjectZip(ProjectZip const&) = delete;
  ProjectZip& operator=(ProjectZip const&) = delete;
  ~ProjectZip();

  // Puts every entry, keyed by name, into `entries` (replacing what it held), each read through
  // safefile::openCheckedEntry and bounded by its checked sizes. An entry that does not open or
  // fails its checksum is skipped with a message on the standard error stream. Throws IOError
  // kOpenForReadFailed for two entries of one name and, with "<path>: the zip file changed while
  // it was read", for an entry that minizip no longer reports as checked; `entries` is then left
  // as it was.
  void read(std::map<std::string, std::vector<char>>& entries);

 private:
  struct Descriptor {
    int fd = -1;
    ~Descriptor();
  };

  std::string path_;
  Descriptor fd_;
  std::unique_ptr<safefile::ZipSource> source_;
  struct Handle {
    unzFile zip = nullptr;
    ~Handle();
  } zip_;
  std::vector<safefile::CheckedZipEntry> checked_;
};

}  // namespace LibWrenna

#endif
