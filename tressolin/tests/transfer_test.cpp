// File upload, file download and camera frames of the printer object, against the simulated
// printer: the bytes, the messages and the progress of a transfer, its refusals and failures, and
// that the stream stays in step whatever arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crc32.h"
#include "link_swapper.h"
#include "printer_sim/sim_process.h"
#include "special_outputs.h"
#include "transport_support.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/connection.h"
#include "tressolin/printer.h"

using transport_test::failureText;
using transport_test::object;
using transport_test::settles;
using tressolin::Printer;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<Printer> connected(printer_sim::SimProcess& sim) {
  Printer::Future future = Printer::createNoAuth(sim.address());
  EXPECT_TRUE(settles(future));
  return future.get();
}

// Connected as `connected` is, with a transfer limit of `transfer` (a reader that takes nothing
// for that long fails the download).
std::shared_ptr<Printer> connectedWithTransferLimit(printer_sim::SimProcess& sim,
                                                    std::chrono::milliseconds transfer) {
  tressolin::PrinterInit init;
  init.address = sim.address();
  init.limits.transfer = transfer;
  Printer::Future created = tressolin::createPrinter(init);
  EXPECT_TRUE(settles(created));
  return created.get();
}

// A temporary folder of the test's own, removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tressolin-transfer-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string file(std::string const& name) const { return (path / name).string(); }
  // Everything in the folder, by name: a failed download must leave no temporary file behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(path))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string pseudoRandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

