// The planner's two process-wide loggers: log_obj on the channel "acceleration" for every report,
// telem_obj on "telemetry" for the refused-move record. Both are created once on first use (safe
// against concurrent first use) and live until the process ends. The planner never sets filters or
// sinks; its host decides what passes.
#ifndef ACCELERATION_LOGGING_H_
#define ACCELERATION_LOGGING_H_

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <string>

namespace acceleration {
using Logger =
    boost::log::sources::severity_channel_logger<boost::log::trivial::severity_level, std::string>;
}

BOOST_LOG_GLOBAL_LOGGER(log_obj, acceleration::Logger)
BOOST_LOG_GLOBAL_LOGGER(telem_obj, acceleration::Logger)

// Opens a record on the "acceleration" channel; the text is formatted only when the record passes.
#define VLOG(sev) BOOST_LOG_SEV(log_obj::get(), boost::log::trivial::sev)
#define VTELEM(sev) BOOST_LOG_SEV(telem_obj::get(), boost::log::trivial::sev)

#endif  // ACCELERATION_LOGGING_H_
