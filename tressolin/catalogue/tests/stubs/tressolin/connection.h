// Stand-in: the error of a connection or printer state that is gone.
#ifndef STUB_TRESSOLIN_CONNECTION_H
#define STUB_TRESSOLIN_CONNECTION_H

#include <stdexcept>

namespace tressolin {

class DisconnectedError : public std::runtime_error {
 public:
  DisconnectedError();
};

}  // namespace tressolin

#endif
