#include "config/ConfigFile.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kProxyPortKey[] = "p2p.proxy.port";
const char kMulticastKey[] = "p2p.udp.enablemutlicast";
const char kServerPortKey[] = "p2p.server.port";
const char kFastRepairKey[] = "p2p.data.fastrepair";

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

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

void parseConfigLine(const char* line, LibrarySettings& settings) {
  const char* p = line;
  while (*p == ' ') ++p;
  if (*p == '\0' || *p == '#' || *p == '\r' || *p == '\n' || *p == '=') return;

  const char* eq = std::strchr(p, '=');
  if (!eq) return;
  const std::string key(p, eq);

  const char* v = eq + 1;
  while (*v == ' ') ++v;
  const char* end = v;
  while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
  if (end == v) return;
  const std::string value(v, end);

  if (startsWith(key, kProxyPortKey)) {
    const int32_t port = atoiLike(value.c_str());
    if (port > 0) settings.proxyPort = static_cast<uint16_t>(port);
  } else if (startsWith(key, kMulticastKey)) {
    if (startsWith(value, "false")) settings.multicastEnabled = false;
  } else if (startsWith(key, kFastRepairKey)) {
    if (startsWith(value, "true")) settings.fastRepair = true;
  } else if (startsWith(key, kServerPortKey)) {
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) return;
    const int32_t low = atoiLike(value.substr(0, comma).c_str());
    const int32_t high = atoiLike(value.c_str() + comma + 1);
    if (low > 0 && high > 0)
      settings.portRanges.push_back(PortRange{static_cast<uint16_t>(low), static_cast<uint16_t>(high)});
  }
}

bool readConfigFile(const char* path, LibrarySettings& settings) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buffer[kConfigPieceChars + 2];
  while (std::fgets(buffer, static_cast<int>(kConfigPieceChars + 1), f)) parseConfigLine(buffer, settings);
  std::fclose(f);
  return true;
}
