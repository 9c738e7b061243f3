// The writer streams the toolpath and the metadata into their entries in chunks, so memory does
// not grow with the toolpath, and checks every zip library result. A preview is read whole before
// its entry is begun: one that cannot be read is then simply absent. The archive is built in an
// unnamed file in the output's folder (same file system, so the final rename is atomic) and put
// over the output only when the print file is complete; a failure, or a kill, leaves nothing
// behind. An output that is a device or a FIFO is never replaced: the archive is built in an
// unnamed scratch file and copied into it in order once complete, never waiting for its reader for
// ever unless the caller is a program that asked to; so are its lines on the standard output.
// Reading the toolpath before the output is replaced also makes an output path equal to an input
// path safe. Inputs are opened without waiting for a writer (safefile::SourceFile), so a FIFO given
// as an input never holds zip() for good.
#include "podlinket/podlinket_writer.h"

#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "podlinket/config.h"
#include "safefile/replacement_file.h"
#include "safefile/source_file.h"
#include "safefile/standard_output_stream.h"
#include "safefile/zip_descriptor.h"

namespace LibPodlinket {
namespace {

const char kArchiveComment[] = "Palvorin file";
// Entry data and offsets are 32-bit: no zip64 records are ever written.
constexpr uint64_t kMaxEntrySize = 0xFFFFFFFFull;
constexpr size_t kChunkSize = 1 << 20;

// The writer's lines, each one line on the standard output, then a flush. A command-line
// program's writer (waitForReader) prints through std::cout, which the program checks
// (safefile::watchStandardOutput) and which may wait as any program's output does. Any other
// writer runs inside its caller's process and prints through a safefile::StandardOutputStream: a
// reader that takes nothing ends the line's write at the stall limit, and once a line is lost the
// later ones are dropped at once. The lines tell what happened; zip()'s answer is the print file's
// own, so a caller whose standard output is closed or gone still gets its file.
class Lines {
 public:
  explicit Lines(bool waitForReader) {
    if (!waitForReader) bounded_.emplace();
  }
  void say(std::string const& line) {
    std::ostream& out = bounded_ ? *bounded_ : std::cout;
    out << line << std::endl;
  }

