// The .reg reader. The same file reads the same in its three encodings
// (8-bit, with a UTF-8 mark, and as regedit writes it, UTF-16LE with a
// byte-order mark) and with CR LF line ends: every key the text names
// holds the same values, or is missing, in each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "RegFile.h"

namespace {

std::string trimBlanks(const std::string& s) {
  const std::string::size_type b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The paths in the text's [key] lines and their parents: the keys that
// the file can hold.
std::vector<std::string> namedPaths(const std::string& text) {
  std::vector<std::string> paths;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    std::string::size_type end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    const std::string::size_type open = line.find('[');
    const std::string::size_type close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string path = trimBlanks(line.substr(open + 1, close - open - 1));
    if (!path.empty() && path[0] == '-') path = trimBlanks(path.substr(1));
    for (std::string::size_type sep = path.find('\\'); sep != std::string::npos; sep = path.find('\\', sep + 1))
      paths.push_back(path.substr(0, sep));
    paths.push_back(path);
  }
  return paths;
}

// The UTF-16LE form of well-formed UTF-8 text (no overlong forms, no
// surrogates, nothing above U+10FFFF); false for any other text.
bool utf8ToUtf16le(const std::string& text, std::string& out) {
  out.clear();
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < text.size();) {
    const uint32_t lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;  // continuation bytes after the lead byte
    if (lead >= 0xF0 && lead < 0xF5) extra = 3;
    else if (lead >= 0xE0 && lead < 0xF0) extra = 2;
    else if (lead >= 0xC2 && lead < 0xE0) extra = 1;
    else if (lead >= 0x80) return false;
    if (text.size() - i <= extra) return false;
    uint32_t cp = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const uint32_t c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
    i += extra + 1;
  }
  return true;
}

bool sameKeys(const RegFile& a, const RegFile& b, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const RegFile::Values* va = a.findKey(path);
    const RegFile::Values* vb = b.findKey(path);
    if ((va == nullptr) != (vb == nullptr) || (va && *va != *vb)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  RegFile file;
  const bool ok = file.parse(bytes);
  // A file that starts with a byte-order mark is decoded before it is read.
  if (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return 0;
  const std::vector<std::string> paths = namedPaths(bytes);

  RegFile marked;
  FUZZ_CHECK(marked.parse("\xEF\xBB\xBF" + bytes) == ok);
  FUZZ_CHECK(sameKeys(file, marked, paths));

  // As regedit writes it, when the text is UTF-8.
  std::string utf16;
  if (utf8ToUtf16le(bytes, utf16)) {
    RegFile wide;
    FUZZ_CHECK(wide.parse("\xFF\xFE" + utf16) == ok);
    FUZZ_CHECK(sameKeys(file, wide, paths));
  }

  if (bytes.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : bytes) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    RegFile dos;
    FUZZ_CHECK(dos.parse(crlf) == ok);
    FUZZ_CHECK(sameKeys(file, dos, paths));
  }
  return 0;
}