void writeFile(std::string const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t crc32Of(std::string const& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

Json::Value requestsOf(printer_sim::SimProcess& sim, std::string const& method) {
  return sim.transcript(object({{"dir", "in"}, {"method", method}, {"kind", "request"}}));
}

std::vector<int> lengthsOf(Json::Value const& events) {
  std::vector<int> out;
  for (auto const& e : events) out.push_back(e["params"]["length"].asInt());
  return out;
}

// Collects progress values; the upload's thread writes, the test reads after the future.
struct ProgressLog {
  std::mutex mutex;
  std::vector<int> values;
  Printer::PutMethod::Progress callback() {
    return [this](int const&& percent) {
      std::lock_guard<std::mutex> lock(mutex);
      values.push_back(percent);
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Upload and download

// The transfers' CRC-32 folds 64 bytes at a time where the processor allows and takes the rest by
// table: every length around those steps, at every alignment, fed in two pieces, against the
// bitwise definition.
TEST(FileTransfer, Crc32MatchesTheBitwiseDefinitionAtEveryLengthAndSplit) {
  std::string const bytes = pseudoRandomBytes(300, 9);
  EXPECT_EQ(0xCBF43926u,
            tressolin::crc32Final(tressolin::crc32Update(tressolin::kCrc32Start, "123456789", 9)));
  for (std::size_t offset : {0, 1, 7}) {
    for (std::size_t length = 0; length + offset <= bytes.size(); ++length) {
      std::string const piece = bytes.substr(offset, length);
      std::size_t const cut = length * 5 / 7;
      std::uint32_t reg = tressolin::crc32Update(tressolin::kCrc32Start, piece.data(), cut);
      reg = tressolin::crc32Update(reg, piece.data() + cut, length - cut);
      ASSERT_EQ(crc32Of(piece), tressolin::crc32Final(reg))
          << "offset " << offset << " length " << length;
    }
  }
}

struct RoundTripCase {
  std::size_t size;
  std::vector<int> blocks;
  std::vector<int> progress;
};

TEST(FileTransfer, RoundTripsWithTheBlocksProgressAndCrc) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  std::vector<RoundTripCase> const cases = {
      {0, {0}, {100}},  // an empty file: one empty block; 100 rather than a division by zero
      {3, {3}, {100}},
      {65536,
       {32768, 32768, 0},
       {50, 100, 100}},  // the end is seen only by a read that gets nothing
      {70000, {32768, 32768, 4464}, {46, 93, 100}},
  };
  int id = 0;
  std::vector<std::string> downloadIds;
  for (auto const& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    sim.command("clear_transcript");
    std::string bytes = pseudoRandomBytes(c.size, static_cast<unsigned>(c.size));
    std::string source = dir.file("source-" + std::to_string(c.size));
    writeFile(source, bytes);
    ProgressLog progress;
    std::string target = "/usb/file-" + std::to_string(c.size);
    boost::future<void> upload =
        printer->Put(++id, source, target, boost::none, progress.callback());
    ASSERT_EQ("<value>", failureText(upload));
    EXPECT_EQ(c.progress, progress.values);

    Json::Value init = requestsOf(sim, "put_init");
    ASSERT_EQ(1u, init.size());
    EXPECT_EQ(object({{"file_path", target},
                      {"file_id", std::to_string(id)},
                      {"block_size", 32768},
                      {"length", static_cast<int>(c.size)}}),
              init[0]["params"]);
    EXPECT_EQ(c.blocks, lengthsOf(requestsOf(sim, "put_raw")));
    Json::Value term = requestsOf(sim, "put_term");
    ASSERT_EQ(1u, term.size());
    EXPECT_EQ(static_cast<int>(c.size), term[0]["params"]["length"].asInt());
    EXPECT_EQ(crc32Of(bytes), term[0]["params"]["crc"].asUInt());

    std::string local = dir.file("back-" + std::to_string(c.size));
    boost::future<void> download = printer->Get(target, local, 32768);
    ASSERT_EQ("<value>", failureText(download));
    EXPECT_TRUE(readFile(local) == bytes);
    for (auto const& e : requestsOf(sim, "get_init"))
      downloadIds.push_back(e["params"]["file_id"].asString());
  }
  // Every download took the next file id.
  EXPECT_EQ(std::vector<std::string>({"0", "1", "2", "3"}), downloadIds);
}

TEST(FileTransfer, FiftyMegabytesRoundTrip) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  std::string bytes = pseudoRandomBytes(50u << 20, 50);
  writeFile(dir.file("big"), bytes);
  boost::future<void> upload = printer->Put(1, dir.file("big"), "/usb/big", 1u << 20);
  ASSERT_EQ("<value>", failureText(upload));
  boost::future<void> download = printer->Get("/usb/big", dir.file("big-back"), 1u << 20);
  ASSERT_EQ("<value>", failureText(download));
  EXPECT_EQ(crc32Of(bytes), sim.command("files")["files"]["/usb/big"]["crc32"].asUInt());
  EXPECT_TRUE(readFile(dir.file("big-back")) == bytes);
}

TEST(FileTransfer, CallerBlockSizeAndConcurrentTransfersStaySeparate) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  std::string a = pseudoRandomBytes(5500, 1), b = pseudoRandomBytes(40000, 2),
              c = pseudoRandomBytes(90000, 3);
  writeFile(dir.file("a"), a);
  writeFile(dir.file("b"), b);
  // A file the printer already holds, downloaded while two uploads run.
  {
    boost::future<void> seed;
    writeFile(dir.file("c"), c);
    seed = printer->Put(9, dir.file("c"), "/usb/c");
    ASSERT_EQ("<value>", failureText(seed));
    sim.command("clear_transcript");
  }
  boost::future<void> upA = printer->Put(1, dir.file("a"), "/usb/a", 1000);
  boost::future<void> upB = printer->Put(2, dir.file("b"), "/usb/b", 1000);
  boost::future<void> down = printer->Get("/usb/c", dir.file("c-back"), 1000);
  EXPECT_EQ("<value>", failureText(upA));
  EXPECT_EQ("<value>", failureText(upB));
  EXPECT_EQ("<value>", failureText(down));
  EXPECT_TRUE(readFile(dir.file("c-back")) == c);
  Json::Value files = sim.command("files")["files"];
  EXPECT_EQ(crc32Of(a), files["/usb/a"]["crc32"].asUInt());
  EXPECT_EQ(crc32Of(b), files["/usb/b"]["crc32"].asUInt());
  // "block_size" 1000 announced; every block but the last has 1000 bytes.
  std::vector<int> blocksOfA;
  for (auto const& e : requestsOf(sim, "put_raw"))
    if (e["params"]["file_id"].asString() == "1")
      blocksOfA.push_back(e["params"]["length"].asInt());
  EXPECT_EQ(std::vector<int>({1000, 1000, 1000, 1000, 1000, 500}), blocksOfA);
  for (auto const& e : requestsOf(sim, "put_init"))
    EXPECT_EQ(1000, e["params"]["block_size"].asInt());
}

TEST(FileTransfer, CancelSendsTheCancelledTermAndEndsTheRecord) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  writeFile(dir.file("f"), pseudoRandomBytes(10000, 4));
  // Cancelled from the progress callback, between the first and the second block.
  boost::future<void> upload =
      printer->Put(5, dir.file("f"), "/usb/f", 1000,
                   Printer::PutMethod::Progress([&](int const&&) { printer->Put.cancel(5); }));
  EXPECT_EQ("<value>", failureText(upload));
  EXPECT_EQ(std::vector<int>({1000}), lengthsOf(requestsOf(sim, "put_raw")));
  Json::Value term = requestsOf(sim, "put_term");
  ASSERT_EQ(1u, term.size());
  EXPECT_EQ("5", term[0]["params"]["file_id"].asString());
  EXPECT_EQ(0, term[0]["params"]["length"].asInt());
  EXPECT_EQ(0xFFFFFFFFu, term[0]["params"]["crc"].asUInt());
  EXPECT_EQ(1u, sim.transcript(object({{"kind", "upload"}, {"cancelled", true}})).size());
  try {
    printer->Put.cancel(5);
    ADD_FAILURE() << "cancel of an ended upload did not throw";
  } catch (tressolin::FileTransferError const& e) {
    EXPECT_STREQ("No file transfer found for id: 5", e.what());
  }
}

TEST(FileTransfer, UploadsThatCannotBeAnnouncedAreRefusedBeforeAnythingIsSent) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  writeFile(dir.file("small"), "abc");
  // 2 GiB without writing them: the size is all that is looked at.
  { std::ofstream(dir.file("huge")); }
  fs::resize_file(dir.file("huge"), 2ull << 30);
  // A running upload holds its id: its "put_init" reply is held.
  sim.script("put_init", object({{"hold", true}}), 1);
  boost::future<void> running = printer->Put(1, dir.file("small"), "/usb/x");
  sim.waitFor(object({{"kind", "held"}}));

  EXPECT_THROW(printer->Put(1, dir.file("small"), "/usb/y"), std::invalid_argument);
  EXPECT_THROW(printer->Put(2, dir.file("small"), "/usb/y", 0ul), std::invalid_argument);
  EXPECT_THROW(printer->Put(2, dir.file("small"), "/usb/y", 2147483648ul), std::invalid_argument);
  EXPECT_THROW(printer->Put(2, dir.file("huge"), "/usb/y"), std::invalid_argument);
  EXPECT_THROW(printer->Put(2, dir.file("missing"), "/usb/y"), fs::filesystem_error);
  // The file system would read "small" only: another file than the one named.
  EXPECT_THROW(printer->Put(2, dir.file("small") + std::string("\0.gcode", 7), "/usb/y"),
               std::invalid_argument);
  EXPECT_THROW(printer->Put.cancel(2), tressolin::FileTransferError);
  EXPECT_EQ(1u, requestsOf(sim, "put_init").size());

  sim.command("release");
  EXPECT_EQ("<value>", failureText(running));

  Printer::PutMethod detached;  // no printer state
  EXPECT_THROW(detached(1, dir.file("small"), "/usb/z"), tressolin::DisconnectedError);
  EXPECT_THROW(detached.isSupported(), tressolin::DisconnectedError);
  EXPECT_TRUE(printer->Put.isSupported());
}

