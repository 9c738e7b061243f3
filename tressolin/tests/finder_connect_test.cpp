// Connecting found printers through the finder: network printers with local authentication by our
// Python package (the simulated printer checks the token), USB printers without, relay printers
// through the relay's first packet, reconnection with stored auth info, the credentials and their
// errors, and what the library log may never show.
#include <gtest/gtest.h>
#include <json/json.h>
#include <nestora/nestora.h>

#include <boost/thread/future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "finder_support.h"
#include "log_impl.h"
#include "transport_support.h"
#include "tressolin/asynchronous_method.h"
#include "tressolin/printer.h"
#include "tressolin/printer_finder.h"

using finder_test::failureOf;
using finder_test::py;
using finder_test::pyText;
using transport_test::eventually;
using transport_test::failureText;
using transport_test::settles;
using tressolin::Printer;
using tressolin::PrinterFinder;
using tressolin::PrinterInfo;

namespace {

// The text ends in a colon so that a test can append the function to call: with "check" it names
// the token check, with "check_packet" the relay packet check.
std::string const kChecker = TRESSOLIN_SOURCE_ROOT "/testing/printer-sim/pavlet_tokens.py:";

// A simulated printer at its own loopback address, port 9999, that reports the printer id X1 on
// every connection (the package's tokens and relay packets are bound to it).
std::unique_ptr<printer_sim::SimProcess> printerX1(std::vector<std::string> args) {
  auto sim = finder_test::simAt9999(std::move(args));
  // Indexing creates the nested object, so the command sends {"handshake": {"iserial": "X1"}}. It
  // must run before the finder connects, since tokens and packets are made for X1.
  Json::Value set(Json::objectValue);
  set["handshake"]["iserial"] = "X1";
  sim->command("set", set);
  return sim;
}

// Builds by hand what a lookup would return. The default uid ends in the printer id X1, and `info`
// starts as an empty object, so a test can add "ssl_port" to it.
PrinterInfo record(PrinterInfo::ConnectionType type, std::string const& address,
                   std::string const& uid = "a:b:X1") {
  PrinterInfo info;
  info.uid = uid;
  info.address = address;
  info.connectionType = type;
  info.info = Json::Value(Json::objectValue);
  return info;
}

// A failed creation also settles; get() then rethrows its exception and the test fails with that
// cause. EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<Printer> connected(Printer::Future& future) {
  EXPECT_TRUE(settles(future)) << "no printer in time";
  return future.get();
}

// Keeps the order of the transcript, which the relay test relies on when it compares the whole
// sequence of names.
std::vector<std::string> requestsReceived(printer_sim::SimProcess& sim) {
  std::vector<std::string> names;
  for (Json::Value const& event :
       sim.transcript(transport_test::object({{"dir", "in"}, {"kind", "request"}})))
    names.push_back(event["method"].asString());
  return names;
}

// Each test gets a fresh finder and so no credentials from another test. The scripted outcomes and
// recorded calls live in the Python package instead, which is why they need a reset of their own.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override { py("control.reset()"); }
  // The reset afterwards also serves FinderCredentials, which does not use this fixture and yet
  // expects to find no recorded calls.
  void TearDown() override { py("control.reset()"); }
  PrinterFinder finder;
};

