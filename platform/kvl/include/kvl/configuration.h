// The slicer configuration: a JSON object of settings, every setting optional (defaults below).
//
//   key                 type     default  meaning
//   "layerHeight"       number   0.2      layer thickness, mm, in [0.01, 10]
//   "nozzleDiameter"    number   0.4      extrusion width, mm, in [0.01, 10]
//   "filamentDiameter"  number   1.75     mm, in (0, 10]
//   "shells"            integer  2        perimeters per layer, 0 to 20
//   "infillDensity"     number   0.2      share of the inside filled, [0, 1]; 0: no infill
//   "solidLayers"       integer  3        solid layers over every surface facing up or down, 0-100
//   "printSpeed"        number   40       perimeter feed rate, mm/s, > 0
//   "infillSpeed"       number   60       infill feed rate, mm/s, > 0
//   "travelSpeed"       number   150      travel feed rate, mm/s, > 0
//   "retractDistance"   number   0.8      filament pulled back before each travel, mm, >= 0
//   "retractSpeed"      number   35       mm/s, > 0
//   "temperature"       number   215      nozzle temperature, degrees Celsius, [0, 400]
//   "doRaft"            boolean  false    print "raftLayers" raft layers under the model
//   "raftLayers"        integer  2        1 to 20
//   "raftMargin"        number   3        how far the raft reaches past the first layer, mm, >= 0
//   "doBridging"        boolean  true     spans between supported parts count as printable
//   "doSupport"         boolean  true     overhangs count as supportable
//   "supportAngle"      number   45       steepest overhang printed without support, degrees
//
// Unknown keys, values of the wrong type and values out of range are refused with a
// ConfigException naming the key. JSON null (or an empty text) is the default configuration.
// A value: copy freely, use one object from one thread at a time.
#ifndef KVL_CONFIGURATION_H
#define KVL_CONFIGURATION_H

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "kvl/export.h"

namespace kvl {

class KVL_EXPORT Configuration {
 public:
  // Every setting at its default.
  Configuration();

  // The most a configuration file may hold: far more than any configuration (a few hundred
  // bytes), so a device without end (/dev/zero) or a wrong file is refused before it costs more.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t(16) << 20;

  // Replaces the settings by the JSON object in the file (comments allowed). Throws
  // ConfigException for a file that cannot be read, text that is not JSON, or a bad setting;
  // the configuration is unchanged then. The message of a file that cannot be read is "cannot
  // read the configuration file "<path>": <reason>": the system's reason, "larger than 16 MiB"
  // (kMaxFileBytes, refused before it is read), "no process writes it" (a FIFO without a
  // writer, refused at once) or "no byte sent by its writer within 60 s" (a FIFO, pipe or device
  // whose writer stalls). The read never waits for a writer otherwise.
  void readFromFile(std::string const& path);
  // The same, ended while it waits for a FIFO's (or device's) writer once `cancel` is true:
  // "cannot read the configuration file "<path>": Operation canceled". `cancel` is asked every
  // 100 ms from the calling thread.
  void readFromFile(std::string const& path, std::atomic<bool> const& cancel);
  // Replaces the settings by the given object's (missing keys take their defaults); null gives
  // the defaults. Throws ConfigException for anything but an object or null, or a bad setting;
  // the configuration is unchanged then.
  void readFromJson(Json::Value const& settings);
  // The text form the slicing calls take: empty for the defaults, a JSON object when the text
  // starts with "{" (after blanks), otherwise the path of a configuration file.
  static Configuration fromText(std::string const& text);
  // The same, a file's read ended by `cancel` as readFromFile's.
  static Configuration fromText(std::string const& text, std::atomic<bool> const& cancel);
  // The same, a file's read ended once `stop` (asked as `cancel` is, never when empty) answers
  // true.
  static Configuration fromText(std::string const& text, std::function<bool()> const& stop);

  // Every setting, defaults filled in ("doBridging", "doSupport", ... always present).
  Json::Value const& getJson() const { return settings_; }

  double layerHeight() const;
  double nozzleDiameter() const;
  double filamentDiameter() const;
  int shells() const;
  double infillDensity() const;
  int solidLayers() const;
  double printSpeed() const;
  double infillSpeed() const;
  double travelSpeed() const;
  double retractDistance() const;
  double retractSpeed() const;
  double temperature() const;
  bool doRaft() const;
  int raftLayers() const;
  double raftMargin() const;
  bool doBridging() const;
  bool doSupport() const;
  double supportAngleDegrees() const;
  // Height of the raft under the model: raftLayers * layerHeight with a raft, else 0.
  double raftThickness() const;

 private:
  void read(std::string const& path, std::function<bool()> stop);

  Json::Value settings_;
};

}  // namespace kvl

#endif
