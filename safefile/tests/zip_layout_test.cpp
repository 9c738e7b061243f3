#include "safefile/zip_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "zip_bomb.h"

namespace {

class ZipLayout : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zip_layout_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string const& name) const { return (dir_ / name).string(); }
  std::string write(std::string const& name, std::string const& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  // An archive opened as the readers open it (a descriptor, a source over it, minizip's handle on
  // that source) and checked: the problem found, and the entries as the check listed them.
  struct Checked {
    explicit Checked(std::string const& file)
        : fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)},
          source(fd.fd),
          handle(fd.fd < 0 ? nullptr : source.open(file.c_str())) {
      EXPECT_GE(fd.fd, 0) << file;
      if (handle != nullptr) problem = safefile::zipLayoutProblem(source, handle, &entries);
    }
    ~Checked() {
      if (handle != nullptr) unzClose(handle);
    }
    struct Descriptor {
      int fd;
      ~Descriptor() {
        if (fd >= 0) ::close(fd);
      }
    } fd;  // closed last, after every handle on it
    safefile::ZipSource source;
    unzFile handle;
    std::string problem = "minizip does not open it";
    std::vector<safefile::CheckedZipEntry> entries;
  };
  // The problem the check finds in the archive as minizip opens it.
  static std::string problemOf(std::string const& file) { return Checked(file).problem; }

  std::filesystem::path dir_;
};

using zip_bomb::headers;
using zip_bomb::put32;

