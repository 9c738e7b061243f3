// Connecting the printer of a record: the credentials, local authentication through the package,
// the cloud relay, and reconnecting with stored auth info.
#include <Python.h>
#include <nestora/asyncio.h>

#include <boost/throw_exception.hpp>

#include "printer_finder_private.h"
#include "tressolin/address.h"
#include "tressolin/log.h"

namespace tressolin {

namespace {

// First the printer access token, then the auth info as a JSON string.
using LocalAuthResult = std::pair<std::string, boost::optional<Json::Value>>;

// A new reference to an int object of `port`, or to None. REQUIRES: the interpreter lock.
nestora::Ref portObject(boost::optional<int> port) {
  // The C API call makes a fresh int object, while an absent port becomes None, so the Python side
  // still gets an argument in that position.
  return port ? nestora::Ref(PyLong_FromLong(*port)) : nestora::Ref(nestora::takeRef(Py_None));
}

// Marked noreturn so that the switches in connectPrinter and reconnectPrinter can end with it
// although both must return a value.
[[noreturn]] void unknownInterface() {
  BOOST_THROW_EXCEPTION(std::runtime_error("Cannot connect to a bot with unknown interface"));
}

// Only the authentication calls take the bare IP address; the printer connection itself is opened
// with the whole info.address.
std::string ipAddressOf(PrinterInfo const& info) { return Address(info.address).ipAddress(); }

}  // namespace

// Needs the interpreter lock. The length is passed explicitly, so a NUL inside the text is kept,
// and strict decoding refuses bytes that are not valid UTF-8 instead of replacing them.
nestora::Ref pythonText(std::string const& text) {
  return nestora::Ref(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// An unset text becomes None, which stays distinct from a set but empty one. A null pointer could
// not stand for it, since null ends the argument list of PyObject_CallFunctionObjArgs.
nestora::Ref pythonText(boost::optional<std::string> const& text) {
  return text ? pythonText(*text) : nestora::Ref(nestora::takeRef(Py_None));
}

// Tests only whether the values are set, so an empty string passes. The username is mandatory, and
// either of the two secrets is enough.
void Credentials::requireAuth() const {
  if (!username) BOOST_THROW_EXCEPTION(std::runtime_error("Username not set"));
  if (!gallivexToken && !clientSecret)
    BOOST_THROW_EXCEPTION(std::runtime_error("Neither gallivex token nor client secret set"));
}

// Copies all three values under one lock, so a caller never sees the username of one setter call
// with the token of another. The mutex is free again before any Python code runs.
Credentials PrinterFinder::Private::credentials() const {
  std::lock_guard<std::mutex> lock(mutex);
  return Credentials{clientSecret, username, gallivexToken};
}

boost::future<nestora::Ref> PrinterFinder::Private::get_auth_future(std::string const& ip,
                                                                    boost::optional<int> port) {
  // Missing credentials throw here, on the caller's thread, and not through the returned future.
  Credentials const c = credentials();
  c.requireAuth();
  nestora::Ref coroutine;
  {
    // The lock covers only the building of the coroutine. The temporary objects live until the end
    // of the whole call expression, so the pointers they lend stay valid throughout it.
    nestora::GIL gil;
    coroutine = nestora::Ref(PyObject_CallFunctionObjArgs(
        auth_fn.lend(), pythonText(ip).lend(), pythonText(*c.username).lend(),
        portObject(port).lend(), pythonText(c.clientSecret).lend(),
        pythonText(c.gallivexToken).lend(), nullptr));
  }
  return nestora::AsyncIO::get_asyncio().async(coroutine);
}

boost::future<nestora::Ref> PrinterFinder::Private::get_reauth_future(std::string const& ip,
                                                                      Json::Value const& authInfo,
                                                                      boost::optional<int> port) {
  Credentials const c = credentials();
  c.requireAuth();
  // Null means that no auth info was stored and is accepted; a number, an object or any other kind
  // is refused before Python is involved.
  if (!authInfo.isString() && !authInfo.isNull())
    BOOST_THROW_EXCEPTION(std::runtime_error("Invalid auth info"));
  // The stored auth info vouches for the user only together with the client secret.
  bool const withInfo = c.clientSecret && authInfo.isString();
  // Secret and info go together or not at all. With a secret and a string both are passed; with a
  // string but no secret, or a secret but null info, both become None and only the gallivex token
  // is left.
  boost::optional<std::string> const secret = withInfo ? c.clientSecret : boost::none;
  boost::optional<std::string> const info =
      withInfo ? boost::make_optional(authInfo.asString()) : boost::none;
  nestora::Ref coroutine;
  {
    nestora::GIL gil;
    coroutine = nestora::Ref(PyObject_CallFunctionObjArgs(
        reauth_fn.lend(), pythonText(ip).lend(), pythonText(*c.username).lend(),
        portObject(port).lend(), pythonText(secret).lend(), pythonText(c.gallivexToken).lend(),
        pythonText(info).lend(), nullptr));
  }
  return nestora::AsyncIO::get_asyncio().async(coroutine);
}

// Stricter than requireAuth: a client secret does not replace the token here. The username must be
// set too, although it is not passed on.
boost::future<nestora::Ref> PrinterFinder::Private::reflector_call(std::string const& printerId) {
  Credentials const c = credentials();
  if (!c.username) BOOST_THROW_EXCEPTION(std::runtime_error("Username not set"));
  if (!c.gallivexToken) BOOST_THROW_EXCEPTION(std::runtime_error("Gallivex token not set"));
  nestora::Ref coroutine;
  {
    nestora::GIL gil;
    coroutine = nestora::Ref(PyObject_CallFunctionObjArgs(do_reflector_call.lend(),
                                                          pythonText(*c.gallivexToken).lend(),
                                                          pythonText(printerId).lend(), nullptr));
  }
  return nestora::AsyncIO::get_asyncio().async(coroutine);
}

// ---- the ways of connecting ---------------------------------------------------------------------

boost::optional<int> sslPort(PrinterInfo const& info) {
  // The kind is tested first because looking up a member by name is valid only on an object or
  // null. A missing ssl_port reads as null and so also ends as no port.
  if (!info.info.isObject()) return boost::none;
  Json::Value const& port = info.info["ssl_port"];
  if (!port.isString()) return boost::none;
  // A text of "443" gives 443. Text that does not start with a number, or is too large for an int,
  // makes std::stoi throw to whoever is connecting.
  return std::stoi(port.asString());
}

// Waits for the relay call on the calling thread, so its failures are thrown from here and not
// delivered through the returned future.
Printer::Future reflectorConnect(std::string const& uid, PrinterFinder::Private& d) {
  // The id is what follows the last colon: "a:b:c" gives "c", and a uid without a colon is used
  // whole.
  std::string::size_type const colon = uid.rfind(':');
  std::string const printerId = colon == std::string::npos ? uid : uid.substr(colon + 1);
  Json::Value const packet = nestora::toJson(d.reflector_call(printerId).get());
  if (!packet.isObject() || !packet["relay"].isString())
    BOOST_THROW_EXCEPTION(std::runtime_error("The relay call gave no relay address"));
  TRESSOLIN_LOG(Info) << "Connecting to printer " << printerId << " through the relay" << std::endl;
  return Printer::createPacketAuth("tcp:" + packet["relay"].asString(), packet);
}

// One Python call feeds two results, the token that the connection waits for and the auth info
// handed to the caller.
std::pair<Printer::Future, boost::future<boost::optional<Json::Value>>> localAuth(
    PrinterInfo const& info, PrinterFinder::Private& d) {
  std::string const ip = ipAddressOf(info);
  boost::optional<int> const port = sslPort(info);
  boost::future<nestora::Ref> authenticated = d.get_auth_future(ip, port);
  // Shared because two continuations read the result, and a plain future can be consumed only
  // once.
  boost::shared_future<LocalAuthResult> parsed =
      authenticated
          .then(boost::launch::async,
                [](boost::future<nestora::Ref> finished) {
                  // Rethrows a failed authentication, which then reaches both the token and the
                  // auth info future.
                  nestora::Ref result = finished.get();
                  nestora::GIL gil;
                  char const* token = nullptr;
                  char const* authInfo = nullptr;
                  // Copied into native texts while the result still holds them.
                  if (!PyArg_ParseTuple(result.lend(), "ss", &token, &authInfo)) nestora::Error();
                  // The auth info is stored as a JSON string holding the raw text, not parsed;
                  // get_reauth_future expects it back in that form.
                  return LocalAuthResult(token, Json::Value(authInfo));
                })
          .share();
  boost::future<std::string> token = parsed.then(
      boost::launch::async, [](boost::shared_future<LocalAuthResult> f) { return f.get().first; });
  boost::future<boost::optional<Json::Value>> authInfo = parsed.then(
      boost::launch::async, [](boost::shared_future<LocalAuthResult> f) { return f.get().second; });
  TRESSOLIN_LOG(Info) << "Connecting to printer at " << info.address << " with local authentication"
                      << std::endl;
  // The token may still be pending here: the connection receives its future, and nothing in this
  // function waits for the authentication.
  return {Printer::createTokenAuth(info.address, std::move(token)), std::move(authInfo)};
}

// Unlike localAuth, the Python call yields just a token, so there is no auth info to return.
Printer::Future localReauth(PrinterInfo const& info, Json::Value const& authInfo,
                            PrinterFinder::Private& d) {
  std::string const ip = ipAddressOf(info);
  boost::optional<int> const port = sslPort(info);
  boost::future<std::string> token =
      d.get_reauth_future(ip, authInfo, port)
          .then(boost::launch::async, [](boost::future<nestora::Ref> finished) {
            return nestora::toString(finished.get());
          });
  TRESSOLIN_LOG(Info) << "Reconnecting to printer at " << info.address << " with stored auth info"
                      << std::endl;
  return Printer::createTokenAuth(info.address, std::move(token));
}

// ---- the finder's members -----------------------------------------------------------------------

void PrinterFinder::setClientSecret(std::string const& secret) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->clientSecret = secret;
}

// Both values change under one lock, so credentials() cannot pair a new username with an old
// token.
void PrinterFinder::setGallivexInfo(std::string const& username, std::string const& token) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->username = username;
  d_->gallivexToken = token;
}

// The client secret stays, but requireAuth fails until a username is set again.
void PrinterFinder::clearGallivexInfo() {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->username = boost::none;
  d_->gallivexToken = boost::none;
}

// Drops the token so that it is not used with another username. Local authentication then depends
// on the client secret, and relay calls throw until a token is set.
void PrinterFinder::setUsernameOnly(std::string const& username) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->username = username;
  d_->gallivexToken = boost::none;
}

