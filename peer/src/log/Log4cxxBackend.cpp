// log4cxx backend of the logging facade (Linux build).
#include "log/Log.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/location/locationinfo.h>

namespace vlog {
namespace detail {
namespace {

log4cxx::LevelPtr toLevel(Level level) {
  switch (level) {
    case Level::Fatal: return log4cxx::Level::getFatal();
    case Level::Warn: return log4cxx::Level::getWarn();
    case Level::Info: return log4cxx::Level::getInfo();
    case Level::Debug: break;
  }
  return log4cxx::Level::getDebug();
}

}  // namespace

bool backendEnabled(Level level) {
  log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  return root->isEnabledFor(toLevel(level));
}

void backendWrite(Level level, const std::string& message, const char* file, int line, const char* function) {
  log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->forcedLog(toLevel(level), message, log4cxx::spi::LocationInfo(file, log4cxx::spi::LocationInfo::calcShortFileName(file), function, line));
}

void backendConfigure(const char* path) {
  try {
    log4cxx::PropertyConfigurator::configure(log4cxx::File(path ? path : "./config"));
  } catch (...) {
    // A file that cannot be read leaves logging unconfigured; log4cxx has
    // already reported it on its own diagnostic channel.
  }
}

}  // namespace detail
}  // namespace vlog
