// What the fakes of fakes.cpp record, for the behaviour test of the generated catalogue.
#ifndef CATALOGUE_TESTS_FAKES_H
#define CATALOGUE_TESTS_FAKES_H

#include <json/value.h>
#include <telmora/jsonrpc.h>
#include <tressolin/api_version.h>
#include <tressolin/asynchronous_method.h>
#include <tressolin/connection.h>
#include <tressolin/log.h>
#include <tressolin/printer_private.h>

#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct Call {
  std::string name;
  Json::Value params;
  bool logged;
};

// The answer to the next call: its result, or the text of a failure when error is not empty.
struct Reply {
  Reply(Json::Value result = Json::Value(), std::string error = std::string())
      : result(std::move(result)), error(std::move(error)) {}
  Json::Value result;
  std::string error;
};

extern std::vector<Call> calls;
extern std::deque<Reply> replies;
extern std::map<std::string, std::weak_ptr<JsonRpcMethod>> registered;
extern std::vector<std::string> answers;
extern tressolin::Log::Severity threshold;
extern std::ostringstream logText;
extern JsonRpc endpoint;

void reset();

}  // namespace fake

#endif
