// Behaviour of the generated catalogue, run against the fakes of fakes.cpp: the params object each
// request sends, the conversion of replies, the version gate, and the incoming-message handlers and
// their registration. The same behaviour over a real connection is tested with the printer object.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "fakes.h"
#include "methods.h"
#include "printer_codegen.h"

namespace {

using tressolin::PrinterCodegen;
namespace methods = tressolin::methods;

// A malformed text records a test failure together with the reader's errors but does not stop the
// test: the function returns whatever value was built, and the caller's comparison still runs on
// it.
Json::Value parse(std::string const& text) {
  Json::Value value;
  std::istringstream stream(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, &errors)) << errors;
  return value;
}

// Marks a text that plays something the printer sent; the conversion and its failure report are
// those of parse.
Json::Value reply(std::string const& result) { return parse(result); }

// The fakes keep their records in globals, so SetUp has to clear them or one test would see the
// calls of another. The registry holds weak pointers only, so a handler can be reached just as
// long as the member of printer that created it keeps it.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    state = std::make_shared<tressolin::PrinterPrivate>();
    // Meets the 1.11.0 minimum of GetSpoolsInfo, the higher of the two minimums in the gate test.
    // A test that needs a refusal changes the version through state.
    state->apiVersion = {1, 11, 0};
    printer.setPrivate(state);
  }

  // Needs at least one recorded call: EXPECT_EQ reports a wrong count without stopping, and back()
  // on an empty vector is undefined. The reference points into fake::calls, so a further call or a
  // reset can invalidate it.
  Json::Value const& sent() const {
    EXPECT_EQ(fake::calls.size(), 1u);
    return fake::calls.back().params;
  }

  // Delivers a message to the handler registered under its wire name, as the endpoint would.
  void deliver(std::string const& wire, Json::Value const& params, bool withId = false) {
    // A name that is not registered makes at() throw std::out_of_range, while a registered handler
    // that has been destroyed gives a null pointer. The ASSERT then leaves only this function, not
    // the test that called it.
    auto handler = fake::registered.at(wire).lock();
    ASSERT_TRUE(handler) << wire;
    // The response object stands for a message with an id. Without one the handler receives null
    // and has nothing to answer through.
    handler->invoke(params, withId ? std::make_shared<JsonRpcMethod::Response>() : nullptr);
  }

  // The only owner of the printer state: printer does not keep it alive, so resetting this pointer
  // is how a test makes the state disappear.
  std::shared_ptr<tressolin::PrinterPrivate> state;
  PrinterCodegen printer;
};

