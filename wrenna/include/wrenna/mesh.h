// A mesh: one model of the library, the list of its shells (one per connected piece), a name,
// the path it came from, its model-sharing file id and its bounding box.
//
// Meshes are made by the static factories and always held through shared references; every
// mesh a factory records enters the process-wide mesh cache as a weak reference, which the
// naming rule consults so that live meshes of one name get distinct numbers: cube, cube(1), ...
// The cache is guarded, so meshes may be created, named and released on any thread; one mesh
// is used by one thread at a time.
#ifndef WRENNA_MESH_H
#define WRENNA_MESH_H

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wrenna/connected_mesh.h"
#include "wrenna/export.h"
#include "wrenna/stop.h"
#include "wrenna/transform.h"

struct aiScene;

namespace Gallivex {
// A model's id on the model-sharing service.
using FileID = std::uint32_t;
}  // namespace Gallivex

namespace LibWrenna {

namespace detail {
class MeshBytes;
}

// One vertex of a triangle list.
struct WRENNA_EXPORT Vertex {
  float x, y, z;
};
// Three indexes into the vertex list, in winding order.
struct WRENNA_EXPORT IndexedTriangle {
  std::uint32_t a, b, c;
};

class WRENNA_EXPORT Mesh {
  friend class MeshImport;  // the readers, in the import source

 public:
  using Ptr = std::shared_ptr<Mesh>;

  Mesh();
  Mesh(Mesh const&) = delete;
  Mesh& operator=(Mesh const&) = delete;
  ~Mesh();

  // --- Factories. ---
  // Splits `mesh` into shells and records the mesh in the cache as moveToMeshCache does, without
  // a name.
  static Ptr fromConnectedMesh(ConnectedMesh& mesh);
  static Ptr emptyMesh(std::string const& name, bool record);
  static Ptr moveToMeshCache(Ptr const& mesh);
  // Read a mesh file (STL or OBJ) or its bytes. Throw IOError or MeshError; the mesh is then not
  // recorded. The IOError's text says what is wrong. Only regular files are read; a file that
  // yields no face is an error. OBJ faces of more than kMaxPolygonCorners corners are refused.
  static Ptr fromFileName(std::string const& path, std::string const& name);
  // The importer's triangulation takes time growing with nearly the square of a polygon's corners
  // and goes wrong on very large ones (a 100,000-gon takes minutes and falls apart).
  static constexpr std::size_t kMaxPolygonCorners = 1000;
  static Ptr fromFileName(std::string const& path, std::string const& name, Gallivex::FileID id);
  static Ptr fromMemory(std::vector<char> const& bytes, std::string const& filePath,
                        std::string const& name, std::string const& formatHint);
  // The same reads, stopped with Stopped once `stop` answers true (wrenna/stop.h).
  static Ptr fromFileName(std::string const& path, std::string const& name, StopAsked const& stop);
  static Ptr fromMemory(std::vector<char> const& bytes, std::string const& filePath,
                        std::string const& name, std::string const& formatHint,
                        StopAsked const& stop);

  // --- Names and identity. ---
  // Sets the name and the smallest number 0..65535 not used by a live cached mesh of that name
  // (this mesh included, when it is cached: renaming it to its own name gives it a new number).
  void setName(std::string const& name);
  std::string name() const;
  std::uint32_t nameNumber() const { return nameNumber_; }
  // name, or name(number) when the number is not 0.
  std::string uniqueName() const;
  void setFilePath(std::string const& path);
  std::string filePath() const;
  void setFileId(Gallivex::FileID id) { fileId_ = id; }
  Gallivex::FileID fileId() const { return fileId_; }

