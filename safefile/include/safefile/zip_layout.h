// Where a zip archive's central directory places its entries, checked before any entry is
// inflated. A reader bounds each entry by its declared sizes, but nothing in the format stops two
// central entries from pointing at the same local header, so ten entries over one megabyte of
// deflated data inflate it ten times over. Each entry's local header and data must lie apart from
// every other's and from the central directory; then every byte of the archive is inflated at
// most once, and a bound on each entry's deflate ratio bounds the whole archive.
#ifndef SAFEFILE_ZIP_LAYOUT_H
#define SAFEFILE_ZIP_LAYOUT_H

#include <string>

namespace safefile {

// Why the entries of the zip archive on fd cannot be read apart, or an empty text when they can:
// "zip entries A and B share their data" (their local headers and data overlap),
// "zip entry A overlaps the zip directory", "zip entries declare more compressed data than the
// archive holds", "damaged zip directory" (the directory cannot be walked whole). Reads with
// pread, so fd's offset does not move. An entry whose compressed size alone exceeds the archive,
// or whose local header cannot be read, is never inflated whole and is left to the caller, which
// refuses it on its own.
std::string zipLayoutProblem(int fd);

}  // namespace safefile

#endif