TEST_F(Catalogue, ParamsLeaveOutAbsentOptionalsAndSendPresentOnesWhateverTheyHold) {
  struct Case {
    char const* what;
    std::function<void(PrinterCodegen&)> call;
    char const* wire;
    // Expected params as JSON text. It is parsed before the comparison, so key order and spacing
    // do not matter, but a missing or additional key does.
    char const* params;
  };
  // A named object because an optional text parameter binds to an lvalue only. The lambda captures
  // it by reference, so it has to outlive the loop that runs the cases.
  std::string const empty;
  // Present but null, which differs from boost::none: this value has to arrive as "dns": null,
  // while boost::none leaves the key out.
  Json::Value const nullValue;
  std::vector<Case> const cases = {
      {"Ping sends an empty object", [](PrinterCodegen& p) { p.Ping(); }, "ping", "{}"},
      {"Authorize with a user name only",
       [](PrinterCodegen& p) { p.Authorize("ann", boost::none, boost::none, boost::none); },
       "authorize", R"({"username": "ann"})"},
      {"Authorize with the chamber flag false",
       [](PrinterCodegen& p) { p.Authorize("ann", boost::none, boost::none, false); }, "authorize",
       R"({"username": "ann", "chamber_blink": false})"},
      {"Reauthorize with a local code",
       [](PrinterCodegen& p) {
         std::string const code = "1234";
         p.Reauthorize("ann", boost::none, boost::none, code);
       },
       "reauthorize", R"({"username": "ann", "local_code": "1234"})"},
      {"WifiScan without the flag", [](PrinterCodegen& p) { p.WifiScan(boost::none); }, "wifi_scan",
       "{}"},
      {"WifiScan with the flag false", [](PrinterCodegen& p) { p.WifiScan(false); }, "wifi_scan",
       R"({"force_rescan": false})"},
      {"SetStaticIpv4 with the static flag false",
       [](PrinterCodegen& p) {
         p.SetStaticIpv4("/svc", boost::none, boost::none, boost::none, boost::none, false);
       },
       "set_static_ipv4", R"({"service_path": "/svc", "use_static": false})"},
      {"SetStaticIpv4 with a null dns",
       [&](PrinterCodegen& p) {
         p.SetStaticIpv4("/svc", boost::none, boost::none, boost::none, nullValue, boost::none);
       },
       "set_static_ipv4", R"({"service_path": "/svc", "dns": null})"},
      {"SetStaticIpv4 with a dns list",
       [](PrinterCodegen& p) {
         p.SetStaticIpv4("/svc", boost::none, boost::none, boost::none,
                         reply(R"(["1.1.1.1", {"a": [1]}])"), boost::none);
       },
       "set_static_ipv4", R"({"service_path": "/svc", "dns": ["1.1.1.1", {"a": [1]}]})"},
      {"MachineActionCommand with an empty name",
       [&](PrinterCodegen& p) { p.MachineActionCommand("f", Json::Value(), empty, boost::none); },
       "machine_action_command", R"({"machine_func": "f", "params": null, "name": ""})"},
      {"GetToolUsageStats with index 0", [](PrinterCodegen& p) { p.GetToolUsageStats(0); },
       "get_tool_usage_stats", R"({"tool_index": 0})"},
      {"PimsleyUpload with id 0",
       [](PrinterCodegen& p) { p.PimsleyUpload("f", "u", 2, boost::none, 0); }, "pimsley_upload",
       R"({"filepath": "f", "uid": "u", "index": 2, "id": 0})"},
      {"ProcessMethod without params", [](PrinterCodegen& p) { p.ProcessMethod("m", boost::none); },
       "process_method", R"({"method": "m"})"},
      {"SetZAdjustedOffset sends a double", [](PrinterCodegen& p) { p.SetZAdjustedOffset(0.25); },
       "set_z_adjusted_offset", R"({"offset": 0.25})"},
      {"Handshake with a host version only",
       [](PrinterCodegen& p) {
         std::string const host = "2.0";
         p.Handshake(boost::none, host);
       },
       "handshake", R"({"host_version": "2.0"})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the call recorded for the previous case, so that the count below is 1 again. The
    // printer state is not part of the fakes and keeps its version.
    fake::reset();
    c.call(printer);
    // An ASSERT, because the next two lines index the first call and must not run when nothing was
    // recorded.
    ASSERT_EQ(fake::calls.size(), 1u);
    EXPECT_EQ(fake::calls[0].name, c.wire);
    EXPECT_EQ(fake::calls[0].params, parse(c.params));
  }
}

TEST_F(Catalogue, ChecksumGoesOutAsAnUnsignedNumber) {
  // 4294967295 is the largest 32-bit unsigned value. Passed through a signed int it would become
  // -1, for which isUInt() is false.
  printer.PutTerm(methods::PutTerm::Parameters("f", 0, 4294967295u));
  Json::Value const& params = sent();
  EXPECT_TRUE(params["crc"].isUInt());
  EXPECT_EQ(params["crc"].asUInt(), 4294967295u);
  // Json::Value compares the type as well as the number, so this also requires the length to stay
  // a signed integer.
  EXPECT_EQ(params["length"], Json::Value(0));
}

TEST_F(Catalogue, OnlyTheCredentialCarryingMethodsSwitchOffParameterLogging) {
  printer.WifiConnect("/net", boost::none, boost::none);
  printer.SetGallivexCredentials("ann", "token");
  printer.Deauthorize("ann");
  printer.ExpireGallivexCredentials();
  // The indexes below follow the order of the four calls above. Each logged flag is the value
  // logParameters had when the request was invoked, so a flag switched off after the call would
  // show up here as true.
  ASSERT_EQ(fake::calls.size(), 4u);
  EXPECT_FALSE(fake::calls[0].logged);
  EXPECT_FALSE(fake::calls[1].logged);
  EXPECT_TRUE(fake::calls[2].logged);
  EXPECT_TRUE(fake::calls[3].logged);
}

TEST_F(Catalogue, RepliesConvertToTheResultType) {
  // The fake hands out replies from the front, one for each call: null converts to false, 1 to
  // true, and an object has no bool value, so the third get() throws.
  fake::replies = {reply("null"), reply("1"), reply(R"({"a": 1})")};
  EXPECT_FALSE(printer.Ping().get());
  EXPECT_TRUE(printer.Ping().get());
  EXPECT_THROW(printer.Ping().get(), Json::LogicError);

  // The same order for a text result: a string comes back as it is, null becomes the empty string,
  // and an array cannot be converted.
  fake::replies = {reply(R"("secret")"), reply("null"), reply("[1]")};
  EXPECT_EQ(printer.AddLocalAuth("ann", "s").get(), "secret");
  EXPECT_EQ(printer.AddLocalAuth("ann", "s").get(), "");
  EXPECT_THROW(printer.AddLocalAuth("ann", "s").get(), Json::LogicError);

  // The integer 2 is accepted where a double is expected, and a JSON result is passed on whole.
  fake::replies = {reply("2"), reply("-70"), reply(R"({"nested": [1, 2]})"),
                   reply(R"({"ignored": true})")};
  EXPECT_EQ(printer.GetZAdjustedOffset().get(), 2.0);
  EXPECT_EQ(printer.WifiSignalStrength("ssid", "wlan0").get(), -70);
  EXPECT_EQ(printer.GetConfig().get(), reply(R"({"nested": [1, 2]})"));
  // A void result does not look at the content of the reply, so an object that no conversion
  // expects causes no failure.
  boost::future<void> nothing = printer.Cancel(boost::none);
  EXPECT_NO_THROW(nothing.get());
}

TEST_F(Catalogue, AFailedCallFailsTheConvertedFutureUnchanged) {
  // A reply with an error text makes the fake fail its future. The converted future has to rethrow
  // that failure with the same text, not turn the null result into false.
  fake::replies = {fake::Reply(Json::Value(), "error reply")};
  boost::future<bool> pinged = printer.Ping();
  try {
    pinged.get();
    FAIL() << "no failure";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ(error.what(), "error reply");
  }
}

TEST_F(Catalogue, GateComparesVersionsNumberByNumberAndRefusesBeforeSending) {
  struct Case {
    std::vector<unsigned> version;
    bool authorize;   // minimum 1.8.0
    bool spoolsInfo;  // minimum 1.11.0
  };
  // Versions compare like lists, first difference first: 1.10.0 passes the 1.8.0 minimum because
  // 10 > 8, although as text it would sort lower. {2} is decided by its first number. When one
  // list is the start of the other the shorter is lower, so {1, 8} fails against 1.8.0, {1, 8, 0,
  // 1} passes, and the empty version fails against both.
  std::vector<Case> const cases = {
      {{1, 8, 0}, true, false},    {{1, 10, 0}, true, false}, {{2}, true, true},
      {{1, 8, 0, 1}, true, false}, {{1, 7, 9}, false, false}, {{1, 8}, false, false},
      {{}, false, false},          {{1, 11, 0}, true, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.version));
    // Changes the state the printer already refers to, without another setPrivate, so the gate has
    // to read the version at each check.
    state->apiVersion = c.version;
    EXPECT_EQ(printer.Authorize.isSupported(), c.authorize);
    EXPECT_EQ(printer.GetSpoolsInfo.isSupported(), c.spoolsInfo);
  }

  fake::reset();
  state->apiVersion = {1, 7, 0};
  try {
    // The returned future is dropped, so the exception caught below has to come from the call
    // itself, not from a later get().
    printer.Authorize(methods::Authorize::Parameters("ann", boost::none, boost::none, boost::none));
    FAIL() << "not refused";
  } catch (tressolin::MethodNotSupportedError const& error) {
    EXPECT_STREQ(error.what(),
                 "Method unsupported: Unsupported method Authorize for morvel version 1.7.0");
  }
  // With no version known even Ping is refused. The empty list prints as empty text, which is why
  // the message ends in a space.
  state->apiVersion = {};
  try {
    printer.Ping();
    FAIL() << "not refused";
  } catch (tressolin::MethodNotSupportedError const& error) {
    EXPECT_STREQ(error.what(), "Method unsupported: Unsupported method Ping for morvel version ");
  }
  // Covers both refused calls: the check comes before the request is invoked, so the fake recorded
  // neither.
  EXPECT_TRUE(fake::calls.empty());
}

