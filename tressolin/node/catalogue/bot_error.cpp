/*
 * Turns a numeric machine error code into the title, message, type and action shown for it. The
 * texts sit in a constant table built from bot_error_entries.def and checked against the machine's
 * code list while compiling. BotError::Populate looks up the object's code there and fills its
 * fields, taking either shared category defaults or the entry's own texts. applyArguments then
 * puts values from a JSON object into the placeholders still left in the message, so it needs the
 * message and argument keys that Populate set.
 */
#include "bot_error.h"

#include <algorithm>
#include <array>
#include <boost/format.hpp>
#include <cstring>
#include <ctime>
#include <ostream>

#include "diagnostic.h"
#include "machine/error.h"
#include "tressolin/log.h"

namespace qhcoreutils {
namespace {

// One row in one of two forms, told apart by category: Populate reads description only when
// category is 0 or more, and title, message, type, action and keys only when it is negative. The
// pointers of the other form are null.
struct Entry {
  std::int32_t code;
  int category;             // -1 for an entry with its own texts
  char const* description;  // category entries
  char const* title;        // own texts
  char const* message;      // own texts
  std::int32_t type;
  std::int32_t action;
  std::array<char const*, 2> keys;  // null-padded
};

// The type and action given here only fill the row; Populate takes both from CategoryDefaults. The
// empty key list makes applyArguments leave such messages unchanged.
#define BOT_ERROR_CATEGORY(name, category, description)           \
  {machine::name, category,       description,           nullptr, \
   nullptr,       BotError::NONE, BotError::ACKNOWLEDGE, {}},
// The trailing arguments are the JSON keys, in placeholder order. Two fit; a third does not
// compile.
#define BOT_ERROR_OWN(name, title, message, type, action, ...) \
  {machine::name, -1, nullptr, title, message, BotError::type, BotError::action, {__VA_ARGS__}},
constexpr Entry kEntries[] = {
#include "bot_error_entries.def"
};

constexpr std::size_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

// The catalogue and the code list name the same codes, in the same (ascending) order.
constexpr bool matchesCodeList() {
  // Comparing the counts first keeps the index below within both tables.
  if (kEntryCount != machine::kErrorCount) return false;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    if (kEntries[i].code != machine::kErrorTable[i].number) return false;
    // Strictly ascending codes rule out duplicates and are what the binary search in findEntry
    // relies on.
    if (i > 0 && kEntries[i - 1].code >= kEntries[i].code) return false;
  }
  return true;
}
static_assert(matchesCodeList(),
              "bot_error_entries.def must list every code of error_codes.def once, in order");

Entry const* findEntry(std::int32_t code) {
  Entry const* end = kEntries + kEntryCount;
  Entry const* found = std::lower_bound(
      kEntries, end, code, [](Entry const& entry, std::int32_t c) { return entry.code < c; });
  // The search stops at the first code not below the wanted one, which may be the end or a larger
  // code, so both are ruled out before the row is returned.
  return found != end && found->code == code ? found : nullptr;
}

// The caller's site is passed through so that the log names the place that reported the error, not
// this helper.
void logError(LogSite const& site, std::string const& text) {
  tressolin::Log::appendToGlobalLog(tressolin::Log::Metadata(tressolin::Log::Error, site.file,
                                                             site.function, site.line,
                                                             static_cast<long>(std::time(nullptr))))
      << text << std::endl;
}

}  // namespace

// The macro must expand to a string literal, because CategoryDefaults joins it to its neighbours.
// A percent sign in it would be parsed as a format directive there.
char const kSupportPageAddress[] = BOT_ERROR_SUPPORT_PAGE;

NamedConstant const kTypeConstants[7] = {
    {"NONE", BotError::NONE},
    {"TOOL_ERROR", BotError::TOOL_ERROR},
    {"FILAMENT_ERROR", BotError::FILAMENT_ERROR},
    {"GENERAL_ERROR", BotError::GENERAL_ERROR},
    {"ZPAUSE", BotError::ZPAUSE},
    {"SAD_BOT", BotError::SAD_BOT},
    {"CHAMBER_ERROR", BotError::CHAMBER_ERROR},
};

NamedConstant const kActionConstants[8] = {
    {"ACKNOWLEDGE", BotError::ACKNOWLEDGE},
    {"CHANGE_FILAMENT", BotError::CHANGE_FILAMENT},
    {"PREHEAT_TIMEOUT", BotError::PREHEAT_TIMEOUT},
    {"ZPAUSED", BotError::ZPAUSED},
    {"UNLOAD_FILAMENT", BotError::UNLOAD_FILAMENT},
    {"ATTACH_TOOL", BotError::ATTACH_TOOL},
    {"CALIBRATE_Z", BotError::CALIBRATE_Z},
    {"ACKNOWLEDGE_OR_CONTINUE", BotError::ACKNOWLEDGE_OR_CONTINUE},
};

