/*
 * Keeps one static table of mesh and project formats and hands out pointers into it, so a format
 * is identified by its row's address.
 */
#include "wrenna/file_format.h"

namespace LibWrenna {

namespace {
// Rows are picked by position below, so inserting or reordering one means renumbering both the
// constants and the list.
FileFormat const kTable[] = {
    {"Wavefront OBJ", "obj", true, true},     {"ASCII PLY", "ply", false, true},
    {"Binary PLY", "ply", false, true},       {"ASCII STL", "stl", true, true},
    {"Binary STL", "stl", true, true},        {"Thing", "thing", true, true},
    {"<invalid>", "<invalid>", false, false},
};
}  // namespace

FileFormat const* const kFileFormatObj = &kTable[0];
FileFormat const* const kFileFormatPlyAscii = &kTable[1];
FileFormat const* const kFileFormatPlyBinary = &kTable[2];
FileFormat const* const kFileFormatStlAscii = &kTable[3];
FileFormat const* const kFileFormatStlBinary = &kTable[4];
FileFormat const* const kFileFormatThing = &kTable[5];
FileFormat const* const kFileFormatInvalid = &kTable[6];

std::vector<FileFormat const*> const& allFileFormats() {
  // The invalid row is left out, so a search by extension cannot meet it.
  static std::vector<FileFormat const*> const rows{&kTable[0], &kTable[1], &kTable[2],
                                                   &kTable[3], &kTable[4], &kTable[5]};
  return rows;
}

bool isExtensionReadable(std::string const& extension) {
  // The match is exact: "stl" is found, "STL" and ".stl" are not.
  for (FileFormat const* f : allFileFormats())
    if (f->readable && f->extension == extension) return true;
  return false;
}

}  // namespace LibWrenna
