/*
 * Fills, transforms and reads back one triangle mesh, kept as the front element of shells_. The v8
 * methods turn JavaScript arguments into vectors or text, call the plain C++ method and wrap its
 * result; loads and dumps also pass a stop tied to the calling environment. A triangle buffer is
 * first welded into points and indices and then takes the same path as indexed input, which adds
 * to the mesh, whereas an STL file replaces it. After a load that succeeds, the wrapper reports
 * the new native size.
 */
#include "node_mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "native_size.h"
#include "quarnet/shell_builder.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "wrenna/stop.h"

namespace nodekolv_addon {

namespace {

// The first `count` numbers of `values` (all when not given).
void requireFinite(std::vector<double> const& values, char const* what,
                   std::size_t count = static_cast<std::size_t>(-1)) {
  // The default count is the largest size_t, so this minimum turns it into the whole vector and
  // also keeps a larger count from reading past the end.
  count = std::min(count, values.size());
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(values[k]))
      throw StringFailure{std::string(what) + " holds a number that is not finite"};
  }
}

// A length of zero passes, so empty arrays are accepted.
void requireTriples(std::size_t n, char const* what) {
  if (n % 3 != 0) throw StringFailure{std::string(what) + " length is not a multiple of three"};
}

// Every few thousand items of a long loop: whether the environment has gone meanwhile.
void checkAt(EnvironmentStop const* stop, std::size_t item) {
  // Item 0 counts too: a loop with any items asks at its start, then at 4096, 8192 and so on.
  // Without a stop nothing is asked.
  if (stop != nullptr && item % 4096 == 0) stop->check();
}

}  // namespace

NodeMesh::ClassDescription NodeMesh::describeClass() {
  ClassDescription d;
  d.className = "NodeMesh";
  d.factory = &NodeMesh::v8New;
  d.methods = {{"dumpFlatFaces", &NodeMesh::v8DumpFlatFaces},
               {"dumpFlatVertices", &NodeMesh::v8DumpFlatVertices},
               {"flatTransform", &NodeMesh::v8FlatTransform},
               {"isWatertight", &NodeMesh::v8IsWatertight},
               {"loadFlatPointsAndFaces", &NodeMesh::v8LoadFlatPointsAndFaces},
               {"loadFlatTriangleBuffer", &NodeMesh::v8LoadFlatTriangleBuffer},
               {"loadFromSTLFile", &NodeMesh::v8LoadFromSTLFile},
               {"numFaces", &NodeMesh::v8NumFaces},
               {"numVertices", &NodeMesh::v8NumVertices}};
  return d;
}

// Arguments are ignored. The new mesh already has its single empty shell from the initialiser of
// shells_, so mesh() is valid from the start.
NodeMesh* NodeMesh::v8New(Napi::CallbackInfo const&) { return new NodeMesh; }

std::int64_t NodeMesh::nativeBytes() const { return meshBytes(mesh()); }

std::uint32_t NodeMesh::numVertices() const {
  return static_cast<std::uint32_t>(mesh().n_vertices());
}
std::uint32_t NodeMesh::numFaces() const { return static_cast<std::uint32_t>(mesh().n_faces()); }

// Worked out anew from the present mesh on each call; no result is kept here that a load or
// transform would have to invalidate.
bool NodeMesh::isWatertight() const { return mesh().isWatertight(false, garvel::Vector3(0, 0, 1)); }

std::vector<double> NodeMesh::dumpFlatVertices(EnvironmentStop const* stop) const {
  auto const& m = mesh();
  std::vector<double> out;
  out.reserve(m.n_vertices() * 3);
  for (auto v : m.vertices()) {
    checkAt(stop, static_cast<std::size_t>(v.idx()));
    auto const& p = m.point(v);
    out.insert(out.end(), {p[0], p[1], p[2]});
  }
  return out;
}

