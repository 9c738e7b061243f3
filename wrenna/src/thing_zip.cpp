// The zip container of project files. Reading is bounded: every entry's declared sizes are checked
// against the archive's size, the deflate ratio, the manifest's limit and, in sum, the limit of
// the whole project, and the entries' data must lie apart, before any entry is inflated; each
// entry is inflated only up to its declared size and read to its end so that its checksum is
// verified; names of any length are read whole. The archive is opened once and read through that
// descriptor, and the entries read are those the layout check listed, each opened only when
// minizip reports it as it was checked: a file rewritten in place after the check is refused, not
// read from its new directory.
#include "thing_zip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/throw_exception.hpp>
#include <cstdint>
#include <iostream>

#include "output_file.h"
#include "read_at.h"
#include "safefile/zip_descriptor.h"
#include "safefile/zip_layout.h"
#include "wrenna/io_error.h"
#include "wrenna/thing.h"

namespace LibWrenna {

namespace {

char const kArchiveComment[] = "Palvorin Thing file";

[[noreturn]] void refuse(char const* path, std::string const& why) {
  boost::throw_exception(IOError(IOError::kOpenForReadFailed, std::string(path) + ": " + why));
}

// Whether the file open at `fd` ends in a zip end record (comment allowed) that counts no entries.
bool isEmptyArchive(int fd, std::uint64_t size) {
  std::size_t const kEndRecord = 22;
  if (size < kEndRecord || size > kEndRecord + 0xffff) return false;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (!detail::readAt(fd, 0, reinterpret_cast<char*>(bytes.data()), bytes.size())) return false;
  for (std::size_t at = bytes.size() - kEndRecord + 1; at-- > 0;) {
    if (bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 5 && bytes[at + 3] == 6)
      return bytes[at + 10] == 0 && bytes[at + 11] == 0 &&
             at + kEndRecord + (bytes[at + 20] | (bytes[at + 21] << 8)) == bytes.size();
  }
  return false;
}

}  // namespace

ProjectZip::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}
ProjectZip::Handle::~Handle() {
  if (zip) unzClose(zip);
}
ProjectZip::~ProjectZip() = default;

ProjectZip::ProjectZip(char const* path) : path_(path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    boost::throw_exception(IOError(IOError::kOpenForReadFailed, path));
  // Non-blocking, so that a FIFO put in the file's place since does not hang the open.
  fd_.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int const fd = fd_.fd;
  if (fd < 0) boost::throw_exception(IOError(IOError::kOpenForReadFailed, path));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    boost::throw_exception(IOError(IOError::kOpenForReadFailed, path));
  std::uint64_t const archiveSize = static_cast<std::uint64_t>(st.st_size);
  source_ = std::make_unique<safefile::ZipSource>(fd);
  zip_.zip = source_->open(path);
  unzFile const zip = zip_.zip;
  if (!zip) {
    // minizip refuses an archive without entries; that is an empty project, not a broken one.
    if (isEmptyArchive(fd, archiveSize))
      boost::throw_exception(IOError(IOError::kZipFileEmpty, path));
    boost::throw_exception(IOError(IOError::kOpenForReadFailed, path));
  }

  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK)
    boost::throw_exception(IOError(IOError::kOpenForReadFailed, path));
  if (global.number_entry > ThingReadLimits::kMaxEntries) refuse(path, "too many zip entries");
  if (unzGoToFirstFile(zip) != UNZ_OK)
    boost::throw_exception(IOError(IOError::kZipFileEmpty, path));

  // Every declared size is checked, alone and in sum, before any entry is inflated: a few
  // kilobytes can declare gigabytes, and a bomb must cost nothing before it is refused. The layout
  // check walks the directory once and asks about each entry as minizip reports it, before it
  // opens the entry's local header.
  std::uint64_t total = 0, listed = 0;
  auto sizes = [&](safefile::CheckedZipEntry const& entry) -> std::string {
    std::string const& name = entry.name;
    // The end record's count stops at 0xffff where a writer knows no zip64 records, and minizip
    // then walks on to the directory's end: the entries are counted as they come.
    if (++listed > ThingReadLimits::kMaxEntries) return "too many zip entries";
    // A zip64 field that is damaged or holds what cannot be read: the sizes judged below would
    // not be the entry's.
    if (!entry.unreadable.empty()) return entry.unreadable;
    if (entry.compressedSize > archiveSize)
      return "zip entry " + name + " declares an impossible size";
    if (entry.uncompressedSize > entry.compressedSize * ThingReadLimits::kMaxDeflateRatio + 1024)
      return "zip entry " + name + " declares more than " +
             std::to_string(ThingReadLimits::kMaxDeflateRatio) + " times its compressed size";
    if (name == "manifest.json" && entry.uncompressedSize > ThingReadLimits::kMaxManifestBytes)
      return "manifest.json is larger than " + std::to_string(ThingReadLimits::kMaxManifestBytes) +
             " bytes";
    total += entry.uncompressedSize;
    // Below the bound, not up to it: 2 GiB in all already is a bomb, not a project.
    if (total >= ThingReadLimits::kMaxTotalBytes) return "zip entries are too large";
    return std::string();
  };
  // Then the directory as a whole ("damaged zip directory" where minizip could not walk it to its
  // end), and entries that share their data, which would inflate the same bytes again and again,
  // each within its own bounds.
  std::string const problem = safefile::zipLayoutProblem(*source_, zip, &checked_, sizes);
  if (!problem.empty()) refuse(path, problem);
}

