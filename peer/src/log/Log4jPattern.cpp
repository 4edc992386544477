/*
 * Compiles log4j layout and date patterns into lists of items once, then renders records from
 * those lists without parsing again. The Log4jPattern constructor splits its text into literal
 * runs and conversions and builds a Log4jDateFormat for each %d. format walks the items in order,
 * has render produce each value and applies the widths. Letters that mean nothing here are written
 * as they stand, and an unknown conversion also adds a line to problems_. Formatting appends to
 * the caller's string and doesn't clear it.
 */
#include "log/Log4jPattern.h"

#include <cctype>
#include <cstdlib>

#include "log/Log4jConfig.h"

namespace vlog {
namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// minDigits only pads and never cuts: 7 with three digits gives 007, while 2024 with one digit
// stays 2024.
void appendNumber(std::string& out, long value, int minDigits) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < minDigits) out.append(static_cast<std::size_t>(minDigits) - digits.size(), '0');
  out += digits;
}

// Four or more letters ask for the full name, fewer for its first three characters, which every
// name in both tables has.
void appendName(std::string& out, const char* name, int count) {
  if (count >= 4) out += name;
  else out.append(name, 3);
}

// The names match in exact case only; any other text is taken as a pattern itself.
std::string namedFormat(const std::string& pattern) {
  if (pattern == "ISO8601") return "yyyy-MM-dd HH:mm:ss,SSS";
  if (pattern == "ABSOLUTE") return "HH:mm:ss,SSS";
  if (pattern == "DATE") return "dd MMM yyyy HH:mm:ss,SSS";
  return pattern;
}

}  // namespace

Log4jDateFormat::Log4jDateFormat(const std::string& given) {
  const std::string pattern = namedFormat(given);
  std::string literal;
  // Must run before a letter field is added and once at the end, or literal text would land in the
  // wrong place or be lost. The letter 0 marks such text.
  auto flush = [this, &literal]() {
    if (!literal.empty()) fields_.push_back(Field{0, 0, literal});
    literal.clear();
  };
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'') {
      // Two quotes in a row outside quoted text stand for one quote and don't open a quoted part.
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        literal += '\'';
        i += 2;
        continue;
      }
      // Quoted text up to the closing quote; '' inside stands for a quote.
      for (++i; i < pattern.size(); ++i) {
        if (pattern[i] == '\'') {
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            literal += '\'';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        literal += pattern[i];
      }
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      // A run of one letter makes one field with its length as the count, so yyyy-MM-dd gives y 4,
      // M 2 and d 2 with two literal dashes between them.
      std::size_t j = i;
      while (j < pattern.size() && pattern[j] == c) ++j;
      flush();
      fields_.push_back(Field{c, static_cast<int>(j - i), std::string()});
      i = j;
      continue;
    }
    literal += c;
    ++i;
  }
  flush();
}

