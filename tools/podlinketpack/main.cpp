// podlinketpack: writes one print file from a toolpath, a "meta.json" file and a directory of PNG
// previews. The writer reports every step on the standard output; this program only checks the
// argument count and turns the outcome into the exit status:
//   0 the print file was written, 1 wrong number of arguments, 2 an exception, 3 the writer failed
//   (its error line says why, when it prints one; whatever was at <output> is left as it was) or
//   its lines did not reach the standard output (the print file may then be complete).
#include <exception>
#include <iostream>
#include <string>

#include "podlinket/podlinket_writer.h"
#include "safefile/standard_output.h"

namespace {

void usage() {
  std::cout << "usage: podlinketpack <output> <toolpath> <metadata> <thumbnails>\n"
               "\n"
               "<output> is the path of the \".palvorin\" file that will be written\n"
               "<toolpath> is the toolpath input file\n"
               "<metadata> is the \"meta.json\" input file\n"
               "<thumbnails> is the *directory* containing the three PNGs\n"
               "\nerror: wrong number of arguments\n";
}

int run(int argc, char** argv) {
  if (argc != 5) {
    usage();
    return 1;
  }
  try {
    // A FIFO at the output is waited for, as any program waits for its reader.
    LibPodlinket::PodlinketWriter writer{std::string(argv[1]), /*waitForReader=*/true};
    writer.setThumbnailDirectory(argv[4]);
    writer.setToolpathFile(argv[2]);
    writer.setMetadataFile(argv[3]);
    return writer.zip() ? 0 : 3;
  } catch (std::exception const& e) {
    std::cerr << "unhandled exception: " << e.what() << "\n";
    return 2;
  } catch (...) {
    std::cerr << "unhandled exception: unknown\n";
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  safefile::watchStandardOutput("podlinketpack", 3);
  return safefile::finishStandardOutput(run(argc, argv));
}
