// Reading mesh files and bytes into shells, through the Assimp importer.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <assimp/BaseImporter.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <boost/throw_exception.hpp>

#include "tarvish/tarvish.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "vertex_join.h"

namespace LibWrenna {

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

class TarvishStream : public Assimp::IOStream {
 public:
  explicit TarvishStream(FILE* f) : file_(f) {}
  size_t Read(void* buffer, size_t size, size_t count) override {
    return std::fread(buffer, size, count, file_.get());
  }
  size_t Write(void const*, size_t, size_t) override { return 0; }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    int const whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
    return std::fseek(file_.get(), static_cast<long>(offset), whence) == 0 ? aiReturn_SUCCESS
                                                                          : aiReturn_FAILURE;
  }
  size_t Tell() const override {
    long const p = std::ftell(file_.get());
    return p < 0 ? 0 : static_cast<size_t>(p);
  }
  size_t FileSize() const override {
    long const here = std::ftell(file_.get());
    if (here < 0 || std::fseek(file_.get(), 0, SEEK_END) != 0) return 0;
    long const end = std::ftell(file_.get());
    std::fseek(file_.get(), here, SEEK_SET);
    return end < 0 ? 0 : static_cast<size_t>(end);
  }
  void Flush() override {}

 private:
  File file_;
};

// The importer reaches files only through the file-open shim, and only the one file it was asked
// to read: the shells take nothing from material libraries or other files a mesh names.
class TarvishIOSystem : public Assimp::IOSystem {
 public:
  explicit TarvishIOSystem(std::string allowed) : allowed_(std::move(allowed)) {}
  bool Exists(char const* path) const override {
    if (!path || allowed_.empty() || allowed_ != path) return false;
    File f(hacked_fopen(path, "rb"));
    return f != nullptr;
  }
  char getOsSeparator() const override { return '/'; }
  Assimp::IOStream* Open(char const* path, char const* mode) override {
    if (!path || allowed_.empty() || allowed_ != path) return nullptr;
    if (!mode || std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+'))
      return nullptr;
    FILE* f = hacked_fopen(path, mode);
    return f ? new TarvishStream(f) : nullptr;
  }
  void Close(Assimp::IOStream* stream) override { delete stream; }

 private:
  std::string allowed_;
};

// A fresh importer with only the STL and OBJ readers (Debian's build carries dozens, and picks
// readers by content too).
std::unique_ptr<Assimp::Importer> makeImporter(std::string const& allowedPath) {
  std::unique_ptr<Assimp::Importer> imp(new Assimp::Importer);
  Assimp::BaseImporter* const keepStl = imp->GetImporter("stl");
  Assimp::BaseImporter* const keepObj = imp->GetImporter("obj");
  std::vector<Assimp::BaseImporter*> others;
  for (size_t i = 0; i < imp->GetImporterCount(); ++i) {
    Assimp::BaseImporter* const b = imp->GetImporter(i);
    if (b && b != keepStl && b != keepObj) others.push_back(b);
  }
  for (Assimp::BaseImporter* b : others)
    if (imp->UnregisterLoader(b) == aiReturn_SUCCESS) delete b;
  imp->SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
  imp->SetIOHandler(new TarvishIOSystem(allowedPath));
  return imp;
}

bool finite(aiVector3D const& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Adds the faces of one list to a temporary shell; returns the number of irregular faces.
template <typename FaceSource>
std::size_t buildShell(ConnectedMesh& temp, std::size_t nVertices, std::size_t nFaces,
                       FaceSource&& face) {
  std::size_t irregular = 0;
  unsigned idx[3];
  for (std::size_t i = 0; i < nFaces; ++i) {
    unsigned count = 0;
    unsigned const* indexes = face(i, count);
    if (count != 3) {
      ++irregular;
      continue;
    }
    for (unsigned k = 0; k < 3; ++k) idx[k] = indexes[k];
    if (idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2]) continue;
    for (unsigned k = 0; k < 3; ++k)
      if (idx[k] >= nVertices) boost::throw_exception(MeshError(MeshError::kVertexIndexOutOfRange));
    OpenMesh::VertexHandle const a(static_cast<int>(idx[0])), b(static_cast<int>(idx[1])),
        c(static_cast<int>(idx[2]));
    if (temp.add_face(a, b, c).is_valid()) continue;
    ++irregular;
    if (!temp.addDisconnectedFace({a, b, c}).is_valid())
      boost::throw_exception(MeshError(MeshError::kFaceNotAdded));
  }
  return irregular;
}

}  // namespace

void Mesh::meshFromScene(aiScene const* scene) {
  if (!scene) return;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    aiMesh const* am = scene->mMeshes[i];
    if (!am) continue;
    ConnectedMesh temp;
    temp.request_face_normals();
    temp.reserve(am->mNumVertices, static_cast<std::size_t>(am->mNumFaces) * 3 / 2 + 3, am->mNumFaces);
    for (unsigned v = 0; v < am->mNumVertices; ++v) {
      aiVector3D const& p = am->mVertices[v];
      if (!finite(p))
        boost::throw_exception(IOError(IOError::kOpenForReadFailed,
                                       "mesh has a coordinate that is not a finite number"));
      temp.add_vertex(MeshKernel::Point(p.x, p.y, p.z));
    }
    std::size_t const irregular =
        buildShell(temp, am->mNumVertices, am->mNumFaces, [am](std::size_t f, unsigned& n) {
          n = am->mFaces[f].mNumIndices;
          return static_cast<unsigned const*>(am->mFaces[f].mIndices);
        });
    temp.separateIntoConnectedComponents(shells_);
    if (irregular != 0) reorientAll();
    updateAabb();
  }
}

