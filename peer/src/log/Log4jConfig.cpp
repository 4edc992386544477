/*
 * Turns properties text into key/value pairs, and those into a plain description of the root
 * logger and its appenders. Physical lines are joined into logical ones, split and unescaped;
 * repeated keys then collapse to their last value, and the log4j ones are substituted by a single
 * Substituter per call, so that all values draw on one work budget. interpretLog4j gathers the
 * appender keys by name before it reads the root logger's list, because the file may define an
 * appender before or after naming it. A log4j key or value it can't use adds a problem line, and
 * the reading goes on.
 */
#include "log/Log4jConfig.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "wire/TextEncoding.h"

namespace vlog {
namespace {

const std::string kPrefix = "log4j.";
const std::string kAppenderPrefix = "log4j.appender.";
const std::string kClassPackage = "org.apache.log4j.";

// The cast to unsigned char is needed because std::tolower is undefined for the negative values a
// plain char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  // The form feed counts as blank too. A string of blanks alone gives npos here, which substr
  // would answer with an exception.
  const std::string::size_type begin = s.find_first_not_of(" \t\r\n\f");
  if (begin == std::string::npos) return std::string();
  const std::string::size_type end = s.find_last_not_of(" \t\r\n\f");
  return s.substr(begin, end - begin + 1);
}

// A string shorter than the prefix simply compares unequal, so callers need no length check.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Writes level only on a match, so a caller's default survives a false return.
bool parseLevel(const std::string& text, Log4jLevel& level) {
  static const std::pair<const char*, Log4jLevel> kLevels[] = {
      {"all", Log4jLevel::All},   {"trace", Log4jLevel::Trace}, {"debug", Log4jLevel::Debug},
      {"info", Log4jLevel::Info}, {"warn", Log4jLevel::Warn},   {"error", Log4jLevel::Error},
      {"fatal", Log4jLevel::Fatal}, {"off", Log4jLevel::Off}};
  const std::string name = lower(trim(text));
  for (const auto& entry : kLevels) {
    if (name == entry.first) {
      level = entry.second;
      return true;
    }
  }
  return false;
}

// Accepts just the words true and false, in any case; "yes" or "1" returns false and leaves value
// untouched.
bool parseBool(const std::string& text, bool& value) {
  const std::string v = lower(trim(text));
  if (v == "true") value = true;
  else if (v == "false") value = false;
  else return false;
  return true;
}

bool parseInt(const std::string& text, int& value) {
  const std::string v = trim(text);
  if (v.empty()) return false;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  // strtol stops at the first character it can't use, so text left over, as in "10x" or "x", fails
  // here, as does a result outside plus or minus 2147483647.
  if (*end != '\0' || n < -0x7FFFFFFFL || n > 0x7FFFFFFFL) return false;
  value = static_cast<int>(n);
  return true;
}

// Class names are taken with or without log4j's package, in any case.
std::string shortClassName(const std::string& value) {
  std::string name = trim(value);
  // Lowering keeps the length, so a prefix found in the lowered copy can be cut from the original:
  // org.apache.log4j.FileAppender ends up as fileappender.
  if (lower(name).compare(0, kClassPackage.size(), kClassPackage) == 0) name = name.substr(kClassPackage.size());
  return lower(name);
}

// ${name}: the environment variable, else the property of that name, else
// nothing. Replacements are substituted again, to a bounded depth. References
// can multiply (a value naming another twice, that one naming a third twice,
// ...), so the text is bounded too: kMaxValueBytes of result per value, and
// kMaxWorkBytes of text read and written for all values of one file. A value
// that would pass either bound is refused with a problem line.
class Substituter {
 public:
  static constexpr std::size_t kMaxValueBytes = 64 * 1024;
  static constexpr std::size_t kMaxWorkBytes = 4 * 1024 * 1024;

  // refused ends the problem line of a value that passes a bound ("kept
  // unexpanded", or what the caller does with it instead).
  Substituter(const std::map<std::string, std::string>& props, std::vector<std::string>& problems,
              const char* refused)
      : props_(props), problems_(problems), refused_(refused) {}

