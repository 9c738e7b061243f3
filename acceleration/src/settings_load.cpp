// Loading the machine configuration into the default, drain and per-tag settings.
#include <cstdint>
#include <string>
#include <vector>

#include "acceleration_manager_impl.h"
#include "logging.h"
#include "machine/axis_name.h"
#include "safe_json.h"

using Palvorin::SafeJson::Value;

namespace {

// An integral count from an optional view of the root; the fallback when absent or mistyped, and
// (with an error) when outside [lo, hi], since the per-axis lists are sized by it.
std::uint64_t ReadCount(const Value& root, const std::string& key, std::uint64_t fallback,
                        std::uint64_t lo, std::uint64_t hi) {
  const Value v = root.Optional().Get(key);
  if (v.absent()) return fallback;
  if (!v.json().isIntegral()) {
    v.TypeError("integral");
    return fallback;
  }
  const Json::LargestUInt n = v.json().asLargestUInt();  // throws for a negative count
  if (n < lo || n > hi) {
    v.Error(v.path() + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return fallback;
  }
  return n;
}

}  // namespace

machine::Error AccelerationManagerImpl::PatchSettings(BotSettings& s) {
  if (s.buffer_size != 0) {
    s.pop_threshold = s.buffer_size / 2;
    return machine::kOk;
  }
  VLOG(warning) << "Invalid buffer_size " << s.buffer_size
                << " requested.Falling back to default buffer size " << 32;
  s.buffer_size = 32;
  s.pop_threshold = 16;
  return machine::kInvalidAccelerationBufferSize;
}

machine::Error AccelerationManagerImpl::LoadSettings(const Json::Value& config) {
  const Value root(config);
  const std::uint64_t axes = ReadCount(root, "axis_count", 4, kMinAxisCount, kMaxAxisCount);
  // Toolhead k drives axis 3 + k; a toolhead without its axis is never moved, so a count past the
  // axes after z, given or by default, loads as it is.
  const std::uint64_t toolheads =
      ReadCount(root, "toolhead_axis_count", axes > 4 ? 2 : 1, 0, kMaxToolheadCount);

  machine::Error result = machine::kOk;
  default_settings = std::make_shared<BotSettings>(axes, toolheads);
  result = machine::Worst(result, default_settings->Read(root));
  result = machine::Worst(result, PatchSettings(*default_settings));

  drain_settings = std::make_shared<BotSettings>(*default_settings);
  result = machine::Worst(result, drain_settings->ReadDrain(root));

  // The retract tags and the tags this document overrides get new records; a tag it leaves out
  // keeps the record of an earlier load. A kept record of another axis count only makes its moves
  // refused (move intake checks the count), it is never read past its lists.
  const Value bead_mode = root.Silent().Get("bead_mode");
  for (unsigned t = 0; t < Palvorin::kToolpathTagCount; ++t) {
    const auto tag = static_cast<Palvorin::ToolpathTag>(t);
    const Value overrides = bead_mode.Get(ToolpathTagToString(t));
    std::shared_ptr<BotSettings> copy;
    if (tag == Palvorin::Retract || tag == Palvorin::Restart || tag == Palvorin::LongRetract ||
        tag == Palvorin::LongRestart) {
      copy = std::make_shared<BotSettings>(*default_settings);
      result = machine::Worst(result, copy->ReadRetract(root, tag));
    } else if (overrides.absent()) {
      continue;
    } else {
      copy = std::make_shared<BotSettings>(*default_settings);
    }
    if (!overrides.absent()) {
      result = machine::Worst(result, copy->Read(overrides));
      result = machine::Worst(result, PatchSettings(*copy));
    }
    tag_settings[tag] = copy;
  }

  ring.clear();
  ring.set_capacity(default_settings->buffer_size);
  position_error.assign(axes, 0.0);
  dropped_carry.assign(axes, 0.0);
  melt_states.resize(toolheads);
  conversions->LoadSettings(axes, default_settings->steps_per_mm, default_settings->tick_times_us,
                            default_settings->step_radices);
  ClearBuffer();
  return result;
}

std::vector<double> AccelerationManagerImpl::GetTickTimes() const {
  return default_settings ? default_settings->tick_times_us : std::vector<double>();
}
