// The extruder profile merge of the planner tool: the attached extruder's profile (and its first
// material) overwrite the configuration's per-axis speeds and steps and its junction, acceleration
// and slip settings, in memory.
#ifndef VELOMARATE_MACHINE_CONFIG_MERGE_H_
#define VELOMARATE_MACHINE_CONFIG_MERGE_H_

#include <json/value.h>

#include <string>

// The member `key`; throws std::runtime_error "Missing key: <key>" when absent. Looking into a
// value that is not an object throws the JSON library's type error.
Json::Value& try_get(Json::Value& value, const std::string& key);
const Json::Value& try_get(const Json::Value& value, const std::string& key);

// Throws "Missing key: ...", "no materials!!!" or the JSON library's type errors; the value may be
// partly rewritten then.
void munge_machine_config(Json::Value& config);

#endif  // VELOMARATE_MACHINE_CONFIG_MERGE_H_
