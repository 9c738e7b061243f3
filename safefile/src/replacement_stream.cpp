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
  explicit Buffer(std::string const& target) : file(target), space(1 << 16) {
    setp(space.data(), space.data() + space.size());
  }

  int sync() override { return drain() ? 0 : -1; }

  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  bool drain() {
    if (error != 0) return false;
    try {
      writeAll(file.fd(), pbase(), static_cast<std::size_t>(pptr() - pbase()), "write");
    } catch (std::system_error const& e) {
      error = e.code().value();
      return false;
    }
    setp(space.data(), space.data() + space.size());
    return true;
  }

  ReplacementFile file;
  std::vector<char> space;
  int error = 0;
};

ReplacementStream::ReplacementStream(std::string const& target)
    : std::ostream(nullptr), buffer_(std::make_unique<Buffer>(target)) {
  rdbuf(buffer_.get());
}

ReplacementStream::~ReplacementStream() { rdbuf(nullptr); }

void ReplacementStream::commit() { commit(std::function<bool()>()); }

bool ReplacementStream::commit(std::function<bool()> const& proceed) {
  flush();
  // A stream that failed, for whatever reason, holds an incomplete file.
  if (buffer_->error != 0 || fail() || !buffer_->drain()) {
    int error = buffer_->error != 0 ? buffer_->error : EIO;
    buffer_->file.discard();
    throw std::system_error(error, std::generic_category(),
                            "cannot write " + buffer_->file.target());
  }
  return buffer_->file.commit(proceed);
}

}  // namespace safefile
