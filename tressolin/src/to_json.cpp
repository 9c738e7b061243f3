// Parameter values to JSON, for the generated request classes.
#include "tressolin/asynchronous_method.h"

namespace tressolin {

Json::Value toJson(bool value) { return Json::Value(value); }
Json::Value toJson(int value) { return Json::Value(value); }
Json::Value toJson(unsigned int value) { return Json::Value(value); }
// Widening is exact, so the float's rounding becomes visible: 0.1f turns into about
// 0.100000001490116, not 0.1.
Json::Value toJson(float value) { return Json::Value(static_cast<double>(value)); }
Json::Value toJson(double value) { return Json::Value(value); }
Json::Value toJson(std::string const& value) { return Json::Value(value); }

Json::Value toJson(std::vector<std::string> const& value) {
  // Starting from an array value makes an empty vector come out as [], where a default Json::Value
  // would be null.
  Json::Value array(Json::arrayValue);
  for (auto const& text : value) array.append(text);
  return array;
}

}  // namespace tressolin
