// Meshes, their shells and bounds, and the mesh cache.
#include "wrenna/mesh.h"

#include <OpenMesh/Core/System/omstream.hh>
#include <cstdio>
#include <mutex>
#include <vector>

namespace LibWrenna {

namespace {

// The process-wide cache: weak references of every recorded mesh, expired ones included.
// Guarded, because meshes are created and named on the addon's worker threads too.
struct MeshCache {
  // Keeps a mesh as a list of shells, together with its bounds, its name and a process-wide cache
  // of meshes. Shells come in through fromConnectedMesh or addConnectedMesh, which split or append
  // them and then recompute the bounds. The transforming methods leave the mesh's own shells alone
  // and write to the caller's output, reversing the winding where the transform mirrors. Names are
  // told apart by a number that is free among cached meshes of the same name, so this mutex guards
  // the names as well as the entries.
  std::mutex mutex;
  std::vector<std::weak_ptr<Mesh>> entries;
};
MeshCache& cache() {
  static MeshCache* c = new MeshCache;  // never destroyed: meshes may outlive static teardown
  return *c;
}

Eigen::Vector3f toFloat(MeshKernel::Point const& p) {
  return Eigen::Vector3f(static_cast<float>(p[0]), static_cast<float>(p[1]),
                         static_cast<float>(p[2]));
}

// A copy of the shell with every face's winding reversed (for mirroring transforms).
ConnectedMesh reversedCopy(ConnectedMesh const& s) {
  ConnectedMesh r;
  r.reserve(s.n_vertices(), s.n_edges(), s.n_faces());
  if (s.has_face_normals()) r.request_face_normals();
  std::vector<OpenMesh::VertexHandle> map(s.n_vertices());
  for (auto v : s.vertices()) map[v.idx()] = r.add_vertex(s.point(v));
  for (auto v : s.vertices())
    if (s.data(v).twin >= 0 && static_cast<std::size_t>(s.data(v).twin) < map.size())
      r.data(map[v.idx()]).twin = map[s.data(v).twin].idx();
  for (auto f : s.faces()) {
    // Faces are taken to be triangles: there is room for three corners.
    OpenMesh::VertexHandle c[3];
    int i = 0;
    for (auto v : s.fv_range(f)) c[i++] = map[v.idx()];
    OpenMesh::FaceHandle g = r.add_face(c[0], c[2], c[1]);
    // The kernel refuses a face that its connectivity cannot hold, so such a face is passed on
    // here instead of being dropped.
    if (!g.is_valid()) r.addDisconnectedFace({c[0], c[2], c[1]});
  }
  if (r.has_face_normals()) r.update_face_normals();
  return r;
}

}  // namespace

Mesh::Mesh() {
  // The kernel's error stream reports every refused face; we handle those ourselves.
  static std::once_flag quiet;
  // Meshes are created on several threads, and the stream is shared by the whole process, so it is
  // switched off once.
  std::call_once(quiet, [] { omerr().disable(); });
}

Mesh::~Mesh() {
  while (!shells_.empty()) shells_.pop_back();
}

Mesh::Ptr Mesh::fromConnectedMesh(ConnectedMesh& mesh) {
  Ptr m = std::make_shared<Mesh>();
  mesh.separateIntoConnectedComponents(m->shells_);
  m->updateAabb();
  return moveToMeshCache(m);
}

Mesh::Ptr Mesh::emptyMesh(std::string const& name, bool record) {
  Ptr m = std::make_shared<Mesh>();
  if (record) return nameAndCache(m, name);
  // The number is free among the cached meshes, but an unrecorded mesh does not reserve it: a
  // later mesh of the same name can get it too.
  m->setName(name);
  return m;
}

Mesh::Ptr Mesh::nameAndCache(Ptr const& mesh, std::string const& name) {
  MeshCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Naming and recording happen under one lock, so two threads cannot pick the same number.
  // setName would lock the mutex a second time and must not be called here.
  mesh->setNameLocked(name);
  c.entries.push_back(mesh);
  return mesh;
}

Mesh::Ptr Mesh::moveToMeshCache(Ptr const& mesh) {
  MeshCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.push_back(mesh);
  return mesh;
}

void Mesh::setName(std::string const& name) {
  std::lock_guard<std::mutex> lock(cache().mutex);
  setNameLocked(name);
}

void Mesh::setNameLocked(std::string const& name) {
  MeshCache& c = cache();
  name_ = name;
  nameNumber_ = 0;
  std::vector<bool> taken(65536, false);
  for (auto const& w : c.entries) {
    // An expired entry locks to null, so the number of a destroyed mesh becomes free again.
    Ptr const m = w.lock();
    if (m && m->name_ == name && m->nameNumber_ < 65536) taken[m->nameNumber_] = true;
  }
  // Takes the lowest free number: with 0 and 2 taken it is 1. If all are taken, the number stays
  // 0.
  for (std::uint32_t n = 0; n < 65536; ++n)
    if (!taken[n]) {
      nameNumber_ = n;
      break;
    }
}

std::string Mesh::name() const {
  std::lock_guard<std::mutex> lock(cache().mutex);
  return name_;
}

std::string Mesh::uniqueName() const {
  std::lock_guard<std::mutex> lock(cache().mutex);
  // Number 0 shows as the bare name, number 2 as the name followed by (2).
  if (nameNumber_ == 0) return name_;
  return name_ + "(" + std::to_string(nameNumber_) + ")";
}

void Mesh::setFilePath(std::string const& path) { filePath_ = path; }
std::string Mesh::filePath() const { return filePath_; }

void Mesh::printMeshCacheInfo() {
  std::fprintf(stderr, "Mesh cache:\n  Count: %zu\n", meshCacheSize());
}

std::size_t Mesh::meshCacheSize() {
  std::lock_guard<std::mutex> lock(cache().mutex);
  return cache().entries.size();
}

void Mesh::addConnectedMesh(ConnectedMesh& mesh, bool split) { processMesh(mesh, 0, split); }

void Mesh::processMesh(ConnectedMesh& mesh, int orient, bool split) {
  if (split) {
    mesh.separateIntoConnectedComponents(shells_);
  } else {
    if (mesh.has_face_normals()) {
      // Face normals come first, because the vertex and halfedge normals are computed from them.
      mesh.update_face_normals();
      if (mesh.has_vertex_normals()) mesh.update_vertex_normals();
      if (mesh.has_halfedge_normals()) mesh.update_halfedge_normals(0.8);
    }
    shells_.push_back(mesh);
  }
  // Reorients the shells added earlier as well, not just the new ones.
  if (orient != 0) reorientAll();
  updateAabb();
}

void Mesh::reorientAll() {
  for (ConnectedMesh& s : shells_) {
    std::unique_ptr<ConnectedMesh> o(s.orientMesh());
    // A null result leaves the shell as it was.
    if (o) {
      s.clear();
      s = *o;
    }
  }
}

void Mesh::updateAabb() {
  bool any = false;
  MeshKernel::Point lo(0, 0, 0), hi(0, 0, 0);
  for (ConnectedMesh const& s : shells_)
    for (auto v : s.vertices()) {
      MeshKernel::Point const& p = s.point(v);
      // The first vertex sets both corners; starting from the zero points would pull the origin
      // into the box.
      if (!any) {
        lo = hi = p;
        any = true;
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        if (p[k] < lo[k]) lo[k] = p[k];
        if (p[k] > hi[k]) hi[k] = p[k];
      }
    }
  aabb_.setEmpty();
  if (any) {
    aabb_.extend(toFloat(lo));
    aabb_.extend(toFloat(hi));
  }
}

// Goes through faces, so a vertex that no face uses does not widen the box, though it does in
// updateAabb. The fourth coordinate is dropped without a division, so the matrix has to be affine.
Eigen::AlignedBox3f Mesh::nonLocalAabb(Eigen::Matrix4f const& matrix) const {
  Eigen::AlignedBox3f box;
  box.setEmpty();
  for (ConnectedMesh const& s : shells_)
    for (auto f : s.faces())
      for (auto v : s.fv_range(f)) {
        Eigen::Vector3f const p = toFloat(s.point(v));
        Eigen::Vector4f const q = matrix * Eigen::Vector4f(p.x(), p.y(), p.z(), 1.0f);
        box.extend(q.head<3>());
      }
  return box;
}

void Mesh::getTransformedConnectedMeshes(Transform const& transform,
                                         std::vector<ConnectedMesh>& out) const {
  getTransformedConnectedMeshes(transform, out, StopAsked());
}

void Mesh::getTransformedConnectedMeshes(Transform const& transform,
                                         std::vector<ConnectedMesh>& out,
                                         StopAsked const& stop) const {
  out.clear();
  out.reserve(shells_.size());
  Eigen::Affine3f const a = transform.asAffine3f();
  // A negative determinant means that the transform mirrors, which would turn the faces inside out
  // unless their winding is reversed too.
  bool const mirror = a.linear().determinant() < 0;
  auto stopped = [&stop, &out] {
    if (!stop || !stop()) return false;
    // Emptied before Stopped is thrown, so the caller never sees some shells transformed and
    // others not.
    out.clear();
    return true;
  };
  for (ConnectedMesh const& s : shells_) {
    if (stopped()) throw Stopped();
    out.push_back(mirror ? reversedCopy(s) : s);
    ConnectedMesh& c = out.back();
    // A big shell is asked about on the way too (the copy itself runs whole).
    for (auto v : c.vertices()) {
      if (v.idx() % 8192 == 0 && stopped()) throw Stopped();
      Eigen::Vector3f const p = a * toFloat(c.point(v));
      c.set_point(v, MeshKernel::Point(p.x(), p.y(), p.z()));
    }
    if (stopped()) throw Stopped();
    // The copied normals belong to the untransformed points, so they are recomputed once all
    // points have moved.
    if (c.has_face_normals()) c.update_face_normals();
  }
}

// Appends to whatever out already holds, as one mesh; shells are not joined where they touch.
void Mesh::concatenateConnectedMeshes(Transform const& transform, ConnectedMesh& out) const {
  Eigen::Affine3f const a = transform.asAffine3f();
  bool const mirror = a.linear().determinant() < 0;
  std::vector<OpenMesh::VertexHandle> map;
  for (ConnectedMesh const& s : shells_) {
    // Vertex indices start at zero in each shell, so the map is reset for each one.
    map.assign(s.n_vertices(), OpenMesh::VertexHandle());
    for (auto v : s.vertices()) {
      Eigen::Vector3f const p = a * toFloat(s.point(v));
      map[v.idx()] = out.add_vertex(MeshKernel::Point(p.x(), p.y(), p.z()));
    }
    for (auto f : s.faces()) {
      OpenMesh::VertexHandle c[3];
      int i = 0;
      for (auto v : s.fv_range(f)) c[i++] = map[v.idx()];
      if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
      if (mirror)
        out.add_face(c[0], c[2], c[1]);
      else
        out.add_face(c[0], c[1], c[2]);
    }
  }
}

bool Mesh::isManifold() const {
  for (ConnectedMesh const& s : shells_)
    if (!s.isManifold()) return false;
  return true;
}

bool Mesh::isWatertight() const {
  // A mesh without shells is not watertight, although isManifold returns true for it.
  if (shells_.empty()) return false;
  for (ConnectedMesh const& s : shells_)
    if (!s.isWatertight(false, garvel::Vector3(0, 0, 1))) return false;
  return true;
}

// Gives one entry per shell, in the order of shells_.
std::vector<bool> Mesh::getConnectedMeshesManifoldness() const {
  std::vector<bool> r;
  r.reserve(shells_.size());
  for (ConnectedMesh const& s : shells_) r.push_back(s.isManifold());
  return r;
}

}  // namespace LibWrenna
