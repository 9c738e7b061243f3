#include "wrenna/ray_pick.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <limits>

namespace LibWrenna {

namespace {

Eigen::Vector3f corner(ConnectedMesh const& shell, OpenMesh::VertexHandle v) {
  auto const& p = shell.point(v);
  return Eigen::Vector3f(static_cast<float>(p[0]), static_cast<float>(p[1]),
                         static_cast<float>(p[2]));
}

// The three corners of a face in winding order; false for a face with fewer.
bool corners(ConnectedMesh const& shell, OpenMesh::FaceHandle f, Eigen::Vector3f* c) {
  int i = 0;
  for (auto v : shell.fv_range(f)) {
    if (i == 3) break;
    c[i++] = corner(shell, v);
  }
  return i == 3;
}

}  // namespace

bool Mesh::intersectRay(Eigen::Vector3f const& o, Eigen::Vector3f const& d, float* t) const {
  Eigen::Vector3f entry;
  if (aabb_.isEmpty() || !intersectRayAabb<float>(o, d, aabb_.min(), aabb_.max(), &entry))
    return false;
  bool found = false;
  float best = -1;
  Eigen::Vector3f c[3];
  for (ConnectedMesh const& shell : shells_)
    for (auto f : shell.faces()) {
      if (!corners(shell, f, c)) continue;
      float ht, u, v;
      // A face behind the origin is no hit.
      if (intersectRayTriangle<float>(o, d, c[0], c[1], c[2], &ht, &u, &v) && ht >= 0 &&
          (!found || ht < best)) {
        best = ht;
        found = true;
      }
    }
  *t = found ? best : -1.0f;
  return found;
}

bool intersectRayInstances(InstanceVector const& instances, Eigen::Vector3f const& o,
                           Eigen::Vector3f const& d, float* t, std::size_t* which) {
  bool found = false;
  float best = 0;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    Eigen::Affine3f const a = instances[i].transform().asAffine3f();
    if (std::abs(a.linear().determinant()) < 1e-30f) continue;  // flattened: nothing to hit
    // An affine map keeps the ray parameter: o + t d maps to a^-1 o + t (a^-1 d).
    Eigen::Affine3f const inverse = a.inverse();
    float ht;
    if (instances[i].mesh()->intersectRay(inverse * o, inverse.linear() * d, &ht) &&
        (!found || ht < best)) {
      best = ht;
      *which = i;
      found = true;
    }
  }
  if (found) *t = best;
  return found;
}

// A binary tree of boxes over the faces, leaves holding a few faces, stored in one array with
// each node's children next to each other.
struct RayPicker::Tree {
  struct Node {
    Eigen::Vector3f min, max;
    std::uint32_t first;  // first child (inner node) or first face slot (leaf)
    std::uint32_t count;  // faces of a leaf; 0 for an inner node
  };
  static constexpr std::uint32_t kLeafFaces = 4;

  std::vector<Node> nodes;
  std::vector<Eigen::Vector3f> a, b, c;  // corners by face slot
  std::vector<std::uint32_t> faceIndex;  // face index by slot
  Eigen::AlignedBox3f box;

  void build(std::uint32_t node, std::uint32_t begin, std::uint32_t end,
             std::vector<Eigen::Vector3f> const& centre, std::vector<std::uint32_t>& order) {
    Eigen::AlignedBox3f bounds, centres;
    for (std::uint32_t i = begin; i < end; ++i) {
      std::uint32_t const f = order[i];
      bounds.extend(a[f]).extend(b[f]).extend(c[f]);
      centres.extend(centre[f]);
    }
    nodes[node].min = bounds.min();
    nodes[node].max = bounds.max();
    if (end - begin <= kLeafFaces) {
      nodes[node].first = begin;
      nodes[node].count = end - begin;
      return;
    }
    int axis;
    centres.sizes().maxCoeff(&axis);
    std::uint32_t const mid = begin + (end - begin) / 2;
    std::nth_element(
        order.begin() + begin, order.begin() + mid, order.begin() + end,
        [&](std::uint32_t x, std::uint32_t y) { return centre[x][axis] < centre[y][axis]; });
    std::uint32_t const left = static_cast<std::uint32_t>(nodes.size());
    nodes.emplace_back();
    nodes.emplace_back();
    nodes[node].first = left;
    nodes[node].count = 0;
    build(left, begin, mid, centre, order);
    build(left + 1, mid, end, centre, order);
  }

