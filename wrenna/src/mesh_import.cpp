// Reading mesh files and bytes into shells: binary STL by our own reader, ASCII STL and OBJ
// through the Assimp importer.
#include <assimp/scene.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "importer_road.h"
#include "quarnet/quarnet.h"
#include "quarnet/shell_builder.h"
#include "stl_reader.h"
#include "tarvish/tarvish.h"
#include "vertex_join.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"

namespace LibWrenna {

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A mesh that cannot be read: the text is the reason.
[[noreturn]] void fail(std::string const& why) {
  boost::throw_exception(IOError(IOError::kOpenForReadFailed, why));
}

constexpr char const* kCannotOpen = "unable to open file in readBadBinarySTLFromFile";
constexpr char const* kNoSize = "file opened in readBadBinarySTLFromFile had size of -1.";
constexpr char const* kShortRead = detail::kShortReadText;
constexpr char const* kTooSmall = "file too small to be a binary STL";
constexpr char const* kNoMagic = "readBadBinarySTLFromMemory's magic failed to work.";
constexpr char const* kNoScene = "unable to read scene in readBadBinarySTLFromMemory";

std::string const kNotFinite = detail::kNotFiniteText;

enum class Kind { kStl, kObj, kOther };

// From a file extension or a format hint, with or without its dot, in any case.
Kind kindOf(std::string const& extension) {
  std::string e = extension.empty() || extension[0] != '.' ? extension : extension.substr(1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e == "stl" ? Kind::kStl : e == "obj" ? Kind::kObj : Kind::kOther;
}

std::string extensionOf(std::string const& path) {
  std::size_t const slash = path.find_last_of('/');
  std::size_t const dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot + 1);
}

// Text files hold no control characters besides blanks; binary STL headers that begin with
// "solid" are followed by facet records that do, right after the header, inside that solid. What
// follows the first "endsolid" is not the solid's (a zero byte or a Ctrl-Z that ends a text, a
// zero byte before another solid): the importer reads the solid before it.
bool looksBinary(char const* bytes, std::size_t size) {
  std::string_view head(bytes, std::min<std::size_t>(size, 4096));
  head = head.substr(0, head.find("endsolid"));
  for (char const b : head) {
    unsigned char const c = static_cast<unsigned char>(b);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  }
  return false;
}

std::size_t faceCount(std::vector<ConnectedMesh> const& shells) {
  std::size_t n = 0;
  for (ConnectedMesh const& s : shells) n += s.n_faces();
  return n;
}

// Vertices or faces built between two questions whether to stop.
constexpr std::size_t kStopCheckEvery = 8192;

// What the mesh utility library asks between the pieces it builds.
std::function<void()> stopCheck(StopAsked const* stop) {
  if (stop == nullptr || !*stop) return {};
  return [stop] { throwIfStopped(stop); };
}

// Adds the faces of one list to a shell being built; returns the number of irregular faces (faces
// the kernel refuses, added apart on corners of their own).
template <typename FaceSource>
std::size_t buildShell(quarnet::ShellBuilder& builder, std::size_t nVertices, std::size_t nFaces,
                       FaceSource&& face, StopAsked const* stop) {
  std::size_t irregular = 0;
  unsigned idx[3];
  for (std::size_t i = 0; i < nFaces; ++i) {
    if (i % kStopCheckEvery == 0) throwIfStopped(stop);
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
    if (builder.addFace(a, b, c)) continue;
    ++irregular;
    builder.addApart(a, b, c);
  }
  return irregular;
}

// Builds one shell of the vertices and faces at the end of `shells` (no copy of it is made) and
// splits it into its pieces there; returns the number of irregular faces. On failure nothing is
// added.
template <typename PointAt, typename FaceSource>
std::size_t appendShells(std::vector<ConnectedMesh>& shells, std::size_t nVertices, PointAt&& point,
                         std::size_t nFaces, FaceSource&& face, StopAsked const* stop) {
  shells.emplace_back();
  std::size_t irregular = 0;
  try {
    ConnectedMesh& temp = shells.back();
    temp.request_face_normals();
    quarnet::ShellBuilder builder(temp, nVertices, nFaces);
    for (std::size_t v = 0; v < nVertices; ++v) {
      if (v % kStopCheckEvery == 0) throwIfStopped(stop);
      float x, y, z;
      point(v, x, y, z);
      if (!detail::finite(x, y, z))
        boost::throw_exception(IOError(IOError::kOpenForReadFailed, kNotFinite));
      builder.addVertex(MeshKernel::Point(x, y, z));
    }
    irregular = buildShell(builder, nVertices, nFaces, face, stop);
    builder.finish();
  } catch (...) {
    shells.pop_back();
    throw;
  }
  quarnet::separateLast(shells, stopCheck(stop));
  return irregular;
}

// The importer's read of the bytes, refusing what it reads wrongly without a word: of ASCII STL,
// what the text holds but the importer's corners do not, and polygons too large to triangulate.
// `ours` tells such a refusal from the importer's own. A binary STL whose header begins with
// "solid" but whose size does not fit its facet count is taken by the importer for text: it is not
// handed over, as if the importer had failed on it.
bool importScene(Mesh& mesh, detail::MeshBytes& bytes, std::string const& hint,
                 std::string& errorText, bool& ours, StopAsked const* stop) {
  errorText.clear();
  ours = false;
  char const* const data = bytes.data();
  bool const asciiStl = bytes.size() != 0 && kindOf(hint) != Kind::kObj &&
                        detail::startsWithSolid(data, bytes.size()) &&
                        detail::binaryStlFacets(data, bytes.size()) < 0;
  if (asciiStl && looksBinary(data, bytes.size())) return false;
  detail::ImportCall call;
  call.bytes = &bytes;
  call.hint = hint.c_str();
  call.maxCorners = Mesh::kMaxPolygonCorners;
  call.asciiStl = asciiStl;
  call.objReader = kindOf(hint) != Kind::kStl;
  call.deliver = [](void* context, aiScene const* scene) {
    static_cast<Mesh*>(context)->meshFromScene(scene);
  };
  call.context = &mesh;
  call.errorText = &errorText;
  call.stop = stop;
  detail::ImportResult const result = detail::importBytes(call);
  ours = result == detail::kImportRefused;
  return result == detail::kImportRead;
}

// Where binary STL facet records come from: `next` copies up to n records and answers where they
// are (null when the data ends early; Stopped when the reader's caller stops it); `restart` goes
// back to the first record.
struct RecordSource {
  std::function<char const*(std::size_t n)> next;
  std::function<void()> restart;
};

}  // namespace

