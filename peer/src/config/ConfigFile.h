#pragma once
// Reader of the library's own keys in the properties file. The logging
// backend reads its "log4j." keys from the same file on its own.
#include <cstddef>
#include <cstdint>

#include "config/PortRange.h"

/// The settings of the library; the reader only ever overwrites or
/// appends, so values survive a missing file and accumulate across starts.
struct LibrarySettings {
  uint16_t proxyPort = 0;
  bool multicastEnabled = true;
  /// Repair waits learned from the peers' fill times, in milliseconds,
  /// instead of whole seconds (opt-in; off keeps the classic timing).
  bool fastRepair = false;
  PortRangeList portRanges;
};

/// Longest piece of a line taken in one read; a longer line is read in
/// pieces and every piece is parsed as a line of its own.
constexpr std::size_t kConfigPieceChars = 253;

/// Applies one line (a piece as read, possibly ending in CR/LF) to settings.
/// A library key whose value is skipped or read as something else than it
/// says, and a "p2p." key that matches no name, get a WARN line naming the
/// line (lineNumber, from 1; 0 leaves the number out) and the reason.
void parseConfigLine(const char* line, LibrarySettings& settings, unsigned lineNumber = 0);

/// Reads the file at path; returns false (settings untouched) when it
/// cannot be opened.
bool readConfigFile(const char* path, LibrarySettings& settings);

/// Integer conversion with the C library's atoi rules (leading white space,
/// optional sign, decimal digits up to the first other character), wrapping
/// to 32 bits instead of overflowing.
int32_t atoiLike(const char* text);