TEST_F(Catalogue, MembersWithoutPrinterStateThrowDisconnected) {
  // Has had no setPrivate call, the first of two ways to lack a state; the second, a state that
  // was destroyed later, follows below.
  PrinterCodegen lonely;
  EXPECT_THROW(lonely.Ping.isSupported(), tressolin::DisconnectedError);
  EXPECT_THROW(lonely.Ping(), tressolin::DisconnectedError);
  EXPECT_THROW(lonely.stateNotification.setCallback([](Json::Value&&) {}),
               tressolin::DisconnectedError);
  EXPECT_THROW(lonely.getRaw.unsetCallback(), tressolin::DisconnectedError);

  state.reset();  // the printer state is gone
  EXPECT_THROW(printer.Print.checkSupported(), tressolin::DisconnectedError);
  EXPECT_TRUE(fake::calls.empty());
  EXPECT_TRUE(fake::registered.empty());
}

TEST_F(Catalogue, HandlersPassTheFieldsInOrderAndReadAbsentOnesAsEmpty) {
  // Filled synchronously by the callbacks, so its entries stand in the order of the deliveries.
  std::vector<std::string> seen;
  printer.errorNotification.setCallback([&](int&& code, int&& id, Json::Value&& source) {
    seen.push_back(std::to_string(code) + " " + std::to_string(id) + " " + source.toStyledString());
  });
  printer.firwareUpdatesInfoChange.setCallback([&](std::string&& version, bool&& update,
                                                   bool&& online, int&& error, std::string&& date,
                                                   std::string&& notes) {
    // std::to_string turns a bool into 1 or 0, so an update that is available while the printer is
    // offline reads "10".
    seen.push_back(version + "|" + std::to_string(update) + std::to_string(online) + "|" +
                   std::to_string(error) + "|" + date + "|" + notes);
  });
  printer.getTerm.setCallback([&](std::string&& id, unsigned int&& crc) {
    seen.push_back(id + " " + std::to_string(crc));
  });

  deliver("error_notification", reply(R"({"code": 1001, "error_id": 7, "source": {"a": 1}})"));
  deliver("error_notification", reply("{}"));
  deliver(
      "firware_updates_info_change",
      reply(
          R"({"version": "2.1", "update_available": true, "is_online": false, "error": 3, "release_date": "d", "release_notes": "n"})"));
  // Null params read like an empty object: both texts at the ends are empty, both flags are 0 and
  // the error is 0, giving "|00|0||".
  deliver("firware_updates_info_change", Json::Value());
  deliver("get_term", reply(R"({"id": "f1", "crc": 4294967295})"));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1001 7 " + reply(R"({"a": 1})").toStyledString(),
                                      "0 0 null\n", "2.1|10|3|d|n", "|00|0||", "f1 4294967295"}));
  // "text" has no int value. The conversion throws out of the handler before the callback runs, so
  // seen still holds the five earlier entries.
  EXPECT_THROW(deliver("error_notification", reply(R"({"code": "text"})")), Json::LogicError);
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(Catalogue, HandlersLogOnlyWhenSpamIsKept) {
  printer.cameraFrame.setCallback([] {});
  // The threshold is Info (1) after the reset, below Spam (2), so the handler writes nothing.
  deliver("camera_frame", reply(R"({"x": 1})"));
  EXPECT_EQ(fake::logText.str(), "");
  fake::threshold = tressolin::Log::Spam;
  deliver("camera_frame", reply(R"({"x": 1})"));
  // toStyledString already ends in a newline and the handler's line adds its own, hence the two at
  // the end.
  EXPECT_EQ(fake::logText.str(),
            "Received CameraFrame: " + reply(R"({"x": 1})").toStyledString() + "\n");
}