 private:
  std::optional<safefile::StandardOutputStream> bounded_;
};

bool endsWith(std::string const& text, std::string const& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ": <the system's reason>" for the last failed read or write of the archive, else nothing.
std::string ioReason() {
  int error = safefile::lastIoError();
  return error != 0 ? std::strerror(error) : std::string();
}

std::string withReason(std::string const& message, std::string const& reason) {
  return reason.empty() ? message : message + ": " + reason;
}

// Outcome of adding one source file.
enum class Added {
  kYes,
  kUnreadable,   // the source is missing, a directory, or cannot be opened or read
  kTooLarge,     // the source is 4 GiB or larger; its line is already printed
  kWriteFailed,  // the archive could not be written; see Archive::writeReason()
};

// The archive being written into its replacement file: unnamed until it is complete, so a run
// that fails or is killed leaves nothing beside the output.
class Archive {
 public:
  Archive(std::string const& outputPath, bool waitForReader, Lines& lines)
      : output_(outputPath), waitForReader_(waitForReader), lines_(lines) {}
  ~Archive() { discard(); }

  bool create() {
    try {
      // Written at offsets: a device or a FIFO at the output gets the archive in order on commit.
      file_ = std::make_unique<safefile::ReplacementFile>(
          output_, safefile::Access::Seekable,
          waitForReader_ ? safefile::InPlace::WaitForReader : safefile::InPlace::NoWaitForReader);
    } catch (std::system_error const& e) {
      // safefile's text names the output and the system's reason ("cannot write PATH:
      // Permission denied"), as every other writer of ours reports it.
      lines_.say(std::string("ERROR: ") + e.what());
      return false;
    }
    fd_ = file_->fd();
    zlib_filefunc64_def functions;
    safefile::fillFdFileFunctions(&functions, &fd_);
    safefile::clearLastIoError();
    // The name is not used: every access goes through the descriptor.
    zip_ = zipOpen2_64(output_.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (zip_ == nullptr) lines_.say(withReason("ERROR: could not write " + output_, ioReason()));
    return zip_ != nullptr;
  }

  // Adds sourcePath as entryName, deflated at the default level (compress) or at level 0.
  // With `whole`, the source is read completely before its entry is begun, so a source that fails
  // to read leaves no entry behind and the archive can go on; otherwise it is streamed in chunks
  // and a read failure leaves a partial entry (the caller then gives up the archive).
  Added add(std::string const& entryName, std::string const& sourcePath, bool compress,
            bool whole) {
    safefile::clearLastIoError();
    writeReason_.clear();
    // Read inside the caller's process: a FIFO that no process writes is unreadable at once, and
    // one whose writer sends nothing for the stall limit is unreadable then, unless the writer
    // belongs to a command-line program, whose inputs wait for their writer as any program's do.
    std::optional<safefile::SourceFile> source;
    try {
      source.emplace(sourcePath, safefile::Limits{waitForReader_ ? std::chrono::milliseconds(0)
                                                                 : safefile::kStallLimit,
                                                  {}});
    } catch (std::system_error const&) {
      return Added::kUnreadable;  // missing, a directory, or not to be opened
    }
    if (source->regular() && source->size() >= kMaxEntrySize) return tooLarge(sourcePath);

    if (whole) {
      buffer_.clear();
      if (source->regular()) buffer_.reserve(static_cast<size_t>(source->size()) + kChunkSize);
      for (;;) {
        size_t used = buffer_.size();
        buffer_.resize(used + kChunkSize);
        ssize_t n = readSome(*source, buffer_.data() + used, kChunkSize);
        buffer_.resize(used + static_cast<size_t>(n > 0 ? n : 0));
        if (n < 0) return Added::kUnreadable;
        if (n == 0) break;
        if (buffer_.size() >= kMaxEntrySize) return tooLarge(sourcePath);  // grew while read
      }
    }

    if (!beginEntry(entryName, compress)) return writeFailed();
    if (whole) {
      for (size_t done = 0; done < buffer_.size(); done += kChunkSize) {
        size_t n = std::min(kChunkSize, buffer_.size() - done);
        if (zipWriteInFileInZip(zip_, buffer_.data() + done, static_cast<unsigned>(n)) != ZIP_OK)
          return writeFailed();
      }
    } else {
      buffer_.resize(kChunkSize);
      uint64_t total = 0;
      for (;;) {
        ssize_t n = readSome(*source, buffer_.data(), buffer_.size());
        if (n < 0) {
          zipCloseFileInZip(zip_);
          return Added::kUnreadable;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total >= kMaxEntrySize) {  // a source that grew while being read
          zipCloseFileInZip(zip_);
          return tooLarge(sourcePath);
        }
        if (zipWriteInFileInZip(zip_, buffer_.data(), static_cast<unsigned>(n)) != ZIP_OK)
          return writeFailed();
      }
    }
    if (zipCloseFileInZip(zip_) != ZIP_OK) return writeFailed();
    return Added::kYes;
  }

  // The system's reason for the last kWriteFailed, empty if it gave none.
  std::string const& writeReason() const { return writeReason_; }

  // Finishes the archive and moves it over the output. False leaves the output as it was, with the
  // reason in `reason` when the system gave one.
  bool commit(std::string& reason) {
    safefile::clearLastIoError();
    int closed = zipClose(zip_, kArchiveComment);
    zip_ = nullptr;
    if (closed != ZIP_OK) {
      reason = ioReason();
      return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) >= kMaxEntrySize) {
      lines_.say("ERROR: the print file would be 4 GiB or larger");
      return false;
    }
    try {
      file_->commit();
    } catch (std::system_error const& e) {
      reason = e.code().message();
      return false;
    }
    file_.reset();
    fd_ = -1;
    return true;
  }

 private:
  // The bytes read, 0 at the end, -1 when the source cannot be read (its writer's silence too).
  static ssize_t readSome(safefile::SourceFile& source, char* data, size_t size) {
    try {
      return static_cast<ssize_t>(source.read(data, size));
    } catch (std::system_error const&) {
      return -1;
    }
  }

  bool beginEntry(std::string const& entryName, bool compress) {
    zip_fileinfo info{};
    info.tmz_date = safefile::localZipTime();
    int level = compress ? Z_DEFAULT_COMPRESSION : 0;
    return zipOpenNewFileInZip3(zip_, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, 0) == ZIP_OK;
  }

  Added tooLarge(std::string const& sourcePath) {
    lines_.say("ERROR: " + sourcePath + " is 4 GiB or larger");
    return Added::kTooLarge;
  }

  Added writeFailed() {
    writeReason_ = ioReason();
    return Added::kWriteFailed;
  }

  void discard() {
    if (zip_) zipClose(zip_, kArchiveComment);
    zip_ = nullptr;
    file_.reset();
    fd_ = -1;
  }

  std::string output_;
  bool waitForReader_;
  Lines& lines_;
  std::unique_ptr<safefile::ReplacementFile> file_;
  int fd_ = -1;
  zipFile zip_ = nullptr;
  std::vector<char> buffer_;
  std::string writeReason_;
};

struct Preview {
  const std::string* name;
  const char* message;
};

}  // namespace

class PodlinketWriter::Private {
 public:
  Private(std::string const& outputPath, bool waitForReader)
      : outputPath_(outputPath), waitForReader_(waitForReader) {}

