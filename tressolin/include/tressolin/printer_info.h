// One printer that the library can connect to: how to recognise it, where it is, what it is
// called, how it is reached, and whatever else discovery learned about it. Discovery and the
// lookup by IP address make these records; the finder's connect and reconnect take one back.
//
// A plain value: copy and assign it freely (member by member, nothing shared), from any thread.
#ifndef TRESSOLIN_PRINTER_INFO_H
#define TRESSOLIN_PRINTER_INFO_H

#include <json/value.h>

#include <cstdint>
#include <string>

#include "tressolin/export.h"

namespace tressolin {

struct TRESSOLIN_EXPORT PrinterInfo {
  // The values are fixed: the JavaScript bindings and stored records use them.
  enum ConnectionType : std::int32_t {
    Invalid = 0,    // "invalid": connecting fails
    Network = 1,    // "network": TCP to `address`, authenticated with an access token
    Usb = 2,        // "usb": to `address`, without authentication
    Reflector = 3,  // "reflector": through the cloud relay
  };

  // The printer's unique identifier as discovery reports it; for a printer found by IP address,
  // vendor id, product id and serial number joined by ":" (for example "12ab:0007:ABC").
  std::string uid;
  // The address text ("tcp:HOST:PORT", "unix:PATH").
  std::string address;
  // Empty when the printer reported none.
  std::string machineName;
  ConnectionType connectionType = Invalid;
  // Every other member of the discovery record or handshake reply; null in an empty record.
  Json::Value info;

  // "network", "usb" and "reflector" give their type; any other text (other letter cases and
  // the empty text included) gives Invalid. Never throws.
  static ConnectionType connTypeFromString(std::string const& text);
  // The text of a type; any other value, out-of-range ones included, gives "invalid".
  static std::string connTypeToString(ConnectionType const& type);
};

}  // namespace tressolin

#endif  // TRESSOLIN_PRINTER_INFO_H
