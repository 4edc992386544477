#pragma once
// The log4j keys of the properties file, read into a plain description of
// the root logger and its appenders. Pure: no files, no output; whatever it
// does not understand comes back as a problem text for the backend to report.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "log/Log.h"

namespace vlog {

/// log4j's levels, least severe first.
enum class Log4jLevel { All, Trace, Debug, Info, Warn, Error, Fatal, Off };

/// True when a record of level passes a threshold of the given level.
bool passesThreshold(Level level, Log4jLevel threshold);

/// Name as log4j writes it ("FATAL", "WARN", "INFO", "DEBUG").
const char* levelName(Level level);

struct Log4jAppender {
  enum class Kind { Console, File, RollingFile, DailyRollingFile };

  std::string name;
  Kind kind = Kind::Console;
  Log4jLevel threshold = Log4jLevel::All;
  std::string pattern = "%m%n";

  bool toStderr = false;  // ConsoleAppender: Target=System.err
  std::string file;       // the file appenders
  bool append = true;
  bool immediateFlush = true;
  uint64_t maxFileSize = 10u * 1024u * 1024u;  // RollingFileAppender
  int maxBackupIndex = 1;
  std::string datePattern = "'.'yyyy-MM-dd";  // DailyRollingFileAppender
};

struct Log4jConfig {
  Log4jLevel rootLevel = Log4jLevel::Debug;
  Log4jLevel threshold = Log4jLevel::All;  // log4j.threshold, for every logger
  /// The root logger's appenders that could be set up, in the order named.
  std::vector<Log4jAppender> appenders;
  /// One line per key or value that was not understood and skipped.
  std::vector<std::string> problems;
};

using PropertyList = std::vector<std::pair<std::string, std::string>>;

/// Reads text in the Java properties format (comments with # or !, key and
/// value separated by =, : or blanks, backslash continuation lines and
/// escapes) into its key/value pairs in file order.
PropertyList parseProperties(const std::string& text);

/// Interprets the "log4j." keys of a property list (the last occurrence of a
/// key counts; ${name} in a value is replaced by the environment variable or
/// property of that name). Other keys are left alone. A value whose
/// substituted text would pass 64 KiB, or that comes after the file's
/// substitutions have read and written 4 MiB, is kept unexpanded and
/// reported.
Log4jConfig interpretLog4j(const PropertyList& properties);

/// The "log4j." keys of a property list, each once (in the order they first
/// appear, with the last value), with ${name} substituted as interpretLog4j
/// does; a value that passes the bounds is left out. Every value left out
/// and every unterminated ${ adds one problem line.
PropertyList substituteLog4jValues(const PropertyList& properties, std::vector<std::string>& problems);

/// log4j's file-size option: a number with an optional KB, MB or GB suffix.
bool parseFileSize(const std::string& text, uint64_t& size);

}  // namespace vlog
