// Stand-in: the call layer's request base and value conversions, as the generated catalogue uses
// them.
#ifndef STUB_TRESSOLIN_ASYNCHRONOUS_METHOD_H
#define STUB_TRESSOLIN_ASYNCHRONOUS_METHOD_H

#include <json/value.h>

#include <boost/thread/future.hpp>
#include <memory>
#include <string>
#include <vector>

class JsonRpc;

namespace tressolin {

class AsynchronousMethod {
 public:
  explicit AsynchronousMethod(std::string const& name);
  virtual ~AsynchronousMethod();

  // The fake returns a future that is already complete, holding either the reply or its failure.
  boost::future<Json::Value> invoke(JsonRpc& rpc, Json::Value const& params);

  // Read at the moment of invoke, so it has to be set before the call.
  bool logParameters;
  bool logResponse;
  bool logErrors;

 private:
  std::shared_ptr<std::string> name;
};

// A char const* would select this overload, since pointer to bool ranks above the conversion to
// std::string; pass text as std::string.
Json::Value toJson(bool value);
Json::Value toJson(int value);
Json::Value toJson(unsigned int value);
Json::Value toJson(float value);
Json::Value toJson(double value);
Json::Value toJson(std::string const& value);
Json::Value toJson(std::vector<std::string> const& value);

}  // namespace tressolin

#endif
