// The finder object, the continuous search through the package's detector, and the lookup of a
// printer by its IP address.
#include <Python.h>
#include <arpa/inet.h>
#include <json/writer.h>
#include <nestora/asyncio.h>

#include <boost/thread/thread.hpp>
#include <boost/throw_exception.hpp>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "printer_finder_private.h"
#include "tressolin/log.h"

namespace tressolin {

namespace {

char const kImports[] =
    "from pavlet.auth import tressolin_auth as auth_fn\n"
    "from pavlet.auth import tressolin_reauth as reauth_fn\n"
    "from pavlet.reflector import do_reflector_call\n"
    "from pavlet.detect import PalvorinDetector as detect_cls\n";

// The printer control port of a printer looked up by its IP address.
char const kControlPort[] = "9999";
// A lookup gives up after this long: a host that accepts the connection but never answers the
// handshake must not keep the caller waiting for ever.
boost::chrono::milliseconds const kProbeTimeout(5000);

// A member that should be a text: its text, the empty one when it is absent (null).
std::string text(Json::Value const& value, char const* name) {
  if (value.isNull()) return std::string();
  if (!value.isString())
    BOOST_THROW_EXCEPTION(std::runtime_error(std::string("\"") + name + "\" is not a text"));
  return value.asString();
}

std::string take(Json::Value& record, char const* name) {
  Json::Value removed;
  record.removeMember(name, &removed);
  return text(removed, name);
}

// A handshake member read as a text: a text as it is, an absent one as the empty text, any other
// value as its JSON text (a printer that sends its serial number as a number is still found).
std::string takeAsText(Json::Value& record, char const* name) {
  Json::Value removed;
  record.removeMember(name, &removed);
  if (removed.isNull()) return std::string();
  if (removed.isString()) return removed.asString();
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return Json::writeString(compact, removed);
}

// A handshake id: absent reads as 0; present, it must be an integer.
std::int64_t takeInteger(Json::Value& record, char const* name) {
  Json::Value removed;
  record.removeMember(name, &removed);
  if (removed.isNull()) return 0;
  if (!removed.isInt64())
    BOOST_THROW_EXCEPTION(std::runtime_error(std::string("\"") + name + "\" is not an integer"));
  return removed.asInt64();
}

bool numericIpv4(std::string const& host) {
  in_addr parsed;
  return host.find('\0') == std::string::npos && ::inet_pton(AF_INET, host.c_str(), &parsed) == 1;
}

// The port of a handshake reply, as a number or a decimal text, when it is a usable TCP port.
boost::optional<std::string> portText(Json::Value const& port) {
  std::int64_t value = -1;
  if (port.isInt64()) {
    value = port.asInt64();
  } else if (port.isString()) {
    std::string const digits = port.asString();
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return boost::none;
    value = std::stoll(digits);
  }
  if (value < 1 || value > 65535) return boost::none;
  return std::to_string(value);
}

PrinterInfo probe(std::string const& ip) {
  auto const deadline = boost::chrono::steady_clock::now() + kProbeTimeout;
  Printer::Future created = Printer::createNoAuth("tcp:" + ip + ":" + kControlPort);
  if (created.wait_until(deadline) != boost::future_status::ready)
    BOOST_THROW_EXCEPTION(std::runtime_error("no connection in time"));
  std::shared_ptr<Printer> printer = created.get();
  boost::future<Json::Value> reply = printer->Handshake(boost::none, boost::none);
  bool const answered = reply.wait_until(deadline) == boost::future_status::ready;
  printer->disconnect();
  if (!answered) BOOST_THROW_EXCEPTION(std::runtime_error("no handshake reply in time"));
  return recordFromHandshake(reply.get(), ip);
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

std::string uidText(std::int64_t vid, std::int64_t pid, std::string const& serial) {
  // A negative id is written as its 32-bit two's complement.
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04" PRIx32 ":%04" PRIx32 ":", static_cast<std::uint32_t>(vid),
                static_cast<std::uint32_t>(pid));
  return ids + serial;
}

PrinterInfo recordFromDiscovery(Json::Value record) {
  if (!record.isObject())
    BOOST_THROW_EXCEPTION(std::runtime_error("printer record is not an object"));
  PrinterInfo info;
  info.uid = take(record, "uid");
  info.address = take(record, "address");
  info.machineName = take(record, "machine_name");
  info.connectionType = PrinterInfo::connTypeFromString(take(record, "connection_type"));
  info.info = std::move(record);
  return info;
}

PrinterInfo recordFromHandshake(Json::Value reply, std::string const& ip) {
  if (!reply.isObject())
    BOOST_THROW_EXCEPTION(std::runtime_error("handshake reply is not an object"));
  PrinterInfo info;
  info.machineName = takeAsText(reply, "machine_name");
  std::int64_t const vid = takeInteger(reply, "vid");
  std::int64_t const pid = takeInteger(reply, "pid");
  info.uid = uidText(vid, pid, takeAsText(reply, "iserial"));
  // The printer names its own address; it may not steer the connection to a name or an odd port.
  Json::Value const& host = reply["ip"];
  boost::optional<std::string> port = portText(reply["port"]);
  if (host.isString() && numericIpv4(host.asString()) && port)
    info.address = "tcp:" + host.asString() + ":" + *port;
  else
    info.address = "tcp:" + ip + ":" + kControlPort;
  info.connectionType = PrinterInfo::Network;
  info.info = std::move(reply);
  return info;
}

// ---- the search's gate --------------------------------------------------------------------------

SearchGate::SearchGate(std::function<void(PrinterInfo&&)> callback)
    : callback_(std::move(callback)) {}

void SearchGate::deliver(PrinterInfo&& info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!open_ || !callback_) return;
  struct Running {
    int& count;
    explicit Running(int& c) : count(c) { ++count; }
    ~Running() { --count; }
  } running(running_);
  callback_(std::move(info));
}

void SearchGate::close() {
  std::function<void(PrinterInfo &&)> released;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    open_ = false;
    // A callback that stops its own search is still on this thread's stack: keep it alive.
    if (running_ == 0) released.swap(callback_);
  }
}

