/*
 * Gives each MeshError type a fixed text, which the constructor passes to std::runtime_error for
 * what() while keeping the type itself; a value outside the cases yields plain "MeshError".
 */
#include "wrenna/connected_mesh.h"

namespace LibWrenna {

namespace {
char const* describe(MeshError::Type type) {
  switch (type) {
    case MeshError::kVertexIndexOutOfRange:
      return "MeshError: a face refers to a vertex outside the vertex list";
    case MeshError::kFaceNotAdded:
      return "MeshError: a face cannot be added even on vertices of its own";
    case MeshError::kDegenerateTransform:
      return "MeshError: degenerate transform matrix";
  }
  return "MeshError";
}
}  // namespace

MeshError::MeshError(Type type) : std::runtime_error(describe(type)), type_(type) {}

}  // namespace LibWrenna
