// Uses the generated interface the way its callers do (the printer object, the JavaScript bindings,
// library users), so that a change of a signature, an overload set or a result type fails here at
// compile time. Compiled with -fsyntax-only by compile_check.py; nothing here runs.
#include <string>
#include <type_traits>
#include <utility>

#include "methods.h"
#include "printer_codegen.h"

namespace {

using tressolin::PrinterCodegen;
namespace methods = tressolin::methods;

// Compares the whole future type exactly, so a result that would merely convert, such as int for
// double, is false here.
template <class Future, class Value>
constexpr bool holds = std::is_same<Future, boost::future<Value>>::value;

// Request classes: the call layer's base is public, records have no default constructor.
static_assert(std::is_base_of<tressolin::AsynchronousMethod, methods::Authorize>::value,
              "public base");
// The pointer conversion is what proves that the base is public; std::is_base_of above is true for
// a private base as well.
static_assert(std::is_convertible<methods::Ping*, tressolin::AsynchronousMethod*>::value,
              "public base");
// Forces whoever builds a record to state each constructor argument, with boost::none for a value
// left out.
static_assert(!std::is_default_constructible<methods::Authorize::Parameters>::value,
              "no default record");
static_assert(std::is_copy_constructible<methods::SetStaticIpv4::Parameters>::value,
              "records copy");
// The record owns its text instead of referring to the caller's, so it can outlive the arguments
// it was built from.
static_assert(std::is_same<decltype(methods::Authorize::Parameters::palvorin_token),
                           boost::optional<std::string>>::value,
              "optional text field");
static_assert(std::is_same<decltype(methods::PutTerm::Parameters::crc), unsigned int>::value,
              "unsigned crc");
// The optional keeps an absent value apart from a present JSON null, which a plain Json::Value
// could not do.
static_assert(std::is_same<decltype(methods::SetStaticIpv4::Parameters::dns),
                           boost::optional<Json::Value>>::value,
              "optional JSON field");

// Method objects reach the request only through their own operations.
static_assert(
    !std::is_convertible<PrinterCodegen::PingMethod*, tressolin::AsynchronousMethod*>::value,
    "private base");
static_assert(!std::is_polymorphic<PrinterCodegen>::value,
              "the interface has no virtual operations");
// std::is_polymorphic also sees a private base, here through the virtual destructor of
// AsynchronousMethod.
static_assert(std::is_polymorphic<PrinterCodegen::PingMethod>::value,
              "polymorphic through the request base");

// Handlers: the nine notifications never answer, "get_raw" does.
static_assert(std::is_base_of<JsonRpcNotification, methods::StateNotification>::value,
              "notification");
static_assert(std::is_base_of<JsonRpcMethod, methods::GetRaw>::value, "request handler");
// Needed beside the line above, which would hold for a notification too, because
// JsonRpcNotification derives from JsonRpcMethod.
static_assert(!std::is_base_of<JsonRpcNotification, methods::GetRaw>::value, "get_raw answers");

// Each request class is checked with its arguments listed and, for some, with a ready record.
// Calls inside decltype are not evaluated; they only select an overload and yield its result type.
void requestClasses(JsonRpc& rpc) {
  // An optional text binds to an lvalue only: boost::optional<std::string const&> refuses
  // temporaries.
  std::string const secret = "secret";
  methods::Authorize authorize;
  static_assert(
      holds<decltype(authorize.invoke(rpc, "u", boost::none, secret, false)), Json::Value>, "");
  methods::Authorize::Parameters record("user", boost::none, secret, boost::none);
  authorize.invoke(rpc, record);

  methods::AddLocalAuth addLocalAuth;
  static_assert(holds<decltype(addLocalAuth.invoke(rpc, "user", "secret")), std::string>, "");
  methods::Ping ping;
  static_assert(holds<decltype(ping.invoke(rpc)), bool>, "");
  methods::WifiScan wifiScan;
  // A present false, not an absent flag. The call below passes a record instead, so both overloads
  // have to stay callable with one argument.
  static_assert(holds<decltype(wifiScan.invoke(rpc, boost::optional<bool>(false))), Json::Value>,
                "");
  wifiScan.invoke(rpc, methods::WifiScan::Parameters(boost::none));
  methods::SetStaticIpv4 setStaticIpv4;
  // Unlike optional text, the optional JSON argument has to accept a temporary, here an empty
  // array.
  static_assert(
      holds<decltype(setStaticIpv4.invoke(rpc, "/net/wifi", boost::none, boost::none, boost::none,
                                          Json::Value(Json::arrayValue), false)),
            void>,
      "");
  methods::PutTerm putTerm;
  // The u suffix and the value above the signed 32-bit range match the unsigned checksum field.
  putTerm.invoke(rpc, "file", 0, 4294967295u);
  methods::RunDiagnostics runDiagnostics;
  runDiagnostics.invoke(rpc, Json::Value());
  methods::WifiSignalStrength signal;
  static_assert(holds<decltype(signal.invoke(rpc, "ssid", "wlan0")), int>, "");
  methods::GetZAdjustedOffset offset;
  static_assert(holds<decltype(offset.invoke(rpc)), double>, "");
  methods::Handshake handshake;
  handshake.invoke(rpc, boost::none, boost::none);
}

void methodObjects(PrinterCodegen& printer) {
  bool supported = printer.Print.isSupported();
  (void)supported;
  printer.Print.checkSupported();
  // Five characters and the terminator, as in "1.8.0". The length is part of the type, so a
  // minimum such as "1.10.0" would need char const[7] and fail here.
  static_assert(
      std::is_same<decltype(PrinterCodegen::AuthorizeMethod::minimumVersion), char const[6]>::value,
      "");

  static_assert(holds<decltype(printer.AddLocalAuth("user", "secret")), std::string>, "");
  static_assert(holds<decltype(printer.Ping()), bool>, "");
  static_assert(holds<decltype(printer.Cancel(boost::optional<bool>(true))), void>, "");
  static_assert(holds<decltype(printer.WifiSignalStrength("ssid", "wlan0")), int>, "");
  static_assert(holds<decltype(printer.GetAvailableZOffsetAdjustment()), double>, "");
  static_assert(holds<decltype(printer.GetExtrudersConfigs()), Json::Value>, "");

  printer.Authorize(methods::Authorize::Parameters("user", boost::none, boost::none, true));
  printer.Handshake(boost::none, boost::none);
  printer.QuilthawList("/home");
  printer.Home(methods::Home::Parameters(Json::Value(), boost::none));
  printer.MachineQueryProcess("func", Json::Value(Json::objectValue), "", boost::none);
  // The last argument is an optional id that is present with the value 0, while boost::none before
  // it leaves its field out.
  printer.PimsleyUpload("file", "uid", 1, boost::none, 0);
  printer.SetZAdjustedOffset(0.25);
  printer.PutTerm(methods::PutTerm::Parameters("file", 0, 0xFFFFFFFFu));
  // How the bindings fill a record whose parameters are all optional.
  methods::DisableLeds::Parameters leds(boost::none, boost::none);
  // Requires the fields to stay assignable after construction, and a plain bool to convert to the
  // optional field.
  leds.disable_chamber = true;
  printer.DisableLeds(leds);
}

void notificationMembers(PrinterCodegen& printer,
                         std::shared_ptr<tressolin::PrinterPrivate> state) {
  printer.setPrivate(state);
  // Callbacks take their values as rvalue references, so they may move from them. The lambdas here
  // pin the number, order and types of the fields for each message.
  printer.systemNotification.setCallback([](Json::Value&&) {});
  printer.errorNotification.setCallback([](int&&, int&&, Json::Value&&) {});
  printer.getTerm.setCallback([](std::string&&, unsigned int&&) {});
  printer.cameraFrame.setCallback([] {});
  printer.firwareUpdatesInfoChange.setCallback(
      [](std::string&&, bool&&, bool&&, int&&, std::string&&, std::string&&) {});
  printer.getRaw.setPrinterCallback([](std::string&&, int&&) {});
  // Requires the Callback alias to be public and default constructible. Only the types matter
  // here: calling an empty std::function throws std::bad_function_call.
  printer.getRaw.setCallback(PrinterCodegen::GetRaw::Callback());
  printer.getRaw.unsetCallback();
  printer.stateNotification.unsetCallback();
  // The behaviour test takes a weak pointer from this member to see when a handler is destroyed,
  // so it has to stay a public shared_ptr.
  static_assert(
      std::is_same<decltype(printer.getRaw.handler), std::shared_ptr<methods::GetRaw>>::value, "");
  static_assert(std::is_same<PrinterCodegen::ExtruderChange::Callback,
                             std::function<void(int&&, Json::Value&&)>>::value,
                "");
}

}  // namespace

// Keeps the functions above from being reported as unused.
void (*const usageCheck[])() = {
    reinterpret_cast<void (*)()>(&requestClasses),
    reinterpret_cast<void (*)()>(&methodObjects),
    reinterpret_cast<void (*)()>(&notificationMembers),
};
