#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "podlinket/podlinket_c.h"
#include "podlinket/podlinket_reader.h"
#include "test_util.h"
#include "zip_bomb.h"

using namespace podlinket_test;
using LibPodlinket::PodlinketReader;

namespace {

std::vector<ZipEntry> validEntries(std::string const& toolpathName = "print.gcode",
                                   std::string const& toolpath = "G28\nG1 X10\n") {
  return {{toolpathName, toolpath},
          {"meta.json", "{\"version\":\"2.0.0\"}", false},
          {"thumbnail_55x40.png", "small"},
          {"thumbnail_110x80.png", "medium"},
          {"thumbnail_320x200.png", "large"}};
}

// Overwrites 4 bytes, little-endian, at offset.
void patch32(std::string* bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

class ReaderTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("p.palvorin");
};

TEST_F(ReaderTest, Validity) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool valid;
  };
  auto lacking = validEntries();
  lacking.erase(lacking.begin() + 3);  // thumbnail_110x80.png
  auto upper = validEntries("PRINT.GCODE");
  upper[1].name = "META.JSON";
  auto duplicate = validEntries();
  duplicate.push_back({"Meta.Json", "{}"});
  auto noToolpath = validEntries();
  noToolpath.erase(noToolpath.begin());
  Case cases[] = {
      {"G-code toolpath, plain previews only", validEntries(), true},
      {"JSON toolpath", validEntries("print.jsontoolpath"), true},
      {"a plain preview missing", lacking, false},
      {"upper-case names", upper, true},
      {"two metadata entries", duplicate, false},
      {"no toolpath", noToolpath, false},
  };
  for (Case const& c : cases) {
    makeZip(path, c.entries);
    PodlinketReader r(path, 0);
    EXPECT_EQ(c.valid, r.isValid()) << c.what;
  }
}

TEST_F(ReaderTest, NotAnArchive) {
  for (std::string bytes :
       {std::string(), std::string("PK\x03\x04 not really"), std::string(5000, 'x')}) {
    writeFile(path, bytes);
    PodlinketReader r(path, 0);
    EXPECT_FALSE(r.isValid());
    EXPECT_FALSE(r.hasMetadata());
    EXPECT_FALSE(r.unzipToolpathFile());
    EXPECT_FALSE(r.unzipMetadataFile());
    EXPECT_EQ("", r.getToolpathIncr(10));
  }
  PodlinketReader missing(dir.file("none"), 0);
  EXPECT_FALSE(missing.isValid());
}

