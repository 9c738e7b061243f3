// NodeMesh: one triangle mesh that JavaScript fills from flat arrays or a mesh file, transforms,
// tests for watertightness and reads back as flat arrays.
#ifndef NODEKOLV_ADDON_NODE_MESH_H
#define NODEKOLV_ADDON_NODE_MESH_H

#include <cstdint>
#include <string>
#include <vector>

#include "adapter.h"
#include "wrenna/connected_mesh.h"

namespace nodekolv_addon {

class NodeMesh : public V8Adapter<NodeMesh> {
 public:
  static constexpr napi_type_tag kTypeTag{0x6e6f64656b6f6c76ULL, 0x4e6f64654d657368ULL};
  static ClassDescription describeClass();
  static NodeMesh* v8New(Napi::CallbackInfo const& info);

  std::uint32_t numVertices() const;
  std::uint32_t numFaces() const;
  bool isWatertight() const;
  // With a `stop`, the long ones end with EnvironmentGoing once their environment goes; a load
  // stopped so leaves the mesh as it was.
  std::vector<double> dumpFlatVertices(EnvironmentStop const* stop = nullptr) const;
  std::vector<std::int32_t> dumpFlatFaces(EnvironmentStop const* stop = nullptr) const;
  // These check their whole input before changing the mesh: bad input throws and leaves it as it
  // was. Faces whose corners repeat are left out, as are faces the mesh kernel refuses. A triangle
  // buffer gives one triangle per whole nine numbers; numbers after the last are ignored.
  void flatTransform(std::vector<double> const& matrix);
  bool loadFlatTriangleBuffer(std::vector<double> const& buffer,
                              EnvironmentStop const* stop = nullptr);
  bool loadFlatPointsAndFaces(std::vector<double> const& points,
                              std::vector<std::int32_t> const& faces,
                              EnvironmentStop const* stop = nullptr);
  bool loadFromSTLFile(std::string const& path, EnvironmentStop const* stop = nullptr);

  LibWrenna::ConnectedMesh& getConnectedMesh() { return mesh(); }
  std::int64_t nativeBytes() const;
  // The native meshes of a JavaScript array of NodeMesh objects (a TypeError for anything else).
  static std::vector<NodeMesh*> unwrapArray(Napi::Env env, Napi::Value array);

 private:
  Napi::Value v8NumVertices(Napi::CallbackInfo const& info);
  Napi::Value v8NumFaces(Napi::CallbackInfo const& info);
  Napi::Value v8IsWatertight(Napi::CallbackInfo const& info);
  Napi::Value v8LoadFlatPointsAndFaces(Napi::CallbackInfo const& info);
  Napi::Value v8LoadFlatTriangleBuffer(Napi::CallbackInfo const& info);
  Napi::Value v8LoadFromSTLFile(Napi::CallbackInfo const& info);
  Napi::Value v8FlatTransform(Napi::CallbackInfo const& info);
  Napi::Value v8DumpFlatVertices(Napi::CallbackInfo const& info);
  Napi::Value v8DumpFlatFaces(Napi::CallbackInfo const& info);

  LibWrenna::ConnectedMesh& mesh() { return shells_.front(); }
  LibWrenna::ConnectedMesh const& mesh() const { return shells_.front(); }

  // The mesh, as the only element: a file's shells are taken over whole and the first kept, so
  // that a load copies no shell (the mesh kernel has no move).
  std::vector<LibWrenna::ConnectedMesh> shells_ = std::vector<LibWrenna::ConnectedMesh>(1);
};

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_NODE_MESH_H
