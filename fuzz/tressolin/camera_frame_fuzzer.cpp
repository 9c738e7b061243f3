// Camera frames as the printer sends them: a "camera_frame" notification, then a 16-byte header
// and the image. The input's first byte picks the feeding block size and whether the header's
// length is made to match the bytes that follow (so the stream must stay in step); the rest is
// the header and the image, YUYV or JPEG of any announced size. Checked: nothing crashes, leaks or
// exits (libjpeg's errors included); every failure is a standard exception; a frame that was
// accepted delivers at most one image, and a consistent frame leaves the next message readable.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "camera.h"
#include "telmora/function_handlers.h"
#include "telmora/jsonrpc.h"

namespace {

class NullOutput : public JsonRpcOutputStream {
 public:
  void write(char const*, unsigned long) override {}
};

char const kNotification[] = R"({"jsonrpc":"2.0","method":"camera_frame","params":{}})";
char const kProbe[] = R"({"jsonrpc":"2.0","method":"probe"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t const mode = data[0];
  std::string frame(reinterpret_cast<char const*>(data + 1), size - 1);
  bool const consistent = (mode & 1) != 0 && frame.size() >= 16;
  if (consistent) {
    std::uint32_t length = static_cast<std::uint32_t>(frame.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (24 - 8 * i));
  }

  JsonRpc rpc;
  rpc.setLimits(JsonRpcLimits{1ul << 16, 1ul << 20});
  auto out = std::make_shared<NullOutput>();
  rpc.setOutputStream(out);
  auto camera = std::make_shared<tressolin::Camera>();
  int images = 0;
  camera->setCallback([&images](std::vector<std::uint8_t>&& jpeg) {
    ++images;
    if (jpeg.size() > (1u << 20) + (1u << 16)) std::abort();  // never larger than its input allows
  });
  auto onFrame = std::make_shared<JsonRpcFunctionNotification>(
      [&](Json::Value const&) { camera->cameraFrameCallback(rpc); });
  int probes = 0;
  auto onProbe =
      std::make_shared<JsonRpcFunctionNotification>([&](Json::Value const&) { ++probes; });
  rpc.addMethod("camera_frame", onFrame);
  rpc.addMethod("probe", onProbe);

  std::string stream = kNotification + frame + kProbe;
  std::size_t const block = (mode >> 1) % 64 + 1;
  bool failed = false;
  try {
    for (std::size_t at = 0; at < stream.size(); at += block) {
      rpc.feedInput(stream.data() + at, std::min(block, stream.size() - at));
    }
  } catch (std::exception const&) {
    failed = true;  // a refused frame ends the connection
  }
  if (images > 1) std::abort();
  if (consistent && !failed && probes != 1) std::abort();
  return 0;
}
