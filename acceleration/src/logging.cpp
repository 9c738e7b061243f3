/*
 * Supplies the bodies that build the two loggers; each fixes its channel at construction, so the
 * logging macros pass only a severity.
 */
#include "logging.h"

#include <boost/log/keywords/channel.hpp>

BOOST_LOG_GLOBAL_LOGGER_INIT(log_obj, acceleration::Logger) {
  return acceleration::Logger(boost::log::keywords::channel = "acceleration");
}

BOOST_LOG_GLOBAL_LOGGER_INIT(telem_obj, acceleration::Logger) {
  return acceleration::Logger(boost::log::keywords::channel = "telemetry");
}
