// The importer's road (Assimp): a fresh importer with only the STL and OBJ readers reads the
// bytes, its clean-up and joining steps run, and the scene goes to the caller.
#include "importer_road.h"

#include <assimp/BaseImporter.h>
#include <assimp/MemoryIOWrapper.h>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <boost/throw_exception.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "obj_walk.h"
#include "read_at.h"
#include "stl_reader.h"
#include "tarvish/tarvish.h"
#include "vertex_join.h"
#include "wrenna/io_error.h"

namespace LibWrenna {
namespace detail {

namespace {

constexpr std::size_t kPage = 4096;

// The importer's words for an OBJ vertex index out of range.
constexpr char const* kObjIndexOutOfRange = "OBJ: vertex index out of range";

}  // namespace

MeshBytes::MeshBytes(int fd, std::uint64_t size)
    : size_(static_cast<std::size_t>(size)), fd_(fd), read_(size_) {
  static char const none = 0;
  data_ = &none;
  if (size_ == 0) return;
  mapped_ = (size_ + kPage - 1) / kPage * kPage;
  void* const m =
      ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    mapped_ = 0;
    boost::throw_exception(std::bad_alloc());
  }
  own_ = static_cast<char*>(m);
  data_ = own_;
  if (!readAt(fd_, 0, own_, size_)) {
    ::munmap(own_, mapped_);
    boost::throw_exception(IOError(IOError::kOpenForReadFailed, kShortReadText));
  }
}

MeshBytes::~MeshBytes() {
  if (own_) ::munmap(own_, mapped_);
}

char const* MeshBytes::data() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (goneTo_ > goneFrom_) {
    if (!readAt(fd_, goneFrom_, own_ + goneFrom_, std::min(goneTo_, size_) - goneFrom_))
      boost::throw_exception(IOError(IOError::kOpenForReadFailed, kShortReadText));
  }
  goneFrom_ = goneTo_ = copyFrom_ = copied_ = 0;
  return data_;
}

