#include "machine_config_merge.h"

#include <stdexcept>

namespace {

void CheckObject(const Json::Value& value) {
  // The JSON library's own type error, as any other lookup into a non-object gives.
  if (!value.isObject() && !value.isNull()) (void)value.isMember(std::string());
}

// Member by member: the source's members replace (or join) the destination's; the rest stay. A
// source that is not an object fails with the JSON library's own type error.
void CopyMembers(const Json::Value& source, Json::Value& destination) {
  for (const std::string& name : source.getMemberNames()) destination[name] = source[name];
}

}  // namespace

Json::Value& try_get(Json::Value& value, const std::string& key) {
  CheckObject(value);
  if (!value.isMember(key)) throw std::runtime_error("Missing key: " + key);
  return value[key];
}

const Json::Value& try_get(const Json::Value& value, const std::string& key) {
  CheckObject(value);
  if (!value.isMember(key)) throw std::runtime_error("Missing key: " + key);
  return value[key];
}

void munge_machine_config(Json::Value& config) {
  Json::Value& profiles = try_get(config, "extruder_profiles");
  const Json::Value& attached = try_get(profiles, "attached_extruders");
  const Json::Value& first = attached[Json::ArrayIndex(0)];  // null for an empty array
  const std::string id = std::to_string(try_get(first, "id").asInt());
  const std::string name = try_get(try_get(profiles, "supported_extruders"), id).asString();
  const Json::Value& profile = try_get(profiles, name);

  for (const char* key : {"max_speed_mm_per_second", "steps_per_mm"})
    CopyMembers(try_get(profile, key), try_get(config, key));

  const Json::Value& materials = try_get(profile, "materials");
  if (materials.empty()) throw std::runtime_error("no materials!!!");
  CheckObject(materials);
  // Members are kept sorted by name: the first is the smallest name.
  const Json::Value& material = materials[materials.getMemberNames().front()];

  const Json::Value& source = try_get(material, "acceleration");
  Json::Value& destination = try_get(config, "acceleration");
  for (const char* key : {"impulse_speed_limit_mm_per_s", "max_speed_change_mm_per_s",
                          "min_speed_change_mm_per_s", "rate_mm_per_s_sq"})
    CopyMembers(try_get(source, key), try_get(destination, key));
  Json::Value& slip = destination["slip_compensation_table"];
  slip = try_get(source, "slip_compensation_table");
}