  // False (out undefined) when a bound is passed; the problem is reported.
  bool apply(const std::string& key, const std::string& value, std::string& out) {
    // Cleared before value is read, so value and out must not be the same string.
    out.clear();
    // A value without ${ bypasses both bounds: it isn't charged to the work, and it comes back
    // whole even if it is longer than kMaxValueBytes or the budget is already used up.
    if (value.find("${") == std::string::npos) {
      out = value;
      return true;
    }
    Pass pass{key};
    if (expand(value, 0, pass, out)) return true;
    // expand fails for two reasons and only spend sets this flag, so when it is unset the result
    // outgrew kMaxValueBytes.
    if (pass.overWork)
      problems_.push_back("substitutions in the file pass " + std::to_string(kMaxWorkBytes) + " bytes at the value of " +
                          key + "; " + refused_);
    else
      problems_.push_back("the value of " + key + " would pass " + std::to_string(kMaxValueBytes) +
                          " bytes with its substitutions; " + refused_);
    return false;
  }

 private:
  // This ends cycles but doesn't limit size by itself: with ten references in each value the text
  // still grows tenfold per level, which is what the byte bounds stop.
  static constexpr int kMaxDepth = 8;

  // One top-level value being substituted.
  struct Pass {
    const std::string& key;
    // Kept per top-level value, so a broken text that is pulled in several times gives one problem
    // line.
    bool unterminatedReported = false;
    bool overWork = false;
  };

  bool spend(std::size_t bytes, Pass& pass) {
    // Written as a subtraction so that nothing can wrap; work_ stays at or below the bound, so the
    // difference can't go negative.
    if (bytes > kMaxWorkBytes - work_) {
      // Marks the budget as used up, so every later value with a reference is refused at once,
      // even a short one that would still have fitted.
      work_ = kMaxWorkBytes;
      pass.overWork = true;
      return false;
    }
    work_ += bytes;
    return true;
  }

  // Appends value with its references substituted to out; false when a bound
  // is passed.
  bool expand(const std::string& value, int depth, Pass& pass, std::string& out) {
    // Charged before the scan, so text that is over the budget isn't even read.
    if (!spend(value.size(), pass)) return false;
    std::string::size_type pos = 0;
    for (;;) {
      const std::string::size_type open = value.find("${", pos);
      if (open == std::string::npos) break;
      // The first } ends the name, so references don't nest: ${a${b}} looks up the name a${b and
      // leaves the last } as text.
      const std::string::size_type close = value.find('}', open + 2);
      if (close == std::string::npos) {
        if (!pass.unterminatedReported)
          problems_.push_back("unterminated ${ in the value of " + pass.key + " kept as it is");
        pass.unterminatedReported = true;
        break;
      }
      out.append(value, pos, open - pos);
      const std::string name = value.substr(open + 2, close - open - 2);
      std::string replacement;
      // A variable that is set but empty still wins over the property. An empty name is not passed
      // to getenv and is looked up in the properties alone.
      if (const char* env = name.empty() ? nullptr : std::getenv(name.c_str())) {
        replacement = env;
      } else {
        auto it = props_.find(name);
        if (it != props_.end()) replacement = it->second;
      }
      if (depth < kMaxDepth) {
        // The nested call appends to the same out, so the size check below sees the whole result
        // so far and not just this piece.
        if (!expand(replacement, depth + 1, pass, out)) return false;
      } else {
        // At the deepest level the replacement goes in as it is, with any ${ it holds. That is how
        // a cycle ends: a=${a} is expanded at depths 0 to 8 and comes out as ${a} again.
        if (!spend(replacement.size(), pass)) return false;
        out += replacement;
      }
      // Checked after each reference to stop growth early; the check on return covers the text
      // after the last one.
      if (out.size() > kMaxValueBytes) return false;
      pos = close + 1;
    }
    // pos is just past the last reference that was replaced, so this also copies an unterminated
    // ${ and all that follows it.
    out.append(value, pos, std::string::npos);
    return out.size() <= kMaxValueBytes;
  }

