// File transfers and camera frame encoding.
//
// Uploads and downloads run against a small printer of the benchmark's own, written in C++ on the
// same JSON-RPC endpoint, so that the figures measure the library and not the Python simulator:
// it answers the handshake, takes "put_raw" blocks (answering each once its bytes have arrived)
// and serves one file as "get_raw" blocks, waiting for the host's answer to each. The baselines
// send the same bytes over the same kind of loopback TCP socket with no protocol: as one stream,
// and stop-and-wait (one byte of answer per block), which is the share of the protocol's cost
// that the wait for each block's reply makes.
//
// YUYV to JPEG: the printer's encoder, warm, against libjpeg-turbo called directly on the same
// frame with the same settings and row conversion.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crc32.h"
#include "jpeg_encoder.h"
#include "telmora/function_handlers.h"
#include "telmora/jsonrpc.h"
#include "tressolin/printer.h"

namespace {

// 33,554,432 bytes, the size of the file, of each bare transfer and of the CRC buffer. It is a
// whole multiple of every block size used below: 8,192 blocks of 4 KiB down to 32 blocks of 1 MiB.
constexpr std::size_t kFileBytes = 32u << 20;

// send may take only part of the bytes, so the loop moves on by what was taken until none are
// left. MSG_NOSIGNAL turns a closed peer into an error return, thrown here, where SIGPIPE would by
// default end the program.
void sendAll(int fd, char const* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("send failed");
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Fills exactly `n` bytes, however the stream splits them. False means that the connection ended
// or failed first, possibly with part of `p` already written.
bool recvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The zeroed address leaves the port at 0, so the kernel picks a free one at bind; getsockname
// then reads it back for `port`. Two runs side by side therefore never ask for the same fixed
// port.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Turns off Nagle's algorithm, which can hold a small write back until earlier data is
// acknowledged. Headers and one-byte answers would otherwise add waiting that has nothing to do
// with the transfer.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::vector<char> const& fileBytes() {
  // Built once, on the first call, and only read afterwards, so the sender threads can share it
  // without a lock.
  static std::vector<char> bytes = [] {
    std::vector<char> b(kFileBytes);
    unsigned x = 12345;
    // The unsigned state wraps modulo 2^32 and its low byte is kept. The seed's low byte 57 gives
    // 57 * 109 + 57 = 6270, so the first byte is 126 in every run.
    for (char& c : b) c = static_cast<char>(x = x * 1103515245u + 12345u);
    return b;
  }();
  return bytes;
}

// The benchmark's printer: one connection at a time, its endpoint fed on the connection's thread.
class BenchPrinter {
 public:
  BenchPrinter() {
    // The listener is bound before the accept thread starts, so `port_` is already final when
    // address() is called.
    listener_ = listenLoopback(port_);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        noDelay(fd);
        // Each connection is served on its own thread, which lets the loop go straight back to
        // accept. The thread uses this object, which must therefore outlive it.
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
    accept_.detach();
  }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  struct Out : JsonRpcOutputStream {
    int fd;
    std::mutex mutex;
    explicit Out(int f) : fd(f) {}
    // A failed send throws out of here into whichever thread was writing through the endpoint. The
    // descriptor is only borrowed; serve() closes it.
    void write(char const* bytes, unsigned long length) override { sendAll(fd, bytes, length); }
  };
  // Turns the endpoint's callback into a future that a sender can wait on. A promise can be
  // fulfilled only once, so every block needs a new Reply.
  struct Reply : JsonRpcCallback {
    boost::promise<void> done;
    void response(Json::Value const&) override { done.set_value(); }
  };

