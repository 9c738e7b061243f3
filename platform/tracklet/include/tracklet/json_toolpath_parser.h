// Quilthaw::JsonToolpathParser: a streaming parser of JSON toolpath files (format in
// platform/tracklet/README.md) that reports each command through a table of callbacks.
//
// The file is read in fixed-size blocks and one command at a time, so memory does not grow with the
// file. Every command keeps its index in the file's top-level array (skipped commands count too).
// Each ParseNext call reads a batch of commands and hands each to its callback; a command the host
// refuses with kNotReady (its buffer is full) is offered again after an iterate callback, a bounded
// number of times. Any other refusal, and every syntax or content error, ends parsing: ParseNext
// then answers that code (kJsonToolpathParseError for the parser's own errors) from then on, and
// GetError names the command.
//
// Not thread-safe: one parser is driven by one thread; callbacks run on that thread, inside
// ParseNext. (The file is decoded a few hundred commands ahead on a thread the parser owns.) The
// parser's own failures are codes; an exception thrown by a callback passes through ParseNext
// unchanged (the parser can be destroyed afterwards, not driven further).
#ifndef TRACKLET_JSON_TOOLPATH_PARSER_H_
#define TRACKLET_JSON_TOOLPATH_PARSER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/error.h"
#include "palvorin/toolpath_tag.h"
#include "tracklet/export.h"

namespace Quilthaw {

// The callback table: sixteen pointer-sized slots. Slot 15 is the context pointer handed back as
// the first argument of every callback. Every slot may be null: a null command callback skips that
// kind of command, a null query answers its default.
//
// A command callback (move, temperature wait, delay) answers kOk or kParseMore when it took the
// command, kNotReady when the host cannot take it yet (the parser calls `iterate` and offers the
// same command again), and any other code to stop parsing with that code. `iterate` answers kOk,
// kLocalEmpty or kParseMore on success and kNotReady when the host is busy; any other code stops
// parsing.
struct ParserInterface {
  using IterateFn = machine::Error (*)(void* context);
  // Writes true to *stop when parsing should end now, as if the toolpath ended here.
  using QueryFlagFn = machine::Error (*)(void* context, bool* stop);
  // One entry per axis in each list (machine::AxisName order); an axis that the command does not
  // name comes as a relative distance of 0. Feedrate in mm/s.
  using MoveFn = machine::Error (*)(void* context, const std::vector<float>& position,
                                    const std::vector<bool>& relative,
                                    const std::vector<Palvorin::ToolpathTag>& tags,
                                    std::int32_t index, float feedrate);
  using WaitForTemperatureFn = machine::Error (*)(void* context, std::uint8_t tool,
                                                  std::int32_t index);
  using DelayFn = machine::Error (*)(void* context, std::int32_t index, float seconds);
  // The index of the last command the host already ran (read as signed): commands up to it are
  // parsed but not reported. All bits set (-1) reports every command.
  using QueryIndexFn = std::uint32_t (*)(void* context);
  // The host's buffer capacity in commands; the parser reads about this many per ParseNext (at
  // least 256, so a small buffer does not make the batches tiny).
  using BufferSizeFn = std::uint16_t (*)(void* context);

  IterateFn iterate = nullptr;                          // 0
  QueryFlagFn query_stop = nullptr;                     // 1
  MoveFn move = nullptr;                                // 2
  void* reserved3 = nullptr;                            // 3
  void* reserved4 = nullptr;                            // 4
  WaitForTemperatureFn wait_for_temperature = nullptr;  // 5
  void* reserved6 = nullptr;                            // 6
  void* reserved7 = nullptr;                            // 7
  void* reserved8 = nullptr;                            // 8
  DelayFn delay = nullptr;                              // 9
  void* reserved10 = nullptr;                           // 10
  void* reserved11 = nullptr;                           // 11
  QueryIndexFn query_resume_index = nullptr;            // 12
  BufferSizeFn buffer_size = nullptr;                   // 13
  void* reserved14 = nullptr;                           // 14
  void* context = nullptr;                              // 15
};
static_assert(sizeof(ParserInterface) == 16 * sizeof(void*), "sixteen pointer-sized slots");

class JsonToolpathParserImpl;

class TRACKLET_EXPORT JsonToolpathParser {
 public:
  // How often one command is offered again after kNotReady before parsing fails.
  static constexpr int kMaxOffers = 1000;

  // Parses `path` for a machine of `axis_count` axes (1 to 7; the axis names are x, y, z, a, b, aa,
  // bb). The table is copied. `stop_after` is the index of the last command to report; a negative
  // value reports the whole file. The file is opened by the first ParseNext.
  JsonToolpathParser(const ParserInterface* callbacks, std::string path, std::uint64_t axis_count,
                     int stop_after);
  JsonToolpathParser(const JsonToolpathParser&) = delete;
  JsonToolpathParser& operator=(const JsonToolpathParser&) = delete;
  ~JsonToolpathParser();

  // Reads and reports the next batch of commands. kParseMore when it reported commands (call
  // again); kJsonToolpathNothingParsed when the toolpath is exhausted (also on every later call);
  // kJsonToolpathParseError for a file that cannot be read or does not follow the format; a
  // callback's own code when it refused a command or an iteration failed.
  machine::Error ParseNext();

  // The text of the error that ended parsing; empty while there was none.
  const std::string& GetError() const;

  // Number of commands read so far (reported or not).
  std::int64_t CommandsRead() const;

 private:
  std::unique_ptr<JsonToolpathParserImpl> impl_;
};

// How long the reader of a toolpath file waits for a FIFO's or pipe's writer to send a byte, for
// every parser made afterwards in this process: a minute by default, since the parser runs inside
// its caller's process and would hold it. Zero waits without a limit, as a program waits for its
// input (a writer that is yet to open the FIFO is waited for then too); dropping the parser still
// ends the wait.
TRACKLET_EXPORT void SetToolpathStallLimitMs(std::int64_t milliseconds);

// Display name to tag ("Travel Move" to TravelMove); false for an unknown name.
TRACKLET_EXPORT bool ToolpathTagFromName(const std::string& name, Palvorin::ToolpathTag* tag);

}  // namespace Quilthaw

#endif  // TRACKLET_JSON_TOOLPATH_PARSER_H_
