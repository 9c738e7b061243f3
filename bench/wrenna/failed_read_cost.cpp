// What a failed read of ASCII STL or OBJ keeps, read after read in one process (as an application
// that retries a broken file): a solid of N facets, or N/5 solids of one facet, then a solid the
// importer cannot read (a facet of two vertices); an OBJ object of N faces, or N/5 objects of five,
// then an object whose face has a vertex index out of range (also on a line continued with a
// backslash). Prints, for each, the heap bytes in
// use (glibc's mallinfo2) and the resident set growth over R failed reads of the bytes, per read.
// Usage: failed_read_cost [N] [R] (defaults 100000 and 50)
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "zip_bomb.h"

namespace {

std::size_t heapInUse() {
  struct mallinfo2 const m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string facet(std::size_t i, int corners) {
  std::string const x = std::to_string(i);
  std::string f = "  facet normal 0 0 1\n    outer loop\n      vertex " + x + " 0 0\n";
  if (corners > 1) f += "      vertex " + x + " 1 0\n";
  if (corners > 2) f += "      vertex " + x + " 0 1\n";
  return f + "    endloop\n  endfacet\n";
}

void measure(char const* what, std::string const& text, int reads, char const* hint = "stl") {
  std::vector<char> const bytes(text.begin(), text.end());
  auto failOnce = [&bytes, hint] {
    try {
      LibWrenna::Mesh::fromMemory(bytes, std::string("retried.") + hint, "retried", hint);
    } catch (LibWrenna::IOError const&) {
      return true;
    }
    return false;
  };
  if (!failOnce()) {
    std::printf("%s: read after all\n", what);
    return;
  }
  std::size_t const heap = heapInUse();
  std::uint64_t const resident = zip_bomb::residentBytes();
  for (int i = 0; i < reads; ++i) failOnce();
  double const heapPer = (static_cast<double>(heapInUse()) - static_cast<double>(heap)) / reads;
  double const residentPer =
      (static_cast<double>(zip_bomb::residentBytes()) - static_cast<double>(resident)) / reads;
  std::printf("%-50s %8.1f MB text  heap %+12.0f B/read  resident %+12.0f B/read\n", what,
              static_cast<double>(text.size()) / 1e6, heapPer, residentPer);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  int const reads = argc > 2 ? std::atoi(argv[2]) : 50;
  if (n == 0 || reads <= 0) return 2;
  std::string const broken = "solid broken\n" + facet(0, 2) + "endsolid broken\n";
  std::string big = "solid big\n";
  for (std::size_t i = 0; i < n; ++i) big += facet(i, 3);
  big += "endsolid big\n";
  std::string many;
  for (std::size_t i = 0; i < n / 5; ++i)
    many += "solid s" + std::to_string(i) + "\n" + facet(i, 3) + "endsolid s\n";
  measure("one solid of N facets, then a broken one", big + broken, reads);
  measure("N/5 solids of one facet, then a broken one", many + broken, reads);
  measure("one solid of N facets, the last broken",
          big.substr(0, big.size() - 13) + facet(n, 2) + "endsolid big\n", reads);
  // OBJ: a strip of triangles over 2 + N vertices.
  std::string vertices;
  for (std::size_t i = 0; i < n + 2; ++i)
    vertices += "v " + std::to_string(i / 2) + " " + std::to_string(i % 2) + " 0\n";
  auto face = [](std::size_t i) {
    return "f " + std::to_string(i + 1) + " " + std::to_string(i + 2) + " " +
           std::to_string(i + 3) + "\n";
  };
  std::string const beyond = "f 1 2 " + std::to_string(n + 3) + "\n";
  std::string object = "o big\n" + vertices;
  for (std::size_t i = 0; i < n; ++i) object += face(i);
  std::string objects = vertices;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 5 == 0) objects += "o part" + std::to_string(i / 5) + "\n";
    objects += face(i);
  }
  measure("OBJ: an object of N faces, then one out of range", object + "o second\n" + beyond, reads,
          "obj");
  measure("OBJ: N/5 objects of 5 faces, then the same", objects + "o second\n" + beyond, reads,
          "obj");
  measure("OBJ: an object of N faces, its last out of range", object + beyond, reads, "obj");
  // The face out of range on a line continued with a backslash.
  std::string const continued = "f 1 2 \\\n" + std::to_string(n + 3) + "\n";
  measure("OBJ: N/5 objects of 5 faces, then one continued", objects + "o second\n" + continued,
          reads, "obj");
  return 0;
}
