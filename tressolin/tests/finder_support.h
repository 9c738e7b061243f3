// Helpers of the finder tests: our Python package's test control, and simulated printers on
// loopback addresses of their own at the printer control port 9999 (where the lookup by IP
// address looks).
#ifndef TRESSOLIN_TESTS_FINDER_SUPPORT_H
#define TRESSOLIN_TESTS_FINDER_SUPPORT_H

#include <nestora/nestora.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "printer_sim/sim_process.h"
#include "transport_support.h"

namespace finder_test {

// Statements run in the package's test control namespace: `control`, `settings` and `tokens` are
// bound.
inline void py(std::string const& code) {
  static nestora::Namespace* ns = [] {
    auto* n = new nestora::Namespace();  // lives for the process, like the interpreter
    n->exec(
        "import pavlet.control as control, pavlet.settings as settings, pavlet.tokens as tokens");
    return n;
  }();
  ns->exec(code.c_str());
}

inline std::string pyText(std::string const& expression) {
  nestora::Namespace ns;
  ns.exec("import pavlet.control as control, pavlet.settings as settings, pavlet.tokens as tokens");
  return nestora::toString(ns.eval(expression.c_str()));
}

// A loopback address no other test process of this machine is likely to use at the same moment.
inline std::string freshLoopback() {
  static std::atomic<unsigned> counter{0};
  unsigned const n = counter++;
  unsigned const pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(20 + pid % 200) + "." + std::to_string((pid / 200) % 250 + 1) +
         "." + std::to_string(2 + n % 250);
}

// A simulated printer listening on freshLoopback():9999, with the given further options.
inline std::unique_ptr<printer_sim::SimProcess> simAt9999(std::vector<std::string> args = {}) {
  for (int attempt = 0;; ++attempt) {
    printer_sim::SimOptions options;
    options.tcp = freshLoopback() + ":9999";
    options.args = args;
    try {
      return std::make_unique<printer_sim::SimProcess>(options);
    } catch (printer_sim::SimError const&) {
      if (attempt == 4) throw;  // the address was taken: try the next one
    }
  }
}

// The waits of transport_support.h, for a future that the test does not keep.
template <class Future>
bool settled(Future&& future) {
  return transport_test::settles(future);
}
template <class Future>
std::string failureOf(Future&& future) {
  return transport_test::failureText(future);
}

}  // namespace finder_test

#endif  // TRESSOLIN_TESTS_FINDER_SUPPORT_H