TEST_F(ReaderTest, AFifoOrADeviceIsNoPrintFileAndIsNotWaitedFor) {
  std::string const fifo = dir.file("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // A reader that waits for a writer in its open is let go after 20 s by a writer of the test's.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int const fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto const start = std::chrono::steady_clock::now();
  for (std::string const& path : {fifo, std::string("/dev/zero")}) {
    PodlinketReader r(path, 0);
    EXPECT_FALSE(r.isValid()) << path;
    EXPECT_EQ("", r.getToolpathIncr(10)) << path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  done = true;
  watchdog.join();
}

TEST_F(ReaderTest, BothToolpathsPreferJson) {
  auto entries = validEntries("print.gcode", "gcode");
  entries.push_back({"print.jsontoolpath", "json"});
  makeZip(path, entries);
  PodlinketReader r(path, 0);
  EXPECT_TRUE(r.hasGcodeToolpath());
  EXPECT_TRUE(r.hasJsonToolpath());
  ASSERT_TRUE(r.unzipToolpathFile());
  EXPECT_EQ("json", r.getToolpathFileContents());
  EXPECT_EQ("json", r.getToolpathIncr(100));
}

TEST_F(ReaderTest, DescriptorMode) {
  makeZip(path, validEntries());
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(100, ::lseek(fd, 100, SEEK_SET));  // the reader starts at offset 0 regardless
  {
    PodlinketReader r(dir.file("ignored-path"), fd);
    EXPECT_TRUE(r.isValid());
    EXPECT_TRUE(r.unzipToolpathFile());
    EXPECT_EQ("G28\nG1 X10\n", r.getToolpathFileContents());
    EXPECT_EQ(100, ::lseek(fd, 0, SEEK_CUR)) << "the caller's offset is left alone";
  }
  EXPECT_NE(-1, ::fcntl(fd, F_GETFD)) << "the descriptor stays open";
  ::close(fd);
  // 0 is not taken as a descriptor: the path is opened.
  PodlinketReader byPath(path, 0);
  EXPECT_TRUE(byPath.isValid());
}

TEST_F(ReaderTest, WholeEntries) {
  auto entries = validEntries();
  entries.push_back({"thumbnail_90x90.png", ""});
  entries.push_back({"ISOMETRIC_THUMBNAIL_120x120.png", "iso"});
  makeZip(path, entries);
  PodlinketReader r(path, 0);
  std::string out = "before";
  EXPECT_TRUE(r.unzipSmallThumbnailFile());
  r.getSmallThumbnailFileContents(&out);
  EXPECT_EQ("small", out);
  EXPECT_TRUE(r.unzipIsometricSmallThumbnailFile());
  r.getIsometricSmallThumbnailFileContents(&out);
  EXPECT_EQ("iso", out);
  EXPECT_FALSE(r.unzipSmallSquareThumbnailFile()) << "a zero-byte entry";
  r.getSmallSquareThumbnailFileContents(&out);
  EXPECT_EQ("", out);
  EXPECT_FALSE(r.unzipTamberolLargeThumbnailFile());
  r.getTamberolLargeThumbnailFileContents(&out);
  EXPECT_EQ("", out);
}

TEST_F(ReaderTest, ChunkedToolpath) {
  makeZip(path, validEntries("print.jsontoolpath", "0123456789"));
  PodlinketReader r(path, 0);
  // Starts by itself, without unzipToolpathFile.
  EXPECT_EQ("0123", r.getToolpathIncr(4));
  char buffer[8];
  EXPECT_EQ(4, r.getToolpathIncr(buffer, 4));
  EXPECT_EQ("4567", std::string(buffer, 4));
  EXPECT_EQ("89", r.getToolpathIncr(4));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("", r.getToolpathIncr(4));
    EXPECT_EQ(0, r.getToolpathIncr(buffer, 4));
  }
  ASSERT_TRUE(r.resetToolpath());
  EXPECT_EQ(0, r.getToolpathIncr(buffer, 0));
  EXPECT_EQ(-1, r.getToolpathIncr(buffer, -3));
  EXPECT_EQ("", r.getToolpathIncr(-3));
  EXPECT_EQ("012", r.getToolpathIncr(3));
  // Other lookups between chunks do not disturb the stream.
  EXPECT_TRUE(r.hasMetadata());
  EXPECT_TRUE(r.isValid());
  EXPECT_TRUE(r.unzipSmallThumbnailFile());
  EXPECT_EQ("345", r.getToolpathIncr(3));
  ASSERT_TRUE(r.resetToolpath());
  EXPECT_EQ("0123456789", r.getToolpathIncr(1 << 20));
}

TEST_F(ReaderTest, CrcMismatchIsAnError) {
  auto entries = validEntries();
  entries[0] = {"print.gcode", "G28 ; home all axes\n", false};
  entries[2] = {"thumbnail_55x40.png", "small picture", false};
  makeZip(path, entries);
  std::string bytes = readFile(path);
  for (const char* text : {"home all", "picture"}) {
    auto at = bytes.find(text);
    ASSERT_NE(std::string::npos, at);
    bytes[at] ^= 0x20;
  }
  writeFile(path, bytes);
  PodlinketReader r(path, 0);
  EXPECT_TRUE(r.isValid()) << "validity looks at presence only";
  EXPECT_FALSE(r.unzipToolpathFile());
  EXPECT_FALSE(r.unzipSmallThumbnailFile());
  std::string out;
  r.getSmallThumbnailFileContents(&out);
  EXPECT_EQ("", out) << "a damaged entry fills nothing";
  char buffer[64];
  EXPECT_EQ(-1, r.getToolpathIncr(buffer, sizeof buffer))
      << "the last chunk carries the CRC verdict";
  EXPECT_EQ(-1, r.getToolpathIncr(buffer, sizeof buffer));
  ASSERT_TRUE(r.resetToolpath());
  EXPECT_EQ(10, r.getToolpathIncr(buffer, 10)) << "chunks before the end are delivered";
}

// A toolpath whose headers declare 0 bytes while its data and CRC-32 are the real ones: in both
// headers, in the central one beside 0xffffffff in the local one, or in a zip64 field. No bytes
// have a CRC-32 other than 0, so it is damaged, and known to be before anything is read: the print
// file is not valid, neither read takes the toolpath and the stream does not start. A toolpath
// that is truly empty stays valid, and its stream starts and ends at once.
TEST_F(ReaderTest, AToolpathDeclaredEmptyThatHoldsDataIsDamaged) {
  std::string const toolpath = "G28\nG1 X10\n";
  makeZip(path, validEntries("print.gcode", toolpath));
  std::string const written = readFile(path);
  std::size_t const local = zip_bomb::headers(written, "PK\x03\x04")[0];
  std::size_t const central = zip_bomb::headers(written, "PK\x01\x02")[0];
  std::string bothZero = written;
  zip_bomb::put32(bothZero, local + 22, 0);
  zip_bomb::put32(bothZero, central + 24, 0);
  std::string localUnknown = bothZero;
  zip_bomb::put32(localUnknown, local + 22, 0xffffffffu);
  zip_bomb::Entry inZip64 = zip_bomb::text("print.gcode", toolpath);
  inZip64.zip64 = "u";
  inZip64.size = 0;
  std::vector<zip_bomb::Entry> entries{inZip64};
  for (ZipEntry const& e : validEntries()) {
    if (e.name != "print.gcode") entries.push_back(zip_bomb::text(e.name, e.data));
  }
  std::string const zip64Zero = zip_bomb::archive(entries);
  makeZip(path, validEntries("print.gcode", ""));
  std::string const empty = readFile(path);
  struct Case {
    char const* what;
    std::string const& bytes;
    bool valid;
  } const cases[] = {
      {"0 in both headers", bothZero, false},
      {"0 in the central header, 0xffffffff in the local one", localUnknown, false},
      {"0 in the zip64 field", zip64Zero, false},
      {"a toolpath of no bytes", empty, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.bytes);
    {
      PodlinketReader r(path, 0);
      EXPECT_EQ(c.valid, r.isValid());
      EXPECT_EQ(c.valid, r.hasGcodeToolpath());
      EXPECT_FALSE(r.unzipToolpathFile()) << "an entry of no bytes is never read whole";
      EXPECT_EQ("", r.getToolpathFileContents());
      EXPECT_EQ("", r.getToolpathIncr(4096)) << "the stream starts by itself";
      char buffer[64];
      EXPECT_EQ(0, r.getToolpathIncr(buffer, sizeof buffer));
      EXPECT_EQ(c.valid, r.resetToolpath());
      EXPECT_EQ(0, r.getToolpathIncr(buffer, sizeof buffer));
      EXPECT_EQ("", r.getToolpathIncr(4096));
      // The rest of the print file reads as ever.
      EXPECT_TRUE(r.unzipMetadataFile());
      EXPECT_TRUE(r.unzipSmallThumbnailFile());
    }
    LibPodlinket::PodlinketReaderHandle* handle = LibPodlinket::NewPodlinketReader(path.c_str(), 0);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(c.valid, LibPodlinket::IsValid(handle));
    LibPodlinket::DestroyPodlinketReader(handle);
  }
}

// A meta.json whose headers declare 0 bytes while its data and CRC-32 are the real ones does not
// open: the print file has no metadata as hasMetadata says, and is not valid. One that is truly
// empty opens, and the print file is valid.
TEST_F(ReaderTest, MetadataDeclaredEmptyThatHoldsDataIsMissing) {
  makeZip(path, validEntries());
  std::string declaredEmpty = readFile(path);
  zip_bomb::put32(declaredEmpty, zip_bomb::headers(declaredEmpty, "PK\x03\x04")[1] + 22, 0);
  zip_bomb::put32(declaredEmpty, zip_bomb::headers(declaredEmpty, "PK\x01\x02")[1] + 24, 0);
  auto entries = validEntries();
  entries[1].data.clear();
  makeZip(path, entries);
  std::string const empty = readFile(path);
  struct Case {
    char const* what;
    std::string const& bytes;
    bool present;
  } const cases[] = {
      {"0 declared beside the data's CRC-32", declaredEmpty, false},
      {"a meta.json of no bytes", empty, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.bytes);
    PodlinketReader r(path, 0);
    EXPECT_EQ(c.present, r.hasMetadata());
    EXPECT_EQ(c.present, r.isValid());
    EXPECT_FALSE(r.unzipMetadataFile()) << "an entry of no bytes is never read whole";
    EXPECT_TRUE(r.hasGcodeToolpath());
  }
}

TEST_F(ReaderTest, HugeDeclaredSizes) {
  makeZip(path, validEntries("print.gcode", gcodeText(5000)));
  std::string bytes = readFile(path);
  // Declare 2 GiB for the toolpath and 1 GiB for a preview, in local and central headers alike.
  for (auto [name, size] : {std::pair<std::string, uint32_t>{"print.gcode", 0x80000000u},
                            {"thumbnail_55x40.png", 0x40000000u}}) {
    for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
      if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0)
        patch32(&bytes, at - 30 + 22, size);
      if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0)
        patch32(&bytes, at - 46 + 24, size);
    }
  }
  writeFile(path, bytes);
  PodlinketReader r(path, 0);
  EXPECT_FALSE(r.unzipToolpathFile());
  EXPECT_EQ("", r.getToolpathFileContents());
  EXPECT_FALSE(r.unzipSmallThumbnailFile());
  // Chunks report what really arrived: the 5000 bytes, then an error instead of invented bytes.
  ASSERT_TRUE(r.resetToolpath());
  std::vector<char> buffer(4096);
  EXPECT_EQ(4096, r.getToolpathIncr(buffer.data(), 4096));
  EXPECT_EQ(-1, r.getToolpathIncr(buffer.data(), 4096));
}

