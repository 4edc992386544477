#pragma once
// log4j's PatternLayout: a ConversionPattern compiled once and applied to
// every record. Pure: the record brings everything the pattern can show.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "log/Log.h"

namespace vlog {

/// What one record shows through a pattern.
struct LogRecordView {
  Level level = Level::Debug;
  const std::string* message = nullptr;
  const char* file = "";      // as the compiler wrote __FILE__
  int line = 0;
  const char* function = "";  // the full signature
  std::string thread;
  std::tm localTime{};        // the record's time, local
  int millis = 0;             // its milliseconds
  long utcOffsetMinutes = 0;  // local time minus UTC
  int64_t elapsedMs = 0;      // since logging started
};

/// Java SimpleDateFormat subset: y M d H k K h m s S E a D Z z and 'quoted'
/// text; the names ISO8601, ABSOLUTE and DATE stand for log4j's formats.
class Log4jDateFormat {
 public:
  explicit Log4jDateFormat(const std::string& pattern);
  void format(const std::tm& t, int millis, long utcOffsetMinutes, std::string& out) const;

 private:
  struct Field {
    char letter;  // 0 for literal text
    int count;
    std::string text;
  };
  std::vector<Field> fields_;
};

class Log4jPattern {
 public:
  /// newline is what %n writes.
  Log4jPattern(const std::string& pattern, const char* newline);

  void format(const LogRecordView& record, std::string& out) const;

  /// Conversions that were not understood (written literally).
  const std::vector<std::string>& problems() const { return problems_; }

  /// The method and the class in a full signature, as %M and %C show them.
  static std::string methodName(const char* function);
  static std::string className(const char* function);

 private:
  enum class Kind { Literal, Date, Level, Logger, Message, Newline, Thread, File, Line, Method, Class, Location,
                    Elapsed, Empty };
  struct Item {
    Kind kind = Kind::Literal;
    std::string text;       // literal text
    bool leftAlign = false;
    std::size_t minWidth = 0;
    std::size_t maxWidth = 0;  // 0 = no limit; longer text keeps its end
    std::vector<Log4jDateFormat> date;  // one element for Kind::Date
  };
  void render(const Item& item, const LogRecordView& record, std::string& out) const;

  std::vector<Item> items_;
  std::string newline_;
  std::vector<std::string> problems_;
};

}  // namespace vlog
