#include "native_size.h"

namespace nodekolv_addon {

namespace {

// Per element, from the mesh kernel's arrays (positions, links, status flags, the mesh library's
// per-vertex scratch) and a closed 19,800-face mesh measured at about 2.9 MB.
constexpr std::int64_t kVertexBytes = 96;
constexpr std::int64_t kEdgeBytes = 56;  // with its two half-edges
constexpr std::int64_t kFaceBytes = 16;
constexpr std::int64_t kLoopBytes = 96;
constexpr std::int64_t kPointBytes = 48;
constexpr std::int64_t kChunkBytes = 128;

}  // namespace

std::int64_t meshBytes(LibWrenna::ConnectedMesh const& mesh) {
  return static_cast<std::int64_t>(sizeof(LibWrenna::ConnectedMesh)) +
         kVertexBytes * static_cast<std::int64_t>(mesh.n_vertices()) +
         kEdgeBytes * static_cast<std::int64_t>(mesh.n_edges()) +
         kFaceBytes * static_cast<std::int64_t>(mesh.n_faces());
}

std::int64_t meshBytes(LibWrenna::Mesh const& mesh) {
  std::int64_t bytes = 0;
  for (auto const& shell : mesh.getConnectedMeshes()) bytes += meshBytes(shell);
  return bytes;
}

std::int64_t regionBytes(garvel::Region const& region) {
  std::int64_t bytes = 0;
  for (garvel::Loop const& loop : region.getLoops())
    bytes += kLoopBytes + kPointBytes * static_cast<std::int64_t>(loop.size());
  return bytes;
}

std::int64_t stackBytes(kvl::ChunkStack const& stack) {
  std::int64_t bytes = static_cast<std::int64_t>(sizeof(kvl::ChunkStack));
  for (std::size_t i = 0; i < stack.size(); ++i)
    bytes += kChunkBytes + regionBytes(stack[i].getRegion());
  return bytes;
}

}  // namespace nodekolv_addon