// Bombs (one byte repeated, deflated about 1000 to 1) are refused on their declared sizes, before
// anything is inflated: a toolpath above 300 times its compressed size, metadata and previews
// above 100 times, and any entry whose compressed size does not fit the archive. The chunked
// stream, which holds one chunk at a time, still reads a toolpath bomb.
TEST_F(ReaderTest, BombsAreRefusedBeforeTheyAreInflated) {
  using zip_bomb::text;
  using zip_bomb::zeros;
  struct Case {
    char const* what;
    zip_bomb::Entry toolpath, metadata, preview;
    bool toolpathRead, metadataRead, previewRead;
  };
  zip_bomb::Entry const smallToolpath = text("print.gcode", "G28\n");
  zip_bomb::Entry const metadata = text("meta.json", "{}");
  zip_bomb::Entry const preview = text("thumbnail_55x40.png", "s");
  zip_bomb::Entry lying = zeros("print.gcode", 256);
  lying.size = 0xE0000000u;  // 3.5 GiB declared, compressed and inflated alike
  lying.claimedCompressed = 0xE0000000u;
  Case const cases[] = {
      {"a toolpath just under 2 GiB", zeros("print.gcode", 2047), metadata, preview, false, true,
       true},
      {"a toolpath of 3 GiB", zeros("print.gcode", 3072), metadata, preview, false, true, true},
      {"a toolpath of 64 MiB", zeros("print.gcode", 64), metadata, preview, false, true, true},
      {"a toolpath claiming a compressed size beyond the archive", lying, metadata, preview, false,
       true, true},
      {"metadata of 8 MiB of blanks around {}", smallToolpath,
       zip_bomb::filled("meta.json", 8, ' ', "{}"), preview, true, false, true},
      {"a preview of 8 MiB", smallToolpath, metadata, zeros("thumbnail_55x40.png", 8), true, true,
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, zip_bomb::archive({c.toolpath, c.metadata, c.preview,
                                       text("thumbnail_110x80.png", "m"),
                                       text("thumbnail_320x200.png", "l")}));
    EXPECT_LT(readFile(path).size(), 4u << 20);
    bool const measured = zip_bomb::resetPeakResident();
    uint64_t const before = zip_bomb::residentBytes();
    PodlinketReader r(path, 0);
    EXPECT_TRUE(r.isValid());
    EXPECT_EQ(c.toolpathRead, r.unzipToolpathFile());
    EXPECT_EQ(c.metadataRead, r.unzipMetadataFile());
    EXPECT_EQ(c.previewRead, r.unzipSmallThumbnailFile());
    if (measured) {
      EXPECT_LT(zip_bomb::peakResidentBytes() - before, 32u << 20);
    }
    if (!c.toolpathRead) {
      EXPECT_EQ(0u, r.getToolpathFileContents().size());
      ASSERT_TRUE(r.resetToolpath());
      std::vector<char> buffer(4096, 'x');
      EXPECT_EQ(4096, r.getToolpathIncr(buffer.data(), 4096));
      EXPECT_EQ(std::vector<char>(4096, '\0'), buffer);
    }
  }
  // Within the bounds the same kind of entries read whole: a ratio of 290 for the toolpath, 90
  // for a preview.
  writeFile(path, zip_bomb::archive({zip_bomb::atRatio(zeros("print.gcode", 16), 290), metadata,
                                     zip_bomb::atRatio(zeros("thumbnail_55x40.png", 1), 90),
                                     text("thumbnail_110x80.png", "m"),
                                     text("thumbnail_320x200.png", "l")}));
  PodlinketReader r(path, 0);
  ASSERT_TRUE(r.unzipToolpathFile());
  EXPECT_EQ(std::string(16u << 20, '\0'), r.getToolpathFileContents());
  EXPECT_TRUE(r.unzipSmallThumbnailFile());
}

