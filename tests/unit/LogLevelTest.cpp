// The facade answers "is this level on" from levels it keeps: they must
// follow every configuration made while the library runs, both ways, the
// backend's thresholds and a capture hook, and what is written must follow
// the answer. Runs against the platform's backend (log4cxx, spdlog).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "LogCapture.h"
#include "TempDir.h"
#include "log/Log.h"

namespace {

using vlog::Level;
using vlog::enabled;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A path as a properties value: a backslash there starts an escape.
std::string forProperties(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

TEST(LogLevels, FollowEveryConfiguration) {
  const vtest::TempDir dir("velinor-log-levels");
  struct Step {
    const char* what;
    const char* keys;  // before the appender's; empty: a file that cannot be read
    bool warn, info, debug;
  } steps[] = {
      {"WARN", "log4j.rootLogger=WARN, F\n", true, false, false},
      {"off to on", "log4j.rootLogger=DEBUG, F\n", true, true, true},
      {"on to off", "log4j.rootLogger=INFO, F\n", true, true, false},
      {"on again", "log4j.rootLogger=DEBUG, F\n", true, true, true},
      {"the repository's threshold", "log4j.threshold=WARN\nlog4j.rootLogger=DEBUG, F\n", true, false, false},
      // (log4cxx keeps a threshold that a later file leaves out)
      {"all off", "log4j.threshold=ALL\nlog4j.rootLogger=OFF, F\n", false, false, false},
      {"an unreadable file leaves them", "", false, false, false},
      {"on from off", "log4j.rootLogger=DEBUG, F\n", true, true, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const std::string log = dir.file("step" + std::to_string(i) + ".log");
    if (*s.keys) {
      const std::string config = dir.file("config" + std::to_string(i));
      std::ofstream(config, std::ios::binary) << s.keys
                                              << "log4j.appender.F=org.apache.log4j.FileAppender\n"
                                                 "log4j.appender.F.File=" << forProperties(log) << "\n"
                                              << "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                                                 "log4j.appender.F.layout.ConversionPattern=%p %m%n\n";
      vlog::configure(config.c_str());
    } else {
      vlog::configure(dir.file("no-such-config").c_str());
    }
    EXPECT_EQ(enabled(Level::Warn), s.warn) << s.what;
    EXPECT_EQ(enabled(Level::Info), s.info) << s.what;
    EXPECT_EQ(enabled(Level::Debug), s.debug) << s.what;
    EXPECT_TRUE(enabled(Level::Fatal) || !s.warn) << s.what;
    LOG_DEBUG("debug of step " << i);
    LOG_WARN("warn of step " << i);
    if (!*s.keys) continue;  // the lines went to the previous step's file
    const std::string text = vtest::readFile(log);
    EXPECT_EQ(holds(text, "DEBUG debug of step " + std::to_string(i)), s.debug) << s.what << ": " << text;
    EXPECT_EQ(holds(text, "WARN warn of step " + std::to_string(i)), s.warn) << s.what << ": " << text;
  }

  // A capture hook sees every level while it is installed; the backend
  // still writes only its own.
  const std::string config = dir.file("config-hook");
  const std::string log = dir.file("hook.log");
  std::ofstream(config, std::ios::binary) << "log4j.rootLogger=WARN, F\n"
                                             "log4j.appender.F=org.apache.log4j.FileAppender\n"
                                             "log4j.appender.F.File=" << forProperties(log) << "\n"
                                          << "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                                             "log4j.appender.F.layout.ConversionPattern=%p %m%n\n";
  vlog::configure(config.c_str());
  {
    vtest::LogCapture capture;
    EXPECT_TRUE(enabled(Level::Debug));
    LOG_DEBUG("captured only");
    EXPECT_EQ(capture.count(Level::Debug, "captured only"), 1u);
  }
  EXPECT_FALSE(enabled(Level::Debug));
  LOG_DEBUG("neither");
  EXPECT_EQ(vtest::readFile(log), "");  // nothing below WARN reached the file

  // Without appenders, so that no file stays open.
  const std::string quiet = dir.file("config-quiet");
  std::ofstream(quiet, std::ios::binary) << "log4j.rootLogger=OFF\n";
  vlog::configure(quiet.c_str());
}
