// What libgarvel exports: the library is built with hidden symbols, so every public class and
// function is marked. Exception classes and the interfaces callers implement must be exported for
// their type information to be one across shared libraries (a catch by type would miss otherwise).
#ifndef GARVEL_EXPORT_H
#define GARVEL_EXPORT_H

#define GARVEL_EXPORT __attribute__((visibility("default")))

#endif  // GARVEL_EXPORT_H