TEST_F(ZipLayout, EntriesOverlappingOthersOrTheDirectoryAreNamed) {
  using zip_bomb::text;
  std::string const body(3000, 'x');
  std::string const two = zip_bomb::archive({text("a.txt", body), text("b.txt", body + "y")});
  auto const local = headers(two, "PK\x03\x04"), central = headers(two, "PK\x01\x02");
  ASSERT_EQ(local.size(), 2u);
  ASSERT_EQ(central.size(), 2u);
  // Grows the compressed size of entry i in both its headers.
  auto grown = [&](std::size_t i, std::uint32_t by) {
    std::string zip = two;
    std::uint32_t size;
    std::memcpy(&size, &zip[central[i] + 20], 4);
    put32(zip, local[i] + 18, size + by);
    put32(zip, central[i] + 20, size + by);
    return zip;
  };

  zip_bomb::Entry const bomb = zip_bomb::atRatio(zip_bomb::zeros("a0.stl", 200), 100);
  std::vector<zip_bomb::Entry> tenOverOne{bomb};
  for (int i = 1; i < 10; ++i)
    tenOverOne.push_back(zip_bomb::sharing("a" + std::to_string(i) + ".stl", bomb, 0));

  // Local headers that do not open leave their entries out of the overlap test, but not out of
  // the sum of compressed sizes.
  std::string unopened = two;
  for (std::size_t i = 0; i < 2; ++i) {
    unopened[local[i]] = 'X';
    put32(unopened, central[i] + 20, static_cast<std::uint32_t>(two.size() * 3 / 5));
  }
  std::string brokenDirectory = two;
  brokenDirectory[central[1]] = 'X';
  // Bytes before the first entry move every place minizip reads by as many.
  std::string const prefix(1000, 'p');

  struct Case {
    char const* what;
    std::string zip;
    std::string problem;
  } const cases[] = {
      {"ten central entries over one local header", zip_bomb::archive(tenOverOne),
       "zip entries a0.stl and a1.stl share their data"},
      {"data running over the next local header", grown(0, 1),
       "zip entries a.txt and b.txt share their data"},
      {"data running into the directory", grown(1, 1),
       "zip entry b.txt overlaps the zip directory"},
      {"compressed sizes beyond the archive", unopened,
       "zip entries declare more compressed data than the archive holds"},
      {"a damaged central header", brokenDirectory, "damaged zip directory"},
      {"entries side by side", two, ""},
      // A second directory of only the entries that own their data, which minizip does not walk.
      {"the shared entries behind a zip64 locator in the archive comment",
       zip_bomb::archive(tenOverOne, zip_bomb::Wrapping::LocatorInComment),
       "zip entries a0.stl and a1.stl share their data"},
      {"the shared entries behind a locator of two disks",
       zip_bomb::archive(tenOverOne, zip_bomb::Wrapping::LocatorOfTwoDisks),
       "zip entries a0.stl and a1.stl share their data"},
      {"entries side by side, both directories",
       zip_bomb::archive({text("a.txt", body), text("b.txt", body)},
                         zip_bomb::Wrapping::LocatorInComment),
       ""},
      {"bytes before shared entries", prefix + zip_bomb::archive(tenOverOne),
       "zip entries a0.stl and a1.stl share their data"},
      {"bytes before data running into the directory", prefix + grown(1, 1),
       "zip entry b.txt overlaps the zip directory"},
      {"bytes before entries side by side", prefix + two, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(problemOf(write("c.zip", c.zip)), c.problem);
  }
}

// What our writers, Info-ZIP's zip and Python's zipfile write passes: data descriptors, zip64
// records, empty entries, folder entries, bytes before the first entry.
TEST_F(ZipLayout, ArchivesOfEveryWriterPass) {
  // Ours: minizip, deflated at the default level and at level 0, with an archive comment.
  std::string const ours = path("ours.zip");
  zipFile zip = zipOpen64(ours.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  std::string const text(100000, 'g');
  for (auto const& [name, level, bytes] :
       {std::tuple<char const*, int, std::string>{"print.gcode", -1, text},
        {"meta.json", 0, "{}"},
        {"empty.png", 0, ""}}) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    level, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, "Palvorin file"), ZIP_OK);
  EXPECT_EQ(problemOf(ours), "");

  std::filesystem::create_directory(path("others"));
  std::string const script =
      std::string(std::getenv("TM_SOURCE_DIR") ? std::getenv("TM_SOURCE_DIR") : ".") +
      "/testing/zipbomb/other_writers.sh";
  write("a.gcode", text);
  write("b.bin", std::string(5000, '\0'));
  ASSERT_EQ(std::system(("bash " + script + " " + path("others") + " " + path("a.gcode") + " " +
                         path("b.bin"))
                            .c_str()),
            0);
  int written = 0;
  for (auto const& archive : std::filesystem::directory_iterator(path("others"))) {
    SCOPED_TRACE(archive.path().filename().string());
    EXPECT_EQ(problemOf(archive.path().string()), "");
    ++written;
  }
  if (written == 0) GTEST_SKIP() << "neither zip nor Python is installed (scripts/setup.sh)";
}

