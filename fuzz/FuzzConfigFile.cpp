// The library's properties reader, fed the input the way it reads a file:
// pieces of at most kConfigPieceChars characters that end after a newline,
// each in an allocation of its own length so that a read past its NUL is
// caught. A file with CR LF line ends reads the same as with LF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "config/ConfigFile.h"

namespace {

// What fgets hands the reader, piece by piece.
LibrarySettings readPieces(const std::string& text) {
  LibrarySettings settings;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && end - pos < kConfigPieceChars && text[end++] != '\n') {
    }
    const std::size_t n = end - pos;
    const std::unique_ptr<char[]> piece(new char[n + 1]);
    std::memcpy(piece.get(), text.data() + pos, n);
    piece[n] = '\0';
    parseConfigLine(piece.get(), settings);
    pos = end;
  }
  return settings;
}

bool same(const LibrarySettings& a, const LibrarySettings& b) {
  if (a.proxyPort != b.proxyPort || a.multicastEnabled != b.multicastEnabled || a.fastRepair != b.fastRepair ||
      a.portRanges.size() != b.portRanges.size())
    return false;
  for (std::size_t i = 0; i < a.portRanges.size(); ++i)
    if (a.portRanges[i].low != b.portRanges[i].low || a.portRanges[i].high != b.portRanges[i].high) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const LibrarySettings settings = readPieces(text);

  // Line ends: only where no line comes near the piece length (a longer
  // line is cut elsewhere once it grows by a character) and the file has no
  // CR of its own.
  if (text.find('\r') != std::string::npos) return 0;
  std::string crlf;
  std::size_t lineLength = 0;
  for (char c : text) {
    if (c == '\n') {
      crlf += '\r';
      lineLength = 0;
    } else if (++lineLength + 2 > kConfigPieceChars) {
      return 0;
    }
    crlf += c;
  }
  FUZZ_CHECK(same(readPieces(crlf), settings));
  return 0;
}
