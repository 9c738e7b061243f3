// The importer's road (Assimp): OBJ and ASCII STL, and the binary STL fallback. Internal to
// libwrenna.
#ifndef WRENNA_SRC_IMPORTER_ROAD_H
#define WRENNA_SRC_IMPORTER_ROAD_H

#include <cmath>
#include <cstddef>
#include <string>

#include "wrenna/stop.h"

struct aiScene;

namespace LibWrenna {
namespace detail {

constexpr char const* kNotFiniteText = "mesh has a coordinate that is not a finite number";

inline bool finite(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// One read of bytes by a fresh importer, its clean-up and joining steps.
struct ImportCall {
  char const* data;
  std::size_t size;
  char const* hint;        // the format hint, handed to the importer as the data's extension
  std::size_t maxCorners;  // faces of more corners are refused
  bool asciiStl;           // ASCII STL text: what the importer reads wrongly of it is refused
  // Receives the finished scene (it may throw; the importer and its scene are released then).
  void (*deliver)(void* context, aiScene const* scene);
  void* context;
  std::string* errorText;  // the importer's error text, or the reason for a refusal
  // Asked before and after each of the importer's stages (its read, its clean-up and joining
  // steps), which run whole once begun; may be null.
  StopAsked const* stop = nullptr;
};

enum ImportResult : int {
  kImportRead = 0,     // the scene was delivered
  kImportFailed = 1,   // the importer delivered no scene; errorText holds its words
  kImportRefused = 2,  // refused by us (errorText says why)
};

ImportResult importBytes(ImportCall const& call);

}  // namespace detail
}  // namespace LibWrenna

#endif
