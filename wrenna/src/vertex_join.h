// Joining the corners of a binary STL the way the importer's own joining step does, without its
// node-per-vertex table. Internal to libwrenna; the tests use it.
#ifndef WRENNA_SRC_VERTEX_JOIN_H
#define WRENNA_SRC_VERTEX_JOIN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wrenna/mesh.h"

struct aiScene;

namespace Assimp {
class Importer;
}

namespace LibWrenna {
namespace detail {

// Keeps only positions and faces on every mesh of the scene.
void dropAllButPositions(aiScene const* scene);

// Keeps only positions, then runs the importer's clean-up steps (triangulating, sorting by
// primitive type, degenerates) and its joining step (flags 0x1800A). Null in, null out. With a
// `stop`, it is asked before each step; Stopped ends them (the scene stays the importer's).
aiScene const* finishScene(Assimp::Importer& imp, aiScene const* scene,
                           StopAsked const* stop = nullptr);

// The importer's joining step for positions handed over one by one (the corners of a triangle
// soup, in order). That step keeps its vertices in a hash table of as many buckets as the mesh
// has corners, the hash made of the three coordinates' own hashes; a corner joins the newest
// kept vertex of its bucket that lies within 1e-5 of it (squared distance as a float at most
// 1e-10), or else is kept. So equal positions join, and unequal ones a little apart join when
// they happen to share a bucket. This table reproduces those buckets and their order.
class PositionJoiner {
 public:
  // `corners`: how many corners the importer's mesh has (the number of buckets follows from it);
  // `expected`: about how many vertices will be kept (the list grows beyond it).
  PositionJoiner(std::size_t corners, std::size_t expected);
  // The importer's bucket of a position.
  std::size_t bucketOf(float x, float y, float z) const {
    return modulo(combine(combine(combine(0, x), y), z));
  }
  // Brings a bucket's head into the cache, for a corner that add will be asked for soon.
  void prefetch(std::size_t bucket) const { __builtin_prefetch(&heads_[bucket]); }
  // The index of the corner's vertex; `bucket` is bucketOf its position.
  std::uint32_t add(float x, float y, float z, std::size_t bucket);
  std::uint32_t add(float x, float y, float z) { return add(x, y, z, bucketOf(x, y, z)); }
  std::vector<Vertex>& kept() { return kept_; }
  // How many corners were added.
  std::size_t corners() const { return added_; }
  // Whether a mesh of `corners` corners has the same buckets as this table.
  bool sameBuckets(std::size_t corners) const;

  // The number of buckets of the importer's table made for `corners` corners.
  static std::size_t bucketsFor(std::size_t corners);
  // std::hash<float> of the standard library, without its call.
  static std::size_t hashOf(float v) {
    if (v == 0.0f) return 0;  // -0 too
    constexpr std::uint64_t kMul = (std::uint64_t(0xc6a4a793u) << 32) + 0x5bd1e995u;
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    std::uint64_t h = (0xc70f6907u ^ (4 * kMul) ^ bits) * kMul;
    h = (h ^ (h >> 47)) * kMul;
    return h ^ (h >> 47);
  }

 private:
  static std::size_t combine(std::size_t seed, float v) {
    return seed ^ (hashOf(v) + 0x9e3779b9 + (seed << 6) + (seed >> 2));
  }
  // h % buckets_ by multiplying with a 128-bit inverse (a division costs ten times as much).
  std::size_t modulo(std::uint64_t h) const {
    unsigned __int128 const low = inverse_ * h;
    unsigned __int128 const bottom =
        (static_cast<std::uint64_t>(low) * static_cast<unsigned __int128>(buckets_)) >> 64;
    unsigned __int128 const top = (low >> 64) * buckets_;
    return static_cast<std::size_t>((bottom + top) >> 64);
  }

  std::size_t buckets_;
  unsigned __int128 inverse_;
  std::vector<Vertex> kept_;
  std::vector<std::uint32_t> heads_;  // per bucket the newest kept vertex in it
  std::vector<std::uint32_t> older_;  // per kept vertex the one kept before it in its bucket
  std::size_t added_ = 0;
};

}  // namespace detail
}  // namespace LibWrenna

#endif
