/*
 * Builds pseudo-random G1 lines in memory, about 1 MiB at a time, and writes each block out; the
 * fixed seed makes equal sizes give identical files.
 */
#include "toolpath_text.h"

#include <cstdio>
#include <string>

bool writeToolpath(std::string const& path, size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string block;
  size_t written = 0;
  unsigned state = 12345;
  while (written < bytes) {
    block.clear();
    while (block.size() < (1 << 20)) {
      state = state * 1103515245u + 12345u;
      char line[80];
      int n = std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E%.5f F%u\n",
                            (state >> 8) % 200000 / 1000.0, (state >> 4) % 150000 / 1000.0,
                            written / 1.0e5, 1200 + (state % 5) * 600);
      block.append(line, static_cast<size_t>(n));
    }
    // Cuts the last block to the exact size, so the file may end mid-line.
    size_t n = std::min(block.size(), bytes - written);
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    written += n;
  }
  // Closing flushes buffered data, so a write error may show only here.
  return std::fclose(f) == 0;
}
