// ToolpathReader: the incremental JSON reader under the toolpath parser. It walks the file's
// top-level array one command object at a time through a fixed-size block buffer, decodes the
// members it knows into a Command record (reused from command to command, so a steady run
// allocates nothing) and skips every other value without storing it. Memory is bounded by the
// block size, the longest kept string and the nesting limit, whatever the file's size.
#ifndef TRACKLET_TOOLPATH_READER_H_
#define TRACKLET_TOOLPATH_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "palvorin/toolpath_tag.h"

namespace tracklet {

// A syntax or content error; the text names the line and, when inside one, the command.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CommandKind { kMove, kDwell, kWaitTemperature, kOther };

struct Command {
  CommandKind kind = CommandKind::kOther;
  std::int64_t index = -1;  // position in the top-level array
  std::uint64_t line = 0;   // line of the command's opening brace
  // Moves: one entry per axis; axes the target does not name are relative 0.
  std::vector<float> position;
  std::vector<bool> relative;
  float feedrate = 0;
  std::vector<Palvorin::ToolpathTag> tags;
  // Dwells.
  float seconds = 0;
  // Temperature waits (and other commands that name a tool).
  std::uint8_t tool = 0;
};

// Display name to tag; false for an unknown name.
bool TagFromName(std::string_view name, Palvorin::ToolpathTag* tag);

class ToolpathReader {
 public:
  static constexpr std::size_t kBlockSize = 1 << 16;
  static constexpr std::size_t kMaxKeptString = 256;  // longest key, type or tag name kept
  static constexpr int kMaxDepth = 64;                // nesting inside one command

  ToolpathReader(std::unique_ptr<ByteSource> source, std::size_t axis_count);

  // Reads the next command into *command; false at the end of the array (after which the rest of
  // the file must be white space). Throws ParseError, or std::runtime_error for a read error.
  bool Next(Command* command);

  std::uint64_t line() const { return line_; }

 private:
  // Byte access.
  bool Refill();
  int Peek() {
    if (p_ == end_ && !Refill()) return -1;
    return static_cast<unsigned char>(*p_);
  }
  void Advance() { ++p_; }
  int SkipSpaceAndPeek();
  void Expect(char c, const char* what);

  // Values.
  void ReadString(std::string* out);  // opening quote already seen; out may be null (skip)
  // The string (opening quote already seen), without a copy where it lies in the buffer without
  // escapes; otherwise read into *copy. The view is valid until the next byte access.
  std::string_view ReadStringView(std::string* copy);
  double ReadNumber();
  double ConvertNumber(const char* text, std::size_t n);  // the number's characters, checked
  float ReadFloat(const char* key);
  bool ReadBool(const char* key);
  void ReadLiteral(const char* rest);
  void SkipValue();

  // Command members.
  void ReadCommand(Command* command);
  void ReadTarget(Command* command, std::uint32_t* named);
  void ReadRelative(std::uint32_t* relative_mask);
  void ReadTags(Command* command);
  int AxisIndex(std::string_view name) const;

  [[noreturn]] void Fail(const std::string& message) const;

  std::unique_ptr<ByteSource> source_;
  std::size_t axis_count_;
  std::unique_ptr<char[]> buffer_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool eof_ = false;
  std::uint64_t line_ = 1;
  bool started_ = false;
  bool finished_ = false;
  std::int64_t next_index_ = 0;
  std::int64_t current_ = -1;  // index of the command being read, -1 outside one
  std::string key_;
  std::string text_;
};

}  // namespace tracklet

#endif  // TRACKLET_TOOLPATH_READER_H_