// The binary STL reader, which builds shells in place and so needs the mesh's own members.
class MeshImport {
 public:
  // Thrown where the file is not read here after all (no facets, or none with three corners):
  // the importer's road reads it and says what it makes of it.
  struct ImporterDecides {};

  static void readBinaryStl(Mesh& mesh, std::size_t facets, RecordSource const& source) {
    if (facets == 0) throw ImporterDecides();
    // The join's buckets follow from the number of corners kept, known once every facet is read;
    // facets with two equal corners are rare, and only a count that changes the buckets makes
    // the file be read again.
    std::size_t corners = 3 * facets;
    for (;;) {
      Streamed const streamed = stream(mesh, facets, corners, source);
      if (streamed == Streamed::kDone) return;
      source.restart();
      if (streamed == Streamed::kIrregular) break;
    }
    // A face the kernel refuses: the shell is built again from the whole list, in the order of
    // the importer's road (all vertices, then the faces, refused ones apart at the end).
    std::vector<Vertex> vertices;
    std::vector<IndexedTriangle> triangles;
    for (;;) {
      detail::BinaryStlReader reader(facets, corners);
      forEachChunk(facets, source, [&reader](char const* records, std::size_t n) {
        if (!reader.add(records, n)) fail(kNotFinite);
      });
      if (reader.finish(vertices, triangles)) break;
      corners = reader.corners();
      source.restart();
    }
    mesh.meshFromTriangleList(vertices, triangles);
  }

