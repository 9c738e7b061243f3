// In-process throughput of the print-file writer (10 MB toolpath, default deflate level) and of
// chunked toolpath reading with 4 KiB, 64 KiB and 1 MiB chunks over the same file; a small valid
// print file opened, checked and read whole; and the cost of
// refusing a toolpath bomb (N MiB of zeros, about 1 kB per MiB) that unzipToolpathFile is asked
// to read whole, with the peak resident growth while it runs. Build type:
// whatever the build directory uses (figures in bench/README.md are RelWithDebInfo). The whole-
// command figures with peak memory for 200 MB and 1 GB come from run.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "podlinket/podlinket_reader.h"
#include "podlinket/podlinket_writer.h"
#include "toolpath_text.h"
#include "zip_bomb.h"

namespace {

constexpr size_t kToolpathBytes = 10u << 20;

struct Files {
  std::string toolpath = "/tmp/podlinket_bench_" + std::to_string(::getpid()) + ".gcode";
  std::string archive = "/tmp/podlinket_bench_" + std::to_string(::getpid()) + ".palvorin";
  Files() {
    if (!writeToolpath(toolpath, kToolpathBytes)) std::abort();
  }
  ~Files() {
    std::remove(toolpath.c_str());
    std::remove(archive.c_str());
  }
};

Files& files() {
  static Files f;
  return f;
}

bool writeArchive() {
  LibPodlinket::PodlinketWriter w(files().archive);
  w.setToolpathFile(files().toolpath);
  std::streambuf* old = std::cout.rdbuf(nullptr);  // silence the writer's progress lines
  bool ok = w.zip();
  std::cout.rdbuf(old);
  return ok;
}

void BM_Write(benchmark::State& state) {
  for (auto _ : state)
    if (!writeArchive()) state.SkipWithError("zip failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kToolpathBytes));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_ChunkedRead(benchmark::State& state) {
  if (!writeArchive()) state.SkipWithError("zip failed");
  int chunk = static_cast<int>(state.range(0));
  std::vector<char> buffer(static_cast<size_t>(chunk));
  LibPodlinket::PodlinketReader r(files().archive, 0);
  for (auto _ : state) {
    r.resetToolpath();
    size_t total = 0;
    int n;
    while ((n = r.getToolpathIncr(buffer.data(), chunk)) > 0) total += static_cast<size_t>(n);
    if (total != kToolpathBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kToolpathBytes));
}
BENCHMARK(BM_ChunkedRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A small valid print file read as an application reads one: opened, checked, its metadata, the
// three plain previews and its toolpath (64 KiB) read whole. Every entry is opened through the
// layout check's list, so this is where a check of each opened entry would cost most.
void BM_ValidFileRead(benchmark::State& state) {
  std::string const path = "/tmp/podlinket_valid_" + std::to_string(::getpid()) + ".palvorin";
  // Previews of bytes that barely deflate, as PNG data does.
  auto picture = [seed = 1u](std::size_t n) mutable {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
  };
  std::string text;
  for (int i = 0; text.size() < (64u << 10); ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d E%d\n", i % 200, (i * 37) % 1000,
                  (i / 7) % 200, (i * 91) % 1000, i);
    text += line;
  }
  std::ofstream(path, std::ios::binary) << zip_bomb::archive(
      {zip_bomb::text("print.gcode", text),
       zip_bomb::text("meta.json", "{\"version\":\"2.0.0\",\"duration_s\":95}"),
       zip_bomb::text("thumbnail_55x40.png", picture(2000)),
       zip_bomb::text("thumbnail_110x80.png", picture(6000)),
       zip_bomb::text("thumbnail_320x200.png", picture(30000))});
  for (auto _ : state) {
    LibPodlinket::PodlinketReader r(path, 0);
    if (!r.isValid() || !r.unzipMetadataFile() || !r.unzipSmallThumbnailFile() ||
        !r.unzipMediumThumbnailFile() || !r.unzipLargeThumbnailFile() || !r.unzipToolpathFile())
      state.SkipWithError("not read");
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ValidFileRead)->Unit(benchmark::kMicrosecond);

// Times `refuse` on an archive of `bytes` written to a file of its own, with the archive's size and
// the resident growth while it runs.
template <typename Refuse>
void timeRefusal(benchmark::State& state, char const* kind, std::string const& bytes,
                 Refuse refuse) {
  std::string const path =
      std::string("/tmp/podlinket_") + kind + "_" + std::to_string(::getpid()) + ".palvorin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  bool const measured = zip_bomb::resetPeakResident();
  uint64_t const before = zip_bomb::residentBytes();
  for (auto _ : state) {
    if (!refuse(path)) state.SkipWithError("read, not refused");
  }
  if (measured)
    state.counters["peak_growth_MB"] =
        static_cast<double>(zip_bomb::peakResidentBytes() - before) / 1e6;
  std::remove(path.c_str());
}

void BM_BombRefused(benchmark::State& state) {
  timeRefusal(
      state, "bomb",
      zip_bomb::archive({zip_bomb::zeros("print.gcode", static_cast<unsigned>(state.range(0))),
                         zip_bomb::text("meta.json", "{}")}),
      [](std::string const& path) {
        LibPodlinket::PodlinketReader r(path, 0);
        return !r.unzipToolpathFile();
      });
}
BENCHMARK(BM_BombRefused)->Arg(2047)->Arg(3072)->Unit(benchmark::kMicrosecond);

// Refusing a print file whose previews share their data (two local headers of 64 MiB each at
// 100 to 1, under six preview names): refused at open, before anything is inflated. Arg: 0 one
// directory, 1 with a second behind a zip64 locator in the archive comment, 2 behind a locator of
// two disks.
void BM_SharedPreviewsRefused(benchmark::State& state) {
  timeRefusal(
      state, "shared",
      zip_bomb::sharedPreviewsPrintFile(64, static_cast<zip_bomb::Wrapping>(state.range(0))),
      [](std::string const& path) {
        LibPodlinket::PodlinketReader r(path, 0);
        return !r.isValid() && !r.unzipLargeThumbnailFile() &&
               !r.unzipIsometricSmallThumbnailFile();
      });
}
BENCHMARK(BM_SharedPreviewsRefused)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
