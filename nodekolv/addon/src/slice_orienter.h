// SliceOrienter: a print-orientation search over a group of NodeMesh objects, scored by the
// slicer library's estimates of the sliced model, advanced in steps on the JavaScript thread or on
// the worker pool exactly as the Orienter's. Reads answer from a snapshot taken at the end of
// every step, so they never wait for a running step.
#ifndef NODEKOLV_ADDON_SLICE_ORIENTER_H
#define NODEKOLV_ADDON_SLICE_ORIENTER_H

#include <cstdint>
#include <memory>

#include "adapter.h"

namespace nodekolv_addon {

class SliceOrienter : public V8Adapter<SliceOrienter> {
 public:
  static constexpr napi_type_tag kTypeTag{0x6e6f64656b6f6c76ULL, 0x536c6963654f7269ULL};
  static ClassDescription describeClass();
  static SliceOrienter* v8New(Napi::CallbackInfo const& info);

  struct Core;
  explicit SliceOrienter(std::shared_ptr<Core> core);
  ~SliceOrienter() override;
  // The native memory held after the last step, as the collector is told it.
  std::int64_t nativeBytes() const;

 private:
  Napi::Value v8SearchOrientations(Napi::CallbackInfo const& info);
  Napi::Value v8GetBestCandidate(Napi::CallbackInfo const& info);
  Napi::Value v8GetStats(Napi::CallbackInfo const& info);
  static Napi::Value v8GetBasicConfiguration(Napi::CallbackInfo const& info);

  // Shared with the background jobs, which may outlive this object's JavaScript side.
  std::shared_ptr<Core> core_;
};

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_SLICE_ORIENTER_H
