/*
 * Reads "key=value" text into LibrarySettings, changing a setting only where a line gives a usable
 * value, so the caller's defaults stand for the rest. readConfigFile feeds the file piece by piece
 * to parseConfigLine, which cuts out key and value, has lineWarning judge them for the log, and
 * then stores the value itself. Judging and storing read the value separately, so a change to the
 * rules of one must be repeated in the other. Keys, and the words true and false, match by prefix
 * and in exact case.
 */
#include "config/ConfigFile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "log/Log.h"

namespace {

const char kProxyPortKey[] = "p2p.proxy.port";
const char kMulticastKey[] = "p2p.udp.enablemutlicast";
const char kServerPortKey[] = "p2p.server.port";
const char kFastRepairKey[] = "p2p.data.fastrepair";

// A string shorter than the prefix compares unequal. Matching the start only also lets a key keep
// the blanks written before its '='.
bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

/// How a number field reads: what atoiLike makes of it, and what it says.
struct NumberText {
  int32_t value = 0;
  bool digits = false;  // at least one digit where atoiLike reads
  bool junk = false;    // something else than blanks after the digits
  bool wide = false;    // the number written is beyond 16 bits
};

NumberText readNumber(const char* text);

/// The WARN line of a library key whose line is skipped or changed.
void warnLine(unsigned lineNumber, const std::string& reason, const char* line) {
  // Cuts the text at the line end, so that the log entry stays on one line. Line number 0 leaves
  // the number out.
  const char* end = line;
  while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
  LOG_WARN("parseConfigLine" << "\t" << reason << (lineNumber > 0 ? "\tline=" + std::to_string(lineNumber) : "")
                             << "\ttext=" << std::string(line, end));
}

/// A key the reader takes for one of the library's: it begins with "p2p.",
/// in any case, after blanks.
bool looksLikeLibraryKey(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  const char prefix[] = "p2p.";
  // The bound leaves out the array's terminating zero. Setting bit 0x20 lowers letters and leaves
  // '2' and '.' unchanged, as they have it already.
  for (std::size_t i = 0; i + 1 < sizeof prefix; ++i)
    if (p[i] == '\0' || (p[i] | 0x20) != prefix[i]) return false;
  return true;
}

std::string portText(int32_t value) { return std::to_string(static_cast<uint16_t>(value)); }

}  // namespace

// Sums in unsigned arithmetic, where overflow wraps instead of being undefined: "4294967376" gives
// 80. Text without digits gives 0, which the callers reject as not above 0.
int32_t atoiLike(const char* text) {
  const char* p = text;
  while (isCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

NumberText readNumber(const char* text) {
  NumberText n;
  n.value = atoiLike(text);
  const char* p = text;
  while (isCSpace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  uint64_t exact = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n.digits = true;
    // Stops growing once past 16 bits, so a number of any length cannot overflow it; the loop
    // still walks the remaining digits, so that they do not count as junk.
    if (exact <= 0xFFFF) exact = exact * 10u + static_cast<uint64_t>(*p - '0');
  }
  n.wide = !negative && exact > 0xFFFF;
  while (*p == ' ' || *p == '\t') ++p;
  n.junk = n.digits && *p != '\0';
  return n;
}

bool isLibraryName(const std::string& key) {
  return startsWith(key, kProxyPortKey) || startsWith(key, kMulticastKey) || startsWith(key, kFastRepairKey) ||
         startsWith(key, kServerPortKey);
}

/// Why a line of a library key is skipped or read otherwise than it says;
/// empty when it is read as written. The reading itself is parseConfigLine's.
std::string lineWarning(const std::string& key, const std::string& value) {
  if (startsWith(key, kProxyPortKey)) {
    const NumberText n = readNumber(value.c_str());
    if (!n.digits) return "port not a number, skipped";
    // Wrapping can turn a large number negative: 3000000000 reads as -1294967296. The wide flag
    // keeps the reported reason true to what was written.
    if (n.value <= 0) return n.wide ? "port out of range, skipped" : "port not above 0, skipped";
    // For example, 70000 is reported, and stored, as 4464.
    if (n.wide) return "port out of range, cut to 16 bits: " + portText(n.value);
    if (n.junk) return "port not a number, read as " + portText(n.value);
    return "";
  }
  if (startsWith(key, kMulticastKey)) {
    if (startsWith(value, "false") || startsWith(value, "true")) return "";
    return "neither true nor false, read as true";
  }
  if (startsWith(key, kFastRepairKey)) {
    if (startsWith(value, "false") || startsWith(value, "true")) return "";
    return "neither true nor false, read as false";
  }
  if (startsWith(key, kServerPortKey)) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return "range without a comma, skipped";
    const NumberText low = readNumber(value.substr(0, comma).c_str());
    // With nothing after the comma this points at the terminating zero, so no digits are found and
    // the range is skipped.
    const NumberText high = readNumber(value.c_str() + comma + 1);
    if (!low.digits || !high.digits) return "range end not a number, skipped";
    if (low.value <= 0 || high.value <= 0)
      return low.wide || high.wide ? "range out of range, skipped" : "range end not above 0, skipped";
    const std::string got = portText(low.value) + "," + portText(high.value);
    std::string reason;
    if (low.wide || high.wide) reason = "range out of range, cut to 16 bits: " + got;
    else if (low.junk || high.junk) reason = "range not two numbers, read as " + got;
    // Compares the ends as they will be stored: "65000,70000" becomes 65000,4464 and gets both
    // reasons, joined by "; ". The range is still added.
    if (static_cast<uint16_t>(low.value) > static_cast<uint16_t>(high.value))
      reason += (reason.empty() ? "" : "; ") + std::string("range low above high, no port matches it: ") + got;
    return reason;
  }
  return "";
}

}  // namespace