  bool zip() const;

  std::string outputPath_;
  bool waitForReader_;
  std::string metadataPath_;
  std::string toolpathPath_;
  std::string thumbnailDirectory_;
};

bool PodlinketWriter::Private::zip() const {
  Lines lines(waitForReader_);
  if (toolpathPath_.empty()) {
    lines.say("ERROR: No toolpath file");
    return false;
  }
  // A toolpath that cannot be read ends the run without a line of its own, as it always has; an
  // output that cannot be created and a failed write of the archive say why.
  Archive archive(outputPath_, waitForReader_, lines);
  if (!archive.create()) return false;
  auto writeError = [&] {
    lines.say(withReason("ERROR: could not write " + outputPath_, archive.writeReason()));
    return false;
  };

  const std::string& toolpathEntry = endsWith(toolpathPath_, ".gcode")
                                         ? Config::kGcodeToolpathFilename
                                         : Config::kJsonToolpathFilename;
  switch (archive.add(toolpathEntry, toolpathPath_, true, false)) {
    case Added::kYes:
      break;
    case Added::kWriteFailed:
      return writeError();
    case Added::kUnreadable:
    case Added::kTooLarge:
      return false;
  }

  if (metadataPath_.empty()) {
    lines.say("WARNING: skipping metadata, not specified");
  } else {
    switch (archive.add(Config::kMetadataFilename, metadataPath_, false, false)) {
      case Added::kYes:
        break;
      case Added::kWriteFailed:
        return writeError();
      case Added::kUnreadable:
        lines.say("ERROR: could not add metadata");
        return false;
      case Added::kTooLarge:
        return false;
    }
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
      // A preview that cannot be opened or read is absent, like a missing one, and the count
      // decides. A failed write of the archive is not: the count could hide a preview that was
      // lost on the way out (a full disk), so it ends the run with its own line.
      switch (archive.add(*preview.name, thumbnailDirectory_ + "/" + *preview.name, false, true)) {
        case Added::kYes:
          lines.say(preview.message);
          ++count;
          if (preview.name == &Config::kSmallSquareThumbnailFilename) square = true;
          break;
        case Added::kUnreadable:
          break;
        case Added::kWriteFailed:
          return writeError();
        case Added::kTooLarge:
          return false;
      }
    }
    if (square && count != 4) {
      lines.say("ERROR: Expected to add 4 thumbnail images; got " + std::to_string(count) + ".");
      return false;
    }
    if (!square && count != 6) {
      lines.say("ERROR: Expected to add 6 thumbnail images; got " + std::to_string(count) + ".");
      return false;
    }
  }

  std::string reason;
  if (!archive.commit(reason)) {
    lines.say(withReason("ERROR: could not write " + outputPath_, reason));
    return false;
  }
  return true;
}

PodlinketWriter::PodlinketWriter(std::string const& outputPath, bool waitForReader)
    : d_(new Private(outputPath, waitForReader)) {}
PodlinketWriter::~PodlinketWriter() = default;
void PodlinketWriter::setToolpathFile(std::string const& path) { d_->toolpathPath_ = path; }
void PodlinketWriter::setMetadataFile(std::string const& path) { d_->metadataPath_ = path; }
void PodlinketWriter::setThumbnailDirectory(std::string const& path) {
  d_->thumbnailDirectory_ = path;
}
bool PodlinketWriter::zip() { return d_->zip(); }

}  // namespace LibPodlinket
