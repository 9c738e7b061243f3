// Helper of run.sh: "gen <path> <bytes>" writes a toolpath; "read <archive> <chunk>" reads the
// archive's toolpath in chunks and prints the byte count, so /usr/bin/time can measure it whole;
// "previews <archive>" extracts every preview (each stays in the reader) and prints how many were
// read (bench/wrenna/run_zip_bombs.sh).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "podlinket/podlinket_reader.h"
#include "toolpath_text.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "gen")
    return writeToolpath(argv[2], std::strtoull(argv[3], nullptr, 10)) ? 0 : 1;
  if (argc == 4 && std::string(argv[1]) == "read") {
    int chunk = std::atoi(argv[3]);
    std::vector<char> buffer(static_cast<size_t>(chunk));
    LibPodlinket::PodlinketReader r(argv[2], 0);
    unsigned long long total = 0;
    int n;
    while ((n = r.getToolpathIncr(buffer.data(), chunk)) > 0) total += static_cast<unsigned>(n);
    std::printf("%llu\n", total);
    return n < 0 ? 1 : 0;
  }
  if (argc == 3 && std::string(argv[1]) == "previews") {
    using Reader = LibPodlinket::PodlinketReader;
    Reader r(argv[2], 0);
    bool (Reader::*const previews[])() = {
        &Reader::unzipIsometricSmallThumbnailFile, &Reader::unzipIsometricMediumThumbnailFile,
        &Reader::unzipIsometricLargeThumbnailFile, &Reader::unzipSmallThumbnailFile,
        &Reader::unzipMediumThumbnailFile,         &Reader::unzipLargeThumbnailFile,
        &Reader::unzipTamberolSmallThumbnailFile,  &Reader::unzipTamberolMediumThumbnailFile,
        &Reader::unzipTamberolLargeThumbnailFile,  &Reader::unzipSmallSquareThumbnailFile};
    int count = 0;
    for (auto unzip : previews) count += (r.*unzip)() ? 1 : 0;
    std::printf("%d previews\n", count);
    return 0;
  }
  std::fprintf(stderr,
               "usage: podlinket_benchtool gen <path> <bytes> | read <archive> <chunk> | "
               "previews <archive>\n");
  return 2;
}
