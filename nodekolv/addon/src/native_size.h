// What the addon's objects hold in native memory, roughly, so that the garbage collector can
// weigh a small JavaScript object by the native state behind it. The figures are estimates from
// element counts, with the containers' usual spare capacity included.
#ifndef NODEKOLV_ADDON_NATIVE_SIZE_H
#define NODEKOLV_ADDON_NATIVE_SIZE_H

#include <cstdint>

#include "garvel/region.h"
#include "kvl/chunk_stack.h"
#include "wrenna/connected_mesh.h"
#include "wrenna/mesh.h"

namespace nodekolv_addon {

std::int64_t meshBytes(LibWrenna::ConnectedMesh const& mesh);
// Every shell of `mesh`.
std::int64_t meshBytes(LibWrenna::Mesh const& mesh);
std::int64_t regionBytes(garvel::Region const& region);
std::int64_t stackBytes(kvl::ChunkStack const& stack);

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_NATIVE_SIZE_H