TEST(FileTransfer, ErrorReplyToABlockEndsTheUploadWithoutTerm) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  writeFile(dir.file("f"), pseudoRandomBytes(3000, 5));
  Json::Value replies(Json::arrayValue);
  replies.append(Json::Value(Json::objectValue));
  replies.append(object({{"error", object({{"code", -32000}, {"message", "Transfer error"}})}}));
  sim.command("script", object({{"method", "put_raw"}, {"replies", replies}}));
  boost::future<void> upload = printer->Put(3, dir.file("f"), "/usb/f", 1000);
  ASSERT_TRUE(settles(upload));
  EXPECT_THROW(upload.get(), tressolin::JsonRpcErrorResponse);
  EXPECT_EQ(2u, requestsOf(sim, "put_raw").size());
  EXPECT_EQ(0u, requestsOf(sim, "put_term").size());
  EXPECT_THROW(printer->Put.cancel(3), tressolin::FileTransferError);
}

TEST(FileTransfer, AFileThatShrinksWhileSentFailsAfterTheCancelledTerm) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  writeFile(dir.file("f"), pseudoRandomBytes(5000, 6));
  std::string path = dir.file("f");
  boost::future<void> upload = printer->Put(
      4, path, "/usb/f", 1000,
      Printer::PutMethod::Progress([path](int const&&) { fs::resize_file(path, 1500); }));
  EXPECT_NE(std::string::npos, failureText(upload).find("could not be read, or changed size"));
  Json::Value term = requestsOf(sim, "put_term");
  ASSERT_EQ(1u, term.size());
  EXPECT_EQ(0, term[0]["params"]["length"].asInt());
  EXPECT_EQ(0xFFFFFFFFu, term[0]["params"]["crc"].asUInt());
  EXPECT_EQ(0u, sim.command("files")["files"].size());
}