// A toolpath may declare any size below 4 GiB that its compressed size bears out: one declaring
// 2.5 GiB at 250 to 1 is inflated (not refused on its size) until its stream, which holds only
// 64 MiB, ends short.
TEST_F(ReaderTest, ToolpathsOfTwoGibibytesAndMoreAreInflated) {
  zip_bomb::Entry toolpath = zip_bomb::zeros("print.gcode", 64);
  toolpath.size = 2560ull << 20;
  writeFile(path, zip_bomb::archive(
                      {zip_bomb::atRatio(toolpath, 250), zip_bomb::text("meta.json", "{}")}));
  bool const measured = zip_bomb::resetPeakResident();
  uint64_t const before = zip_bomb::residentBytes();
  PodlinketReader r(path, 0);
  EXPECT_FALSE(r.unzipToolpathFile());
  if (measured) {
    EXPECT_GE(zip_bomb::peakResidentBytes() - before, 64u << 20);
  }
}

// Entries that leave their inflated size to a zip64 field, as Info-ZIP's `zip -fz` writes every
// entry, read with their true sizes: whole and in chunks, with their CRC-32 tested, and within the
// bounds on those sizes. A toolpath that no read takes (its compressed size or its local header's
// place left to the field, a damaged field, flag bit 6 of strong encryption, 4 GiB - 1 declared
// without a zip64 field) makes the print file invalid.
TEST_F(ReaderTest, EntriesOfZipDashFzReadWithTheirTrueSizes) {
  using zip_bomb::text;
  auto fz = [](zip_bomb::Entry e, char const* fields = "u") {
    e.zip64 = fields;
    return e;
  };
  std::string const toolpath = gcodeText(20000);
  zip_bomb::Entry const good = fz(text("print.gcode", toolpath));
  zip_bomb::Entry otherCrc = good;
  otherCrc.crc ^= 1;
  zip_bomb::Entry cut = good;
  cut.zip64Cut = 4;
  zip_bomb::Entry encrypted = text("print.gcode", toolpath);
  encrypted.flags = 0x40;
  zip_bomb::Entry huge = text("print.gcode", toolpath);
  huge.size = 0xffffffffu;
  struct Case {
    char const* what;
    zip_bomb::Entry toolpath;
    bool opens, valid, read;  // read: whole and in chunks; a valid one that is not fails its CRC
  } const cases[] = {
      {"as zip -fz writes it", good, true, true, true},
      {"another CRC-32", otherCrc, true, true, false},
      {"its compressed size in the zip64 field", fz(good, "uc"), false, false, false},
      {"its local header's place in the zip64 field", fz(good, "uo"), false, false, false},
      {"a damaged zip64 field", cut, false, false, false},
      {"flag bit 6 without bit 0", encrypted, false, false, false},
      {"4 GiB - 1 without a zip64 field", huge, true, false, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, zip_bomb::archive({c.toolpath, fz(text("meta.json", "{\"version\":\"2.0.0\"}")),
                                       fz(text("thumbnail_55x40.png", "s")),
                                       fz(text("thumbnail_110x80.png", "m")),
                                       fz(text("thumbnail_320x200.png", "l"))}));
    PodlinketReader r(path, 0);
    EXPECT_EQ(c.valid, r.isValid());
    EXPECT_EQ(c.opens, r.hasGcodeToolpath());
    EXPECT_EQ(c.read, r.unzipToolpathFile());
    EXPECT_EQ(c.read ? toolpath : "", r.getToolpathFileContents());
    EXPECT_TRUE(r.unzipMetadataFile());
    std::string small;
    EXPECT_TRUE(r.unzipSmallThumbnailFile());
    r.getSmallThumbnailFileContents(&small);
    EXPECT_EQ("s", small);
    EXPECT_EQ(c.valid, r.resetToolpath());
    std::string chunks;
    char buffer[4096];
    int n;
    while ((n = r.getToolpathIncr(buffer, sizeof buffer)) > 0) chunks.append(buffer, n);
    EXPECT_EQ(c.valid && !c.read ? -1 : 0, n) << "the last chunk carries the CRC verdict";
    EXPECT_EQ(c.valid ? toolpath.substr(0, chunks.size()) : "", chunks);
    EXPECT_EQ(c.read    ? toolpath.size()
              : c.valid ? toolpath.size() - toolpath.size() % 4096
                        : 0,
              chunks.size());
  }
  // The true sizes meet the bounds: a preview of 8 MiB of zeros (about 1000 to 1) is refused before
  // it is inflated, one at 90 to 1 reads.
  for (auto const& [preview, read] :
       {std::pair{fz(zip_bomb::zeros("thumbnail_55x40.png", 8)), false},
        {fz(zip_bomb::atRatio(zip_bomb::zeros("thumbnail_55x40.png", 1), 90)), true}}) {
    SCOPED_TRACE(preview.deflated.size());
    writeFile(path, zip_bomb::archive({good, preview}));
    PodlinketReader r(path, 0);
    EXPECT_EQ(read, r.unzipSmallThumbnailFile());
    std::string small;
    r.getSmallThumbnailFileContents(&small);
    EXPECT_EQ(read ? std::string(1u << 20, '\0') : "", small);
  }
}

