/*
 * Checks the record that describes a printer: its default values, the mapping between connection
 * types and their texts, and that copies do not share their JSON member. Text that matches no
 * entry, and a number outside the table, both fall back to invalid instead of raising an error.
 */
#include "tressolin/printer_info.h"

#include <gtest/gtest.h>

#include <type_traits>

using tressolin::PrinterInfo;

TEST(PrinterInfoTest, DefaultRecordIsEmpty) {
  PrinterInfo info;
  EXPECT_TRUE(info.uid.empty());
  EXPECT_TRUE(info.address.empty());
  EXPECT_TRUE(info.machineName.empty());
  EXPECT_EQ(PrinterInfo::Invalid, info.connectionType);
  EXPECT_TRUE(info.info.isNull());
  static_assert(sizeof(PrinterInfo::ConnectionType) == 4, "the bindings pass it as 32 bits");
  static_assert(!std::is_polymorphic<PrinterInfo>::value, "a plain record");
}

TEST(PrinterInfoTest, ConnectionTypeTexts) {
  struct {
    char const* text;
    PrinterInfo::ConnectionType type;
  } const cases[] = {
      {"invalid", PrinterInfo::Invalid},
      {"network", PrinterInfo::Network},
      {"usb", PrinterInfo::Usb},
      {"reflector", PrinterInfo::Reflector},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.type, PrinterInfo::connTypeFromString(c.text)) << c.text;
    EXPECT_EQ(c.text, PrinterInfo::connTypeToString(c.type)) << c.text;
  }
  // Exact, byte for byte.
  for (char const* text : {"Network", "USB", "", " usb", "usb ", "reflector\n", "tcp"})
    EXPECT_EQ(PrinterInfo::Invalid, PrinterInfo::connTypeFromString(text)) << '"' << text << '"';
  // The explicit length keeps the trailing zero byte, so a comparison that stops at the first zero
  // would wrongly see usb here.
  EXPECT_EQ(PrinterInfo::Invalid, PrinterInfo::connTypeFromString(std::string("usb\0", 4)));
  for (int v : {-1, 4, 7, 1 << 30})
    EXPECT_EQ("invalid", PrinterInfo::connTypeToString(static_cast<PrinterInfo::ConnectionType>(v)))
        << v;
}

TEST(PrinterInfoTest, CopiesAreIndependent) {
  PrinterInfo a;
  a.uid = "12ab:0007:X1";
  a.address = "tcp:127.0.0.1:9999";
  a.connectionType = PrinterInfo::Network;
  a.info["ssl_port"] = "8443";
  PrinterInfo b = a;
  b.info["ssl_port"] = "1";
  b.info["extra"] = true;
  b.uid += "x";
  EXPECT_EQ("8443", a.info["ssl_port"].asString());
  EXPECT_FALSE(a.info.isMember("extra"));
  EXPECT_EQ("12ab:0007:X1", a.uid);
  // Assignment replaces the JSON member whole, so ssl_port goes from 8443 to 1, while the type
  // stays Network because b copied it.
  a = b;
  EXPECT_EQ("1", a.info["ssl_port"].asString());
  EXPECT_EQ(PrinterInfo::Network, a.connectionType);
}
