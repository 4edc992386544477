/*
 * Turns the text of a .reg file into two maps, one from key path to values and one from key path
 * to stored types, and answers lookups from them. parse first brings the input to 8-bit text,
 * checks the header, then walks the lines while remembering the key being filled; parseData turns
 * the part after "=" into the bytes a registry read would give. Paths and names are folded to
 * lower case before they are stored or looked up, so both maps must only be given folded keys. A
 * new parse replaces the earlier content.
 */
#include "RegFile.h"

#include <cctype>
#include <cstdint>

#include "wire/TextEncoding.h"

namespace {

const char kHeaderV5[] = "Windows Registry Editor Version 5.00";
const char kHeaderV4[] = "REGEDIT4";

// UTF-16LE bytes (an odd last byte is dropped) to UTF-8; a lone surrogate
// becomes U+FFFD.
std::string utf16leToUtf8(const std::string& bytes, std::size_t start) {
  std::string out;
  // Low byte first; the caller must make sure that i + 1 is still inside the text.
  auto unit = [&bytes](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  };
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i then skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::string trim(const std::string& s) {
  const std::string::size_type b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool endsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// A quoted text starting at s[pos] == '"', with \\ and \" escapes; pos ends
// after the closing quote. False when it is not closed.
bool readQuoted(const std::string& s, std::string::size_type& pos, std::string& out) {
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    if (s[pos] == '\\' && pos + 1 < s.size()) {
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // text.
      out += s[++pos];
    } else if (s[pos] == '"') {
      // Leaves pos behind the quote, where parse goes on to look for the "=".
      ++pos;
      return true;
    } else {
      out += s[pos];
    }
  }
  return false;
}

bool parseHexNumber(const std::string& s, uint32_t& value) {
  // Eight hex digits fill 32 bits exactly, so the shifts below cannot push a digit out.
  if (s.empty() || s.size() > 8) return false;
  value = 0;
  for (char c : s) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// "41,42, 43" -> the bytes; empty text is an empty value.
bool parseHexBytes(const std::string& s, std::string& bytes) {
  bytes.clear();
  std::string::size_type pos = 0;
  while (pos < s.size()) {
    std::string::size_type comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    const std::string item = trim(s.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty() && comma == s.size()) break;  // a trailing comma
    uint32_t b = 0;
    // An empty item between two commas has no digits, so "41,,42" makes the whole value fail.
    if (item.size() > 2 || !parseHexNumber(item, b)) return false;
    bytes += static_cast<char>(b);
  }
  return true;
}

// The data after "=": false when it is neither of the known forms.
bool parseData(const std::string& data, bool version5, std::string& bytes, uint32_t& storedType) {
  if (!data.empty() && data[0] == '"') {
    storedType = 1;  // REG_SZ
    std::string::size_type pos = 0;
    if (!readQuoted(data, pos, bytes)) return false;
    bytes += '\0';  // stored with its terminating NUL
    return true;
  }
  const std::string lower = RegFile::fold(data);
  if (lower.compare(0, 6, "dword:") == 0) {
    uint32_t v = 0;
    if (!parseHexNumber(trim(data.substr(6)), v)) return false;
    storedType = 4;  // REG_DWORD
    bytes.clear();
    // Lowest byte first: dword:00000102 is kept as 02 01 00 00, the order in which
    // RegistryKey::readDword puts it together again.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    return true;
  }
  if (lower.compare(0, 3, "hex") != 0) return false;
  std::string::size_type colon = lower.find(':');
  if (colon == std::string::npos) return false;
  uint32_t type = 3;  // REG_BINARY
  // Plain "hex:" has its colon at index 3 and stays REG_BINARY; "hex(2):" has it at 6, so typeText
  // is "(2)" and the type 2.
  if (colon > 3) {
    const std::string typeText = lower.substr(3, colon - 3);
    if (typeText.size() < 3 || typeText.front() != '(' || typeText.back() != ')' ||
        !parseHexNumber(typeText.substr(1, typeText.size() - 2), type))
      return false;
  }
  if (!parseHexBytes(data.substr(colon + 1), bytes)) return false;
  storedType = type;
  const bool text = type == 1 || type == 2 || type == 7;  // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ
  // Only version 5 files hold such text as UTF-16LE; in a REGEDIT4 file the bytes are narrow
  // characters already and are kept as given.
  if (text && version5) bytes = utf16leToUtf8(bytes, 0);
  return true;
}

}  // namespace

std::string RegFile::fold(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The lookup alone creates the key with no values; a key that is already there keeps its values,
// so a second section for it adds to the first.
void RegFile::addKey(const std::string& path) { keys_[path]; }

void RegFile::deleteKey(const std::string& path) {
  types_.erase(path);
  // The added backslash limits the match to real subkeys: deleting "a\b" takes "a\b\c" along but
  // leaves the sibling "a\bc".
  const std::string typesBelow = path + "\\";
  for (auto it = types_.lower_bound(typesBelow);
       it != types_.end() && it->first.compare(0, typesBelow.size(), typesBelow) == 0;)
    it = types_.erase(it);
  bool erased = keys_.erase(path) != 0;
  // The keys below the path sort right after path + "\\", together.
  const std::string below = path + "\\";
  for (auto it = keys_.lower_bound(below); it != keys_.end() && it->first.compare(0, below.size(), below) == 0;) {
    it = keys_.erase(it);
    erased = true;
  }
  // The parent stays, also when only the deleted keys made it exist.
  const std::string::size_type sep = path.rfind('\\');
  if (erased && sep != std::string::npos) keys_[path.substr(0, sep)];
}

std::size_t RegFile::storedBytes() const {
  std::size_t n = 0;
  for (const auto& key : keys_) {
    n += key.first.size();
    for (const auto& value : key.second) n += value.first.size() + value.second.size();
  }
  return n;
}

bool RegFile::parse(const std::string& fileBytes) {
  // Cleared before the header check, so a parse that returns false leaves the object empty rather
  // than with the previous file's keys.
  keys_.clear();
  types_.clear();
  std::string text;
  if (fileBytes.size() >= 2 && static_cast<unsigned char>(fileBytes[0]) == 0xFF &&
      static_cast<unsigned char>(fileBytes[1]) == 0xFE) {
    text = utf16leToUtf8(fileBytes, 2);
  } else if (fileBytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = fileBytes.substr(3);
  } else {
    text = fileBytes;
  }

  // The lines one at a time, without their end (\n or \r\n).
  std::string::size_type pos = 0;
  auto nextLine = [&text, &pos](std::string& line) {
    // A last line without a line end moves pos to size + 1, which ends the walk here; at pos ==
    // size there is still one empty line, and the callers skip it.
    if (pos > text.size()) return false;
    std::string::size_type end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line.assign(text, pos, end - pos);
    if (endsWith(line, '\r')) line.pop_back();
    pos = end + 1;
    return true;
  };

  std::string raw;
  bool more = nextLine(raw);
  while (more && trim(raw).empty()) more = nextLine(raw);
  if (!more) return false;
  const std::string header = trim(raw);
  if (header != kHeaderV5 && header != kHeaderV4) return false;
  const bool version5 = header == kHeaderV5;

  std::string current;  // lower-case path of the key being filled, "" for none
  while (nextLine(raw)) {
    std::string line = trim(raw);
    // Hex data goes on over lines that end in a backslash.
    while (endsWith(line, '\\') && nextLine(raw)) {
      // Drops the backslash and the next line's indentation, so "hex:41,\" followed by "  42"
      // becomes "hex:41,42".
      line.pop_back();
      line += trim(raw);
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Reset before the section is checked: after a malformed or deleting header, the value lines
      // that follow must not land in the previous key.
      current.clear();
      if (!endsWith(line, ']')) continue;
      std::string path = trim(line.substr(1, line.size() - 2));
      if (!path.empty() && path[0] == '-') {
        deleteKey(fold(trim(path.substr(1))));
        continue;
      }
      while (endsWith(path, '\\')) path.pop_back();
      if (path.empty()) continue;
      current = fold(path);
      addKey(current);
      continue;
    }
    if (current.empty()) continue;

    std::string name;
    std::string::size_type at = 0;
    if (line[0] == '@') {
      // "@" is the key's default value; name stays empty, so it is stored under "".
      at = 1;
    } else if (line[0] != '"' || !readQuoted(line, at, name)) {
      continue;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '=') continue;
    const std::string data = trim(line.substr(at + 1));
    Values& values = keys_[current];
    // Only a bare - deletes the value; the quoted text "-" still has its quotes here and goes to
    // parseData.
    if (data == "-") {
      values.erase(fold(name));
      types_[current].erase(fold(name));
      continue;
    }
    std::string bytes;
    uint32_t storedType = 0;
    // Data that cannot be parsed changes nothing, so an earlier value of the same name stays; a
    // valid later line replaces it in both maps.
    if (parseData(data, version5, bytes, storedType)) {
      values[fold(name)] = bytes;
      types_[current][fold(name)] = storedType;
    }
  }
  return true;
}

// The pointer leads into keys_, so it must not be used after the next parse.
const RegFile::Values* RegFile::findKey(const std::string& path) const {
  const std::string folded = fold(path);
  auto it = keys_.find(folded);
  if (it != keys_.end()) return &it->second;
  // As in the registry, a key's parents exist with it (without values of
  // their own): a stored key below the path is enough.
  static const Values kNone;
  const std::string below = folded + "\\";
  it = keys_.lower_bound(below);
  return it != keys_.end() && it->first.compare(0, below.size(), below) == 0 ? &kNone : nullptr;
}

// Can be nullptr for a key that findKey finds: addKey fills keys_ only, and a parent known through
// its subkeys has no entry here.
const RegFile::Types* RegFile::findTypes(const std::string& path) const {
  auto it = types_.find(fold(path));
  return it != types_.end() ? &it->second : nullptr;
}