// Only a network connection produces auth info. The other kinds return a future that is already
// complete and holds none, so callers can treat every kind alike.
std::pair<Printer::Future, boost::future<boost::optional<Json::Value>>>
PrinterFinder::connectPrinter(PrinterInfo const& info) {
  switch (info.connectionType) {
    case PrinterInfo::Reflector:
      return {reflectorConnect(info.uid, *d_),
              boost::make_ready_future(boost::optional<Json::Value>())};
    case PrinterInfo::Usb:
      TRESSOLIN_LOG(Info) << "Connecting to printer at " << info.address
                          << " without authentication" << std::endl;
      return {Printer::createNoAuth(info.address),
              boost::make_ready_future(boost::optional<Json::Value>())};
    case PrinterInfo::Network:
      return localAuth(info, *d_);
    default:
      unknownInterface();
  }
}

// Chooses the way by connection type as connectPrinter does; authInfo matters only for a network
// printer and is ignored otherwise.
Printer::Future PrinterFinder::reconnectPrinter(PrinterInfo const& info,
                                                Json::Value const& authInfo) {
  switch (info.connectionType) {
    case PrinterInfo::Reflector:
      return reflectorConnect(info.uid, *d_);
    case PrinterInfo::Usb:
      TRESSOLIN_LOG(Info) << "Connecting to printer at " << info.address
                          << " without authentication" << std::endl;
      return Printer::createNoAuth(info.address);
    case PrinterInfo::Network:
      return localReauth(info, authInfo, *d_);
    default:
      unknownInterface();
  }
}

}  // namespace tressolin