TEST_F(Catalogue, GetRawAnswersAfterItsCallbackAndAnswersAnErrorWhenItThrows) {
  bool fail = false;
  printer.getRaw.setCallback([&](std::string&&, int&&) {
    EXPECT_TRUE(fake::answers.empty());  // the answer leaves only after the callback
    if (fail) {
      throw std::runtime_error("invalid file id received: x");
    }
  });
  deliver("get_raw", reply(R"({"id": "x", "length": 5})"), true);
  EXPECT_EQ(fake::answers, std::vector<std::string>{"result null\n"});
  fake::answers.clear();
  fail = true;
  // The callback's exception must not leave the handler: deliver returns normally, and the failure
  // shows only as an error answer with null data.
  deliver("get_raw", reply(R"({"id": "x", "length": 5})"), true);
  EXPECT_EQ(fake::answers, std::vector<std::string>{"error null\n"});
  fake::answers.clear();
  fail = false;
  deliver("get_raw", reply(R"({"id": "x", "length": 5})"), false);  // no id: no answer
  EXPECT_TRUE(fake::answers.empty());
}

TEST_F(Catalogue, SettingAgainReplacesTheHandlerAndUnsetRemovesTheName) {
  int first = 0, second = 0;
  printer.stateNotification.setCallback([&](Json::Value&&) { ++first; });
  // Observes the first handler without keeping it alive, so expiry proves that setting a new
  // callback destroyed the old handler instead of adding a second one.
  std::weak_ptr<methods::StateNotification> old = printer.stateNotification.handler;
  printer.stateNotification.setCallback([&](Json::Value&&) { ++second; });
  EXPECT_TRUE(old.expired());
  deliver("state_notification", Json::Value());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  printer.stateNotification.unsetCallback();
  printer.stateNotification.unsetCallback();  // nothing registered: no effect
  EXPECT_EQ(fake::registered.count("state_notification"), 0u);
  // Since the object outlives its registration, it is the removal of the name that ends delivery,
  // not the end of the handler's life.
  EXPECT_TRUE(printer.stateNotification.handler);  // the member keeps its handler
}

