// The simulator's log records: the logging library's default severity logger, no channel, so a
// host filter that asks for a channel (the planner tool's) never shows them.
#ifndef DURANDO_LOG_H_
#define DURANDO_LOG_H_

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

namespace durando {
boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>& Logger();
}

#define DURANDO_LOG(sev) BOOST_LOG_SEV(::durando::Logger(), boost::log::trivial::sev)

#endif  // DURANDO_LOG_H_
