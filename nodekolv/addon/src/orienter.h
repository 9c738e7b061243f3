// Orienter: a print-orientation search over the shells of one or more NodeMesh objects, advanced
// in steps on the JavaScript thread or on the worker pool. Reads answer from a snapshot taken at
// the end of every step, so they never wait for a running step.
#ifndef NODEKOLV_ADDON_ORIENTER_H
#define NODEKOLV_ADDON_ORIENTER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "garvel/vector.h"
#include "wrenna/orient.h"

namespace nodekolv_addon {

class NodeMesh;

class Orienter : public V8Adapter<Orienter> {
 public:
  static constexpr napi_type_tag kTypeTag{0x6e6f64656b6f6c76ULL, 0x4f7269656e746572ULL};
  static ClassDescription describeClass();
  static Orienter* v8New(Napi::CallbackInfo const& info);

  struct SearchStats {
    std::int64_t numIterations = 0;
    std::int64_t numRestarts = 0;
    std::int64_t numBacktracks = 0;
    std::int64_t totalTimeMs = 0;
    float currTemp = -1.0f;
  };
  // What a step leaves behind for readers: the best candidate's measures (its placed meshes
  // dropped), score, report and the counters.
  struct Snapshot {
    LibWrenna::OrientedMesh best;
    Eigen::Vector3f score = Eigen::Vector3f::Zero();
    std::string text;
    SearchStats search;
    LibWrenna::OrientProblem::Stats orient;
  };
  struct Core;

  Orienter(std::vector<NodeMesh*> const& meshes, std::int32_t maxSimpleFaces, bool stabilityScoring,
           std::int32_t seed, float convergenceFactor, float initialTemp,
           float minComponentSurfaceArea, LibWrenna::StopAsked const& stop = {});
  ~Orienter() override;
  // The native memory held, as the collector is told it.
  std::int64_t nativeBytes() const;

  // One step; waits for a running one. Negative limits mean none.
  garvel::Vector3 searchOrientations(std::int64_t timeMs, std::int64_t iterations);
  // The whole best candidate (with its placed meshes); waits for a running step.
  LibWrenna::OrientedMesh bestCandidate() const;
  garvel::Vector3 bestOrientation() const;
  std::string bestString() const;
  SearchStats getSearchStats() const;
  LibWrenna::OrientProblem::Stats getOrientStats() const;
  LibWrenna::Mesh const& getMesh() const;
  LibWrenna::Mesh const& getSimpleMesh() const;

 private:
  Napi::Value v8SearchOrientations(Napi::CallbackInfo const& info);
  Napi::Value v8BestCandidate(Napi::CallbackInfo const& info);
  Napi::Value v8BestOrientation(Napi::CallbackInfo const& info);
  Napi::Value v8BestString(Napi::CallbackInfo const& info);
  Napi::Value v8GetSearchStats(Napi::CallbackInfo const& info);

  // Shared with the background jobs, which may outlive this object's JavaScript side.
  std::shared_ptr<Core> core_;
};

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_ORIENTER_H
