// Address texts: parsing never fails other than with the two documented errors, and whatever
// parses prints to a canonical text that parses back to an equal address.
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tressolin/address.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string text(reinterpret_cast<char const*>(data), size);
  try {
    tressolin::Address address(text);
    std::string canonical = address.str();
    tressolin::Address again(canonical);
    if (!(again == address) || again.str() != canonical) std::abort();
    if (canonical.rfind("tcp:", 0) == 0) {
      std::string host = address.ipAddress();
      if (canonical.compare(4, host.size(), host) != 0) std::abort();
    }
  } catch (tressolin::InvalidAddressError const&) {
  } catch (boost::bad_lexical_cast const&) {
  } catch (std::runtime_error const&) {
    // ipAddress of a local address: not reached, as only TCP texts ask for it.
    std::abort();
  }
  return 0;
}
