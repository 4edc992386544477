// The log4j keys of the properties file: the properties syntax, the
// interpretation of the log4j keys, and the layouts the backend then
// compiles from them. The three line ends (LF, CR LF, CR) split lines alike.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "FuzzCheck.h"
#include "log/Log4jConfig.h"
#include "log/Log4jPattern.h"

namespace {

std::string withLfOnly(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vlog::PropertyList properties = vlog::parseProperties(text);
  FUZZ_CHECK(vlog::parseProperties(withLfOnly(text)) == properties);

  const vlog::Log4jConfig config = vlog::interpretLog4j(properties);
  // What the backend does with each appender it is given.
  const std::string message = "message";
  vlog::LogRecordView record;
  record.message = &message;
  record.localTime.tm_year = 124;
  record.localTime.tm_mday = 1;
  for (const vlog::Log4jAppender& a : config.appenders) {
    FUZZ_CHECK(!a.name.empty());
    FUZZ_CHECK(a.kind == vlog::Log4jAppender::Kind::Console || !a.file.empty());
    std::string out;
    vlog::Log4jPattern(a.pattern, "\n").format(record, out);
    vlog::Log4jDateFormat(a.datePattern).format(record.localTime, 0, 0, out);
  }
  return 0;
}
