#pragma once
// The connector factory: turns the host's upstream proxy settings (the six
// values of kProxySettingsKey, read anew on every call) into the connector
// that a new channel's server link opens its socket with.
#include <cstdint>
#include <memory>

class BaseProxyFilter;

/// The connector the settings name: "ConnectType" 1 HTTP CONNECT, 2 SOCKS4,
/// 3 SOCKS4a, 4 SOCKS5, configured with "ProxyAddr" and "ProxyPort" and,
/// when "UserAuth" is 1, with "UserName" and "Password". Any other type, a
/// missing key, a value that cannot be read or a "ProxyAddr" that is no
/// dotted IPv4 address gives the direct connector. Never throws; null only
/// when not even the direct connector can be made (the link then makes its
/// own).
std::shared_ptr<BaseProxyFilter> createProxyFilter();

/// The proxy connector of a "ConnectType", unconfigured; null for a value
/// that names none.
std::shared_ptr<BaseProxyFilter> makeProxyConnector(uint32_t connectType);