// Gives the vertex indices of each face, three for a triangle, by walking round its half-edges.
std::vector<std::int32_t> NodeMesh::dumpFlatFaces(EnvironmentStop const* stop) const {
  auto const& m = mesh();
  std::vector<std::int32_t> out;
  out.reserve(m.n_faces() * 3);
  for (auto f : m.faces()) {
    checkAt(stop, static_cast<std::size_t>(f.idx()));
    auto const start = m.halfedge_handle(f);
    auto h = start;
    // The walk begins on the half-edge that also ends it, so the test has to come after the step.
    // The first index is the target of whichever half-edge the kernel keeps for the face, so a
    // face loaded as 0, 1, 2 may come back as 1, 2, 0.
    do {
      out.push_back(m.to_vertex_handle(h).idx());
      h = m.next_halfedge_handle(h);
    } while (h != start);
  }
  return out;
}

void NodeMesh::flatTransform(std::vector<double> const& matrix) {
  // Numbers after the sixteenth are ignored.
  if (matrix.size() < 16) throw StringFailure{"flatTransform needs a matrix of sixteen numbers"};
  std::array<float, 16> m;
  for (int i = 0; i < 16; ++i) {
    m[i] = static_cast<float>(matrix[i]);
    // Tested after narrowing, so a finite double too large for a float, such as 1e300, is refused
    // as well.
    if (!std::isfinite(m[i])) {
      throw StringFailure{"flatTransform: matrix number " + std::to_string(i) +
                          " is not finite in single precision"};
    }
  }
  // Into a copy first: a vertex the matrix throws out of single-precision range leaves the mesh
  // as it was.
  auto& shell = mesh();
  std::vector<LibWrenna::MeshKernel::Point> moved;
  moved.reserve(shell.n_vertices());
  for (auto v : shell.vertices()) {
    auto const& p = shell.point(v);
    float const x = static_cast<float>(p[0]), y = static_cast<float>(p[1]),
                z = static_cast<float>(p[2]);
    LibWrenna::MeshKernel::Point q;
    for (int c = 0; c < 3; ++c) {
      // Points are row vectors: m[12] to m[14] hold the translation, and m[3], m[7], m[11] and
      // m[15] are not read. With the identity and m[12] = 5, the vertex (1, 2, 3) becomes (6, 2,
      // 3).
      float const r = ((x * m[c] + y * m[4 + c]) + z * m[8 + c]) + m[12 + c];
      if (!std::isfinite(r)) {
        throw StringFailure{"flatTransform: the matrix moves vertex " + std::to_string(v.idx()) +
                            " out of range"};
      }
      // The stored result has single precision, so even the identity matrix rounds coordinates
      // that were loaded as doubles.
      q[c] = static_cast<double>(r);
    }
    moved.push_back(q);
  }
  std::size_t i = 0;
  // The mesh has not changed since the first pass, so this one meets the vertices in the same
  // order and moved[i] belongs to v.
  for (auto v : shell.vertices()) shell.set_point(v, moved[i++]);
}

bool NodeMesh::loadFlatTriangleBuffer(std::vector<double> const& buffer,
                                      EnvironmentStop const* stop) {
  // Integer division drops an incomplete last triangle: 20 numbers give 20 / 9 * 9 = 18, which is
  // two triangles. Only those numbers are checked and read.
  std::size_t const used = buffer.size() / 9 * 9;
  requireFinite(buffer, "triangle buffer", used);
  // Corners merge when they are equal in single precision (0 and -0 compare equal).
  std::map<std::array<float, 3>, std::int32_t> index;
  std::vector<double> points;
  // One entry per corner, each corner being three numbers; k below counts corners, not triangles.
  std::vector<std::int32_t> faces(used / 3);
  for (std::size_t k = 0; k < faces.size(); ++k) {
    checkAt(stop, k);
    std::array<float, 3> key{static_cast<float>(buffer[3 * k]),
                             static_cast<float>(buffer[3 * k + 1]),
                             static_cast<float>(buffer[3 * k + 2])};
    // The index offered is the one the next new point would get. If the key is already there,
    // emplace changes nothing and returns the earlier entry, so corners A B C, C B D give faces 0
    // 1 2, 2 1 3 and four points.
    auto [it, added] = index.emplace(key, static_cast<std::int32_t>(points.size() / 3));
    if (added) {
      for (float c : key) points.push_back(static_cast<double>(c));
    }
    faces[k] = it->second;
  }
  // Corners are merged within this buffer only. A point equal to a vertex the mesh already holds
  // still becomes a new vertex.
  return loadFlatPointsAndFaces(points, faces, stop);
}