  // Held by reference, so the map and the problem list must outlive this object.
  const std::map<std::string, std::string>& props_;
  std::vector<std::string>& problems_;
  const char* const refused_;
  // Not reset between values, which is what makes kMaxWorkBytes a bound on the whole property
  // list.
  std::size_t work_ = 0;
};

// Runs on a key or value after the split. A backslash before an ordinary character is dropped, so
// \: gives a colon, while a single one at the very end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::string::size_type i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        uint32_t cp = 0;
        std::string::size_type j = i + 1;
        for (; j < s.size() && j < i + 5 && hexDigit(s[j]) >= 0; ++j)
          cp = cp * 16 + static_cast<uint32_t>(hexDigit(s[j]));
        if (j == i + 5) {
          appendUtf8(out, cp);
          i = j - 1;
        } else {
          out += 'u';
        }
        break;
      }
      default: out += c; break;
    }
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Odd number of backslashes at the end: the line goes on.
bool continues(const std::string& line) {
  // An even run is made of escaped backslashes and ends the line: two at the end don't continue
  // it, one or three do.
  std::string::size_type n = 0;
  for (std::string::size_type i = line.size(); i > 0 && line[i - 1] == '\\'; --i) ++n;
  return n % 2 == 1;
}

// Expects a line without leading blanks, as parseProperties passes it; a blank in front would end
// the key at once and leave it empty.
void splitLogicalLine(const std::string& line, PropertyList& out) {
  std::string::size_type i = 0;
  std::string key;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    // Escape pairs enter the key undecoded, so an escaped separator doesn't end it. For a\=b=c the
    // key is read as a\=b, which unescape then turns into a=b, and the value is c.
    if (c == '\\' && i + 1 < line.size()) {
      key += c;
      key += line[++i];
      continue;
    }
    if (c == '=' || c == ':' || isBlank(c)) break;
    key += c;
  }
  while (i < line.size() && isBlank(line[i])) ++i;
  // One separator at most is taken, so k==v has the value =v. A key on its own gets an empty
  // value.
  if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
  while (i < line.size() && isBlank(line[i])) ++i;
  out.emplace_back(unescape(key), unescape(line.substr(i)));
}

// The last value of each key, and the keys in the order they first appear.
void lastValues(const PropertyList& properties, std::map<std::string, std::string>& props,
                std::vector<std::string>& order) {
  for (const auto& kv : properties) {
    // Must come before the assignment, which makes the key present. The list a=1, b=2, a=3 gives a
    // the value 3 and the order a, b.
    if (props.find(kv.first) == props.end()) order.push_back(kv.first);
    props[kv.first] = kv.second;
  }
}

struct AppenderKeys {
  std::string className;
  // Tells a missing class key from one that is present with an empty value.
  bool hasClass = false;
  std::map<std::string, std::pair<std::string, std::string>> options;  // lower name -> (key, value)
};