 private:
  // kRecount: read to the end, but `corners` was not the number of corners kept; it is now.
  enum class Streamed { kDone, kIrregular, kRecount };
  // From this many facets on, reading and joining run beside the building.
  static constexpr std::size_t kPipelined = 100000;

  template <typename F>
  static void forEachChunk(std::size_t facets, RecordSource const& source, F&& f) {
    std::size_t const chunk = 8192;
    for (std::size_t done = 0; done < facets;) {
      std::size_t const want = std::min(chunk, facets - done);
      char const* records = source.next(want);
      if (!records) fail(kShortRead);
      f(records, want);
      done += want;
    }
  }

  // Facet records of one piece of the file, joined: the positions seen for the first time, in
  // order, and three vertex indexes per facet kept (those with two equal corners are dropped).
  struct Joined {
    std::vector<float> fresh;
    std::vector<std::uint32_t> corners;
  };

  static void join(detail::PositionJoiner& joiner, char const* records, std::size_t n,
                   Joined& out) {
    out.fresh.clear();
    out.corners.clear();
    // The bucket lookups are cache misses: their buckets are found and asked for a few facets
    // ahead, in a ring.
    constexpr std::size_t kAhead = 8;
    std::size_t buckets[kAhead][3];
    auto lookAhead = [&joiner, &buckets, records](std::size_t i) {
      float p[9];
      std::memcpy(p, records + i * detail::kStlFacetBytes + 12, sizeof p);
      for (int k = 0; k < 3; ++k) {
        std::size_t const b = joiner.bucketOf(p[3 * k], p[3 * k + 1], p[3 * k + 2]);
        buckets[i % kAhead][k] = b;
        joiner.prefetch(b);
      }
    };
    for (std::size_t i = 0; i < std::min(kAhead, n); ++i) lookAhead(i);
    for (std::size_t i = 0; i < n; ++i) {
      char const* const record = records + i * detail::kStlFacetBytes;
      float c[9];
      std::memcpy(c, record + 12, sizeof c);
      std::size_t const b[3] = {buckets[i % kAhead][0], buckets[i % kAhead][1],
                                buckets[i % kAhead][2]};
      if (i + kAhead < n) lookAhead(i + kAhead);
      // Before anything compares them: NaN corners of one bit pattern would join into a face on
      // one vertex.
      if (!detail::BinaryStlReader::finite(c)) fail(kNotFinite);
      if (detail::BinaryStlReader::degenerate(c)) continue;
      for (int k = 0; k < 3; ++k) {
        std::size_t const before = joiner.kept().size();
        out.corners.push_back(joiner.add(c[3 * k], c[3 * k + 1], c[3 * k + 2], b[k]));
        if (joiner.kept().size() != before)
          out.fresh.insert(out.fresh.end(), c + 3 * k, c + 3 * k + 3);
      }
    }
  }

  // Adds the joined piece to the shell; false when the kernel would refuse one of its faces.
  static bool build(quarnet::ShellBuilder& builder, Joined const& in) {
    for (std::size_t k = 0; k < in.fresh.size(); k += 3)
      builder.addVertex(MeshKernel::Point(in.fresh[k], in.fresh[k + 1], in.fresh[k + 2]));
    for (std::size_t k = 0; k < in.corners.size(); k += 3)
      if (!builder.addFace(OpenMesh::VertexHandle(static_cast<int>(in.corners[k])),
                           OpenMesh::VertexHandle(static_cast<int>(in.corners[k + 1])),
                           OpenMesh::VertexHandle(static_cast<int>(in.corners[k + 2]))))
        return false;
    return true;
  }

