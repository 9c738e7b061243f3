// make_zip_bomb: writes one of the zip bombs of zip_bomb.h to a file, for the tools' tests and for
// timing a whole command on one (bench/README.md).
// Usage: make_zip_bomb project|previews plain|comment|disks OUT [MIB [ENTRIES]]
//   project   a project of a manifest and ENTRIES (10) mesh entries over one local header of MIB
//             (200) MiB of zeros at 100 to 1
//   previews  a print file whose six previews stand on two local headers of MIB (64) MiB at 100:1
//   plain     one directory; comment: a second one named by a zip64 locator in the archive's
//             comment; disks: a second one behind a zip64 locator that says "two disks"
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "zip_bomb.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::cerr << "usage: make_zip_bomb project|previews plain|comment|disks OUT [MIB [ENTRIES]]\n";
    return 1;
  }
  std::string const kind = argv[1], how = argv[2];
  zip_bomb::Wrapping wrapping;
  if (how == "plain") {
    wrapping = zip_bomb::Wrapping::None;
  } else if (how == "comment") {
    wrapping = zip_bomb::Wrapping::LocatorInComment;
  } else if (how == "disks") {
    wrapping = zip_bomb::Wrapping::LocatorOfTwoDisks;
  } else {
    std::cerr << "make_zip_bomb: unknown wrapping " << how << "\n";
    return 1;
  }
  bool const project = kind == "project";
  if (!project && kind != "previews") {
    std::cerr << "make_zip_bomb: unknown kind " << kind << "\n";
    return 1;
  }
  unsigned const mib =
      argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : (project ? 200 : 64);
  int const entries = argc > 5 ? std::atoi(argv[5]) : 10;
  if (mib == 0 || entries < 1 || entries > 1000) {
    std::cerr << "make_zip_bomb: MIB and ENTRIES must be positive\n";
    return 1;
  }
  std::string const bytes =
      project ? zip_bomb::sharedMeshesProject(
                    "{\"namespace\": \"http://x.example/ns/thing.0.2.0.0\", \"instances\": null}",
                    mib, entries, wrapping)
              : zip_bomb::sharedPreviewsPrintFile(mib, wrapping);
  std::ofstream out(argv[3], std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "make_zip_bomb: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
