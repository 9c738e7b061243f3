// The finder's private part: the imported package functions, the running search and the
// credentials.
//
// Locks, in the only order in which they are ever nested:
//   searchMutex  serialises findPrinters calls (held while one waits for the earlier stop and while
//                the detector is created on the loop); nothing on the loop or a continuation thread
//                takes it.
//   mutex        guards detector, gate, searchDone and the credentials; held only for short
//                critical sections, never while waiting for a future or for the loop.
//   interpreter lock (nestora::GIL), which may be taken while `mutex` is held, never the reverse.
// A search's gate has a lock of its own (SearchGate), taken on the loop thread under the
// interpreter lock while a record is delivered; it is never held while taking another lock.
#ifndef TRESSOLIN_SRC_PRINTER_FINDER_PRIVATE_H
#define TRESSOLIN_SRC_PRINTER_FINDER_PRIVATE_H

#include <json/value.h>
#include <nestora/nestora.h>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tressolin/printer.h"
#include "tressolin/printer_finder.h"
#include "tressolin/printer_info.h"

namespace tressolin {

// A copy of the credentials, taken under the finder's lock and used without it.
struct Credentials {
  boost::optional<std::string> clientSecret;
  boost::optional<std::string> username;
  boost::optional<std::string> gallivexToken;

  // "Username not set", else "Neither gallivex token nor client secret set".
  void requireAuth() const;
};

// Where one search's reports go. Closed by the stop of that search: from then on nothing is
// delivered, and the consumer's callback is released (unless it is running on this thread: a
// callback that stops its own search is released with the gate).
class SearchGate {
 public:
  explicit SearchGate(std::function<void(PrinterInfo&&)> callback);
  // Calls the callback unless the gate is closed. Runs on the loop thread.
  void deliver(PrinterInfo&& info);
  // Once this has returned no callback runs any more, also not one that had started.
  void close();

 private:
  std::recursive_mutex mutex_;
  std::function<void(PrinterInfo&&)> callback_;  // GUARDED_BY(mutex_)
  bool open_ = true;                             // GUARDED_BY(mutex_)
  int running_ = 0;                              // GUARDED_BY(mutex_): deliveries on the stack
};

class PrinterFinder::Private : public std::enable_shared_from_this<PrinterFinder::Private> {
 public:
  // Starts the interpreter (first finder of the process) and imports the package's functions.
  Private();
  ~Private();

  boost::future<void> findPrinters(std::function<void(PrinterInfo&&)> callback);
  boost::future<void> stopFindingPrinters();

  // Creates a detector reporting to `callback` (on the loop) and returns it. `gallivexToken`: the
  // copy the detector is made with.
  nestora::Ref makeDetector(std::function<void(nestora::Ref const&)> callback,
                            boost::optional<std::string> const& gallivexToken);
  // The future of the detector's shut-down coroutine.
  boost::future<nestora::Ref> stopDetector(nestora::Ref const& detector);

  Credentials credentials() const;
  void requireAuth() const { credentials().requireAuth(); }
  boost::future<nestora::Ref> get_auth_future(std::string const& ip, boost::optional<int> port);
  boost::future<nestora::Ref> get_reauth_future(std::string const& ip, Json::Value const& authInfo,
                                                boost::optional<int> port);
  boost::future<nestora::Ref> reflector_call(std::string const& printerId);

  // Destroying the finder: ends the running search without waiting for it.
  void abandon() noexcept;

  std::shared_ptr<nestora::Interpreter> interpreter;
  // Constant after construction.
  nestora::Ref auth_fn;
  nestora::Ref reauth_fn;
  nestora::Ref do_reflector_call;
  nestora::Ref detect_cls;

  std::mutex searchMutex;
  mutable std::mutex mutex;
  // A search is starting while `gate` is set and `detector` is still empty.
  nestora::Ref detector;             // GUARDED_BY(mutex); empty when no search runs
  std::shared_ptr<SearchGate> gate;  // GUARDED_BY(mutex); the running search's
  std::vector<boost::promise<void>> stopsWhileStarting;  // GUARDED_BY(mutex)
  boost::promise<void> searchDone;                       // GUARDED_BY(mutex)
  boost::optional<std::string> clientSecret;             // GUARDED_BY(mutex)
  boost::optional<std::string> username;                 // GUARDED_BY(mutex)
  boost::optional<std::string> gallivexToken;            // GUARDED_BY(mutex)
};

// A new reference to a Python str of the whole UTF-8 text (NUL characters included), or to None
// for an empty optional. REQUIRES: the interpreter lock.
nestora::Ref pythonText(std::string const& text);
nestora::Ref pythonText(boost::optional<std::string> const& text);

// The record of a printer the detector reported: "uid", "address", "machine_name" (when present)
// and "connection_type" taken out, the rest in `info`. Throws for a record that is not an object
// or whose taken members are not texts.
PrinterInfo recordFromDiscovery(Json::Value record);
// The record of a printer looked up at `ip`, from its handshake reply. The reply's own "ip" and
// "port" make the address only when they are a numeric IPv4 address and a port from 1 to 65535;
// otherwise the address is the one queried, on port 9999.
PrinterInfo recordFromHandshake(Json::Value reply, std::string const& ip);
// "12ab:0007:SERIAL": vendor and product id in lower-case hexadecimal of at least four digits.
std::string uidText(std::int64_t vid, std::int64_t pid, std::string const& serial);

// The port that the package uses for a network record: "ssl_port" of `info` when it is a text
// (std::stoi: std::invalid_argument without digits, std::out_of_range beyond int).
boost::optional<int> sslPort(PrinterInfo const& info);
Printer::Future reflectorConnect(std::string const& uid, PrinterFinder::Private& d);
std::pair<Printer::Future, boost::future<boost::optional<Json::Value>>> localAuth(
    PrinterInfo const& info, PrinterFinder::Private& d);
Printer::Future localReauth(PrinterInfo const& info, Json::Value const& authInfo,
                            PrinterFinder::Private& d);

}  // namespace tressolin

#endif  // TRESSOLIN_SRC_PRINTER_FINDER_PRIVATE_H
