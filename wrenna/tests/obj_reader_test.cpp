// OBJ texts that once crashed the importer's OBJ reader, and their neighbours, on every road that
// can reach it: bytes with an OBJ, PLY or other hint, files of those names, a project's entries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "project_fixture.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "wrenna/thing.h"

using namespace LibWrenna;

namespace {

std::string const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
std::string const kNoFaces = "holds no faces (not a mesh file?)";
std::string const kReadsTriangle = "1 face";

class ObjReader : public ProjectFiles {
 protected:
  // What a read gives: "<n> face(s)" or the IOError's text.
  static std::string outcome(std::function<Mesh::Ptr()> const& read) {
    try {
      Mesh::Ptr const m = read();
      std::size_t faces = 0;
      for (auto const& s : m->getConnectedMeshes()) faces += s.n_faces();
      return std::to_string(faces) + (faces == 1 ? " face" : " faces");
    } catch (IOError const& e) {
      return e.text();
    }
  }
  std::string fromMemory(std::string const& text, std::string const& hint) {
    return outcome([&] { return Mesh::fromMemory(bytes(text), "p/m", "m", hint); });
  }
  std::string fromFile(std::string const& text, std::string const& name) {
    std::string const p = write(name, text);
    return outcome([&] { return Mesh::fromFileName(p, "m"); });
  }
  // The outcome of the text on every road that may hand it to the OBJ reader, where they agree;
  // else the roads that differ.
  std::string everyObjRoad(std::string const& text) {
    std::string const first = fromMemory(text, ".obj");
    std::string differ;
    for (char const* ext : {".obj", ".ply", ".mtl", ""}) {
      std::string const m = fromMemory(text, ext), f = fromFile(text, std::string("c") + ext);
      if (m != first) differ += std::string(" memory '") + ext + "': " + m;
      if (f != first) differ += std::string(" file c") + ext + ": " + f;
    }
    return differ.empty() ? first : first + " but" + differ;
  }
};

}  // namespace

// A material library that the OBJ names and that cannot be opened sent the reader to the OBJ's own
// name with "mtl" for its last three letters, which the importer's memory file system (and ours)
// answered with the OBJ's own text: its material reader then wrote through a null material on a
// line "a" or a texture line before any material. A library naming the OBJ's own name did the same.
// No library is read now; the shells are those of the faces.
TEST_F(ObjReader, TheObjIsNeverReadAsItsOwnMaterialLibrary) {
  struct Case {
    char const* what;
    std::string text;
    std::string outcome;
  } const cases[] = {
      {"the fuzzer's 16 bytes", std::string("\0a\0\0000\nmtllib fac", 16), kNoFaces},
      {"anisotropy after the library", kTriangle + "mtllib q.mtl\na 1\n", kReadsTriangle},
      {"anisotropy before it, no final newline", "a\n" + kTriangle + "mtllib q", kReadsTriangle},
      {"a texture line", "map_Kd t.png\n" + kTriangle + "mtllib q.mtl\n", kReadsTriangle},
      {"displacement, bump and normal maps",
       "disp d.png\nbump b.png\nnorm n.png\n" + kTriangle + "mtllib m.mtl\n", kReadsTriangle},
      {"CR line ends", "a\r" + kTriangle + "mtllib q\r", kReadsTriangle},
      {"a library named as memory is", kTriangle + "mtllib $$$___magic___$$$.obj\na\n",
       kReadsTriangle},
      {"a library named as the file", kTriangle + "mtllib c.obj\na\n", kReadsTriangle},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(everyObjRoad(c.text), c.outcome) << c.what;
    // By name, STL goes to the STL reader alone, which reads none of these.
    std::string const stl = c.text.size() < 84
                                ? "file too small to be a binary STL"
                                : "readBadBinarySTLFromMemory's magic failed to work.";
    EXPECT_EQ(fromMemory(c.text, ".stl"), stl) << c.what;
    EXPECT_EQ(fromFile(c.text, "c.stl"), stl) << c.what;
  }

  // A project's mesh entries are read from memory with their name's extension as the hint.
  std::string const instance = "{\"instance1\": {\"object\": \"m.obj\"}}";
  std::string const manifest =
      "{\"namespace\": \"http://x.example/ns/thing.0.2.0.0\", "
      "\"instances\": " +
      instance + ", \"transformations\": null}";
  Thing bad;
  try {
    bad.read(project("bad.thing", manifest, {{"m.obj", cases[0].text}}));
    ADD_FAILURE() << "bad.thing read";
  } catch (IOError const& e) {
    EXPECT_EQ(e.text(), kNoFaces);
  }
  Thing good;
  good.read(project("good.thing", manifest, {{"m.obj", cases[1].text}}));
  ASSERT_EQ(good.meshes().size(), 1u);
  EXPECT_EQ(good.meshes().begin()->second->getConnectedMeshes().at(0).n_faces(), 1u);
}

