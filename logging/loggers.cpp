#include "logging/logging.h"

namespace logging {

// Defined together in one translation unit so they are constructed in level order.
severity_logger verbose_logger(boost::log::keywords::severity = 0);
severity_logger debug_logger(boost::log::keywords::severity = 1);
severity_logger info_logger(boost::log::keywords::severity = 2);
severity_logger warning_logger(boost::log::keywords::severity = 3);
severity_logger error_logger(boost::log::keywords::severity = 4);
severity_logger fatal_logger(boost::log::keywords::severity = 5);

}  // namespace logging
