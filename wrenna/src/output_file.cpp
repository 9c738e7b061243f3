#include "output_file.h"

#include <boost/throw_exception.hpp>
#include <system_error>

#include "safefile/replacement_stream.h"
#include "wrenna/io_error.h"

namespace LibWrenna {

void throwCreateError(std::string const& path) {
  boost::throw_exception(IOError(IOError::kOpenForWriteFailed, path));
}

void throwWriteError(std::string const& path, int error) {
  throwWriteError(path, std::error_code(error, std::generic_category()));
}

// The code's own message: safefile's explanation when its check after the rename failed.
void throwWriteError(std::string const& path, std::error_code const& error) {
  boost::throw_exception(IOError(IOError::kOpenForWriteFailed, path + ": " + error.message()));
}

namespace {

// What `step` returns; a system error it throws becomes the write error naming `path`.
template <class Step>
auto orWriteError(std::string const& path, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (std::system_error const& e) {
    throwWriteError(path, e.code());
  }
}

// What `step` returns; a system error it throws becomes the creation error of `path`.
template <class Step>
auto orCreateError(std::string const& path, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (std::system_error const&) {
    throwCreateError(path);
  }
}

}  // namespace

namespace {

safefile::InPlace inPlace(bool waitForReader) {
  return waitForReader ? safefile::InPlace::WaitForReader : safefile::InPlace::NoWaitForReader;
}

}  // namespace

std::unique_ptr<safefile::ReplacementFile> createReplacement(std::string const& path,
                                                             bool waitForReader) {
  return orCreateError(path, [&] {
    return std::make_unique<safefile::ReplacementFile>(path, safefile::Access::Seekable,
                                                       inPlace(waitForReader));
  });
}

void commitReplacement(safefile::ReplacementFile& file, std::string const& path) {
  orWriteError(path, [&] { file.commit(); });
}

void writeReplacing(std::string const& path, bool waitForReader,
                    std::function<void(std::ostream&)> const& write) {
  auto out = orCreateError(path, [&] {
    return std::make_unique<safefile::ReplacementStream>(path, inPlace(waitForReader));
  });
  try {
    write(*out);
  } catch (IOError const&) {
    // A writer that found its stream failed: the commit refuses it below, with the reason.
    if (*out) throw;
  }
  orWriteError(path, [&] { out->commit(); });
}

}  // namespace LibWrenna
