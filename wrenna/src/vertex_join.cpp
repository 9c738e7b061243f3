// Joining corners at equal positions with a hash table on the positions' bit patterns.
//
// The importer's joining step sorts all corners along an oblique axis and, for each corner, takes
// the first earlier kept corner whose squared distance, as a float, is at most 6 units in the last
// place of zero (a denormal of at most 6 * 2^-149). So positions that compare equal are always
// joined to the first of them, and unequal ones only when every coordinate differs by less than
// about 2^-73. That can only happen between two coordinates below 2^-50 or so in magnitude: when
// along every axis the coordinates below 2^-40 lie at least 2^-72 apart, the squared distance of
// unequal positions is at least 2^-146 (8 units), and the importer joins exactly the positions
// that compare equal. Coordinates up to 2^60 keep every sum and square of its step finite.
#include "vertex_join.h"

#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace LibWrenna {
namespace detail {

namespace {

constexpr std::uint32_t kSmall = 87u << 23;     // 2^-40
constexpr std::uint32_t kLargest = 187u << 23;  // 2^60

struct Key {
  std::uint32_t x, y, z;
  bool operator==(Key const& o) const { return x == o.x && y == o.y && z == o.z; }
};

// The bits of a coordinate, -0 taken as +0.
std::uint32_t bitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return (b & 0x7fffffffu) == 0 ? 0 : b;
}

Key keyOf(Vertex const& p) { return Key{bitsOf(p.x), bitsOf(p.y), bitsOf(p.z)}; }

constexpr std::uint32_t kEmpty = ~std::uint32_t(0);

std::uint64_t hashOf(Key const& k) {
  std::uint64_t h = (static_cast<std::uint64_t>(k.x) << 32 | k.y) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<std::uint64_t>(k.z) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 31);
}

// Finite and not above 2^60; coordinates below 2^-40 (zero included) are collected in `small`.
bool inRange(float f, std::vector<float>& small) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  b &= 0x7fffffffu;
  if (b < kSmall) small.push_back(b == 0 ? 0.0f : f);
  return b <= kLargest;
}

// No two different small coordinates closer than 2^-72 (the gap in double carries an error of
// far less than the margin to 2^-73).
bool wellApart(std::vector<float>& small) {
  std::sort(small.begin(), small.end());
  small.erase(std::unique(small.begin(), small.end()), small.end());
  for (std::size_t i = 1; i < small.size(); ++i)
    if (static_cast<double>(small[i]) - static_cast<double>(small[i - 1]) < std::ldexp(1.0, -72))
      return false;
  return true;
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

bool canJoinEqualPositions(aiMesh const* m) {
  // Anything unusual (no faces, bones, morph targets) is left to the importer's own step.
  if (!m || !m->mVertices || m->mNumVertices == 0 || !m->mFaces || m->mNumFaces == 0 ||
      m->mNumBones != 0 || m->mNumAnimMeshes != 0)
    return false;
  std::vector<float> small[3];
  for (unsigned v = 0; v < m->mNumVertices; ++v) {
    aiVector3D const& p = m->mVertices[v];
    if (!inRange(p.x, small[0]) || !inRange(p.y, small[1]) || !inRange(p.z, small[2])) return false;
  }
  for (std::vector<float>& axis : small)
    if (!wellApart(axis)) return false;
  for (unsigned f = 0; f < m->mNumFaces; ++f) {
    aiFace const& face = m->mFaces[f];
    if (face.mNumIndices != 0 && !face.mIndices) return false;
    for (unsigned k = 0; k < face.mNumIndices; ++k)
      if (face.mIndices[k] >= m->mNumVertices) return false;
  }
  return true;
}

PositionJoiner::PositionJoiner(std::size_t expected) {
  std::size_t size = 16;
  while (size < 2 * expected) size *= 2;
  slots_.assign(size, kEmpty);
  mask_ = size - 1;
  kept_.reserve(expected);
}

void PositionJoiner::grow() {
  std::size_t const size = slots_.size() * 2;
  slots_.assign(size, kEmpty);
  mask_ = size - 1;
  for (std::uint32_t i = 0; i < kept_.size(); ++i) {
    std::size_t s = hashOf(keyOf(kept_[i])) & mask_;
    while (slots_[s] != kEmpty) s = (s + 1) & mask_;
    slots_[s] = i;
  }
}

void PositionJoiner::prefetch(float x, float y, float z) const {
  __builtin_prefetch(&slots_[hashOf(keyOf(Vertex{x, y, z})) & mask_]);
}

std::uint32_t PositionJoiner::add(float x, float y, float z) {
  Vertex const p{x, y, z};
  Key const k = keyOf(p);
  std::size_t s = hashOf(k) & mask_;
  for (;;) {
    std::uint32_t const e = slots_[s];
    if (e == kEmpty) break;
    if (keyOf(kept_[e]) == k) return e;
    s = (s + 1) & mask_;
  }
  // A new position: its coordinates are the ones the importer's tolerance could trip over.
  inRange_ = inRange(x, small_[0]) && inRange(y, small_[1]) && inRange(z, small_[2]) && inRange_;
  std::uint32_t const index = static_cast<std::uint32_t>(kept_.size());
  kept_.push_back(p);
  slots_[s] = index;
  if (2 * kept_.size() > slots_.size()) grow();
  return index;
}

bool PositionJoiner::matchesImporter() {
  if (!inRange_) return false;
  for (std::vector<float>& axis : small_)
    if (!wellApart(axis)) return false;
  return true;
}

bool joinEqualPositions(aiMesh* m) {
  if (!canJoinEqualPositions(m)) return false;
  unsigned const n = m->mNumVertices;
  PositionJoiner joiner(n);
  std::vector<std::uint32_t> remap(n);
  aiVector3D const* const pos = m->mVertices;
  for (unsigned v = 0; v < n; ++v) remap[v] = joiner.add(pos[v].x, pos[v].y, pos[v].z);
  for (unsigned f = 0; f < m->mNumFaces; ++f) {
    aiFace& face = m->mFaces[f];
    for (unsigned k = 0; k < face.mNumIndices; ++k) face.mIndices[k] = remap[face.mIndices[k]];
  }
  std::vector<Vertex> const& kept = joiner.kept();
  if (kept.size() < n) {
    // Give back the room of the joined corners (most of it: a closed STL shell keeps about one
    // vertex in six) before the shells are built.
    aiVector3D* const exact = new aiVector3D[kept.size()];
    for (std::size_t i = 0; i < kept.size(); ++i)
      exact[i] = aiVector3D(kept[i].x, kept[i].y, kept[i].z);
    delete[] m->mVertices;
    m->mVertices = exact;
  }
  m->mNumVertices = static_cast<unsigned>(kept.size());
  return true;
}

}  // namespace detail
}  // namespace LibWrenna