  // Reading and joining on a helper thread, a few pieces ahead of the building on the calling
  // one: the two take about the same time on big files.
  class Pipeline {
   public:
    Pipeline(std::size_t facets, RecordSource const& source, detail::PositionJoiner& joiner)
        : facets_(facets), source_(source), joiner_(joiner) {}
    ~Pipeline() { stop(); }
    void start() { reader_ = std::thread(&Pipeline::read, this); }
    // The next joined piece, or null at the end; rethrows what went wrong while reading.
    Joined const* next() {
      std::unique_lock<std::mutex> lock(mutex_);
      if (taken_) {
        ++consumed_;
        taken_ = false;
        changed_.notify_all();
      }
      changed_.wait(lock, [this] { return produced_ > consumed_ || done_; });
      if (produced_ > consumed_) {
        taken_ = true;
        return &ring_[consumed_ % kRing];
      }
      if (error_) std::rethrow_exception(error_);
      return nullptr;
    }
    void stop() {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
      }
      if (reader_.joinable()) reader_.join();
    }

   private:
    static constexpr std::size_t kRing = 4;
    void read() {
      try {
        forEachChunk(facets_, source_, [this](char const* records, std::size_t n) {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [this] { return produced_ - consumed_ < kRing - 1 || stopping_; });
          if (stopping_) throw Halted();
          Joined& slot = ring_[produced_ % kRing];
          lock.unlock();
          join(joiner_, records, n, slot);
          lock.lock();
          ++produced_;
          changed_.notify_all();
        });
      } catch (Halted const&) {
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    struct Halted {};

    std::size_t const facets_;
    RecordSource const& source_;
    detail::PositionJoiner& joiner_;
    // The piece being built is ring_[consumed_ % kRing] (while taken_); the reader fills the
    // slots after it, keeping one free so it never writes the one being built.
    Joined ring_[kRing];
    std::size_t produced_ = 0, consumed_ = 0;
    bool taken_ = false, done_ = false, stopping_ = false;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread reader_;
  };

  // The common case in one pass, holding no vertex or triangle list beside the shell: each new
  // position becomes the shell's next vertex and each facet its next face. That is the very shell
  // of the list as long as the kernel takes every face.
  static Streamed stream(Mesh& mesh, std::size_t facets, std::size_t& corners,
                         RecordSource const& source) {
    std::vector<ConnectedMesh>& shells = mesh.shells_;
    shells.emplace_back();
    Streamed result = Streamed::kDone;
    bool sameBuckets = true;
    std::size_t faces = 0;
    bool onePiece = false;
    try {
      ConnectedMesh& temp = shells.back();
      temp.request_face_normals();
      quarnet::ShellBuilder builder(temp, facets / 2 + 16, facets);
      detail::PositionJoiner joiner(corners, facets / 2 + facets / 32 + 16);
      bool threaded = facets >= kPipelined;
      if (threaded) {
        Pipeline pipeline(facets, source, joiner);
        try {
          pipeline.start();
        } catch (std::system_error const&) {
          threaded = false;  // no thread to be had: all of it here
        }
        if (threaded) {
          // The helper asks too, but a caller's stop may answer only here, on its own thread.
          while (Joined const* piece = pipeline.next()) {
            throwIfStopped(mesh.stop_);
            if (!build(builder, *piece)) {
              result = Streamed::kIrregular;
              break;
            }
          }
        }
      }
      if (!threaded) {
        Joined piece;
        forEachChunk(facets, source, [&](char const* records, std::size_t n) {
          if (result != Streamed::kDone) return;
          join(joiner, records, n, piece);
          if (!build(builder, piece)) result = Streamed::kIrregular;
        });
      }
      builder.finish();
      faces = builder.faces();
      onePiece = builder.pieces() == 1;
      if (result == Streamed::kDone && !joiner.sameBuckets(joiner.corners())) {
        sameBuckets = false;
        corners = joiner.corners();
      }
    } catch (...) {
      shells.pop_back();
      throw;
    }
    if (result == Streamed::kDone && faces == 0) {
      shells.pop_back();
      throw ImporterDecides();  // every facet has two equal corners
    }
    if (!sameBuckets) result = Streamed::kRecount;
    if (result != Streamed::kDone) {
      shells.pop_back();
      return result;
    }
    // Every vertex came with a face and every face was taken: one piece is the shell as it is.
    if (onePiece)
      quarnet::finishOnePiece(shells);
    else
      quarnet::separateLast(shells, stopCheck(mesh.stop_));
    mesh.updateAabb();
    return Streamed::kDone;
  }
};

