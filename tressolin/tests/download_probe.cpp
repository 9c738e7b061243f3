// A process that downloads one file from a printer and waits for the outcome, for tests that kill
// a download midway: tressolin_download_probe ADDRESS PRINTER-PATH LOCAL-PATH BLOCK-SIZE
#include <boost/thread/future.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "tressolin/printer.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tressolin_download_probe ADDRESS PRINTER-PATH LOCAL-PATH BLOCK-SIZE\n";
    return 2;
  }
  try {
    std::shared_ptr<tressolin::Printer> printer = tressolin::Printer::createNoAuth(argv[1]).get();
    printer->Get(argv[2], argv[3], std::stoul(argv[4])).get();
    std::cout << "downloaded\n";
    return 0;
  } catch (std::exception const& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
