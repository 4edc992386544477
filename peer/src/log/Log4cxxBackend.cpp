// log4cxx backend of the logging facade (Linux build).
#include "log/Log.h"

#include <log4cxx/helpers/exception.h>
#include <log4cxx/helpers/fileinputstream.h>
#include <log4cxx/helpers/loglog.h>
#include <log4cxx/helpers/properties.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/location/locationinfo.h>

#include <string>
#include <vector>

#include "log/Log4jConfig.h"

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

// A ${name} that log4cxx would substitute.
bool holdsReference(const std::string& value) {
  const std::string::size_type open = value.find("${");
  return open != std::string::npos && value.find('}', open + 2) != std::string::npos;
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
  using log4cxx::helpers::LogLog;
  try {
    const log4cxx::File file(path ? path : "./config");
    log4cxx::helpers::Properties loaded;
    try {
      loaded.load(std::make_shared<log4cxx::helpers::FileInputStream>(file));
    } catch (const log4cxx::helpers::IOException& e) {
      // As log4cxx reports it: logging stays unconfigured.
      LogLog::error(LOG4CXX_STR("Could not read configuration file [") + file.getPath() + LOG4CXX_STR("]."), e);
      return;
    }
    // log4cxx substitutes ${name} without bounds: a value naming itself
    // overflows the stack, references that multiply take exponential time
    // and memory. So the log4j keys are substituted here, bounded, and
    // log4cxx gets them with no reference left (the other keys only serve
    // as names to substitute). A value that passes the bounds, or still
    // holds a reference after the deepest substitution (a cycle), is left
    // out.
    PropertyList properties;
    for (const log4cxx::LogString& key : loaded.propertyNames()) {
      LOG4CXX_ENCODE_CHAR(name, key);
      LOG4CXX_ENCODE_CHAR(value, loaded.getProperty(key));
      properties.emplace_back(name, value);
    }
    std::vector<std::string> problems;
    log4cxx::helpers::Properties substituted;
    for (const auto& kv : substituteLog4jValues(properties, problems)) {
      if (holdsReference(kv.second)) {
        problems.push_back("the value of " + kv.first + " still holds a reference after substitution (a cycle?); skipped");
        continue;
      }
      LOG4CXX_DECODE_CHAR(key, kv.first);
      LOG4CXX_DECODE_CHAR(value, kv.second);
      substituted.setProperty(key, value);
    }
    for (const std::string& problem : problems) {
      LOG4CXX_DECODE_CHAR(text, problem);
      LogLog::warn(text);
    }
    log4cxx::PropertyConfigurator::configure(substituted);
  } catch (...) {
    // Whatever log4cxx throws leaves logging as it was; log4cxx has already
    // reported it on its own diagnostic channel.
  }
}

}  // namespace detail
}  // namespace vlog
