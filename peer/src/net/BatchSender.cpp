/*
 * Hands datagrams to the system straight from their own buffers, without copying the payload into
 * a batch buffer first. A single datagram takes the plain sendto path and several share one
 * sendmmsg; on Windows only the first goes out. To send the rest, a caller advances by the
 * returned count and calls again.
 */
#include "net/BatchSender.h"

#include <algorithm>
#include <cerrno>

#include "net/SocketError.h"

std::size_t BatchSender::send(asio::ip::udp::socket& socket, const Datagram* datagrams, std::size_t n,
                              std::error_code& ec) {
  ec.clear();
  if (n == 0) return 0;
#if defined(_WIN32)
  socket.send_to(asio::buffer(datagrams[0].buffer.get(), datagrams[0].size), datagrams[0].to, 0, ec);
  return ec ? 0 : 1;
#else
  if (n == 1) {
    // One alone (a send outside a batch) costs less as a plain sendto.
    ssize_t sent;
    do {
      sent = ::sendto(socket.native_handle(), datagrams[0].buffer.get(), datagrams[0].size, MSG_DONTWAIT,
                      datagrams[0].to.data(), static_cast<socklen_t>(datagrams[0].to.size()));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      ec = lastSocketError();
      return 0;
    }
    return 1;
  }
  const std::size_t count = std::min(n, kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    parts_[i].iov_base = datagrams[i].buffer.get();
    parts_[i].iov_len = datagrams[i].size;
    msghdr& m = messages_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = const_cast<sockaddr*>(datagrams[i].to.data());
    m.msg_namelen = static_cast<socklen_t>(datagrams[i].to.size());
    m.msg_iov = &parts_[i];
    m.msg_iovlen = 1;
    messages_[i].msg_len = 0;
  }
  int sent;
  do {
    sent = ::sendmmsg(socket.native_handle(), messages_, static_cast<unsigned int>(count), MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    ec = lastSocketError();
    return 0;
  }
  // This may be less than count: sendmmsg reports an error only when nothing went. With 10 asked
  // and 4 sent, ec stays clear and the next call should start at datagrams + 4.
  return static_cast<std::size_t>(sent);
#endif
}