  // Where the ray enters a node's box (faces inclusive), or -1 when it misses the box before
  // `limit`.
  static float enter(Node const& n, Eigen::Vector3f const& o, Eigen::Vector3f const& inv,
                     Eigen::Vector3f const& d, float limit) {
    float lo = 0, hi = limit;
    for (int i = 0; i < 3; ++i) {
      if (d[i] == 0) {
        // Parallel to the slab: inside it or never (no 0 * inf).
        if (o[i] < n.min[i] || o[i] > n.max[i]) return -1;
        continue;
      }
      float t0 = (n.min[i] - o[i]) * inv[i], t1 = (n.max[i] - o[i]) * inv[i];
      if (t0 > t1) std::swap(t0, t1);
      lo = std::max(lo, t0);
      hi = std::min(hi, t1);
      if (lo > hi) return -1;
    }
    return lo;
  }
};

RayPicker::RayPicker(Mesh const& mesh) : tree_(new Tree) {
  Tree& tree = *tree_;
  Eigen::Vector3f c[3];
  std::uint32_t index = 0;
  for (ConnectedMesh const& shell : mesh.getConnectedMeshes())
    for (auto f : shell.faces()) {
      if (corners(shell, f, c)) {
        tree.a.push_back(c[0]);
        tree.b.push_back(c[1]);
        tree.c.push_back(c[2]);
        tree.faceIndex.push_back(index);
      }
      ++index;
    }
  tree.box = mesh.aabb();
  std::uint32_t const n = static_cast<std::uint32_t>(tree.a.size());
  if (n == 0) return;
  std::vector<Eigen::Vector3f> centre(n);
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    centre[i] = (tree.a[i] + tree.b[i] + tree.c[i]) / 3;
    order[i] = i;
  }
  tree.nodes.reserve(2 * (n / Tree::kLeafFaces + 1));
  tree.nodes.emplace_back();
  tree.build(0, 0, n, centre, order);
  // Store the corners in leaf order, so that a leaf's faces lie together.
  std::vector<Eigen::Vector3f> a(n), b(n), cc(n);
  std::vector<std::uint32_t> faces(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    a[i] = tree.a[order[i]];
    b[i] = tree.b[order[i]];
    cc[i] = tree.c[order[i]];
    faces[i] = tree.faceIndex[order[i]];
  }
  tree.a.swap(a);
  tree.b.swap(b);
  tree.c.swap(cc);
  tree.faceIndex.swap(faces);
}

RayPicker::~RayPicker() = default;
RayPicker::RayPicker(RayPicker&&) noexcept = default;
RayPicker& RayPicker::operator=(RayPicker&&) noexcept = default;

std::size_t RayPicker::faceCount() const { return tree_->a.size(); }

bool RayPicker::intersectRay(Eigen::Vector3f const& o, Eigen::Vector3f const& d, float* t,
                             std::uint32_t* face) const {
  Tree const& tree = *tree_;
  Eigen::Vector3f entry;
  if (tree.box.isEmpty() || !intersectRayAabb<float>(o, d, tree.box.min(), tree.box.max(), &entry))
    return false;
  float best = std::numeric_limits<float>::infinity();
  std::uint32_t bestFace = 0;
  if (!tree.nodes.empty()) {
    Eigen::Vector3f const inv = d.cwiseInverse();
    std::uint32_t stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
      Tree::Node const& n = tree.nodes[stack[--top]];
      float const entered = Tree::enter(n, o, inv, d, best);
      if (entered < 0) continue;  // missed, or beyond the best hit so far
      if (n.count) {
        for (std::uint32_t i = n.first; i < n.first + n.count; ++i) {
          float ht, u, v;
          if (intersectRayTriangle<float>(o, d, tree.a[i], tree.b[i], tree.c[i], &ht, &u, &v) &&
              ht >= 0 && (ht < best || (ht == best && tree.faceIndex[i] < bestFace))) {
            best = ht;
            bestFace = tree.faceIndex[i];
          }
        }
        continue;
      }
      // Visit the nearer child first: push it last.
      float const l = Tree::enter(tree.nodes[n.first], o, inv, d, best);
      float const r = Tree::enter(tree.nodes[n.first + 1], o, inv, d, best);
      std::uint32_t near = n.first, far = n.first + 1;
      float nearT = l, farT = r;
      if (nearT < 0 || (farT >= 0 && farT < nearT)) {
        std::swap(near, far);
        std::swap(nearT, farT);
      }
      if (farT >= 0 && top < 127) stack[top++] = far;
      if (nearT >= 0 && top < 127) stack[top++] = near;
    }
  }
  bool const found = best != std::numeric_limits<float>::infinity();
  *t = found ? best : -1.0f;
  if (found && face) *face = bestFace;
  return found;
}

}  // namespace LibWrenna
