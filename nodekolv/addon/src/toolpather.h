// NodeToolpather: slicing jobs of the slicer library. A whole slicing run (runVantoliKolv) and the
// three slice stacks run on the host's worker pool; each returns at once an object with the job's
// Promise and a function that cancels the job. getMetaData answers on the JavaScript thread.
#ifndef NODEKOLV_ADDON_TOOLPATHER_H
#define NODEKOLV_ADDON_TOOLPATHER_H

#include <functional>
#include <sstream>
#include <string>

#include "adapter.h"

namespace nodekolv_addon {

// A stream buffer that hands what was written to it to `sink` each time it is flushed.
class ProgressHelper : public std::stringbuf {
 public:
  explicit ProgressHelper(std::function<void(std::string const&)> sink);
  ~ProgressHelper() override;

 protected:
  int sync() override;

 private:
  std::function<void(std::string const&)> sink_;
};

// Inside a handler: the text that describes the exception being handled, as slicing jobs report
// it ("ERROR: ..." for the slicer's own, standard and C-string exceptions).
std::string describeCurrentException();

class NodeToolpather : public V8Adapter<NodeToolpather> {
 public:
  static constexpr napi_type_tag kTypeTag{0x6e6f64656b6f6c76ULL, 0x546f6f6c70617468ULL};
  static ClassDescription describeClass();
  static NodeToolpather* v8New(Napi::CallbackInfo const& info);

 private:
  Napi::Value v8RunVantoliKolv(Napi::CallbackInfo const& info);
  Napi::Value v8CreateBasicSlice(Napi::CallbackInfo const& info);
  Napi::Value v8CreateRegionedSlice(Napi::CallbackInfo const& info);
  Napi::Value v8CreateFilledSlice(Napi::CallbackInfo const& info);
  Napi::Value v8GetMetaData(Napi::CallbackInfo const& info);
  Napi::Value v8CreateSlice(Napi::CallbackInfo const& info, int mode);
};

}  // namespace nodekolv_addon

#endif  // NODEKOLV_ADDON_TOOLPATHER_H