// Each category used in the table needs a case here whose format takes exactly two values, the
// code and then the description, because Populate feeds both.
BotErrorCategory CategoryDefaults(unsigned category) {
  constexpr char kProblem[] = "Oops, we have a problem (Error %d: %s).";
  constexpr char kSupport[] = "Please visit our Support page at " BOT_ERROR_SUPPORT_PAGE ".";
  switch (category) {
    case 0:
      return {"Extruder Error",
              "Oops, we have a problem with your Extrudix (Error %d: %s). Please disconnect and "
              "reconnect your Extrudix.",
              BotError::TOOL_ERROR, BotError::ACKNOWLEDGE};
    case 1:
      return {"Extruder Error",
              std::string("Oops, we have a problem with your Extrudix (Error %d: %s). ") + kSupport,
              BotError::TOOL_ERROR, BotError::ACKNOWLEDGE};
    case 2:
      return {"Homing Error", "Homing failed (Error %d: %s). Please try again.", BotError::NONE,
              BotError::ACKNOWLEDGE};
    case 3:
      return {"Homing Error",
              "Homing failed (Error %d: %s). Your extruder nozzle may be stuck. Please try again.",
              BotError::NONE, BotError::ACKNOWLEDGE};
    case 4:
      return {"Print Error",
              "Invalid print file (Error %d: %s). Please try to prepare again in Palvorin Desktop.",
              BotError::NONE, BotError::ACKNOWLEDGE};
    case 5:
      return {"System Error",
              "Oops, we have a problem (Error %d: %s). Please update your firmware using Palvorin "
              "Desktop.",
              BotError::NONE, BotError::ACKNOWLEDGE};
    case 6:
    case 8:  // two numbers for the same defaults; entries use both
      return {"System Error", kProblem, BotError::NONE, BotError::ACKNOWLEDGE};
    case 7:
      return {
          "Chamber Error",
          std::string("There is a problem with your chamber heater (Error %d: %s). ") + kSupport,
          BotError::NONE, BotError::ACKNOWLEDGE};
    case 9:
      return {"Filament Bay Error", kProblem, BotError::NONE, BotError::ACKNOWLEDGE};
    default:
      return {};
  }
}

// An unknown code leaves every field as it was. Keys are appended, so argumentKeys should be empty
// beforehand; otherwise applyArguments would expect more arguments than the entry names.
void BotError::Populate() {
  Entry const* entry = findEntry(code);
  if (entry == nullptr) return;
  if (entry->category >= 0) {
    BotErrorCategory const category = CategoryDefaults(static_cast<unsigned>(entry->category));
    title = category.title;
    message = (boost::format(category.messageFormat) % code % entry->description).str();
    type = category.type;
    action = category.action;
    return;
  }
  title = entry->title;
  // Only the code is fed, so a message with "%d" can hold no other placeholder: boost::format
  // throws when one stays unfilled. Messages without "%d" are copied raw, which keeps their
  // placeholders for applyArguments.
  message = std::strstr(entry->message, "%d") != nullptr
                ? (boost::format(entry->message) % code).str()
                : std::string(entry->message);
  for (char const* key : entry->keys) {
    if (key != nullptr) argumentKeys.emplace_back(key);
  }
  type = entry->type;
  action = entry->action;
}

void applyArguments(BotError& error, Json::Value const& arguments, LogSite const& site) {
  boost::format format(error.message);  // a message that is not a valid format fails here
  if (error.argumentKeys.empty()) return;
  auto const keyCount = error.argumentKeys.size();
  // Surplus members are accepted, and only the count is tested here; names are checked one by one
  // below. With two keys, an object of one member logs "received 1", and null logs "received 0".
  if (!arguments.isObject() || arguments.size() < keyCount) {
    unsigned const received = arguments.isObject() ? arguments.size() : 0;
    logError(site, (boost::format("Expected %d arguments for error %d; received %d") % keyCount %
                    error.code % received)
                       .str());
    error.message = format.str();  // fails while a placeholder is unfilled
    return;
  }
  for (std::string const& key : error.argumentKeys) {
    if (!arguments.isMember(key)) {
      logError(site,
               (boost::format("Argument not found for key \"%s\" for error %d") % key % error.code)
                   .str());
      continue;
    }
    Json::Value const& value = arguments[key];
    try {
      // Integers are tried as signed first: 3000000000 does not fit an int and goes through the
      // unsigned branch. A boolean, null or 2.5 matches no branch and is only logged.
      if (value.isString()) {
        format % value.asString();
      } else if (value.isInt()) {
        format % value.asInt();
      } else if (value.isUInt()) {
        format % value.asUInt();
      } else {
        logError(site, "Received unexpected type in source for key: " + key);
      }
    } catch (...) {
      std::string const diagnostic = diagnosticInformation(std::current_exception());
      std::string sofar;
      // Reading the partial text can itself throw while placeholders are open. That is swallowed
      // so the original failure still gets logged, with an empty text, and the loop goes on to the
      // next key.
      try {
        sofar = format.str();
      } catch (...) {
      }
      logError(
          site,
          (boost::format("Failed to format error message \"%s\":\n%s") % sofar % diagnostic).str());
    }
  }
  // If a placeholder is still open this throws before the assignment, so the caller gets the
  // exception and error.message keeps its unformatted text.
  error.message = format.str();
}

}  // namespace qhcoreutils
