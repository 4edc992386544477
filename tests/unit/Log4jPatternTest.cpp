// PatternLayout's conversions, widths and date formats on one fixed record.
#include "log/Log4jPattern.h"

#include <gtest/gtest.h>

#include <string>

using vlog::Log4jDateFormat;
using vlog::Log4jPattern;
using vlog::LogRecordView;

namespace {

// record_ holds the address of message_, so the message must live as long as the record; as
// members of one fixture they do.
class PatternTest : public ::testing::Test {
 protected:
  PatternTest() {
    record_.level = vlog::Level::Warn;
    record_.message = &message_;
    record_.file = "/src/peer/src/ProxyService.cpp";
    record_.line = 72;
    record_.function = "void ProxyService::handleAccept(const SocketPtr&, const std::error_code&)";
    record_.thread = "0x0000002a";
    // Tuesday 2024-03-05 09:07:03.045, UTC+08:00.
    record_.localTime.tm_year = 124;
    // tm_mon counts from 0, so 2 is March; tm_year counts from 1900, so 124 is 2024.
    record_.localTime.tm_mon = 2;
    record_.localTime.tm_mday = 5;
    record_.localTime.tm_hour = 9;
    record_.localTime.tm_min = 7;
    record_.localTime.tm_sec = 3;
    record_.localTime.tm_wday = 2;
    // Days since 1 January, counted from 0: 31 + 29 + 5 - 1 = 64 in a leap year. The date letter D
    // prints it one higher, as 65.
    record_.localTime.tm_yday = 64;
    record_.millis = 45;
    record_.utcOffsetMinutes = 480;
    record_.elapsedMs = 1234;
  }

  std::string format(const std::string& pattern, const char* newline = "\n") {
    std::string out;
    Log4jPattern(pattern, newline).format(record_, out);
    return out;
  }

  std::string message_ = "ProxyService::handleAccept\tOperation aborted.";
  LogRecordView record_;
};

}  // namespace

// A minimum width pads and a maximum cuts: %5p pads WARN on the left and %-5p on the right, %3c
// leaves the longer "root" whole, and %.3m keeps just the last three characters of the message.
TEST_F(PatternTest, Conversions) {
  struct Case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"%m%n", "ProxyService::handleAccept\tOperation aborted.\n"},
      {"%p|%c|%t", "WARN|root|0x0000002a"},
      {"%d", "2024-03-05 09:07:03,045"},
      {"%d{ISO8601}", "2024-03-05 09:07:03,045"},
      {"%d{ABSOLUTE}", "09:07:03,045"},
      {"%d{DATE}", "05 Mar 2024 09:07:03,045"},
      {"%d{yyyy-MM-dd HH:mm:ss,SSS}", "2024-03-05 09:07:03,045"},
      {"%F:%L", "/src/peer/src/ProxyService.cpp:72"},
      {"%M|%C", "handleAccept|ProxyService"},
      {"%l", "/src/peer/src/ProxyService.cpp(72)"},
      {"%r ms", "1234 ms"},
      {"[%-5p][%5p][%-6c][%3c]", "[WARN ][ WARN][root  ][root]"},
      {"[%.3m]", "[ed.]"},  // too long: the end is kept
      {"[%-10.12c]", "[root      ]"},
      {"100%% %x%X{user}.", "100% ."},
      {"%", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.pattern), c.expected) << c.pattern;
  EXPECT_EQ(format("%m%n", "\r\n"), message_ + "\r\n");
}

// The unknown conversion must not stop the parse: the %-5p after it still pads WARN to five
// characters.
TEST_F(PatternTest, UnknownConversionIsWrittenAsItIsAndReported) {
  const Log4jPattern pattern("%q %-5p", "\n");
  std::string out;
  pattern.format(record_, out);
  EXPECT_EQ(out, "%q WARN ");
  ASSERT_EQ(pattern.problems().size(), 1u);
  EXPECT_NE(pattern.problems()[0].find("%q"), std::string::npos);
}

// Repeated letters set the least number of digits, so millisecond 45 is "45" with S. Quoted text
// is copied, and a doubled quote gives one quote, inside quoted text or outside it.
TEST_F(PatternTest, DateFormats) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"yy/M/d H:m:s.S", "24/3/5 9:7:3.45"},
      {"MMMM EEEE EEE", "March Tuesday Tue"},
      {"hh:mm a k K D", "09:07 AM 9 9 65"},
      {"'T'HH'h''' ''x", "T09h' 'x"},
      {"Z", "+0800"},
      {"'.'yyyy-MM-dd", ".2024-03-05"},
  };
  for (const Case& c : cases) {
    std::string out;
    Log4jDateFormat(c.format).format(record_.localTime, record_.millis, record_.utcOffsetMinutes, out);
    EXPECT_EQ(out, c.expected) << c.format;
  }
  // Hour 0 is midnight, where the hour letters differ most: h gives 12 and k gives 24, both with
  // AM.
  std::tm afternoon = record_.localTime;
  afternoon.tm_hour = 0;
  std::string out;
  Log4jDateFormat("h a k").format(afternoon, 0, -90, out);
  EXPECT_EQ(out, "12 AM 24");
  out.clear();
  // -90 minutes is 1 hour 30 behind UTC, so the sign is written once, ahead of 01 and 30.
  Log4jDateFormat("Z").format(afternoon, 0, -90, out);
  EXPECT_EQ(out, "-0130");
}

// The name is what stands before the parameter list. A lambda suffix is dropped, the comma and
// space in a template return type do not split it, and a free function has an empty class.
TEST(PatternNames, MethodAndClassFromTheFullSignature) {
  struct Case {
    const char* function;
    const char* method;
    const char* cls;
  } cases[] = {
      {"void ProxyService::start(uint16_t)", "start", "ProxyService"},
      {"P2PController::close()::<lambda()>", "close", "P2PController"},
      {"std::map<int, int> ns::Table::find(int) const", "find", "ns::Table"},
      {"int main(int, char**)", "main", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Log4jPattern::methodName(c.function), c.method) << c.function;
    EXPECT_EQ(Log4jPattern::className(c.function), c.cls) << c.function;
  }
}