// A print file refused at open: nothing of it reads, and nothing of it is inflated on the way.
void expectRefusedWithoutInflating(std::string const& path, int fd) {
  bool const measured = zip_bomb::resetPeakResident();
  uint64_t const before = zip_bomb::residentBytes();
  {
    PodlinketReader r(path, fd);
    EXPECT_FALSE(r.isValid());
    EXPECT_FALSE(r.hasGcodeToolpath());
    EXPECT_FALSE(r.unzipLargeThumbnailFile());
    EXPECT_FALSE(r.unzipTamberolSmallThumbnailFile());
    EXPECT_FALSE(r.unzipTamberolMediumThumbnailFile());
    EXPECT_FALSE(r.unzipIsometricSmallThumbnailFile());
    EXPECT_FALSE(r.unzipIsometricMediumThumbnailFile());
    EXPECT_FALSE(r.unzipIsometricLargeThumbnailFile());
    EXPECT_EQ("", r.getToolpathIncr(4096));
  }
  if (measured) {
    EXPECT_LT(zip_bomb::peakResidentBytes() - before, 32u << 20);
  }
}

// Previews whose central headers point at the data of another, each 64 MiB at 100 to 1 (the most
// a preview may declare): every entry keeps within its bounds, but together they would inflate
// the same bytes again and again. The archive is refused at open, before anything is inflated.
TEST_F(ReaderTest, EntriesSharingTheirDataAreRefused) {
  writeFile(path, zip_bomb::sharedPreviewsPrintFile());
  EXPECT_LT(readFile(path).size(), 1400000u);

  expectRefusedWithoutInflating(path, 0);
}

