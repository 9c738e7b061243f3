// Reading side of the print file. All archive handles read through one descriptor (opened here in
// path mode, the caller's in descriptor mode) with pread, so the caller's descriptor offset is
// never moved and closing a handle never closes it. At open the layout check walks the central
// directory once; an archive whose directory cannot be walked, or whose entries share their data,
// is not opened at all, and the entries of any other are indexed by lower-cased name as the check
// listed them. Every read of an entry opens it through safefile::openCheckedEntry, so a file
// rewritten in place since reads as it was checked or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "podlinket/config.h"
#include "reader_private.h"
#include "safefile/zip_descriptor.h"
#include "safefile/zip_layout.h"

namespace LibPodlinket {
namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Reads exactly `size` bytes of the open current entry into dest. False on an inflation error or
// when the entry holds fewer bytes than its directory declares.
bool readExactly(safefile::CheckedEntryReader& entry, char* dest, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    unsigned want = static_cast<unsigned>(std::min<uint64_t>(size - done, 1u << 30));
    int got = entry.read(dest + done, want);
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

PodlinketReader::Private::Private(std::string const& path, int fd)
    : path_(path), readFromDescriptor_(fd > 0) {
  if (readFromDescriptor_) {
    fd_ = fd;
  } else {
    // Without waiting: a FIFO that no process writes must not hold the caller's thread in its
    // open. An archive is read at offsets, which only a file or a block device allows.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    ownsFd_ = fd_ >= 0;
  }
  if (fd_ < 0) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;
  if (!readFromDescriptor_ && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return;
  archiveSize_ = static_cast<uint64_t>(st.st_size);
  source_ = std::make_unique<safefile::ZipSource>(fd_);
  zip_ = openHandle();
  if (!zip_) return;

  // Each entry is bounded by its own sizes when it is read; entries over the same bytes would
  // inflate them once for each, so such an archive is refused before anything is inflated. The
  // check lists the entries as it judged them, and only those are ever read.
  if (!safefile::zipLayoutProblem(*source_, zip_, &entries_).empty()) {
    unzClose(zip_);
    zip_ = nullptr;
    entries_.clear();
    return;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto inserted = index_.emplace(lowerAscii(entries_[i].name), IndexEntry{i, 1});
    if (!inserted.second) ++inserted.first->second.count;
  }
}

PodlinketReader::Private::~Private() {
  if (stream_) unzClose(stream_);
  if (zip_) unzClose(zip_);
  if (ownsFd_) ::close(fd_);
}

unzFile PodlinketReader::Private::openHandle() { return source_->open(path_.c_str()); }

safefile::CheckedZipEntry const* PodlinketReader::Private::find(std::string const& name) const {
  if (!zip_) return nullptr;
  auto found = index_.find(lowerAscii(name));
  if (found == index_.end() || found->second.count != 1) return nullptr;
  return &entries_[found->second.entry];
}

bool PodlinketReader::Private::has(std::string const& name) const {
  safefile::CheckedZipEntry const* entry = find(name);
  if (!entry || safefile::openCheckedEntry(zip_, *entry) != safefile::CheckedOpen::kOpened)
    return false;
  unzCloseCurrentFile(zip_);
  return true;
}

bool PodlinketReader::Private::plausible(safefile::CheckedZipEntry const& entry, uint64_t limit,
                                         uint64_t ratio) const {
  // The compressed size bounds what a deflate stream can produce only when it is true, so it
  // must fit the archive.
  return entry.uncompressedSize <= limit && entry.compressedSize <= archiveSize_ &&
         entry.uncompressedSize <= entry.compressedSize * ratio + kRatioSlack;
}

bool PodlinketReader::Private::unzipFile(std::string const& name, std::string* destination,
                                         uint64_t limit, uint64_t ratio) const {
  safefile::CheckedZipEntry const* entry = find(name);
  // Refused on the checked sizes alone, before anything is inflated.
  if (!entry || !plausible(*entry, limit, ratio)) return false;
  if (safefile::openCheckedEntry(zip_, *entry) != safefile::CheckedOpen::kOpened) return false;
  safefile::CheckedEntryReader reader(zip_, *entry);
  uint64_t const declared = entry->uncompressedSize;
  if (declared == 0) {
    unzCloseCurrentFile(zip_);
    destination->clear();
    return false;
  }
  // Reserved at the checked size, so the text is never copied as it grows, but filled (and so
  // made resident) only as far as bytes really arrive; inflation stops at that size.
  std::string data;
  data.reserve(static_cast<size_t>(declared));
  size_t const step = 1 << 20;
  bool ok = true;
  while (data.size() < declared) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(declared - data.size(), step));
    size_t old = data.size();
    data.resize(old + want);
    if (!readExactly(reader, &data[old], want)) {
      ok = false;
      break;
    }
  }
  // The CRC-32 is checked when the whole entry has been read.
  if (reader.close() != UNZ_OK) ok = false;
  if (!ok) return false;
  destination->swap(data);
  return true;
}

bool PodlinketReader::Private::unzipToolpathFile() {
  streamReady_ = false;
  // The G-code entry is used only when there is no JSON one, so that the whole read and the
  // chunked stream always agree on which entry is the toolpath.
  const std::string& name = find(Config::kJsonToolpathFilename) ? Config::kJsonToolpathFilename
                                                                : Config::kGcodeToolpathFilename;
  if (!unzipFile(name, &toolpath_, kMaxToolpathSize, kMaxToolpathDeflateRatio)) return false;
  return resetToolpath();
}

bool PodlinketReader::Private::resetToolpath() {
  position_ = 0;
  streamReady_ = false;
  streamFailed_ = false;
  if (!zip_) return false;
  if (!stream_) stream_ = openHandle();
  if (!stream_) return false;
  unzCloseCurrentFile(stream_);
  safefile::CheckedZipEntry const* entry = openToolpath(stream_);
  if (!entry) return false;
  streamReader_ = safefile::CheckedEntryReader(stream_, *entry);
  toolpathSize_ = static_cast<uint32_t>(entry->uncompressedSize);
  streamReady_ = true;
  return true;
}

safefile::CheckedZipEntry const* PodlinketReader::Private::openToolpath(unzFile handle) const {
  safefile::CheckedZipEntry const* entry = find(Config::kJsonToolpathFilename);
  if (!entry) entry = find(Config::kGcodeToolpathFilename);
  if (!entry || entry->uncompressedSize > kMaxToolpathSize) return nullptr;
  if (safefile::openCheckedEntry(handle, *entry) != safefile::CheckedOpen::kOpened) return nullptr;
  return entry;
}

int PodlinketReader::Private::readToolpath(char* buffer, int n) {
  if (n < 0) return -1;
  if (!streamReady_ && !resetToolpath()) return 0;
  if (streamFailed_) return -1;
  if (n == 0 || position_ >= toolpathSize_) return 0;
  uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(n), toolpathSize_ - position_);
  if (!readExactly(streamReader_, buffer, count)) {
    streamFailed_ = true;
    return -1;
  }
  position_ += count;
  if (position_ == toolpathSize_ && streamReader_.close() != UNZ_OK) {
    streamFailed_ = true;  // CRC-32 mismatch: the toolpath as a whole is damaged
    return -1;
  }
  return static_cast<int>(count);
}

