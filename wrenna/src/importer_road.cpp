// The importer's road (Assimp): a fresh importer with only the STL and OBJ readers reads the
// bytes, its clean-up and joining steps run, and the scene goes to the caller.
#include "importer_road.h"

#include <assimp/BaseImporter.h>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stl_reader.h"
#include "tarvish/tarvish.h"
#include "vertex_join.h"

namespace LibWrenna {
namespace detail {

namespace {

constexpr unsigned kImportSteps = aiProcess_JoinIdenticalVertices | aiProcess_Triangulate |
                                  aiProcess_SortByPType | aiProcess_FindDegenerates;
static_assert(kImportSteps == 0x1800A, "import flags");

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
    int const whence = origin == aiOrigin_SET   ? SEEK_SET
                       : origin == aiOrigin_CUR ? SEEK_CUR
                                                : SEEK_END;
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

std::size_t largestFace(aiScene const* scene) {
  std::size_t most = 0;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    aiMesh const* m = scene->mMeshes[i];
    for (unsigned f = 0; m && m->mFaces && f < m->mNumFaces; ++f)
      most = std::max<std::size_t>(most, m->mFaces[f].mNumIndices);
  }
  return most;
}

// The scene's corners, as the importer read them.
class SceneCorners : public ReadCorners {
 public:
  explicit SceneCorners(aiScene const* scene) : scene_(scene) {}
  std::size_t solids() const override { return scene_->mNumMeshes; }
  std::size_t corners(std::size_t solid) const override {
    aiMesh const* m = scene_->mMeshes[solid];
    return m && m->mVertices ? m->mNumVertices : 0;
  }
  void corner(std::size_t solid, std::size_t index, float xyz[3]) const override {
    aiVector3D const& v = scene_->mMeshes[solid]->mVertices[index];
    xyz[0] = v.x;
    xyz[1] = v.y;
    xyz[2] = v.z;
  }

 private:
  aiScene const* scene_;
};

}  // namespace

aiScene const* finishScene(Assimp::Importer& imp, aiScene const* scene) {
  if (!scene) return nullptr;
  dropAllButPositions(scene);
  // Without removal of degenerates the area test only costs time (a dozen pow calls a triangle).
  imp.SetPropertyBool(AI_CONFIG_PP_FD_CHECKAREA, false);
  return imp.ApplyPostProcessing(kImportSteps);
}

ImportResult importBytes(ImportCall const& call) {
  std::string& errorText = *call.errorText;
  throwIfStopped(call.stop);
  std::unique_ptr<Assimp::Importer> imp = makeImporter(std::string());
  aiScene const* scene = imp->ReadFileFromMemory(call.data, call.size, 0, call.hint);
  throwIfStopped(call.stop);
  if (scene) {
    std::size_t const corners = largestFace(scene);
    if (corners > call.maxCorners) {
      errorText = "a face has " + std::to_string(corners) + " corners; faces of more than " +
                  std::to_string(call.maxCorners) + " corners are not read";
      return kImportRefused;
    }
    // Refused before the clean-up and joining steps, whose sorting and comparing assume numbers.
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
      aiMesh const* m = scene->mMeshes[i];
      for (unsigned v = 0; m && m->mVertices && v < m->mNumVertices; ++v)
        if (!finite(m->mVertices[v].x, m->mVertices[v].y, m->mVertices[v].z)) {
          errorText = kNotFiniteText;
          return kImportRefused;
        }
    }
    if (call.asciiStl) {
      std::string const misread = asciiStlMisreading(call.data, call.size, SceneCorners(scene));
      if (!misread.empty()) {
        errorText = "not a valid ASCII STL file: " + misread;
        return kImportRefused;
      }
    }
  }
  scene = finishScene(*imp, scene);
  throwIfStopped(call.stop);
  errorText = imp->GetErrorString();
  if (!scene) return kImportFailed;
  call.deliver(call.context, scene);
  return kImportRead;
}

}  // namespace detail
}  // namespace LibWrenna