  // --- Shells. ---
  std::vector<ConnectedMesh> const& getConnectedMeshes() const { return shells_; }
  // Takes the shells out whole, without copying one (the kernel has no move), and leaves the mesh
  // without any; its box stays as it was.
  std::vector<ConnectedMesh> takeConnectedMeshes() { return std::exchange(shells_, {}); }
  void addConnectedMesh(ConnectedMesh& mesh, bool split);
  // Appends `mesh` as shells (split into pieces, or as one copy), re-orients every shell when
  // orient is not 0, and updates the box.
  void processMesh(ConnectedMesh& mesh, int orient, bool split);
  void updateAabb();
  Eigen::AlignedBox3f const& aabb() const { return aabb_; }
  // The box of every face corner under the matrix (no perspective division).
  Eigen::AlignedBox3f nonLocalAabb(Eigen::Matrix4f const& matrix) const;
  // Copies of the shells under the transform. A mirroring transform also reverses every face's
  // winding, so the copies still face outward.
  void getTransformedConnectedMeshes(Transform const& transform,
                                     std::vector<ConnectedMesh>& out) const;
  // The same, asking `stop` between shells and every few thousand vertices of one (Stopped leaves
  // `out` empty).
  void getTransformedConnectedMeshes(Transform const& transform, std::vector<ConnectedMesh>& out,
                                     StopAsked const& stop) const;
  // Appends every shell, transformed, to `out` (faces the kernel refuses are dropped).
  void concatenateConnectedMeshes(Transform const& transform, ConnectedMesh& out) const;
  bool isManifold() const;
  // False for a mesh without shells.
  bool isWatertight() const;
  std::vector<bool> getConnectedMeshesManifoldness() const;
  // "Mesh cache:\n  Count: N\n" on the standard error stream (expired entries counted).
  static void printMeshCacheInfo();
  // The number of cache entries, expired ones included.
  static std::size_t meshCacheSize();

  // --- Ray picking (wrenna/ray_pick.h). The nearest face the ray o + t d meets at t >= 0, in the
  // mesh's coordinates: true with *t set; t = -1 when the ray meets the box but no face; *t
  // untouched when it misses the box. ---
  bool intersectRay(Eigen::Vector3f const& o, Eigen::Vector3f const& d, float* t) const;

  // --- Reading. Each appends shells and updates the box. ---
  void readFromFileName(std::string const& path, std::string const& name);
  void readFromFileName(std::string const& path, std::string const& name, Gallivex::FileID id);
  void readFromMemory(std::vector<char> const& bytes, std::string const& filePath,
                      std::string const& name, std::string const& formatHint);
  bool loadAssimpMeshFromMemory(std::vector<char> const& bytes, std::string const& formatHint,
                                std::string& errorText);
  void readBadBinarySTLFromFile(std::string const& path);
  void readBadBinarySTLFromMemory(std::vector<char> const& bytes);
  void meshFromScene(aiScene const* scene);
  void meshFromTriangleList(std::vector<Vertex> const& vertices,
                            std::vector<IndexedTriangle> const& triangles);

  // --- STL facets (no header, count or solid lines). Throw IOError (kOpenForWriteFailed) when
  // the stream fails. A mirroring transform writes the corners in reverse order so the facets
  // still face outward. ---
  void writeStlAscii(std::ostream* os, Transform const* transform) const;
  void writeStlBinary(std::ostream* os, Transform const* transform) const;

 private:
  void reorientAll();
  void readFileShells(std::string const& path);
  void readMemoryShells(std::vector<char> const& bytes, std::string const& formatHint);
  void readBytes(detail::MeshBytes& bytes, std::string const& formatHint);
  void readThroughImporter(detail::MeshBytes& bytes, std::string const& formatHint);
  void readBadBinarySTL(char const* data, std::size_t size);
  // Names the mesh and records it in one step, so no other thread names a mesh in between.
  static Ptr nameAndCache(Ptr const& mesh, std::string const& name);
  void setNameLocked(std::string const& name);

  std::string name_;
  std::string filePath_;
  Gallivex::FileID fileId_ = 0;
  std::uint32_t nameNumber_ = 0;
  Eigen::AlignedBox3f aabb_;
  std::vector<ConnectedMesh> shells_;
  StopAsked const* stop_ = nullptr;  // while a stoppable factory reads
};

// unit((b - a) x (c - a)) in single precision; not normalised when its length is at most 2^-23.
WRENNA_EXPORT Eigen::Vector3f calculateNormal(Eigen::Vector3f const& a, Eigen::Vector3f const& b,
                                              Eigen::Vector3f const& c);
// The float's four bytes as they lie in memory (little-endian here).
WRENNA_EXPORT void writeBinFloat(std::ostream* os, float value);
WRENNA_EXPORT void writeBinVector(std::ostream* os, Eigen::Vector3f const& v);

}  // namespace LibWrenna

#endif
