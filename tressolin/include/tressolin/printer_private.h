// The printer state: the one record that everything working on one printer's connection reaches.
// The printer object owns it; method objects, notification members and transfers hold it weakly,
// lock it for each operation and fail with DisconnectedError once it is gone.
//
// Its fields are written on the connect thread before the printer exists and only read afterwards.
// Destroying it stops the service thread, closes the connection and fails every call still waiting;
// when that happens on the service thread itself (a callback held the last reference), the
// connection finishes its teardown once the running handler has returned instead of waiting for it.
#ifndef TRESSOLIN_PRINTER_PRIVATE_H
#define TRESSOLIN_PRINTER_PRIVATE_H

#include <string>
#include <vector>

#include "telmora/jsonrpc.h"
#include "tressolin/connection.h"

namespace tressolin {

struct PrinterPrivate {
  std::string address;               // as given to the create function
  Communication communication;       // the connection, its endpoint and service thread
  std::vector<unsigned> apiVersion;  // from the handshake; empty when it gave none

  JsonRpc& jsonRpc();
};

}  // namespace tressolin

#endif  // TRESSOLIN_PRINTER_PRIVATE_H
