#include "output_file.h"

#include <boost/throw_exception.hpp>
#include <system_error>

#include "safefile/replacement_stream.h"
#include "wrenna/io_error.h"

namespace LibWrenna {

void throwWriteError(std::string const& path, int error) {
  boost::throw_exception(
      IOError(IOError::kOpenForWriteFailed, path + ": " + std::generic_category().message(error)));
}

std::unique_ptr<safefile::ReplacementFile> createReplacement(std::string const& path) {
  try {
    return std::make_unique<safefile::ReplacementFile>(path);
  } catch (std::system_error const& e) {
    throwWriteError(path, e.code().value());
  }
}

void commitReplacement(safefile::ReplacementFile& file, std::string const& path) {
  try {
    file.commit();
  } catch (std::system_error const& e) {
    throwWriteError(path, e.code().value());
  }
}

void writeReplacing(std::string const& path, std::function<void(std::ostream&)> const& write) {
  std::unique_ptr<safefile::ReplacementStream> out;
  try {
    out = std::make_unique<safefile::ReplacementStream>(path);
  } catch (std::system_error const& e) {
    throwWriteError(path, e.code().value());
  }
  try {
    write(*out);
  } catch (IOError const&) {
    // A writer that found its stream failed: the commit refuses it below, with the reason.
    if (*out) throw;
  }
  try {
    out->commit();
  } catch (std::system_error const& e) {
    throwWriteError(path, e.code().value());
  }
}

}  // namespace LibWrenna
