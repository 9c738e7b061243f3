// What libpodlinket exports: the library is built with hidden symbols, so every public class and
// function is marked. Exception classes and the interfaces callers implement must be exported for
// their type information to be one across shared libraries (a catch by type would miss otherwise).
#ifndef PODLINKET_EXPORT_H
#define PODLINKET_EXPORT_H

#define PODLINKET_EXPORT __attribute__((visibility("default")))
// The private parts that exported classes declare (their implementation classes) stay inside.
#define PODLINKET_HIDDEN __attribute__((visibility("hidden")))

#endif  // PODLINKET_EXPORT_H