// --- public forwarding -------------------------------------------------------------------------

PodlinketReader::PodlinketReader(std::string const& path, int fd) : d_(new Private(path, fd)) {}
PodlinketReader::~PodlinketReader() = default;

bool PodlinketReader::hasJsonToolpath() const { return d_->has(Config::kJsonToolpathFilename); }
bool PodlinketReader::hasGcodeToolpath() const { return d_->has(Config::kGcodeToolpathFilename); }
bool PodlinketReader::hasMetadata() const { return d_->has(Config::kMetadataFilename); }

bool PodlinketReader::isValid() const {
  if (!d_->zip_) return false;
  // The metadata is present as hasMetadata says: found, and it opens.
  if (!d_->has(Config::kMetadataFilename)) return false;
  for (const std::string* name :
       {&Config::kSmallThumbnailFilename, &Config::kMediumThumbnailFilename,
        &Config::kLargeThumbnailFilename})
    if (!d_->find(*name)) return false;
  // The toolpath must open as its reads open it, not merely be present: one that no read takes
  // makes the print file unusable.
  if (!d_->openToolpath(d_->zip_)) return false;
  unzCloseCurrentFile(d_->zip_);
  return true;
}

bool PodlinketReader::unzipToolpathFile() { return d_->unzipToolpathFile(); }