TEST_F(Connect, NetworkPrinterWithTokenAuthenticationAndReconnection) {
  auto sim = printerX1({"--auth", "token", "--token-checker", kChecker + "check"});
  boost::future<PrinterInfo> lookup = finder.findByIp(sim->host());
  ASSERT_TRUE(settles(lookup));
  PrinterInfo const found = lookup.get();
  // No account token is set at this point. The reconnection with a null auth info further down
  // depends on that: it must fail until setGallivexInfo supplies one.
  finder.setUsernameOnly("ann");
  finder.setClientSecret("s3cret");

  // The first future of the pair yields the printer, the second the auth info to store for a later
  // reconnection.
  auto futures = finder.connectPrinter(found);
  std::shared_ptr<Printer> printer = connected(futures.first);
  EXPECT_TRUE(printer->Ping().get());  // only answered after the printer accepted the token
  ASSERT_TRUE(settles(futures.second));
  boost::optional<Json::Value> authInfo = futures.second.get();
  ASSERT_TRUE(authInfo && authInfo->isString());
  // Quoting the auth info as JSON also makes it a valid Python string literal: {"a":1} becomes
  // "{\"a\":1}". The first element of the check's result is the username.
  EXPECT_EQ("ann", pyText("tokens.check_auth_info(" +
                          Json::valueToQuotedString(authInfo->asCString()) + ")[0]"));
  printer->disconnect();

  // Again with the stored auth info: the package re-authenticates from it.
  Printer::Future again = finder.reconnectPrinter(found, *authInfo);
  EXPECT_TRUE(connected(again)->Ping().get());
  // [-1] picks the latest recorded call and [1] its arguments by name. For the auth info only its
  // presence is compared, not its text.
  EXPECT_EQ("('s3cret', True)", pyText("(lambda a: (a['client_secret'], a['auth_info'] is not "
                                       "None))(control.calls('reauth')[-1][1])"));

  // A null auth info passes neither secret nor info: the account (a Gallivex token) must vouch.
  Printer::Future withoutInfo = finder.reconnectPrinter(found, Json::Value());
  EXPECT_NE(std::string::npos, failureText(withoutInfo).find("pavlet.auth.UnauthorizedException"));
  // The finder still holds "s3cret" here, so the first None shows that a null auth info withholds
  // the secret rather than that none was set.
  EXPECT_EQ(
      "(None, None)",
      pyText("(lambda a: (a['client_secret'], a['auth_info']))(control.calls('reauth')[-1][1])"));
  // The same null reconnection is now repeated with the token as the only difference.
  finder.setGallivexInfo("ann", "gx-token");
  Printer::Future byAccount = finder.reconnectPrinter(found, Json::Value());
  EXPECT_TRUE(connected(byAccount)->Ping().get());

  // A printer that refuses the token (it signs with another key).
  py("settings.configure(token_key='another-key')");
  auto refused = finder.connectPrinter(found);
  ASSERT_TRUE(settles(refused.first));
  // The package itself succeeds in making a token; the refusal is the printer's error reply, hence
  // this type and not a pavlet.auth name in the text.
  EXPECT_THROW(refused.first.get(), tressolin::JsonRpcErrorResponse);
}

// Both futures of a pair must carry the same failure, so that a caller who waits for only one of
// them still learns the cause.
TEST_F(Connect, AuthenticationFailuresReachTheCallerByName) {
  auto sim = printerX1({"--auth", "token", "--token-checker", kChecker + "check"});
  PrinterInfo const found = record(PrinterInfo::Network, sim->address());
  finder.setGallivexInfo("ann", "gx-token");
  for (char const* name : {"AuthRejectedException", "AuthTimedOutException",
                           "UnauthorizedException", "AuthNoCloudException"}) {
    SCOPED_TRACE(name);
    py(std::string("control.set_outcome('auth', '") + name + "')");
    auto futures = finder.connectPrinter(found);
    std::string const printerFailure = failureText(futures.first);
    EXPECT_NE(std::string::npos, printerFailure.find(std::string("pavlet.auth.") + name))
        << printerFailure;
    EXPECT_EQ(printerFailure, failureText(futures.second));
  }
  // A result of the wrong shape: a list, where the parse wants a tuple of two texts.
  py("control.set_outcome('auth', None)\ncontrol.set_result('auth', ['token', 'info'])");
  auto futures = finder.connectPrinter(found);
  ASSERT_TRUE(settles(futures.first) && settles(futures.second));
  // The mismatch shows only once the package's result is converted, so it arrives through the
  // futures and is not thrown by connectPrinter.
  EXPECT_THROW(futures.first.get(), nestora::Exception);
  EXPECT_THROW(futures.second.get(), nestora::Exception);
  // The printer never saw a token.
  for (std::string const& method : requestsReceived(*sim)) EXPECT_NE("authenticate", method);
}

