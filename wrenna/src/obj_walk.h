// Our walk of OBJ text, beside the importer's OBJ reader: vertex numbers that the reader reads as
// other numbers, and the face whose vertex index it will find out of range. Internal to libwrenna;
// the tests use it.
#ifndef WRENNA_SRC_OBJ_WALK_H
#define WRENNA_SRC_OBJ_WALK_H

#include <cstddef>
#include <string>

namespace LibWrenna {
namespace detail {

// What one pass over an OBJ text finds, reading its lines as the importer's OBJ reader reads them
// (found by running it on crafted text): a line begins after a line feed, a carriage return, a
// form feed or a zero byte; a vertex line ("v" and a space or tab) holds blank-separated tokens,
// and the reader takes the first 3, 4 or 6 of them as numbers where that many tokens begin like
// a number (a digit, a sign, "nan" or "inf"), dropping the line otherwise; a face, line or point
// ("f", "l", "p") takes an index from each token after its first, with atoi. A backslash before a
// line end continues the line after the next line feed, whose next byte the reader takes whatever
// it is (where that is a line end, the statement ends there and the line still goes on). The walk
// stops (and knows nothing of the rest) at a curve section ("cstype"), whose lines the reader
// skips in ways of its own, and where a continued line runs past the end of a text too long for
// the reader's buffer.
struct ObjWalk {
  // A number of a vertex's position (or its w) that the reader reads only in part or as another
  // number ("line 5: the number 1.5.3 cannot be read as written (it reads as 1.5)", a long integer
  // that wraps in its 64 bits), or an index of a face, line or point that its atoi reads as
  // another ("the number 4294967299 cannot be read as written (it reads as 3)"), the first in the
  // text; "" when none. Tokens it cannot read at all are the reader's (it fails on them), and so
  // are numbers it does not take (those past the 3, 4 or 6 it reads, the colours, texture
  // coordinates and normals, which do not reach the shells). Also, where it comes first, a vertex
  // line the reader drops when an index counts past it ("line 3: a vertex of 2 numbers, which the
  // OBJ reader drops (it reads 3, 4 or 6)").
  std::string misread;
  // Whether the text holds an index that the reader reads as another number: the importer then
  // fails or reads other faces, and `misread` is refused before it reads.
  bool indexMisread = false;
  // The offset of a face, line or point line whose vertex index the reader will find out of range
  // (a positive index counts against all the vertices of the text, a negative one against those
  // before it), when the walk is sure of it: every face line before it holds only plain indices
  // (1, -3, 1/2, 1//3, 1/2/3), which the reader reads without fail. npos otherwise.
  std::size_t failingFace = std::string::npos;
  // Whether a line that may begin another mesh of the importer's ("o", "g", "usemtl") lies
  // between the text's first face and that one: the importer keeps the meshes it has finished
  // when it fails on a later one.
  bool afterFirstMesh = false;
};

ObjWalk walkObj(char const* data, std::size_t size);

// The size of the buffer that the OBJ reader reads its text into, a piece at a time.
constexpr std::size_t kObjReaderBuffer = std::size_t(4096) * 4096;

// The bytes after which the OBJ reader begins a new line.
inline bool objLineEnd(char c) {
  return static_cast<unsigned char>(c) <= '\r' &&
         (c == '\n' || c == '\r' || c == '\0' || c == '\f');
}

}  // namespace detail
}  // namespace LibWrenna

#endif