// Adds the appender only when it is usable: a missing or unsupported class, or a file kind without
// a file, costs the whole appender, whereas a bad option costs just that option.
void setUp(const std::string& name, const AppenderKeys& keys, Log4jConfig& config) {
  auto report = [&config](const std::string& text) { config.problems.push_back(text); };
  if (!keys.hasClass) {
    report("no appender named " + name + " (key log4j.appender." + name + " missing); skipped");
    return;
  }
  Log4jAppender a;
  a.name = name;
  const std::string cls = shortClassName(keys.className);
  if (cls == "consoleappender") a.kind = Log4jAppender::Kind::Console;
  else if (cls == "fileappender") a.kind = Log4jAppender::Kind::File;
  else if (cls == "rollingfileappender") a.kind = Log4jAppender::Kind::RollingFile;
  else if (cls == "dailyrollingfileappender") a.kind = Log4jAppender::Kind::DailyRollingFile;
  else {
    report("appender class " + trim(keys.className) + " of " + name + " not supported; skipped");
    return;
  }
  const bool isFile = a.kind != Log4jAppender::Kind::Console;

  // The map is sorted, so layout comes before layout.conversionpattern and an explicit pattern
  // replaces the one a layout class has set, whatever their order in the file.
  for (const auto& entry : keys.options) {
    const std::string& option = entry.first;
    const std::string& key = entry.second.first;
    const std::string& value = entry.second.second;
    bool ok = true;
    // Options are matched together with the appender's kind, so MaxFileSize on a plain
    // FileAppender falls through to the last branch and is reported as unknown, not as a bad
    // value.
    bool known = true;
    if (option == "threshold") {
      ok = parseLevel(value, a.threshold);
    } else if (option == "layout") {
      const std::string layout = shortClassName(value);
      if (layout == "patternlayout") {
        // The pattern is its own key; the default stays until then.
      } else if (layout == "simplelayout") {
        a.pattern = "%p - %m%n";
      } else if (layout == "ttcclayout") {
        a.pattern = "%r [%t] %p %c %x - %m%n";
      } else {
        report("layout " + trim(value) + " of " + name + " not supported; " + a.pattern + " used");
      }
    } else if (option == "layout.conversionpattern") {
      // Not trimmed, since blanks at the end of a pattern are part of the output.
      a.pattern = value;
    } else if (option == "target" && !isFile) {
      const std::string target = lower(trim(value));
      if (target == "system.err") a.toStderr = true;
      else if (target != "system.out") ok = false;
    } else if (option == "file" && isFile) {
      a.file = trim(value);
    } else if (option == "append" && isFile) {
      ok = parseBool(value, a.append);
    } else if (option == "immediateflush") {
      ok = parseBool(value, a.immediateFlush);
    } else if (option == "maxfilesize" && a.kind == Log4jAppender::Kind::RollingFile) {
      ok = parseFileSize(value, a.maxFileSize);
    } else if (option == "maxbackupindex" && a.kind == Log4jAppender::Kind::RollingFile) {
      ok = parseInt(value, a.maxBackupIndex);
    } else if (option == "datepattern" && a.kind == Log4jAppender::Kind::DailyRollingFile) {
      a.datePattern = value;
    } else {
      known = false;
    }
    if (!known) report("unknown key " + key + " skipped");
    else if (!ok) report("bad value \"" + value + "\" of " + key + " skipped");
  }

  // Can only be judged after the loop; a File of nothing but blanks was trimmed to empty and
  // counts as missing.
  if (isFile && a.file.empty()) {
    report("appender " + name + " has no File; skipped");
    return;
  }
  config.appenders.push_back(a);
}

}  // namespace

bool passesThreshold(Level level, Log4jLevel threshold) {
  Log4jLevel as = Log4jLevel::Debug;
  switch (level) {
    case Level::Fatal: as = Log4jLevel::Fatal; break;
    case Level::Warn: as = Log4jLevel::Warn; break;
    case Level::Info: as = Log4jLevel::Info; break;
    case Level::Debug: as = Log4jLevel::Debug; break;
  }
  // Relies on Log4jLevel being declared from least to most severe: Warn passes a threshold of
  // Info, Debug does not.
  return threshold != Log4jLevel::Off && as >= threshold;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Fatal: return "FATAL";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: break;
  }
  return "DEBUG";
}

bool parseFileSize(const std::string& text, uint64_t& size) {
  std::string v = lower(trim(text));
  uint64_t multiplier = 1;
  const std::pair<const char*, uint64_t> kSuffixes[] = {
      {"kb", 1024u}, {"mb", 1024u * 1024u}, {"gb", 1024u * 1024u * 1024u}};
  for (const auto& s : kSuffixes) {
    const std::string suffix = s.first;
    // Something must stand before the suffix, so "kb" alone is left whole and fails the digit test
    // below.
    if (v.size() > suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0) {
      multiplier = s.second;
      // The second trim allows a gap, so "10 MB" becomes 10 times 1048576, which is 10485760.
      v = trim(v.substr(0, v.size() - suffix.size()));
      break;
    }
  }
  // Digits alone, and twelve at most, keep std::stoull from throwing and rule out a sign.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 12) return false;
  const uint64_t count = std::stoull(v);
  // Twelve digits times a gigabyte can pass 64 bits: such a size is refused
  // rather than wrapped to some small one.
  if (count > UINT64_MAX / multiplier) return false;
  size = count * multiplier;
  return true;
}

PropertyList parseProperties(const std::string& text) {
  PropertyList out;
  std::string logical;
  bool inLogical = false;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    std::string::size_type end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // A CR LF pair is one line end; either character alone is one too.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++pos;

    std::string::size_type first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    line.erase(0, first);
    // Comments and blank lines are recognised only where a logical line starts. After a
    // continuation, a # is ordinary text and an empty line ends the entry.
    if (!inLogical) {
      if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    }
    if (continues(line)) {
      // Removes just the backslash that continues the line; any before it form escape pairs for
      // unescape.
      line.pop_back();
      logical += line;
      inLogical = true;
      continue;
    }
    logical += line;
    inLogical = false;
    splitLogicalLine(logical, out);
    logical.clear();
  }
  // Text that stops right after a continuation still yields its entry.
  if (inLogical && !logical.empty()) splitLogicalLine(logical, out);
  return out;
}

