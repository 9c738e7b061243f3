// Parsing and printing of printer addresses.
#include "tressolin/address.h"

#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>
#include <cstdint>
#include <typeinfo>

#include "connection_private.h"
#include "tressolin/connection.h"

namespace tressolin {

class Address::Private {
 public:
  enum Type { Tcp = 0, Pipe = 1 };

  Type type = Tcp;
  std::string path;  // the host of a TCP address, the socket path of a local one
  int port = 0;

  void parse(std::string const& text) {
    // The system would read a host or socket path only up to a NUL: a different place.
    if (text.find('\0') != std::string::npos)
      boost::throw_exception(InvalidAddressError("NUL character in address"));
    std::string rest = text;
    parseType(rest, text);
    parsePath(rest);
    parsePort(rest);
  }

 private:
  static bool startsWith(std::string const& text, char const* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
  }

  void parseType(std::string& rest, std::string const& whole) {
    if (startsWith(rest, "tcp:")) {
      rest.erase(0, 4);
      type = Tcp;
    } else if (startsWith(rest, "pipe:") || startsWith(rest, "unix:")) {
      rest.erase(0, 5);
      type = Pipe;
    } else {
      boost::throw_exception(InvalidAddressError(whole));
    }
  }

  void parsePath(std::string& rest) {
    if (type == Pipe) {
      path = rest;
      rest.clear();
      return;
    }
    auto colon = rest.find(':');
    if (colon == std::string::npos) {
      boost::throw_exception(InvalidAddressError("missing colon in TCP address"));
    }
    path = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }

  // The conversion library's 16-bit conversion, whose error passes unchanged. Only an optional
  // sign and decimal digits reach it: on any other character its arithmetic overflows a signed int
  // before it refuses the text, so such a text is refused here with the very error it would throw.
  void parsePort(std::string const& rest) {
    if (type == Pipe) {
      port = 0;
      return;
    }
    std::size_t const digits = (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) ? 1 : 0;
    if (rest.find_first_not_of("0123456789", digits) != std::string::npos)
      boost::throw_exception(boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t)));
    port = boost::lexical_cast<std::uint16_t>(rest);
  }
};

InvalidAddressError::InvalidAddressError(std::string const& text)
    : std::runtime_error("Invalid address: " + text) {}

Address::Address(std::string const& text) : d_(new Private) { d_->parse(text); }

Address::Address(Address const& other) : d_(new Private(*other.d_)) {}

Address& Address::operator=(Address const& other) {
  if (this != &other) *d_ = *other.d_;
  return *this;
}

Address::~Address() = default;

std::string Address::str() const {
  if (d_->type == Private::Tcp) return "tcp:" + d_->path + ":" + std::to_string(d_->port);
  return "unix:" + d_->path;
}

bool Address::operator==(Address const& other) const { return str() == other.str(); }

std::string Address::ipAddress() const {
  if (d_->type != Private::Tcp) {
    boost::throw_exception(std::runtime_error("Only tcp addresses have ip addresses"));
  }
  return d_->path;
}

Connection* Address::createConnection(std::chrono::milliseconds connectTimeout) const {
  std::unique_ptr<Connection> connection(new Connection);
  if (d_->type == Private::Tcp) {
    connection->impl().connectTimeout = connectTimeout;
    connection->connectTcp(d_->path, d_->port);
  } else {
    connection->connectPipe(d_->path);
  }
  return connection.release();
}

}  // namespace tressolin
