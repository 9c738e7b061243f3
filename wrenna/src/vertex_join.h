// Joining the corners of an imported mesh that share a position, the way the importer's own
// joining step does, without its spatial sort. Internal to libwrenna; the tests use it.
#ifndef WRENNA_SRC_VERTEX_JOIN_H
#define WRENNA_SRC_VERTEX_JOIN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wrenna/mesh.h"

struct aiMesh;
struct aiScene;

namespace Assimp {
class Importer;
}

namespace LibWrenna {
namespace detail {

// Keeps only positions and faces on every mesh of the scene.
void dropAllButPositions(aiScene const* scene);

// The importer's clean-up steps (triangulating, sorting by primitive type, degenerates) and the
// joining of equal positions. Null in, null out.
aiScene const* finishScene(Assimp::Importer& imp, aiScene const* scene);

// Joins the vertices of `mesh` whose positions compare equal as floats (so -0 equals +0): each
// keeps the first vertex of its position, vertices keep their order, faces are renumbered. That is
// exactly what the importer's joining step yields for a mesh of positions only, as long as its
// tolerance of a few units in the last place cannot join unequal positions (see the source). For
// a mesh where it could, or with coordinates above 2^60, faces naming vertices that do not exist,
// no faces, bones or morph targets, it answers false and changes nothing.
bool joinEqualPositions(aiMesh* mesh);
// Whether joinEqualPositions takes the mesh.
bool canJoinEqualPositions(aiMesh const* mesh);

// The same joining for positions handed over one by one (the corners of a triangle soup): each
// new position is kept, in order, and every position gets the index of the first kept position
// equal to it.
class PositionJoiner {
 public:
  // `expected`: about how many distinct positions will come (the table grows beyond it).
  explicit PositionJoiner(std::size_t expected);
  std::uint32_t add(float x, float y, float z);
  // Brings the table slot of a position that add will be asked for soon into the cache.
  void prefetch(float x, float y, float z) const;
  // Whether the importer's joining step would have joined exactly these positions: all finite,
  // none above 2^60, tiny ones far enough apart (see the source).
  bool matchesImporter();
  std::vector<Vertex>& kept() { return kept_; }

 private:
  void grow();
  std::vector<Vertex> kept_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::vector<float> small_[3];
  bool inRange_ = true;
};

}  // namespace detail
}  // namespace LibWrenna

#endif