void Log4jDateFormat::format(const std::tm& t, int millis, long utcOffsetMinutes, std::string& out) const {
  for (const Field& f : fields_) {
    switch (f.letter) {
      case 0: out += f.text; break;
      case 'y':
        // Exactly two letters give the last two digits, 24 for 2024; other counts write the full
        // year.
        if (f.count == 2) appendNumber(out, (t.tm_year + 1900) % 100, 2);
        else appendNumber(out, t.tm_year + 1900, f.count);
        break;
      case 'M':
        // The remainder keeps the index inside the table for any month that isn't negative.
        if (f.count >= 3) appendName(out, kMonths[t.tm_mon % 12], f.count);
        else appendNumber(out, t.tm_mon + 1, f.count);
        break;
      case 'd': appendNumber(out, t.tm_mday, f.count); break;
      case 'D': appendNumber(out, t.tm_yday + 1, f.count); break;
      case 'H': appendNumber(out, t.tm_hour, f.count); break;
      // The four hour letters differ at the edges: midnight is 0 for H and K, 24 for k and 12 for
      // h, and noon is 12 for H, k and h but 0 for K.
      case 'k': appendNumber(out, t.tm_hour == 0 ? 24 : t.tm_hour, f.count); break;
      case 'K': appendNumber(out, t.tm_hour % 12, f.count); break;
      case 'h': appendNumber(out, t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12, f.count); break;
      case 'm': appendNumber(out, t.tm_min, f.count); break;
      case 's': appendNumber(out, t.tm_sec, f.count); break;
      case 'S': appendNumber(out, millis, f.count); break;
      case 'E': appendName(out, kDays[t.tm_wday % 7], f.count); break;
      case 'a': out += t.tm_hour < 12 ? "AM" : "PM"; break;
      case 'Z':
      case 'z': {
        // Split by magnitude, because the remainder of a negative number would carry its own sign:
        // -330 minutes gives -0530.
        const long offset = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
        out += utcOffsetMinutes < 0 ? '-' : '+';
        appendNumber(out, offset / 60, 2);
        appendNumber(out, offset % 60, 2);
        break;
      }
      default: out.append(static_cast<std::size_t>(f.count), f.letter); break;
    }
  }
}

Log4jPattern::Log4jPattern(const std::string& pattern, const char* newline) : newline_(newline) {
  std::string literal;
  auto flushLiteral = [this, &literal]() {
    if (literal.empty()) return;
    Item item;
    item.text = literal;
    items_.push_back(item);
    literal.clear();
  };
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      literal += pattern[i++];
      continue;
    }
    // Remembered so that a conversion which turns out cut off or unknown can be written back
    // exactly as given.
    const std::size_t start = i++;
    if (i < pattern.size() && pattern[i] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    Item item;
    if (i < pattern.size() && pattern[i] == '-') {
      item.leftAlign = true;
      ++i;
    }
    // Reading stops once the width reaches 10000, so it stays below 100000 however many digits
    // follow, and so does the padding.
    while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])) && item.minWidth < 10000)
      item.minWidth = item.minWidth * 10 + static_cast<std::size_t>(pattern[i++] - '0');
    if (i < pattern.size() && pattern[i] == '.') {
      ++i;
      while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])) && item.maxWidth < 10000)
        item.maxWidth = item.maxWidth * 10 + static_cast<std::size_t>(pattern[i++] - '0');
    }
    // The pattern ends inside a conversion, as in "%-5"; the piece stays as text.
    if (i >= pattern.size()) {
      literal += pattern.substr(start);
      break;
    }
    const char conversion = pattern[i++];
    std::string option;
    bool hasOption = false;
    // Braces are taken off after any letter, so those of %c{2} don't show up in the output, though
    // only %d uses the content. Without a closing brace they remain text.
    if (i < pattern.size() && pattern[i] == '{') {
      const std::size_t close = pattern.find('}', i);
      if (close != std::string::npos) {
        option = pattern.substr(i + 1, close - i - 1);
        hasOption = true;
        i = close + 1;
      }
    }
    switch (conversion) {
      // Puts exactly one format in the item, which render relies on when it calls front().
      case 'd': item.kind = Kind::Date; item.date.emplace_back(hasOption ? option : "ISO8601"); break;
      case 'p': item.kind = Kind::Level; break;
      case 'c': item.kind = Kind::Logger; break;
      case 'm': item.kind = Kind::Message; break;
      case 'n': item.kind = Kind::Newline; break;
      case 't': item.kind = Kind::Thread; break;
      case 'F': item.kind = Kind::File; break;
      case 'L': item.kind = Kind::Line; break;
      case 'M': item.kind = Kind::Method; break;
      case 'C': item.kind = Kind::Class; break;
      case 'l': item.kind = Kind::Location; break;
      case 'r': item.kind = Kind::Elapsed; break;
      case 'x':
      case 'X': item.kind = Kind::Empty; break;  // no diagnostic contexts here
      default:
        problems_.push_back(std::string("unknown conversion %") + conversion + " in pattern \"" + pattern +
                            "\" written as it is");
        // Joins the pending literal with its widths and option, and the continue skips the push
        // below, so no item is made for it.
        literal += pattern.substr(start, i - start);
        continue;
    }
    // The text before the conversion has to become an item first to keep the order of the pattern.
    flushLiteral();
    items_.push_back(item);
  }
  flushLiteral();
}

