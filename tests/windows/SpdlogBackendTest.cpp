// The Windows logging backend, configured from a properties file as the
// library configures it, writing through the facade's macros.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "log/Log.h"

namespace {

using vtest::readFile;

// Drives the logging backend end to end: a test writes a properties text to disk, has
// vlog::configure load it, logs through the macros and reads the resulting files back. The
// configuration is process-wide state, so it has to be loaded before the records are logged, and
// it stays in force until the next successful load. Log files are read while their appenders are
// still configured, so a record must have reached the file by the time its macro returns. Tests
// that expect complaints capture stderr around the configure call.
bool exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Splits at CR LF and drops whatever follows the last one, so a record without its line end lowers
// the count: "a\r\nb" gives just "a", and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type pos = 0;
  for (std::string::size_type end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
    out.push_back(text.substr(pos, end - pos));
  return out;
}

class SpdlogBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's files.
    dir_ = ::testing::TempDir() + "velinor-log-" + std::to_string(::GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The directory is pasted into properties text, where a backslash would start an escape;
    // Windows accepts forward slashes as well.
    for (char& c : dir_)
      if (c == '\\') c = '/';
    ::CreateDirectoryA(dir_.c_str(), nullptr);
  }

  void TearDown() override {
    // Leave the backend without appenders, so that nothing holds the files.
    configureWith("log4j.rootLogger=OFF\n");
    // The wildcard also yields "." and "..", on which DeleteFileA simply fails. The folder must be
    // emptied first, since RemoveDirectoryA refuses one that still holds files.
    WIN32_FIND_DATAA found;
    HANDLE h = ::FindFirstFileA((dir_ + "/*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        ::DeleteFileA((dir_ + "/" + found.cFileName).c_str());
      } while (::FindNextFileA(h, &found));
      ::FindClose(h);
    }
    ::RemoveDirectoryA(dir_.c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Replaces the test's single config file and loads it, so a second call in one test reconfigures
  // from the same path.
  void configureWith(const std::string& properties) {
    const std::string config = path("config");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // configure opens the file.
    std::ofstream(config, std::ios::binary) << properties;
    vlog::configure(config.c_str());
  }

  std::string dir_;
};

}  // namespace

TEST_F(SpdlogBackendTest, FileAppenderWritesThePattern) {
  configureWith("log4j.rootLogger=INFO, F\n"
                "log4j.appender.F=org.apache.log4j.FileAppender\n"
                "log4j.appender.F.File=" + path("velinor.log") + "\n"
                "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                "log4j.appender.F.layout.ConversionPattern=%d{yyyy-MM-dd HH:mm:ss,SSS} [%t] %-5p %c %M %F:%L - %m%n\n");
  // Holds the line number that %L must print for the first record, so the LOG_INFO call has to
  // stay on the very next line.
  const int line = __LINE__ + 1;
  LOG_INFO("ProxyService::start" << "\t" << "listen: " << "127.0.0.1:" << 7000);
  LOG_DEBUG("below the root level");
  LOG_WARN("DirectProxyConn::handleConnect" << "\t" << "[ 127.0.0.1:1 ] Connection refused");
  LOG_FATAL("P2PController::start" << "\t" << "unknow exception.");

  const std::vector<std::string> got = lines(readFile(path("velinor.log")));
  ASSERT_EQ(got.size(), 3u) << readFile(path("velinor.log"));
  // Matches the %d and [%t] parts, the thread id being 0x and eight hex digits. The level follows,
  // padded to five columns by %-5p.
  const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[0x[0-9a-f]{8}\] )";
  // Begins with the separator after the level, so INFO is followed by two spaces (one of padding)
  // and FATAL by one.
  const std::string where = std::string(" root TestBody ") + __FILE__ + ":";
  // __FILE__ can hold backslashes and dots, which a regex would interpret. $& stands for the
  // matched character, so "a.cpp" becomes "a\.cpp".
  auto escape = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)"); };
  EXPECT_TRUE(std::regex_match(got[0], std::regex(prefix + "INFO " + escape(where + std::to_string(line)) +
                                                  " - ProxyService::start\tlisten: 127\\.0\\.0\\.1:7000")))
      << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(prefix + "WARN " + escape(where) + "\\d+ - DirectProxyConn::handleConnect\t.*")))
      << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(prefix + "FATAL" + escape(where) + "\\d+ - P2PController::start\tunknow exception\\.")))
      << got[2];
}

