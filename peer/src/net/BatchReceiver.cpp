/*
 * Takes queued IPv4 datagrams into slots allocated once and reused. The constructor ties each slot
 * to its piece of one large buffer; receive then fills slots from index 0 and returns how many
 * hold fresh data. Slots at or above that count are not fresh, and the next call overwrites what
 * it fills. On Windows the single slot is filled either through the DestinationReceiver or by a
 * plain receive_from.
 */
#include "net/BatchReceiver.h"

#include <algorithm>
#include <cerrno>

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

#include "net/SocketError.h"

namespace {

#if defined(_WIN32)
constexpr bool kOneAtATime = true;
#else
constexpr bool kOneAtATime = false;
#endif

}  // namespace

BatchReceiver::BatchReceiver(std::size_t slots, std::size_t slotSize)
    : slots_(kOneAtATime || slots == 0 ? 1 : slots),
      slotSize_(slotSize),
      buffers_(new unsigned char[slots_ * slotSize]),
      slot_(slots_) {
#if !defined(_WIN32)
  messages_.resize(slots_);
  for (std::size_t i = 0; i < slots_; ++i) {
    // These pointers are set once and reused by every receive, so slots and buffer must keep their
    // size and place. With a slotSize of 1500, slot 2 starts at byte 3000.
    slot_[i].part.iov_base = data(i);
    slot_[i].part.iov_len = slotSize_;
  }
#endif
}

std::size_t BatchReceiver::receive(asio::ip::udp::socket& socket, std::size_t max, DestinationReceiver* destinations,
                                   std::error_code& ec) {
  ec.clear();
  const std::size_t count = std::min(max, slots_);
  if (count == 0) return 0;
#if defined(_WIN32)
  Slot& s = slot_[0];
  s.destination = asio::ip::address_v4::any();
  if (destinations != nullptr)
    s.size = destinations->receive(socket, data(0), slotSize_, s.sender, s.destination, ec);
  else
    s.size = socket.receive_from(asio::buffer(data(0), slotSize_), s.sender, 0, ec);
  return ec ? 0 : 1;
#else
  if (destinations != nullptr && !destinations->enabled()) {
    ec = std::make_error_code(std::errc::function_not_supported);
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Slot& s = slot_[i];
    msghdr& m = messages_[i].msg_hdr;
    // Built anew for each call because the system overwrites the name and control lengths with
    // what it wrote; stale ones would shrink the room offered to the next datagram.
    m = msghdr{};
    m.msg_name = &s.from;
    m.msg_namelen = sizeof s.from;
    m.msg_iov = &s.part;
    m.msg_iovlen = 1;
    if (destinations != nullptr) {
      m.msg_control = s.control;
      m.msg_controllen = sizeof s.control;
    }
    messages_[i].msg_len = 0;
  }
  int got;
  do {
    got = ::recvmmsg(socket.native_handle(), messages_.data(), static_cast<unsigned int>(count), MSG_DONTWAIT,
                     nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = lastSocketError();
    return 0;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    Slot& s = slot_[i];
    s.size = messages_[i].msg_len;
    s.sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(s.from.sin_addr.s_addr)), ntohs(s.from.sin_port));
    s.destination = destinations != nullptr ? DestinationReceiver::destinationOf(messages_[i].msg_hdr)
                                            : asio::ip::address_v4::any();
  }
  return static_cast<std::size_t>(got);
#endif
}
