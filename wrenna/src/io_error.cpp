/*
 * Carries a failure's type and text on top of std::runtime_error, whose own message is just the
 * fixed word IOError.
 */
#include "wrenna/io_error.h"

namespace LibWrenna {

IOError::IOError(Type type, std::string const& text)
    : std::runtime_error("IOError"), type_(type), text_(text) {}

std::string IOError::typeString() const {
  // Switching on the integer lets a value that matches no case reach the text after the switch.
  switch (static_cast<std::int32_t>(type_)) {
    case kOpenForReadFailed:
      return "kOpenForReadFailed";
    case kOpenForWriteFailed:
      return "kOpenForWriteFailed";
    case kInvalidExportFormat:
      return "kInvalidExportFormat";
    case kZipFileEmpty:
      return "kZipFileEmpty";
    case kThingManifestMissing:
      return "kThingManifestMissing";
    case kThingManifestParseFailed:
      return "kThingManifestParseFailed";
    case kOpenMeshWriteError:
      return "kOpenMeshWriteError";
  }
  return "Invalid IOError::Type";
}

std::string IOError::formattedString() const {
  // The text is put between the quotes unescaped.
  return "LibWrenna::IOError(" + typeString() + ", \"" + text_ + "\")";
}

}  // namespace LibWrenna
