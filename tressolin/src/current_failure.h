// The failure being handled, held so that threads may copy and rethrow it at the same time.
// boost::current_exception() wraps an exception that Boost did not throw in a copy that records
// its original type in a block with a plain (non-atomic) reference count, shared by every later
// copy: a call's waiter and its future's continuation would count it on two threads at once.
// Exceptions of known types are copied as themselves instead (which also keeps their type), others
// by their text.
#ifndef TRESSOLIN_SRC_CURRENT_FAILURE_H
#define TRESSOLIN_SRC_CURRENT_FAILURE_H

#include <boost/exception/exception.hpp>
#include <boost/exception_ptr.hpp>
#include <stdexcept>

#include "telmora/jsonrpc.h"

namespace tressolin {

// Call only inside a catch block.
inline boost::exception_ptr currentFailure() {
  try {
    throw;
  } catch (boost::exception const&) {
    return boost::current_exception();  // thrown by Boost's means: no record is added
  } catch (JsonRpcInvalidOutputStream const& e) {
    return boost::copy_exception(e);
  } catch (JsonRpcInputLimitExceeded const& e) {
    return boost::copy_exception(e);
  } catch (JsonRpcException const& e) {
    return boost::copy_exception(e);
  } catch (std::exception const& e) {
    return boost::copy_exception(std::runtime_error(e.what()));
  } catch (...) {
    return boost::current_exception();
  }
}

}  // namespace tressolin

#endif
