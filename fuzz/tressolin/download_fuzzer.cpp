// The download path as the printer drives it: "get_raw" announcements with their blocks and
// "get_term" notifications, for running and unknown downloads, in any order. The input is a list of
// operations; every block carries exactly the bytes its announcement gives, so the stream must
// stay in step: a probe message after each operation must be read as a message, never as a
// block's bytes. Checked: nothing crashes or leaks, the CRC-32 and byte count of a download are
// those of the blocks it was given, and only a negative length ends the stream.
#include <fcntl.h>
#include <json/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "crc32.h"
#include "telmora/function_handlers.h"
#include "telmora/jsonrpc.h"
#include "transfers.h"

namespace {

class NullOutput : public JsonRpcOutputStream {
 public:
  void write(char const*, unsigned long) override {}
};

char const* const kIds[] = {"0", "1", "x"};  // "0" and "1" are running, "x" is not

std::string message(std::string const& method, Json::Value const& params, bool request) {
  Json::Value m(Json::objectValue);
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  m["params"] = params;
  if (request) m["id"] = 7;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  JsonRpc rpc;
  rpc.setLimits(JsonRpcLimits{1ul << 16, 1ul << 16});
  auto out = std::make_shared<NullOutput>();
  rpc.setOutputStream(out);
  tressolin::TransferMap table;
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto zero = std::make_shared<tressolin::DownloadTransfer>(devNull);
  auto one = std::make_shared<tressolin::DownloadTransfer>(-1, "cannot be created");
  table.emplace("0", zero);
  table.emplace("1", one);
  std::uint32_t expectedCrc[2] = {tressolin::kCrc32Start, tressolin::kCrc32Start};
  std::uint64_t expectedBytes[2] = {0, 0};
  bool decided[2] = {false, false};

  auto getRaw =
      std::make_shared<JsonRpcFunctionMethod>([&](Json::Value const& p, JsonRpcReply const& r) {
        try {
          table.onGetRaw(rpc, p["id"].asString(), p["length"].asInt());
          r.sendResult(Json::Value());
        } catch (std::exception const&) {
          r.sendError(Json::Value());
        }
      });
  auto getTerm = std::make_shared<JsonRpcFunctionNotification>(
      [&](Json::Value const& p) { table.onGetTerm(p["id"].asString(), p["crc"].asUInt()); });
  int probes = 0;
  auto probe = std::make_shared<JsonRpcFunctionNotification>([&](Json::Value const&) { ++probes; });
  rpc.addMethod("get_raw", getRaw);
  rpc.addMethod("get_term", getTerm);
  rpc.addMethod("probe", probe);

  std::string const probeText = message("probe", Json::Value(Json::objectValue), false);
  std::string stream;
  int expectedProbes = 0;
  bool endsStream = false;
  std::size_t at = 1;
  while (at + 3 <= size && !endsStream) {
    std::uint8_t const op = data[at], idByte = data[at + 1], arg = data[at + 2];
    at += 3;
    int const which = idByte % 3;
    Json::Value params(Json::objectValue);
    params["id"] = kIds[which];
    if (op % 2 == 0) {
      // A block of up to 255 bytes; a length byte above 250 announces -1 instead.
      int length = arg > 250 ? -1 : std::min<int>(arg, static_cast<int>(size - at));
      params["length"] = length;
      stream += message("get_raw", params, op % 4 == 0);
      if (length < 0) {
        endsStream = true;
        break;
      }
      std::string block(reinterpret_cast<char const*>(data + at), static_cast<std::size_t>(length));
      at += static_cast<std::size_t>(length);
      stream += block;
      if (which < 2 && !decided[which]) {
        expectedCrc[which] = tressolin::crc32Update(expectedCrc[which], block.data(), block.size());
        expectedBytes[which] += block.size();
      }
    } else {
      params["crc"] = arg % 2 ? tressolin::crc32Final(which < 2 ? expectedCrc[which] : 0) : arg;
      stream += message("get_term", params, false);
      if (which < 2) decided[which] = true;
    }
    stream += probeText;
    ++expectedProbes;
  }

  std::size_t const block = data[0] % 64 + 1;
  bool failed = false;
  try {
    for (std::size_t i = 0; i < stream.size(); i += block) {
      rpc.feedInput(stream.data() + i, std::min(block, stream.size() - i));
    }
  } catch (std::exception const&) {
    failed = true;
  }
  if (failed != endsStream) std::abort();
  if (!endsStream && probes != expectedProbes) std::abort();
  for (int k = 0; k < 2; ++k) {
    auto const& t = k == 0 ? zero : one;
    if (t->received != expectedBytes[k] || t->crc != expectedCrc[k]) std::abort();
    if (decided[k] == (t->outcome == tressolin::DownloadTransfer::Outcome::Pending)) std::abort();
  }
  if (one->outcome == tressolin::DownloadTransfer::Outcome::Complete)
    std::abort();  // its writes failed
  if (devNull >= 0) ::close(devNull);
  return 0;
}