// The same previews behind a second directory, of only the entries that own their data: named by
// a zip64 locator in the archive comment (minizip takes it), or behind a locator that says "two
// disks" (minizip ignores it). Refused at open as minizip lists the entries, by path and through
// a descriptor.
TEST_F(ReaderTest, SharedPreviewsBehindASecondDirectoryAreRefused) {
  for (zip_bomb::Wrapping const wrapping :
       {zip_bomb::Wrapping::LocatorInComment, zip_bomb::Wrapping::LocatorOfTwoDisks}) {
    writeFile(path, zip_bomb::sharedPreviewsPrintFile(16, wrapping));
    for (bool const byDescriptor : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(wrapping)) + (byDescriptor ? " fd" : " path"));
      int const fd = byDescriptor ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : 0;
      ASSERT_GE(fd, 0);
      expectRefusedWithoutInflating(path, fd);
      if (byDescriptor) ::close(fd);
    }
  }
}

// A print file rewritten in place (the same file, the same size) after the reader opened it and
// checked it: its entries read as they were checked, or not at all. The new directory moves two
// previews onto the data of the large one (16 MiB at 100 to 1: 48 MiB for the three), or has the
// toolpath declare 64 MiB from a few bytes; the same bytes written again read as before. By path
// and through a descriptor. Long entry comments keep the central headers further apart than the
// reader's read-ahead, so that each is read from the file again.
TEST_F(ReaderTest, AFileRewrittenAfterItsCheckReadsAsCheckedOrNotAtAll) {
  using zip_bomb::text;
  std::string const toolpath = "G28\nG1 X10\n";
  std::vector<zip_bomb::Entry> list{
      text("print.gcode", toolpath),
      text("meta.json", "{}"),
      text("thumbnail_55x40.png", "s"),
      text("thumbnail_110x80.png", "m"),
      zip_bomb::atRatio(zip_bomb::zeros("thumbnail_320x200.png", 16), 100),
      text("thumbnail_140x106.png", "t1"),
      text("thumbnail_212x300.png", "t2")};
  for (zip_bomb::Entry& entry : list) entry.comment = std::string(5000, 'c');
  std::string const original = zip_bomb::archive(list);
  auto const local = zip_bomb::headers(original, "PK\x03\x04");
  auto const central = zip_bomb::headers(original, "PK\x01\x02");
  ASSERT_EQ(local.size(), 7u);
  ASSERT_EQ(central.size(), 7u);
  std::string shared = original;
  for (std::size_t i : {5, 6}) {
    shared.replace(central[i] + 16, 12, original, central[4] + 16, 12);  // CRC-32 and sizes
    shared.replace(central[i] + 42, 4, original, central[4] + 42, 4);    // the local header
  }
  std::string larger = original;
  zip_bomb::put32(larger, local[0] + 22, 64u << 20);
  zip_bomb::put32(larger, central[0] + 24, 64u << 20);

  struct Case {
    char const* what;
    std::string const& bytes;
    bool sharedPreviewsRead, toolpathRead;
  } const cases[] = {
      {"the same bytes again", original, true, true},
      {"two previews moved onto the data of a third", shared, false, true},
      {"the toolpath declaring 64 MiB", larger, true, false},
  };
  for (Case const& c : cases) {
    for (bool const byDescriptor : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (byDescriptor ? ", fd" : ", path"));
      ASSERT_EQ(c.bytes.size(), original.size());
      writeFile(path, original);
      int const fd = byDescriptor ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : 0;
      ASSERT_GE(fd, 0);
      {
        PodlinketReader r(path, fd);
        int const writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::pwrite(writer, c.bytes.data(), c.bytes.size(), 0),
                  static_cast<ssize_t>(c.bytes.size()));
        ::close(writer);

        std::string out;
        EXPECT_TRUE(r.unzipLargeThumbnailFile());
        r.getLargeThumbnailFileContents(&out);
        EXPECT_EQ(out.size(), 16u << 20);
        EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
        // The previews moved onto its data are not inflated: the memory in use does not grow.
        bool const measured = zip_bomb::resetPeakResident();
        uint64_t const before = zip_bomb::residentBytes();
        EXPECT_EQ(c.sharedPreviewsRead, r.unzipTamberolSmallThumbnailFile());
        r.getTamberolSmallThumbnailFileContents(&out);
        EXPECT_EQ(c.sharedPreviewsRead ? "t1" : "", out);
        EXPECT_EQ(c.sharedPreviewsRead, r.unzipTamberolMediumThumbnailFile());
        r.getTamberolMediumThumbnailFileContents(&out);
        EXPECT_EQ(c.sharedPreviewsRead ? "t2" : "", out);
        if (measured) {
          EXPECT_LT(zip_bomb::peakResidentBytes() - before, 8u << 20);
        }
        EXPECT_TRUE(r.unzipMetadataFile());
        EXPECT_EQ(c.toolpathRead, r.isValid());
        EXPECT_EQ(c.toolpathRead, r.hasGcodeToolpath());
        EXPECT_EQ(c.toolpathRead, r.unzipToolpathFile());
        EXPECT_EQ(c.toolpathRead ? toolpath : "", r.getToolpathFileContents());
        char buffer[64];
        EXPECT_EQ(c.toolpathRead ? static_cast<int>(toolpath.size()) : 0,
                  r.getToolpathIncr(buffer, sizeof buffer));
      }
      if (byDescriptor) ::close(fd);
    }
  }
}