// The same reader's other lines where the text stops without a newline, or around zero bytes
// (which it takes for line ends), read as it reads them, alike on every road: the triangle, or its
// failure to read a statement it finds incomplete (a text that small then fails as a binary STL),
// or nothing after a curve section that does not end.
TEST_F(ObjReader, LinesCutOffOrAroundZeroBytesReadAlikeOnEveryRoad) {
  std::string const kTooSmall = "file too small to be a binary STL";
  struct Line {
    char const* line;
    std::string atEnd;  // after the triangle, without a newline, with a zero byte or without
    std::string first;  // before the triangle, between zero bytes
  } const lines[] = {
      {"usemtl m", kReadsTriangle, kReadsTriangle},
      {"o part", kReadsTriangle, kReadsTriangle},
      {"g group", kReadsTriangle, kReadsTriangle},
      {"s 1", kReadsTriangle, kReadsTriangle},
      {"s off", kReadsTriangle, kReadsTriangle},
      {"f 1 2", kReadsTriangle, kReadsTriangle},
      {"f 1/", kReadsTriangle, kReadsTriangle},
      {"f 1//1", kReadsTriangle, kReadsTriangle},
      {"f \\", kReadsTriangle, kTooSmall},
      {"v 1", kReadsTriangle, kReadsTriangle},
      {"v\\", kReadsTriangle, kTooSmall},
      {"vt", kTooSmall, kTooSmall},
      {"vn 0 0", kTooSmall, kTooSmall},
      {"l 1", kTooSmall, kTooSmall},
      {"p", kReadsTriangle, kReadsTriangle},
      {"mg 1", kReadsTriangle, kReadsTriangle},
      {"cstype", kReadsTriangle, kNoFaces},
      {"#", kReadsTriangle, kReadsTriangle},
      {"mtllib", kReadsTriangle, kReadsTriangle},
      {"u", kReadsTriangle, kReadsTriangle},
      {"m", kReadsTriangle, kReadsTriangle},
      {"c", kReadsTriangle, kReadsTriangle},
  };
  for (Line const& k : lines) {
    std::string const l = k.line;
    EXPECT_EQ(everyObjRoad(kTriangle + l), k.atEnd) << l;
    EXPECT_EQ(everyObjRoad(kTriangle + l + '\0'), k.atEnd) << l << ", zero byte after";
    EXPECT_EQ(everyObjRoad('\0' + l + '\0' + kTriangle), k.first) << l << ", first";
    // A zero byte after its first letter ends the line there.
    EXPECT_EQ(everyObjRoad(kTriangle + l.substr(0, 1) + '\0' + l.substr(1) + "\n"), kReadsTriangle)
        << l << ", zero byte inside";
  }
}

// The reader takes its text 16 MiB at a time into a buffer of that size. A backslash before a line
// end other than a newline sent it looking for a newline past that buffer where none followed in
// it (after the last piece of a text, the buffer still holds the piece before); one at the end of
// a full piece, or whose newline is the buffer's last byte, made it read the byte past the
// buffer: all are refused. Continued lines it can follow read as they did.
TEST_F(ObjReader, ContinuedLinesTheReaderCannotFollowAreRefused) {
  std::size_t const kBuffer = std::size_t(16) << 20;
  auto refused = [](int line) {
    return "not a valid OBJ file: line " + std::to_string(line) +
           ": a line continued with a backslash that the OBJ reader cannot follow (it reads 16 "
           "MiB at a time)";
  };
  // The triangle and a comment up to `size` bytes (without newline when `open`).
  auto padded = [&](std::size_t size, bool open) {
    std::string t = kTriangle + "#";
    t.resize(size - (open ? 0 : 1), 'x');
    return open ? t : t + "\n";
  };
  std::string const more = "v 0 0 1\nf 1 2 4\n";
  struct Case {
    char const* what;
    std::string text;
    std::string outcome;
  } const cases[] = {
      {"no newline after it in the last piece, nor in the one before",
       padded(kBuffer, true) + "\\\r" + std::string(62, 'y'), refused(5)},
      {"at the end of the first piece", padded(kBuffer - 1, false) + "\\\n" + more, refused(6)},
      {"its newline the first piece's last byte", padded(kBuffer - 3, false) + "\\\r\n" + more,
       refused(6)},
      {"at the end of a text one byte shorter than the buffer", padded(kBuffer - 3, true) + "\\\r",
       refused(5)},
      {"at the end of a text two bytes shorter", padded(kBuffer - 4, true) + "\\\r",
       kReadsTriangle},
      {"a CR LF after it", padded(kBuffer, false) + "v 0 0 1\r\nf 1 2 \\\r\n4\r\n", "2 faces"},
      {"newlines where it looks in the piece before", padded(kBuffer, false) + "\\\r",
       kReadsTriangle},
      {"at the very end, no line end after it in the piece before",
       padded(kBuffer, true) + std::string(64, 'y') + "\\", kReadsTriangle},
  };
  for (Case const& c : cases) EXPECT_EQ(everyObjRoad(c.text), c.outcome) << c.what;
}
