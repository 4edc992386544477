// The configuration reader: one table of single lines, then whole files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "config/ConfigFile.h"
#include "TempDir.h"

namespace {

// Pins down how the configuration reader turns text into a LibrarySettings and what it logs on the
// way. Two parameterized suites give parseConfigLine one line and a fresh settings object, then
// compare the fields with the row's expectation. A table test runs the same function under a log
// capture and compares the warnings word for word. The fixture tests write a real file into a
// temporary directory and call readConfigFile, which adds what single lines cannot show: file
// order, long lines read in pieces, line numbers and settings that already hold values.
struct Expected {
  uint16_t proxyPort;
  bool multicast;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
};

struct LineCase {
  // Becomes the last part of the gtest name through the lambda that closes the instantiation, so
  // it must be unique within the suite and hold only letters, digits and underscores.
  const char* name;
  std::string line;
  Expected expected;
};

// What a fresh LibrarySettings holds in these three fields, and so the expectation for a skipped
// line. A row that expects it cannot tell a skipped line from one that stores the default value;
// the warning table further down separates the two.
const Expected kDefaults{0, true, {}};

// Turns the ranges into standard pairs, which gtest can compare and print without any help from
// PortRange. Order is kept, so a comparison also checks the order of the ranges.
std::vector<std::pair<uint16_t, uint16_t>> pairs(const PortRangeList& ranges) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const PortRange& r : ranges) out.emplace_back(r.low, r.high);
  return out;
}

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it the output
// would be a dump of the object's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ConfigLine : public ::testing::TestWithParam<LineCase> {};

// Checks all three fields for every row, so a line that sets the right field but also disturbs
// another one fails.
TEST_P(ConfigLine, AppliesTheLineToDefaults) {
  const LineCase& c = GetParam();
  LibrarySettings s;
  parseConfigLine(c.line.c_str(), s);
  EXPECT_EQ(s.proxyPort, c.expected.proxyPort) << c.line;
  EXPECT_EQ(s.multicastEnabled, c.expected.multicast) << c.line;
  EXPECT_EQ(pairs(s.portRanges), c.expected.ranges) << c.line;
}

