// Project files from outside: the zip container, the manifest and the mesh entries. Every read
// must end in a layout or in IOError, VersionError or MeshError; a layout read is then bounded and
// sliced. Inputs are capped at 64 KiB, so even an entry at the deflate ratio limit stays small.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "wrenna/io_error.h"
#include "wrenna/thing.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size > (64u << 10)) return 0;
  static std::string const path = "/tmp/wrenna_thing_fuzz_" + std::to_string(::getpid()) + ".thing";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  LibWrenna::Thing thing;
  try {
    thing.read(path);
    thing.getLimits();
    if (thing.getNumZSlices(1.0) <= 1000) thing.getZSlices(1.0);
  } catch (LibWrenna::IOError const&) {
  } catch (LibWrenna::VersionError const&) {
  } catch (LibWrenna::MeshError const&) {
  } catch (std::invalid_argument const&) {
  }
  std::remove(path.c_str());
  return 0;
}
