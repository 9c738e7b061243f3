// The text that error reports of the module and the catalogue give for a failure they caught.
#ifndef TRESSOLIN_NODE_CATALOGUE_DIAGNOSTIC_H
#define TRESSOLIN_NODE_CATALOGUE_DIAGNOSTIC_H

#include <boost/exception/diagnostic_information.hpp>
#include <exception>
#include <string>

namespace qhcoreutils {

// Boost.Exception's verbose diagnostic information (with what()) for a standard or Boost exception;
// "No diagnostic information available." for anything else.
inline std::string diagnosticInformation(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (boost::exception const& e) {
    return boost::diagnostic_information(e, true);
  } catch (std::exception const& e) {
    return boost::diagnostic_information(e, true);
  } catch (...) {
    return "No diagnostic information available.";
  }
}

}  // namespace qhcoreutils

#endif  // TRESSOLIN_NODE_CATALOGUE_DIAGNOSTIC_H
