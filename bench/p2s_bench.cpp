// Server link throughput on loopback.
//
// Receive path: a writer thread streams S2P_DATA packets into a connected
// P2SConnection, whose read loop cuts them from its reads and dispatches
// each one to a counting receiver (held by the link as the channel is).
// Printed beside it: a plain reader (64 KiB blocking reads cut by
// PkgStreamDecoder, no event loop) over the same stream, the bound on what
// the link's loop can reach, and the cost of the receiver reference taken
// for each dispatch.
//
// Raw send path: sendP2SRaw of an 8-byte message header plus a payload,
// both kept by the caller (gathered write, no payload copy), with a window
// of sends outstanding; a reader thread drains the socket.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "BenchLogging.h"
#include "log/Log.h"
#include "wire/P2SCodec.h"
#include "link/P2SConnection.h"
#include "metrics/RateCounter.h"
#include "wire/PkgStreamDecoder.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the S2P_DATA packets it is handed.
struct Counter final : ServerLinkReceiver {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  void handleS2PLogin(const unsigned char*, std::size_t) override {}
  void handleS2PPeerList(const unsigned char*, std::size_t) override {}
  void handleS2PRoute(const unsigned char*, std::size_t) override {}
  void handleS2PData(const unsigned char*, std::size_t len) override {
    ++packets;
    bytes += len;
  }
  void handleS2PRaw(const unsigned char*, std::size_t) override {}
  void onServerError(const std::error_code&) override {}
};

