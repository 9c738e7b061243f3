// Whole archives from outside: directory walking, lookups, whole and chunked reads, metadata.
#include "exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exerciseReader(data, size);
  return 0;
}