TEST_F(SpdlogBackendTest, AppendThresholdAndTwoAppenders) {
  std::ofstream(path("old.log"), std::ios::binary) << "old line\r\n";
  std::ofstream(path("kept.log"), std::ios::binary) << "old line\r\n";
  // Both files start with an old line. New sets Append=false and loses it; Kept has no Append key
  // and keeps it, which pins appending as the default. Kept's threshold stops the DEBUG record
  // although the root level lets it through.
  configureWith("log4j.rootLogger=DEBUG, New, Kept\n"
                "log4j.appender.New=FileAppender\n"
                "log4j.appender.New.File=" + path("old.log") + "\n"
                "log4j.appender.New.Append=false\n"
                "log4j.appender.New.layout=PatternLayout\n"
                "log4j.appender.New.layout.ConversionPattern=%p %m%n\n"
                "log4j.appender.Kept=FileAppender\n"
                "log4j.appender.Kept.File=" + path("kept.log") + "\n"
                "log4j.appender.Kept.Threshold=WARN\n"
                "log4j.appender.Kept.layout=SimpleLayout\n");
  LOG_DEBUG("one");
  LOG_WARN("two");
  EXPECT_EQ(readFile(path("old.log")), "DEBUG one\r\nWARN two\r\n");
  EXPECT_EQ(readFile(path("kept.log")), "old line\r\nWARN - two\r\n");
}

TEST_F(SpdlogBackendTest, RollingFileKeepsMaxBackupIndexFiles) {
  configureWith("log4j.rootLogger=DEBUG, R\n"
                "log4j.appender.R=org.apache.log4j.RollingFileAppender\n"
                "log4j.appender.R.File=" + path("roll.log") + "\n"
                "log4j.appender.R.MaxFileSize=1KB\n"
                "log4j.appender.R.MaxBackupIndex=2\n"
                "log4j.appender.R.layout=org.apache.log4j.PatternLayout\n"
                "log4j.appender.R.layout.ConversionPattern=%m%n\n");
  const std::string line(98, 'x');  // 100 bytes with CR LF
  for (int i = 0; i < 45; ++i) LOG_INFO(line);
  // 1024 bytes roll a file: after 11 lines each; 45 lines leave 4 rolls.
  EXPECT_EQ(readFile(path("roll.log")).size(), 100u);
  EXPECT_EQ(readFile(path("roll.log.1")).size(), 1100u);
  EXPECT_EQ(readFile(path("roll.log.2")).size(), 1100u);
  EXPECT_FALSE(exists(path("roll.log.3")));
}

TEST_F(SpdlogBackendTest, DailyRollingMovesTheLastPeriodAside) {
  // A file from an earlier day: the first record of today moves it to its
  // dated name.
  const std::string file = path("daily.log");
  std::ofstream(file, std::ios::binary) << "yesterday\r\n";
  HANDLE h = ::CreateFileA(file.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  // The subtraction needs the whole 64-bit value, so that a borrow carries from the low half into
  // the high one.
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= 2ull * 24 * 3600 * 10000000;  // two days earlier, in 100 ns
  FILETIME earlier;
  earlier.dwLowDateTime = t.LowPart;
  earlier.dwHighDateTime = t.HighPart;
  // Sets just the last-write time; the null arguments leave creation and access times alone.
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &earlier));
  ::CloseHandle(h);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  ::FileTimeToSystemTime(&earlier, &utc);
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  char suffix[32];
  // Has to agree with the DatePattern below, whose quoted dot is literal. The date is the local
  // one, which can differ from the UTC date; month 3, day 9 ends the name in "-03-09".
  std::snprintf(suffix, sizeof suffix, ".%04u-%02u-%02u", local.wYear, local.wMonth, local.wDay);

  configureWith("log4j.rootLogger=DEBUG, D\n"
                "log4j.appender.D=org.apache.log4j.DailyRollingFileAppender\n"
                "log4j.appender.D.File=" + file + "\n"
                "log4j.appender.D.DatePattern='.'yyyy-MM-dd\n"
                "log4j.appender.D.layout=org.apache.log4j.PatternLayout\n"
                "log4j.appender.D.layout.ConversionPattern=%m%n\n");
  LOG_INFO("today");
  EXPECT_EQ(readFile(file + suffix), "yesterday\r\n");
  EXPECT_EQ(readFile(file), "today\r\n");
}