void ProjectZip::read(std::map<std::string, std::vector<char>>& entries) {
  char const* path = path_.c_str();
  std::map<std::string, std::vector<char>> read;
  for (safefile::CheckedZipEntry const& entry : checked_) {
    if (read.count(entry.name)) refuse(path, "two zip entries named " + entry.name);
    switch (safefile::openCheckedEntry(zip_.zip, entry)) {
      case safefile::CheckedOpen::kOpened:
        break;
      case safefile::CheckedOpen::kDoesNotOpen:
        std::cerr << "Error reading zip entry; skipping";
        continue;
      case safefile::CheckedOpen::kChanged:
        refuse(path, "the zip file changed while it was read");
    }
    // Sized by the checked size; reading stops there.
    safefile::CheckedEntryReader reader(zip_.zip, entry);
    std::vector<char> bytes(static_cast<std::size_t>(entry.uncompressedSize));
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes.size()) {
      unsigned const want =
          static_cast<unsigned>(std::min<std::size_t>(bytes.size() - got, 1u << 30));
      int const n = reader.read(bytes.data() + got, want);
      if (n <= 0) {
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // One byte more must not come (an entry longer than declared is damaged); the checksum is
    // tested when the entry is closed after being read to its end.
    char extra;
    if (ok && reader.read(&extra, 1) != 0) ok = false;
    if (reader.close() != UNZ_OK) ok = false;
    if (!ok) {
      std::cerr << "Error reading zip entry; skipping";
      continue;
    }
    read[entry.name] = std::move(bytes);
  }
  entries.swap(read);
}

void readZipFile(std::map<std::string, std::vector<char>>& entries, char const* path) {
  entries.clear();
  ProjectZip(path).read(entries);
}

int writeZipFile(char const* path, std::map<std::string, std::vector<char>> const& entries,
                 bool waitForReader) {
  // The archive goes through the replacement's descriptor, never reopened by name.
  std::unique_ptr<safefile::ReplacementFile> file = createReplacement(path, waitForReader);
  int fd = file->fd();
  zlib_filefunc64_def functions;
  safefile::fillFdFileFunctions(&functions, &fd);
  safefile::clearLastIoError();
  zipFile zip = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &functions);
  if (!zip) throwCreateError(path);
  bool ok = true;
  for (auto const& entry : entries) {
    zip_fileinfo info{};
    info.tmz_date = safefile::localZipTime();
    if (zipOpenNewFileInZip64(zip, entry.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION,
                              entry.second.size() >= 0xffffffffu) != ZIP_OK) {
      ok = false;
      break;
    }
    std::size_t done = 0;
    while (ok && done < entry.second.size()) {
      unsigned const n =
          static_cast<unsigned>(std::min<std::size_t>(entry.second.size() - done, 1u << 30));
      ok = zipWriteInFileInZip(zip, entry.second.data() + done, n) == ZIP_OK;
      done += n;
    }
    if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
    if (!ok) break;
  }
  if (zipClose(zip, kArchiveComment) != ZIP_OK) ok = false;
  if (!ok) {
    int const error = safefile::lastIoError();
    throwWriteError(path, error != 0 ? error : EIO);
  }
  commitReplacement(*file, path);
  return 0;
}

}  // namespace LibWrenna
