// The file-open shim: opens files named by UTF-8 paths, so callers never call fopen directly.
// Both functions run on the caller's thread and keep no state.
#ifndef TARVISH_TARVISH_H
#define TARVISH_TARVISH_H

#include <stdio.h>

// The library is built with hidden symbols; these are what it exports.
#define TARVISH_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

// Opens the file at the UTF-8 path with the C library mode (e.g. "rb"). Returns the stream, which
// the caller closes with fclose, or NULL with errno set by fopen.
TARVISH_EXPORT FILE* hacked_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}

// UTF-8 to wide text, one wide character per code point. Invalid and truncated sequences are
// left out of the result; never throws for bad input.
TARVISH_EXPORT std::wstring widen(std::string text);
#endif

#endif
