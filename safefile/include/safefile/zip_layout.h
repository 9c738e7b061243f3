// Where a zip archive's central directory places its entries, checked before any entry is
// inflated. A reader bounds each entry by its declared sizes, but nothing in the format stops two
// central entries from pointing at the same local header, so ten entries over one megabyte of
// deflated data inflate it ten times over. Each entry's local header and data must lie apart from
// every other's and from the central directory; then every byte of the archive is inflated at
// most once, and a bound on each entry's deflate ratio bounds the whole archive.
//
// The check judges the entries of the reader's own minizip handle, with the sizes and the places
// minizip itself gives them, so that the spans judged are the spans minizip inflates: an archive
// may hold more than one directory, and any other reading of it might pick another. It hands the
// reader the entries as it judged them, and the reader opens each one through openCheckedEntry,
// which refuses an entry that minizip now reports otherwise: a file rewritten in place after the
// check is never read from its new directory.
#ifndef SAFEFILE_ZIP_LAYOUT_H
#define SAFEFILE_ZIP_LAYOUT_H

#include <minizip/unzip.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "safefile/zip_descriptor.h"

namespace safefile {

// An entry as the layout check found it: where minizip finds it again, what its central header
// declared, and where its data starts in the file.
struct CheckedZipEntry {
  unz64_file_pos at{};  // for unzGoToFilePos64, on any handle of the same source
  std::string name;     // whole
  std::uint64_t compressedSize = 0, uncompressedSize = 0;
  std::uint64_t crc = 0;
  std::uint64_t method = 0;
  // unzGetCurrentFileZStreamPos64 once the entry was opened, counted from the start of the file;
  // -1 when its local header did not open.
  std::int64_t dataStart = -1;
  // The central header's fields whose 0xffffffff (0xffff for the disk) left their value to the
  // entry's zip64 extended information field (kZip64 bits). minizip reads none of them from it: the
  // sizes above are the field's, while minizip reports 4 GiB - 1.
  unsigned zip64 = 0;
  // Why an entry that would otherwise open cannot be read, for the reader's refusal of it: its
  // zip64 field is damaged, or holds its compressed size or the place of its local header, which
  // minizip would take as 0xffffffff. Empty for every other entry.
  std::string unreadable;
};

constexpr unsigned kZip64Uncompressed = 1, kZip64Compressed = 2, kZip64Offset = 4, kZip64Disk = 8;

// Why the entries of `zip`, a handle opened by `source`, cannot be read apart, or an empty text
// when they can: "zip entries A and B share their data" (their local headers and data overlap;
// named in directory order), "zip entry A overlaps the zip directory" (the central headers minizip
// reads), "zip entries declare more compressed data than the archive holds", "damaged zip
// directory" (minizip cannot walk the directory to its end; an end record counting 0xffff entries
// ends where the records after the directory begin). An entry whose compressed size alone
// exceeds the archive, or whose local header minizip does not open, is never inflated whole and
// is left to the caller, which refuses it on its own. Moves the handle's current entry and leaves
// no entry open.
//
// `entries`, when given, receives every entry minizip listed, in directory order, as far as it
// could walk (all of them unless the directory is damaged), each opened once on the way: the
// reader checks its declared sizes on these and reads only these, through openCheckedEntry.
// `vet`, when given, is asked about each entry as soon as its central header is read, before its
// local header is opened (dataStart is not yet known): a non-empty answer ends the walk and is the
// problem returned (`entries` then holds the entries before it), so that a reader refuses an entry
// on its declared sizes before anything else.
using ZipEntryVet = std::function<std::string(CheckedZipEntry const&)>;
std::string zipLayoutProblem(ZipSource& source, unzFile zip,
                             std::vector<CheckedZipEntry>* entries = nullptr,
                             ZipEntryVet const& vet = nullptr);

enum class CheckedOpen {
  kOpened,       // the entry is the current one of the handle and open, as checked
  kDoesNotOpen,  // as checked: its local header did not open then, its method is neither
                 // stored nor deflate, or it declares no bytes but a CRC-32 that no bytes have
                 // (nothing is opened now)
  kChanged,      // minizip reports it otherwise than the check found it: the file changed (or can
                 // no longer be read); nothing is opened
};

// Goes to `entry` on `zip` (a handle of the source whose check listed it), compares what minizip
// reports there now (name, sizes, CRC-32, method, and once unzOpenCurrentFile has opened it, where
// its data starts) with the entry as checked, and leaves it open only when all agree and its
// method is one minizip inflates and checks (stored or deflate), it is not encrypted, nothing
// makes it unreadable, and it does not declare 0 bytes with a CRC-32 other than 0 (the data of
// such an entry is there, its size lost). The caller reads it through a CheckedEntryReader, at most
// entry.uncompressedSize bytes, whose close then tests the CRC-32 that was checked.
CheckedOpen openCheckedEntry(unzFile zip, CheckedZipEntry const& entry);

// Reads the entry that openCheckedEntry left open on `zip`. minizip tests the CRC-32 when the entry
// is closed after the last byte of the size it read itself; for an entry whose inflated size only
// its zip64 field holds, minizip counts down from 4 GiB - 1 and never gets there, so this reader
// tests the CRC-32 of those itself.
class CheckedEntryReader {
 public:
  CheckedEntryReader() = default;
  CheckedEntryReader(unzFile zip, CheckedZipEntry const& entry);

  // unzReadCurrentFile: the count read, 0 at the end of the entry's data, negative on an error.
  int read(void* buffer, unsigned n);
  // unzCloseCurrentFile's answer, or UNZ_CRCERROR where this reader's own test of an entry read
  // to its checked size fails.
  int close();

 private:
  unzFile zip_ = nullptr;
  bool ownCrc_ = false;
  std::uint64_t size_ = 0, read_ = 0;
  std::uint64_t expectedCrc_ = 0;
  unsigned long crc_ = 0;
};

}  // namespace safefile

#endif
