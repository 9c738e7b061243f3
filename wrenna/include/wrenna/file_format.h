// The mesh file formats the library knows. Callers choose a format by the address of its row.
#ifndef WRENNA_FILE_FORMAT_H
#define WRENNA_FILE_FORMAT_H

#include <string>
#include <vector>

namespace LibWrenna {

struct FileFormat {
  std::string name;       // display name
  std::string extension;  // without the dot
  bool readable;
  bool writable;
};

extern FileFormat const* const kFileFormatObj;
extern FileFormat const* const kFileFormatPlyAscii;
extern FileFormat const* const kFileFormatPlyBinary;
extern FileFormat const* const kFileFormatStlAscii;
extern FileFormat const* const kFileFormatStlBinary;
extern FileFormat const* const kFileFormatThing;
extern FileFormat const* const kFileFormatInvalid;

// The first six rows, in table order (not the invalid row); the same vector on every call.
std::vector<FileFormat const*> const& allFileFormats();
// Whether a readable row has exactly this extension (case-sensitive, without a dot).
bool isExtensionReadable(std::string const& extension);

}  // namespace LibWrenna

#endif
