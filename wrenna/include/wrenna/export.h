// What libwrenna exports: the library is built with hidden symbols, so every public class and
// function is marked. Exception classes and the interfaces callers implement must be exported for
// their type information to be one across shared libraries (a catch by type would miss otherwise).
#ifndef WRENNA_EXPORT_H
#define WRENNA_EXPORT_H

#define WRENNA_EXPORT __attribute__((visibility("default")))
// The private parts that exported classes declare (their implementation classes) stay inside.
#define WRENNA_HIDDEN __attribute__((visibility("hidden")))

#endif  // WRENNA_EXPORT_H
