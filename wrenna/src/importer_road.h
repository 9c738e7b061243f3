// The importer's road (Assimp): OBJ and ASCII STL, and the binary STL fallback. Internal to
// libwrenna.
#ifndef WRENNA_SRC_IMPORTER_ROAD_H
#define WRENNA_SRC_IMPORTER_ROAD_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "wrenna/stop.h"

struct aiScene;

namespace LibWrenna {
namespace detail {

constexpr char const* kNotFiniteText = "mesh has a coordinate that is not a finite number";
constexpr char const* kShortReadText =
    "failed to read file of correct size in readBadBinarySTLFromFile.";

inline bool finite(float x, float y, float z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// The bytes that the importer's road reads: the caller's, or a whole file's. A file's are read into
// memory for our own reading of them and let go while the importer copies them (where it asks
// for them again, it gets them from the file); data() reads them in again where they were let go.
class MeshBytes {
 public:
  // The caller's bytes, only read.
  MeshBytes(char const* data, std::size_t size) : data_(data), size_(size) {}
  // All `size` bytes of the open regular file `fd` (which stays the caller's, open while these
  // bytes live); IOError where they cannot be read.
  MeshBytes(int fd, std::uint64_t size);
  MeshBytes(MeshBytes const&) = delete;
  MeshBytes& operator=(MeshBytes const&) = delete;
  ~MeshBytes();

  char const* data();
  std::size_t size() const { return size_; }
  bool fromFile() const { return fd_ >= 0; }
  // For the importer: copies `n` bytes from `offset`; may run beside our own reading. False where
  // the file cannot be read.
  bool copy(std::size_t offset, void* out, std::size_t n);
  // Our own reading of the bytes, beside the importer's: it has read those before `offset` for
  // good. Only pages both have read are let go.
  void reading(std::size_t offset);

 private:
  void letGo();  // under mutex_

  char const* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
  char* own_ = nullptr;  // a file's bytes, in pages of our own
  std::size_t mapped_ = 0;
  std::mutex mutex_;
  std::size_t read_ = 0;                   // how far our own reading has got
  std::size_t copyFrom_ = 0, copied_ = 0;  // the importer's big copy
  std::size_t goneFrom_ = 0, goneTo_ = 0;  // the pages let go
};

// One read of bytes by a fresh importer, its clean-up and joining steps.
struct ImportCall {
  MeshBytes* bytes;
  char const* hint;        // the format hint, handed to the importer as the data's extension
  std::size_t maxCorners;  // faces of more corners are refused
  bool asciiStl;           // ASCII STL text: what the importer reads wrongly of it is refused
  bool objReader;          // the importer may hand the bytes to its OBJ reader (not STL by name)
  // Receives the finished scene (it may throw; the importer and its scene are released then).
  void (*deliver)(void* context, aiScene const* scene);
  void* context;
  std::string* errorText;  // the importer's error text, or the reason for a refusal
  // Asked before and after the importer's read and before each of its clean-up and joining steps,
  // which run whole once begun; may be null.
  StopAsked const* stop = nullptr;
};

enum ImportResult : int {
  kImportRead = 0,     // the scene was delivered
  kImportFailed = 1,   // the importer delivered no scene; errorText holds its words
  kImportRefused = 2,  // refused by us (errorText says why)
};

ImportResult importBytes(ImportCall const& call);

}  // namespace detail
}  // namespace LibWrenna

#endif
