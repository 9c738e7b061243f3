// How well real toolpaths deflate: slices the most repetitive models we can make (a box, a
// cylinder, a thin column, thin layers, with and without infill) with our slicer library and
// deflates each toolpath as the print-file writer stores it (raw deflate, 2^15 window, memory
// level 8, default strategy) at the writer's default level (6) and at level 9. The largest ratio
// printed is what the print-file reader's toolpath bound must stay above.
// Usage: toolpath_ratios [case-name-substring]
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kvl/kvl.h"

namespace {

struct Case {
  char const* name;
  char const* model;  // "box X Y Z", "cylinder R H SIDES"
  char const* settings;
};

// Deflated size of `text` at `level`, in the writer's stream format.
std::size_t deflatedSize(std::string const& text, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::vector<unsigned char> out(1u << 20);
  std::size_t total = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  int status;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = deflate(&z, Z_FINISH);
    total += out.size() - z.avail_out;
  } while (status == Z_OK || status == Z_BUF_ERROR);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string const only = argc > 1 ? argv[1] : "";
  std::vector<Case> const cases = {
      {"box 20x20x200, 0.1 mm", "box 20 20 200", R"({"layerHeight": 0.1})"},
      {"box 20x20x200, 0.1 mm, no infill", "box 20 20 200",
       R"({"layerHeight": 0.1, "infillDensity": 0, "solidLayers": 0})"},
      {"box 20x20x200, 0.1 mm, solid", "box 20 20 200",
       R"({"layerHeight": 0.1, "infillDensity": 1})"},
      {"box 20x20x200, 0.1 mm, 1 shell, no infill, no retract", "box 20 20 200",
       R"({"layerHeight": 0.1, "shells": 1, "infillDensity": 0, "solidLayers": 0,
           "retractDistance": 0})"},
      {"box 20x20x20, 0.01 mm", "box 20 20 20", R"({"layerHeight": 0.01})"},
      {"box 20x20x20, 0.01 mm, no infill", "box 20 20 20",
       R"({"layerHeight": 0.01, "infillDensity": 0, "solidLayers": 0})"},
      {"column 2x2x200, 0.05 mm", "box 2 2 200", R"({"layerHeight": 0.05})"},
      {"column 2x2x200, 0.05 mm, 1 shell, no infill", "box 2 2 200",
       R"({"layerHeight": 0.05, "shells": 1, "infillDensity": 0, "solidLayers": 0})"},
      {"cylinder r10 h200 (64 sides), 0.1 mm", "cylinder 10 200 64", R"({"layerHeight": 0.1})"},
      {"cylinder r10 h200 (64 sides), 0.1 mm, no infill", "cylinder 10 200 64",
       R"({"layerHeight": 0.1, "infillDensity": 0, "solidLayers": 0})"},
      {"cylinder r10 h200 (512 sides), 0.1 mm, no infill", "cylinder 10 200 512",
       R"({"layerHeight": 0.1, "infillDensity": 0, "solidLayers": 0})"},
  };

  kvltest::TempDir dir;
  std::printf("%-56s %12s %8s %8s\n", "toolpath", "bytes", "level 6", "level 9");
  double highest = 0;
  for (Case const& c : cases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    std::istringstream model(c.model);
    std::string kind;
    double a = 0, b = 0, h = 0;
    model >> kind >> a >> b >> h;
    std::string const stl = dir.file("model.stl"), out = dir.file("toolpath.json");
    if (kind == "box")
      kvltest::writeBox(stl, a, b, h);
    else
      kvltest::writeCylinder(stl, a, b, static_cast<int>(h));
    std::ostringstream progress;
    std::atomic<bool> cancel{false};
    kvl::runVantoliKolv(stl, out, progress, cancel, c.settings, "", "", "");
    std::string const text = kvltest::readFile(out);
    double const r6 = double(text.size()) / deflatedSize(text, 6);
    double const r9 = double(text.size()) / deflatedSize(text, 9);
    if (r9 > highest) highest = r9;
    if (r6 > highest) highest = r6;
    std::printf("%-56s %12zu %7.1f:1 %7.1f:1\n", c.name, text.size(), r6, r9);
    std::fflush(stdout);
  }
  std::printf("highest ratio %.1f:1\n", highest);
  return 0;
}
