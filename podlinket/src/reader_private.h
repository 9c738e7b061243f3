// Private part of PodlinketReader: the archive, its index of entry names, the extracted slots,
// the loaded metadata and the chunked toolpath stream.
#ifndef PODLINKET_SRC_READER_PRIVATE_H
#define PODLINKET_SRC_READER_PRIVATE_H

#include <json/json.h>
#include <minizip/unzip.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "podlinket/podlinket_reader.h"
#include "safefile/zip_descriptor.h"
#include "safefile/zip_layout.h"

namespace LibPodlinket {

// Limits on whole-entry reads: a tiny archive can declare gigabytes, and metadata is a few kB.
constexpr uint64_t kMaxMetadataSize = 16u << 20;
constexpr uint64_t kMaxThumbnailSize = 64u << 20;
// A toolpath is read whole or in chunks up to the largest size a zip without zip64 records can
// declare.
constexpr uint64_t kMaxToolpathSize = 0xFFFFFFFFull - 1;
// Bounds on how far an entry may inflate, checked on the declared sizes before anything is
// inflated: deflate reaches about 1032 to 1 on zeros, real entries stay far below. The most
// repetitive toolpaths our slicer writes (boxes and columns without infill) deflate 149 to 1
// (bench/podlinket/toolpath_ratios.sh); the toolpath bound leaves twice that. Metadata and PNG
// previews are held to 100 to 1, the bound office-file readers use for zip entries. Entries of
// up to kRatioSlack bytes are exempt: a few hundred bytes of JSON may deflate to a handful.
constexpr uint64_t kMaxToolpathDeflateRatio = 300;
constexpr uint64_t kMaxEntryDeflateRatio = 100;
constexpr uint64_t kRatioSlack = 1024;

class PodlinketReader::Private {
 public:
  Private(std::string const& path, int fd);
  ~Private();

  // The entry named `name` (ASCII case ignored) as the layout check listed it. Null when the
  // archive is closed, the name is absent, or it occurs more than once (an ambiguous archive).
  safefile::CheckedZipEntry const* find(std::string const& name) const;
  // The entry exists and opens as checked.
  bool has(std::string const& name) const;
  // Inflates a whole entry into *destination, checking size and CRC-32; see the public header.
  // `limit` caps the declared size, `ratio` the declared size over the compressed size. An entry
  // that no longer reads as checked answers false.
  bool unzipFile(std::string const& name, std::string* destination, uint64_t limit,
                 uint64_t ratio) const;
  // Whether the entry declared sizes that fit the archive, `limit` and `ratio`.
  bool plausible(safefile::CheckedZipEntry const& entry, uint64_t limit, uint64_t ratio) const;
  bool unzipToolpathFile();
  // The toolpath entry (the JSON one, else the G-code one) opened on `handle` as the chunked stream
  // reads it, within the size the stream counts; null when it does not open so. isValid asks the
  // same.
  safefile::CheckedZipEntry const* openToolpath(unzFile handle) const;
  bool resetToolpath();
  int readToolpath(char* buffer, int n);

  bool parseFile(std::string const& text, Json::Value* root) const;
  static MetadataVersion maxSupportedVersion() { return MetadataVersion{3, 0, 0}; }

  bool unzipMetadataFile();
  template <typename Record>
  Error getSharedMetadata(Record* out) const;
  Error getCppOnlyMetadata(Metadata* out) const;
  Error verifyMetadata(VerificationData const& data) const;

  std::string path_;
  bool readFromDescriptor_;
  std::string toolpath_;
  std::string isometricSmall_, isometricMedium_, isometricLarge_;
  std::string small_, medium_, large_;
  std::string tamberolSmall_, tamberolMedium_, tamberolLarge_;
  std::string smallSquare_;
  std::string metadata_;
  std::string sliceProfile_;
  Json::Value root_{Json::objectValue};
  bool metadataLoaded_ = false;

  unzFile zip_ = nullptr;
  // The chunked stream has an archive handle of its own, so that lookups of other entries do not
  // move it.
  unzFile stream_ = nullptr;
  safefile::CheckedEntryReader streamReader_;
  bool streamReady_ = false;
  bool streamFailed_ = false;
  uint32_t toolpathSize_ = 0;
  uint32_t position_ = 0;

  MetadataVersion version_;

 private:
  unzFile openHandle();
  // The entries as the layout check listed them, in directory order; lower-cased name -> the
  // entry's place among them and how many entries share that name.
  std::vector<safefile::CheckedZipEntry> entries_;
  struct IndexEntry {
    std::size_t entry;
    int count;
  };
  std::map<std::string, IndexEntry> index_;
  int fd_ = -1;                                  // the descriptor all handles read through
  std::unique_ptr<safefile::ZipSource> source_;  // opens them; outlives them
  uint64_t archiveSize_ = 0;
  bool ownsFd_ = false;
};

}  // namespace LibPodlinket

#endif
