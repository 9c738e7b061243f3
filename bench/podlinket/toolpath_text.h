#ifndef PODLINKET_BENCH_TOOLPATH_TEXT_H
#define PODLINKET_BENCH_TOOLPATH_TEXT_H

#include <cstddef>
#include <string>

// Writes a G-code-like toolpath of `bytes` bytes to path (varied coordinates, so it deflates about
// as well as a real toolpath: roughly 3 to 1). False when it cannot be written.
bool writeToolpath(std::string const& path, size_t bytes);

#endif
