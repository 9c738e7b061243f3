// Address texts: parsing, canonical form, comparison, and what connecting refuses.
#include "tressolin/address.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "tressolin/connection.h"

namespace {

using tressolin::Address;

// A text for the constructor and the form that str() must give back for it.
struct Parsed {
  char const* text;
  char const* canonical;
};

TEST(Address, ParsesAndPrintsCanonically) {
  // Covers spellings that parse but print differently: leading zeros and a plus sign vanish,
  // "pipe:" becomes "unix:", and a negative port wraps, so -65535 gives 65536 - 65535 = 1.
  Parsed const cases[] = {
      {"tcp:192.168.1.20:9999", "tcp:192.168.1.20:9999"},
      {"tcp:10.0.0.1:0", "tcp:10.0.0.1:0"},
      {"tcp:10.0.0.1:65535", "tcp:10.0.0.1:65535"},
      {"tcp:10.0.0.1:0009999", "tcp:10.0.0.1:9999"},
      {"tcp:10.0.0.1:+9999", "tcp:10.0.0.1:9999"},
      {"tcp:10.0.0.1:-1", "tcp:10.0.0.1:65535"},  // the conversion's complement modulo 65536
      {"tcp:10.0.0.1:-65535", "tcp:10.0.0.1:1"},
      {"tcp:10.0.0.1:-0", "tcp:10.0.0.1:0"},
      {"tcp:10.0.0.1:000000000000000000065535", "tcp:10.0.0.1:65535"},
      {"tcp:printer.local:80", "tcp:printer.local:80"},  // names parse; connecting refuses them
      {"tcp::80", "tcp::80"},
      {"pipe:/tmp/printer.sock", "unix:/tmp/printer.sock"},
      {"unix:/tmp/printer.sock", "unix:/tmp/printer.sock"},
      {"unix:", "unix:"},
      {"unix:a:b c", "unix:a:b c"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Address address(c.text);
    EXPECT_EQ(c.canonical, address.str());
    // The canonical form must parse again to an equal address, so printing and parsing can be
    // repeated without drift.
    EXPECT_EQ(Address(c.canonical), address);
  }
  // Two spellings of one address compare equal, while the unequal pairs below differ in just the
  // path or just the port.
  EXPECT_EQ(Address("pipe:/x"), Address("unix:/x"));
  EXPECT_NE(Address("unix:/x"), Address("unix:/y"));
  EXPECT_NE(Address("tcp:1.2.3.4:5"), Address("tcp:1.2.3.4:6"));
  EXPECT_EQ("192.168.1.20", Address("tcp:192.168.1.20:9999").ipAddress());
}

TEST(Address, RefusesMalformedTexts) {
  struct Refused {
    char const* text;
    char const* message;
  };
  // Schemes are case-sensitive, and the colon after "tcp" does not count as the one before the
  // port. An unknown scheme is quoted back with the whole text.
  Refused const invalid[] = {
      {"TCP:1.2.3.4:5", "Invalid address: TCP:1.2.3.4:5"},
      {"http:1.2.3.4:5", "Invalid address: http:1.2.3.4:5"},
      {"", "Invalid address: "},
      {"Unix:/tmp/x", "Invalid address: Unix:/tmp/x"},
      {"tcp:1.2.3.4", "Invalid address: missing colon in TCP address"},
      {"tcp:", "Invalid address: missing colon in TCP address"},
  };
  for (auto const& c : invalid) {
    SCOPED_TRACE(c.text);
    try {
      Address address(c.text);
      // ADD_FAILURE lets the loop go on, so one run reports every bad case.
      ADD_FAILURE() << "parsed";
    } catch (tressolin::InvalidAddressError const& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
  // The system would stop reading a host or socket path at the NUL, and reach another place.
  for (std::string const& text :
       {std::string("tcp:127.0.0.1\0.5:80", 20), std::string("unix:/tmp/a\0b", 14)}) {
    // These texts were built with explicit lengths; from a plain literal the string would end at
    // the NUL and "unix:/tmp/a" would parse.
    try {
      Address address(text);
      ADD_FAILURE() << "parsed";
    } catch (tressolin::InvalidAddressError const& e) {
      EXPECT_STREQ("Invalid address: NUL character in address", e.what());
    }
  }
  // The conversion's own error, as the conversion itself throws it: same type, same text.
  std::string expected;
  // Boost may throw a type derived from bad_lexical_cast, so the dynamic type is recorded instead
  // of being named here. The pointer stays valid after the catch, since type_info objects live as
  // long as the program.
  std::type_info const* expectedType = nullptr;
  try {
    boost::lexical_cast<std::uint16_t>(std::string("65536"));
  } catch (boost::bad_lexical_cast const& e) {
    expected = e.what();
    expectedType = &typeid(e);
  }
  // Stops the test here if nothing was thrown, because the loop below dereferences the pointer.
  ASSERT_NE(nullptr, expectedType);
  // 65536 and -65536 lie just outside the range on either side, and leading zeros do not rescue
  // the former. Spaces, hexadecimal, fractions, separators and bare or doubled signs are refused
  // as well.
  char const* badPorts[] = {"",
                            "65536",
                            "-65536",
                            "99999999999",
                            "80a",
                            " 80",
                            "80 ",
                            "0x50",
                            "8.0",
                            "1,000",
                            "+",
                            "-",
                            "++1",
                            "+-1",
                            "7&&&&&&&&34009",
                            "000000000000000000065536"};
  for (char const* port : badPorts) {
    SCOPED_TRACE(port);
    try {
      Address address(std::string("tcp:1.2.3.4:") + port);
      ADD_FAILURE() << "parsed";
    } catch (boost::bad_lexical_cast const& e) {
      EXPECT_EQ(*expectedType, typeid(e));
      EXPECT_EQ(expected, e.what());
      // The types carried by the error are pinned too: the port must be converted from a
      // std::string straight to a 16-bit number, not through a wider type with a range check of
      // its own.
      EXPECT_EQ(typeid(std::string), e.source_type());
      EXPECT_EQ(typeid(std::uint16_t), e.target_type());
    }
  }
}

TEST(Address, OnlyTcpAddressesHaveIpAddresses) {
  try {
    // Parsing succeeds for this address; it is the query that must throw.
    Address("unix:/tmp/x").ipAddress();
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ("Only tcp addresses have ip addresses", e.what());
  }
}

TEST(Address, CopiesAreIndependent) {
  Address a("tcp:1.2.3.4:5");
  Address b(a);
  Address c("unix:/z");
  c = a;
  // Changed only after both copies were made, so any state shared with b or c would show up as
  // "unix:/y" in them. The assignment to c also replaces an address of the other kind.
  a = Address("unix:/y");
  EXPECT_EQ("tcp:1.2.3.4:5", b.str());
  EXPECT_EQ("tcp:1.2.3.4:5", c.str());
  EXPECT_EQ("unix:/y", a.str());
}

TEST(Address, ConnectingRefusesNamesAndUnreachablePorts) {
  struct Case {
    char const* text;
    char const* message;
  };
  // The expected messages name host and port without the "tcp:" prefix. A refused host and a
  // failed connect give the same error type and wording, so callers cannot tell them apart by
  // these.
  Case const cases[] = {
      {"tcp:localhost:80", "Invalid address: localhost:80"},  // never looked up
      {"tcp::80", "Invalid address: :80"},
      {"tcp:1.2.3:80", "Invalid address: 1.2.3:80"},
      // Port 1 on loopback: nothing listens there (it needs root to bind).
      {"tcp:127.0.0.1:1", "Invalid address: 127.0.0.1:1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The unique_ptr frees the connection if one is made after all, before the failure is
      // recorded.
      std::unique_ptr<tressolin::Connection> connection(Address(c.text).createConnection());
      ADD_FAILURE() << "connected";
    } catch (tressolin::InvalidAddressError const& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST(Address, LocalSocketPathsAreCheckedForLength) {
  std::string const dir = "/tmp/";
  // The prefix has 5 characters, so 98 are added to reach 103, the longest path that is still
  // tried.
  std::string longest = dir + std::string(103 - dir.size(), 'p');
  try {
    std::unique_ptr<tressolin::Connection> connection(
        Address("unix:" + longest).createConnection());
    FAIL();
  } catch (boost::system::system_error const& e) {
    // 103 bytes are attempted: the connect itself fails (no such socket).
    EXPECT_EQ(ENOENT, e.code().value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the system's wording after it is left open.
    EXPECT_EQ(0, std::string(e.what()).rfind("connect: ", 0)) << e.what();
  }
  try {
    std::unique_ptr<tressolin::Connection> connection(
        Address("unix:" + longest + "p").createConnection());
    FAIL();
  } catch (boost::system::system_error const& e) {
    // With 104 bytes the error must be about the length. ENOENT here would mean that the path,
    // whole or shortened, had been tried.
    EXPECT_EQ(ENAMETOOLONG, e.code().value());
  }
}

}  // namespace
