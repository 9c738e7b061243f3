#include "safefile/replacement_stream.h"

#include <unistd.h>

#include <cerrno>
#include <streambuf>
#include <system_error>
#include <vector>

#include "safefile/replacement_file.h"

namespace safefile {

class ReplacementStream::Buffer : public std::streambuf {
 public:
  Buffer(std::string const& target, InPlace inPlace, Limits limits)
      : file(target, Access::Sequential, inPlace, std::move(limits)), space(1 << 16) {
    setp(space.data(), space.data() + space.size());
  }

  // The stream catches what these throw and sets its badbit, rethrowing it only to a stream that
  // asked for exceptions.
  int sync() override {
    drainOrThrow();
    return 0;
  }

  int_type overflow(int_type c) override {
    drainOrThrow();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  // Writes what is buffered; false, keeping the first failure's error, when that fails.
  bool drain() noexcept {
    if (error) return false;
    try {
      file.write(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    } catch (std::system_error const& e) {
      error = e.code();
      return false;
    }
    setp(space.data(), space.data() + space.size());
    return true;
  }

  void drainOrThrow() {
    if (!drain()) throw std::system_error(error, "cannot write " + file.target());
  }

  ReplacementFile file;
  std::vector<char> space;
  std::error_code error;
};

ReplacementStream::ReplacementStream(std::string const& target, InPlace inPlace, Limits limits)
    : std::ostream(nullptr), buffer_(std::make_unique<Buffer>(target, inPlace, std::move(limits))) {
  rdbuf(buffer_.get());
}

ReplacementStream::~ReplacementStream() {
  // Letting the buffer go sets badbit, which must not throw here.
  exceptions(std::ios::goodbit);
  rdbuf(nullptr);
}

void ReplacementStream::commit() { commit(std::function<bool()>()); }

bool ReplacementStream::commit(std::function<bool()> const& proceed) {
  flush();
  // A stream that failed, for whatever reason, holds an incomplete file.
  if (buffer_->error || fail() || !buffer_->drain()) {
    std::error_code const error =
        buffer_->error ? buffer_->error : std::error_code(EIO, std::generic_category());
    buffer_->file.discard();
    throw std::system_error(error, "cannot write " + buffer_->file.target());
  }
  return buffer_->file.commit(proceed);
}

}  // namespace safefile
