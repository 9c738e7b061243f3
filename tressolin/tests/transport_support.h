// Helpers of the transport tests: a simulator-backed connection, a plain request class, and waits
// that fail a test instead of hanging it.
#ifndef TRESSOLIN_TESTS_TRANSPORT_SUPPORT_H
#define TRESSOLIN_TESTS_TRANSPORT_SUPPORT_H

#include <gtest/gtest.h>

#include <boost/thread/future.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "printer_sim/sim_process.h"
#include "tressolin/address.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/connection.h"

namespace transport_test {

// A request class with no behaviour of its own, named as the test needs.
class Request : public tressolin::AsynchronousMethod {
 public:
  explicit Request(std::string const& name = "ping") : AsynchronousMethod(name) {}
};

inline Json::Value noParams() { return Json::Value(Json::objectValue); }

inline Json::Value object(std::initializer_list<std::pair<char const*, Json::Value>> members) {
  Json::Value value(Json::objectValue);
  for (auto const& m : members) value[m.first] = m.second;
  return value;
}

// Waits for the future; a test that would hang fails after `limit` instead.
template <class Future>
bool settles(Future& future, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return future.wait_for(boost::chrono::milliseconds(limit.count())) == boost::future_status::ready;
}

// The text of the future's failure, or "<value>" when it succeeded, "<pending>" when it did not
// settle in time.
template <class Future>
std::string failureText(Future& future) {
  if (!settles(future)) return "<pending>";
  try {
    future.get();
    return "<value>";
  } catch (std::exception const& e) {
    return e.what();
  } catch (...) {
    return "<non-standard exception>";
  }
}

// True for a failureText that names a failure: not "<pending>" (never settled) nor "<value>".
inline bool isFailure(std::string const& text) { return text != "<pending>" && text != "<value>"; }

// Polls `condition` for up to ten seconds.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Connects, and returns once the simulator has accepted the connection (so commands reach it).
inline std::unique_ptr<tressolin::Communication> connectTo(printer_sim::SimProcess& sim) {
  Json::Value filter(Json::objectValue);
  filter["kind"] = "connect";
  int before = static_cast<int>(sim.transcript(filter).size());
  auto communication = std::make_unique<tressolin::Communication>();
  communication->connect(tressolin::Address(sim.address()));
  sim.waitFor(filter, before + 1);
  return communication;
}

inline printer_sim::SimOptions unixSocket() {
  printer_sim::SimOptions options;
  options.unixSocket = true;
  return options;
}

// Incoming requests/notifications the simulator received, by method.
inline Json::Value received(printer_sim::SimProcess& sim, std::string const& method,
                            int count = 1) {
  Json::Value filter(Json::objectValue);
  filter["dir"] = "in";
  filter["method"] = method;
  filter["kind"] = Json::Value(Json::arrayValue);
  filter["kind"].append("request");
  filter["kind"].append("notification");
  return sim.waitFor(filter, count);
}

}  // namespace transport_test

#endif  // TRESSOLIN_TESTS_TRANSPORT_SUPPORT_H
