/*
 * Keeps the layers of a sliced model in one heap vector behind a pointer, with the bounds stored
 * beside it. Moving a stack hands over the vector and leaves the source's pointer null, which
 * size() reports as 0 and the height queries and getAllChunks check for. The height queries read
 * just the first and last layer, so they rely on layers stored from bottom to top.
 */
#include "kvl/chunk_stack.h"

#include <utility>

namespace kvl {

Chunk::Chunk(garvel::Region region, ChunkPosition const& position)
    : region_(std::move(region)), position_(position) {}

ChunkStack::ChunkStack() : chunks_(new std::vector<Chunk>()) {}

ChunkStack::ChunkStack(SliceKind kind, garvel::Limits const& bounds, std::vector<Chunk> chunks)
    : kind_(kind), bounds_(bounds), chunks_(new std::vector<Chunk>(std::move(chunks))) {}

// A moved-from stack is empty, not unusable.
ChunkStack::ChunkStack(ChunkStack&& other) noexcept
    : kind_(other.kind_), bounds_(other.bounds_), chunks_(std::move(other.chunks_)) {
  // The move only copied the bounds; without this reset the emptied source would still report the
  // old extent.
  other.bounds_ = garvel::Limits();
}

ChunkStack& ChunkStack::operator=(ChunkStack&& other) noexcept {
  // On self-assignment the reset below would wipe the stack's own bounds.
  if (this != &other) {
    kind_ = other.kind_;
    bounds_ = other.bounds_;
    chunks_ = std::move(other.chunks_);
    other.bounds_ = garvel::Limits();
  }
  return *this;
}

ChunkStack::~ChunkStack() = default;

namespace {
double orZero(garvel::Limits const& l, double v) { return l.uninitialized() ? 0.0 : v; }
}  // namespace

double ChunkStack::getMinX() const { return orZero(bounds_, bounds_.xmin); }
double ChunkStack::getMaxX() const { return orZero(bounds_, bounds_.xmax); }
double ChunkStack::getMinY() const { return orZero(bounds_, bounds_.ymin); }
double ChunkStack::getMaxY() const { return orZero(bounds_, bounds_.ymax); }

double ChunkStack::getLowerZ() const { return size() == 0 ? 0.0 : chunks_->front().getLowerZ(); }

double ChunkStack::getUpperZ() const { return size() == 0 ? 0.0 : chunks_->back().getUpperZ(); }

// The pointers refer into the stack's own vector, so they must not outlive it.
std::vector<Chunk const*> ChunkStack::getAllChunks() const {
  std::vector<Chunk const*> list;
  if (!chunks_) return list;
  list.reserve(chunks_->size());
  for (Chunk const& chunk : *chunks_) list.push_back(&chunk);
  return list;
}

std::size_t ChunkStack::size() const { return chunks_ ? chunks_->size() : 0; }

// Unchecked: i must be below size(), which rules out any index on an empty or moved-from stack.
Chunk const& ChunkStack::operator[](std::size_t i) const { return (*chunks_)[i]; }

}  // namespace kvl
