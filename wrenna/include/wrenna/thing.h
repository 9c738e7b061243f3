// The project layout (LibWrenna::Thing): the gaggles of a project and the table of the meshes
// their instances use. It loads a project file or a single mesh file, hands out its gaggles as
// slicing models, reports their bounds, cuts them into z-slices, builds layouts instance by
// instance and writes them as a project file, one STL (ASCII or binary), one OBJ or one PLY.
//
// The project file (extension "thing") is a zip archive of one JSON manifest, "manifest.json", and
// one binary STL entry per mesh. Files of the old manifest generation (version 0.1.1.1 and
// below) are read with their material mapping; files newer than the current version are refused.
//
// Every file is written into a replacement of its target (an unnamed file beside it, written
// through its descriptor) and put over it only when complete, so a failed or killed write leaves
// the old file as it was. A link at the target is written through; a replaced file keeps its
// permission bits, and one the user may not write (mode 444) is refused. A device, FIFO or socket
// at the target is written in place; the writers never wait for it for ever: a FIFO without a
// reader fails at once, and a reader that takes nothing for a minute fails the write, unless the
// caller is a command-line program that asks to wait for its reader (`waitForReader`). A file
// that cannot be created is IOError kOpenForWriteFailed with its path; a write that fails
// afterwards carries "<path>: <the system's reason>".
//
// A layout is used by one thread at a time.
#ifndef WRENNA_THING_H
#define WRENNA_THING_H

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "garvel/limits.h"
#include "garvel/slicing.h"
#include "wrenna/export.h"
#include "wrenna/file_format.h"
#include "wrenna/mesh.h"
#include "wrenna/scene.h"
#include "wrenna/transform.h"

namespace Palvorin {

// A project-file format version a.b.c.d, compared field by field from the first.
struct WRENNA_EXPORT Version {
  std::int32_t a = 0, b = 0, c = 0, d = 0;

  Version() = default;
  Version(std::int32_t a_, std::int32_t b_, std::int32_t c_, std::int32_t d_)
      : a(a_), b(b_), c(c_), d(d_) {}
  std::string toString() const;
};

WRENNA_EXPORT bool operator<(Version const& x, Version const& y);
WRENNA_EXPORT bool operator==(Version const& x, Version const& y);
inline bool operator>(Version const& x, Version const& y) { return y < x; }
inline bool operator<=(Version const& x, Version const& y) { return !(y < x); }
inline bool operator!=(Version const& x, Version const& y) { return !(x == y); }

}  // namespace Palvorin

namespace LibWrenna {

// A project file newer than this library reads ("Thing Version Error").
class WRENNA_EXPORT VersionError : public std::runtime_error {
 public:
  explicit VersionError(Palvorin::Version const& fileVersion);
  Palvorin::Version const& currentVersion() const { return current_; }
  Palvorin::Version const& fileVersion() const { return file_; }

 private:
  Palvorin::Version current_;
  Palvorin::Version file_;
};

// The library's version text, "5.9.0" (static storage).
WRENNA_EXPORT char const* getLibWrennaVersion();

// The current project-file version, 0.2.0.0.
WRENNA_EXPORT Palvorin::Version getCurrentThingVersion();
// The four version numbers at the end of a manifest namespace ("/ns/thing.0.2.0.0" gives
// 0.2.0.0; an empty text gives 0.0.0.0).
WRENNA_EXPORT Palvorin::Version fromNamespace(std::string const& ns);

// Reads every entry of a zip archive into `entries` (cleared first), keyed by name. Entries that
// cannot be read whole or fail their checksum are skipped with a message on the standard error
// stream. Throws IOError: kOpenForReadFailed when the file is no zip archive, holds two entries
// of one name or more than the size limits allow, or entries whose data overlap ("<path>: zip
// entries A and B share their data"), and when an entry no longer reads as it was checked before
// the entries were read ("<path>: the zip file changed while it was read"; `entries` then stays
// empty); kZipFileEmpty when it has no entries.
WRENNA_EXPORT void readZipFile(std::map<std::string, std::vector<char>>& entries, char const* path);
// Writes the entries, deflated, in name order, with the project archive comment. Throws IOError
// kOpenForWriteFailed when the archive cannot be created (text: the path) or written ("<path>:
// <reason>"); returns 0. `waitForReader`: a FIFO at the path is waited for as by any program.
WRENNA_EXPORT int writeZipFile(char const* path,
                               std::map<std::string, std::vector<char>> const& entries,
                               bool waitForReader = false);

// Limits on what a project file may make the reader hold in memory.
struct WRENNA_EXPORT ThingReadLimits {
  static constexpr std::uint64_t kMaxTotalBytes = 2ull << 30;  // all entries together
  static constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;
  static constexpr std::uint64_t kMaxEntries = 100000;
  // An entry may declare at most this many times its compressed size (plus 1 kB for tiny
  // entries). Deflate reaches about 1032 to 1 on zeros; real meshes and manifests stay far below
  // (a manifest of 1,000 identical instances deflates 43 to 1, bench/wrenna/project_ratios.sh),
  // and 100 to 1 is what office-file readers allow zip entries.
  static constexpr std::uint64_t kMaxDeflateRatio = 100;
  static constexpr int kMaxJsonDepth = 64;
};

class WRENNA_EXPORT Thing : public garvel::Layout {
 public:
  using GaggleVector = std::vector<std::shared_ptr<Gaggle>>;
  using MeshTable = std::map<std::string, std::shared_ptr<Mesh>>;

