/*
 * Converts connection types to lower-case texts and back; matching is exact, so "USB" gives
 * Invalid.
 */
#include "tressolin/printer_info.h"

namespace tressolin {

PrinterInfo::ConnectionType PrinterInfo::connTypeFromString(std::string const& text) {
  if (text == "network") return Network;
  if (text == "reflector") return Reflector;
  if (text == "usb") return Usb;
  // The text "invalid" ends here too, so it reads back as Invalid.
  return Invalid;
}

std::string PrinterInfo::connTypeToString(ConnectionType const& type) {
  switch (type) {
    case Reflector:
      return "reflector";
    case Usb:
      return "usb";
    case Network:
      return "network";
    default:
      return "invalid";
  }
}

}  // namespace tressolin