// Keys and values match by prefix, and numbers stop at the first character that is not a digit:
// "7000abc" gives 7000. Only the low 16 bits are stored, so 65537 becomes 65537 - 65536 = 1, and
// the range 65637,65737 becomes 101,201. In the last row the key begins with the proxy-port name,
// so "6100,6199" is read as the single number 6100 and no range is added. The spelling
// "enablemutlicast" is the one the reader matches; the row with the other spelling leaves the
// defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLine,
    ::testing::Values(
        // Proxy port.
        LineCase{"PortPlain", "p2p.proxy.port=7000\n", {7000, true, {}}},
        LineCase{"PortBlanksAroundEquals", "p2p.proxy.port = 7000\n", {7000, true, {}}},
        LineCase{"PortCrLf", "p2p.proxy.port=7000\r\n", {7000, true, {}}},
        LineCase{"PortNoNewline", "p2p.proxy.port=7000", {7000, true, {}}},
        LineCase{"PortLeadingSpaces", "   p2p.proxy.port=7000\n", {7000, true, {}}},
        LineCase{"PortLongerKeyMatches", "p2p.proxy.portnumber=7000\n", {7000, true, {}}},
        LineCase{"PortTrailingJunk", "p2p.proxy.port=7000abc\n", {7000, true, {}}},
        LineCase{"PortLow16Bits", "p2p.proxy.port=65537\n", {1, true, {}}},
        LineCase{"PortLow16BitsZero", "p2p.proxy.port=65536\n", {0, true, {}}},
        LineCase{"PortZero", "p2p.proxy.port=0\n", kDefaults},
        LineCase{"PortNegative", "p2p.proxy.port=-7000\n", kDefaults},
        LineCase{"PortNotNumeric", "p2p.proxy.port=abc\n", kDefaults},
        LineCase{"PortShorterKey", "p2p.proxy.por=7000\n", kDefaults},
        LineCase{"PortCaseSensitive", "P2P.PROXY.PORT=7000\n", kDefaults},
        LineCase{"TabBeforeKey", "\tp2p.proxy.port=7000\n", kDefaults},
        LineCase{"Comment", "#p2p.proxy.port=7000\n", kDefaults},
        LineCase{"CommentAfterSpaces", "    # p2p.proxy.port=7000\n", kDefaults},
        LineCase{"EmptyValue", "p2p.proxy.port=\n", kDefaults},
        LineCase{"BlankValue", "p2p.proxy.port=    \n", kDefaults},
        LineCase{"NoEquals", "p2p.proxy.port 7000\n", kDefaults},
        LineCase{"EmptyKey", "=7000\n", kDefaults},
        LineCase{"EmptyLine", "\n", kDefaults},
        LineCase{"LoggingKeyIgnored", "log4j.rootLogger=DEBUG, A1\n", kDefaults},
        // Multicast switch.
        LineCase{"MulticastFalse", "p2p.udp.enablemutlicast=false\n", {0, false, {}}},
        LineCase{"MulticastFalseBlank", "p2p.udp.enablemutlicast=false \n", {0, false, {}}},
        LineCase{"MulticastFalsePrefix", "p2p.udp.enablemutlicast=falsehood\n", {0, false, {}}},
        LineCase{"MulticastBlankBeforeValue", "p2p.udp.enablemutlicast=  false\n", {0, false, {}}},
        LineCase{"MulticastUpperCase", "p2p.udp.enablemutlicast=FALSE\n", kDefaults},
        LineCase{"MulticastTrue", "p2p.udp.enablemutlicast=true\n", kDefaults},
        LineCase{"MulticastZero", "p2p.udp.enablemutlicast=0\n", kDefaults},
        LineCase{"MulticastOtherSpelling", "p2p.udp.enablemulticast=false\n", kDefaults},
        // Quote-server port ranges.
        LineCase{"Range", "p2p.server.port=6100,6199\n", {0, true, {{6100, 6199}}}},
        LineCase{"RangeSingleNumber", "p2p.server.port=7709\n", kDefaults},
        LineCase{"RangeFirstZero", "p2p.server.port=0,7000\n", kDefaults},
        LineCase{"RangeSecondZero", "p2p.server.port=7000,0\n", kDefaults},
        LineCase{"RangeSecondMissing", "p2p.server.port=7000,\n", kDefaults},
        LineCase{"RangeFirstComma", "p2p.server.port=6100,6199,6300\n", {0, true, {{6100, 6199}}}},
        LineCase{"RangeBlankAfterComma", "p2p.server.port=6100, 6199\n", {0, true, {{6100, 6199}}}},
        LineCase{"RangeNotOrdered", "p2p.server.port=6300,6200\n", {0, true, {{6300, 6200}}}},
        LineCase{"RangeLow16Bits", "p2p.server.port=65637,65737\n", {0, true, {{101, 201}}}},
        // The keys are tried in order: the proxy-port prefix wins.
        LineCase{"FirstKeyWins", "p2p.proxy.port.p2p.server.port=6100,6199\n", {6100, true, {}}}),
    [](const ::testing::TestParamInfo<LineCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The fast-repair switch: a value that begins with "true", compared
// case-sensitively, under a key that begins with its name.
struct FastRepairCase {
  const char* name;
  std::string line;
  bool on;
};

// The same hook for this parameter type; gtest picks the overload by the argument.
void PrintTo(const FastRepairCase& c, std::ostream* os) { *os << c.name; }

class FastRepairLine : public ::testing::TestWithParam<FastRepairCase> {};

// The three other fields must stay at their defaults in every row, so a new row may not use a line
// that changes one of them.
TEST_P(FastRepairLine, TurnsFastRepairOnOnlyForTrue) {
  const FastRepairCase& c = GetParam();
  LibrarySettings s;
  parseConfigLine(c.line.c_str(), s);
  EXPECT_EQ(s.fastRepair, c.on) << c.line;
  EXPECT_EQ(s.proxyPort, 0) << c.line;
  EXPECT_TRUE(s.multicastEnabled) << c.line;
  EXPECT_TRUE(s.portRanges.empty()) << c.line;
}

// The mirror image of the multicast switch: there only a value beginning with "false" changes
// anything, here only one beginning with "true". Other values, "1" and "TRUE" among them, leave
// fast repair off.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastRepairLine,
    ::testing::Values(FastRepairCase{"True", "p2p.data.fastrepair=true\n", true},
                      FastRepairCase{"TrueBlankAfter", "p2p.data.fastrepair=true \n", true},
                      FastRepairCase{"TrueBlankBefore", "p2p.data.fastrepair= true\r\n", true},
                      FastRepairCase{"TruePrefix", "p2p.data.fastrepair=trueish\n", true},
                      FastRepairCase{"LongerKey", "p2p.data.fastrepairs=true\n", true},
                      FastRepairCase{"UpperCase", "p2p.data.fastrepair=TRUE\n", false},
                      FastRepairCase{"False", "p2p.data.fastrepair=false\n", false},
                      FastRepairCase{"One", "p2p.data.fastrepair=1\n", false},
                      FastRepairCase{"ShorterKey", "p2p.data.fastrepai=true\n", false},
                      FastRepairCase{"Absent", "p2p.proxy.port=0\n", false}),
    [](const ::testing::TestParamInfo<FastRepairCase>& paramInfo) { return std::string(paramInfo.param.name); });

