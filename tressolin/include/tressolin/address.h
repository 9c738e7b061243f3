// The address of a printer's control service: "tcp:HOST:PORT" for a printer on the network (or
// behind the cloud relay), "unix:PATH" (or "pipe:PATH") for a local stream socket.
//
// The host is not checked when the text is parsed; connecting accepts only a numeric IPv4 or IPv6
// address and never looks a name up. The host ends at the first colon, so an IPv6 host cannot be
// written in an address text.
#ifndef TRESSOLIN_ADDRESS_H
#define TRESSOLIN_ADDRESS_H

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tressolin/export.h"

namespace tressolin {

class Connection;

// "Invalid address: " followed by the text it was made from.
class TRESSOLIN_EXPORT InvalidAddressError : public std::runtime_error {
 public:
  explicit InvalidAddressError(std::string const& text);
};

class TRESSOLIN_EXPORT Address {
 public:
  // Throws InvalidAddressError for an unknown scheme ("Invalid address: " and the whole text), a
  // text holding a NUL character or a "tcp:" text without a port colon, and the conversion
  // library's boost::bad_lexical_cast for a port that its 16-bit conversion refuses: anything but
  // an optional sign and decimal digits, or a value above 65535. A '+' and leading zeros are
  // dropped; a '-' gives the complement modulo 65536 ("-1" is 65535).
  explicit Address(std::string const& text);
  Address(Address const& other);
  Address& operator=(Address const& other);
  ~Address();

  // "tcp:" host ":" port in decimal, or "unix:" path (also for a text parsed from "pipe:").
  std::string str() const;
  bool operator==(Address const& other) const;
  bool operator!=(Address const& other) const { return !(*this == other); }
  // The host of a TCP address; std::runtime_error "Only tcp addresses have ip addresses" otherwise.
  std::string ipAddress() const;

  // A new connected Connection that the caller owns; the connect's errors pass through. A TCP
  // connect gives up after `connectTimeout`.
  Connection* createConnection(
      std::chrono::milliseconds connectTimeout = std::chrono::seconds(10)) const;

  class TRESSOLIN_HIDDEN Private;

 private:
  std::unique_ptr<Private> d_;
};

}  // namespace tressolin

#endif  // TRESSOLIN_ADDRESS_H
