// Printer creation, connection and teardown.
#include "tressolin/printer.h"

#include <algorithm>
#include <boost/optional.hpp>
#include <boost/thread/thread.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "camera.h"
#include "methods.h"
#include "transfers.h"
#include "tressolin/address.h"
#include "tressolin/api_version.h"
#include "tressolin/connection.h"
#include "tressolin/log.h"
#include "tressolin/printer_private.h"
#include "tressolin/raw_requests.h"

namespace tressolin {

JsonRpc& PrinterPrivate::jsonRpc() { return communication.jsonRpc(); }

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// Waits for the reply to `what` until the creation's deadline. On time-out the connection is
// closed (the call fails with it) and creation fails saying what went unanswered.
template <typename Reply>
Reply awaitReply(boost::future<Reply> reply, Clock::time_point deadline, char const* what,
                 PrinterInit const& init, PrinterPrivate& state) {
  // Rounded up, and waited again while the deadline is still ahead: a wait cut to whole
  // milliseconds would give up to one millisecond before the limit.
  bool ready = false;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ready = reply.is_ready();
      break;
    }
    if (reply.wait_for(boost::chrono::milliseconds(left.count())) !=
        boost::future_status::timeout) {
      ready = true;
      break;
    }
  }
  if (!ready) {
    state.communication.disconnect();
    BOOST_THROW_EXCEPTION(std::runtime_error(
        "Printer creation timed out: no answer to \"" + std::string(what) + "\" within " +
        describe(init.creationTimeout) + " (" + init.address + ")"));
  }
  return reply.get();
}

// The connect thread's body. Each wait ends: a reply that can no longer come (the connection
// ended meanwhile) fails its call, and every reply is awaited only until the creation's deadline.
std::shared_ptr<Printer> connectPrinter(PrinterInit const& init) {
  Clock::time_point const deadline = Clock::now() + init.creationTimeout;
  std::shared_ptr<PrinterPrivate> state = std::make_shared<PrinterPrivate>();
  state->address = init.address;
  ConnectionLimits limits = init.limits;
  limits.connect = std::min(limits.connect, init.creationTimeout);
  state->communication.connect(Address(init.address), limits);

  if (init.packetAuth) {
    awaitReply(methods::ReflectorAuth().invoke(state->jsonRpc(), init.authPacket), deadline,
               "auth_packet", init, *state);
  }

  Json::Value handshake =
      awaitReply(methods::Handshake().invoke(state->jsonRpc(), boost::none, boost::none), deadline,
                 "handshake", init, *state);
  if (init.handshakeResult) init.handshakeResult->set_value(handshake);

  // Only a text counts; a reply that is not an object, or carries the version otherwise, leaves
  // the version empty and every gated method unsupported.
  if (handshake.isObject()) {
    Json::Value const* version = handshake.find("api_version", "api_version" + 11);
    if (version != nullptr && version->isString()) {
      state->apiVersion = VectorVersion(version->asString());
    }
  }

  if (init.tokenAuth) {
    // The caller's token may take its time (a login): that wait does not count against the
    // printer, whose answer is bounded as before.
    Clock::time_point const tokenAsked = Clock::now();
    std::string token = boost::shared_future<std::string>(init.token).get();
    awaitReply(methods::Authenticate().invoke(state->jsonRpc(), token),
               deadline + (Clock::now() - tokenAsked), "authenticate", init, *state);
  }
  return std::shared_ptr<Printer>(new Printer(state));
}

}  // namespace

Printer::Future createPrinter(PrinterInit const& init) {
  boost::packaged_task<std::shared_ptr<Printer>()> task([init] { return connectPrinter(init); });
  Printer::Future future = task.get_future();
  boost::thread(std::move(task)).detach();
  return future;
}

Printer::Future Printer::createNoAuth(std::string const& address) {
  PrinterInit init;
  init.address = address;
  return createPrinter(init);
}

Printer::Future Printer::createPacketAuth(std::string const& address,
                                          Json::Value const& authPacket) {
  PrinterInit init;
  init.address = address;
  init.packetAuth = true;
  init.authPacket = authPacket;
  return createPrinter(init);
}

Printer::Future Printer::createTokenAuth(std::string const& address,
                                         boost::future<std::string>&& token) {
  PrinterInit init;
  init.address = address;
  init.tokenAuth = true;
  init.token = token.share();
  return createPrinter(init);
}

Printer::Future Printer::createTokenAuth(std::string const& address, std::string const& token) {
  return createTokenAuth(address, boost::make_ready_future(token));
}

std::pair<Printer::Future, boost::future<Json::Value>> Printer::handshakeTokenAuth(
    std::string const& address, boost::future<std::string>&& token) {
  PrinterInit init;
  init.address = address;
  init.tokenAuth = true;
  init.token = token.share();
  init.handshakeResult = std::make_shared<boost::promise<Json::Value>>();
  boost::future<Json::Value> handshake = init.handshakeResult->get_future();
  return std::make_pair(createPrinter(init), std::move(handshake));
}

Printer::Printer(std::shared_ptr<PrinterPrivate> state)
    : transfers(std::make_shared<TransferMap>()),
      camera(std::make_shared<Camera>()),
      printerPrivate(std::move(state)) {
  setPrivate();
  setGetCallbacks();
  setCameraCallbacks();
  disconnectEvent = printerPrivate->communication.disconnected;
}

// The fields go in reverse order: the printer's reference to the state is released before the
// base's notification members, so the service thread has stopped (or, on that thread itself, no
// further message is dispatched) before the handlers it could still run are freed. The downloads
// end first: a block waiting for a pipe's reader would hold up the service thread's end.
Printer::~Printer() { transfers->abandon(); }

void Printer::setPrivate() {
  PrinterCodegen::setPrivate(printerPrivate);
  Put.printerPrivate = printerPrivate;
  PutRaw.printerPrivate = printerPrivate;
}

void Printer::setCameraFrameNotification(
    std::function<void(std::vector<std::uint8_t>&&)> callback) {
  // The reader is registered from the printer's construction on; this only gives it a receiver.
  camera->setCallback(std::move(callback));
}

// Registered with the printer, not with the first callback: a frame that arrives before any
// callback is set must still leave the stream, or its image bytes would be read as messages.
void Printer::setCameraCallbacks() {
  std::weak_ptr<PrinterPrivate> weakState = printerPrivate;
  std::weak_ptr<Camera> weakCamera = camera;
  // Runs only inside this endpoint's dispatch, so the endpoint exists whenever it runs.
  JsonRpc* endpoint = &printerPrivate->jsonRpc();
  cameraFrame.setPrinterCallback([weakState, weakCamera, endpoint] {
    std::shared_ptr<Camera> held = weakCamera.lock();
    if (weakState.expired() || !held) {
      // The frame still has to leave the stream, whoever is left to take it.
      Camera::dropFrame(*endpoint);
      boost::throw_exception(DisconnectedError());
    }
    held->cameraFrameCallback(*endpoint);
  });
}

void Printer::unsetCameraFrameNotification() { camera->unsetCallback(); }

// The downloads end first: a block waiting for a pipe's reader would hold up the service thread,
// which the connection's end waits for.
void Printer::disconnect() {
  transfers->abandon();
  printerPrivate->communication.disconnect();
}

bool Printer::isConnected() const { return printerPrivate->communication.isConnected(); }

std::string Printer::address() const { return printerPrivate->address; }

std::vector<unsigned> Printer::apiVersion() const { return printerPrivate->apiVersion; }

}  // namespace tressolin
