// The one exception by which the project and mesh library reports that a file or an archive
// cannot be read or written.
#ifndef WRENNA_IO_ERROR_H
#define WRENNA_IO_ERROR_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "wrenna/export.h"

namespace LibWrenna {

class WRENNA_EXPORT IOError : public std::runtime_error {
 public:
  enum Type : std::int32_t {
    kOpenForReadFailed = 0,
    kOpenForWriteFailed = 1,
    kInvalidExportFormat = 2,
    kZipFileEmpty = 3,
    kThingManifestMissing = 4,
    kThingManifestParseFailed = 5,
    kOpenMeshWriteError = 6,
  };

  // what() is always "IOError"; the text is normally the path concerned, or the reason.
  IOError(Type type, std::string const& text);

  Type type() const { return type_; }
  std::string const& text() const { return text_; }
  // The name of the type, or "Invalid IOError::Type".
  std::string typeString() const;
  // LibWrenna::IOError(<type name>, "<text>")
  std::string formattedString() const;

 private:
  Type type_;
  std::string text_;
};

}  // namespace LibWrenna

#endif