TEST_F(Connect, PackageArgumentsFromTheCredentialsAndTheRecord) {
  // With both package calls scripted to fail, no working printer is needed: the address can name
  // port 1, and only the recorded arguments matter.
  py("control.set_outcome('auth', 'AuthRejectedException')\ncontrol.set_outcome('reauth', "
     "'AuthRejectedException')");
  // Sorting the items by name gives a fixed order to compare, whatever order the arguments were
  // passed in.
  auto lastCall = [](char const* name) {
    return pyText(std::string("sorted(control.calls('") + name + "')[-1][1].items())");
  };
  // A reconnection's printer can fail on the refused connection before the package is called:
  // wait for the package's call before reading it.
  auto awaitCalls = [](char const* name, int count) {
    // The count runs over the whole test, not since the last wait: the first reconnection waits
    // for 1, the second for 2.
    std::string const query = std::string("len(control.calls('") + name + "'))";
    EXPECT_TRUE(eventually([&] { return pyText(query) == std::to_string(count); }))
        << name << " was not called " << count << " times";
  };
  PrinterInfo info = record(PrinterInfo::Network, "tcp:127.0.0.1:1");
  finder.setUsernameOnly("ann");
  finder.setClientSecret("s3cret");

  // The package's port comes from this text, converted to the number 8443, and not from the
  // address, whose port 1 appears nowhere in the arguments.
  info.info["ssl_port"] = "8443";
  // Waiting for the auth info's future is enough here, as it fails with the package's own
  // exception; the call has been recorded by then.
  failureOf(finder.connectPrinter(info).second);
  EXPECT_EQ(
      "[('client_secret', 's3cret'), ('gallivex_token', None), ('ip', '127.0.0.1'), ('port', "
      "8443), "
      "('username', 'ann')]",
      lastCall("auth"));
  info.info["ssl_port"] = 8443;  // only a text counts
  // The token is set only to be cleared: the expected arguments show None for it, and "cy" from
  // the later call in place of "bob".
  finder.setGallivexInfo("bob", "gx");
  finder.clearGallivexInfo();  // the client secret stays
  finder.setUsernameOnly("cy");
  failureOf(finder.connectPrinter(info).second);
  EXPECT_EQ(
      "[('client_secret', 's3cret'), ('gallivex_token', None), ('ip', '127.0.0.1'), ('port', "
      "None), "
      "('username', 'cy')]",
      lastCall("auth"));

  finder.setGallivexInfo("cy", "gx");
  // Unlike a null, a text passes the client secret along with the account token, and the text
  // itself goes through unchanged. The port stays None because "ssl_port" is still a number.
  failureOf(finder.reconnectPrinter(info, Json::Value("{\"stored\": 1}")));
  awaitCalls("reauth", 1);
  EXPECT_EQ(
      "[('auth_info', '{\"stored\": 1}'), ('client_secret', 's3cret'), ('gallivex_token', 'gx'), "
      "('ip', '127.0.0.1'), ('port', None), ('username', 'cy')]",
      lastCall("reauth"));

  // Texts reach the package whole, a NUL character and what follows it included.
  std::string const nul("\0", 1);
  // Joining std::string objects keeps the length: "d", NUL, "e" is three characters, where a plain
  // C string would end after "d".
  finder.setGallivexInfo("d" + nul + "e", "g" + nul + "x");
  finder.setClientSecret("s" + nul + "t");
  failureOf(finder.connectPrinter(info).second);
  EXPECT_EQ(
      "[('client_secret', 's\\x00t'), ('gallivex_token', 'g\\x00x'), ('ip', '127.0.0.1'), "
      "('port', None), ('username', 'd\\x00e')]",
      lastCall("auth"));
  failureOf(finder.reconnectPrinter(info, Json::Value("i" + nul + "j")));
  awaitCalls("reauth", 2);
  // repr writes the NUL as visible characters, so a text cut at the NUL would show up as 'i'.
  EXPECT_EQ("'i\\x00j'", pyText("repr(control.calls('reauth')[-1][1]['auth_info'])"));
}

TEST_F(Connect, UsbPrinterWithoutCredentials) {
  printer_sim::SimProcess sim(transport_test::unixSocket());
  PrinterInfo const found = record(PrinterInfo::Usb, sim.address());
  auto futures = finder.connectPrinter(found);
  // Checked without waiting: with no authentication to run, the auth info's future must already be
  // settled when connectPrinter returns, and it holds an empty optional.
  ASSERT_TRUE(futures.second.is_ready());
  EXPECT_FALSE(futures.second.get());
  EXPECT_TRUE(connected(futures.first)->Ping().get());
  // An object is neither null nor a text, the two kinds of auth info the network tests reconnect
  // with, so success shows that USB ignores the argument.
  Json::Value anything(Json::objectValue);
  anything["not"] = "looked at";
  Printer::Future again = finder.reconnectPrinter(found, anything);
  EXPECT_TRUE(connected(again)->Ping().get());
  EXPECT_EQ("0", pyText("len(control.calls())"));  // the package played no part
}

