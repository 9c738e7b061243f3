// The on-disk log against a model of what its reader must get. Threads write entries in random
// pieces, with flushes between the pieces, while a reader takes random amounts with random pauses
// and now and then stops for a while, so that the buffer fills. Whatever the target, the reader
// gets whole entries only, nothing between them, each thread's in the order made; an entry that is
// missing, or cut short after a piece, is covered by the log's counts of what it dropped.
//
// A run is one seed and one target. TRESSOLIN_LOG_MODEL_SEEDS=N runs seeds 1 to N,
// TRESSOLIN_LOG_MODEL_SEED=S seed S alone, TRESSOLIN_LOG_MODEL_TARGET=fifo (pipe, stdout, socket,
// file) one target; TRESSOLIN_LOG_MODEL_VERBOSE=1 prints what each run saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_impl.h"
#include "log_support.h"
#include "tressolin/log.h"

namespace fs = std::filesystem;
using log_test::looksLikeCtime;
using log_test::SigpipeIgnored;
using tressolin::Log;

namespace {

// Long enough for any end the log may take (it gives up 2 s after its reader's last take); only a
// hang reaches it.
constexpr std::chrono::seconds kHangBound{60};

constexpr char kSiteFile[] = "model";
constexpr char kSiteFunction[] = "void modelWriter()";

enum class Target { Fifo, Pipe, Stdout, Socket, File };

char const* targetName(Target t) {
  switch (t) {
    case Target::Fifo:
      return "fifo";
    case Target::Pipe:
      return "pipe";
    case Target::Stdout:
      return "stdout";
    case Target::Socket:
      return "socket";
    case Target::File:
      return "file";
  }
  return "?";
}

// One entry as its thread made it: the message without its last line end, and where its pieces
// end (all but the last). The first piece holds the message's name; a piece may end with a line
// end of its own.
struct Made {
  std::string message;
  std::vector<std::size_t> cuts;
};

// The body of thread t's entry i: letters that depend on both and on the position, so that a byte
// from another entry or of another place shows.
std::string messageFor(int thread, int index, std::size_t length) {
  std::string text = "t" + std::to_string(thread) + " " + std::to_string(index) + " " +
                     std::to_string(length) + " ";
  std::size_t const named = text.size();
  text.resize(named + length);
  for (std::size_t k = 0; k < length; ++k)
    text[named + k] = static_cast<char>('a' + (thread * 7 + index * 13 + k) % 26);
  return text;
}

// From a few bytes to tens of kB, some past PIPE_BUF and a few near 100 kB.
std::size_t randomLength(std::mt19937_64& rng) {
  int const kind = std::uniform_int_distribution<int>(0, 99)(rng);
  auto logUniform = [&](double low, double high) {
    double const e = std::uniform_real_distribution<double>(std::log(low), std::log(high))(rng);
    return static_cast<std::size_t>(std::exp(e));
  };
  if (kind < 70) return logUniform(1, 4000);
  if (kind < 96) return logUniform(4000, 40000);
  return std::uniform_int_distribution<std::size_t>(90000, 110000)(rng);
}

// A thread's entries and the way it writes them.
struct Plan {
  int thread = 0;
  std::uint64_t seed = 0;
  int entries = 0;
  std::vector<Made> made;  // filled by the thread as it goes
};

void pauseFor(std::mt19937_64& rng, int maxMicros) {
  int const us = std::uniform_int_distribution<int>(0, maxMicros)(rng);
  if (us > maxMicros / 2) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Writes the plan's entries, each in 1 to 4 pieces, each piece but the last ended by a flush; now
// and then the next piece starts with a line end (an entry of several lines: a piece that ends
// with its line end ends its entry, as std::endl does).
void writeEntries(Plan& plan, Log* direct) {
  std::mt19937_64 rng(plan.seed);
  for (int i = 0; i < plan.entries; ++i) {
    std::size_t const length = randomLength(rng);
    std::string const text = messageFor(plan.thread, i, length);
    std::size_t const named = text.size() - length;
    int const pieces = std::uniform_int_distribution<int>(1, 4)(rng);
    std::vector<std::size_t> cuts;
    for (int p = 1; p < pieces && named + 1 < text.size(); ++p)
      cuts.push_back(std::uniform_int_distribution<std::size_t>(named, text.size() - 1)(rng));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    Made m;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      m.message.append(text, from, cut - from);
      m.cuts.push_back(m.message.size());
      if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) m.message += '\n';
      from = cut;
    }
    m.message.append(text, from, std::string::npos);
    Log::Metadata const metadata(Log::Info, kSiteFile, kSiteFunction,
                                 static_cast<unsigned long>(plan.thread),
                                 static_cast<long>(std::time(nullptr)));
    std::ostream& out = direct ? direct->append(metadata) : Log::appendToGlobalLog(metadata);
    from = 0;
    for (std::size_t k = 0; k < m.cuts.size(); ++k) {
      out.write(m.message.data() + from, static_cast<std::streamsize>(m.cuts[k] - from));
      out << std::flush;
      from = m.cuts[k];
      pauseFor(rng, 300);
    }
    out.write(m.message.data() + from, static_cast<std::streamsize>(m.message.size() - from));
    out << std::endl;
    plan.made.push_back(std::move(m));
    // Now and then a millisecond or two of the caller's own work.
    if (std::uniform_int_distribution<int>(0, 19)(rng) == 0)
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 3000)(rng)));
    else
      pauseFor(rng, 500);
  }
}

