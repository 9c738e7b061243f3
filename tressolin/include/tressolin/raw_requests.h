// The two hand-written request classes: "put_raw", one block of a file upload whose bytes follow
// the message on the stream, and "auth_packet", the cloud relay's authentication packet passed on
// as the first request of a relayed connection. Only success or failure matters for both.
#ifndef TRESSOLIN_RAW_REQUESTS_H
#define TRESSOLIN_RAW_REQUESTS_H

#include <json/value.h>

#include <boost/thread/future.hpp>
#include <string>

#include "tressolin/asynchronous_method.h"
#include "tressolin/export.h"

namespace tressolin {
namespace methods {

class TRESSOLIN_EXPORT PutRaw : public AsynchronousMethod {
 public:
  PutRaw();
  ~PutRaw() override;
  // Writes the request {"file_id", "length"} and the block on this thread before returning; the
  // bytes need to stay valid only until then. A block of 4 GiB or more cannot be announced: throws
  // std::length_error and sends nothing.
  boost::future<void> invoke(JsonRpc& rpc, std::string const& fileId, char const* bytes,
                             unsigned long length);
};

class TRESSOLIN_EXPORT ReflectorAuth : public AsynchronousMethod {
 public:
  ReflectorAuth();  // parameters never logged: they carry the relay's authentication code
  ~ReflectorAuth() override;
  // Sends "call_id", "client_code" and "printer_id" of the packet (null where absent); other
  // members are not sent. A packet that is neither an object nor null throws the JSON library's
  // error.
  boost::future<void> invoke(JsonRpc& rpc, Json::Value const& packet);
};

}  // namespace methods
}  // namespace tressolin

#endif  // TRESSOLIN_RAW_REQUESTS_H