TEST_F(Connect, RelayPrinterThroughTheRelaysFirstPacket) {
  auto relay = printerX1({"--auth", "packet", "--packet-checker", kChecker + "check_packet"});
  // The relay's address comes from the package's settings, which is why the relay records below
  // can leave their own address empty.
  py("settings.configure(relay='" + relay->host() + ":" + std::to_string(relay->port()) + "')");
  finder.setGallivexInfo("ann", "gx-token");

  auto futures = finder.connectPrinter(record(PrinterInfo::Reflector, "", "12ab:0007:X1"));
  ASSERT_TRUE(futures.second.is_ready());
  EXPECT_FALSE(futures.second.get());
  EXPECT_TRUE(connected(futures.first)->Ping().get());
  // The packet has to come before the handshake. This is read before the reconnection, which would
  // add its own requests to the list. The outer parentheses stop the macro from splitting the
  // braces at their commas.
  EXPECT_EQ((std::vector<std::string>{"auth_packet", "handshake", "ping"}),
            requestsReceived(*relay));

  // A uid without ":" is the printer id itself; reconnecting takes the same road.
  Printer::Future again =
      finder.reconnectPrinter(record(PrinterInfo::Reflector, "", "X1"), Json::Value());
  EXPECT_TRUE(connected(again)->Ping().get());
  EXPECT_EQ("['X1', 'X1']", pyText("[a['printer_id'] for _, a in control.calls('reflector')]"));
  // A packet for another printer is refused by the relay.
  auto other = finder.connectPrinter(record(PrinterInfo::Reflector, "", "a:b:X2"));
  ASSERT_TRUE(settles(other.first));
  // The packet is made for X2 while this relay stands for X1, so the failure is an error reply and
  // comes through the future.
  EXPECT_THROW(other.first.get(), tressolin::JsonRpcErrorResponse);
  // The relay call itself fails: thrown on the caller's thread.
  py("control.set_outcome('reflector', 'AuthNoCloudException')");
  // A try block instead of EXPECT_THROW, because the exception's text must name the Python class.
  try {
    finder.connectPrinter(record(PrinterInfo::Reflector, "", "a:b:X1"));
    ADD_FAILURE() << "no failure";
  } catch (nestora::Exception const& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("pavlet.auth.AuthNoCloudException"));
  }
}

// These errors are thrown by the call itself, before any future exists, so a plain catch around
// the call is enough.
TEST(FinderCredentials, MissingCredentialsAndBadRecordsAreThrown) {
  enum Setup { None, UsernameOnly, UsernameAndSecret, Account };
  struct Case {
    Setup setup;
    PrinterInfo::ConnectionType type;
    char const* address;
    Json::Value authInfo;  // object: connect; anything else: reconnect with it
    char const* error;
  };
  // The empty object is only a marker that selects connectPrinter in the loop; null and 7 are
  // handed to reconnectPrinter as auth info.
  Json::Value const connect(Json::objectValue);
  // With neither name nor token set, the missing username is the one reported, so the None rows
  // expect that text.
  Case const cases[] = {
      {Account, PrinterInfo::Invalid, "tcp:127.0.0.1:1", connect,
       "Cannot connect to a bot with unknown interface"},
      {Account, static_cast<PrinterInfo::ConnectionType>(9), "tcp:127.0.0.1:1", Json::Value(),
       "Cannot connect to a bot with unknown interface"},
      {None, PrinterInfo::Network, "tcp:127.0.0.1:1", connect, "Username not set"},
      {UsernameOnly, PrinterInfo::Network, "tcp:127.0.0.1:1", connect,
       "Neither gallivex token nor client secret set"},
      {UsernameOnly, PrinterInfo::Network, "tcp:127.0.0.1:1", Json::Value(),
       "Neither gallivex token nor client secret set"},
      {None, PrinterInfo::Reflector, "", connect, "Username not set"},
      {UsernameAndSecret, PrinterInfo::Reflector, "", connect, "Gallivex token not set"},
      {UsernameAndSecret, PrinterInfo::Network, "tcp:127.0.0.1:1", Json::Value(7),
       "Invalid auth info"},
      {Account, PrinterInfo::Network, "unix:/tmp/printer", connect,
       "Only tcp addresses have ip addresses"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.error);
    // A new finder for each case, since credentials set for one would otherwise satisfy the next.
    PrinterFinder finder;
    if (c.setup != None) finder.setUsernameOnly("ann");
    if (c.setup == UsernameAndSecret) finder.setClientSecret("s3cret");
    if (c.setup == Account) finder.setGallivexInfo("ann", "gx");
    PrinterInfo const info = record(c.type, c.address);
    try {
      if (c.authInfo.isObject() && c.authInfo.empty())
        finder.connectPrinter(info);
      else
        finder.reconnectPrinter(info, c.authInfo);
      ADD_FAILURE() << "nothing thrown";
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(c.error, std::string(e.what()));
    }
  }
  // An "ssl_port" text without digits.
  PrinterFinder finder;
  finder.setGallivexInfo("ann", "gx");
  PrinterInfo info = record(PrinterInfo::Network, "tcp:127.0.0.1:1");
  info.info["ssl_port"] = "port";
  // std::invalid_argument is a logic_error, which the loop's catch of runtime_error would miss, so
  // this case stands outside the table.
  EXPECT_THROW(finder.connectPrinter(info), std::invalid_argument);
  EXPECT_EQ("0", pyText("len(control.calls())"));  // none of these reached the package
}