// Print files zipped by Info-ZIP's zip and Python's zipfile, in every layout they write (data
// descriptors, zip64 records, stored entries, folder entries, bytes before the first entry).
TEST_F(ReaderTest, PrintFilesZippedByOtherWritersRead) {
  std::string const toolpath = gcodeText(20000);
  std::vector<std::string> files;
  for (auto const& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"print.gcode", toolpath},
           {"meta.json", "{\"version\":\"2.0.0\"}"},
           {"thumbnail_55x40.png", "small"},
           {"thumbnail_110x80.png", "medium"},
           {"thumbnail_320x200.png", std::string(3000, 'L')}}) {
    writeFile(dir.file(name), bytes);
    files.push_back(dir.file(name));
  }
  std::string const out = dir.file("others");
  std::filesystem::create_directory(out);
  char const* source = std::getenv("TM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string command = "bash " + std::string(source) + "/testing/zipbomb/other_writers.sh " + out;
  for (std::string const& f : files) command += " " + f;
  ASSERT_EQ(std::system(command.c_str()), 0);
  int archives = 0;
  for (auto const& archive : std::filesystem::directory_iterator(out)) {
    SCOPED_TRACE(archive.path().filename().string());
    ++archives;
    PodlinketReader r(archive.path().string(), 0);
    EXPECT_TRUE(r.isValid());
    ASSERT_TRUE(r.unzipToolpathFile());
    EXPECT_EQ(toolpath, r.getToolpathFileContents());
    EXPECT_TRUE(r.unzipMetadataFile());
    std::string large;
    ASSERT_TRUE(r.unzipLargeThumbnailFile());
    r.getLargeThumbnailFileContents(&large);
    EXPECT_EQ(std::string(3000, 'L'), large);
  }
  if (archives == 0) GTEST_SKIP() << "neither zip nor Python is installed (scripts/setup.sh)";
}