std::string droppedText(std::size_t count) {
  return "Dropped " + std::to_string(count) + (count == 1 ? " log entry" : " log entries") +
         ": the log's reader did not take them";
}

// Up to 80 bytes from `at`, with what is not printable escaped.
std::string excerpt(std::string const& text, std::size_t at) {
  std::string out;
  for (std::size_t i = at; i < text.size() && i < at + 80; ++i) {
    unsigned char const c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (std::isprint(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// What the reader got, held against what the threads made.
struct Verdict {
  std::size_t whole = 0;    // entries that arrived as made
  std::size_t cut = 0;      // entries that arrived with their first pieces only
  std::size_t counted = 0;  // the sum of the log's counts of dropped entries
  std::size_t nuls = 0;
  std::size_t strayBytes = 0;  // bytes that are not part of any entry
  std::size_t faults = 0;
  std::vector<std::string> firstFaults;

  void fault(std::string what) {
    if (firstFaults.size() < 5) firstFaults.push_back(std::move(what));
    ++faults;
  }
  std::string report() const {
    std::ostringstream s;
    s << whole << " whole, " << cut << " cut, " << counted << " counted as dropped, " << nuls
      << " NUL bytes, " << strayBytes << " stray bytes, " << faults << " faults";
    for (auto const& f : firstFaults) s << "\n  " << f;
    return s.str();
  }
};

// One entry at `pos`: a blank line, "file:line: severity", the function, the time, each on a line
// of its own, then the message: its lines up to the blank line of the next entry or the end. The
// contents (the message without its last line end), and the position after the entry.
struct Parsed {
  std::string head, function, time, message;
  std::size_t end = std::string::npos;
};
Parsed parseAt(std::string const& text, std::size_t pos) {
  Parsed p;
  if (pos >= text.size() || text[pos] != '\n') return p;
  std::string* lines[] = {&p.head, &p.function, &p.time};
  std::size_t at = pos + 1;
  for (std::string* line : lines) {
    std::size_t const lineEnd = text.find('\n', at);
    if (lineEnd == std::string::npos) return p;
    line->assign(text, at, lineEnd - at);
    at = lineEnd + 1;
  }
  if (!looksLikeCtime(p.time)) return p;
  std::size_t messageEnd = text.find("\n\n", at);
  if (messageEnd == std::string::npos) {
    if (text.size() <= at || text.back() != '\n') return p;
    messageEnd = text.size() - 1;
  }
  p.message.assign(text, at, messageEnd - at);
  p.end = messageEnd + 1;
  return p;
}

Verdict check(std::string const& bytes, std::vector<Plan> const& plans) {
  Verdict v;
  v.nuls = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
  std::vector<long> last(plans.size(), -1);
  std::string const siteHead = std::string(kSiteFile) + ":";
  for (std::size_t pos = 0; pos < bytes.size();) {
    Parsed const p = parseAt(bytes, pos);
    if (p.end == std::string::npos) {
      // Not an entry: skip to the next place where one parses.
      std::size_t next = pos;
      do {
        next = bytes.find('\n', next + 1);
      } while (next != std::string::npos && parseAt(bytes, next).end == std::string::npos);
      if (next == std::string::npos) next = bytes.size();
      v.fault("at byte " + std::to_string(pos) + ", " + std::to_string(next - pos) +
              " bytes that are no entry: \"" + excerpt(bytes, pos) + "\"");
      v.strayBytes += next - pos;
      pos = next;
      continue;
    }
    std::string const where = "entry at byte " + std::to_string(pos) + ": ";
    pos = p.end;
    if (p.head.size() > 7 && p.head.compare(p.head.size() - 7, 7, ": error") == 0) {
      std::size_t n = 0;
      if (std::sscanf(p.message.c_str(), "Dropped %zu log entr", &n) == 1 && n > 0 &&
          p.message == droppedText(n)) {
        v.counted += n;
        continue;
      }
    }
    int thread = -1, index = -1;
    std::size_t length = 0;
    if (p.head.rfind(siteHead, 0) != 0 || p.function != kSiteFunction ||
        std::sscanf(p.message.c_str(), "t%d %d %zu ", &thread, &index, &length) != 3 ||
        thread < 0 || static_cast<std::size_t>(thread) >= plans.size() || index < 0 ||
        static_cast<std::size_t>(index) >= plans[thread].made.size() ||
        p.head != siteHead + std::to_string(thread) + ": info") {
      v.fault(where + "not an entry that was made: \"" + excerpt(p.head + "|" + p.message, 0) +
              "\"");
      continue;
    }
    Made const& m = plans[thread].made[index];
    if (index <= last[thread]) {
      v.fault(where + "t" + std::to_string(thread) + " " + std::to_string(index) + " after " +
              std::to_string(last[thread]));
    }
    last[thread] = std::max<long>(last[thread], index);
    if (p.message == m.message) {
      ++v.whole;
      continue;
    }
    // Cut after a piece: its line closed by the log, or by the piece's own line end.
    bool const isCut = std::any_of(m.cuts.begin(), m.cuts.end(), [&](std::size_t c) {
      std::size_t const shown = m.message[c - 1] == '\n' ? c - 1 : c;
      return p.message.size() == shown && m.message.compare(0, shown, p.message) == 0;
    });
    if (isCut) {
      ++v.cut;
      continue;
    }
    std::size_t differs = 0;
    while (differs < p.message.size() && differs < m.message.size() &&
           p.message[differs] == m.message[differs])
      ++differs;
    v.fault(where + "t" + std::to_string(thread) + " " + std::to_string(index) + " of " +
            std::to_string(m.message.size()) + " bytes came as " +
            std::to_string(p.message.size()) + ", differing from byte " + std::to_string(differs) +
            ": \"" + excerpt(p.message, differs) + "\"");
  }
  return v;
}

// Runs `work` on a thread of its own and waits at most kHangBound for it. On a hang the thread is
// left to itself, holding what it needs.
bool finishesInTime(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, work = std::move(work)] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(kHangBound) == std::future_status::ready;
}

// Everything a run shares with its threads, kept alive by any of them left behind by a hang.
struct Run {
  std::unique_ptr<Log> log;
  std::vector<Plan> plans;
  int readEnd = -1;
  std::string bytes;
  std::atomic<bool> stopReading{false};
  ~Run() {
    if (readEnd >= 0) ::close(readEnd);
  }
};

fs::path runDirectory() {
  fs::path const dir =
      fs::temp_directory_path() / ("tressolin_log_model_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::unique_ptr<Log> openLog(std::string const& path, std::size_t bound) {
  if (bound == 0) return std::unique_ptr<Log>(tressolin::createOnDiskLog(path));
  auto log = std::make_unique<tressolin::OnDiskLog>(path, bound);
  if (!log->isOpen()) throw std::runtime_error("Failed to open log file " + path);
  return log;
}

// Opens the run's log on `target`, and the end its reader reads (none for a file).
void openTarget(Run& run, Target target, std::size_t bound, fs::path const& file) {
  switch (target) {
    case Target::Fifo: {
      fs::remove(file);
      ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
      run.readEnd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_LE(0, run.readEnd);
      run.log = openLog(file.string(), bound);
      return;
    }
    case Target::Pipe:
    case Target::Stdout: {
      int ends[2];
      ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
      run.readEnd = ends[0];
      ASSERT_EQ(0, ::fcntl(run.readEnd, F_SETFL, O_NONBLOCK));
      if (target == Target::Pipe) {
        run.log = openLog("/dev/fd/" + std::to_string(ends[1]), bound);
      } else {
        // The log takes a copy of standard output as it stands when it opens it.
        std::cout.flush();
        std::fflush(stdout);
        int const saved = ::dup(1);
        ASSERT_LE(0, saved);
        ASSERT_EQ(1, ::dup2(ends[1], 1));
        try {
          run.log = openLog("/dev/stdout", bound);
        } catch (...) {
        }
        ::dup2(saved, 1);
        ::close(saved);
        ASSERT_TRUE(run.log);
      }
      ::close(ends[1]);
      return;
    }
    case Target::Socket: {
      int pair[2];
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
      run.readEnd = pair[1];
      ASSERT_EQ(0, ::fcntl(run.readEnd, F_SETFL, O_NONBLOCK));
      run.log = openLog("/proc/self/fd/" + std::to_string(pair[0]), bound);
      ::close(pair[0]);
      return;
    }
    case Target::File:
      run.log = openLog(file.string(), bound);
      return;
  }
}

// Takes what the log writes until its end is closed, in reads of 1 byte to 64 KiB with pauses of
// up to some milliseconds and now and then a stop of 100 to 500 ms.
void readAll(Run& run, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<char> block(64 << 10);
  while (!run.stopReading.load()) {
    int const roll = std::uniform_int_distribution<int>(0, 199)(rng);
    if (roll == 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 500)(rng)));
    } else if (roll < 120) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    }
    std::size_t const want = std::uniform_int_distribution<int>(0, 3)(rng) == 0
                                 ? std::uniform_int_distribution<std::size_t>(1, 64)(rng)
                                 : std::uniform_int_distribution<std::size_t>(1, block.size())(rng);
    ssize_t const n = ::read(run.readEnd, block.data(), want);
    if (n > 0) {
      run.bytes.append(block.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      return;  // every writer has closed its end
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{run.readEnd, POLLIN, 0};
      ::poll(&p, 1, 5);
    } else if (errno != EINTR) {
      return;
    }
  }
}

struct Outcome {
  bool finished = false;
  std::size_t made = 0;
  Verdict verdict;
};

// One run: the log on `target`, the writers and the reader as `seed` says, then the log's end.
void runModel(std::uint64_t seed, Target target, Outcome& outcome) {
  std::mt19937_64 rng(seed * 1000003 + static_cast<std::uint64_t>(target));
  auto run = std::make_shared<Run>();
  // A small buffer fills while the reader stops, so that entries are dropped; 0 is the default.
  std::size_t const bounds[] = {0, 64 << 10, 256 << 10};
  std::size_t const bound = bounds[std::uniform_int_distribution<int>(0, 2)(rng)];
  bool const global = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  int const threads = std::uniform_int_distribution<int>(1, 4)(rng);
  // As Node.js runs: the logging threads then write into a pipe themselves when they can.
  bool const ignorePipe = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  SCOPED_TRACE(std::string("bound ") + (bound ? std::to_string(bound) : "default") + ", " +
               std::to_string(threads) + " threads, " + (global ? "global log" : "direct") +
               (ignorePipe ? ", SIGPIPE ignored" : ""));
  SigpipeIgnored const sigpipe(ignorePipe);
  fs::path const file = runDirectory() / (std::string(targetName(target)) + std::to_string(seed));
  openTarget(*run, target, bound, file);
  if (::testing::Test::HasFatalFailure()) return;
  for (int t = 0; t < threads; ++t) {
    Plan plan;
    plan.thread = t;
    plan.seed = rng();
    plan.entries = std::uniform_int_distribution<int>(10, 40)(rng);
    outcome.made += static_cast<std::size_t>(plan.entries);
    run->plans.push_back(plan);
  }
  if (global) Log::setGlobalLog(run->log.get(), Log::No);

  // The reader ends at the end of the stream, which the log's end closes.
  std::thread reader;
  std::future<void> readerDone;
  if (target != Target::File) {
    std::promise<void> done;
    readerDone = done.get_future();
    reader = std::thread([run, seed = rng(), done = std::move(done)]() mutable {
      readAll(*run, seed);
      done.set_value();
    });
  }
  bool const wrote = finishesInTime([run, global] {
    std::vector<std::thread> writers;
    for (Plan& plan : run->plans)
      writers.emplace_back(
          [&plan, &run, global] { writeEntries(plan, global ? nullptr : run->log.get()); });
    for (auto& w : writers) w.join();
  });
  if (global) Log::setGlobalLog(tressolin::createInMemoryLog(), Log::No);
  auto const stopReader = [&] {
    run->stopReading = true;
    if (reader.joinable()) reader.detach();
  };
  if (!wrote) {
    ADD_FAILURE() << "the writers were held for " << kHangBound.count() << " s";
    stopReader();
    return;
  }
  // The log's end writes out what it holds while the reader takes it.
  if (!finishesInTime([run] { run->log.reset(); })) {
    ADD_FAILURE() << "the log's end took longer than " << kHangBound.count() << " s";
    stopReader();
    return;
  }
  if (target == Target::File) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    run->bytes = s.str();
  } else {
    if (readerDone.wait_for(kHangBound) != std::future_status::ready)
      ADD_FAILURE() << "the log's end left its target open";
    run->stopReading = true;
    reader.join();
  }
  fs::remove(file);
  outcome.finished = true;
  outcome.verdict = check(run->bytes, run->plans);
}

