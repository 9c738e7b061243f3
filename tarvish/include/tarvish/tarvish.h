// The file-open shim: opens files named by UTF-8 paths, so callers never call fopen directly.
// Both functions run on the caller's thread and keep no state.
#ifndef TARVISH_TARVISH_H
#define TARVISH_TARVISH_H

#include <stdio.h>

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

// Opens the file at the UTF-8 path with the C library mode (e.g. "rb"). Returns the stream, which
// the caller closes with fclose, or NULL with errno set by fopen.
FILE* hacked_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}

// UTF-8 to wide text, one wide character per code point. Invalid and truncated sequences are
// left out of the result; never throws for bad input.
std::wstring widen(std::string text);
#endif

#endif
