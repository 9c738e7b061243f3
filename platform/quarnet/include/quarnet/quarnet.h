// Helpers of the mesh utility library beyond the members declared with the shell classes
// (wrenna/connected_mesh.h), for callers that read the z-indexes or the duplicate links.
#ifndef QUARNET_QUARNET_H
#define QUARNET_QUARNET_H

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "quarnet/export.h"
#include "wrenna/connected_mesh.h"

namespace quarnet {

// Disjoint sets over 0 .. n-1; a set is named by its smallest member.
class UnionFind {
 public:
  explicit UnionFind(std::size_t n = 0) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), 0u);
  }
  // A new set of one, the next number.
  void add() { parent_.push_back(static_cast<std::uint32_t>(parent_.size())); }
  void reserve(std::size_t n) { parent_.reserve(n); }
  std::size_t size() const { return parent_.size(); }
  std::uint32_t find(std::uint32_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  // True when the two were in different sets.
  bool unite(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return false;
    if (a < b)
      parent_[b] = a;
    else
      parent_[a] = b;
    return true;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// Calls f(value) for every element of the tree whose closed interval holds z. Visits only the
// subtrees whose highest end reaches z, so it costs O(log n) per reported element.
template <typename Tree, typename F>
void stab(Tree const& tree, double z, F&& f) {
  using index_type = typename Tree::index_type;
  auto const& nodes = tree.nodes();
  if (tree.root() == Tree::npos) return;
  std::vector<index_type> stack;
  stack.push_back(tree.root());
  while (!stack.empty()) {
    auto const& n = nodes[stack.back()];
    stack.pop_back();
    if (n.highest < z) continue;
    if (n.left != Tree::npos) stack.push_back(n.left);
    // Right subtrees hold strictly greater low ends only.
    if (n.element->interval.first <= z) {
      if (z <= n.element->interval.second) f(n.element->value);
      if (n.right != Tree::npos) stack.push_back(n.right);
    }
  }
}

// The faces whose interval in the face z-index holds z, in no particular order.
QUARNET_EXPORT std::vector<OpenMesh::FaceHandle> facesAt(LibWrenna::ConnectedMesh const& mesh,
                                                         double z);

// The vertex that `v` duplicates, following links to the end; `v` itself when it is an original.
QUARNET_EXPORT OpenMesh::VertexHandle originalVertex(LibWrenna::ConnectedMesh const& mesh,
                                                     OpenMesh::VertexHandle v);

// Replaces the last shell by its connected pieces, the very shells separateIntoConnectedComponents
// would append for it; a shell that is one clean piece stays where it is, without being copied.
// `check`, when given, is called between the pieces built (on the building threads) and may throw
// to stop: what it throws comes out, and the pieces and the last shell are gone.
QUARNET_EXPORT void separateLast(std::vector<LibWrenna::ConnectedMesh>& shells,
                                 std::function<void()> const& check = {});
// What separateLast does for a last shell that is already known to be one piece, every vertex on
// a face, nothing deleted and no duplicated corner: the shell made ready (its face normals),
// without looking for pieces.
QUARNET_EXPORT void finishOnePiece(std::vector<LibWrenna::ConnectedMesh>& shells);

// The signed volume enclosed by the faces (positive when they face outward).
QUARNET_EXPORT double signedVolume(LibWrenna::ConnectedMesh const& mesh);

}  // namespace quarnet

#endif