// What the reader says about a line: a WARN for every library key it skips
// or reads otherwise than written, nothing for a line read as written. The
// reading itself is the table above.
struct WarningCase {
  const char* line;
  // The whole message, not a part of it. Two findings about one line share a single message,
  // joined by "; ", as in the row for 6100,70000.
  const char* warning;  // "" for none
};

TEST(ConfigWarnings, EachSkippedOrChangedLibraryKeyIsNamed) {
  // Cut values are the number modulo 65536: 70000 - 65536 = 4464. In the row for 6100,70000 the
  // cut comes first and the order check sees its result, so 6100,4464 is reported as low above
  // high although the written numbers are in order. Logging keys and comments give no warning,
  // while a library key in upper case or behind a tab is reported as unknown.
  const std::vector<WarningCase> cases = {
      // Read as written.
      {"p2p.proxy.port=7000\r\n", ""},
      {"p2p.proxy.port = 7000 \n", ""},
      {"p2p.server.port=6100, 6199\n", ""},
      {"p2p.udp.enablemutlicast=false\n", ""},
      {"p2p.udp.enablemutlicast=true\n", ""},
      {"p2p.data.fastrepair=true\n", ""},
      {"log4j.rootLogger=DEBUG, A1\n", ""},
      {"# p2p.proxy.port=abc\n", ""},
      {"p2p.proxy.portnumber=7000\n", ""},
      // The port.
      {"p2p.proxy.port=abc\n", "port not a number, skipped"},
      {"p2p.proxy.port=7000abc\n", "port not a number, read as 7000"},
      {"p2p.proxy.port=70000\n", "port out of range, cut to 16 bits: 4464"},
      {"p2p.proxy.port=65536\n", "port out of range, cut to 16 bits: 0"},
      {"p2p.proxy.port=0\n", "port not above 0, skipped"},
      {"p2p.proxy.port=-7000\n", "port not above 0, skipped"},
      {"p2p.proxy.port=3000000000\n", "port out of range, skipped"},  // wraps below 0 in 32 bits
      {"p2p.proxy.port=\n", "no value, skipped"},
      {"p2p.proxy.port 7000\n", "no '=', skipped"},
      // The ranges.
      {"p2p.server.port=7709\n", "range without a comma, skipped"},
      {"p2p.server.port=6199,6100\n", "range low above high, no port matches it: 6199,6100"},
      {"p2p.server.port=7000,\n", "range end not a number, skipped"},
      {"p2p.server.port=0,7000\n", "range end not above 0, skipped"},
      {"p2p.server.port=6100,4294967295\n", "range out of range, skipped"},
      {"p2p.server.port=65637,65737\n", "range out of range, cut to 16 bits: 101,201"},
      {"p2p.server.port=6100,70000\n",
       "range out of range, cut to 16 bits: 6100,4464; range low above high, no port matches it: 6100,4464"},
      {"p2p.server.port=6100,6199,6300\n", "range not two numbers, read as 6100,6199"},
      // The switches.
      {"p2p.udp.enablemutlicast=FALSE\n", "neither true nor false, read as true"},
      {"p2p.udp.enablemutlicast=0\n", "neither true nor false, read as true"},
      {"p2p.data.fastrepair=on\n", "neither true nor false, read as false"},
      // Names that match nothing.
      {"p2p.udp.enablemulticast=false\n", "unknown key, ignored"},
      {"p2p.proxy.por=7000\n", "unknown key, ignored"},
      {"P2P.PROXY.PORT=7000\n", "unknown key, ignored"},
      {"\tp2p.proxy.port=7000\n", "unknown key, ignored"},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Created anew for each row, so warnings from earlier rows do not enter the comparison.
    vtest::LogCapture log;
    LibrarySettings s;
    // The 12 is an arbitrary line number that has to come back as "line=12" in the entry.
    parseConfigLine(c.line, s, 12);
    // The logged text is the line without its line ending, so "\r" and "\n" are taken off the end
    // here. A leading tab stays part of the text.
    std::string text(c.line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // An empty warning expects an empty list rather than skipping the check, so an unwanted
    // warning fails too. Otherwise exactly one entry is expected, its parts separated by tabs.
    const std::vector<std::string> expected =
        *c.warning == '\0' ? std::vector<std::string>{}
                           : std::vector<std::string>{"parseConfigLine\t" + std::string(c.warning) +
                                                      "\tline=12\ttext=" + text};
    EXPECT_EQ(log.lines(vlog::Level::Warn, ""), expected);
  }
}

class ConfigFileRead : public ::testing::Test {
 protected:
  // Creates an empty file, so a directory that cannot be written to stops the test here instead of
  // showing up later as a failed read.
  void SetUp() override { ASSERT_TRUE(std::ofstream(path_).good()) << path_; }
  // Replaces the file's content. Binary mode keeps "\n" as one byte on every platform, and the
  // stream closes on return, so the text is on disk before the reader opens it.
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  // Must stay declared before path_, whose initializer calls it: members are initialized in
  // declaration order.
  vtest::TempDir dir_{"velinor-config"};
  const std::string path_ = dir_.file("config");
};

TEST_F(ConfigFileRead, ReadsEveryKeyAndKeepsRangesInFileOrder) {
  // The two ranges are separated by another key, and the second has equal ends, which is a valid
  // range of one port.
  write("# proxy settings\n"
        "log4j.rootLogger=OFF\n"
        "p2p.proxy.port = 7000\n"
        "p2p.server.port=6100,6199\n"
        "p2p.udp.enablemutlicast=false \n"
        "p2p.server.port=7709,7709\n");
  LibrarySettings s;
  ASSERT_TRUE(readConfigFile(path_.c_str(), s));
  EXPECT_EQ(s.proxyPort, 7000);
  EXPECT_FALSE(s.multicastEnabled);
  EXPECT_EQ(pairs(s.portRanges), (std::vector<std::pair<uint16_t, uint16_t>>{{6100, 6199}, {7709, 7709}}));
}

TEST_F(ConfigFileRead, LongLineIsReadInPiecesOf253Characters) {
  // 253 characters: a range followed by blanks, then the 47 characters that
  // make the line 300 long, which begin with a key of their own.
  std::string first = "p2p.server.port=6100,6199";
  // The range takes 25 characters and 228 blanks fill the piece up to 253; blanks after the second
  // number do not change the range.
  first.resize(kConfigPieceChars, ' ');
  std::string rest = "p2p.proxy.port=7001";
  // Pads the 19 characters of the key and value to 47. The number ends at the first "x", so the
  // port is still 7001.
  rest.resize(300 - kConfigPieceChars, 'x');
  ASSERT_EQ((first + rest).size(), 300u);
  write(first + rest + "\np2p.udp.enablemutlicast=false\n");

  LibrarySettings s;
  ASSERT_TRUE(readConfigFile(path_.c_str(), s));
  EXPECT_EQ(pairs(s.portRanges), (std::vector<std::pair<uint16_t, uint16_t>>{{6100, 6199}}));
  EXPECT_EQ(s.proxyPort, 7001);
  EXPECT_FALSE(s.multicastEnabled);  // the line after the long one is read whole
}

TEST_F(ConfigFileRead, WarningsNameTheFileLine) {
  // Fills exactly one piece with a logging key, which is ignored silently. The misspelled
  // multicast key that follows on the same file line therefore starts the second piece and is
  // judged on its own.
  std::string longLine = "log4j.appender.A1.File=";
  longLine.resize(kConfigPieceChars, 'x');
  write("# settings\n"
        "p2p.server.port=6199,6100\n" +
        longLine + "p2p.udp.enablemulticast=false\n"
        "p2p.proxy.port=70000\n");
  vtest::LogCapture log;
  LibrarySettings s;
  ASSERT_TRUE(readConfigFile(path_.c_str(), s));
  EXPECT_EQ(log.lines(vlog::Level::Warn, ""),
            (std::vector<std::string>{
                "parseConfigLine\trange low above high, no port matches it: 6199,6100\tline=2\t"
                "text=p2p.server.port=6199,6100",
                "parseConfigLine\tunknown key, ignored\tline=3\ttext=p2p.udp.enablemulticast=false",
                "parseConfigLine\tport out of range, cut to 16 bits: 4464\tline=4\ttext=p2p.proxy.port=70000"}));
  // A warning does not mean the value was dropped: the reversed range is stored as written and the
  // port as its low 16 bits.
  EXPECT_EQ(pairs(s.portRanges), (std::vector<std::pair<uint16_t, uint16_t>>{{6199, 6100}}));
  EXPECT_EQ(s.proxyPort, 4464);
}

TEST_F(ConfigFileRead, PieceBoundaryCutsAKey) {
  // The key starts two characters before the boundary: the first piece is a
  // comment and the second begins with "p.proxy.port", which matches nothing.
  std::string line(kConfigPieceChars - 2, '#');
  // After 251 "#" characters only "p2" fits into the first piece.
  line += "p2p.proxy.port=7002";
  write(line + "\n");
  LibrarySettings s;
  ASSERT_TRUE(readConfigFile(path_.c_str(), s));
  EXPECT_EQ(s.proxyPort, 0);
}

TEST_F(ConfigFileRead, AppendsToWhatTheSettingsHold) {
  write("p2p.server.port=7000,7100\np2p.udp.enablemutlicast=true\n");
  LibrarySettings s;
  // The file has no port key, so this value must survive the read.
  s.proxyPort = 5000;
  // Set against the default on purpose. With a fresh object, "true" in the file would look the
  // same whether it was stored or ignored.
  s.multicastEnabled = false;
  // Has to come out first, with the file's range added behind it.
  s.portRanges.push_back(PortRange{6100, 6199});
  ASSERT_TRUE(readConfigFile(path_.c_str(), s));
  EXPECT_EQ(s.proxyPort, 5000);
  EXPECT_FALSE(s.multicastEnabled);  // nothing switches it back on
  EXPECT_EQ(pairs(s.portRanges), (std::vector<std::pair<uint16_t, uint16_t>>{{6100, 6199}, {7000, 7100}}));
}

TEST_F(ConfigFileRead, MissingFileLeavesTheSettings) {
  // Removes the file that SetUp created, so the open itself fails.
  std::remove(path_.c_str());
  LibrarySettings s;
  // Values other than the defaults, so that a failed read which reset the settings would be
  // noticed.
  s.proxyPort = 5000;
  s.multicastEnabled = false;
  s.portRanges.push_back(PortRange{1, 2});
  EXPECT_FALSE(readConfigFile(path_.c_str(), s));
  EXPECT_EQ(s.proxyPort, 5000);
  EXPECT_FALSE(s.multicastEnabled);
  EXPECT_EQ(pairs(s.portRanges), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 2}}));
}

}  // namespace
