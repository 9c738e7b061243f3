// The printer library's entry point for finding printers and connecting to one that was found.
//
// Finding: a continuous search through the maker's Python package (its detector reports each
// printer, on the Python host's event-loop thread, until the search is stopped), and a lookup by
// IP address (a handshake with the printer control service on port 9999, on a probe thread of its
// own). Both produce PrinterInfo records. Connecting picks the way from the record's connection
// type: a network printer over TCP with an access token that the package obtains from the stored
// credentials, a USB printer without authentication, a relay printer through the cloud relay.
//
// Threads: every member may be called from any thread. The credentials are guarded by the
// finder's own lock. Callbacks of a search run on the loop thread with the interpreter lock held:
// they must hand the record on and return, without waiting for the loop, a Python call or another
// member of this finder (stopFindingPrinters may be called, its future not waited for).
//
// Errors: failures found before a future exists are thrown; later ones are held by the futures.
// Python failures are nestora::Exception, whose text names the package's exception class
// ("pavlet.auth.AuthRejectedException" and so on).
#ifndef TRESSOLIN_PRINTER_FINDER_H
#define TRESSOLIN_PRINTER_FINDER_H

#include <json/value.h>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tressolin/export.h"
#include "tressolin/printer_info.h"

namespace tressolin {

class Printer;

class TRESSOLIN_EXPORT PrinterFinder {
 public:
  // The first finder of the process starts the embedded interpreter and imports the package
  // (slow); throws nestora::Exception when the import fails.
  PrinterFinder();
  // Ends a running search: its callback is not called once the destructor has returned, and the
  // detector is asked to shut down (without waiting for it). Connections already started go on.
  ~PrinterFinder();
  PrinterFinder(PrinterFinder const&) = delete;
  PrinterFinder& operator=(PrinterFinder const&) = delete;

  // Stops a running search and waits until it has stopped, then starts a new one and returns a
  // future that becomes ready when this search is stopped (by stopFindingPrinters, the next
  // findPrinters or the destructor). `callback` gets each printer found, on the loop thread; a
  // record that cannot be read, or a callback that throws, skips that printer only. Throws what
  // stopping the earlier search or creating the detector throws; no search runs then.
  boost::future<void> findPrinters(std::function<void(PrinterInfo&&)> callback);

  // Stops the running search: no callback of it runs once this has returned. A search that is
  // still starting (its first records can arrive before findPrinters has returned) is stopped as
  // soon as its detector exists. The future becomes
  // ready when the detector has shut down (at once when no search runs); it fails with
  // nestora::Exception when the shut-down fails, and the search then counts as still running.
  boost::future<void> stopFindingPrinters();

  // Returns at once. A probe thread connects to "tcp:" + ip + ":9999", performs the handshake
  // and makes the record from the reply (connection type Network; its address is the reply's
  // "ip" and "port" when both are numeric, else the probed one), then disconnects. Whatever fails
  // (an ip that is no numeric IPv4 address, no connection, no handshake reply within a few
  // seconds, ...), the future fails with std::runtime_error "Failed to find a printer for the ip "
  // + ip; the reason is logged.
  boost::future<PrinterInfo> findByIp(std::string ip);

  // Credentials for connecting. Each replaces what it sets.
  void setClientSecret(std::string const& secret);
  void setGallivexInfo(std::string const& username, std::string const& token);
  void clearGallivexInfo();  // the user name and the Gallivex token; the client secret stays
  void setUsernameOnly(std::string const& username);  // and forgets the Gallivex token

  // Connects the printer of a record. First: the connected printer, or the failure of connecting
  // or authenticating. Second: for a network printer the auth info that the package returned (a
  // JSON string, to keep for reconnectPrinter); for USB and relay printers ready and empty.
  // Throws std::runtime_error "Cannot connect to a bot with unknown interface" for the type
  // Invalid, "Username not set", "Neither gallivex token nor client secret set" (network) or
  // "Gallivex token not set" (relay) when the credentials lack them, the address errors for a
  // network address that is not TCP, and nestora::Exception when the package refuses the call.
  // A relay printer's relay call is waited for on the calling thread; an answer without a relay
  // address throws "The relay call gave no relay address".
  std::pair<boost::future<std::shared_ptr<Printer>>, boost::future<boost::optional<Json::Value>>>
  connectPrinter(PrinterInfo const& info);

  // Connects again with the auth info that connectPrinter gave (a JSON string, or null). Throws as
  // connectPrinter does, and "Invalid auth info" for a network printer when `authInfo` is
  // neither a string nor null.
  boost::future<std::shared_ptr<Printer>> reconnectPrinter(PrinterInfo const& info,
                                                           Json::Value const& authInfo);

  class TRESSOLIN_HIDDEN Private;

 private:
  std::shared_ptr<Private> d_;
};

}  // namespace tressolin

#endif  // TRESSOLIN_PRINTER_FINDER_H