// An end record can count no more than 0xffff entries: from there on writers add zip64 records
// (Python's zipfile, from 65,536 entries) or cap the count there (minizip, ours). Archives of
// 65,534, 65,535 and 65,536 entries from both are walked to their end, every entry listed; a count
// of 0xffff over fewer entries is still a damaged directory.
TEST_F(ZipLayout, ArchivesOfAboutSixtyFiveThousandEntriesAreWalkedToTheirEnd) {
  std::vector<std::pair<std::string, std::size_t>> archives;
  for (std::size_t count : {65534u, 65535u, 65536u}) {
    std::string const ours = path("ours-" + std::to_string(count) + ".zip");
    zipFile zip = zipOpen64(ours.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      zip_fileinfo info{};
      ASSERT_EQ(zipOpenNewFileInZip64(zip, ("e" + std::to_string(i)).c_str(), &info, nullptr, 0,
                                      nullptr, 0, nullptr, 0, 0, 0),
                ZIP_OK);
      ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    archives.emplace_back(ours, count);
  }
  std::string const source = std::getenv("TM_SOURCE_DIR") ? std::getenv("TM_SOURCE_DIR") : ".";
  std::string const one = write("one.txt", "one");
  std::filesystem::create_directory(path("python"));
  ASSERT_EQ(std::system(("python3 " + source + "/testing/zipbomb/unusual_zips.py counts " +
                         path("python") + " 65534 65535 65536 --files " + one)
                            .c_str()),
            0);
  for (std::size_t count : {65534u, 65535u, 65536u})
    archives.emplace_back(path("python/entries-" + std::to_string(count) + ".zip"), count);

  for (auto const& [file, count] : archives) {
    SCOPED_TRACE(file);
    Checked const zip(file);
    EXPECT_EQ(zip.problem, "");
    EXPECT_EQ(zip.entries.size(), count);
    if (!zip.entries.empty()) {
      EXPECT_EQ(safefile::openCheckedEntry(zip.handle, zip.entries.back()),
                safefile::CheckedOpen::kOpened);
      unzCloseCurrentFile(zip.handle);
    }
  }

  std::string capped = zip_bomb::archive(
      {zip_bomb::text("a.txt", "a"), zip_bomb::text("b.txt", "b"), zip_bomb::text("c.txt", "c")});
  // Both counts of the end record (no comment), this disk's and the one in all.
  for (std::size_t at = capped.size() - 14; at < capped.size() - 10; ++at) capped[at] = '\xff';
  EXPECT_EQ(problemOf(write("capped.zip", capped)), "damaged zip directory");
}

// minizip inflates only stored and deflated entries, and checks their CRC-32; built without
// bzip2, it hands out a bzip2 entry's stored bytes as its content, unchecked. Without a password
// it hands out an encrypted entry's bytes as they are stored, the cipher's header first, and a
// stream read would deliver them before the CRC-32 fails at the end. An entry of any other method,
// or encrypted, does not open, whatever it holds, and is no problem of the layout.
TEST_F(ZipLayout, EntriesOfOtherMethodsDoNotOpen) {
  std::string const bytes = "\x89PNG plain bytes";
  struct Kind {
    unsigned method, flags;
  };
  // Flag bit 6 (strong encryption) marks an encrypted entry without bit 0 too.
  for (Kind const kind : {Kind{0, 0}, Kind{8, 0}, Kind{1, 0}, Kind{12, 0}, Kind{14, 0}, Kind{99, 0},
                          Kind{0, 1}, Kind{8, 1}, Kind{0, 0x40}, Kind{8, 0x40}}) {
    unsigned const method = kind.method;
    SCOPED_TRACE(std::to_string(method) +
                 (kind.flags ? ", flags " + std::to_string(kind.flags) : ""));
    zip_bomb::Entry entry = zip_bomb::text("a.png", bytes);
    if (method != 8) entry.deflated = bytes;  // stored as they are
    std::string zip = zip_bomb::archive({entry, zip_bomb::text("b.txt", "b")});
    auto const local = headers(zip, "PK\x03\x04"), central = headers(zip, "PK\x01\x02");
    zip[local[0] + 8] = static_cast<char>(method);
    zip[central[0] + 10] = static_cast<char>(method);
    zip[local[0] + 6] = static_cast<char>(kind.flags);
    zip[central[0] + 8] = static_cast<char>(kind.flags);
    Checked const checked(write("m.zip", zip));
    unzFile const handle = checked.handle;
    auto const& entries = checked.entries;
    EXPECT_EQ(checked.problem, "");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].method, method);
    bool const readable = (method == 0 || method == 8) && kind.flags == 0;
    EXPECT_EQ(safefile::openCheckedEntry(handle, entries[0]),
              readable ? safefile::CheckedOpen::kOpened : safefile::CheckedOpen::kDoesNotOpen);
    if (readable) {
      std::string got(bytes.size() + 1, '\0');
      int const n = unzReadCurrentFile(handle, &got[0], static_cast<unsigned>(got.size()));
      EXPECT_EQ(unzCloseCurrentFile(handle), UNZ_OK);
      got.resize(static_cast<std::size_t>(std::max(n, 0)));
      EXPECT_EQ(got, bytes);
    }
    // The entry after it opens as ever.
    EXPECT_EQ(safefile::openCheckedEntry(handle, entries[1]), safefile::CheckedOpen::kOpened);
    unzCloseCurrentFile(handle);
  }
}

