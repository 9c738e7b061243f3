// Printer records as the discovery package reports them and handshake replies as a printer sends
// them, any JSON: each ends in a PrinterInfo or a runtime error, an accepted record keeps no member
// it took out, and its address and SSL port are read as a connect reads them.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "json_input.h"
#include "printer_finder_private.h"
#include "tressolin/address.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What a connect does with a record: its address, and the SSL port of a network record.
void use(tressolin::PrinterInfo const& info) {
  check(tressolin::PrinterInfo::connTypeFromString(
            tressolin::PrinterInfo::connTypeToString(info.connectionType)) == info.connectionType);
  try {
    tressolin::Address address(info.address);
    (void)address.str();
  } catch (tressolin::InvalidAddressError const&) {
  } catch (std::exception const&) {  // a port text beyond its range
  }
  try {
    (void)tressolin::sslPort(info);
  } catch (std::invalid_argument const&) {
  } catch (std::out_of_range const&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  Json::Value record;
  if (!parseJsonInput(data, size, &record)) return 0;

  try {
    tressolin::PrinterInfo const info = tressolin::recordFromDiscovery(record);
    for (char const* taken : {"uid", "address", "machine_name", "connection_type"})
      check(!info.info.isMember(taken));
    use(info);
  } catch (std::runtime_error const&) {
  }
  try {
    tressolin::PrinterInfo const info = tressolin::recordFromHandshake(record, "127.0.0.1");
    check(info.connectionType == tressolin::PrinterInfo::Network);
    check(info.address.rfind("tcp:", 0) == 0);
    use(info);
  } catch (std::runtime_error const&) {
  }
  return 0;
}
