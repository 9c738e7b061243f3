// What libtelmora exports: the library is built with hidden symbols, so every public class and
// function is marked. Exception classes and the interfaces callers implement must be exported for
// their type information to be one across shared libraries (a catch by type would miss otherwise).
#ifndef TELMORA_EXPORT_H
#define TELMORA_EXPORT_H

#define TELMORA_EXPORT __attribute__((visibility("default")))
// The private parts that exported classes declare (their implementation classes) stay inside.
#define TELMORA_HIDDEN __attribute__((visibility("hidden")))

#endif  // TELMORA_EXPORT_H