// An entry that declares 0 bytes beside the CRC-32 of its real data, which no bytes of 0 could
// have: in both headers, in the central one beside 0xffffffff in the local one (which minizip does
// not compare), or in a zip64 field. minizip opens it and inflates nothing of it, so a reader
// would take it for empty; it does not open. An entry truly empty opens, and so does the entry
// after each.
TEST_F(ZipLayout, EntriesDeclaredEmptyThatHoldDataDoNotOpen) {
  std::string const bytes = "G28\nG1 X10\n";
  zip_bomb::Entry const holding = zip_bomb::text("a.txt", bytes);
  std::string const written = zip_bomb::archive({holding, zip_bomb::text("b.txt", "b")});
  std::size_t const local = headers(written, "PK\x03\x04")[0];
  std::size_t const central = headers(written, "PK\x01\x02")[0];
  std::string bothZero = written;
  put32(bothZero, local + 22, 0);
  put32(bothZero, central + 24, 0);
  std::string localUnknown = bothZero;
  put32(localUnknown, local + 22, 0xffffffffu);
  zip_bomb::Entry inZip64 = holding;
  inZip64.zip64 = "u";
  inZip64.size = 0;
  std::string const zip64Zero = zip_bomb::archive({inZip64, zip_bomb::text("b.txt", "b")});
  std::string const empty =
      zip_bomb::archive({zip_bomb::text("a.txt", ""), zip_bomb::text("b.txt", "b")});
  struct Case {
    char const* what;
    std::string const& zip;
    safefile::CheckedOpen opens;
  } const cases[] = {
      {"0 in both headers", bothZero, safefile::CheckedOpen::kDoesNotOpen},
      {"0 in the central header, 0xffffffff in the local one", localUnknown,
       safefile::CheckedOpen::kDoesNotOpen},
      {"0 in the zip64 field", zip64Zero, safefile::CheckedOpen::kDoesNotOpen},
      {"no bytes", empty, safefile::CheckedOpen::kOpened},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Checked const checked(write("e.zip", c.zip));
    ASSERT_EQ(checked.problem, "");
    ASSERT_EQ(checked.entries.size(), 2u);
    EXPECT_EQ(checked.entries[0].uncompressedSize, 0u);
    EXPECT_EQ(checked.entries[0].unreadable, "");
    EXPECT_EQ(safefile::openCheckedEntry(checked.handle, checked.entries[0]), c.opens);
    if (c.opens == safefile::CheckedOpen::kOpened) {
      safefile::CheckedEntryReader reader(checked.handle, checked.entries[0]);
      char byte;
      EXPECT_EQ(reader.read(&byte, 1), 0);
      EXPECT_EQ(reader.close(), UNZ_OK);
    }
    EXPECT_EQ(safefile::openCheckedEntry(checked.handle, checked.entries[1]),
              safefile::CheckedOpen::kOpened);
    unzCloseCurrentFile(checked.handle);
  }
}