namespace {

// A regular file, opened for reading; anything else (a folder, a device, a pipe) is refused before
// it is opened, so nothing blocks or reads without end.
File openRegular(std::string const& path, std::uint64_t& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(kCannotOpen);
  File f(hacked_fopen(path.c_str(), "rb"));
  if (!f || ::fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) fail(kCannotOpen);
  size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

std::vector<char> readAll(FILE* f, std::uint64_t size) {
  if (std::fseek(f, 0, SEEK_SET) != 0) fail(kNoSize);
  std::vector<char> bytes(static_cast<std::size_t>(size));
  if (size != 0 && std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail(kShortRead);
  return bytes;
}

}  // namespace

void Mesh::meshFromScene(aiScene const* scene) {
  if (!scene) return;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    aiMesh const* am = scene->mMeshes[i];
    if (!am) continue;
    std::size_t const irregular = appendShells(
        shells_, am->mNumVertices,
        [am](std::size_t v, float& x, float& y, float& z) {
          x = am->mVertices[v].x;
          y = am->mVertices[v].y;
          z = am->mVertices[v].z;
        },
        am->mNumFaces,
        [am](std::size_t f, unsigned& n) {
          n = am->mFaces[f].mNumIndices;
          return static_cast<unsigned const*>(am->mFaces[f].mIndices);
        },
        stop_);
    if (irregular != 0) reorientAll();
    updateAabb();
  }
}

void Mesh::meshFromTriangleList(std::vector<Vertex> const& vertices,
                                std::vector<IndexedTriangle> const& triangles) {
  unsigned scratch[3];
  std::size_t const irregular = appendShells(
      shells_, vertices.size(),
      [&vertices](std::size_t v, float& x, float& y, float& z) {
        x = vertices[v].x;
        y = vertices[v].y;
        z = vertices[v].z;
      },
      triangles.size(),
      [&](std::size_t f, unsigned& n) {
        n = 3;
        scratch[0] = triangles[f].a;
        scratch[1] = triangles[f].b;
        scratch[2] = triangles[f].c;
        return static_cast<unsigned const*>(scratch);
      },
      stop_);
  if (irregular != 0) reorientAll();
  updateAabb();
}

bool Mesh::loadAssimpMeshFromMemory(std::vector<char> const& bytes, std::string const& hint,
                                    std::string& errorText) {
  detail::MeshBytes b(bytes.data(), bytes.size());
  bool ours = false;
  return importScene(*this, b, hint, errorText, ours, stop_);
}

void Mesh::readBadBinarySTLFromFile(std::string const& path) {
  std::uint64_t size = 0;
  File f = openRegular(path, size);
  std::vector<char> const bytes = readAll(f.get(), size);
  f.reset();
  readBadBinarySTLFromMemory(bytes);
}

void Mesh::readBadBinarySTLFromMemory(std::vector<char> const& bytes) {
  readBadBinarySTL(bytes.data(), bytes.size());
}

void Mesh::readBadBinarySTL(char const* data, std::size_t size) {
  if (size < detail::kStlHeaderBytes) fail(kTooSmall);
  if (std::memcmp(data, "solid", 5) != 0) fail(kNoMagic);
  std::vector<char> copy(data, data + size);
  std::memcpy(copy.data(), "binst", 5);
  detail::MeshBytes b(copy.data(), copy.size());
  std::string error;
  bool ours = false;
  if (!importScene(*this, b, "stl", error, ours, stop_)) fail(error.empty() ? kNoScene : error);
}

void Mesh::readBytes(detail::MeshBytes& bytes, std::string const& hint) {
  Kind const kind = kindOf(hint);
  if (kind == Kind::kStl) {
    char const* const data = bytes.data();
    long long const facets = detail::binaryStlFacets(data, bytes.size());
    if (facets >= 0) {
      char const* at = data + detail::kStlHeaderBytes;
      RecordSource records;
      records.next = [&at, stop = stop_](std::size_t n) {
        throwIfStopped(stop);
        char const* r = at;
        at += n * detail::kStlFacetBytes;
        return r;
      };
      records.restart = [&at, data] { at = data + detail::kStlHeaderBytes; };
      try {
        MeshImport::readBinaryStl(*this, static_cast<std::size_t>(facets), records);
        return;
      } catch (MeshImport::ImporterDecides const&) {
      }
    }
  }
  readThroughImporter(bytes, kind == Kind::kStl ? "stl" : hint);
}

// The importer reads the bytes; when it delivers no scene they are read as a binary STL whose
// header begins with "solid".
void Mesh::readThroughImporter(detail::MeshBytes& bytes, std::string const& hint) {
  std::size_t const before = faceCount(shells_);
  std::string error;
  bool ours = false;
  if (!importScene(*this, bytes, hint, error, ours, stop_)) {
    if (ours) fail(error);
    readBadBinarySTL(bytes.data(), bytes.size());
  } else if (!error.empty()) {
    fail(error);
  }
  if (faceCount(shells_) == before) fail("holds no faces (not a mesh file?)");
}

void Mesh::readFileShells(std::string const& path) {
  std::uint64_t size = 0;
  File f = openRegular(path, size);
  std::string const extension = extensionOf(path);
  if (kindOf(extension) == Kind::kStl && size >= detail::kStlHeaderBytes) {
    char header[detail::kStlHeaderBytes];
    if (std::fread(header, 1, sizeof header, f.get()) != sizeof header) fail(kShortRead);
    long long const facets = detail::binaryStlFacets(header, static_cast<std::size_t>(size));
    if (facets >= 0) {
      // Straight from the file in pieces: the whole file is never held.
      FILE* const file = f.get();
      std::vector<char> buffer;
      RecordSource records;
      records.next = [file, &buffer, stop = stop_](std::size_t n) -> char const* {
        throwIfStopped(stop);
        buffer.resize(n * detail::kStlFacetBytes);
        return std::fread(buffer.data(), detail::kStlFacetBytes, n, file) == n ? buffer.data()
                                                                               : nullptr;
      };
      records.restart = [file] {
        if (std::fseek(file, static_cast<long>(detail::kStlHeaderBytes), SEEK_SET) != 0)
          fail(kNoSize);
      };
      try {
        MeshImport::readBinaryStl(*this, static_cast<std::size_t>(facets), records);
        return;
      } catch (MeshImport::ImporterDecides const&) {
      }
    }
  }
  detail::MeshBytes bytes(fileno(f.get()), size);
  readBytes(bytes, extension);
}

void Mesh::readMemoryShells(std::vector<char> const& bytes, std::string const& hint) {
  detail::MeshBytes b(bytes.data(), bytes.size());
  readBytes(b, hint);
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

Mesh::Ptr Mesh::fromFileName(std::string const& path, std::string const& name,
                             Gallivex::FileID id) {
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

Mesh::Ptr Mesh::fromFileName(std::string const& path, std::string const& name,
                             StopAsked const& stop) {
  Ptr m = std::make_shared<Mesh>();
  m->stop_ = &stop;
  m->readFileShells(path);
  m->stop_ = nullptr;
  m->filePath_ = path;
  return nameAndCache(m, name);
}

Mesh::Ptr Mesh::fromMemory(std::vector<char> const& bytes, std::string const& filePath,
                           std::string const& name, std::string const& hint,
                           StopAsked const& stop) {
  Ptr m = std::make_shared<Mesh>();
  m->stop_ = &stop;
  m->readMemoryShells(bytes, hint);
  m->stop_ = nullptr;
  m->filePath_ = filePath;
  return nameAndCache(m, name);
}

}  // namespace LibWrenna
