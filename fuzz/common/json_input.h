// The fuzz input as one JSON value, for the targets whose input is a JSON text. The depth limit
// keeps the reader's recursion inside the fuzzer's stack; a deeper text counts as unreadable.
#ifndef FUZZ_COMMON_JSON_INPUT_H
#define FUZZ_COMMON_JSON_INPUT_H

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline bool parseJsonInput(std::uint8_t const* data, std::size_t size, Json::Value* value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 200;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  char const* begin = reinterpret_cast<char const*>(data);
  try {
    return reader->parse(begin, begin + size, value, &errors);
  } catch (Json::Exception const&) {
    return false;
  }
}

#endif  // FUZZ_COMMON_JSON_INPUT_H