// minizip reads no zip64 extended information field: an entry whose central header leaves a
// value to one (Info-ZIP's `zip -fz` does so for every inflated size) is listed with the field's
// values. One that leaves only its inflated size there reads through CheckedEntryReader, which
// tests the CRC-32 that minizip, counting from 4 GiB - 1, never reaches; one that leaves its
// compressed size or its local header's place there, or whose field is damaged, does not open,
// and says why. The entry after it opens as ever.
TEST_F(ZipLayout, Zip64FieldsGiveTheValuesMinizipDoesNotRead) {
  std::string const bytes = "hello world hello world\n";
  std::string const compressedText = "a compressed size given only in the zip64 extra field";
  std::string const offsetText = "a local header offset given only in the zip64 extra field";
  std::string const damagedText = "zip entry a.txt has a damaged zip64 extra field";
  struct Case {
    char const* fields;
    std::size_t cut;
    bool runsPast;  // the field says it is longer than the extra field holds
    unsigned zip64;
    std::string unreadable;  // a part of the text
  } const cases[] = {
      {"u", 0, false, safefile::kZip64Uncompressed, ""},
      {"ud", 0, false, safefile::kZip64Uncompressed | safefile::kZip64Disk, ""},
      {"uc", 0, false, safefile::kZip64Uncompressed | safefile::kZip64Compressed, compressedText},
      {"c", 0, false, safefile::kZip64Compressed, compressedText},
      {"uco", 0, false,
       safefile::kZip64Uncompressed | safefile::kZip64Compressed | safefile::kZip64Offset,
       compressedText},
      {"o", 0, false, safefile::kZip64Offset, offsetText},
      {"u", 4, false, safefile::kZip64Uncompressed, damagedText},
      {"ud", 2, false, safefile::kZip64Uncompressed | safefile::kZip64Disk, damagedText},
      {"u", 0, true, safefile::kZip64Uncompressed, damagedText},
  };
  for (Case const& c : cases) {
    for (bool const badCrc : {false, true}) {
      SCOPED_TRACE(std::string(c.fields) + ", cut " + std::to_string(c.cut) +
                   (c.runsPast ? ", running past" : "") + (badCrc ? ", another CRC-32" : ""));
      zip_bomb::Entry entry = zip_bomb::text("a.txt", bytes);
      entry.zip64 = c.fields;
      entry.zip64Cut = c.cut;
      if (badCrc) entry.crc ^= 1;
      std::string zip = zip_bomb::archive({entry, zip_bomb::text("b.txt", "b")});
      if (c.runsPast) {
        std::size_t const central = headers(zip, "PK\x01\x02")[0];
        zip[central + 46 + 5 + 2] = 9;  // the zip64 field's length: 9 of the 8 bytes there
      }
      Checked const checked(write("z.zip", zip));
      ASSERT_EQ(checked.problem, "");
      ASSERT_EQ(checked.entries.size(), 2u);
      safefile::CheckedZipEntry const& listed = checked.entries[0];
      EXPECT_EQ(listed.zip64, c.zip64);
      bool const damaged = c.unreadable == damagedText;
      EXPECT_EQ(listed.uncompressedSize, damaged ? 0xffffffffu : bytes.size());
      EXPECT_EQ(listed.compressedSize, entry.deflated.size());
      if (c.unreadable.empty()) {
        EXPECT_EQ(listed.unreadable, "");
      } else {
        EXPECT_NE(listed.unreadable.find(c.unreadable), std::string::npos) << listed.unreadable;
      }
      unzFile const handle = checked.handle;
      safefile::CheckedOpen const opened = safefile::openCheckedEntry(handle, listed);
      EXPECT_EQ(opened, c.unreadable.empty() ? safefile::CheckedOpen::kOpened
                                             : safefile::CheckedOpen::kDoesNotOpen);
      if (opened == safefile::CheckedOpen::kOpened) {
        safefile::CheckedEntryReader reader(handle, listed);
        std::string got(bytes.size(), '\0');
        EXPECT_EQ(reader.read(&got[0], static_cast<unsigned>(got.size())),
                  static_cast<int>(bytes.size()));
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(reader.close(), badCrc ? UNZ_CRCERROR : UNZ_OK);
      }
      EXPECT_EQ(safefile::openCheckedEntry(handle, checked.entries[1]),
                safefile::CheckedOpen::kOpened);
      unzCloseCurrentFile(handle);
    }
  }
}