  void serve(int fd) {
    // The handlers and the sender threads refer to this local object, so serve() must not return
    // while a sender still runs.
    JsonRpc rpc;
    rpc.setLimits(JsonRpcLimits{16u << 20, 64u << 20});
    auto out = std::make_shared<Out>(fd);
    rpc.setOutputStream(out);
    using Response = JsonRpcReply const&;
    // Makes a method that gives the same result to every call, whatever its parameters. The result
    // is captured by value because the method outlives this call.
    auto answer = [](Json::Value result) {
      return std::make_shared<JsonRpcFunctionMethod>(
          [result](Json::Value const&, Response r) { r.sendResult(result); });
    };
    Json::Value hello(Json::objectValue);
    hello["api_version"] = "1.11.0";
    auto handshake = answer(hello), putInit = answer(Json::Value()),
         putTerm = answer(Json::Value());
    // The answer must wait for the block's bytes, so the handler copies the reply object and sends
    // it from the raw handler instead. The bytes themselves are dropped, which keeps disk writes
    // on this side out of the upload figures.
    auto putRaw = std::make_shared<JsonRpcFunctionMethod>([&rpc](Json::Value const& p, Response r) {
      rpc.setRawHandler(
          std::make_shared<std::function<void(char*, unsigned long)>>(
              [reply = JsonRpcReply(r)](char*, unsigned long) { reply.sendResult(Json::Value()); }),
          p["length"].asUInt());
    });
    std::vector<std::thread> senders;
    auto getInit = std::make_shared<JsonRpcFunctionMethod>([&](Json::Value const& p, Response r) {
      // Answered before the sender starts, so this result is handed to the endpoint ahead of the
      // first "get_raw".
      r.sendResult(Json::Value());
      std::string id = p["file_id"].asString();
      std::size_t block = p["block_size"].asUInt();
      // The answers to the blocks come in through feedInput on the connection's thread, which must
      // stay free to read them while this thread waits. `id` and `block` are copied because `p`
      // belongs to the call.
      senders.emplace_back([&rpc, id, block] {
        std::vector<char> const& bytes = fileBytes();
        // An exception that left a thread's function would end the whole program; a connection
        // that closes midway just ends this sender.
        try {
          for (std::size_t at = 0; at < bytes.size(); at += block) {
            // The last block is cut to what remains. `block` must be above zero, or `at` would
            // never advance.
            std::size_t n = std::min(block, bytes.size() - at);
            Json::Value params(Json::objectValue);
            params["id"] = id;
            params["length"] = static_cast<int>(n);
            auto reply = std::make_shared<Reply>();
            boost::future<void> done = reply->done.get_future();
            rpc.invokeRaw("get_raw", params, bytes.data() + at, n, reply);
            // One block in flight at a time: the next goes out only once the host has answered
            // this one.
            done.get();
          }
          Json::Value term(Json::objectValue);
          term["id"] = id;
          term["crc"] = static_cast<unsigned>(::crc32(
              0, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size())));
          // Sent only after the last block was answered, with the CRC-32 of the whole file and no
          // callback for an answer.
          rpc.invokeShared("get_term", term, nullptr);
        } catch (std::exception const&) {
        }
      });
    });
    // All methods are in place before the first input is fed, so no early request can find its
    // method missing.
    rpc.addMethod("handshake", handshake);
    rpc.addMethod("put_init", putInit);
    rpc.addMethod("put_raw", putRaw);
    rpc.addMethod("put_term", putTerm);
    rpc.addMethod("get_init", getInit);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      // A read returns at most 64 KiB, so a 1 MiB block reaches the endpoint over at least 16
      // feedInput calls.
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      rpc.feedInput(buffer.data(), static_cast<unsigned long>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    // The senders use both `rpc` and `fd`, so they are joined before the descriptor is closed and
    // `rpc` is destroyed.
    for (auto& t : senders) t.join();
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread accept_;
};

// The order of the members matters: `printer` connects to the address of `peer`, and `source` is
// built from `dir`, so each must come after what it uses.
struct TransferFixture {
  BenchPrinter peer;
  std::shared_ptr<tressolin::Printer> printer =
      tressolin::Printer::createNoAuth(peer.address()).get();
  std::string dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "bench-transfer-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a writable string of its own.
    return std::string(::mkdtemp(pattern.data()));
  }();
  std::string source = dir + "/source";
  TransferFixture() {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first upload reads it.
    std::ofstream(source, std::ios::binary)
        .write(fileBytes().data(), static_cast<std::streamsize>(kFileBytes));
  }
  ~TransferFixture() { std::filesystem::remove_all(dir); }
};

TransferFixture& transfers() {
  // Created on first use, so a run filtered to the CRC or JPEG benchmarks starts no printer and
  // writes no file.
  static TransferFixture f;
  return f;
}

// The block sizes every transfer benchmark runs at, in wall time.
void blockSizes(benchmark::internal::Benchmark* b) {
  for (int size : {4 << 10, 32 << 10, 256 << 10, 1 << 20}) b->Arg(size);
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_Upload(benchmark::State& state) {
  TransferFixture& f = transfers();
  int id = 0;
  for (auto _ : state)
    f.printer->Put(++id, f.source, "/bench", static_cast<unsigned long>(state.range(0))).get();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Upload)->Apply(blockSizes);

void BM_Download(benchmark::State& state) {
  TransferFixture& f = transfers();
  // The peer ignores the remote path and serves fileBytes() for any request; only the file id and
  // the block size count.
  for (auto _ : state)
    f.printer->Get("/bench", f.dir + "/back", static_cast<unsigned long>(state.range(0))).get();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Download)->Apply(blockSizes);

// The same bytes over a bare loopback socket: a sink that reads {total, block, ack per block}
// and then the bytes, answering one byte per block when asked, and one at the end.
struct BareSink {
  // Must be declared before `listener`, whose initializer writes the chosen port here; the other
  // way round, the 0 would overwrite it.
  int port = 0;
  int listener = listenLoopback(port);
  BareSink() {
    std::thread([this] {
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        noDelay(fd);
        // As large as the biggest block in blockSizes. A larger block in the header would not fit,
        // so the two must grow together.
        std::vector<char> buffer(1 << 20);
        // Sent as raw integers in host byte order, which works because both ends are in this
        // process.
        std::uint64_t header[3];
        while (recvAll(fd, reinterpret_cast<char*>(header), sizeof header)) {
          for (std::uint64_t left = header[0]; left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, header[1]));
            if (!recvAll(fd, buffer.data(), n)) break;
            left -= n;
            if (header[2]) sendAll(fd, "k", 1);
          }
          sendAll(fd, "e", 1);
        }
        ::close(fd);
      }
    }).detach();
  }
};

