// Joining corners as the importer's joining step does.
//
// That step (Assimp 5.2's) keeps the vertices it has seen in a std::unordered_map reserved for
// all corners of the mesh, hashed by combining std::hash of x, y and z, and compared by a test
// that holds within a distance of 1e-5. A lookup walks the corner's bucket from its newest entry
// and takes the first one that compares equal; a corner that finds none is kept and becomes its
// bucket's newest entry. Reproduced here with one head per bucket and a link per kept vertex,
// using the same standard library's hash and bucket count, so that the vertices, their order and
// the faces are the importer's to the bit (the tests read the same files both ways).
#include "vertex_join.h"

#include <assimp/scene.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "quarnet/shell_builder.h"

namespace LibWrenna {
namespace detail {

namespace {

constexpr std::uint32_t kNone = ~std::uint32_t(0);

// The importer's squared distance below which two positions compare equal, as it computes it.
constexpr float kEpsilon = 1e-5f;
constexpr float kSquareEpsilon = kEpsilon * kEpsilon;

bool closeEnough(Vertex const& a, float x, float y, float z) {
  float const dx = a.x - x, dy = a.y - y, dz = a.z - z;
  return !(dx * dx + dy * dy + dz * dz > kSquareEpsilon);
}

}  // namespace

void dropAllButPositions(aiScene const* scene) {
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    aiMesh* m = scene->mMeshes[i];
    delete[] m->mNormals;
    m->mNormals = nullptr;
    delete[] m->mTangents;
    m->mTangents = nullptr;
    delete[] m->mBitangents;
    m->mBitangents = nullptr;
    for (unsigned k = 0; k < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++k) {
      delete[] m->mTextureCoords[k];
      m->mTextureCoords[k] = nullptr;
      m->mNumUVComponents[k] = 0;
    }
    for (unsigned k = 0; k < AI_MAX_NUMBER_OF_COLOR_SETS; ++k) {
      delete[] m->mColors[k];
      m->mColors[k] = nullptr;
    }
  }
}

std::size_t PositionJoiner::bucketsFor(std::size_t corners) {
  // What reserve(corners) makes of an empty table.
  std::__detail::_Prime_rehash_policy const policy;
  return policy._M_next_bkt(std::max<std::size_t>(policy._M_bkt_for_elements(corners), 1));
}

PositionJoiner::PositionJoiner(std::size_t corners, std::size_t expected)
    : buckets_(bucketsFor(corners)), inverse_(~static_cast<unsigned __int128>(0) / buckets_ + 1) {
  heads_.reserve(buckets_);
  quarnet::adviseHugePages(heads_.data(), buckets_ * sizeof(std::uint32_t));
  heads_.assign(buckets_, kNone);
  kept_.reserve(expected);
  older_.reserve(expected);
  quarnet::adviseHugePages(kept_.data(), expected * sizeof(Vertex));
  quarnet::adviseHugePages(older_.data(), expected * sizeof(std::uint32_t));
}

bool PositionJoiner::sameBuckets(std::size_t corners) const {
  return bucketsFor(corners) == buckets_;
}

std::uint32_t PositionJoiner::add(float x, float y, float z, std::size_t bucket) {
  ++added_;
  std::uint32_t& head = heads_[bucket];
  for (std::uint32_t v = head; v != kNone; v = older_[v])
    if (closeEnough(kept_[v], x, y, z)) return v;
  std::uint32_t const index = static_cast<std::uint32_t>(kept_.size());
  kept_.push_back(Vertex{x, y, z});
  older_.push_back(head);
  head = index;
  return index;
}

}  // namespace detail
}  // namespace LibWrenna
