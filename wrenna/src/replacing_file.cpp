/*
 * Creates an empty file under a random name next to the target, leaves the filling to a writer
 * that opens it by name, then syncs and renames it. A non-empty temp_ means there is still a file
 * to remove, so it is set after creation succeeds and cleared after the rename.
 */
#include "replacing_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "wrenna/io_error.h"

namespace LibWrenna {

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    std::string const name = target_ + suffix;
    // 0666 lets the umask decide, as for any file the user creates.
    int const fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      temp_ = name;
      return;
    }
    // Only a name already taken is worth another draw.
    if (errno != EEXIST) break;
  }
  boost::throw_exception(IOError(IOError::kOpenForWriteFailed, target_));
}

ReplacingFile::~ReplacingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void ReplacingFile::commit() {
  int const fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  // The descriptor is closed even when fsync failed.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp_.c_str(), target_.c_str()) != 0)
    boost::throw_exception(IOError(IOError::kOpenForWriteFailed, target_));
  temp_.clear();
}

}  // namespace LibWrenna