void parseConfigLine(const char* line, LibrarySettings& settings, unsigned lineNumber) {
  const char* p = line;
  while (*p == ' ') ++p;
  if (*p == '\0' || *p == '#' || *p == '\r' || *p == '\n' || *p == '=') return;

  const char* eq = std::strchr(p, '=');
  if (!eq) {
    if (looksLikeLibraryKey(p)) warnLine(lineNumber, "no '=', skipped", line);
    return;
  }
  const std::string key(p, eq);
  // Catches keys such as "P2P.proxy.port", which pass the case-blind test but not the exact one.
  // Keys foreign to the library go on and match nothing, without a warning.
  if (looksLikeLibraryKey(p) && !isLibraryName(key)) {
    warnLine(lineNumber, "unknown key, ignored", line);
    return;
  }

  const char* v = eq + 1;
  while (*v == ' ') ++v;
  const char* end = v;
  while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
  // Since the value ends at '\r' or '\n', files with either line ending read alike, and a value of
  // spaces alone counts as none.
  if (end == v) {
    if (isLibraryName(key)) warnLine(lineNumber, "no value, skipped", line);
    return;
  }
  const std::string value(v, end);
  const std::string warning = lineWarning(key, value);
  // A warning does not end the parsing: a value that was cut or has trailing text is still stored
  // below.
  if (!warning.empty()) warnLine(lineNumber, warning, line);

  if (startsWith(key, kProxyPortKey)) {
    const int32_t port = atoiLike(value.c_str());
    if (port > 0) settings.proxyPort = static_cast<uint16_t>(port);
  } else if (startsWith(key, kMulticastKey)) {
    // Any other value leaves the setting as it was.
    if (startsWith(value, "false")) settings.multicastEnabled = false;
  } else if (startsWith(key, kFastRepairKey)) {
    if (startsWith(value, "true")) settings.fastRepair = true;
  } else if (startsWith(key, kServerPortKey)) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return;
    const int32_t low = atoiLike(value.substr(0, comma).c_str());
    const int32_t high = atoiLike(value.c_str() + comma + 1);
    // Ranges add up in file order, whereas for the proxy port the last usable line wins.
    if (low > 0 && high > 0)
      settings.portRanges.push_back(PortRange{static_cast<uint16_t>(low), static_cast<uint16_t>(high)});
  }
}

// Returns false only when the file cannot be opened, with the settings untouched.
bool readConfigFile(const char* path, LibrarySettings& settings) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buffer[kConfigPieceChars + 2];
  // The pieces of a long line share its number.
  unsigned lineNumber = 1;
  // fgets stores at most kConfigPieceChars characters and a terminating zero, which the buffer
  // holds. Each piece of a longer line is parsed as if it were a line of its own.
  while (std::fgets(buffer, static_cast<int>(kConfigPieceChars + 1), f)) {
    parseConfigLine(buffer, settings, lineNumber);
    if (std::strchr(buffer, '\n') != nullptr) ++lineNumber;
  }
  std::fclose(f);
  return true;
}