TEST_F(SpdlogBackendTest, UnknownKeysAreReportedOnceAndSkipped) {
  const std::string properties = "log4j.rootLogger=DEBUG, F\n"
                                 "log4j.appender.F=FileAppender\n"
                                 "log4j.appender.F.File=" + path("f.log") + "\n"
                                 "log4j.appender.F.Colour=blue\n"
                                 "log4j.appender.F.layout=PatternLayout\n"
                                 "log4j.appender.F.layout.ConversionPattern=%q%m%n\n";
  ::testing::internal::CaptureStderr();
  configureWith(properties);
  // The same text again, within the same capture: the counts of one below show that a repeated
  // load does not repeat its warnings.
  configureWith(properties);
  const std::string err = ::testing::internal::GetCapturedStderr();
  LOG_INFO("still logging");

  auto count = [&err](const std::string& what) {
    std::size_t n = 0;
    for (std::string::size_type at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("log4j.appender.F.Colour"), 1u) << err;
  EXPECT_EQ(count("unknown conversion %q"), 1u) << err;
  // The unknown %q stays in the output as text, while %m and %n after it still convert.
  EXPECT_EQ(readFile(path("f.log")), "%qstill logging\r\n");
}

TEST_F(SpdlogBackendTest, AnUnreadableFileKeepsTheConfigurationInPlace) {
  configureWith("log4j.rootLogger=DEBUG, F\n"
                "log4j.appender.F=FileAppender\n"
                "log4j.appender.F.File=" + path("kept.log") + "\n"
                "log4j.appender.F.layout=PatternLayout\n"
                "log4j.appender.F.layout.ConversionPattern=%m%n\n");
  ::testing::internal::CaptureStderr();
  // Nothing created this file, so the load fails; the record logged afterwards must still go
  // through appender F.
  vlog::configure(path("no-such-config").c_str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no-such-config"), std::string::npos) << err;
  LOG_WARN("after");
  EXPECT_EQ(readFile(path("kept.log")), "after\r\n");
}

TEST_F(SpdlogBackendTest, ASubstitutionThatWouldGrowWithoutBoundIsKeptUnexpanded) {
  std::string eight;
  // x refers to itself eight times, so replacing every reference multiplies the text by eight: 4
  // bytes, 32, 256, 2048, 16384, then 131072, beyond the 65536 limit.
  for (int i = 0; i < 8; ++i) eight += "${x}";
  ::testing::internal::CaptureStderr();
  configureWith("log4j.rootLogger=DEBUG, F\n"
                "log4j.appender.F=FileAppender\n"
                "log4j.appender.F.File=" + path("f.log") + "\n"
                "log4j.appender.F.layout=PatternLayout\n"
                "log4j.appender.F.layout.ConversionPattern=${x}%m%n\n"
                "x=" + eight + "\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  LOG_INFO("still logging");
  // Compares the whole captured text, so a second warning, for instance one about x itself, would
  // fail the test too.
  EXPECT_EQ(err,
            "log4j:WARN the value of log4j.appender.F.layout.ConversionPattern would pass 65536 bytes with its "
            "substitutions; kept unexpanded\n");
  // The unexpanded value still serves as the pattern, with ${x} printed literally.
  EXPECT_EQ(readFile(path("f.log")), "${x}still logging\r\n");
}