std::string Log4jPattern::methodName(const char* function) {
  std::string s = function ? function : "";
  // The arguments go first, since they can hold :: and blanks of their own. "void
  // vlog::Foo::bar(int)" gives bar, and "int main()" has no :: and gives the part after the blank,
  // main.
  const std::string::size_type paren = s.find('(');
  if (paren != std::string::npos) s.erase(paren);
  const std::string::size_type colons = s.rfind("::");
  if (colons != std::string::npos) return s.substr(colons + 2);
  const std::string::size_type space = s.rfind(' ');
  return space == std::string::npos ? s : s.substr(space + 1);
}

std::string Log4jPattern::className(const char* function) {
  std::string s = function ? function : "";
  const std::string::size_type paren = s.find('(');
  if (paren != std::string::npos) s.erase(paren);
  const std::string::size_type colons = s.rfind("::");
  if (colons == std::string::npos) return std::string();
  // The method name is cut before the search for a blank, which then drops the return type: "void
  // vlog::Foo::bar(int)" gives vlog::Foo. A name without :: gives an empty string.
  s.erase(colons);
  const std::string::size_type space = s.rfind(' ');
  return space == std::string::npos ? s : s.substr(space + 1);
}

// Appends the bare value without widths; a null message, file or function adds nothing for its
// part.
void Log4jPattern::render(const Item& item, const LogRecordView& r, std::string& out) const {
  switch (item.kind) {
    case Kind::Literal: out += item.text; break;
    case Kind::Date: item.date.front().format(r.localTime, r.millis, r.utcOffsetMinutes, out); break;
    case Kind::Level: out += levelName(r.level); break;
    case Kind::Logger: out += "root"; break;
    case Kind::Message: if (r.message) out += *r.message; break;
    case Kind::Newline: out += newline_; break;
    case Kind::Thread: out += r.thread; break;
    case Kind::File: out += r.file ? r.file : ""; break;
    case Kind::Line: out += std::to_string(r.line); break;
    case Kind::Method: out += methodName(r.function); break;
    case Kind::Class: out += className(r.function); break;
    case Kind::Location:
      out += r.file ? r.file : "";
      out += '(' + std::to_string(r.line) + ')';
      break;
    case Kind::Elapsed: out += std::to_string(r.elapsedMs); break;
    case Kind::Empty: break;
  }
}

void Log4jPattern::format(const LogRecordView& record, std::string& out) const {
  for (const Item& item : items_) {
    // Without widths the value goes straight to out, which saves the temporary string. A maxWidth
    // of 0 means no limit.
    if (item.kind == Kind::Literal || (item.minWidth == 0 && item.maxWidth == 0)) {
      render(item, record, out);
      continue;
    }
    // Built apart from out, because the widths must be measured on this value alone.
    std::string field;
    render(item, record, field);
    // Cuts from the front and keeps the end: with a limit of 5, "ThreadPool-12" becomes "ol-12".
    if (item.maxWidth > 0 && field.size() > item.maxWidth) field.erase(0, field.size() - item.maxWidth);
    // Pads after the cut, on the right for a minus sign: %-5p turns INFO into "INFO ", and %5p
    // puts the blank in front.
    if (field.size() < item.minWidth) {
      const std::size_t pad = item.minWidth - field.size();
      if (item.leftAlign) field.append(pad, ' ');
      else field.insert(0, pad, ' ');
    }
    out += field;
  }
}

}  // namespace vlog
