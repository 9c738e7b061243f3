// Slice stacks: a model cut into horizontal layers ("chunks"), bottom to top.
//
// Layer k of a stack with layer height h covers [k h, (k + 1) h] above the plate (the model is
// dropped onto the plate first) and is cut at its middle, (k + 1/2) h; a last layer that the
// model fills only partly is cut at the middle of that part. What a chunk's region holds
// depends on the kind of stack:
//   Basic     the outlines: every island's outer loop, holes left out;
//   Regioned  the layer's region: outlines with their holes (and islands inside holes);
//   Filled    the region the infill fills: the layer's region inset by the perimeter shells.
// Regions are garvel regions: outer loops clockwise (positive area), holes counter-clockwise.
//
// A stack is moved, never copied; chunk pointers from getAllChunks stay valid while the stack lives
// (also across moves of the stack: the chunks stay where they are). Use one stack from one thread
// at a time, even for reading (regions fill caches on const access).
#ifndef KVL_CHUNK_STACK_H
#define KVL_CHUNK_STACK_H

#include <memory>
#include <vector>

#include "garvel/limits.h"
#include "garvel/region.h"
#include "kvl/export.h"

namespace kvl {

// Where a chunk lies: the bottom and top of its layer above the model's lowest point, mm, and
// how far the nozzle runs above upper_z for it (the raft's thickness when a raft lifts the model,
// else 0), so the nozzle's height over the plate is upper_z + nozzle_offset.
struct ChunkPosition {
  double lower_z = 0;
  double upper_z = 0;
  double nozzle_offset = 0;
};

class KVL_EXPORT Chunk {
 public:
  Chunk() = default;
  Chunk(garvel::Region region, ChunkPosition const& position);

  garvel::Region const& getRegion() const { return region_; }
  ChunkPosition const& getPosition() const { return position_; }
  double getLowerZ() const { return position_.lower_z; }
  double getUpperZ() const { return position_.upper_z; }

 private:
  garvel::Region region_;
  ChunkPosition position_;
};

enum class SliceKind { Basic = 1, Regioned = 2, Filled = 3 };

class KVL_EXPORT ChunkStack {
 public:
  // No chunks; every bound 0.
  ChunkStack();
  ChunkStack(SliceKind kind, garvel::Limits const& bounds, std::vector<Chunk> chunks);
  ChunkStack(ChunkStack&& other) noexcept;
  ChunkStack& operator=(ChunkStack&& other) noexcept;
  ChunkStack(ChunkStack const&) = delete;
  ChunkStack& operator=(ChunkStack const&) = delete;
  ~ChunkStack();

  SliceKind getKind() const { return kind_; }
  // The model's bounds in x and y, mm (0 for an empty stack).
  double getMinX() const;
  double getMaxX() const;
  double getMinY() const;
  double getMaxY() const;
  // lower_z of the first chunk and upper_z of the last (0 for an empty stack).
  double getLowerZ() const;
  double getUpperZ() const;

  // One pointer per chunk, bottom to top.
  std::vector<Chunk const*> getAllChunks() const;
  std::size_t size() const;
  Chunk const& operator[](std::size_t i) const;

 private:
  SliceKind kind_ = SliceKind::Regioned;
  garvel::Limits bounds_;
  // Held by pointer so that moving the stack never moves a chunk.
  std::unique_ptr<std::vector<Chunk>> chunks_;
};

}  // namespace kvl

#endif
