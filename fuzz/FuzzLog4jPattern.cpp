// PatternLayout and its date format on one record. Literal text comes out
// as it went in: a pattern with every % doubled writes the text itself, and
// a date format that quotes the text writes it too.
//
// Input: three bytes that set the record's hour, month, weekday, the sign
// of its UTC offset and the newline, then the pattern text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "log/Log4jPattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string message = "ProxyService::handleAccept\tOperation aborted.";
  vlog::LogRecordView record;
  record.level = static_cast<vlog::Level>(data[0] % 4);
  record.message = &message;
  record.file = "/src/peer/src/ProxyService.cpp";
  record.line = 72;
  record.function = "void ProxyService::handleAccept(const SocketPtr&, const std::error_code&)";
  record.thread = "0x0000002a";
  // Fields as localtime gives them: every one inside its range.
  record.localTime.tm_year = 124;
  record.localTime.tm_mon = data[1] % 12;
  record.localTime.tm_mday = 1 + data[1] % 28;
  record.localTime.tm_yday = data[1];
  record.localTime.tm_hour = data[2] % 24;
  record.localTime.tm_min = 7;
  record.localTime.tm_sec = 3;
  record.localTime.tm_wday = data[2] % 7;
  record.millis = 45;
  record.utcOffsetMinutes = data[0] & 0x10 ? -90 : 480;
  record.elapsedMs = 1234;
  const char* newline = data[0] & 0x20 ? "\r\n" : "\n";
  const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);

  const vlog::Log4jPattern pattern(text, newline);
  std::string out;
  pattern.format(record, out);

  std::string escaped;
  for (char c : text) escaped += c == '%' ? "%%" : std::string(1, c);
  const vlog::Log4jPattern literal(escaped, newline);
  out.clear();
  literal.format(record, out);
  FUZZ_CHECK(out == text);
  FUZZ_CHECK(literal.problems().empty());

  const vlog::Log4jDateFormat date(text);
  out.clear();
  date.format(record.localTime, record.millis, record.utcOffsetMinutes, out);
  if (!text.empty() && text.find('\'') == std::string::npos) {
    out.clear();
    vlog::Log4jDateFormat("'" + text + "'").format(record.localTime, record.millis, record.utcOffsetMinutes, out);
    FUZZ_CHECK(out == text);
  }
  return 0;
}
