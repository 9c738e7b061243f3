// The writer streams each source file into its entry in chunks, so memory does not grow with the
// toolpath, and checks every zip library result. The archive is built in a temporary file created
// beside the output (same file system, so the final rename is atomic) and renamed over the output
// only when the print file is complete; on any failure the temporary file is removed. Reading the
// toolpath before the output is replaced also makes an output path equal to an input path safe.
#include "podlinket/podlinket_writer.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/zip.h>
#include <zlib.h>

#include "fd_io.h"
#include "podlinket/config.h"

namespace LibPodlinket {
namespace {

const char kArchiveComment[] = "Palvorin file";
// Entry data and offsets are 32-bit: no zip64 records are ever written.
constexpr uint64_t kMaxEntrySize = 0xFFFFFFFFull;
constexpr size_t kChunkSize = 1 << 20;

void say(std::string const& line) { std::cout << line << std::endl; }

bool endsWith(std::string const& text, std::string const& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Outcome of adding one source file.
enum class Added { kYes, kAbsent, kFailed };

// The archive being written into its temporary file.
class Archive {
 public:
  explicit Archive(std::string const& outputPath) : output_(outputPath) {}
  ~Archive() { discard(); }

  bool create() {
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
      temp_ = output_ + suffix;
      // 0666 lets the umask decide, as for any file the user creates.
      fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
    zlib_filefunc64_def functions;
    detail::fillFdFileFunctions(&functions, &fd_);
    zip_ = zipOpen2_64(temp_.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    return zip_ != nullptr;
  }

  // Adds sourcePath as entryName, deflated at the default level (compress) or at level 0.
  // kAbsent when the source does not exist (or is a directory), kFailed on any other failure.
  Added add(std::string const& entryName, std::string const& sourcePath, bool compress) {
    Fd source;
    source.fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? Added::kAbsent : Added::kFailed;
    struct stat st;
    if (::fstat(source.fd, &st) != 0) return Added::kFailed;
    if (S_ISDIR(st.st_mode)) return Added::kAbsent;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kMaxEntrySize) {
      say("ERROR: " + sourcePath + " is 4 GiB or larger");
      return Added::kFailed;
    }

    zip_fileinfo info{};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);

    int level = compress ? Z_DEFAULT_COMPRESSION : 0;
    if (zipOpenNewFileInZip3(zip_, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                             Z_DEFLATED, level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                             nullptr, 0) != ZIP_OK)
      return Added::kFailed;

    buffer_.resize(kChunkSize);
    uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(source.fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zipCloseFileInZip(zip_);
        return Added::kFailed;
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      if (total >= kMaxEntrySize) {  // a source that grew while being read
        say("ERROR: " + sourcePath + " is 4 GiB or larger");
        zipCloseFileInZip(zip_);
        return Added::kFailed;
      }
      if (zipWriteInFileInZip(zip_, buffer_.data(), static_cast<unsigned>(n)) != ZIP_OK) {
        zipCloseFileInZip(zip_);
        return Added::kFailed;
      }
    }
    return zipCloseFileInZip(zip_) == ZIP_OK ? Added::kYes : Added::kFailed;
  }

  // Finishes the archive and moves it over the output. False leaves the output as it was.
  bool commit() {
    int closed = zipClose(zip_, kArchiveComment);
    zip_ = nullptr;
    if (closed != ZIP_OK) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) >= kMaxEntrySize) {
      say("ERROR: the print file would be 4 GiB or larger");
      return false;
    }
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return false;
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), output_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }

 private:
  void discard() {
    if (zip_) zipClose(zip_, kArchiveComment);
    zip_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  std::string output_;
  std::string temp_;
  int fd_ = -1;
  zipFile zip_ = nullptr;
  std::vector<char> buffer_;
};

struct Preview {
  const std::string* name;
  const char* message;
};

}  // namespace

class PodlinketWriter::Private {
 public:
  explicit Private(std::string const& outputPath) : outputPath_(outputPath) {}

  bool zip() const;

  std::string outputPath_;
  std::string metadataPath_;
  std::string toolpathPath_;
  std::string thumbnailDirectory_;
};

bool PodlinketWriter::Private::zip() const {
  if (toolpathPath_.empty()) {
    say("ERROR: No toolpath file");
    return false;
  }
  Archive archive(outputPath_);
  if (!archive.create()) {
    say("ERROR: could not create " + outputPath_);
    return false;
  }

  const std::string& toolpathEntry =
      endsWith(toolpathPath_, ".gcode") ? Config::kGcodeToolpathFilename : Config::kJsonToolpathFilename;
  if (archive.add(toolpathEntry, toolpathPath_, true) != Added::kYes) {
    say("ERROR: could not add toolpath");
    return false;
  }

  if (metadataPath_.empty()) {
    say("WARNING: skipping metadata, not specified");
  } else if (archive.add(Config::kMetadataFilename, metadataPath_, false) != Added::kYes) {
    say("ERROR: could not add metadata");
    return false;
  }

  if (!thumbnailDirectory_.empty()) {
    static const Preview kPreviews[] = {
        {&Config::kIsometricSmallThumbnailFilename, "Adding small isometric thumbnail"},
        {&Config::kIsometricMediumThumbnailFilename, "Adding medium isometric thumbnail"},
        {&Config::kIsometricLargeThumbnailFilename, "Adding large isometric thumbnail"},
        {&Config::kSmallThumbnailFilename, "Adding small thumbnail"},
        {&Config::kMediumThumbnailFilename, "Adding medium thumbnail"},
        {&Config::kLargeThumbnailFilename, "Adding large thumbnail"},
        {&Config::kTamberolSmallThumbnailFilename, "Adding small thumbnail"},
        {&Config::kTamberolMediumThumbnailFilename, "Adding medium thumbnail"},
        {&Config::kTamberolLargeThumbnailFilename, "Adding large thumbnail"},
        {&Config::kSmallSquareThumbnailFilename, "Adding small square thumbnail"},
    };
    int count = 0;
    bool square = false;
    for (Preview const& preview : kPreviews) {
      Added added = archive.add(*preview.name, thumbnailDirectory_ + "/" + *preview.name, false);
      if (added == Added::kFailed) {
        say("ERROR: could not add thumbnail " + *preview.name);
        return false;
      }
      if (added == Added::kYes) {
        say(preview.message);
        ++count;
        if (preview.name == &Config::kSmallSquareThumbnailFilename) square = true;
      }
    }
    if (square && count != 4) {
      say("ERROR: Expected to add 4 thumbnail images; got " + std::to_string(count) + ".");
      return false;
    }
    if (!square && count != 6) {
      say("ERROR: Expected to add 6 thumbnail images; got " + std::to_string(count) + ".");
      return false;
    }
  }

  if (!archive.commit()) {
    say("ERROR: could not write " + outputPath_);
    return false;
  }
  return true;
}

PodlinketWriter::PodlinketWriter(std::string const& outputPath) : d_(new Private(outputPath)) {}
PodlinketWriter::~PodlinketWriter() = default;
void PodlinketWriter::setToolpathFile(std::string const& path) { d_->toolpathPath_ = path; }
void PodlinketWriter::setMetadataFile(std::string const& path) { d_->metadataPath_ = path; }
void PodlinketWriter::setThumbnailDirectory(std::string const& path) { d_->thumbnailDirectory_ = path; }
bool PodlinketWriter::zip() { return d_->zip(); }

}  // namespace LibPodlinket