void Mesh::meshFromTriangleList(std::vector<Vertex> const& vertices,
                                std::vector<IndexedTriangle> const& triangles) {
  ConnectedMesh temp;
  temp.request_face_normals();
  temp.reserve(vertices.size(), triangles.size() * 3 / 2 + 3, triangles.size());
  for (Vertex const& v : vertices) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
      boost::throw_exception(
          IOError(IOError::kOpenForReadFailed, "mesh has a coordinate that is not a finite number"));
    temp.add_vertex(MeshKernel::Point(v.x, v.y, v.z));
  }
  unsigned scratch[3];
  std::size_t const irregular =
      buildShell(temp, vertices.size(), triangles.size(), [&](std::size_t f, unsigned& n) {
        n = 3;
        scratch[0] = triangles[f].a;
        scratch[1] = triangles[f].b;
        scratch[2] = triangles[f].c;
        return static_cast<unsigned const*>(scratch);
      });
  temp.separateIntoConnectedComponents(shells_);
  if (irregular != 0) reorientAll();
  updateAabb();
}

bool Mesh::loadAssimpMeshFromMemory(std::vector<char> const& bytes, std::string const& hint,
                                    std::string& errorText) {
  std::unique_ptr<Assimp::Importer> imp = makeImporter(std::string());
  aiScene const* scene = nullptr;
  if (!bytes.empty()) scene = imp->ReadFileFromMemory(bytes.data(), bytes.size(), 0, hint.c_str());
  scene = detail::finishScene(*imp, scene);
  errorText = imp->GetErrorString();
  if (!scene) return false;
  meshFromScene(scene);
  return true;
}

void Mesh::readBadBinarySTLFromFile(std::string const& path) {
  File f(hacked_fopen(path.c_str(), "rb"));
  if (!f)
    boost::throw_exception(
        IOError(IOError::kOpenForReadFailed, "unable to open file in readBadBinarySTLFromFile"));
  long const here = std::ftell(f.get());
  if (here < 0 || std::fseek(f.get(), 0, SEEK_END) != 0)
    boost::throw_exception(IOError(IOError::kOpenForReadFailed,
                                   "file opened in readBadBinarySTLFromFile had size of -1."));
  long const size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), here, SEEK_SET) != 0)
    boost::throw_exception(IOError(IOError::kOpenForReadFailed,
                                   "file opened in readBadBinarySTLFromFile had size of -1."));
  std::vector<char> bytes(static_cast<std::size_t>(size));
  if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    boost::throw_exception(IOError(IOError::kOpenForReadFailed,
                                   "failed to read file of correct size in readBadBinarySTLFromFile."));
  f.reset();
  readBadBinarySTLFromMemory(bytes);
}

void Mesh::readBadBinarySTLFromMemory(std::vector<char> const& bytes) {
  if (bytes.size() < 84)
    boost::throw_exception(IOError(IOError::kOpenForReadFailed, "file too small to be a binary STL"));
  if (std::memcmp(bytes.data(), "solid", 5) != 0)
    boost::throw_exception(
        IOError(IOError::kOpenForReadFailed, "readBadBinarySTLFromMemory's magic failed to work."));
  std::vector<char> copy(bytes);
  std::memcpy(copy.data(), "binst", 5);
  std::string error;
  if (!loadAssimpMeshFromMemory(copy, "stl", error))
    boost::throw_exception(IOError(IOError::kOpenForReadFailed,
                                   error.empty() ? "unable to read scene in readBadBinarySTLFromMemory"
                                                 : error));
}

void Mesh::readFileShells(std::string const& path) {
  std::unique_ptr<Assimp::Importer> imp = makeImporter(path);
  aiScene const* scene = detail::finishScene(*imp, imp->ReadFile(path, 0));
  if (scene) {
    meshFromScene(scene);
    std::string const error = imp->GetErrorString();
    if (!error.empty()) boost::throw_exception(IOError(IOError::kOpenForReadFailed, error));
  } else {
    imp.reset();
    readBadBinarySTLFromFile(path);
  }
}

void Mesh::readMemoryShells(std::vector<char> const& bytes, std::string const& hint) {
  std::string error;
  if (!loadAssimpMeshFromMemory(bytes, hint, error)) readBadBinarySTLFromMemory(bytes);
}

void Mesh::readFromFileName(std::string const& path, std::string const& name) {
  readFileShells(path);
  setName(name);
  filePath_ = path;
}

void Mesh::readFromFileName(std::string const& path, std::string const& name, Gallivex::FileID id) {
  fileId_ = id;
  readFromFileName(path, name);
}

void Mesh::readFromMemory(std::vector<char> const& bytes, std::string const& filePath,
                          std::string const& name, std::string const& hint) {
  readMemoryShells(bytes, hint);
  setName(name);
  filePath_ = filePath;
}

Mesh::Ptr Mesh::fromFileName(std::string const& path, std::string const& name) {
  Ptr m = std::make_shared<Mesh>();
  m->readFileShells(path);
  m->filePath_ = path;
  return nameAndCache(m, name);
}

Mesh::Ptr Mesh::fromFileName(std::string const& path, std::string const& name, Gallivex::FileID id) {
  Ptr m = std::make_shared<Mesh>();
  m->fileId_ = id;
  m->readFileShells(path);
  m->filePath_ = path;
  return nameAndCache(m, name);
}

Mesh::Ptr Mesh::fromMemory(std::vector<char> const& bytes, std::string const& filePath,
                           std::string const& name, std::string const& hint) {
  Ptr m = std::make_shared<Mesh>();
  m->readMemoryShells(bytes, hint);
  m->filePath_ = filePath;
  return nameAndCache(m, name);
}

}  // namespace LibWrenna