TEST(FileTransfer, DownloadFailuresLeaveTheLocalFileAsItWas) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  sim.command("put_file", object({{"path", "/usb/f"}, {"text", "the printer's bytes"}}));
  writeFile(dir.file("keep"), "old contents");
  struct Case {
    char const* name;
    Json::Value download;  // faults of the simulator's side
    char const* printerPath;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"wrong crc", object({{"crc_xor", 1}}), "/usb/f", "crc checksum mismatch"},
      {"unknown file", Json::Value(Json::objectValue), "/usb/none", "Transfer error"},
      {"closed mid-transfer", object({{"close_after_blocks", 1}}), "/usb/f",
       "Action on disconnected connection"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = connected(sim);
    sim.script("get_init", object({{"download", c.download}}), 1);
    boost::future<void> download = fresh->Get(c.printerPath, dir.file("keep"), 4);
    EXPECT_NE(std::string::npos, failureText(download).find(c.expected)) << failureText(download);
    EXPECT_EQ("old contents", readFile(dir.file("keep")));
    EXPECT_EQ(std::vector<std::string>({"keep"}), dir.names());
  }
  // A folder that does not exist: every block still leaves the stream and is answered with null;
  // the failure comes with "get_term".
  sim.command("clear_transcript");
  boost::future<void> download = printer->Get("/usb/f", dir.file("no-such-dir/x"), 4);
  EXPECT_NE(std::string::npos, failureText(download).find("No such file or directory"));
  Json::Value answers =
      sim.transcript(object({{"dir", "in"}, {"kind", "response"}, {"method", "get_raw"}}));
  EXPECT_EQ(5u, answers.size());  // 19 bytes in blocks of 4
  for (auto const& a : answers) EXPECT_TRUE(a["result"].isNull() && !a.isMember("error"));
  EXPECT_TRUE(printer->Ping().get());
  EXPECT_EQ(0u, dir.names().size() - 1);
  // A path the file system would cut at its NUL ("keep") is refused before anything is asked.
  sim.command("clear_transcript");
  boost::future<void> cut = printer->Get("/usb/f", dir.file("keep") + std::string("\0x", 2), 4);
  EXPECT_EQ("Invalid download target: the path holds a NUL", failureText(cut));
  EXPECT_EQ(0u, requestsOf(sim, "get_init").size());
  EXPECT_EQ("old contents", readFile(dir.file("keep")));
}

// The failure of a transfer, or "<value>" (failureText for a future not kept).
std::string outcomeOf(boost::future<void> future) { return failureText(future); }

// Uploads n pseudo-random bytes (from `seed`) to /usb/f through dir's "source"; returns them.
std::string uploadedFile(Printer& printer, TempDir const& dir, std::size_t n, unsigned seed) {
  std::string const bytes = pseudoRandomBytes(n, seed);
  writeFile(dir.file("source"), bytes);
  EXPECT_EQ("<value>", outcomeOf(printer.Put(1, dir.file("source"), "/usb/f")));
  return bytes;
}

