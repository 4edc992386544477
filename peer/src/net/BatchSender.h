#pragma once
// Sends UDP datagrams, each to a destination of its own, in as few system
// calls as the system allows: on Linux one sendmmsg takes up to kMaxBatch
// of them, in order.
//
// Windows has no call that sends datagrams to several destinations at
// once: WSASendMsg takes one. Its registered I/O (RIOSendEx) would batch
// them, but only from buffers registered beforehand (every passed-on
// datagram copied into them), with a completion queue of its own beside
// the completion port the I/O thread waits on, and only from Windows 8
// on; the 32-bit library also runs where it is missing, and wine has none
// to test against. There each datagram goes in a non-blocking send of its
// own, which still spares the completion that an overlapped send posts.
#include <cstddef>
#include <memory>
#include <system_error>

#include <asio/ip/udp.hpp>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/uio.h>
#endif

class BatchSender {
 public:
  /// A datagram waiting to be sent; it holds its buffer, which may be
  /// shared by many datagrams to different destinations.
  struct Datagram {
    std::shared_ptr<unsigned char[]> buffer;
    std::size_t size;
    asio::ip::udp::endpoint to;
  };

  /// The most one call takes.
#if defined(_WIN32)
  static constexpr std::size_t kMaxBatch = 1;
#else
  static constexpr std::size_t kMaxBatch = 64;
#endif

  /// Sends datagrams[0, n) from socket (non-blocking) without waiting, in
  /// order, as many as the system takes in one call: their count. 0 with ec
  /// set when the first could not go: would_block when the socket's send
  /// buffer is full, any other error belongs to that datagram alone.
  std::size_t send(asio::ip::udp::socket& socket, const Datagram* datagrams, std::size_t n, std::error_code& ec);

 private:
#if !defined(_WIN32)
  mmsghdr messages_[kMaxBatch];
  iovec parts_[kMaxBatch];
#endif
};