PropertyList substituteLog4jValues(const PropertyList& properties, std::vector<std::string>& problems) {
  std::map<std::string, std::string> props;
  std::vector<std::string> order;
  lastValues(properties, props, order);
  Substituter subst(props, problems, "skipped");
  PropertyList out;
  std::string value;
  // The filter applies to the keys returned, not to props, so a log4j value can refer to a
  // property without the prefix.
  for (const std::string& key : order)
    if (startsWith(key, kPrefix) && subst.apply(key, props[key], value)) out.emplace_back(key, value);
  return out;
}

Log4jConfig interpretLog4j(const PropertyList& properties) {
  Log4jConfig config;
  std::map<std::string, std::string> props;
  std::vector<std::string> order;
  lastValues(properties, props, order);
  Substituter subst(props, config.problems, "kept unexpanded");

  std::string rootValue;
  bool rootGiven = false;
  std::map<std::string, AppenderKeys> appenderKeys;
  std::vector<std::string> unknown;
  for (const std::string& key : order) {
    if (!startsWith(key, kPrefix)) continue;  // the library's own keys, or none of ours
    std::string value;
    // A refused value leaves partial text behind, so the raw one is taken again.
    if (!subst.apply(key, props[key], value)) value = props[key];
    if (key == "log4j.rootLogger" || key == "log4j.rootCategory") {
      // log4j reads the first of the two that is present.
      if (!rootGiven || key == "log4j.rootLogger") rootValue = value;
      rootGiven = true;
    } else if (key == "log4j.threshold") {
      if (!parseLevel(value, config.threshold)) config.problems.push_back("bad value \"" + value + "\" of " + key + " skipped");
    } else if (startsWith(key, kAppenderPrefix) && key.size() > kAppenderPrefix.size()) {
      // log4j.appender.A1.layout.ConversionPattern is cut at the first dot after the prefix, into
      // the name A1 and the option layout.conversionpattern. Without a dot the whole rest is the
      // name and the value is its class.
      const std::string rest = key.substr(kAppenderPrefix.size());
      const std::string::size_type dot = rest.find('.');
      AppenderKeys& a = appenderKeys[rest.substr(0, dot)];
      if (dot == std::string::npos) {
        a.className = value;
        a.hasClass = true;
      } else {
        // Keys that differ only in case after the name share one entry, and the one that first
        // appears later wins. The original spelling is kept for the problem lines.
        a.options[lower(rest.substr(dot + 1))] = std::make_pair(key, value);
      }
    } else {
      unknown.push_back(key);
    }
  }
  for (const std::string& key : unknown) config.problems.push_back("unknown key " + key + " skipped");

  // With no root key nothing names an appender, so the gathered appender keys are dropped without
  // being checked.
  if (!rootGiven) return config;
  // "LEVEL, A1, A2": an empty level leaves the root's level as it is.
  std::vector<std::string> names;
  std::string::size_type pos = 0;
  for (;;) {
    const std::string::size_type comma = rootValue.find(',', pos);
    // "INFO, A1, A2" gives INFO, A1 and A2. Even an empty value yields one empty entry, so front()
    // below has something to return.
    names.push_back(trim(rootValue.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  const std::string levelText = names.front();
  names.erase(names.begin());
  if (!levelText.empty() && !parseLevel(levelText, config.rootLevel)) {
    config.problems.push_back("unknown level \"" + levelText + "\" of the root logger; DEBUG used");
    config.rootLevel = Log4jLevel::Debug;
  }
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // An appender named twice is set up once, at its first place.
    bool duplicate = false;
    for (const std::string& s : seen) duplicate = duplicate || s == name;
    if (duplicate) continue;
    seen.push_back(name);
    // For a name without keys, operator[] creates an empty entry whose hasClass is false, and
    // setUp reports it.
    setUp(name, appenderKeys[name], config);
  }
  return config;
}

}  // namespace vlog
