#include "safefile/standard_output_stream.h"

#include <fcntl.h>
#include <stdio_ext.h>

#include <cstdio>
#include <streambuf>
#include <string>
#include <utility>

#include "no_sigpipe.h"

namespace safefile {

class StandardOutputStream::Buffer : public std::streambuf {
 public:
  explicit Buffer(Limits limits) : limits_(std::move(limits)) {}
  ~Buffer() override { sync(); }

  std::error_code error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (error_) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(char const* s, std::streamsize n) override {
    if (error_) return 0;
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

  int sync() override {
    if (error_) return -1;
    if (text_.empty()) return 0;
    try {
      if (!file_) open();
      handOnCallersOutput();
      file_->write(text_.data(), text_.size());
      text_.clear();
      return 0;
    } catch (std::system_error const& e) {
      error_ = e.code();
    }
    text_.clear();
    file_.reset();
    return -1;
  }

 private:
  void open() {
    // A descriptor open for reading only names a file that ReplacementFile would replace: that is
    // no standard output to write.
    int const flags = ::fcntl(1, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
      throw std::system_error(EBADF, std::generic_category(), "cannot write /dev/stdout");
    file_ = std::make_unique<ReplacementFile>("/dev/stdout", Access::Sequential,
                                              InPlace::NoWaitForReader, limits_);
    if (!file_->writesInPlace()) {
      file_.reset();  // descriptor 1 changed under us; nothing was written
      throw std::system_error(EBADF, std::generic_category(), "cannot write /dev/stdout");
    }
  }

  // The caller's own buffered output goes first, so that its order with ours stays as it was when
  // both went through `stdout`. fflush() takes stdout's lock and writes as the caller's stdout
  // writes, blocking: that wait is for the caller's own output, which it would wait for at exit
  // anyway, and it is taken only when stdout holds something (__fpending, which takes no lock).
  // A caller whose stdout holds nothing, the usual case, never waits on it, and our own text never
  // goes through stdout, so no wait of ours is without end. A reader that has gone fails that
  // flush (stdout's error flag) without a SIGPIPE raised from inside the writer: it is held back
  // on this thread, and taken back if this flush raised it.
  static void handOnCallersOutput() {
    if (__fpending(stdout) == 0) return;
    detail::withoutSigpipe([] { return std::fflush(stdout); });
  }

  Limits limits_;
  std::unique_ptr<ReplacementFile> file_;
  std::string text_;
  std::error_code error_;
};

StandardOutputStream::StandardOutputStream(Limits limits)
    : std::ostream(nullptr), buffer_(std::make_unique<Buffer>(std::move(limits))) {
  rdbuf(buffer_.get());
}

StandardOutputStream::~StandardOutputStream() = default;

std::error_code StandardOutputStream::error() const { return buffer_->error(); }

}  // namespace safefile
