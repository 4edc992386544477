#include "ProxyFilterFactory.h"

#include <exception>
#include <string>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "RegistryKey.h"
#include "config/ConfigFile.h"
#include "log/Log.h"
#include "proxyfilter/BaseProxyFilter.h"
#include "proxyfilter/HttpProxyFilter.h"
#include "proxyfilter/Sock4AProxyFilter.h"
#include "proxyfilter/Sock4ProxyFilter.h"
#include "proxyfilter/Sock5ProxyFilter.h"

namespace {

// A registry text in a log line: control characters would break the line.
std::string printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Four decimal numbers up to 255 joined by dots, nothing else: the same on
// every platform (the socket libraries' own parsers differ in what else
// they take).
bool parseDottedIpv4(const std::string& text, asio::ip::address_v4& address) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return false;
  address = asio::ip::address_v4(bytes);
  return true;
}

std::shared_ptr<BaseProxyFilter> fromSettings() {
  UpstreamProxySettings settings;
  // Without the key the link connects directly, as it always has, without a
  // word; with it, the line says which connector the new link gets.
  if (!readUpstreamProxySettings(settings)) {
    if (settings.keyFound)
      LOG_INFO("createProxyFilter" << "\t" << "connector=direct\tvalue missing or too long: " << settings.unreadValue);
    return std::make_shared<BaseProxyFilter>();
  }
  std::shared_ptr<BaseProxyFilter> connector = makeProxyConnector(settings.connectType);
  if (!connector) {
    LOG_INFO("createProxyFilter" << "\t" << "connector=direct\tConnectType=" << settings.connectType);
    return std::make_shared<BaseProxyFilter>();
  }

  asio::ip::address_v4 address;
  if (!parseDottedIpv4(settings.proxyAddr, address)) {
    LOG_WARN("createProxyFilter" << "\t" << "ProxyAddr is no IPv4 address, connecting directly: ProxyAddr="
                                 << printable(settings.proxyAddr) << "\tConnectType=" << settings.connectType);
    return std::make_shared<BaseProxyFilter>();
  }
  // atoi's value, of which a port keeps the low 16 bits (65537 is port 1).
  const auto port = static_cast<unsigned short>(static_cast<uint32_t>(atoiLike(settings.proxyPort.c_str())) & 0xFFFFu);
  connector->setProxyEndpoint(asio::ip::tcp::endpoint(address, port));
  if (settings.userAuth == 1) connector->setUserAuth(settings.userName.c_str(), settings.password.c_str());
  // The user name, never the password.
  LOG_INFO("createProxyFilter" << "\t" << "connector=" << connector->connectorName()
                               << "\tproxy=" << connector->proxyEndpoint_
                               << (settings.userAuth == 1 ? "\tuser=" + printable(settings.userName) : std::string()));
  return connector;
}

}  // namespace

std::shared_ptr<BaseProxyFilter> makeProxyConnector(uint32_t connectType) {
  switch (connectType) {
    case 1:
      return std::make_shared<HttpProxyFilter>();
    case 2:
      return std::make_shared<Sock4ProxyFilter>();
    case 3:
      return std::make_shared<Sock4AProxyFilter>();
    case 4:
      return std::make_shared<Sock5ProxyFilter>();
    default:
      return nullptr;
  }
}

std::shared_ptr<BaseProxyFilter> createProxyFilter() {
  // Runs inside channel creation on the I/O thread: nothing may escape.
  try {
    return fromSettings();
  } catch (const std::exception& e) {
    try {
      LOG_WARN("createProxyFilter" << "\t" << e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      LOG_WARN("createProxyFilter" << "\t" << "unknow exception.");
    } catch (...) {
    }
  }
  try {
    return std::make_shared<BaseProxyFilter>();
  } catch (...) {
    return nullptr;
  }
}
