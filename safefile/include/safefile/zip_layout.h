// Where a zip archive's central directory places its entries, checked before any entry is
// inflated. A reader bounds each entry by its declared sizes, but nothing in the format stops two
// central entries from pointing at the same local header, so ten entries over one megabyte of
// deflated data inflate it ten times over. Each entry's local header and data must lie apart from
// every other's and from the central directory; then every byte of the archive is inflated at
// most once, and a bound on each entry's deflate ratio bounds the whole archive.
//
// The check judges the entries of the reader's own minizip handle, with the sizes and the places
// minizip itself gives them, so that the spans judged are the spans minizip inflates: an archive
// may hold more than one directory, and any other reading of it might pick another.
#ifndef SAFEFILE_ZIP_LAYOUT_H
#define SAFEFILE_ZIP_LAYOUT_H

#include <minizip/unzip.h>

#include <string>

#include "safefile/zip_descriptor.h"

namespace safefile {

// Why the entries of `zip`, a handle opened by `source`, cannot be read apart, or an empty text
// when they can: "zip entries A and B share their data" (their local headers and data overlap;
// named in directory order), "zip entry A overlaps the zip directory" (the central headers minizip
// reads), "zip entries declare more compressed data than the archive holds", "damaged zip
// directory" (minizip cannot walk the directory to its end). An entry whose compressed size alone
// exceeds the archive, or whose local header minizip does not open, is never inflated whole and
// is left to the caller, which refuses it on its own. Moves the handle's current entry and leaves
// no entry open.
std::string zipLayoutProblem(ZipSource& source, unzFile zip);

}  // namespace safefile

#endif
