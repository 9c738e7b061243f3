// Fuzzes the incoming side of the JSON-RPC endpoint: framing, raw payloads, dispatch and replies.
//
// Each input is a byte stream fed to two identical endpoints, one in a single block and one in
// blocks of 1 to 32 bytes (chosen by the first byte). Checked: nothing crashes or leaks
// (ASan/UBSan), every message the endpoint writes is valid JSON, and both endpoints write exactly
// the same transcript, since framing must not depend on where blocks end.
#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "telmora/function_handlers.h"
#include "telmora/jsonrpc.h"

namespace {

class Transcript : public JsonRpcOutputStream {
 public:
  void write(char const* bytes, unsigned long length) override {
    std::string message(bytes, length);
    Json::Value parsed;
    Json::Reader reader;
    if (!reader.parse(message, parsed, false)) {
      std::fprintf(stderr, "endpoint wrote invalid JSON: %s\n", message.c_str());
      std::abort();
    }
    text += "W:" + message + "\n";
  }
  std::string text;
};

using Method = JsonRpcFunctionMethod;

class Callback : public JsonRpcCallback {
 public:
  Callback(Transcript& out, int tag) : out_(out), tag_(tag) {}
  void response(Json::Value const& message) override {
    Json::FastWriter w;
    out_.text += "C" + std::to_string(tag_) + ":" + w.write(message);
  }

 private:
  Transcript& out_;
  int tag_;
};

struct Harness {
  Harness() {
    rpc.setLimits(JsonRpcLimits{1ul << 16, 1ul << 16});
    rpc.setOutputStream(out);
    echo = std::make_shared<Method>(
        [](Json::Value const& p, JsonRpcReply const& r) { r.sendResult(p); });
    fails = std::make_shared<Method>([](Json::Value const&, JsonRpcReply const&) {
      throw std::runtime_error("handler failed");
    });
    // Arms a raw payload of params.length bytes (params may be anything: conversion errors are
    // the handler's exceptions).
    arm = std::make_shared<Method>([this](Json::Value const& p, JsonRpcReply const& r) {
      unsigned long length = p.isObject() ? p["length"].asLargestUInt() : 0;
      rpc.setRawHandler(record(), length);
      r.sendResult(static_cast<Json::UInt64>(length));
    });
    // Arms one byte whose value is the length of a second, chained payload.
    chain = std::make_shared<Method>([this](Json::Value const&, JsonRpcReply const&) {
      rpc.setRawHandler(std::make_shared<std::function<void(char*, unsigned long)>>(
                            [this](char* bytes, unsigned long n) {
                              out->text += "H:" + std::to_string(n) + "\n";
                              rpc.setRawHandler(record(), static_cast<unsigned char>(bytes[0]));
                            }),
                        1);
    });
    // Holds its Response and answers it when the next "later" arrives.
    later = std::make_shared<Method>([this](Json::Value const& p, JsonRpcReply const& r) {
      if (held) {
        try {
          held->sendResult(p);
        } catch (std::exception const& e) {
          out->text += std::string("E:") + e.what() + "\n";
        }
      }
      held = r.response();
    });
    auto gone = std::make_shared<Method>([](Json::Value const&, JsonRpcReply const&) {});
    rpc.addMethod("echo", echo);
    rpc.addMethod("fails", fails);
    rpc.addMethod("arm", arm);
    rpc.addMethod("chain", chain);
    rpc.addMethod("later", later);
    rpc.addMethod("gone", gone);  // expires at once
    for (int i = 0; i < 3; ++i)
      rpc.invokeShared("call", Json::Value(Json::objectValue), std::make_shared<Callback>(*out, i));
  }

  RawHandler record() {
    return std::make_shared<std::function<void(char*, unsigned long)>>(
        [this](char* bytes, unsigned long n) {
          unsigned sum = 0;
          for (unsigned long i = 0; i < n; ++i)
            sum = sum * 31 + static_cast<unsigned char>(bytes[i]);
          out->text += "R:" + std::to_string(n) + ":" + std::to_string(sum) + "\n";
        });
  }

  void run(uint8_t const* data, std::size_t size, std::size_t block) {
    try {
      for (std::size_t pos = 0; pos < size; pos += block) {
        rpc.feedInput(reinterpret_cast<char const*>(data) + pos, std::min(block, size - pos));
      }
      rpc.feedEOF();
    } catch (JsonRpcInputLimitExceeded const& e) {
      out->text += std::string("END:") + e.what() + "\n";  // the connection would end here
    }
  }

  std::shared_ptr<Transcript> out = std::make_shared<Transcript>();
  JsonRpc rpc;
  std::shared_ptr<JsonRpcMethod> echo, fails, arm, chain, later;
  std::shared_ptr<JsonRpcMethod::Response> held;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t block = 1 + data[0] % 32;
  std::string whole, split;
  {
    Harness a;
    a.run(data, size, size);
    whole = a.out->text;
  }
  {
    Harness b;
    b.run(data, size, block);
    split = b.out->text;
  }
  if (whole != split) {
    std::fprintf(stderr, "transcripts differ with blocks of %zu:\n--- whole\n%s\n--- split\n%s\n",
                 block, whole.c_str(), split.c_str());
    std::abort();
  }
  return 0;
}
