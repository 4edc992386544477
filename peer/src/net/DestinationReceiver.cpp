/*
 * Has the system attach an IP_PKTINFO control message to each datagram and reads the destination
 * address out of it. enable must succeed first: it sets the socket option and records that
 * receiving is possible, on Windows by keeping the WSARecvMsg pointer. There both the immediate
 * and the overlapped receive describe their buffers in a WinMessage and parse it after completion.
 * On other systems this code makes no receive call itself; it only parses a message header that
 * has already been filled.
 */
#include "net/DestinationReceiver.h"

#include <cstring>
#include <memory>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <asio/post.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "net/SocketError.h"

#if defined(_WIN32)
namespace {

/// One WSARecvMsg's message: where the sender and the control data go. An
/// overlapped receive holds it until its completion.
struct WinMessage {
  // Wires msg to this object's own from, data and control members and to the caller's buffer,
  // which is not owned and must stay valid until the receive ends.
  WinMessage(unsigned char* buffer, std::size_t size) {
    data.len = static_cast<ULONG>(size);
    data.buf = reinterpret_cast<CHAR*>(buffer);
    msg.name = reinterpret_cast<LPSOCKADDR>(&from);
    msg.namelen = sizeof from;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
  }
  // A copy's msg would still point into the original's members, so the object has to stay where it
  // was built.
  WinMessage(const WinMessage&) = delete;
  WinMessage& operator=(const WinMessage&) = delete;

  /// The sender, and the destination of IN_PKTINFO (left as it is without).
  void read(asio::ip::udp::endpoint& sender, asio::ip::address_v4& destination) const {
    sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    // The system sets Control.len to the length it reports. A value beyond the array would send
    // the walk past its end, so the sender is kept and the destination left alone.
    if (msg.Control.len > sizeof control) return;
    auto* m = const_cast<WSAMSG*>(&msg);
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(m); c != nullptr; c = WSA_CMSG_NXTHDR(m, c)) {
      // A header shorter than itself ends the walk (it could not advance).
      if (c->cmsg_len < sizeof(WSACMSGHDR)) break;
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      // The length must cover a whole IN_PKTINFO before one is copied out; a shorter message is
      // passed over and the walk goes on.
      if (c->cmsg_len < WSA_CMSG_LEN(sizeof(IN_PKTINFO))) continue;
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      destination = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
    }
  }

  sockaddr_in from{};
  // Room for the one control message asked for, aligned for its header.
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSABUF data{};
  WSAMSG msg{};
};

}  // namespace

void DestinationReceiver::asyncReceive(asio::ip::udp::socket& socket, unsigned char* buffer, std::size_t size,
                                       Completion done) {
  // Even this failure is posted rather than reported inline, so done does not run before
  // asyncReceive has returned.
  if (recvMsg_ == nullptr) {
    asio::post(socket.get_executor(), [done] {
      done(std::make_error_code(std::errc::function_not_supported), 0, asio::ip::udp::endpoint(),
           asio::ip::address_v4::any());
    });
    return;
  }
  // The system writes into this object after asyncReceive has returned. The completion handler
  // shares ownership of it, which keeps the address and control storage alive until the result has
  // been read.
  auto m = std::make_shared<WinMessage>(buffer, size);
  asio::windows::overlapped_ptr op(socket.get_executor(),
                                   [m, done = std::move(done)](const std::error_code& ec, std::size_t n) {
                                     asio::ip::udp::endpoint sender;
                                     asio::ip::address_v4 destination = asio::ip::address_v4::any();
                                     if (!ec) m->read(sender, destination);
                                     done(ec, n, sender, destination);
                                   });
  const auto recvMsg = reinterpret_cast<LPFN_WSARECVMSG>(recvMsg_);
  // Finished at once or pending, the completion comes through the port.
  if (recvMsg(socket.native_handle(), &m->msg, nullptr, op.get(), nullptr) != 0 &&
      ::WSAGetLastError() != WSA_IO_PENDING) {
    // Nothing was queued by the system, so the failure is posted as a completion by hand; done
    // hears of it the same way as any other result.
    op.complete(lastSocketError(), 0);
    return;
  }
  // The pending operation now belongs to the completion port. Without the release, op's destructor
  // would free it while the system still uses it.
  op.release();
}
#endif

std::error_code DestinationReceiver::enable(asio::ip::udp::socket& socket) {
#if defined(_WIN32)
  // Cleared first, so that a failed repeat of enable leaves no pointer from an earlier success and
  // the receives report function_not_supported.
  recvMsg_ = nullptr;
  DWORD on = 1;
  if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) !=
      0)
    return lastSocketError();
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG found = nullptr;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found,
                 &returned, nullptr, nullptr) != 0)
    return lastSocketError();
  if (found == nullptr) return std::make_error_code(std::errc::function_not_supported);
  recvMsg_ = reinterpret_cast<void*>(found);
#else
  // Stays false unless the option is set, which is what BatchReceiver checks before it relies on
  // the control data.
  enabled_ = false;
  int on = 1;
  if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return lastSocketError();
  enabled_ = true;
#endif
  return {};
}

#if !defined(_WIN32)
asio::ip::address_v4 DestinationReceiver::destinationOf(const msghdr& msg) {
  asio::ip::address_v4 destination = asio::ip::address_v4::any();
  auto* m = const_cast<msghdr*>(&msg);
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) continue;
    in_pktinfo info;
    // Copied out rather than read through a cast pointer, as the payload's alignment for
    // in_pktinfo is not to be relied on.
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    // ipi_addr is the header's destination; ipi_spec_dst the local address.
    destination = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
  }
  return destination;
}
#endif

#if defined(_WIN32)
std::size_t DestinationReceiver::receive(asio::ip::udp::socket& socket, unsigned char* buffer, std::size_t size,
                                         asio::ip::udp::endpoint& sender, asio::ip::address_v4& destination,
                                         std::error_code& ec) {
  destination = asio::ip::address_v4::any();
  ec.clear();
  if (recvMsg_ == nullptr) {
    ec = std::make_error_code(std::errc::function_not_supported);
    return 0;
  }
  WinMessage m(buffer, size);
  DWORD got = 0;
  const auto recvMsg = reinterpret_cast<LPFN_WSARECVMSG>(recvMsg_);
  // With no overlapped structure the call finishes before it returns, so the message can live on
  // the stack.
  if (recvMsg(socket.native_handle(), &m.msg, &got, nullptr, nullptr) != 0) {
    ec = lastSocketError();
    return 0;
  }
  m.read(sender, destination);
  return got;
}
#endif
