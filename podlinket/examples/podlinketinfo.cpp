// podlinketinfo: shows what a print file holds and what its metadata says.
// Usage: podlinketinfo <file.palvorin>. Exit status 0, 1 for a wrong argument count or a report
// that did not reach the standard output, 2 when the metadata cannot be read.
#include <cstdio>
#include <iostream>

#include "podlinket/podlinket_reader.h"
#include "safefile/standard_output.h"

using LibPodlinket::Metadata;
using LibPodlinket::PodlinketReader;

namespace {

// Prints a print file's validity, toolpath kind, metadata and slice profile as plain text, and
// turns the outcome into the exit status. show() does the reading and printing through one
// PodlinketReader, whose metadata must be unzipped before it is queried. main() wraps show() in
// the standard output checks, so the final status also covers the output itself.
int show(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: podlinketinfo <file.palvorin>\n";
    return 1;
  }
  PodlinketReader reader(argv[1], 0);
  std::cout << "valid: " << (reader.isValid() ? "yes" : "no") << "\n";
  // The JSON toolpath is asked for first, so it is the one named if both entries are present.
  std::cout << "toolpath: "
            << (reader.hasJsonToolpath()    ? "print.jsontoolpath"
                : reader.hasGcodeToolpath() ? "print.gcode"
                                            : "none")
            << "\n";
  // The validity and toolpath lines are already out by now, so a file without readable metadata
  // still gets them before status 2.
  if (!reader.unzipMetadataFile()) {
    std::cout << "metadata: none readable\n";
    return 2;
  }
  Metadata m;
  PodlinketReader::Error e = reader.getMetadata(&m);
  if (e != PodlinketReader::kNoError) {
    std::cout << "metadata: error " << e << "\n";
    return 2;
  }
  std::cout << "tools: " << m.tool_count << "\n";
  // Stops at two tools whatever the file claims: a count of 3 prints "tools: 3", then tools 0 and
  // 1 only.
  for (int i = 0; i < m.tool_count && i < 2; ++i)
    std::cout << "  tool " << i << ": material " << m.material[i] << ", type " << m.tool_type[i]
              << ", " << m.extruder_temperature[i] << " C, " << m.extrusion_mass_g[i] << " g, "
              << m.extrusion_distance_mm[i] << " mm\n";
  std::cout << "duration_s: " << m.duration_s << "\n"
            << "bot_type: " << m.bot_type << "\n"
            << "layer_height: " << m.layer_height << ", shells: " << m.shells
            << ", slicer: " << m.slicer << "\n"
            << "bounding box: x " << m.bounding_box_x_min << ".." << m.bounding_box_x_max << ", y "
            << m.bounding_box_y_min << ".." << m.bounding_box_y_max << ", z "
            << m.bounding_box_z_min << ".." << m.bounding_box_z_max << "\n"
            << "uuid: " << m.uuid << "\n"
            << "file_size: " << m.file_size << "\n";
  const char* profile = nullptr;
  // An error here only omits the line; the status stays 0 because the metadata was shown.
  if (reader.getSliceProfile(&profile) == PodlinketReader::kNoError)
    std::cout << "slice profile: " << profile;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  safefile::watchStandardOutput("podlinketinfo", 1);
  // show() runs as the argument, so its output is written before finishStandardOutput() receives
  // its status.
  return safefile::finishStandardOutput(show(argc, argv));
}
