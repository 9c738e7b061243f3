// The printer error catalogue: for each code of machine::Error (machine/error_codes.def) the title,
// message, type and action that the application shows, and the step that puts a caller's named
// arguments into a message. Messages are Boost.Format texts; the catalogue's own formatting never
// fails. Stateless and thread-compatible: each record belongs to one thread at a time.
#ifndef TRESSOLIN_NODE_CATALOGUE_BOT_ERROR_H
#define TRESSOLIN_NODE_CATALOGUE_BOT_ERROR_H

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qhcoreutils {

struct BotError {
  enum Type : std::int32_t {
    NONE = 0,
    TOOL_ERROR = 1,
    FILAMENT_ERROR = 2,
    GENERAL_ERROR = 3,
    ZPAUSE = 4,
    SAD_BOT = 5,
    CHAMBER_ERROR = 6,
  };
  enum Action : std::int32_t {
    ACKNOWLEDGE = 0,
    CHANGE_FILAMENT = 1,
    PREHEAT_TIMEOUT = 2,
    ZPAUSED = 3,
    UNLOAD_FILAMENT = 4,
    ATTACH_TOOL = 5,
    CALIBRATE_Z = 6,
    ACKNOWLEDGE_OR_CONTINUE = 7,
  };

  // A record for `code` with nothing else set: empty texts, NONE, ACKNOWLEDGE, no keys.
  explicit BotError(std::int32_t code = 0) : code(code) {}

  // Fills title, message, type, action and argument keys from the catalogue entry of `code`; a
  // code without an entry (negative, unlisted, above 1501) leaves the record as it is. Runs once,
  // on a fresh record.
  void Populate();

  std::string message;  // for an entry with argument keys: "%1%", "%2%", ... until filled
  std::int32_t type = NONE;
  std::int32_t action = ACKNOWLEDGE;
  std::string title;
  std::int32_t code = 0;
  std::vector<std::string> argumentKeys;  // key i fills placeholder i+1
};

struct BotErrorCategory {
  std::string title;
  std::string messageFormat;  // "%d" for the code, then "%s" for the entry's description
  std::int32_t type = BotError::NONE;
  std::int32_t action = BotError::ACKNOWLEDGE;
};

// The defaults of category 0-9; any other number gives empty texts, NONE and ACKNOWLEDGE.
BotErrorCategory CategoryDefaults(unsigned category);

// The maker's support page as shown to users (host and path, no scheme).
extern char const kSupportPageAddress[];

// Puts the caller's arguments into `error.message`: the value of argumentKeys[i] in the JSON object
// `arguments` fills placeholder i+1 (a text as text, a whole number in the 32-bit signed or
// unsigned range as a number). Problems are logged at severity error ("Expected N arguments for
// error C; received M", "Argument not found for key ...", "Received unexpected type in source for
// key: K", "Failed to format error message ..."); a message that is not a valid format, or that
// still has an unfilled placeholder at the end, throws boost::io::format_error. A record without
// keys is left as it is (its message still has to be a valid format).
// The entries name `site` as where they come from: the printer error object's constructor.
struct LogSite {
  char const* file;      // static storage
  char const* function;  // static storage
  unsigned long line;
};
void applyArguments(BotError& error, Json::Value const& arguments,
                    LogSite const& site = LogSite{__FILE__, "applyArguments", __LINE__});

// The constants of the two classifications and of the codes, by name, for the JavaScript tables.
struct NamedConstant {
  char const* name;
  std::int32_t value;
};
extern NamedConstant const kTypeConstants[7];
extern NamedConstant const kActionConstants[8];

}  // namespace qhcoreutils

#endif  // TRESSOLIN_NODE_CATALOGUE_BOT_ERROR_H
