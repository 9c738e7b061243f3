#include "tarvish/tarvish.h"

#include <boost/locale/encoding_utf.hpp>

extern "C" FILE* hacked_fopen(const char* path, const char* mode) {
  // On this platform paths are bytes and UTF-8 is passed through unchanged.
  return fopen(path, mode);
}

std::wstring widen(std::string text) {
  return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
}