std::vector<std::uint64_t> seeds() {
  if (char const* one = std::getenv("TRESSOLIN_LOG_MODEL_SEED"))
    return {std::strtoull(one, nullptr, 10)};
  std::uint64_t count = 6;
  if (char const* many = std::getenv("TRESSOLIN_LOG_MODEL_SEEDS"))
    count = std::max<std::uint64_t>(1, std::strtoull(many, nullptr, 10));
  std::vector<std::uint64_t> all;
  for (std::uint64_t s = 1; s <= count; ++s) all.push_back(s);
  return all;
}

std::vector<Target> targets() {
  std::vector<Target> all{Target::Fifo, Target::Pipe, Target::Stdout, Target::Socket, Target::File};
  if (char const* only = std::getenv("TRESSOLIN_LOG_MODEL_TARGET")) {
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](Target t) { return std::string(targetName(t)) != only; }),
              all.end());
  }
  return all;
}

TEST(OnDiskLogModelTest, ReadersGetWholeEntriesInOrderOrTheirCount) {
  bool const verbose = std::getenv("TRESSOLIN_LOG_MODEL_VERBOSE") != nullptr;
  for (std::uint64_t const seed : seeds()) {
    for (Target const target : targets()) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", target " + targetName(target));
      Outcome outcome;
      runModel(seed, target, outcome);
      if (!outcome.finished) continue;
      Verdict const& v = outcome.verdict;
      if (verbose)
        std::printf("seed %llu %s: %zu made; %s\n", static_cast<unsigned long long>(seed),
                    targetName(target), outcome.made, v.report().c_str());
      // Whole entries only, and every entry either whole or counted (a cut one is counted too);
      // a regular file gets them all.
      bool const good = v.faults == 0 && v.nuls == 0 && v.whole + v.counted == outcome.made &&
                        v.cut <= v.counted && (target != Target::File || v.counted == 0);
      EXPECT_TRUE(good) << outcome.made << " made; " << v.report();
    }
  }
}

}  // namespace