// ---- the private part ---------------------------------------------------------------------------

PrinterFinder::Private::Private() : interpreter(nestora::get_interpreter_ref()) {
  nestora::Namespace ns;
  ns.exec(kImports);
  auth_fn = ns.eval("auth_fn");
  reauth_fn = ns.eval("reauth_fn");
  do_reflector_call = ns.eval("do_reflector_call");
  detect_cls = ns.eval("detect_cls");
}

PrinterFinder::Private::~Private() = default;

nestora::Ref PrinterFinder::Private::makeDetector(std::function<void(nestora::Ref const&)> callback,
                                                  boost::optional<std::string> const& token) {
  nestora::Ref function = nestora::Function(std::move(callback));
  nestora::Ref arguments;
  {
    nestora::GIL gil;
    arguments = token ? nestora::Ref(PyTuple_Pack(2, function.lend(), pythonText(*token).lend()))
                      : nestora::Ref(PyTuple_Pack(1, function.lend()));
  }
  return nestora::AsyncIO::get_asyncio().loopCall(detect_cls, arguments);
}

boost::future<nestora::Ref> PrinterFinder::Private::stopDetector(nestora::Ref const& running) {
  nestora::Ref coroutine;
  {
    nestora::GIL gil;
    coroutine = nestora::Ref(PyObject_CallMethod(running.lend(), "shut_it_down", nullptr));
  }
  return nestora::AsyncIO::get_asyncio().async(coroutine);
}

boost::future<void> PrinterFinder::Private::findPrinters(
    std::function<void(PrinterInfo&&)> callback) {
  auto searchGate = std::make_shared<SearchGate>(std::move(callback));
  // Only findPrinters installs a detector, so while this is held none appears behind our back.
  std::lock_guard<std::mutex> serial(searchMutex);
  stopFindingPrinters().get();

  boost::optional<std::string> token;
  boost::promise<void> fresh;
  boost::future<void> done = fresh.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex);
    token = gallivexToken;
    // Registered before the detector exists: its first records can reach the consumer before
    // makeDetector has returned here, and a stop they prompt must find this search.
    gate = searchGate;
    searchDone = std::move(fresh);
  }
  nestora::Ref created;
  try {
    // Runs on the loop thread with the interpreter lock held, once per printer found. What it
    // throws is dropped by the Function: that printer is skipped and the search goes on.
    created = makeDetector(
        [searchGate](nestora::Ref const& arguments) {
          Json::Value record;
          {
            nestora::GIL gil;
            record = nestora::toJson(
                nestora::Ref(nestora::takeRef(PyTuple_GetItem(arguments.lend(), 0))));
          }
          searchGate->deliver(recordFromDiscovery(std::move(record)));
        },
        token);
  } catch (...) {
    std::vector<boost::promise<void>> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex);
      gate.reset();
      searchDone = boost::promise<void>();
      waiting.swap(stopsWhileStarting);
    }
    for (auto& stop : waiting) stop.set_value();  // no search runs: nothing is left to stop
    throw;
  }

  std::vector<boost::promise<void>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex);
    detector = std::move(created);
    waiting.swap(stopsWhileStarting);
  }
  TRESSOLIN_LOG(Info) << "Searching for printers" << (token ? " (with cloud printers)" : "")
                      << std::endl;
  if (!waiting.empty()) {
    // Stopped while it started: end it now that its detector can be asked to shut down.
    try {
      stopFindingPrinters().get();
      for (auto& stop : waiting) stop.set_value();
    } catch (...) {
      for (auto& stop : waiting) stop.set_exception(boost::current_exception());
    }
  }
  return done;
}