// Adds to the mesh, so repeated calls accumulate. Points that no face uses become vertices too.
bool NodeMesh::loadFlatPointsAndFaces(std::vector<double> const& points,
                                      std::vector<std::int32_t> const& faces,
                                      EnvironmentStop const* stop) {
  requireTriples(points.size(), "points array");
  requireTriples(faces.size(), "faces array");
  requireFinite(points, "points array");
  // Signed and wider than the indices, so the range test below compares negative indices
  // correctly.
  auto const count = static_cast<std::int64_t>(points.size() / 3);
  for (std::size_t k = 0; k < faces.size(); ++k) {
    checkAt(stop, k);
    std::int32_t const i = faces[k];
    if (i < 0 || i >= count)
      throw StringFailure{"face index " + std::to_string(i) + " names no point"};
  }
  // From here on the mesh changes. A stop (or any failure) takes off what this call added: its
  // faces use only its own points, so nothing the mesh held before was touched, and cutting the
  // kernel's arrays back to their old lengths leaves the mesh as it was.
  auto& shell = mesh();
  std::size_t const oldVertices = shell.n_vertices(), oldEdges = shell.n_edges(),
                    oldFaces = shell.n_faces();
  try {
    // Maps the caller's point numbers to kernel vertices. In a mesh that already has 8 vertices,
    // point 0 becomes the ninth, and faces must go through this table to reach it.
    std::vector<LibWrenna::MeshKernel::VertexHandle> handles;
    handles.reserve(static_cast<std::size_t>(count));
    for (std::size_t j = 0; j < points.size(); j += 3) {
      checkAt(stop, j / 3);
      handles.push_back(shell.add_vertex({points[j], points[j + 1], points[j + 2]}));
    }
    for (std::size_t t = 0; t < faces.size(); t += 3) {
      checkAt(stop, t / 3);
      std::int32_t const a = faces[t], b = faces[t + 1], c = faces[t + 2];
      if (a == b || b == c || a == c) continue;  // no area, and it would break the kernel's links
      shell.add_face(handles[a], handles[b], handles[c]);
    }
    // The loops ask only at every 4096th item; this last question, still inside the try, lets a
    // stop that came after the latest one undo the load.
    if (stop != nullptr) stop->check();
  } catch (...) {
    shell.resize(oldVertices, oldEdges, oldFaces);
    throw;
  }
  // The answer is for the whole mesh, including what earlier calls loaded.
  return isWatertight();
}