void MeshBytes::reading(std::size_t offset) {
  if (!own_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  read_ = offset;
  letGo();
}

void MeshBytes::letGo() {
  // The pages from where the importer's copy began up to where both it and our reading have got,
  // as one range grown as they go on.
  std::size_t const upTo = std::min(read_, copied_);
  std::size_t from = goneTo_ > goneFrom_ ? goneTo_ : (copyFrom_ + kPage - 1) / kPage * kPage;
  std::size_t const to = upTo >= size_ ? mapped_ : upTo / kPage * kPage;
  if (to <= from || ::madvise(own_ + from, to - from, MADV_DONTNEED) != 0) return;
  if (goneTo_ == goneFrom_) goneFrom_ = from;
  goneTo_ = to;
}

bool MeshBytes::copy(std::size_t offset, void* out, std::size_t n) {
  char* to = static_cast<char*>(out);
  if (!own_) {
    std::memcpy(to, data_ + offset, n);
    return true;
  }
  // The importer copies the whole text at once into a buffer of its own: the pages it has taken
  // are let go as it goes, so the text is not held twice. Small reads (it looks at the beginning
  // first) let nothing go.
  constexpr std::size_t kChunk = std::size_t(1) << 20;
  bool const big = n >= kChunk;
  while (n > 0) {
    std::size_t const step = std::min(n, kChunk);
    std::unique_lock<std::mutex> lock(mutex_);
    bool const gone = offset + step > goneFrom_ && offset < goneTo_;
    lock.unlock();
    if (gone) {
      if (!readAt(fd_, offset, to, step)) return false;
    } else {
      std::memcpy(to, own_ + offset, step);
    }
    if (big) {
      lock.lock();
      if (copied_ != offset) copyFrom_ = offset;
      copied_ = offset + step;
      letGo();
    }
    offset += step;
    to += step;
    n -= step;
  }
  return true;
}

namespace {

// The bytes of a MeshBytes from `begin` on, as the importer reads its memory buffers; where
// `commentBefore` is not 0, every OBJ face, line or point statement that begins before that offset
// reads as a comment (its first letter as '#').
class BytesStream : public Assimp::IOStream {
 public:
  BytesStream(MeshBytes& bytes, std::size_t begin, std::size_t commentBefore, bool& failed,
              bool& open)
      : bytes_(bytes),
        begin_(begin),
        length_(bytes.size() - begin),
        commentBefore_(commentBefore),
        failed_(failed),
        open_(open) {
    open_ = true;
  }
  // The importer deletes some of its streams itself rather than closing them.
  ~BytesStream() override { open_ = false; }
  size_t Read(void* buffer, size_t size, size_t count) override {
    if (size == 0) return 0;
    std::size_t const n = std::min(count, (length_ - pos_) / size);
    if (!bytes_.copy(begin_ + pos_, buffer, n * size)) {
      failed_ = true;
      return 0;
    }
    if (pos_ < commentBefore_ && !comment(static_cast<char*>(buffer), n * size)) {
      failed_ = true;
      return 0;
    }
    pos_ += n * size;
    return n;
  }
  size_t Write(void const*, size_t, size_t) override { return 0; }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    if (offset > length_ || (origin == aiOrigin_CUR && offset + pos_ > length_))
      return aiReturn_FAILURE;
    pos_ = origin == aiOrigin_SET   ? offset
           : origin == aiOrigin_END ? length_ - offset
                                    : pos_ + offset;
    return aiReturn_SUCCESS;
  }
  size_t Tell() const override { return pos_; }
  size_t FileSize() const override { return length_; }
  void Flush() override {}

 private:
  // The statements of the `n` bytes read at pos_ that begin before commentBefore_ (after a line
  // end, as the OBJ reader's lines begin), as comments.
  bool comment(char* out, std::size_t n) {
    char before = '\n';
    if (pos_ != 0 && !bytes_.copy(begin_ + pos_ - 1, &before, 1)) return false;
    std::size_t const upTo = std::min(n, commentBefore_ - pos_);
    for (std::size_t i = 0; i < upTo; ++i) {
      char const c = out[i];
      if (objLineEnd(before) && (c == 'f' || c == 'l' || c == 'p')) out[i] = '#';
      before = c;
    }
    return true;
  }

  MeshBytes& bytes_;
  std::size_t const begin_, length_, commentBefore_;
  std::size_t pos_ = 0;
  bool& failed_;
  bool& open_;
};

// The importer's file system over a MeshBytes: the bytes under the one name the read was started
// with, one stream at a time, nothing else. Where the OBJ reader cannot open a material library
// that the text names, it opens the OBJ's own name with "mtl" for its last three letters, and a
// text may name itself; it does both while its own stream is open. Its material reader must never
// be handed the OBJ's text: on some lines ("a", "map_Kd") before any material it writes through a
// null pointer.
class BytesIOSystem : public Assimp::IOSystem {
 public:
  BytesIOSystem(MeshBytes& bytes, std::size_t begin, std::size_t commentBefore, std::string name,
                bool& failed)
      : bytes_(bytes),
        begin_(begin),
        commentBefore_(commentBefore),
        name_(std::move(name)),
        failed_(failed) {}
  bool Exists(char const* path) const override { return path && name_ == path; }
  char getOsSeparator() const override { return '/'; }
  Assimp::IOStream* Open(char const* path, char const* mode) override {
    if (!path || name_ != path || open_ || !mode || std::strchr(mode, 'w') ||
        std::strchr(mode, 'a') || std::strchr(mode, '+'))
      return nullptr;
    return new BytesStream(bytes_, begin_, commentBefore_, failed_, open_);
  }
  void Close(Assimp::IOStream* stream) override { delete stream; }

 private:
  MeshBytes& bytes_;
  std::size_t const begin_, commentBefore_;
  std::string const name_;
  bool& failed_;
  bool open_ = false;
};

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

namespace {

// The importer tells its progress handler before each of its clean-up and joining steps, which
// each run whole once begun (the joining step of a million corners takes a second): there the
// caller's stop is asked, and what the handler throws ends the steps. The importer owns it.
class StepStop : public Assimp::ProgressHandler {
 public:
  explicit StepStop(StopAsked const* stop) : stop_(stop) {}
  bool Update(float) override { return true; }
  void UpdatePostProcess(int, int) override {
    if (stop_ != nullptr && *stop_ && (*stop_)()) {
      stopped_ = true;
      throw Stopped();
    }
  }
  bool stopped() const { return stopped_; }

 private:
  StopAsked const* stop_;
  bool stopped_ = false;
};

}  // namespace

aiScene const* finishScene(Assimp::Importer& imp, aiScene const* scene, StopAsked const* stop) {
  if (!scene) return nullptr;
  dropAllButPositions(scene);
  // Without removal of degenerates the area test only costs time (a dozen pow calls a triangle).
  imp.SetPropertyBool(AI_CONFIG_PP_FD_CHECKAREA, false);
  if (stop == nullptr || !*stop) return imp.ApplyPostProcessing(kImportSteps);
  auto* const steps = new StepStop(stop);
  imp.SetProgressHandler(steps);
  // The importer may keep what the handler throws to itself and answer null.
  aiScene const* const finished = imp.ApplyPostProcessing(kImportSteps);
  if (steps->stopped()) throw Stopped();
  return finished;
}

namespace {

// Whether the importer refuses a caller's bytes before it reads them (in its own words).
bool refusedUnread(MeshBytes const& bytes, std::size_t begin, char const* hint) {
  return !bytes.fromFile() &&
         (bytes.size() == begin || std::strlen(hint) > Assimp::Importer::MaxLenHint);
}

// The importer's read of the bytes from `begin` on, under the name it gives memory buffers, through
// a file system of our own (which lets a file's bytes go as the importer copies them). Its own
// memory file system answers every name that begins with that one, a material library's too.
// `commentBefore`: see BytesStream.
aiScene const* readScene(Assimp::Importer& imp, MeshBytes& bytes, std::size_t begin,
                         char const* hint, std::size_t commentBefore = 0) {
  if (refusedUnread(bytes, begin, hint))
    return imp.ReadFileFromMemory(bytes.data() + begin, bytes.size() - begin, 0, hint);
  std::string const name = std::string(AI_MEMORYIO_MAGIC_FILENAME) + "." + hint;
  bool failed = false;
  imp.SetIOHandler(new BytesIOSystem(bytes, begin, commentBefore, name, failed));
  aiScene const* const scene = imp.ReadFile(name, 0);
  if (failed) boost::throw_exception(IOError(IOError::kOpenForReadFailed, kShortReadText));
  return scene;
}

// Our walk of ASCII STL text, and beside it, on a thread of its own, the importer's read of a text
// of one solid (it can give up only in that one, which is all it leaves behind then).
class WalkAndRead {
 public:
  WalkAndRead(MeshBytes& bytes, Assimp::Importer& imp, char const* hint)
      : bytes_(bytes), imp_(imp), hint_(hint) {}
  ~WalkAndRead() {
    if (reader_.joinable()) reader_.join();
  }
  AsciiStlWalk walk() {
    char const* const data = bytes_.data();
    if (bytes_.size() >= kBeside && oneSolidAtMost(data, bytes_.size())) {
      try {
        bytes_.reading(0);
        reader_ = std::thread([this] {
          try {
            scene_ = readScene(imp_, bytes_, 0, hint_);
          } catch (...) {
            error_ = std::current_exception();
          }
        });
      } catch (std::system_error const&) {
        bytes_.reading(bytes_.size());  // no thread to be had: one after the other
      }
    }
    AsciiStlWalk const walk = walkAsciiStl(
        data, bytes_.size(),
        [](void* bytes, std::size_t offset) { static_cast<MeshBytes*>(bytes)->reading(offset); },
        &bytes_);
    bytes_.reading(bytes_.size());
    return walk;
  }
  // Whether the importer has read the text; then its scene (or null).
  bool read(aiScene const*& scene) {
    if (!reader_.joinable()) return false;
    reader_.join();
    if (error_) std::rethrow_exception(error_);
    scene = scene_;
    return true;
  }

 private:
  // Below this the thread costs more than it saves.
  static constexpr std::size_t kBeside = std::size_t(1) << 20;
  MeshBytes& bytes_;
  Assimp::Importer& imp_;
  char const* const hint_;
  std::thread reader_;
  aiScene const* scene_ = nullptr;
  std::exception_ptr error_;
};

// Where the importer's OBJ reader would follow a line continued with a backslash out of the 16 MiB
// buffer it reads the text into (the offset of the backslash), or npos.
std::size_t objContinuationOutOfBuffer(char const* data, std::size_t size) {
  // The reader takes the text in pieces of its buffer's size, each read to the buffer's start;
  // after a text shorter than the buffer come newlines, after the last piece of a longer one the
  // rest of the piece before it. At a backslash it reads the byte after it, and where that is a
  // line end it looks for the next newline in the buffer without bound and then reads the byte
  // after that newline. Within a shorter text's newlines all of it stays inside the buffer.
  constexpr std::size_t kBuffer = kObjReaderBuffer;
  if (size + 1 < kBuffer) return std::string::npos;
  char const* const end = data + size;
  char const* newline = data;  // the first newline after the last backslash looked at, or end
  // Where the buffer holds a newline after the last piece (kBuffer: nowhere; 0: not looked yet).
  std::size_t staleNewline = 0;
  for (char const* b = data; (b = static_cast<char const*>(std::memchr(b, '\\', end - b))); ++b) {
    std::size_t const q = static_cast<std::size_t>(b - data);
    std::size_t const at = q % kBuffer, piece = q - at;
    std::size_t const length = std::min(kBuffer, size - piece);
    if (at + 1 == kBuffer) return q;
    // The buffer's byte i past the piece.
    auto after = [&](std::size_t i) { return piece == 0 ? '\n' : data[piece - kBuffer + i]; };
    if (!objLineEnd(at + 1 < length ? b[1] : after(at + 1))) continue;
    if (newline <= b) {
      newline = static_cast<char const*>(std::memchr(b + 1, '\n', end - b - 1));
      if (!newline) newline = end;
    }
    std::size_t found;  // where in the buffer the newline is
    if (newline < data + piece + length) {
      found = static_cast<std::size_t>(newline - data) - piece;
    } else if (length == kBuffer) {
      return q;
    } else if (piece == 0) {
      found = length;
    } else {
      if (staleNewline == 0) {
        char const* const before = data + piece - kBuffer;
        void const* const n = std::memchr(before + length, '\n', kBuffer - length);
        staleNewline = n ? static_cast<std::size_t>(static_cast<char const*>(n) - before) : kBuffer;
      }
      found = staleNewline;
    }
    if (found + 1 >= kBuffer) return q;
  }
  return std::string::npos;
}

}  // namespace

ImportResult importBytes(ImportCall const& call) {
  std::string& errorText = *call.errorText;
  throwIfStopped(call.stop);
  MeshBytes& bytes = *call.bytes;
  if (call.objReader) {
    std::size_t const at = objContinuationOutOfBuffer(bytes.data(), bytes.size());
    if (at != std::string::npos) {
      errorText = "not a valid OBJ file: line " +
                  std::to_string(1 + std::count(bytes.data(), bytes.data() + at, '\n')) +
                  ": a line continued with a backslash that the OBJ reader cannot follow (it "
                  "reads 16 MiB at a time)";
      return kImportRefused;
    }
  }
  std::unique_ptr<Assimp::Importer> imp = makeImporter(std::string());
  aiScene const* scene = nullptr;
  bool read = false;
  AsciiStlWalk walk;
  if (call.asciiStl) {
    WalkAndRead both(bytes, *imp, call.hint);
    walk = both.walk();
    read = both.read(scene);
    if (!walk.refusal.empty()) {
      errorText = "not a valid ASCII STL file: " + asciiStlRefusal(walk, bytes.data());
      return kImportRefused;
    }
    std::size_t const from = walk.failingSolid;
    if (!read && walk.importerFails && from != 0 &&
        binaryStlFacets(bytes.data() + from, bytes.size() - from) < 0) {
      // The importer would not release the solids it had finished before the one it gives up in:
      // it reads from there on, and fails in the same words.
      std::unique_ptr<Assimp::Importer> part = makeImporter(std::string());
      if (!readScene(*part, bytes, from, call.hint)) {
        errorText = part->GetErrorString();
        return kImportFailed;
      }
    }
  }
  // OBJ text (the bytes are neither ASCII STL nor binary STL by size, so a scene can only be the
  // OBJ reader's).
  ObjWalk objWalk;
  if (call.objReader && !call.asciiStl && binaryStlFacets(bytes.data(), bytes.size()) < 0) {
    objWalk = walkObj(bytes.data(), bytes.size());
    if (objWalk.indexMisread) {
      errorText = "not a valid OBJ file: " + objWalk.misread;
      return kImportRefused;
    }
    if (objWalk.failingFace != std::string::npos && objWalk.afterFirstMesh &&
        !refusedUnread(bytes, 0, call.hint)) {
      // The importer would not release the meshes it had finished before the one whose vertex
      // index is out of range: it reads the text without the faces before that one, and fails in
      // the same words; where it does not (the walk was wrong), the whole text is read.
      std::unique_ptr<Assimp::Importer> part = makeImporter(std::string());
      if (!readScene(*part, bytes, 0, call.hint, objWalk.failingFace) &&
          std::strcmp(part->GetErrorString(), kObjIndexOutOfRange) == 0) {
        errorText = part->GetErrorString();
        return kImportFailed;
      }
    }
  }
  if (!read) scene = readScene(*imp, bytes, 0, call.hint);
  throwIfStopped(call.stop);
  if (scene && !objWalk.misread.empty()) {
    errorText = "not a valid OBJ file: " + objWalk.misread;
    return kImportRefused;
  }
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
    if (call.asciiStl && walk.compare) {
      std::string const misread =
          asciiStlMisreading(bytes.data(), bytes.size(), SceneCorners(scene));
      if (!misread.empty()) {
        errorText = "not a valid ASCII STL file: " + misread;
        return kImportRefused;
      }
    }
  }
  scene = finishScene(*imp, scene, call.stop);
  throwIfStopped(call.stop);
  errorText = imp->GetErrorString();
  if (!scene) return kImportFailed;
  call.deliver(call.context, scene);
  return kImportRead;
}

}  // namespace detail
}  // namespace LibWrenna
