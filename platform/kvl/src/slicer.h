// The slicer's inner parts, shared by the slice stacks, the slicing run, the metadata and the
// orientation problem.
#ifndef KVL_SRC_SLICER_H
#define KVL_SRC_SLICER_H

#include <Eigen/Geometry>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "garvel/limits.h"
#include "garvel/region.h"
#include "kvl/configuration.h"
#include "kvl/named_timer.h"
#include "wrenna/scene.h"
#include "wrenna/stop.h"

namespace kvl {
namespace detail {

constexpr double kPi = 3.14159265358979323846;
// Tolerance of "lies on the plate" (mm), one for the mesh estimate's plated faces and the slice
// estimate's plated islands, which must mean the same.
constexpr double kPlateTolerance = 0.01;

// Every instance of the model file (a mesh, or every gaggle of a project) in one new group,
// turned by `rotation` about the origin and prepared for slicing. Groups keep their height: moving
// a prepared group drops its z-indexes, so the layer plan measures heights from the group's lowest
// point instead. Throws kvl::Exception naming the file when it cannot be read. The read and the
// preparation ask `stop` as the layers poll their flag (a big mesh takes as long as many layers):
// null once it answers true.
std::shared_ptr<LibWrenna::Gaggle> loadModel(std::string const& path,
                                             Eigen::Quaternionf const& rotation,
                                             LibWrenna::StopAsked const& stop);
std::shared_ptr<LibWrenna::Gaggle> loadModel(std::string const& path,
                                             Eigen::Quaternionf const& rotation,
                                             std::atomic<bool> const& cancel);
// The same instances in a new group, each turned by `rotation` about the origin.
std::shared_ptr<LibWrenna::Gaggle> rotatedCopy(LibWrenna::Gaggle const& gaggle,
                                               Eigen::Quaternionf const& rotation,
                                               bool preserveHeight);
// "" gives no rotation; otherwise a JSON array of three finite numbers (Euler angles, radians).
// Throws kvl::Exception.
Eigen::Quaternionf parseOrientation(std::string const& text);
std::size_t countTriangles(LibWrenna::Gaggle const& gaggle);
// The transformed shells of an instance of a prepared group. The scene hands out instances
// read-only, but their transformed shells are slicing data that only the group's owner touches.
std::vector<LibWrenna::ConnectedMesh>& shellsOf(LibWrenna::Instance const& instance);

// The layers of a prepared group: layer k covers [k h, (k + 1) h] above the group's lowest point
// (zmin) and is cut in the middle of the part of it that the model reaches.
class LayerPlan {
 public:
  // Throws kvl::Exception for a group without height (or no faces).
  LayerPlan(garvel::Limits const& bounds, double layerHeight);
  std::size_t count() const { return count_; }
  double layerHeight() const { return h_; }
  // Above the lowest point.
  double lowerZ(std::size_t k) const { return static_cast<double>(k) * h_; }
  double upperZ(std::size_t k) const { return static_cast<double>(k + 1) * h_; }
  // In the group's own coordinates.
  double cutZ(std::size_t k) const;

 private:
  double zmin_;
  double zmax_;
  double h_;
  std::size_t count_;
};

// The layer's region at height z: every loop of every instance under the non-zero rule, so the
// result has clockwise outlines and counter-clockwise holes. Adds the time of the cut to
// "zslice" and of the union to "regions" when `timer` is given; `segments` (when given) grows by
// the cut's segment count. The cut asks `stop` every few thousand shells and while it stitches,
// and once more before the union: LibWrenna::Stopped comes out.
garvel::Region cutRegion(LibWrenna::Gaggle& gaggle, double z, NamedTimer* timer,
                         std::size_t* segments, LibWrenna::StopAsked const& stop = {});
// The outer loop of every island, holes left out.
garvel::Region outlinesOf(garvel::Region const& region);
// The region inset by `distance` (mitred joins, as the perimeters run).
garvel::Region inset(garvel::Region const& region, double distance);

// The first layer holds the model when what it lays down (the length of its perimeters and infill
// lines, as the toolpath prints them, times the line width) covers at least a disc as wide as the
// nozzle: pi d^2 / 4.
double minimumFirstLayerArea(Configuration const& c);
// What the first layer cut at `cut` lays down, mm^2.
double firstLayerPrintedArea(garvel::Region const& cut, Configuration const& c);

// The configuration a slicing call's text gives (Configuration::fromText), a file's read ended by
// `cancel`: empty when the cancel ended it, so the call returns as cancelled.
std::optional<Configuration> configurationOf(std::string const& text,
                                             LibWrenna::StopAsked const& stop);
std::optional<Configuration> configurationOf(std::string const& text,
                                             std::atomic<bool> const& cancel);

// True once the flag is set; the slicer polls it at every layer, and inside a layer between its
// steps and every few thousand shells, paths or loops (a layer of a million shells takes
// seconds).
inline bool cancelled(std::atomic<bool> const& flag) { return flag.load(); }
// The work inside a layer ends by LibWrenna::Stopped, which the layer loop turns into its early
// return.
inline void stopIfCancelled(std::atomic<bool> const& flag) {
  if (cancelled(flag)) throw LibWrenna::Stopped();
}

}  // namespace detail
}  // namespace kvl

#endif