TEST_F(Catalogue, PrinterOwnRawReaderStaysInPlaceBesideTheCallersCallback) {
  std::vector<std::string> order;
  printer.getRaw.setPrinterCallback([&](std::string&& id, int&& length) {
    order.push_back("printer " + id + std::to_string(length));
  });
  printer.getRaw.setCallback([&](std::string&& id, int&& length) {
    order.push_back("caller " + id + std::to_string(length));
  });
  deliver("get_raw", reply(R"({"id": "a", "length": 4})"), true);
  // One message reaches both, the printer's reader first.
  EXPECT_EQ(order, (std::vector<std::string>{"printer a4", "caller a4"}));

  // Takes away the caller's callback only; the name stays registered for the reader, so the next
  // message adds one entry, making three.
  printer.getRaw.unsetCallback();
  deliver("get_raw", reply(R"({"id": "b", "length": 1})"), true);
  EXPECT_EQ(order.back(), "printer b1");
  EXPECT_EQ(order.size(), 3u);

  // A reader that refuses the message (an unknown download): the caller still sees it, and the
  // reader's failure is what answers the printer.
  printer.getRaw.setPrinterCallback([&](std::string&& id, int&&) {
    order.push_back("refused " + id);
    throw std::runtime_error("invalid file id received: " + id);
  });
  printer.getRaw.setCallback([&](std::string&& id, int&&) { order.push_back("caller " + id); });
  // The earlier messages carried ids and left their "result null" answers here.
  fake::answers.clear();
  deliver("get_raw", reply(R"({"id": "c", "length": 2})"), true);
  // The reader's exception has to be held back until the caller's callback has run, and only then
  // decides the answer.
  EXPECT_EQ(order.back(), "caller c");
  EXPECT_EQ(order[order.size() - 2], "refused c");
  EXPECT_EQ(fake::answers, std::vector<std::string>{"error null\n"});

  // The end of a download too: a caller's "get_term" callback, set, replaced or unset, never
  // displaces the printer's reader.
  printer.getTerm.unsetCallback();  // nothing of the caller's set yet
  printer.getTerm.setPrinterCallback([&](std::string&& id, unsigned int&& crc) {
    order.push_back("term " + id + std::to_string(crc));
  });
  printer.getTerm.unsetCallback();
  deliver("get_term", reply(R"({"id": "d", "crc": 1})"));
  printer.getTerm.setCallback(
      [&](std::string&& id, unsigned int&&) { order.push_back("first " + id); });
  printer.getTerm.setCallback(
      [&](std::string&& id, unsigned int&&) { order.push_back("second " + id); });
  deliver("get_term", reply(R"({"id": "e", "crc": 2})"));
  printer.getTerm.unsetCallback();
  deliver("get_term", reply(R"({"id": "f", "crc": 3})"));
  // "first e" is missing because the second callback replaced the first, while the reader's "term"
  // entry appears for each of the three messages.
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()),
            (std::vector<std::string>{"term d1", "term e2", "second e", "term f3"}));

  // Without the printer's reader, unset leaves the name unregistered.
  printer.cameraFrame.setCallback([] {});
  printer.cameraFrame.unsetCallback();
  EXPECT_EQ(fake::registered.count("camera_frame"), 0u);
}

}  // namespace
