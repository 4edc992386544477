// The log4j keys of the properties file: the properties syntax, the root
// logger with its appenders and options, and what is reported and skipped.
#include "log/Log4jConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using vlog::Log4jAppender;
using vlog::Log4jConfig;
using vlog::Log4jLevel;
using vlog::PropertyList;

namespace {

// Text goes through the parser and then the interpreter, the two stages a configuration takes.
// Substitution of ${name} happens inside the second stage, so tests that call this see the final
// option values and the collected problem lines.
Log4jConfig interpret(const std::string& text) { return vlog::interpretLog4j(vlog::parseProperties(text)); }

// A substring match over all problem lines, so tests need not pin the full wording. It does not
// tell how many lines there are, and an empty fragment matches as soon as there is one; callers
// therefore check the size of problems as well.
bool reported(const Log4jConfig& config, const std::string& fragment) {
  for (const std::string& p : config.problems)
    if (p.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(PropertiesSyntax, KeysValuesCommentsAndContinuations) {
  struct Case {
    const char* text;
    PropertyList expected;
  } cases[] = {
      {"a=b", {{"a", "b"}}},
      {"   a  =  b", {{"a", "b"}}},
      {"a:b\nc d", {{"a", "b"}, {"c", "d"}}},
      {"# comment\n! also\n  # indented\n\na=1", {{"a", "1"}}},
      {"a=b  ", {{"a", "b  "}}},  // trailing blanks of a value stay
      {"a=\r\nb=2\r\n", {{"a", ""}, {"b", "2"}}},
      {"a=one \\\n    two", {{"a", "one two"}}},
      {"a=x\\\\\nb=y", {{"a", "x\\"}, {"b", "y"}}},  // an even number of backslashes ends the line
      {"a\\=b=c", {{"a=b", "c"}}},
      {"p=%d\\t%m\\u0041", {{"p", "%d\t%mA"}}},
      {"a=1\na=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(vlog::parseProperties(c.text), c.expected) << c.text;
}

// Every option here is valid, so no problem may be reported. That includes the appender "unused":
// its class is unknown, but rootLogger does not name it, so it is never set up. The first key
// lacks the log4j prefix and is passed over.
TEST(Log4jConfig, RootLoggerWithEveryAppenderKind) {
  const Log4jConfig config = interpret(
      "p2p.proxy.port=7000\n"
      "log4j.rootLogger=INFO, A1, A2, R, D\n"
      "log4j.appender.A1=org.apache.log4j.ConsoleAppender\n"
      "log4j.appender.A1.Target=System.err\n"
      "log4j.appender.A1.layout=org.apache.log4j.SimpleLayout\n"
      "log4j.appender.A2=FileAppender\n"
      "log4j.appender.A2.File=velinor.log\n"
      "log4j.appender.A2.Append=false\n"
      "log4j.appender.A2.Threshold=warn\n"
      "log4j.appender.A2.layout=org.apache.log4j.PatternLayout\n"
      "log4j.appender.A2.layout.ConversionPattern=%d %-5p %m%n\n"
      "log4j.appender.R=org.apache.log4j.RollingFileAppender\n"
      "log4j.appender.R.file=r.log\n"  // option names in any case
      "log4j.appender.R.MaxFileSize=100KB\n"
      "log4j.appender.R.MaxBackupIndex=3\n"
      "log4j.appender.D=org.apache.log4j.DailyRollingFileAppender\n"
      "log4j.appender.D.File=d.log\n"
      "log4j.appender.D.DatePattern='.'yyyy-MM-dd-HH\n"
      "log4j.appender.D.ImmediateFlush=false\n"
      "log4j.appender.unused=NoSuchAppender\n");
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(config.problems.empty()) << config.problems.front();
  EXPECT_EQ(config.rootLevel, Log4jLevel::Info);
  // Fatal on a mismatch, because the checks below index the list. The appenders come in the order
  // rootLogger names them: A1, A2, R, D.
  ASSERT_EQ(config.appenders.size(), 4u);

  const Log4jAppender& console = config.appenders[0];
  EXPECT_EQ(console.kind, Log4jAppender::Kind::Console);
  EXPECT_TRUE(console.toStderr);
  // SimpleLayout has no ConversionPattern of its own; it is represented by the equivalent pattern,
  // so a layout reaches the appender as a pattern string.
  EXPECT_EQ(console.pattern, "%p - %m%n");

  const Log4jAppender& file = config.appenders[1];
  EXPECT_EQ(file.kind, Log4jAppender::Kind::File);
  EXPECT_EQ(file.file, "velinor.log");
  EXPECT_FALSE(file.append);
  EXPECT_EQ(file.threshold, Log4jLevel::Warn);
  EXPECT_EQ(file.pattern, "%d %-5p %m%n");

  const Log4jAppender& rolling = config.appenders[2];
  EXPECT_EQ(rolling.kind, Log4jAppender::Kind::RollingFile);
  EXPECT_EQ(rolling.file, "r.log");
  // KB counts 1024 bytes: 100KB gives 102400.
  EXPECT_EQ(rolling.maxFileSize, 100u * 1024u);
  EXPECT_EQ(rolling.maxBackupIndex, 3);
  // R has no Append key, so this is the default; A2 above turns it off explicitly.
  EXPECT_TRUE(rolling.append);
  EXPECT_EQ(rolling.pattern, "%m%n");  // no layout: PatternLayout's default

  const Log4jAppender& daily = config.appenders[3];
  EXPECT_EQ(daily.kind, Log4jAppender::Kind::DailyRollingFile);
  EXPECT_EQ(daily.datePattern, "'.'yyyy-MM-dd-HH");
  EXPECT_FALSE(daily.immediateFlush);
}

// Each text holds exactly one thing that is not understood. An appender is dropped when it cannot
// work at all (unsupported class, no definition, no File for a file appender); a bad option,
// layout or root level costs only that setting, and the appender stays.
TEST(Log4jConfig, WhatIsNotUnderstoodIsReportedAndSkipped) {
  struct Case {
    const char* text;
    const char* problem;     // fragment of the reported line
    std::size_t appenders;   // appenders that are still set up
  } cases[] = {
      {"log4j.rootLogger=DEBUG, A\nlog4j.appender.A=ConsoleAppender\nlog4j.appender.A.Colour=red\n",
       "log4j.appender.A.Colour", 1},
      {"log4j.rootLogger=DEBUG, A\nlog4j.appender.A=ConsoleAppender\nlog4j.appender.A.MaxFileSize=1KB\n",
       "log4j.appender.A.MaxFileSize", 1},
      {"log4j.rootLogger=DEBUG, A\nlog4j.appender.A=org.apache.log4j.net.SocketAppender\n", "SocketAppender", 0},
      {"log4j.rootLogger=DEBUG, A\n", "no appender named A", 0},
      {"log4j.rootLogger=DEBUG, A\nlog4j.appender.A=FileAppender\n", "has no File", 0},
      {"log4j.rootLogger=DEBUG, A\nlog4j.appender.A=FileAppender\nlog4j.appender.A.File=x\n"
       "log4j.appender.A.Append=maybe\n",
       "\"maybe\"", 1},
      {"log4j.rootLogger=DEBUG, A\nlog4j.appender.A=RollingFileAppender\nlog4j.appender.A.File=x\n"
       "log4j.appender.A.MaxFileSize=lots\n",
       "\"lots\"", 1},
      {"log4j.rootLogger=DEBUG, A\nlog4j.appender.A=ConsoleAppender\nlog4j.appender.A.layout=HTMLLayout\n",
       "HTMLLayout", 1},
      {"log4j.rootLogger=LOUD, A\nlog4j.appender.A=ConsoleAppender\n", "\"LOUD\"", 1},
      {"log4j.logger.net=DEBUG\n", "log4j.logger.net", 0},
  };
  for (const Case& c : cases) {
    const Log4jConfig config = interpret(c.text);
    EXPECT_TRUE(reported(config, c.problem)) << c.text;
    // With the count fixed at one, a fault must not cause follow-up reports, for instance a second
    // line about an appender already dropped.
    EXPECT_EQ(config.problems.size(), 1u) << c.text;
    EXPECT_EQ(config.appenders.size(), c.appenders) << c.text;
  }
}

// The properties file is shared with other settings, so keys without the log4j prefix must pass
// silently instead of being reported as unknown.
TEST(Log4jConfig, LibraryKeysAndOtherTextAreNotLog4jsBusiness) {
  const Log4jConfig config = interpret("p2p.server.port=6100,6199\np2p.udp.enablemutlicast=false\nanything=else\n");
  EXPECT_TRUE(config.problems.empty());
  EXPECT_TRUE(config.appenders.empty());
}

TEST(Log4jConfig, LevelsAndThresholds) {
  // A level alone is enough; no appender has to follow it.
  EXPECT_EQ(interpret("log4j.rootLogger=error").rootLevel, Log4jLevel::Error);
  // A is not defined here, which is a problem of its own; only the level is looked at.
  EXPECT_EQ(interpret("log4j.rootLogger= , A").rootLevel, Log4jLevel::Debug);  // empty level: unchanged default
  EXPECT_EQ(interpret("log4j.rootCategory=WARN").rootLevel, Log4jLevel::Warn);
  // With both spellings present, the value of rootLogger, here also the later line, is the one
  // that counts.
  EXPECT_EQ(interpret("log4j.rootCategory=WARN\nlog4j.rootLogger=INFO").rootLevel, Log4jLevel::Info);
  EXPECT_EQ(interpret("log4j.threshold=FATAL").threshold, Log4jLevel::Fatal);

  using vlog::Level;
  // One row for each threshold, with the outcome for four record levels. A record passes when it
  // is at least as severe as the threshold, so Error still lets Fatal through but stops Warn, and
  // Off stops even Fatal.
  struct Case {
    Log4jLevel threshold;
    bool fatal, warn, info, debug;
  } cases[] = {
      {Log4jLevel::All, true, true, true, true},       {Log4jLevel::Trace, true, true, true, true},
      {Log4jLevel::Debug, true, true, true, true},     {Log4jLevel::Info, true, true, true, false},
      {Log4jLevel::Warn, true, true, false, false},    {Log4jLevel::Error, true, false, false, false},
      {Log4jLevel::Fatal, true, false, false, false},  {Log4jLevel::Off, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vlog::passesThreshold(Level::Fatal, c.threshold), c.fatal) << static_cast<int>(c.threshold);
    EXPECT_EQ(vlog::passesThreshold(Level::Warn, c.threshold), c.warn) << static_cast<int>(c.threshold);
    EXPECT_EQ(vlog::passesThreshold(Level::Info, c.threshold), c.info) << static_cast<int>(c.threshold);
    EXPECT_EQ(vlog::passesThreshold(Level::Debug, c.threshold), c.debug) << static_cast<int>(c.threshold);
  }
}

// The unit may be in either case with blanks around it, but the number must be whole and unsigned.
// The last rows sit at the 64-bit edge: 17179869183 is 2^34 - 1, and times 2^30 it still fits,
// while 17179869184GB would be exactly 2^64 and is refused instead of wrapping to 0.
TEST(Log4jConfig, FileSizes) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t size;
  } cases[] = {{"100", true, 100},         {"1KB", true, 1024},       {" 5 kb ", true, 5 * 1024},
               {"10MB", true, 10u << 20},  {"2GB", true, 2ull << 30}, {"", false, 0},
               {"KB", false, 0},           {"-1", false, 0},          {"1.5MB", false, 0},
               {"999999999999", true, 999999999999ull},  {"17179869183GB", true, 17179869183ull << 30},
               {"17179869184GB", false, 0},              {"999999999999GB", false, 0}};
  for (const Case& c : cases) {
    uint64_t size = 0;
    EXPECT_EQ(vlog::parseFileSize(c.text, size), c.ok) << c.text;
    // After a refusal only the return value is checked; what size then holds is left open.
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.text;
    }
  }
}

TEST(Log4jConfig, LastOccurrenceAndSubstitutions) {
#if defined(_WIN32)
  _putenv_s("VELINOR_TEST_LOGDIR", "/var/tmp");
#else
  // The variable must be set before interpret runs, since substitution reads the environment
  // there. The 1 replaces a value that is already set, so the result does not depend on the
  // caller's environment.
  setenv("VELINOR_TEST_LOGDIR", "/var/tmp", 1);
#endif
  const Log4jConfig config = interpret(
      "name=velinor\n"
      "log4j.rootLogger=DEBUG, F\n"
      "log4j.appender.F=FileAppender\n"
      "log4j.appender.F.File=first.log\n"
      "log4j.appender.F.File=${VELINOR_TEST_LOGDIR}/${name}${undefined}.log\n");
  ASSERT_EQ(config.appenders.size(), 1u);
  // The second File line wins. Its parts are /var/tmp from the environment, velinor from the
  // file's own key, and nothing for the undefined name, which is not an error.
  EXPECT_EQ(config.appenders[0].file, "/var/tmp/velinor.log");
}

namespace {

std::string references(const std::string& name, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "${" + name + "}";
  return out;
}

// Keys <prefix>0 .. <prefix><levels-1>, each naming the next fanOut times
// (the caller defines the last one).
std::string multiplying(const std::string& prefix, int levels, int fanOut) {
  std::string out;
  // multiplying("k", 1, 16) gives the single line k0 with sixteen references to k1. Each further
  // level multiplies again: c0 with 6 levels of 8 stands for 8^6 = 262144 copies of c6, or 2 MiB
  // when c6 has 8 bytes.
  for (int i = 0; i < levels; ++i)
    out += prefix + std::to_string(i) + "=" + references(prefix + std::to_string(i + 1), fanOut) + "\n";
  return out;
}

}  // namespace

// Two limits are at work. One value may reach 65536 bytes: 16 times 4096 is just allowed, and one
// more "b" is refused. The e keys expand to nothing, so that limit never trips, yet they would
// need 16^8 expansions; the 4194304-byte limit ends those.
TEST(Log4jConfig, SubstitutionsAreBoundedInSize) {
  // The value under test is the File of a file appender, where the result shows.
  const std::string head = "log4j.rootLogger=DEBUG, F\nlog4j.appender.F=FileAppender\n";
  struct Case {
    const char* what;
    std::string properties;
    std::string file;     // the File option as written
    std::string expected; // the File the appender gets ("" when kept as written)
    const char* problem;  // fragment of the one problem line, "" for none
  } cases[] = {
      {"a self-reference eight times", "x=" + references("x", 8) + "\n", "${x}", "", "65536 bytes"},
      {"references multiplying over levels", multiplying("c", 6, 8) + "c6=xxxxxxxx\n", "${c0}", "", "65536 bytes"},
      {"exactly 64 KiB", multiplying("k", 1, 16) + "k1=" + std::string(4096, 'a') + "\n", "${k0}",
       std::string(65536, 'a'), ""},
      {"one byte more", multiplying("k", 1, 16) + "k1=" + std::string(4096, 'a') + "\n", "${k0}b", "", "65536 bytes"},
      {"references to nothing, multiplying", multiplying("e", 8, 16) + "e8=\n", "${e0}", "", "4194304 bytes"},
  };
  for (const Case& c : cases) {
    const Log4jConfig config = interpret(head + c.properties + "log4j.appender.F.File=" + c.file + "\n");
    ASSERT_EQ(config.appenders.size(), 1u) << c.what;
    // A refused value is not cut short: the appender is still set up and gets the option text
    // exactly as written, such as ${c0}.
    EXPECT_EQ(config.appenders[0].file, c.expected.empty() ? c.file : c.expected) << c.what;
    ASSERT_EQ(config.problems.size(), *c.problem ? 1u : 0u) << c.what;
    if (*c.problem) {
      EXPECT_TRUE(reported(config, c.problem)) << c.what << ": " << config.problems[0];
      // The report names the log4j key whose value was refused, not the helper key where the
      // growth happened.
      EXPECT_TRUE(reported(config, "log4j.appender.F.File")) << c.what;
    }
  }

  // Every log4j key is substituted, also one that nothing reads.
  const Log4jConfig config = interpret("log4j.a=" + references("log4j.a", 8) + "\n");
  // The two lines come from different stages: substitution refuses the value that names itself,
  // then interpretation finds that the key means nothing.
  EXPECT_TRUE(reported(config, "the value of log4j.a would pass 65536 bytes"));
  EXPECT_TRUE(reported(config, "unknown key log4j.a"));
  EXPECT_EQ(config.problems.size(), 2u);
}

// Each value is 15 * 4096 = 61440 bytes, below the limit for one value, so only the limit on the
// sum can stop them. At most 68 such values fit into 4 MiB.
TEST(Log4jConfig, SubstitutionsOfAllValuesTogetherAreBounded) {
  // 500 values of 60 KiB each would be 30 MB from a 21 KB file.
  std::string text = multiplying("b", 1, 15) + "b1=" + std::string(4096, 'x') + "\n";
  for (int i = 0; i < 500; ++i) text += "log4j.appender.A.Option" + std::to_string(i) + "=${b0}\n";
  std::vector<std::string> problems;
  // Substitution is called directly because its list of values is what gets measured; interpret
  // would return only the finished configuration.
  const PropertyList values = vlog::substituteLog4jValues(vlog::parseProperties(text), problems);
  std::size_t total = 0;
  for (const auto& kv : values) total += kv.second.size();
  EXPECT_LE(total, 4u * 1024 * 1024);
  EXPECT_GT(values.size(), 10u);  // the first ones are substituted
  EXPECT_LT(values.size(), 500u);
  // The helper keys b0 and b1 are not log4j keys and do not appear in the result, so the sum is
  // exactly the 500 options.
  EXPECT_EQ(values.size() + problems.size(), 500u);  // one line for each value left out
  // Values that remain are complete; none is shortened to fit the rest of the allowance.
  for (const auto& kv : values) EXPECT_EQ(kv.second.size(), 15u * 4096) << kv.first;

  // An unterminated ${ reached through many references is one line.
  problems.clear();
  vlog::substituteLog4jValues(vlog::parseProperties("log4j.u=${u}\nu=${u}${u}${\n"), problems);
  // u names itself twice before its open ${, so the same fault could be met over and over.
  // Comparing the whole list shows that it is reported once, under the log4j key, with no size
  // problem beside it.
  EXPECT_EQ(problems, std::vector<std::string>{"unterminated ${ in the value of log4j.u kept as it is"});
}
