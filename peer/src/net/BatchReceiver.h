#pragma once
// Takes the UDP datagrams queued on a socket without waiting, as many as
// one system call can: on Linux recvmmsg fills up to slots() buffers at
// once, and a call that fills fewer than it was asked for found the queue
// empty, so the read needs no further empty receive to learn it. Elsewhere
// one datagram a call.
//
// Each slot holds one datagram (cut to slotSize bytes), its sender and,
// for a socket whose destinations are on (DestinationReceiver), the
// address it was sent to. The next receive overwrites every slot.
#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "net/DestinationReceiver.h"

class BatchReceiver {
 public:
  /// Room for slots datagrams a call (one where the system takes one at a
  /// time) of at most slotSize bytes each.
  BatchReceiver(std::size_t slots, std::size_t slotSize);
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;

  /// How many datagrams one receive may take.
  std::size_t slots() const { return slots_; }

  /// Takes up to max (at most slots()) queued datagrams from socket into
  /// the slots: their count. 0 with ec set when none could be taken
  /// (would_block: nothing queued). destinations: the socket's destination
  /// reader, when each datagram's destination is wanted; null otherwise.
  std::size_t receive(asio::ip::udp::socket& socket, std::size_t max, DestinationReceiver* destinations,
                      std::error_code& ec);

  unsigned char* data(std::size_t i) { return buffers_.get() + i * slotSize_; }
  std::size_t size(std::size_t i) const { return slot_[i].size; }
  const asio::ip::udp::endpoint& sender(std::size_t i) const { return slot_[i].sender; }
  /// Any when the system reported none, or none was asked for.
  const asio::ip::address_v4& destination(std::size_t i) const { return slot_[i].destination; }

 private:
  struct Slot {
    std::size_t size = 0;
    asio::ip::udp::endpoint sender;
    asio::ip::address_v4 destination;
#if !defined(_WIN32)
    sockaddr_in from{};
    iovec part{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
#endif
  };

  std::size_t slots_;
  std::size_t slotSize_;
  /// Left uninitialised: only the bytes a datagram fills are touched, so a
  /// slot's pages cost memory only once a datagram that long has come.
  std::unique_ptr<unsigned char[]> buffers_;
  std::vector<Slot> slot_;
#if !defined(_WIN32)
  std::vector<mmsghdr> messages_;
#endif
};