// Print files zipped by Python's zipfile in the ways our writer never uses: entries of other
// methods, and more entries than an end record counts.
class UnusualZips : public ReaderTest {
 protected:
  void SetUp() override {
    for (auto const& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"print.gcode", toolpath},
             {"meta.json", "{\"version\":\"2.0.0\"}"},
             {"thumbnail_55x40.png", "\x89PNG small"},
             {"thumbnail_110x80.png", "\x89PNG medium"},
             {"thumbnail_320x200.png", "\x89PNG large"}}) {
      writeFile(dir.file(name), bytes);
      files += " " + dir.file(name);
    }
  }
  // Runs testing/zipbomb/unusual_zips.py with `args`, writing into the folder `out`.
  std::string make(std::string const& out, std::string const& args) {
    std::filesystem::create_directory(dir.file(out));
    char const* source = std::getenv("TM_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    EXPECT_EQ(std::system(("python3 " + std::string(source ? source : ".") +
                           "/testing/zipbomb/unusual_zips.py " + args)
                              .c_str()),
              0);
    return dir.file(out);
  }
  std::string const toolpath = gcodeText(20000);
  std::string const thumbnails = dir.file("thumbnail_55x40.png") + " " +
                                 dir.file("thumbnail_110x80.png") + " " +
                                 dir.file("thumbnail_320x200.png");
  std::string files;
};

// Without bzip2 built in, minizip would hand out a bzip2 entry's stored bytes ("BZh91AY&SY...")
// as its content, unchecked. Previews in bzip2 or LZMA, or plain bytes whose headers say bzip2,
// LZMA or AES, do not open: they read as entries that cannot be opened, and a print file
// compressed so throughout is not valid.
TEST_F(UnusualZips, EntriesOfOtherMethodsDoNotRead) {
  std::string const previews =
      make("previews", "methods " + dir.file("previews") + " " + thumbnails + " --deflated " +
                           dir.file("print.gcode") + " " + dir.file("meta.json"));
  std::string const all = make("all", "methods " + dir.file("all") + files);
  int archives = 0;
  for (std::string const& folder : {previews, all}) {
    for (auto const& archive : std::filesystem::directory_iterator(folder)) {
      SCOPED_TRACE(archive.path().string());
      ++archives;
      PodlinketReader r(archive.path().string(), 0);
      std::string small = "kept", medium = "kept", large = "kept";
      EXPECT_FALSE(r.unzipSmallThumbnailFile());
      EXPECT_FALSE(r.unzipMediumThumbnailFile());
      EXPECT_FALSE(r.unzipLargeThumbnailFile());
      r.getSmallThumbnailFileContents(&small);
      r.getMediumThumbnailFileContents(&medium);
      r.getLargeThumbnailFileContents(&large);
      EXPECT_EQ(small + medium + large, "");
      bool const throughout = folder == all;
      EXPECT_EQ(r.hasGcodeToolpath(), !throughout);
      EXPECT_EQ(r.hasMetadata(), !throughout);
      EXPECT_EQ(r.unzipToolpathFile(), !throughout);
      EXPECT_EQ(r.getToolpathIncr(100), throughout ? "" : toolpath.substr(0, 100));
      EXPECT_EQ(r.unzipMetadataFile(), !throughout);
      if (throughout) {
        EXPECT_FALSE(r.isValid());
      }
    }
  }
  EXPECT_EQ(archives, 10);
}

// An end record counts at most 0xffff entries; Python's zipfile adds zip64 records from 65,536 on.
TEST_F(UnusualZips, PrintFilesOfAboutSixtyFiveThousandEntriesRead) {
  std::string const out =
      make("counts", "counts " + dir.file("counts") + " 65534 65535 65536 --files" + files);
  for (char const* count : {"65534", "65535", "65536"}) {
    SCOPED_TRACE(count);
    PodlinketReader r(out + "/entries-" + count + ".zip", 0);
    EXPECT_TRUE(r.isValid());
    ASSERT_TRUE(r.unzipToolpathFile());
    EXPECT_EQ(r.getToolpathFileContents(), toolpath);
    EXPECT_TRUE(r.unzipMetadataFile());
    std::string large;
    ASSERT_TRUE(r.unzipLargeThumbnailFile());
    r.getLargeThumbnailFileContents(&large);
    EXPECT_EQ(large, "\x89PNG large");
  }
}

TEST_F(ReaderTest, TruncatedArchives) {
  makeZip(path, validEntries("print.gcode", gcodeText(3000)));
  std::string whole = readFile(path);
  std::string cut = dir.file("cut.palvorin");
  for (size_t length = 0; length < whole.size(); length += 13) {
    writeFile(cut, whole.substr(0, length));
    PodlinketReader r(cut, 0);
    if (length + 22 < whole.size()) {
      EXPECT_FALSE(r.isValid()) << length;
    }
    r.unzipToolpathFile();
    r.unzipMetadataFile();
    LibPodlinket::Metadata m;
    r.getMetadata(&m);
    std::string chunk;
    while (!(chunk = r.getToolpathIncr(1000)).empty()) {
    }
  }
}

}  // namespace
