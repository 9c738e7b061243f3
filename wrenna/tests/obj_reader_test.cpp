// OBJ texts that once crashed the importer's OBJ reader, and their neighbours, on every road that
// can reach it: bytes with an OBJ, PLY or other hint, files of those names, a project's entries.
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "obj_walk.h"
#include "project_fixture.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "wrenna/thing.h"

using namespace LibWrenna;

namespace {

std::string const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
std::string const kNoFaces = "holds no faces (not a mesh file?)";
std::string const kReadsTriangle = "1 face";
std::string const kTooSmall = "file too small to be a binary STL";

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
      // Dropped by the reader: harmless after the faces, not before them.
      {"v 1", kReadsTriangle,
       "not a valid OBJ file: line 1: a vertex of 1 numbers, which the OBJ reader drops (it reads "
       "3, 4 or 6)"},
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

namespace {

// What the importer itself makes of OBJ text, with the library's flags: whether its reader
// delivers a scene, whether its clean-up steps keep it, and its error text.
struct ImporterReading {
  bool parsed = false, read = false;
  std::string error;
};

ImporterReading importerReadsObj(std::string const& text) {
  ImporterReading r;
  r.parsed = Assimp::Importer().ReadFileFromMemory(text.data(), text.size(), 0, "obj") != nullptr;
  Assimp::Importer imp;
  imp.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
  r.read = imp.ReadFileFromMemory(text.data(), text.size(), 0x1800A, "obj") != nullptr;
  r.error = imp.GetErrorString();
  return r;
}

// The first vertex of the importer's reading, before its clean-up steps.
std::string importersFirstVertex(std::string const& text) {
  Assimp::Importer imp;
  aiScene const* s = imp.ReadFileFromMemory(text.data(), text.size(), 0, "obj");
  if (!s || s->mNumMeshes == 0 || s->mMeshes[0]->mNumVertices == 0) return imp.GetErrorString();
  aiVector3D const& v = s->mMeshes[0]->mVertices[0];
  std::ostringstream os;
  os << v.x << " " << v.y << " " << v.z;
  return os.str();
}

}  // namespace

// The OBJ reader takes each blank-separated token of a vertex line with its number reader, which
// stops at the first byte that continues no number: `1.5.3` reads as 1.5 without a word. A number
// of a vertex's position (or its w) read so is refused, on every road to that reader; tokens it
// cannot read at all are its own to fail on, and numbers it does not take, or takes only for a
// colour, are left as they are.
TEST_F(ObjReader, VertexNumbersTheReaderReadsOnlyInPartAreRefused) {
  // The vertex on line 2 is the triangle's first corner, or where the reader skips the line, the
  // triangle is of the next three.
  auto text = [](std::string const& line) {
    return "# one triangle\n" + line + "\nv 7 0 0\nv 0 8 0\nv 0 0 9\nf 1 2 3\n";
  };
  auto refused = [](std::string const& number, std::string const& value) {
    return "not a valid OBJ file: line 2: the number " + number +
           " cannot be read as written (it reads as " + value + ")";
  };
  struct Case {
    char const* line;
    std::string outcome;
    char const* importerReads;  // the importer's first vertex, where it reads one
  } const cases[] = {
      {"v 1.5.3 0 0", refused("1.5.3", "1.5"), "1.5 0 0"},
      {"v 0 1,5,0 0", refused("1,5,0", "1.5"), "0 1.5 0"},
      {"v 0 0 1e2.5", refused("1e2.5", "100"), "0 0 100"},
      {"v 0x10 2 2", refused("0x10", "0"), "0 2 2"},
      {"v 1-2 2 2", refused("1-2", "1"), "1 2 2"},
      {"v 1e5x 0 0", refused("1e5x", "100000"), "100000 0 0"},
      {"v 1\v2 3 3", refused("1\v2", "1"), "1 3 3"},
      {"v inf5 0 0", refused("inf5", "inf"), "inf 0 0"},
      {"v 1 2 3x 4", refused("3x", "3"), "0.25 0.5 0.75"},  // x y z w
      {"v 1 2 3 4x", refused("4x", "4"), "0.25 0.5 0.75"},
      {"v 1.5.3 2 3 0.1 0.2 0.3", refused("1.5.3", "1.5"), "1.5 2 3"},
      // Dropped by the reader: every later index would name the vertex after the one meant.
      {"v .5 0 0",
       "not a valid OBJ file: line 2: the OBJ reader does not take .5 for a number and drops the "
       "vertex",
       "7 0 0"},
      {"v 0 0",
       "not a valid OBJ file: line 2: a vertex of 2 numbers, which the OBJ reader drops (it reads "
       "3, 4 or 6)",
       "7 0 0"},
      {"v 1 2 3 4 5",
       "not a valid OBJ file: line 2: a vertex of 5 numbers, which the OBJ reader drops (it reads "
       "3, 4 or 6)",
       "7 0 0"},
      // Read as written: a decimal comma, a trailing dot, a vertical tab after the number.
      {"v 1,5 2 2", kReadsTriangle, "1.5 2 2"},
      {"v 1. 2e1 +2", kReadsTriangle, "1 20 2"},
      {"v 2\v 3 3", kReadsTriangle, "2 3 3"},
      // Not the position: a colour, numbers past those the reader takes, words after them.
      {"v 1 2 3 0.5.5 0.5 0.5", kReadsTriangle, "1 2 3"},
      {"v 1 2 3 #4.5.6", kReadsTriangle, "1 2 3"},
      // Not a vertex line: the reader skips it.
      {" v 1.5.3 0 0", kReadsTriangle, "7 0 0"},
      {"vt 1.5.3 0", kReadsTriangle, "7 0 0"},
      {"# v 1.5.3 0 0", kReadsTriangle, "7 0 0"},
      {"cstype bezier\nv 1.5.3 0 0\nend", kReadsTriangle, "7 0 0"},
      // Tokens the reader cannot read: it fails (a text this small then fails as a binary STL).
      {"v 1e 0 0", kTooSmall, nullptr},
      {"v 1.5.3 x 0 0", kTooSmall, nullptr},
  };
  for (Case const& c : cases) {
    std::string const t = text(c.line);
    EXPECT_EQ(everyObjRoad(t), c.outcome) << c.line;
    if (c.importerReads) {
      EXPECT_EQ(importersFirstVertex(t), c.importerReads) << c.line;
    }
  }
  // Counting back from a face: only an index that reaches across a dropped vertex names another.
  std::string const dropped =
      "not a valid OBJ file: line 3: a vertex of 2 numbers, which the OBJ reader drops (it reads "
      "3, 4 or 6)";
  EXPECT_EQ(fromMemory("v 0 0 0\nv 1 0 0\nv 0 0\nv 0 1 0\nf -3 -2 -1\n", "obj"), dropped);
  EXPECT_EQ(fromMemory("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 0 0\n", "obj"), kReadsTriangle);
  EXPECT_EQ(fromMemory("v 0 0 0\nv 1 0 0\nv 0 0\nv 0 1 0\nv 0 0 1\nv 1 1 0\nf -3 -2 -1\n", "obj"),
            kReadsTriangle);
  // Counting forward from a face before the drop.
  EXPECT_EQ(fromMemory("v 0 0 0\nv 1 0 0\nf 1 2 4\nv 0 0\nv 0 1 0\nv 0 0 1\n", "obj"),
            "not a valid OBJ file: line 4: a vertex of 2 numbers, which the OBJ reader drops (it "
            "reads 3, 4 or 6)");
  // The line is counted in the text's lines, past all that the walk passes.
  std::string const many = text("v 0 0 0\n" + std::string(20000, '\n') + "v 1 2 3 7.5.1");
  EXPECT_EQ(fromMemory(many, "obj"),
            "not a valid OBJ file: line 20003: the number 7.5.1 cannot "
            "be read as written (it reads as 7.5)");
}

// The reader reads the integer part of a vertex number into 64 bits, which wrap past 2^64 (or give
// 0 where a digit makes the value smaller), its exponent likewise, and at most 15 decimals; it
// reads an index with atoi, which gives another number past 32 bits, and then reads the rest of
// the digits again as more indices. Such numbers of a vertex's position and such indices (of a
// vertex, a texture coordinate or a normal) are refused in the words of the numbers read only in
// part; long numbers it reads as written are read, also on a line continued with a backslash.
TEST_F(ObjReader, LongNumbersTheReaderReadsAsOthersAreRefused) {
  auto refused = [](int line, std::string const& number, std::string const& value) {
    return "not a valid OBJ file: line " + std::to_string(line) + ": the number " + number +
           " cannot be read as written (it reads as " + value + ")";
  };
  // The vertex on line 2 is the triangle's first corner.
  auto vertexText = [](std::string const& line) {
    return "# one triangle\n" + line + "\nv 7 0 0\nv 0 8 0\nf 1 2 3\n";
  };
  struct Vertex {
    char const* line;
    std::string outcome;
    char const* importerReads;  // the importer's first vertex
  } const vertices[] = {
      {"v 123456789012345678901 0 0", refused(2, "123456789012345678901", "1.27763251e+19"),
       "1.27763e+19 0 0"},
      {"v 100000000000000000000 0 0", refused(2, "100000000000000000000", "0"), "0 0 0"},
      {"v 0 -99999999999999999999 0", refused(2, "-99999999999999999999", "-0"), "0 -0 0"},
      {"v 1 2 3 123456789012345678901", refused(2, "123456789012345678901", "1.27763251e+19"),
       "7.82698e-20 1.5654e-19 2.34809e-19"},
      {"v 1e18446744073709551617 0 0", refused(2, "1e18446744073709551617", "1"), "1 0 0"},
      {"v 0.0000000000012345678e13 0 0", refused(2, "0.0000000000012345678e13", "12.3400002"),
       "12.34 0 0"},
      {"v 1 0 \\\n123456789012345678901", refused(3, "123456789012345678901", "1.27763251e+19"),
       "1 0 1.27763e+19"},
      // Read as written.
      {"v 9007199254740992 0 0", kReadsTriangle, "9.0072e+15 0 0"},
      {"v 1234567890123456789 0 0", kReadsTriangle, "1.23457e+18 0 0"},
      {"v -18446744073709551615 0 0", kReadsTriangle, "-1.84467e+19 0 0"},
      {"v 1e0000000000000000000002 0 0", kReadsTriangle, "100 0 0"},
      {"v 1 0 \\\n1234567890123456789", kReadsTriangle, "1 0 1.23457e+18"},
  };
  for (Vertex const& c : vertices) {
    std::string const t = vertexText(c.line);
    EXPECT_EQ(everyObjRoad(t), c.outcome) << c.line;
    EXPECT_EQ(importersFirstVertex(t), c.importerReads) << c.line;
  }

  // The face on line 6, after four vertices and a texture coordinate.
  auto faceText = [](std::string const& line) {
    return "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nvt 0 0\n" + line + "\n";
  };
  struct Face {
    char const* line;
    std::string outcome;
    bool importerReads;  // the importer reads the text without a word
  } const faces[] = {
      {"f 1 2 99000000000000000003", refused(6, "99000000000000000003", "-1"), true},
      {"f 1 2 100000000000000000000", refused(6, "100000000000000000000", "-1"), false},
      {"f 1 2 -100000000000000000000", refused(6, "-100000000000000000000", "0"), false},
      {"f 1 2 4294967299", refused(6, "4294967299", "3"), false},
      {"f 1 2 -4294967295", refused(6, "-4294967295", "1"), false},
      {"f 1 2 0100000000000000000000", refused(6, "0100000000000000000000", "-1"), false},
      {"f 1/2147483648 2 3", refused(6, "2147483648", "-2147483648"), false},
      {"f 1/1/99000000000000000003 2 3", refused(6, "99000000000000000003", "-1"), true},
      {"l 1 4294967298", refused(6, "4294967298", "2"), false},
      {"p 4294967297", refused(6, "4294967297", "1"), false},
      {"f 1 2 \\\n99000000000000000003", refused(7, "99000000000000000003", "-1"), true},
      // Read as written: in range, or out of range in the importer's own words (a text this small
      // then fails as a binary STL).
      {"f 1 2 \\\n3", kReadsTriangle, true},
      {"f 1 2 2147483647", kTooSmall, false},
      {"f 1 2 -2147483648", kTooSmall, false},
  };
  for (Face const& c : faces) {
    std::string const t = faceText(c.line);
    EXPECT_EQ(everyObjRoad(t), c.outcome) << c.line;
    EXPECT_EQ(importerReadsObj(t).read, c.importerReads) << c.line;
  }
}

// Random small OBJ texts of vertices of every count of numbers, faces, lines and points of every
// index (in range or not, counting forward or back, zero, not plain, too long), objects, groups and
// materials, with the odd line end and continued line: our road fails exactly where the importer
// fails, in its words (also where only the faces from one out of range on are read), and refuses
// only what the importer's reader reads (its clean-up steps may then find nothing left).
// Each text costs three importers, which under a sanitizer take a hundred times as long: there a
// tenth of the texts still reaches every outcome.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kRandomTexts = 300;
#else
constexpr unsigned kRandomTexts = 3000;
#endif

TEST_F(ObjReader, TheRoadFailsWhereTheImporterFailsInItsWords) {
  std::mt19937 rng(53);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  char const* const odd[] = {"1.5.3",
                             "x",
                             "-",
                             ".5",
                             "1e",
                             "inf5",
                             "nan",
                             "0x1",
                             "2,5",
                             "1.",
                             "123456789012345678901",
                             "100000000000000000000"};
  auto number = [&]() -> std::string {
    if (pick(40) == 0) return odd[pick(12)];
    return std::to_string(pick(5) - 2) + (pick(2) ? ".5" : "");
  };
  // Mostly in range, counting from the first vertex or back from the face.
  auto index = [&](int vertices) -> std::string {
    int const r = pick(60);
    std::string i;
    if (r == 0) {
      i = "0";
    } else if (r == 1) {
      i = std::string(1, "+0a"[pick(3)]) + "1";
    } else if (r == 2 && pick(4) == 0) {
      char const* const long_[] = {"99000000000000000003", "4294967299", "-4294967295",
                                   "2147483647"};
      i = long_[pick(4)];
    } else if (r < 6) {
      i = std::to_string(vertices + 1 + pick(3));
    } else if (r < 9) {
      i = "-" + std::to_string(vertices + 1 + pick(2));
    } else {
      int const k = 1 + pick(std::max(vertices, 1));
      i = pick(3) ? std::to_string(k) : "-" + std::to_string(k);
    }
    int const form = pick(10);
    if (form == 1) i += "/1";
    if (form == 2) i += "//1";
    if (form == 3) i += "/1/1";
    if (form == 4 && pick(8) == 0) i += "/";
    return i;
  };
  std::size_t failures = 0, outOfRange = 0, refusals = 0, partly = 0;
  for (unsigned round = 0; round < kRandomTexts; ++round) {
    std::string t;
    int vertices = 0;
    int const lines = 3 + pick(20);
    for (int l = 0; l < lines; ++l) {
      int const kind = l < 3 ? 0 : pick(20);
      std::string line;
      if (kind < 7) {
        int const counts[] = {3, 3, 3, 3, 3, 3, 4, 6, 2, 5, 7};
        int const n = counts[pick(11)];
        line = "v";
        for (int k = 0; k < n; ++k) line += " " + number();
        ++vertices;
      } else if (kind < 14) {
        line = std::string(1, "fffffflp"[pick(8)]);
        int const n = 1 + pick(4);
        for (int k = 0; k < n; ++k) line += " " + index(vertices);
      } else if (kind < 17) {
        line = std::string(pick(2) ? "o " : pick(2) ? "g " : "usemtl ") + "ab"[pick(2)];
      } else {
        char const* const other[] = {"s 1",      "# note",       "vt 0 0",   "vn 0 0 1",     "",
                                     " v 1 2 3", "mtllib m.mtl", "f 1 2 \\", "cstype bezier"};
        line = other[pick(9)];
      }
      std::string const ends[] = {"\r\n", "\r", std::string(1, '\0'), "\f"};
      int const e = pick(40);
      t += line + (e < 4 ? ends[e] : "\n");
    }
    ImporterReading const importer = importerReadsObj(t);
    detail::ObjWalk const walk = detail::walkObj(t.data(), t.size());
    partly += walk.failingFace != std::string::npos && walk.afterFirstMesh;
    Mesh::Ptr m = Mesh::emptyMesh("random", false);
    std::string error;
    bool const read = m->loadAssimpMeshFromMemory(bytes(t), "obj", error);
    bool const ours = error.rfind("not a valid OBJ file: ", 0) == 0 ||
                      error == "mesh has a coordinate that is not a finite number";
    if (importer.read) {
      EXPECT_TRUE(read || ours) << t << ": " << error;
    } else {
      EXPECT_FALSE(read) << t;
      // An index the reader reads as another number is refused before it reads.
      if ((!importer.parsed || !ours) && !walk.indexMisread) {
        EXPECT_EQ(error, importer.error) << t;
      }
    }
    failures += !importer.read;
    outOfRange += importer.error == "OBJ: vertex index out of range";
    refusals += ours && error.rfind("not a valid OBJ file: ", 0) == 0;
  }
  // Every kind of outcome comes up many times, and so do texts of which the importer reads only
  // the faces from one out of range on.
  EXPECT_GT(failures, kRandomTexts / 10u);
  EXPECT_GT(outOfRange, kRandomTexts / 30u);
  EXPECT_GT(refusals, kRandomTexts / 100u);
  EXPECT_GT(partly, kRandomTexts / 30u);
}
