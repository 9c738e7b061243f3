// The mesh file formats the library knows. Callers choose a format by the address of its row.
#ifndef WRENNA_FILE_FORMAT_H
#define WRENNA_FILE_FORMAT_H

#include <string>
#include <vector>

#include "wrenna/export.h"

namespace LibWrenna {

struct WRENNA_EXPORT FileFormat {
  std::string name;       // display name
  std::string extension;  // without the dot
  bool readable;
  bool writable;
};

WRENNA_EXPORT extern FileFormat const* const kFileFormatObj;
WRENNA_EXPORT extern FileFormat const* const kFileFormatPlyAscii;
WRENNA_EXPORT extern FileFormat const* const kFileFormatPlyBinary;
WRENNA_EXPORT extern FileFormat const* const kFileFormatStlAscii;
WRENNA_EXPORT extern FileFormat const* const kFileFormatStlBinary;
WRENNA_EXPORT extern FileFormat const* const kFileFormatThing;
WRENNA_EXPORT extern FileFormat const* const kFileFormatInvalid;

// The first six rows, in table order (not the invalid row); the same vector on every call.
WRENNA_EXPORT std::vector<FileFormat const*> const& allFileFormats();
// Whether a readable row has exactly this extension (case-sensitive, without a dot).
WRENNA_EXPORT bool isExtensionReadable(std::string const& extension);

}  // namespace LibWrenna

#endif