#define PODLINKET_THUMBNAIL(Name, slot, constant)                                                \
  bool PodlinketReader::unzip##Name##ThumbnailFile() {                                           \
    return d_->unzipFile(Config::constant, &d_->slot, kMaxThumbnailSize, kMaxEntryDeflateRatio); \
  }                                                                                              \
  void PodlinketReader::get##Name##ThumbnailFileContents(std::string* out) const {               \
    *out = d_->slot;                                                                             \
  }

PODLINKET_THUMBNAIL(IsometricSmall, isometricSmall_, kIsometricSmallThumbnailFilename)
PODLINKET_THUMBNAIL(IsometricMedium, isometricMedium_, kIsometricMediumThumbnailFilename)
PODLINKET_THUMBNAIL(IsometricLarge, isometricLarge_, kIsometricLargeThumbnailFilename)
PODLINKET_THUMBNAIL(Small, small_, kSmallThumbnailFilename)
PODLINKET_THUMBNAIL(Medium, medium_, kMediumThumbnailFilename)
PODLINKET_THUMBNAIL(Large, large_, kLargeThumbnailFilename)
PODLINKET_THUMBNAIL(TamberolSmall, tamberolSmall_, kTamberolSmallThumbnailFilename)
PODLINKET_THUMBNAIL(TamberolMedium, tamberolMedium_, kTamberolMediumThumbnailFilename)
PODLINKET_THUMBNAIL(TamberolLarge, tamberolLarge_, kTamberolLargeThumbnailFilename)
PODLINKET_THUMBNAIL(SmallSquare, smallSquare_, kSmallSquareThumbnailFilename)
#undef PODLINKET_THUMBNAIL

std::string PodlinketReader::getToolpathFileContents() const { return d_->toolpath_; }
void PodlinketReader::getToolpathFileContents(std::string* out) const { *out = d_->toolpath_; }
std::string PodlinketReader::getMetadataFileContents() const { return d_->metadata_; }

bool PodlinketReader::resetToolpath() { return d_->resetToolpath(); }

std::string PodlinketReader::getToolpathIncr(int n) {
  if (n <= 0) return std::string();
  if (!d_->streamReady_ && !d_->resetToolpath()) return std::string();
  uint32_t left = d_->toolpathSize_ - std::min(d_->position_, d_->toolpathSize_);
  std::string chunk(std::min<uint32_t>(static_cast<uint32_t>(n), left), '\0');
  if (chunk.empty()) return chunk;
  int got = d_->readToolpath(&chunk[0], static_cast<int>(chunk.size()));
  if (got <= 0) return std::string();
  chunk.resize(static_cast<size_t>(got));
  return chunk;
}

int PodlinketReader::getToolpathIncr(char* buffer, int n) { return d_->readToolpath(buffer, n); }

bool PodlinketReader::unzipMetadataFile() { return d_->unzipMetadataFile(); }
PodlinketReader::Error PodlinketReader::getMetadata(Metadata* out) const {
  Error e = d_->getSharedMetadata(out);
  return e == kNoError ? d_->getCppOnlyMetadata(out) : e;
}
PodlinketReader::Error PodlinketReader::getMetadata(CInterfaceMetadata* out) const {
  return d_->getSharedMetadata(out);
}
PodlinketReader::Error PodlinketReader::doesMetadataFileMatchConfig(
    VerificationData const& data) const {
  return d_->verifyMetadata(data);
}
PodlinketReader::Error PodlinketReader::getSliceProfile(const char** out) const {
  if (!d_->metadataLoaded_ || d_->sliceProfile_.empty()) {
    *out = nullptr;
    return kNoMetadata;
  }
  *out = d_->sliceProfile_.c_str();
  return kNoError;
}

}  // namespace LibPodlinket
