/*
 * Turns on keepalive for one socket and then sets its timings, returning at the first required
 * step that fails. Steps already done are not undone, so after an error keepalive may be on with
 * other timings. Windows takes idle time and interval in one call, and there a failure to set the
 * probe count is ignored.
 */
#include "net/TcpKeepalive.h"

#include "net/SocketError.h"

#if defined(_WIN32)
#include <mstcpip.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

#if !defined(_WIN32)
std::error_code setInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return lastSocketError();
  return {};
}
#endif

}  // namespace

std::error_code enableTcpKeepalive(asio::ip::tcp::socket& socket, const TcpKeepalive& settings) {
  std::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return ec;
#if defined(_WIN32)
  tcp_keepalive values{};
  values.onoff = 1;
  // This structure counts in milliseconds: an idle time of 30 s becomes 30000.
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(settings.idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(settings.interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
    return lastSocketError();
#if defined(TCP_KEEPCNT)
  // Newer systems take the probe count too; older ones keep their own.
  DWORD probes = static_cast<DWORD>(settings.probes);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
               sizeof probes);
#endif
#else
  const int fd = socket.native_handle();
  // These options count in whole seconds. With the defaults, a silent peer is given up about 30 +
  // 3 * 10 = 60 seconds after the last traffic.
  if ((ec = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count())))) return ec;
  if ((ec = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count())))) return ec;
  if ((ec = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, settings.probes))) return ec;
#endif
  return {};
}