TEST_F(Connect, CredentialsAndTokensNeverReachTheLog) {
  // The derived type is needed for entries(), which the end of the test reads.
  auto* log = static_cast<tressolin::InMemoryLog*>(tressolin::createInMemoryLog());
  tressolin::Log::setGlobalLog(log, tressolin::Log::No);
  // The threshold stays at Spam for all the connections and changes only after the last ping, so
  // the whole exchange is logged at that level.
  tressolin::Log::setGlobalLogThreshold(tressolin::Log::Spam);

  auto printer = printerX1({"--auth", "token", "--token-checker", kChecker + "check"});
  auto relay = printerX1({"--auth", "packet", "--packet-checker", kChecker + "check_packet"});
  py("settings.configure(relay='" + relay->host() + ":" + std::to_string(relay->port()) + "')");
  finder.setGallivexInfo("ann", "gx-secret-token");
  finder.setClientSecret("client-s3cret");
  PrinterInfo const network = record(PrinterInfo::Network, printer->address());
  auto futures = finder.connectPrinter(network);
  EXPECT_TRUE(connected(futures.first)->Ping().get());
  // The dereference needs a filled optional, which a network connection with authentication
  // provides.
  Json::Value const authInfo = *futures.second.get();
  Printer::Future again = finder.reconnectPrinter(network, authInfo);
  EXPECT_TRUE(connected(again)->Ping().get());
  auto viaRelay = finder.connectPrinter(record(PrinterInfo::Reflector, "", "a:b:X1"));
  EXPECT_TRUE(connected(viaRelay.first)->Ping().get());
  tressolin::Log::setGlobalLogThreshold(tressolin::Log::Info);

  // The packet is taken from what the relay received, since its client code is not known to the
  // test beforehand.
  Json::Value const packet = relay->transcript(
      transport_test::object({{"dir", "in"}, {"method", "auth_packet"}}))[0]["params"];
  // Besides the two credentials set above, this lists what is derived from them: the access token,
  // computed again for the same user and printer, the signature inside the auth info, and the
  // packet's client code.
  std::vector<std::string> const secrets = {
      "client-s3cret", "gx-secret-token", pyText("tokens.access_token('ann', 'X1')"),
      pyText("__import__('json').loads(" + Json::valueToQuotedString(authInfo.asCString()) +
             ")['sig']"),
      packet["client_code"].asString()};
  std::string all;
  for (auto const& entry : log->entries()) all += entry.text + "\n";
  // Without this check an empty log would pass the search for secrets below.
  EXPECT_NE(std::string::npos, all.find("authenticate")) << all;  // the log did see the exchange
  // A secret that came out empty would be found at position 0 and fail the test, so a missing
  // field cannot pass unnoticed.
  for (std::string const& secret : secrets)
    EXPECT_EQ(std::string::npos, all.find(secret)) << secret << "\n" << all;
}

}  // namespace