// The check lists every entry as it judged it, and openCheckedEntry opens one only while minizip
// reports it so: an archive rewritten in place after the check (through another descriptor, the
// same size) opens where nothing changed and is refused entry by entry where anything did, on the
// checking handle and on one opened after the rewrite. Long entry comments and bodies that barely
// deflate keep every header further from the others than the source reads ahead, so that each is
// read from the file again.
TEST_F(ZipLayout, EntriesOpenOnlyAsTheyWereChecked) {
  std::vector<zip_bomb::Entry> list;
  std::vector<std::string> contents;
  std::uint32_t seed = 7;
  for (char const* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    std::string bytes(6000, '\0');
    for (char& c : bytes) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    contents.push_back(bytes);
    list.push_back(zip_bomb::text(name, bytes));
    list.back().comment = std::string(5000, 'c');
  }
  std::string original = zip_bomb::archive(list);
  auto const local = headers(original, "PK\x03\x04"), central = headers(original, "PK\x01\x02");
  ASSERT_EQ(local.size(), 4u);
  ASSERT_EQ(central.size(), 4u);
  original[local[2]] = 'X';  // c.txt's local header does not open

  using safefile::CheckedOpen;
  // Changes the byte of b.txt at `inCentral` in its central header and at `inLocal` in its local
  // one.
  auto both = [&](std::size_t inCentral, std::size_t inLocal, void (*change)(char&)) {
    return [&, inCentral, inLocal, change](std::string& z) {
      change(z[central[1] + inCentral]);
      change(z[local[1] + inLocal]);
    };
  };
  struct Case {
    char const* what;
    std::function<void(std::string&)> rewrite;
    CheckedOpen b, c;  // what b.txt and c.txt give; a.txt and d.txt always open
  } const cases[] = {
      {"the same bytes", [](std::string&) {}, CheckedOpen::kOpened, CheckedOpen::kDoesNotOpen},
      // Both headers alike, as a rewrite that minizip's own comparison of the two lets through.
      {"another name", both(46, 30, [](char& b) { b = 'x'; }), CheckedOpen::kChanged,
       CheckedOpen::kDoesNotOpen},
      {"another CRC-32", both(16, 14, [](char& b) { b ^= 1; }), CheckedOpen::kChanged,
       CheckedOpen::kDoesNotOpen},
      {"another compressed size", both(20, 18, [](char& b) { b ^= 1; }), CheckedOpen::kChanged,
       CheckedOpen::kDoesNotOpen},
      {"another inflated size", both(24, 22, [](char& b) { b ^= 1; }), CheckedOpen::kChanged,
       CheckedOpen::kDoesNotOpen},
      {"another method", both(10, 8, [](char& b) { b = 0; }), CheckedOpen::kChanged,
       CheckedOpen::kDoesNotOpen},
      {"the CRC-32, sizes and local header of a.txt",
       [&](std::string& z) {
         z.replace(central[1] + 16, 12, z, central[0] + 16, 12);
         z.replace(central[1] + 42, 4, z, central[0] + 42, 4);
       },
       CheckedOpen::kChanged, CheckedOpen::kDoesNotOpen},
      {"its data four bytes further on", [&](std::string& z) { z[local[1] + 28] = 4; },
       CheckedOpen::kChanged, CheckedOpen::kDoesNotOpen},
      {"c.txt's local header mended", [&](std::string& z) { z[local[2]] = 'P'; },
       CheckedOpen::kOpened, CheckedOpen::kDoesNotOpen},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const file = write("c.zip", original);
    std::string rewritten = original;
    c.rewrite(rewritten);
    ASSERT_EQ(rewritten.size(), original.size());
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      safefile::ZipSource source(fd);
      unzFile checking = source.open(file.c_str());
      ASSERT_NE(checking, nullptr);
      std::vector<safefile::CheckedZipEntry> entries;
      EXPECT_EQ(safefile::zipLayoutProblem(source, checking, &entries), "");
      ASSERT_EQ(entries.size(), 4u);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, list[i].name);
        EXPECT_EQ(entries[i].compressedSize, list[i].deflated.size());
        EXPECT_EQ(entries[i].uncompressedSize, contents[i].size());
        EXPECT_EQ(entries[i].crc, list[i].crc);
        EXPECT_EQ(entries[i].method, 8u);
        EXPECT_EQ(entries[i].dataStart,
                  i == 2 ? -1 : static_cast<std::int64_t>(local[i] + 30 + list[i].name.size()));
      }

      int const writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::pwrite(writer, rewritten.data(), rewritten.size(), 0),
                static_cast<ssize_t>(rewritten.size()));
      ::close(writer);

      unzFile later = source.open(file.c_str());
      ASSERT_NE(later, nullptr);
      for (unzFile zip : {checking, later}) {
        CheckedOpen const expected[] = {CheckedOpen::kOpened, c.b, c.c, CheckedOpen::kOpened};
        for (std::size_t i = 0; i < entries.size(); ++i) {
          SCOPED_TRACE(entries[i].name + (zip == later ? ", a later handle" : ""));
          CheckedOpen const opened = safefile::openCheckedEntry(zip, entries[i]);
          EXPECT_EQ(opened, expected[i]);
          if (opened != CheckedOpen::kOpened) continue;
          std::string bytes(entries[i].uncompressedSize + 1, '\0');
          int const n = unzReadCurrentFile(zip, &bytes[0], static_cast<unsigned>(bytes.size()));
          EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK);  // the CRC-32 matches
          bytes.resize(static_cast<std::size_t>(std::max(n, 0)));
          EXPECT_EQ(bytes, contents[i]);
        }
      }
      unzClose(later);
      unzClose(checking);
    }
    ::close(fd);
  }
}