bool NodeMesh::loadFromSTLFile(std::string const& path, EnvironmentStop const* stop) {
  LibWrenna::Mesh::Ptr loaded;
  try {
    loaded = stop == nullptr ? LibWrenna::Mesh::fromFileName(path, path)
                             : LibWrenna::Mesh::fromFileName(path, path, stop->predicate());
  } catch (LibWrenna::Stopped const&) {
    // Translates the mesh library's stop into the exception that the addon's own checks use, so
    // callers see one kind.
    throw EnvironmentGoing{};
  } catch (LibWrenna::IOError const& e) {
    throw StringFailure{e.formattedString()};  // what() alone would only say "IOError"
  }
  // A file without shells leaves the current mesh in place and returns true untested. Going on
  // would swap an empty vector into shells_, and mesh() needs a front element.
  if (loaded->getConnectedMeshes().empty()) return true;
  // Last point at which a stop can leave the old mesh untouched; nothing below asks again.
  if (stop != nullptr) stop->check();
  std::vector<LibWrenna::ConnectedMesh> shells = loaded->takeConnectedMeshes();
  // Further shells are dropped, the last first, as the loaded mesh would drop them; then what the
  // mesh held. Their memory goes back to the system, so that a mesh loaded over and over holds
  // one mesh's worth, not the allocator's room for two.
  quarnet::freeShells(shells, 1);
  // After the swap, the local vector holds the old mesh, which the next line frees.
  shells_.swap(shells);
  quarnet::freeShells(shells);
  return isWatertight();
}

// The pointers are borrowed from the JavaScript objects, which must outlive their use. Order is
// kept, and a mesh listed twice appears twice.
std::vector<NodeMesh*> NodeMesh::unwrapArray(Napi::Env env, Napi::Value value) {
  if (!value.IsArray())
    throw Napi::TypeError::New(env, "meshes must be an array of NodeMesh objects");
  Napi::Array array = value.As<Napi::Array>();
  std::vector<NodeMesh*> out;
  for (std::uint32_t i = 0; i < array.Length(); ++i) out.push_back(&unwrap(env, array.Get(i)));
  return out;
}

Napi::Value NodeMesh::v8NumVertices(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), numVertices());
}
Napi::Value NodeMesh::v8NumFaces(Napi::CallbackInfo const& info) {
  return Napi::Number::New(info.Env(), numFaces());
}
Napi::Value NodeMesh::v8IsWatertight(Napi::CallbackInfo const& info) {
  return Napi::Boolean::New(info.Env(), isWatertight());
}
Napi::Value NodeMesh::v8LoadFlatPointsAndFaces(Napi::CallbackInfo const& info) {
  auto points = toDoubleVector(info[0]);
  auto faces = toIntVector(info[1]);
  EnvironmentStop const stop(info.Env());
  bool const watertight = loadFlatPointsAndFaces(points, faces, &stop);
  // Skipped when the load throws; the element counts, and so the estimate, are then the same as
  // before.
  reportExternalBytes(info.Env(), nativeBytes());
  return Napi::Boolean::New(info.Env(), watertight);
}
Napi::Value NodeMesh::v8LoadFlatTriangleBuffer(Napi::CallbackInfo const& info) {
  EnvironmentStop const stop(info.Env());
  bool const watertight = loadFlatTriangleBuffer(toDoubleVector(info[0]), &stop);
  reportExternalBytes(info.Env(), nativeBytes());
  return Napi::Boolean::New(info.Env(), watertight);
}
Napi::Value NodeMesh::v8LoadFromSTLFile(Napi::CallbackInfo const& info) {
  EnvironmentStop const stop(info.Env());
  bool const watertight = loadFromSTLFile(toText(info[0]), &stop);
  reportExternalBytes(info.Env(), nativeBytes());
  return Napi::Boolean::New(info.Env(), watertight);
}
Napi::Value NodeMesh::v8FlatTransform(Napi::CallbackInfo const& info) {
  // No new size is reported, since moving vertices changes none of the counts that the estimate is
  // built from.
  flatTransform(toDoubleVector(info[0]));
  return info.Env().Undefined();
}
Napi::Value NodeMesh::v8DumpFlatVertices(Napi::CallbackInfo const& info) {
  EnvironmentStop const stop(info.Env());
  return toJsArray(info.Env(), dumpFlatVertices(&stop));
}
Napi::Value NodeMesh::v8DumpFlatFaces(Napi::CallbackInfo const& info) {
  EnvironmentStop const stop(info.Env());
  return toJsArray(info.Env(), dumpFlatFaces(&stop));
}

}  // namespace nodekolv_addon