// A connected P2SConnection and the server side of its socket.
struct Link {
  RateCounter rates;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<P2SConnection> conn = std::make_shared<P2SConnection>(*io, rates);
  tcp::acceptor acceptor{*io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket server{*io};

  Link() {
    bool connected = false, accepted = false;
    acceptor.async_accept(server, [&accepted](const std::error_code& ec) { accepted = !ec; });
    conn->start(acceptor.local_endpoint(), [&connected](const std::error_code& ec) { connected = !ec; });
    while (!(connected && accepted)) io->run_one();
  }
  ~Link() {
    conn->setReceiver(nullptr);
    conn->close();
    std::error_code ignored;
    server.close(ignored);
    io->restart();
    io->poll();
  }
};

ByteVector dataStream(std::size_t bodyLen, std::size_t packets) {
  ByteVector body(bodyLen, 0x42);
  body[0] = 1;  // sequenced
  const ByteVector one = buildPacket(S2P_DATA, body.data(), body.size());
  ByteVector out;
  out.reserve(one.size() * packets);
  for (std::size_t i = 0; i < packets; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

void receivePath(std::size_t bodyLen, uint64_t total) {
  Link link;
  auto counter = std::make_shared<Counter>();
  link.conn->setReceiver(counter);
  const std::size_t perChunk = std::max<std::size_t>(1, 256 * 1024 / (bodyLen + 8));
  const ByteVector chunk = dataStream(bodyLen, perChunk);
  const uint64_t chunks = (total + perChunk - 1) / perChunk;
  const uint64_t expected = chunks * perChunk;

  const Clock::time_point began = Clock::now();
  std::thread writer([&] {
    for (uint64_t i = 0; i < chunks; ++i) asio::write(link.server, asio::buffer(chunk));
  });
  while (counter->packets < expected) link.io->run_one();
  const double s = seconds(Clock::now() - began);
  writer.join();
  const double packets = static_cast<double>(expected);
  std::printf("  body %5zu B: %8.0f packets/s  %7.1f MB/s  %6.0f ns/packet  (%llu packets)\n", bodyLen,
              packets / s, packets * static_cast<double>(bodyLen + 8) / s / 1e6, s * 1e9 / packets,
              static_cast<unsigned long long>(expected));
}

void batchedReceive(std::size_t bodyLen, uint64_t total) {
  Link link;
  const std::size_t perChunk = std::max<std::size_t>(1, 256 * 1024 / (bodyLen + 8));
  const ByteVector chunk = dataStream(bodyLen, perChunk);
  const uint64_t chunks = (total + perChunk - 1) / perChunk;
  const uint64_t expected = chunks * perChunk;
  auto counter = std::make_shared<Counter>();
  std::shared_ptr<ServerLinkReceiver> receiver = counter;
  // Read the server's stream on the library's side of the link directly.
  PkgStreamDecoder decoder;
  std::vector<unsigned char> buf(64 * 1024);
  const Clock::time_point began = Clock::now();
  std::thread writer([&] {
    for (uint64_t i = 0; i < chunks; ++i) asio::write(link.server, asio::buffer(chunk));
  });
  while (counter->packets < expected) {
    const std::size_t n = link.conn->socket()->read_some(asio::buffer(buf));
    decoder.feed(buf.data(), n, [&receiver](const PkgHeader& h, const unsigned char* body, std::size_t len) {
      const std::shared_ptr<ServerLinkReceiver> held = receiver;
      if (h.type() == S2P_DATA) held->handleS2PData(body, len);
      return true;
    });
  }
  const double s = seconds(Clock::now() - began);
  writer.join();
  const double packets = static_cast<double>(expected);
  std::printf("  body %5zu B: %8.0f packets/s  %7.1f MB/s  %6.0f ns/packet\n", bodyLen, packets / s,
              packets * static_cast<double>(bodyLen + 8) / s / 1e6, s * 1e9 / packets);
}

void receiverReferenceCost(uint64_t n) {
  auto counter = std::make_shared<Counter>();
  const std::shared_ptr<ServerLinkReceiver> held = counter;
  const Clock::time_point began = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    const std::shared_ptr<ServerLinkReceiver> copy = held;
    copy->handleS2PData(nullptr, 1);
  }
  const double s = seconds(Clock::now() - began);
  std::printf("  %6.1f ns/dispatch for the receiver's reference and its call\n", s * 1e9 / static_cast<double>(n));
}

void rawSendPath(std::size_t payloadLen, uint64_t messages, std::size_t window) {
  Link link;
  const ByteVector head(8, 0x11);
  const ByteVector payload(payloadLen, 0x22);
  const uint64_t expectedBytes = messages * (8 + 8 + payloadLen);
  std::atomic<uint64_t> drained{0};
  std::thread reader([&] {
    std::vector<unsigned char> buf(256 * 1024);
    std::error_code ec;
    while (drained < expectedBytes) {
      const std::size_t n = link.server.read_some(asio::buffer(buf), ec);
      if (ec) break;
      drained += n;
    }
  });
  const std::vector<asio::const_buffer> buffers{asio::buffer(head), asio::buffer(payload)};
  uint64_t issued = 0, done = 0, failed = 0;
  std::function<void(const std::error_code&)> onSent;
  onSent = [&](const std::error_code& ec) {
    ++done;
    if (ec) ++failed;
    if (issued < messages) {
      ++issued;
      link.conn->sendP2SRaw(buffers, onSent);
    }
  };
  const Clock::time_point began = Clock::now();
  for (; issued < window && issued < messages; ++issued) link.conn->sendP2SRaw(buffers, onSent);
  while (done < messages) link.io->run_one();
  reader.join();
  const double s = seconds(Clock::now() - began);
  std::printf("  payload %5zu B: %8.0f messages/s  %7.1f MB/s  (%llu messages, %llu failed, sendTotal_ %u)\n",
              payloadLen, static_cast<double>(messages) / s, static_cast<double>(expectedBytes) / s / 1e6, static_cast<unsigned long long>(messages),
              static_cast<unsigned long long>(failed), link.conn->sendTotal());
}

}  // namespace

int main() {
  // Per-message DEBUG lines are off, as in a configuration that logs warnings.
  benchLogging("WARN");
  const std::size_t bodies[] = {70, 518, 1406};  // data header (6 bytes) + 64, 512, 1400 payload bytes
  std::printf("receive path: P2SConnection read loop, 64 KiB reads cut by its decoder, dispatch\n");
  for (std::size_t b : bodies) receivePath(b, 500000);
  std::printf("for comparison: 64 KiB reads cut by PkgStreamDecoder, same dispatch\n");
  for (std::size_t b : bodies) batchedReceive(b, b < 100 ? 2000000 : 1000000);
  std::printf("per-packet cost inside the read loop\n");
  receiverReferenceCost(5000000);
  std::printf("raw send path: sendP2SRaw, 8-byte header + payload buffers, 64 sends outstanding\n");
  const std::size_t payloads[] = {64, 512, 1400, 16384};
  for (std::size_t p : payloads) rawSendPath(p, p > 2000 ? 100000 : 300000, 64);
  std::printf("raw send path with the DEBUG line of every send formatted (logging at DEBUG to /dev/null)\n");
  benchLogging("DEBUG");
  rawSendPath(512, 300000, 64);
  return 0;
}