boost::future<void> PrinterFinder::Private::stopFindingPrinters() {
  auto running = std::make_shared<nestora::Ref>();
  std::shared_ptr<SearchGate> runningGate;
  // A plain future (invalid until set): g++ 12 with -fsanitize=thread takes an optional one's
  // destruction for a read of uninitialised memory (-Wmaybe-uninitialized).
  boost::future<void> whenStarted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!gate) return boost::make_ready_future();
    runningGate = gate;
    if (detector) {
      *running = detector;
    } else {
      // The search is starting: findPrinters stops it as soon as its detector exists.
      stopsWhileStarting.emplace_back();
      whenStarted = stopsWhileStarting.back().get_future();
    }
  }
  runningGate->close();
  if (whenStarted.valid()) return whenStarted;
  boost::future<nestora::Ref> shutDown = stopDetector(*running);
  auto self = shared_from_this();
  return shutDown.then(boost::launch::async, [self, running](boost::future<nestora::Ref> finished) {
    finished.get();  // a failed shut-down fails the stop; the search then counts as running
    boost::promise<void> ended;
    nestora::Ref stopped;
    bool mine = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // A concurrent stop of the same search may have got here first.
      if (self->detector && self->detector.lend() == running->lend()) {
        stopped = std::move(self->detector);
        self->gate.reset();
        ended = std::move(self->searchDone);
        self->searchDone = boost::promise<void>();
        mine = true;
      }
    }
    if (mine) {
      ended.set_value();
      TRESSOLIN_LOG(Info) << "Printer search stopped" << std::endl;
    }
  });
}

void PrinterFinder::Private::abandon() noexcept {
  try {
    stopFindingPrinters();  // the continuation keeps this part alive until the detector has gone
  } catch (std::exception const& e) {
    TRESSOLIN_LOG(Error) << "Could not stop the printer search of a finder being destroyed: "
                         << e.what() << std::endl;
  } catch (...) {
  }
}

// ---- the finder ---------------------------------------------------------------------------------

PrinterFinder::PrinterFinder() : d_(std::make_shared<Private>()) {}

PrinterFinder::~PrinterFinder() { d_->abandon(); }

boost::future<void> PrinterFinder::findPrinters(std::function<void(PrinterInfo&&)> callback) {
  return d_->findPrinters(std::move(callback));
}

boost::future<void> PrinterFinder::stopFindingPrinters() { return d_->stopFindingPrinters(); }

boost::future<PrinterInfo> PrinterFinder::findByIp(std::string ip) {
  boost::packaged_task<PrinterInfo()> task([ip] {
    // Whatever failed, the caller learns only that no printer was found there; the reason goes
    // to the log.
    try {
      if (!numericIpv4(ip))
        BOOST_THROW_EXCEPTION(std::invalid_argument(
            "\"" + ip + "\" is not a numeric IPv4 address (host names are not looked up)"));
      return probe(ip);
    } catch (std::exception const& e) {
      TRESSOLIN_LOG(Info) << "No printer at " << ip << ": " << e.what() << std::endl;
    } catch (...) {
      TRESSOLIN_LOG(Info) << "No printer at " << ip << ": unknown failure" << std::endl;
    }
    BOOST_THROW_EXCEPTION(std::runtime_error("Failed to find a printer for the ip " + ip));
  });
  boost::future<PrinterInfo> found = task.get_future();
  boost::thread(std::move(task)).detach();
  return found;
}

}  // namespace tressolin