  // Heights at which getZSlices would cut more than this many slices per gaggle are refused.
  static constexpr std::size_t kMaxZSlices = 1000000;

  Thing();
  Thing(Thing const&) = delete;
  Thing& operator=(Thing const&) = delete;
  ~Thing() override;

  // Replaces the content by the project file or mesh file at `path` (chosen by extension, in any
  // letter case). False when the extension is unknown or the file cannot be read (IOError,
  // VersionError); other failures (a degenerate matrix, for one) are thrown. The old content is
  // dropped first, also when loading then fails.
  bool loadLayout(std::string const& path) override;
  // The gaggles, in order.
  std::vector<std::shared_ptr<garvel::Model>> getModels() const override;

  GaggleVector const& gaggles() const { return gaggles_; }
  MeshTable const& meshes() const { return meshes_; }

  // The bounds of every gaggle (each prepared and cleared again); the empty box without gaggles.
  garvel::Limits getLimits() const;
  // How many slices getZSlices cuts per gaggle: the integer part of zmax / layerHeight. 0 for a
  // negative height, a layout without gaggles or one lying wholly below z = 0. Throws
  // std::invalid_argument for a height of 0 or not a number, or one giving more than kMaxZSlices.
  std::size_t getNumZSlices(double layerHeight) const;
  // Each gaggle cut at 0, h, 2h, ... up to the top of the highest one: getNumZSlices slices per
  // gaggle, gaggle after gaggle. Throws as getNumZSlices.
  std::vector<garvel::ZSlice> getZSlices(double layerHeight);

  // Adds an instance of the mesh in a file to the first gaggle of that name (a new one, keeping
  // its height, when there is none). A file already in the table is reused, whatever the spelling
  // of its path; another file of the same stem gets its own mesh. A mesh's file is the one its
  // path named when the mesh entered the table (a path that did not resolve then, or does not
  // now, matches as spelled). The loader's exceptions pass; nothing is added then.
  void addInstance(std::string const& gaggleName, std::string const& path,
                   Transform const& transform, std::string const& material);
  // Adds an instance of a mesh in memory; a mesh already in the table under its name is used
  // instead of the given one.
  void addInstance(std::string const& gaggleName, std::shared_ptr<Mesh> mesh,
                   Transform const& transform, std::string const& material);

  // Writes the whole layout in one format of the format table. Throws IOError:
  // kInvalidExportFormat for a format that cannot be written, kOpenForWriteFailed when the file
  // cannot be written, kOpenMeshWriteError when the OBJ or PLY writer fails. `waitForReader`
  // (for a command-line program): a FIFO at the path is waited for as by any program.
  void write(std::string const& path, FileFormat const* format, bool waitForReader = false) const;
  // Every instance, transformed, as one STL on the stream.
  std::ostream* writeStlAscii(std::ostream* os) const;
  std::ostream* writeStlBinary(std::ostream* os) const;
  // Every instance, transformed, as one mesh in the OBJ or PLY format of the row.
  void writeFromOpenMesh(std::string const& path, FileFormat const* format,
                         bool waitForReader = false) const;

  // Adds the content of a project file (see readZipFile for its IOErrors; VersionError for a
  // file that is too new). Nothing is added before the manifest is parsed and accepted.
  void read(std::string const& path);
  // The same, its meshes read with `stop` (Mesh::fromMemory): Stopped ends the read where it is,
  // as a mesh that cannot be read does.
  void read(std::string const& path, StopAsked const& stop);
  void writeThing(std::string const& path, bool waitForReader = false) const;

 private:
  std::shared_ptr<Gaggle> findOrAddGaggle(std::string const& name);
  std::string freeKey(std::string const& key);
  // Stores the mesh under key, with `file`, the canonical form of its file path (the path itself
  // when it does not resolve), for addInstance to find it by.
  // REQUIRES: the table holds nothing under key.
  void recordMesh(std::string const& key, std::shared_ptr<Mesh> const& mesh,
                  std::string const& file);
  void clearMeshes();
  // A path's canonical form where the file exists, so that two spellings of one file match; the
  // path itself otherwise (*resolved false).
  static std::string canonicalFile(std::string const& path, bool* resolved = nullptr);

  GaggleVector gaggles_;
  MeshTable meshes_;
  // The keys of the table's meshes by their canonical file path and by their path as given;
  // resolved once, when the mesh is recorded, so adding a file costs the same at any table size.
  std::map<std::string, std::set<std::string>> keysByFile_;
  std::map<std::string, std::set<std::string>> keysByPath_;
  // Per key, the first number freeKey has not yet found taken (the table only grows until it is
  // cleared).
  std::map<std::string, int> freeKeyFrom_;
};

}  // namespace LibWrenna

#endif