// The source's handles read ahead in windows: headers and small entries that straddle a window's
// end, entries larger than one, and two handles taking turns on one descriptor all read as
// written.
TEST_F(ZipLayout, HandlesOfASourceReadEveryEntryAsWritten) {
  std::vector<zip_bomb::Entry> entries;
  std::vector<std::string> contents;
  std::uint32_t seed = 1;
  for (int i = 0; i < 300; ++i) {
    std::string bytes(static_cast<std::size_t>(i * 37 % 9000), '\0');
    for (char& c : bytes) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);  // barely deflates: entries of many sizes on disk
    }
    contents.push_back(bytes);
    entries.push_back(zip_bomb::text(
        "entry" + std::string(static_cast<std::size_t>(i % 7), 'x') + std::to_string(i), bytes));
  }
  std::string const file = write("many.zip", std::string(777, 'p') + zip_bomb::archive(entries));
  int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    safefile::ZipSource source(fd);
    unzFile first = source.open(file.c_str());
    unzFile second = source.open(file.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(safefile::zipLayoutProblem(source, first), "");
    // The first handle walks forwards, the second backwards through the positions of the first.
    std::vector<unz64_file_pos> positions;
    ASSERT_EQ(unzGoToFirstFile(first), UNZ_OK);
    do {
      positions.emplace_back();
      ASSERT_EQ(unzGetFilePos64(first, &positions.back()), UNZ_OK);
    } while (unzGoToNextFile(first) == UNZ_OK);
    ASSERT_EQ(positions.size(), entries.size());
    auto readCurrent = [](unzFile zip) {
      std::string bytes(9000, '\0');
      EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
      int const n = unzReadCurrentFile(zip, &bytes[0], static_cast<unsigned>(bytes.size()));
      EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK);  // the CRC-32 matches
      bytes.resize(static_cast<std::size_t>(std::max(n, 0)));
      return bytes;
    };
    for (std::size_t i = 0; i < positions.size(); ++i) {
      std::size_t const back = positions.size() - 1 - i;
      ASSERT_EQ(unzGoToFilePos64(first, &positions[i]), UNZ_OK);
      ASSERT_EQ(unzGoToFilePos64(second, &positions[back]), UNZ_OK);
      EXPECT_EQ(readCurrent(first), contents[i]) << i;
      EXPECT_EQ(readCurrent(second), contents[back]) << back;
    }
    unzClose(first);
    unzClose(second);
  }
  ::close(fd);
}

}  // namespace
