// What libtracklet exports: the library is built with hidden symbols, so every public class and
// function is marked. Exception classes and the interfaces callers implement must be exported for
// their type information to be one across shared libraries (a catch by type would miss otherwise).
#ifndef TRACKLET_EXPORT_H
#define TRACKLET_EXPORT_H

#define TRACKLET_EXPORT __attribute__((visibility("default")))

#endif  // TRACKLET_EXPORT_H
