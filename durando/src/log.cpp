/*
 * Builds the logger on first call and hands every caller that one object.
 */
#include "log.h"

namespace durando {
boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>& Logger() {
  static boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> logger;
  return logger;
}
}  // namespace durando
