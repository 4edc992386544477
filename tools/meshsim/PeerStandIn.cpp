/*
 * Plays one peer on a loopback UDP socket, sending under its own id and tag and recording what
 * arrives. Opening starts a receive loop that checks, records and possibly answers each datagram,
 * hands it to the callback, then reads again. Pending operations hold a shared_ptr to the object,
 * so one must own it before open or any send, and the loop keeps it alive until close.
 */
#include "PeerStandIn.h"

#include <algorithm>

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>

#include "wire/LittleEndian.h"

namespace meshsim {

PeerStandIn::PeerStandIn(asio::io_context& io, uint32_t id, const SessionTag& tag) : socket_(io), id_(id), tag_(tag) {}

PeerStandIn::~PeerStandIn() = default;

// Port 0 lets the system pick a free port, which endpoint() then reports. After a failed bind the
// socket is closed again, so later sends do nothing.
std::error_code PeerStandIn::open(uint16_t port) {
  std::error_code ec;
  socket_.open(asio::ip::udp::v4(), ec);
  if (!ec) socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) {
    std::error_code ignored;
    socket_.close(ignored);
    return ec;
  }
  receive();
  return ec;
}

asio::ip::udp::endpoint PeerStandIn::endpoint() const {
  std::error_code ec;
  return socket_.local_endpoint(ec);
}

void PeerStandIn::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

void PeerStandIn::sendHello(const asio::ip::udp::endpoint& to, uint64_t timestamp) {
  sendBytes(to, buildP2PHello(tag_, id_, timestamp));
}

void PeerStandIn::sendBye(const asio::ip::udp::endpoint& to) { sendBytes(to, buildP2PBye(tag_, id_)); }

void PeerStandIn::sendData(const asio::ip::udp::endpoint& to, const std::vector<unsigned char>& packet) {
  std::vector<unsigned char> out(kP2PHeaderSize + packet.size());
  // The size field counts the header too: a 100-byte packet is announced as kP2PHeaderSize + 100.
  encodeP2PHeader(out.data(), P2P_DATA, static_cast<uint32_t>(out.size()), id_, tag_.data());
  std::copy(packet.begin(), packet.end(), out.begin() + static_cast<std::ptrdiff_t>(kP2PHeaderSize));
  sendBytes(to, std::move(out));
}

void PeerStandIn::sendBytes(const asio::ip::udp::endpoint& to, std::vector<unsigned char> bytes) {
  if (!socket_.is_open()) return;
  // asio does not copy the bytes, so the handler shares ownership until the send completes.
  auto buffer = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
  auto self = shared_from_this();
  socket_.async_send_to(asio::buffer(*buffer), to, [self, buffer](const std::error_code& ec, std::size_t) {
    if (ec) ++self->sendErrors_;
  });
}

void PeerStandIn::receive() {
  auto self = shared_from_this();
  socket_.async_receive_from(asio::buffer(buf_), sender_, [self](const std::error_code& ec, std::size_t n) {
    self->handleReceive(ec, n);
  });
}

void PeerStandIn::handleReceive(const std::error_code& ec, std::size_t n) {
  // A read that finished just before close arrives without an error, hence the is_open test.
  if (!socket_.is_open() || ec == asio::error::operation_aborted) return;
  // Other errors (an ICMP answer to an earlier send) leave the loop running.
  if (!ec) {
    Datagram d;
    d.from = sender_;
    d.bytes.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    P2PDatagramView view;
    d.check = checkP2PDatagram(d.bytes.data(), n, view);
    // Datagrams that fail the check are still recorded, with only from, bytes and check set.
    if (d.check == P2PCheck::Ok) {
      d.type = view.type;
      d.senderId = view.senderId;
      std::copy(view.tag, view.tag + kSessionTagSize, d.tag.begin());
      d.body.assign(view.body, view.body + view.bodySize);
      // The length test comes before getLe64 reads eight body bytes. The answer carries the
      // sender's tag and timestamp, not tag_.
      if (d.type == P2P_HELLO && answerHellos_ && p2pBodyLongEnough(d.type, n))
        sendBytes(d.from, buildP2PHelloRsp(view.tag, id_, getLe64(view.body)));
    }
    received_.push_back(std::move(d));
    if (onDatagram_) onDatagram_(received_.back());
  }
  // Reading again reuses buf_ and sender_, so this must follow the copies above.
  receive();
}

}  // namespace meshsim
