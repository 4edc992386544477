#pragma once
// The part of a SOCKS4 connect that SOCKS4 and SOCKS4a share: the request is
// written from the connector's buffer, the 8-byte reply is read back into
// it and checked.
#include <cstddef>

#include "proxyfilter/BaseProxyFilter.h"

/// Writes the first length bytes of filter.buffer_ (the request) to its
/// socket, reads the reply into the same buffer and completes handler once:
/// success when the proxy granted the request; connection refused, after the
/// DEBUG line method "\t" what " faild. Ver=" v "\tCD=" c, when it did not;
/// a write or read error unchanged. The buffer holds at least the 8 reply
/// bytes. Bound like the connectors' own steps: to a shared handle when the
/// connector has one, otherwise kept alive by the owner's handler.
void socks4Exchange(BaseProxyFilter& filter, std::size_t length, const char* method, const char* what,
                    const BaseProxyFilter::Handler& handler);