void bare(benchmark::State& state, bool stopAndWait) {
  // Shared by both baselines and never destroyed before the program ends, as its detached thread
  // keeps using it.
  static BareSink sink;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(sink.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  noDelay(fd);
  std::vector<char> const& bytes = fileBytes();
  std::size_t const block = static_cast<std::size_t>(state.range(0));
  char ack;
  for (auto _ : state) {
    std::uint64_t header[3] = {kFileBytes, block, stopAndWait ? 1u : 0u};
    sendAll(fd, reinterpret_cast<char const*>(header), sizeof header);
    for (std::size_t at = 0; at < bytes.size(); at += block) {
      sendAll(fd, bytes.data() + at, std::min(block, bytes.size() - at));
      if (stopAndWait) recvAll(fd, &ack, 1);
    }
    // Waits for the sink's closing byte, so the time covers arrival and not just the copy into
    // socket buffers. With stop-and-wait at 1 MiB, that makes 32 block answers plus this one; left
    // unread, it would pass for the next iteration's first answer.
    recvAll(fd, &ack, 1);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_BareStream(benchmark::State& state) { bare(state, false); }
BENCHMARK(BM_BareStream)->Apply(blockSizes);
void BM_BareStopAndWait(benchmark::State& state) { bare(state, true); }
BENCHMARK(BM_BareStopAndWait)->Apply(blockSizes);

// ---- CRC-32

// The checksum that transfers carry, over one 32 MiB buffer in memory: the library's (folded with
// carry-less multiplication where the processor has it) against zlib's `crc32`.
void BM_Crc32(benchmark::State& state) {
  std::vector<unsigned char> data(kFileBytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  bool const zlibs = state.range(0) != 0;
  // Computed once outside the timing, so that either variant can be checked against zlib's result
  // on every pass.
  std::uint32_t const expected =
      static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
  for (auto _ : state) {
    std::uint32_t const crc =
        zlibs ? static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())))
              : tressolin::crc32Final(
                    tressolin::crc32Update(tressolin::kCrc32Start, data.data(), data.size()));
    if (crc != expected) state.SkipWithError("the two CRC-32 differ");
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32)->ArgName("zlib")->Arg(0)->Arg(1);

// ---- YUYV to JPEG

std::vector<std::uint8_t> yuyvFrame(unsigned width, unsigned height) {
  std::vector<std::uint8_t> frame(std::size_t(width) * height * 2);
  // `x` counts bytes, not pixels: four bytes Y0 U Y1 V hold two pixels, and x % 4 == 1 picks U,
  // whose bit 0x40 is flipped. In row 0, byte 1 is 7 ^ 0x40 = 71.
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width * 2; ++x)
      frame[std::size_t(y) * width * 2 + x] =
          static_cast<std::uint8_t>((x * 7 + y * 3) ^ (x % 4 == 1 ? 0x40 : 0));
  return frame;
}

void BM_YuyvToJpeg(benchmark::State& state) {
  unsigned const width = static_cast<unsigned>(state.range(0)),
                 height = static_cast<unsigned>(state.range(1));
  std::vector<std::uint8_t> frame = yuyvFrame(width, height);
  // Kept across iterations, so whatever it holds on to between frames is reused.
  tressolin::YuyvJpegEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> jpeg = encoder.encode(frame.data(), frame.size(), width, height);
    bytes = jpeg.size();
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YuyvToJpeg)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

// libjpeg-turbo alone: the same settings, row conversion and one scanline at a time, into a
// memory buffer that stays allocated between frames.
void BM_LibjpegAlone(benchmark::State& state) {
  unsigned const width = static_cast<unsigned>(state.range(0)),
                 height = static_cast<unsigned>(state.range(1));
  std::vector<std::uint8_t> frame = yuyvFrame(width, height);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  // The error handler must be set before jpeg_create_compress, which may already report through
  // it.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  std::vector<JSAMPLE> row(std::size_t(width) * 3);
  unsigned long capacity = frame.size();
  unsigned char* out = static_cast<unsigned char*>(std::malloc(capacity));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // jpeg_mem_dest takes the buffer's size through this variable and later leaves the JPEG's
    // length in it, so it is reset from `capacity` for every frame.
    unsigned long size = capacity;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    // Picks defaults from in_color_space, which must be set first. Quality and DCT method come
    // after, as this call would overwrite them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_compress(&cinfo, TRUE);
    std::uint8_t const* src = frame.data();
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPLE* o = row.data();
      // Two pixels share one U and one V, so 4 bytes become 6: 10 20 30 40 turns into 10 20 40 and
      // 30 20 40. The width must be even for the pairs to fill the row exactly.
      for (std::size_t i = 0; i < std::size_t(width) * 2; i += 4, o += 6) {
        o[0] = src[i], o[1] = src[i + 1], o[2] = src[i + 3];
        o[3] = src[i + 2], o[4] = src[i + 1], o[5] = src[i + 3];
      }
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&cinfo, rows, 1);
      src += std::size_t(width) * 2;
    }
    jpeg_finish_compress(&cinfo);
    // Read only after jpeg_finish_compress, which flushes the last bytes and stores the final
    // length.
    bytes = size;
    if (size > capacity) capacity = size;
    benchmark::DoNotOptimize(out);
  }
  std::free(out);
  jpeg_destroy_compress(&cinfo);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibjpegAlone)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
