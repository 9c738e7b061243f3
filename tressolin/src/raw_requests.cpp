/*
 * Sends two kinds of request, a raw block announced with its length and a three-field packet, and
 * reduces each reply to a future that tells only success or failure.
 */
#include "tressolin/raw_requests.h"

#include <boost/throw_exception.hpp>
#include <limits>
#include <stdexcept>

namespace tressolin {
namespace methods {
namespace {

boost::future<void> discardResult(boost::future<Json::Value> reply) {
  // The get() drops the value but rethrows a failed reply's exception, so the returned future
  // fails too.
  return reply.then([](boost::future<Json::Value> done) { done.get(); });
}

}  // namespace

PutRaw::PutRaw() : AsynchronousMethod("put_raw") {}
PutRaw::~PutRaw() = default;

boost::future<void> PutRaw::invoke(JsonRpc& rpc, std::string const& fileId, char const* bytes,
                                   unsigned long length) {
  // "length" is a 32-bit unsigned number on the wire.
  if (length > std::numeric_limits<unsigned int>::max()) {
    // Thrown before anything is sent, since the cast below would wrap: 4294967296 would be
    // announced as 0.
    boost::throw_exception(std::length_error("put_raw block of " + std::to_string(length) +
                                             " bytes is larger than a request can announce"));
  }
  Json::Value params(Json::objectValue);
  params["file_id"] = toJson(fileId);
  params["length"] = toJson(static_cast<unsigned int>(length));
  return discardResult(invokeRaw(rpc, params, bytes, length));
}

ReflectorAuth::ReflectorAuth() : AsynchronousMethod("auth_packet") { logParameters = false; }
ReflectorAuth::~ReflectorAuth() = default;

boost::future<void> ReflectorAuth::invoke(JsonRpc& rpc, Json::Value const& packet) {
  Json::Value params(Json::objectValue);
  // Other members are not forwarded. The packet is const, so a missing key reads as null and is
  // sent as null.
  for (char const* key : {"call_id", "client_code", "printer_id"}) params[key] = packet[key];
  return discardResult(AsynchronousMethod::invoke(rpc, params));
}

}  // namespace methods
}  // namespace tressolin
