// What libkvl exports: the library is built with hidden symbols, so every public class and
// function is marked. The exception classes must be exported for their type information to be one
// across shared libraries (a catch by type in the addon would miss otherwise).
#ifndef KVL_EXPORT_H
#define KVL_EXPORT_H

#define KVL_EXPORT __attribute__((visibility("default")))
// The private parts of an exported class stay inside the library.
#define KVL_HIDDEN __attribute__((visibility("hidden")))

#endif  // KVL_EXPORT_H
