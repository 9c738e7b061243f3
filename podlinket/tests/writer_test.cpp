/*
 * Runs PodlinketWriter::zip() on real files and checks its result, the exact standard output, the
 * archive on disk and whether an older output survives a failure. The WriterTest fixture supplies
 * a temporary folder with a toolpath, metadata and an empty preview folder; a test picks inputs
 * through the setters, calls run(), then reads the archive back with listZip(). The expected lines
 * also show the order of work: toolpath, metadata, previews, with a stop at the first failed step.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "podlinket/config.h"
#include "podlinket/podlinket_writer.h"
#include "test_util.h"

using namespace podlinket_test;
using LibPodlinket::PodlinketWriter;

namespace {

// The tests refer to these by index, and the order is also the entry order expected in the
// archive: 0 to 2 isometric, 3 to 8 two sets of small, medium and large, 9 the square one. Moving
// a name changes what the case tables mean.
const char* const kAllPreviews[] = {
    "isometric_thumbnail_120x120.png",
    "isometric_thumbnail_320x320.png",
    "isometric_thumbnail_640x640.png",
    "thumbnail_55x40.png",
    "thumbnail_110x80.png",
    "thumbnail_320x200.png",
    "thumbnail_140x106.png",
    "thumbnail_212x300.png",
    "thumbnail_960x1460.png",
    "thumbnail_90x90.png",
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.file("tp.gcode"), gcodeText(20000));
    writeFile(dir.file("meta.json"), "{\"version\": \"2.0.0\"}\n");
    ::mkdir(dir.file("thumbs").c_str(), 0755);
  }
  void addPreview(std::string const& name) { writeFile(dir.file("thumbs/" + name), "PNG:" + name); }

  // Runs zip() and answers its result with the standard output lines it wrote.
  bool run(PodlinketWriter& w, std::string* out) {
    ::testing::internal::CaptureStdout();
    bool ok = w.zip();
    *out = ::testing::internal::GetCapturedStdout();
    return ok;
  }

  // Must stay above output: members are initialized in declaration order, and output is built from
  // this folder's path.
  TempDir dir;
  std::string output = dir.file("out.palvorin");
};

// The old content serves as a marker: it is still there only if zip() gives up without replacing
// the output.
TEST_F(WriterTest, NoToolpathLeavesExistingOutput) {
  writeFile(output, "precious");
  PodlinketWriter w(output);
  std::string out;
  EXPECT_FALSE(run(w, &out));
  EXPECT_EQ("ERROR: No toolpath file\n", out);
  EXPECT_EQ("precious", readFile(output));
}

// Missing metadata is only a warning, and with no preview folder set no preview count is enforced,
// so a toolpath alone is enough to succeed.
TEST_F(WriterTest, ToolpathOnlyHoldsOneEntryAndComment) {
  PodlinketWriter w(output);
  w.setToolpathFile(dir.file("tp.gcode"));
  std::string out;
  EXPECT_TRUE(run(w, &out));
  EXPECT_EQ("WARNING: skipping metadata, not specified\n", out);
  auto entries = listZip(output);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("print.gcode", entries[0].name);
  EXPECT_EQ(readFile(dir.file("tp.gcode")), entries[0].data);
  EXPECT_EQ("Palvorin file", zipComment(output));
}

// Only a name that ends in exactly .gcode, in lower case and with the dot, gets print.gcode; the
// others become print.jsontoolpath. The name gcode is one character shorter than the suffix, which
// covers a comparison that would start before the beginning of the name.
TEST_F(WriterTest, ToolpathEntryNameFollowsTheSuffix) {
  struct Case {
    const char* file;
    const char* entry;
  } cases[] = {
      {"a.gcode", "print.gcode"},       {"a.GCODE", "print.jsontoolpath"},
      {"agcode", "print.jsontoolpath"}, {"a.gcode.json", "print.jsontoolpath"},
      {"gcode", "print.jsontoolpath"},  // five characters
  };
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  // The toolpath must be given as a bare name, because a folder prefix would make gcode longer
  // than the suffix and lose that case.
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  for (Case const& c : cases) {
    writeFile(c.file, "G28\n");
    PodlinketWriter w(output);
    w.setToolpathFile(c.file);
    std::string out;
    EXPECT_TRUE(run(w, &out)) << c.file;
    EXPECT_EQ(std::vector<std::string>{c.entry}, names(listZip(output))) << c.file;
  }
  // The working directory belongs to the whole process, so later tests need it restored. The loop
  // uses EXPECT, which carries on after a failure, so a failed row still gets here.
  ASSERT_EQ(0, ::chdir(cwd));
}

// The square preview decides how many are required: 4 with it, 6 without. So {0, 1, 2, 9} passes
// with 4 and indexes 3 to 8 pass with 6, while {9} alone is 1 of 4, the first nine are 9 of 6, and
// all ten are 10 of 4. The count must match exactly; too many fails as well as too few.
TEST_F(WriterTest, PreviewSetsAndTheirCounts) {
  struct Case {
    std::vector<int> previews;  // indexes into kAllPreviews
    bool ok;
    std::string tail;  // expected standard output after the metadata step
  } cases[] = {
      {{0, 1, 2, 9},
       true,
       "Adding small isometric thumbnail\nAdding medium isometric thumbnail\nAdding large "
       "isometric thumbnail\n"
       "Adding small square thumbnail\n"},
      {{3, 4, 5, 6, 7, 8},
       true,
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"},
      {{}, false, "ERROR: Expected to add 6 thumbnail images; got 0.\n"},
      {{9},
       false,
       "Adding small square thumbnail\nERROR: Expected to add 4 thumbnail images; got 1.\n"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8},
       false,
       "Adding small isometric thumbnail\nAdding medium isometric thumbnail\nAdding large "
       "isometric thumbnail\n"
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
       "ERROR: Expected to add 6 thumbnail images; got 9.\n"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       false,
       "Adding small isometric thumbnail\nAdding medium isometric thumbnail\nAdding large "
       "isometric thumbnail\n"
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
       "Adding small square thumbnail\nERROR: Expected to add 4 thumbnail images; got 10.\n"},
  };
  int number = 0;
  for (Case const& c : cases) {
    ++number;
    // A fresh folder for each row keeps previews of earlier rows out of the count.
    TempDir thumbs;
    // The content repeats the file name, so the data check below can tell if an entry was filled
    // from the wrong preview.
    for (int i : c.previews)
      writeFile(thumbs.file(kAllPreviews[i]), std::string("PNG") + kAllPreviews[i]);
    ::unlink(output.c_str());
    PodlinketWriter w(output);
    w.setToolpathFile(dir.file("tp.gcode"));
    w.setMetadataFile(dir.file("meta.json"));
    w.setThumbnailDirectory(thumbs.path());
    std::string out;
    EXPECT_EQ(c.ok, run(w, &out)) << "case " << number;
    EXPECT_EQ(c.tail, out) << "case " << number;
    if (c.ok) {
      std::vector<std::string> expected{"print.gcode", "meta.json"};
      for (int i : c.previews) expected.push_back(kAllPreviews[i]);
      auto entries = listZip(output);
      EXPECT_EQ(expected, names(entries)) << "case " << number;
      for (size_t i = 2; i < entries.size(); ++i)
        EXPECT_EQ("PNG" + entries[i].name, entries[i].data) << "case " << number;
    } else {
      EXPECT_FALSE(exists(output)) << "case " << number << ": a failed zip left an output";
    }
  }
}

TEST_F(WriterTest, EntryHeadersAndCompression) {
  for (int i : {0, 1, 2, 9}) addPreview(kAllPreviews[i]);
  writeFile(dir.file("thumbs/thumbnail_90x90.png"), "");  // an empty preview is stored as is
  PodlinketWriter w(output);
  w.setToolpathFile(dir.file("tp.gcode"));
  w.setMetadataFile(dir.file("meta.json"));
  w.setThumbnailDirectory(dir.file("thumbs") + "/");  // a trailing "/" finds the same files
  std::string out;
  ASSERT_TRUE(run(w, &out)) << out;
  auto entries = listZip(output);
  ASSERT_EQ(6u, entries.size());
  for (auto const& e : entries) {
    // Method 8 is deflate, and it is expected even where nothing is compressed: level 0 still
    // writes a deflate stream, made of stored blocks, which is slightly larger than its input. A
    // flag of 0 means no encryption and no data descriptor.
    EXPECT_EQ(8, e.method) << e.name;
    EXPECT_EQ(0, e.flag) << e.name;
    EXPECT_EQ(0u, e.extraSize) << e.name;
    EXPECT_EQ(0u, e.commentSize) << e.name;
    // zlib marks a deflated text as text in the internal attributes; stored entries stay 0.
    if (e.name != "print.gcode") {
      EXPECT_EQ(0u, e.internalAttributes) << e.name;
    }
    EXPECT_EQ(0u, e.externalAttributes) << e.name;
  }
  EXPECT_LT(entries[0].compressedSize * 2, entries[0].size) << "the toolpath is deflated";
  EXPECT_GE(entries[1].compressedSize, entries[1].size) << "meta.json is stored at level 0";
  EXPECT_EQ(readFile(dir.file("meta.json")), entries[1].data);
  // Index 5 is the square preview, after the toolpath, the metadata and three isometric files.
  // Although empty it counts, since zip() would otherwise find 3 previews where 6 are needed.
  EXPECT_EQ("", entries[5].data);
  EXPECT_EQ(0u, entries[5].size);
}

TEST_F(WriterTest, InputsThatCannotBeReadFailWithoutTouchingTheOutput) {
  writeFile(output, "precious");
  // The target is relative to the link's own folder, so the link leads to itself and opening it
  // fails.
  std::filesystem::create_symlink("loop.json", dir.file("loop.json"));
  // Opens (even for root) and then fails to read: nothing is mapped at address 0.
  std::filesystem::create_symlink("/proc/self/mem", dir.file("mem"));
  // Each row breaks one path and leaves the others good, apart from the preview folder, which is
  // empty. An expected text without a preview count error therefore shows that zip() stopped
  // before the previews.
  struct Case {
    const char* what;
    std::string output, toolpath, metadata;
    std::string lines;
  } cases[] = {
      {"output in a missing folder", dir.file("no-such-folder/out.palvorin"), dir.file("tp.gcode"),
       dir.file("meta.json"),
       "ERROR: cannot create the output file " + dir.file("no-such-folder/out.palvorin") +
           ": No such file or directory\n"},
      {"toolpath missing", output, dir.file("no-such.gcode"), dir.file("meta.json"), ""},
      {"toolpath a folder", output, dir.file("thumbs"), dir.file("meta.json"), ""},
      {"toolpath fails to read", output, dir.file("mem"), dir.file("meta.json"), ""},
      {"metadata missing", output, dir.file("tp.gcode"), dir.file("no-such.json"),
       "ERROR: could not add metadata\n"},
      {"metadata a link to itself", output, dir.file("tp.gcode"), dir.file("loop.json"),
       "ERROR: could not add metadata\n"},
      {"metadata fails to read", output, dir.file("tp.gcode"), dir.file("mem"),
       "ERROR: could not add metadata\n"},
  };
  auto listing = [&] {
    std::vector<std::string> files;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path()))
      files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
  };
  auto before = listing();
  for (Case const& c : cases) {
    PodlinketWriter w(c.output);
    w.setToolpathFile(c.toolpath);
    w.setMetadataFile(c.metadata);
    w.setThumbnailDirectory(dir.file("thumbs"));
    std::string out;
    EXPECT_FALSE(run(w, &out)) << c.what;
    EXPECT_EQ(c.lines, out) << c.what;
    EXPECT_EQ("precious", readFile(output)) << c.what;
    // No temporary file is left behind, and the missing folder is not made.
    EXPECT_EQ(before, listing()) << c.what;
  }
}

TEST_F(WriterTest, PreviewsThatCannotBeReadCountAsAbsent) {
  // With the six plain previews present, zip() succeeds only if the square one is left out
  // entirely: were it to count, 4 would be required and 7 found.
  for (int i = 3; i < 9; ++i) addPreview(kAllPreviews[i]);
  std::string square = dir.file("thumbs/thumbnail_90x90.png");
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: the row cannot be shown here
  } cases[] = {
      {"a link to itself",
       [&] {
         std::filesystem::create_symlink("thumbnail_90x90.png", square);
         return true;
       }},
      {"opens but fails to read",
       [&] {
         std::filesystem::create_symlink("/proc/self/mem", square);
         return true;
       }},
      {"no read permission",
       [&] {
         writeFile(square, "PNG");
         ::chmod(square.c_str(), 0);
         return ::geteuid() != 0;  // root reads it anyway
       }},
  };
  for (Case const& c : cases) {
    // Removes the link itself, not its target, and does nothing in the first row, where no file
    // exists yet.
    std::filesystem::remove(square);
    if (!c.make()) {
      std::cerr << "[ SKIPPED ROW ] " << c.what << ": cannot be shown as root\n";
      continue;
    }
    PodlinketWriter w(output);
    w.setToolpathFile(dir.file("tp.gcode"));
    w.setThumbnailDirectory(dir.file("thumbs"));
    std::string out;
    EXPECT_TRUE(run(w, &out)) << c.what << "\n" << out;
    EXPECT_EQ(
        "WARNING: skipping metadata, not specified\n"
        "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
        "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n",
        out)
        << c.what;
    std::vector<std::string> expected{"print.gcode"};
    for (int i = 3; i < 9; ++i) expected.push_back(kAllPreviews[i]);
    EXPECT_EQ(expected, names(listZip(output))) << c.what;
  }
  std::filesystem::remove(square);
}

// Every input is opened without waiting for a writer: a FIFO that no process writes is unreadable
// at once, with the lines of any unreadable input. A writer that waits for good is let go after
// 20 s: the test opens each FIFO for writing and closes it.
TEST_F(WriterTest, InputsThatAreFifosWithoutAWriterAreNotWaitedFor) {
  for (int i = 3; i < 9; ++i) addPreview(kAllPreviews[i]);
  std::string const fifo = dir.file("fifo");
  std::string const square = dir.file("thumbs/thumbnail_90x90.png");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(square.c_str(), 0600));
  std::atomic<bool> done{false};
  // Waits up to 200 times 100 ms, then keeps opening both FIFOs, since each row may block anew. No
  // ASSERT follows the start of the thread: it would return early and destroy a joinable
  // std::thread, which ends the program.
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!done) {
      for (std::string const& path : {fifo, square}) {
        // With O_NONBLOCK this open fails at once when no reader is there, so the watchdog cannot
        // get stuck itself. When a reader is waiting, the open lets it go on and the close gives
        // it end of file.
        int const fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct Case {
    const char* what;
    std::string toolpath, metadata;
    bool result;
    std::string lines;
  } const cases[] = {
      {"toolpath", fifo, dir.file("meta.json"), false, ""},
      {"metadata", dir.file("tp.gcode"), fifo, false, "ERROR: could not add metadata\n"},
      {"square preview: absent", dir.file("tp.gcode"), dir.file("meta.json"), true,
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"
       "Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n"},
  };
  for (Case const& c : cases) {
    writeFile(output, "precious");
    PodlinketWriter w(output);
    w.setToolpathFile(c.toolpath);
    w.setMetadataFile(c.metadata);
    w.setThumbnailDirectory(dir.file("thumbs"));
    auto const start = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(c.result, run(w, &out)) << c.what;
    // The limit lies below the watchdog's 20 s, so a writer that had to be let go is still a
    // failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    EXPECT_EQ(c.lines, out) << c.what;
    if (!c.result) {
      EXPECT_EQ("precious", readFile(output)) << c.what;
    }
  }
  // Only the last row succeeds, so the archive on disk is its result; a failing row added after it
  // would overwrite the output and break this check.
  std::vector<std::string> expected{"print.gcode", "meta.json"};
  for (int i = 3; i < 9; ++i) expected.push_back(kAllPreviews[i]);
  EXPECT_EQ(expected, names(listZip(output)));
  done = true;
  watchdog.join();
}

TEST_F(WriterTest, OutputMayBeTheToolpathItself) {
  // Read before zip(), which replaces this very file; the entry must still hold the whole old
  // text.
  std::string toolpath = readFile(dir.file("tp.gcode"));
  PodlinketWriter w(dir.file("tp.gcode"));
  w.setToolpathFile(dir.file("tp.gcode"));
  std::string out;
  ASSERT_TRUE(run(w, &out));
  auto entries = listZip(dir.file("tp.gcode"));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(toolpath, entries[0].data);
}

TEST_F(WriterTest, ZipTwiceRecreatesTheArchive) {
  PodlinketWriter w(output);
  w.setToolpathFile(dir.file("tp.gcode"));
  w.setMetadataFile(dir.file("meta.json"));
  std::string out;
  ASSERT_TRUE(run(w, &out));
  auto first = names(listZip(output));
  // The same object keeps its settings, and the second run must start a new archive: appending
  // would list four names instead of two.
  ASSERT_TRUE(run(w, &out));
  EXPECT_EQ(first, names(listZip(output)));
  EXPECT_EQ((std::vector<std::string>{"print.gcode", "meta.json"}), first);
}

// The sizes agree with names in kAllPreviews: 212 by 300 is thumbnail_212x300.png and 55 by 40 is
// thumbnail_55x40.png.
TEST(ConfigTest, NamesAndSizes) {
  using namespace LibPodlinket::Config;
  EXPECT_EQ("meta.json", kMetadataFilename);
  EXPECT_EQ("thumbnail_960x1460.png", kTamberolLargeThumbnailFilename);
  EXPECT_EQ(212, kTamberolMediumThumbnailWidth);
  EXPECT_EQ(300, kTamberolMediumThumbnailHeight);
  EXPECT_EQ(55, kSmallThumbnailWidth);
  EXPECT_EQ(40, kSmallThumbnailHeight);
}

}  // namespace
