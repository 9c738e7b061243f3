// Stand-in: the printer state, as far as the method objects and notification members reach it.
#ifndef STUB_TRESSOLIN_PRINTER_PRIVATE_H
#define STUB_TRESSOLIN_PRINTER_PRIVATE_H

#include <vector>

class JsonRpc;

namespace tressolin {

struct PrinterPrivate {
  std::vector<unsigned> apiVersion;
  JsonRpc& jsonRpc();
};

}  // namespace tressolin

#endif