mode_t permissions(std::string const& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// What a download does to the local file it replaces: a link is written through and stays a
// link, the file's mode stays; a device or a pipe is opened and written, never replaced, and a
// write it refuses fails the download.
TEST(FileTransfer, ADownloadKeepsTheLinkAndModeAndWritesADeviceOrPipeInPlace) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  std::string const bytes = uploadedFile(*printer, dir, 5000, 11);

  writeFile(dir.file("private"), "old contents");
  ASSERT_EQ(0, ::chmod(dir.file("private").c_str(), 0600));
  fs::create_symlink("private", dir.file("link"));
  ASSERT_EQ("<value>", outcomeOf(printer->Get("/usb/f", dir.file("link"), 1000)));
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));
  EXPECT_TRUE(readFile(dir.file("private")) == bytes);
  EXPECT_EQ(0600u, permissions(dir.file("private")));

  // Read without waiting for a writer, so that a download that never opens the pipe fails the
  // test rather than holding it up.
  ASSERT_EQ(0, ::mkfifo(dir.file("pipe").c_str(), 0600));
  int const readEnd = ::open(dir.file("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(readEnd, 0);
  std::string piped;
  std::thread reader([&] {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char block[4096];
    while (piped.size() < bytes.size() && std::chrono::steady_clock::now() < until) {
      ssize_t n = ::read(readEnd, block, sizeof block);
      if (n > 0) {
        piped.append(block, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  EXPECT_EQ("<value>", outcomeOf(printer->Get("/usb/f", dir.file("pipe"), 1000)));
  reader.join();
  ::close(readEnd);
  EXPECT_TRUE(piped == bytes);
  EXPECT_TRUE(fs::is_fifo(dir.file("pipe")));
  // A reader that goes once the download has opened the pipe: a failed write, not a process
  // ended by SIGPIPE.
  int const leaving = ::open(dir.file("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(leaving, 0);
  sim.script("get_init", object({{"hold", true}}), 1);
  boost::future<void> broken = printer->Get("/usb/f", dir.file("pipe"), 1000);
  sim.waitFor(object({{"kind", "held"}}));
  ::close(leaving);
  sim.command("release");
  std::string const outcome = outcomeOf(std::move(broken));
  EXPECT_NE(std::string::npos, outcome.find("Broken pipe")) << outcome;
  EXPECT_TRUE(fs::is_fifo(dir.file("pipe")));

  // Device nodes of our own (only root may make them): the null and the full device.
  struct Device {
    char const* name;
    unsigned minor;
    char const* outcome;
  };
  for (Device d : {Device{"null", 3, "<value>"}, Device{"full", 7, "No space left on device"}}) {
    if (::mknod(dir.file(d.name).c_str(), S_IFCHR | 0666, makedev(1, d.minor)) != 0) continue;
    SCOPED_TRACE(d.name);
    std::string const outcome = outcomeOf(printer->Get("/usb/f", dir.file(d.name), 1000));
    EXPECT_NE(std::string::npos, outcome.find(d.outcome)) << outcome;
    EXPECT_TRUE(fs::is_character_file(dir.file(d.name)));
  }
  EXPECT_TRUE(printer->Ping().get());
}

// The read end of a pipe, opened without waiting for a writer; closed when it goes, which also
// ends a write waiting for it.
struct PipeReader {
  int fd;
  explicit PipeReader(std::string const& path)
      : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~PipeReader() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A download into a pipe never waits for ever, nor holds up its connection for good: without a
// reader it fails naming the pipe; a reader that takes nothing fails it after the transfer limit,
// and the connection goes on; disconnecting or destroying the printer while a block waits for
// such a reader returns at once; a slow reader that keeps reading gets every byte.
TEST(FileTransfer, ADownloadIntoAPipeNeverWaitsForItsReaderForEver) {
  printer_sim::SimProcess sim;
  TempDir dir;
  std::string const pipe = dir.file("pipe");
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  // Blocks of a page, far more of them than a pipe holds.
  constexpr unsigned long kBlock = 4096;
  std::string const bytes = pseudoRandomBytes(256 * kBlock, 14);
  writeFile(dir.file("source"), bytes);
  std::shared_ptr<Printer> printer =
      connectedWithTransferLimit(sim, std::chrono::milliseconds(500));
  ASSERT_EQ("<value>", outcomeOf(printer->Put(1, dir.file("source"), "/usb/big")));
  // Whatever fails below, a download still waiting for the pipe is let go before the printers.
  struct Release {
    std::string path;
    ~Release() { PipeReader(path).close(); }
  } release{pipe};

  {
    SCOPED_TRACE("a slow reader");
    PipeReader slow(pipe);
    ASSERT_GE(slow.fd, 0);
    std::string piped;
    std::thread reader([&] {
      auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      char block[kBlock];
      while (piped.size() < bytes.size() && std::chrono::steady_clock::now() < until) {
        ssize_t n = ::read(slow.fd, block, sizeof block);
        if (n > 0) piped.append(block, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_EQ("<value>", outcomeOf(printer->Get("/usb/big", pipe, kBlock)));
    reader.join();
    EXPECT_TRUE(piped == bytes) << piped.size();
  }
  {
    SCOPED_TRACE("no reader");
    std::string const outcome = outcomeOf(printer->Get("/usb/big", pipe, kBlock));
    EXPECT_NE(std::string::npos, outcome.find("no process reads " + pipe)) << outcome;
  }
  {
    SCOPED_TRACE("a reader that takes nothing");
    PipeReader idle(pipe);
    ASSERT_GE(idle.fd, 0);
    std::string const outcome = outcomeOf(printer->Get("/usb/big", pipe, kBlock));
    EXPECT_NE(std::string::npos,
              outcome.find("Download of /usb/big stalled: no byte taken by the reader of " + pipe +
                           " within 500 ms"))
        << outcome;
    idle.close();
    boost::future<bool> ping = printer->Ping();
    EXPECT_EQ("<value>", failureText(ping));
  }
  // The default limit, a minute, is not what ends these.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "printer destroyed" : "disconnect()");
    auto patient = connected(sim);
    PipeReader idle(pipe);
    ASSERT_GE(idle.fd, 0);
    int const capacity = ::fcntl(idle.fd, F_GETPIPE_SZ);
    boost::future<void> held = patient->Get("/usb/big", pipe, kBlock);
    ASSERT_TRUE(transport_test::eventually([&] {
      int queued = 0;
      return ::ioctl(idle.fd, FIONREAD, &queued) == 0 && queued >= capacity;
    }));
    std::future<void> ended = std::async(std::launch::async, [&] {
      if (destroy) {
        patient.reset();
      } else {
        patient->disconnect();
      }
    });
    // A bound only a wait for the pipe's reader exceeds: that reader never reads.
    bool const returned = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the connection's end waited for the pipe's reader";
    idle.close();
    ended.wait();
    EXPECT_EQ("Action on disconnected connection", outcomeOf(std::move(held)));
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// A download killed midway leaves the old file as it was and nothing beside it.
TEST(FileTransfer, AKilledDownloadLeavesOnlyTheOldFile) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  uploadedFile(*printer, dir, 20000, 12);
  writeFile(dir.file("keep"), "old contents");
  std::string const probe =
      (fs::read_symlink("/proc/self/exe").parent_path() / "tressolin_download_probe").string();
  std::string const address = sim.address(), local = dir.file("keep");
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    sim.command("clear_transcript");
    sim.script("get_init", object({{"download", object({{"stall_after_blocks", 5}})}}), 1);
    char const* argv[] = {probe.c_str(), address.c_str(), "/usb/f", local.c_str(), "1000", nullptr};
    pid_t child = -1;
    ASSERT_EQ(0, ::posix_spawn(&child, probe.c_str(), nullptr, nullptr,
                               const_cast<char* const*>(argv), environ));
    sim.waitFor(object({{"kind", "download"}, {"stalled", true}}));
    ::kill(child, signal);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ("old contents", readFile(local));
    EXPECT_EQ(std::vector<std::string>({"keep", "source"}), dir.names());
  }
}

// A process that swaps links in for whatever appears beside the target never has its link taken
// for the download: a download either leaves the printer's bytes in a file of its own or fails.
TEST(FileTransfer, ALinkSwappedInBesideTheTargetNeverBecomesTheDownload) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir, spare;
  std::string const bytes = uploadedFile(*printer, dir, 20000, 13);
  writeFile(dir.file("victim"), "precious");
  fs::create_directory(dir.path / "work");
  std::string const out = (dir.path / "work" / "out").string();
  int failures = 0, swaps = 0;
  {
    safefile_test::LinkSwapper swapper(dir.path / "work", "out", dir.file("victim"), spare.path);
    for (int run = 0; run < 40; ++run) {
      std::string const outcome = outcomeOf(printer->Get("/usb/f", out, 1000));
      if (outcome != "<value>") {
        ++failures;
        fs::remove(out);  // the swapper's link, if it took the place
        continue;
      }
      ASSERT_FALSE(fs::is_symlink(out)) << "run " << run;
      ASSERT_TRUE(readFile(out) == bytes) << "run " << run;
    }
    swaps = swapper.swaps();
  }
  EXPECT_EQ("precious", readFile(dir.file("victim")));
  RecordProperty("swaps", swaps);
  RecordProperty("failures", failures);
}

// The download probe run as a child, its standard output a socket (as a child started by Node.js
// with stdio 'pipe' has it) and its standard error a pipe.
struct ProbeRun {
  int status = -1;
  std::string out, err;
};

ProbeRun runProbe(std::string const& address, std::string const& printerPath,
                  std::string const& local) {
  std::string const probe =
      (fs::read_symlink("/proc/self/exe").parent_path() / "tressolin_download_probe").string();
  int out[2], err[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out));
  EXPECT_EQ(0, ::pipe2(err, O_CLOEXEC));
  std::fflush(nullptr);
  pid_t const child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    char const* argv[] = {probe.c_str(), address.c_str(), printerPath.c_str(),
                          local.c_str(), "4096",          nullptr};
    ::execv(probe.c_str(), const_cast<char* const*>(argv));
    ::_exit(98);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProbeRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char block[1 << 16];
      ssize_t const n = ::read(fds[k].fd, block, sizeof block);
      if (n > 0) {
        texts[k]->append(block, static_cast<std::size_t>(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (pollfd const& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A download to /dev/stdout whose standard output is a socket (which cannot be opened by name)
// writes through the descriptor, as the other writers do: every byte arrives.
TEST(FileTransfer, ADownloadToStandardOutputThatIsASocketGetsEveryByte) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  std::string const bytes = uploadedFile(*printer, dir, 300000, 15);
  ProbeRun const run = runProbe(sim.address(), "/usb/f", "/dev/stdout");
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(run.out == bytes + "downloaded\n") << run.out.size() << " bytes; " << run.err;

  // Such a socket whose reader takes nothing holds neither the service thread (the socket's own
  // flags are left blocking) nor the download past the transfer limit.
  std::shared_ptr<Printer> patient =
      connectedWithTransferLimit(sim, std::chrono::milliseconds(500));
  int ends[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
  std::fflush(stdout);
  int const saved = ::dup(1);
  ASSERT_EQ(1, ::dup2(ends[1], 1));
  std::string const outcome = outcomeOf(patient->Get("/usb/f", "/dev/stdout", 4096));
  bool const blocking = (::fcntl(1, F_GETFL) & O_NONBLOCK) == 0;
  ::dup2(saved, 1);
  ::close(saved);
  for (int end : ends) ::close(end);
  EXPECT_NE(std::string::npos,
            outcome.find("Download of /usb/f stalled: no byte taken by the reader of /dev/stdout "
                         "within 500 ms"))
      << outcome;
  EXPECT_TRUE(blocking);
  EXPECT_TRUE(patient->Ping().get());
}

// An ordinary user's download over a read-only file of theirs is refused, as their own open would
// refuse it; root's replaces it.
TEST(FileTransfer, ADownloadOverAReadOnlyFileOfAnOrdinaryUserIsRefused) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  TempDir dir;
  std::string const bytes = uploadedFile(*printer, dir, 5000, 16);
  safefile_test::expectReadOnlyRefused(
      dir.path, "download.bin",
      [&](std::string const& local) {
        // The child that runs this has dropped to nobody already: the probe runs as it is.
        ProbeRun const run = runProbe(sim.address(), "/usb/f", local);
        if (run.status == 0) return std::string();
        return run.err.empty() ? "status " + std::to_string(run.status) : run.err;
      },
      true, [&](std::string const& local) { EXPECT_TRUE(readFile(local) == bytes); });
}

TEST(FileTransfer, WaitsEndWhenThePrinterStopsAnsweringAndTheConnectionEnds) {
  printer_sim::SimProcess sim;
  TempDir dir;
  writeFile(dir.file("f"), pseudoRandomBytes(3000, 7));
  sim.command("put_file", object({{"path", "/usb/f"}, {"text", "abc"}}));
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "printer destroyed" : "disconnect()");
    auto printer = connected(sim);
    sim.command("clear_transcript");  // the waits below are for this round's messages
    sim.script("put_raw", object({{"none", true}}), 1);  // the first block is never answered
    sim.script("get_init", object({{"download", object({{"skip_term", true}})}}),
               1);  // nor the download ended
    boost::future<void> upload = printer->Put(1, dir.file("f"), "/usb/u", 1000);
    boost::future<void> download = printer->Get("/usb/f", dir.file("d"), 4);
    sim.waitFor(object({{"dir", "in"}, {"method", "put_raw"}}));
    sim.waitFor(object({{"dir", "in"}, {"kind", "response"}, {"method", "get_raw"}}));
    if (destroy) {
      printer.reset();
    } else {
      printer->disconnect();
    }
    EXPECT_NE("<pending>", failureText(upload));
    EXPECT_EQ("Action on disconnected connection", failureText(download));
    EXPECT_EQ(std::vector<std::string>({"f"}), dir.names());
  }
}

TEST(FileTransfer, RawBytesNobodyTakesNeverReachTheReader) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  std::atomic<int> states{0};
  printer->stateNotification.setCallback([&](Json::Value&&) { ++states; });
  // A block for no download whose bytes look like a message: refused, and the bytes dropped.
  std::string lookalike = R"({"jsonrpc":"2.0","method":"state_notification","params":{}})";
  Json::Value answer = sim.command(
      "request",
      object({{"method", "get_raw"},
              {"params", object({{"id", "42"}, {"length", static_cast<int>(lookalike.size())}})},
              {"raw_text", lookalike}}))["response"];
  EXPECT_EQ(-32603, answer["error"]["code"].asInt());
  sim.notify("get_term", object({{"id", "42"}, {"crc", 1}}));  // ignored
  sim.notify("state_notification", object({{"info", 1}}));
  EXPECT_TRUE(printer->Ping().get());
  EXPECT_TRUE(transport_test::eventually([&] { return states.load() == 1; }));

  // A negative length cannot be taken off the stream: the connection ends rather than read on.
  sim.command("request", object({{"method", "get_raw"},
                                 {"params", object({{"id", "0"}, {"length", -1}})},
                                 {"raw_text", "{}"},
                                 {"wait", false}}));
  boost::shared_future<void> end = printer->disconnectEvent;
  EXPECT_EQ("invalid block length received: -1", failureText(end));
  EXPECT_EQ(1, states.load());
}

// ---------------------------------------------------------------------------------------------
// Camera frames

// The image's size and its mean Y, Cb and Cr, decoded with libjpeg.
struct Decoded {
  unsigned width = 0, height = 0;
  double mean[3] = {0, 0, 0};
};

struct DecodeErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

bool decodeJpeg(std::vector<std::uint8_t> const& jpeg, Decoded& out) {
  jpeg_decompress_struct cinfo;
  DecodeErrors errors;
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<DecodeErrors*>(c->err)->jump, 1);
  };
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  std::vector<JSAMPLE> row(cinfo.output_width * 3);
  double sum[3] = {0, 0, 0};
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (std::size_t i = 0; i < row.size(); ++i) sum[i % 3] += row[i];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  for (int k = 0; k < 3; ++k) out.mean[k] = sum[k] / (double(out.width) * out.height);
  return true;
}

std::string base64(std::string const& bytes) {
  static char const table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 |
                 (i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] << 8 : 0);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Frames handed to the callback, in order.
struct FrameLog {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> frames;
  std::function<void(std::vector<std::uint8_t>&&)> callback() {
    return [this](std::vector<std::uint8_t>&& jpeg) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(std::move(jpeg));
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};

TEST(CameraFrames, JpegPassesUnchangedAndYuyvArrivesAsJpegOfTheSource) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  FrameLog log;
  printer->setCameraFrameNotification(log.callback());
  std::string jpegBytes = pseudoRandomBytes(1000, 8);  // passed on, never looked at
  sim.command(
      "camera",
      object({{"format", "jpeg"}, {"width", 640}, {"height", 480}, {"b64", base64(jpegBytes)}}));
  sim.command("camera", object({{"format", "jpeg"}, {"b64", ""}}));  // length 16: an empty image
  // A flat colour: Y 81, U 90, V 240 in every pixel pair.
  std::string flat;
  for (int i = 0; i < 4 * 2 / 2; ++i) flat += std::string{char(81), char(90), char(81), char(240)};
  sim.command("camera",
              object({{"format", "yuyv"}, {"width", 4}, {"height", 2}, {"b64", base64(flat)}}));
  sim.command("camera",
              object({{"format", "yuyv"}, {"width", 640}, {"height", 480}}));  // colour bars
  ASSERT_TRUE(transport_test::eventually([&] { return log.count() == 4; }));
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_TRUE(std::vector<std::uint8_t>(jpegBytes.begin(), jpegBytes.end()) == log.frames[0]);
  EXPECT_TRUE(log.frames[1].empty());

  Decoded small;
  ASSERT_TRUE(decodeJpeg(log.frames[2], small));
  EXPECT_EQ(4u, small.width);
  EXPECT_EQ(2u, small.height);
  EXPECT_NEAR(81, small.mean[0], 3);
  EXPECT_NEAR(90, small.mean[1], 3);
  EXPECT_NEAR(240, small.mean[2], 3);

  Decoded bars;
  ASSERT_TRUE(decodeJpeg(log.frames[3], bars));
  EXPECT_EQ(640u, bars.width);
  EXPECT_EQ(480u, bars.height);
  // The mean of the eight bars of the simulator's pattern, equally wide at 640 pixels.
  double const y = (235 + 210 + 170 + 145 + 106 + 81 + 41 + 16) / 8.0;
  double const u = (128 + 16 + 166 + 54 + 202 + 90 + 240 + 128) / 8.0;
  double const v = (128 + 146 + 16 + 34 + 222 + 240 + 110 + 128) / 8.0;
  EXPECT_NEAR(y, bars.mean[0], 2);
  EXPECT_NEAR(u, bars.mean[1], 2);
  EXPECT_NEAR(v, bars.mean[2], 2);
}

TEST(CameraFrames, WithoutACallbackFramesAreReadAndDropped) {
  printer_sim::SimProcess sim;
  auto printer = connected(sim);
  sim.command("clear_transcript");
  // Never set, from the first frame on: image bytes that open a JSON text and a string would
  // swallow the reply to the ping if they were read as messages.
  sim.command("camera", object({{"format", "jpeg"}, {"b64", base64("{\"[x")}}));
  sim.command("camera", object({{"format", "yuyv"}, {"width", 8}, {"height", 8}}));
  boost::future<bool> pong = printer->Ping();
  ASSERT_TRUE(settles(pong));
  EXPECT_TRUE(pong.get());
  // A notification is never answered: no error reply went back for the frames or their bytes.
  EXPECT_EQ(0u, sim.transcript(object({{"dir", "in"}, {"kind", "response"}})).size());
  EXPECT_EQ(0u, sim.transcript(object({{"kind", "invalid"}})).size());
  FrameLog log;
  printer->setCameraFrameNotification(log.callback());
  printer->unsetCameraFrameNotification();
  sim.command("camera", object({{"format", "jpeg"}, {"width", 8}, {"height", 8}}));
  sim.command("camera", object({{"format", "yuyv"}, {"width", 8}, {"height", 8}}));
  EXPECT_TRUE(printer->Ping().get());
  EXPECT_EQ(0u, log.count());
  EXPECT_TRUE(printer->isConnected());
}

TEST(CameraFrames, BadHeadersEndTheConnection) {
  printer_sim::SimProcess sim;
  struct Case {
    Json::Value frame;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {object({{"header", object({{"format", 0}})}}), "Invalid image received"},
      {object({{"header", object({{"length", 0}})}}), "Failed to initialize camera"},
      {object({{"format", 3}, {"b64", base64("abcd")}}), "Unkown image format received"},
      {object({{"header", object({{"length", 5}})}}), "Invalid camera frame length: 5"},
      {object(
           {{"format", "yuyv"}, {"width", 4}, {"height", 2}, {"header", object({{"width", 3}})}}),
       "odd width"},
      {object({{"format", "yuyv"},
               {"width", 4},
               {"height", 2},
               {"header", object({{"height", 100000}})}}),
       "cannot be encoded"},
      // 65000 x 65000 x 2 overflows 32 bits: the check is made in 64.
      {object({{"format", "yuyv"},
               {"width", 4},
               {"height", 2},
               {"header", object({{"width", 65000}, {"height", 65000}})}}),
       "needs 8450000000 bytes, the frame has 16"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.expected);
    auto printer = connected(sim);
    FrameLog log;
    printer->setCameraFrameNotification(log.callback());
    sim.command("camera", c.frame);
    boost::shared_future<void> end = printer->disconnectEvent;
    EXPECT_NE(std::string::npos, failureText(end).find(c.expected)) << failureText(end);
    EXPECT_EQ(0u, log.count());
  }
}

}  // namespace
