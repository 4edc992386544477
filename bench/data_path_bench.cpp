// The data path inside one channel, on loopback, on one core.
//
// A sender thread fills a UDP socket's queue (made large) with P2P_DATA
// datagrams of one sequenced stream from a group peer, in order, and stops;
// then one receiver empties it:
//   raw      a plain blocking recvfrom loop, nothing else (the machine's
//            ceiling for one receiving thread);
//   channel  the peer datagram service and a channel on one io_context: the
//            receive, the datagram checks, the channel's handler, the pass-on
//            of each packet to 4 connected group peers (one datagram shared
//            by the 4 unicast sends), the ordering, and the delivery to one
//            local data handler.
//   no-send  the same, with the 4 peers behind the multicast group, which is
//            switched off: every step but the kernel's send, to show how the
//            cost divides between the library and the loopback sends.
// The rate is packets taken in per second between the first and the last
// one (for the channel: delivered to the handler); printed with their ratio,
// and the channel's CPU time per packet.
//
// Then the same work done three ways, at 1, 4 and 16 peers, each draining
// the same queued stream and writing every packet's payload (one host
// message) to a loopback TCP socket that a thread of its own reads:
//   library  the service, the channel and a host connection of the local
//            proxy (which gathers its writes), on one io_context;
//   plain    a forwarder as one would write it in C: recvfrom, the header
//            and order checks, one sendto per peer, one send per packet;
//   batched  the same forwarder with recvmmsg (64 at a time), one sendmmsg
//            for all the pass-on sends of a batch and one writev of its
//            payloads.
// Each gets packets per second (first to last byte at the host) and the
// CPU time of its one thread per packet; the ratios library/forwarder are
// printed per round and, over the rounds, as min/median/max.
//
// With --paced RATE, only the three ways again, at 1, 4 and 7 peers, but as
// a client meets the stream: a sender thread sends one datagram at a time
// at RATE a second, so each arrives alone and the forwarding thread sleeps
// between them. Every peer is a socket read by a blocking thread of its own
// (every pass-on wakes a sleeping reader, as it wakes a peer process), and
// the host socket is read message by message (an 8-byte header, then the
// body) as a host program reads it. Printed per packet: the CPU time of the
// forwarding thread, of the host reader and their sum (the client's cost),
// the forwarding thread's context switches, and apart from those the peer
// readers' CPU time per datagram (the receivers' cost, not the client's).
#include <pthread.h>
#include <time.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "BenchLogging.h"
#include "channel/P2PChannel.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"
#include "proxy/P2PProxyConn.h"
#include "proxy/QuoteChannel.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"
#include "wire/P2SCodec.h"
#include "wire/S2PCodec.h"
#include "wire/StockMessage.h"

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kOwnId = 0x10000001;
constexpr uint32_t kSenderId = 0x10000002;
constexpr uint32_t kNodeId = 0x00000100;
constexpr uint16_t kNodePort = 6101;
constexpr uint8_t kSubid = 1;
constexpr std::size_t kPayload = 100;
constexpr int kPeers = 4;
/// The peer counts of the comparison with the forwarders.
constexpr int kComparedPeers[] = {1, 4, 16};
/// Datagrams the batched forwarder takes per recvmmsg.
constexpr unsigned kBatch = 64;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long threadSwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

/// The CPU time and the context switches (voluntary and involuntary) of the
/// calling thread between start() and stop().
class ThreadCost {
 public:
  void start() {
    cpu0_ = threadCpu();
    switches0_ = threadSwitches();
  }
  void stop() {
    cpu = threadCpu() - cpu0_;
    switches = threadSwitches() - switches0_;
  }
  double cpu = 0;  // seconds
  long switches = 0;

 private:
  double cpu0_ = 0;
  long switches0_ = 0;
};

/// The one host connection: counts what reaches it.
class CountingHost final : public HostConnection {
 public:
  explicit CountingHost(std::function<void(std::size_t)> onData) : onData_(std::move(onData)) {}
  void onChannelLogin() override {}
  void handleP2PData(const unsigned char*, std::size_t n, bool) override { onData_(n); }
  void onChannelClosed() override {}

 private:
  std::function<void(std::size_t)> onData_;
};

/// Packet k of the stream (seq k + 1: the start packet is 0), in a datagram
/// from the sending peer; its payload is one host message (type 1).
std::vector<unsigned char> datagram(uint32_t k) {
  std::vector<unsigned char> payload(kPayload, static_cast<unsigned char>('a' + k % 26));
  putLe16(payload.data(), 1);
  putLe32(payload.data() + 2, static_cast<uint32_t>(kPayload - kStockHeaderSize));
  putLe16(payload.data() + 6, 0);
  const ByteVector packet = buildDataPacket(kDataSequenced | kDataPassOn, kSubid, (k + 1) % kSeqModulus,
                                            payload.data(), payload.size());
  std::vector<unsigned char> d(kP2PHeaderSize + packet.size());
  encodeP2PHeader(d.data(), P2P_DATA, static_cast<uint32_t>(d.size()), kSenderId,
                  makeSessionTag(kLoopback, kNodePort).data());
  std::copy(packet.begin(), packet.end(), d.begin() + kP2PHeaderSize);
  return d;
}

/// A receive queue large enough for the whole run (above the system's limit
/// where the process may pass it).
void growQueue(int fd) {
  const int bytes = 512 << 20;
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

/// The sending peer's socket: the channel lists the peer where it sends
/// from, as its data is taken only from there.
struct Sender {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  uint16_t port() const { return socket.local_endpoint().port(); }
};

/// Sends the n datagrams of the stream to port, in order, from a thread of
/// its own, and waits for it.
void fill(Sender& from, uint16_t port, uint32_t n) {
  std::thread sender([&from, port, n] {
    const udp::endpoint to(asio::ip::address_v4::loopback(), port);
    for (uint32_t k = 0; k < n; ++k) from.socket.send_to(asio::buffer(datagram(k)), to);
  });
  sender.join();
}

struct Rate {
  uint64_t received = 0;
  double perSecond = 0;
  double cpuPerPacket = 0;
};

double rateOf(uint64_t received, Clock::time_point first, Clock::time_point last) {
  return received > 1 ? static_cast<double>(received - 1) / seconds(last - first) : 0;
}

Rate rawReceive(uint32_t n) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int fd = socket.native_handle();
  timeval timeout{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  growQueue(fd);
  Sender sender;
  fill(sender, socket.local_endpoint().port(), n);
  std::vector<unsigned char> buffer(P2PService::kRecvBufferSize);
  Rate r;
  Clock::time_point first{}, last{};
  sockaddr_storage from{};
  const double cpu0 = threadCpu();
  for (;;) {
    socklen_t fromLen = sizeof from;
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) break;  // the queue stayed empty for the timeout
    const Clock::time_point now = Clock::now();
    if (r.received++ == 0) first = now;
    last = now;
  }
  r.perSecond = rateOf(r.received, first, last);
  // The last timeout is idle time, not CPU: it costs nothing here.
  r.cpuPerPacket = r.received ? (threadCpu() - cpu0) / static_cast<double>(r.received) : 0;
  return r;
}

/// Names the calling thread (for per-thread profiles; at most 15 bytes).
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

/// How the host end reads.
enum class HostReads {
  Chunks,    // as much as the socket holds, in one large read
  Messages,  // as a host program reads: an 8-byte header, then the body
};

/// The host end of a loopback TCP connection: a thread of its own reads what
/// comes until `expected` bytes have, timing the first and the last byte.
/// Reading messages, it also checks each is one of the stream's in order
/// and, once all are in, calls onComplete (from its thread); a read that
/// waits 3 s ends it.
class HostReader {
 public:
  explicit HostReader(uint64_t expected, HostReads reads = HostReads::Chunks, std::function<void()> onComplete = {})
      : expected_(expected), reads_(reads), onComplete_(std::move(onComplete)) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || writer_ < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
        ::connect(writer_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        (reader_ = ::accept(listener, nullptr, nullptr)) < 0) {
      std::perror("loopback TCP connection");
      std::exit(1);
    }
    ::close(listener);
    if (reads_ == HostReads::Messages) {
      timeval timeout{3, 0};
      setsockopt(reader_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      thread_ = std::thread([this] {
        nameThread("host reader");
        readMessages();
      });
    } else {
      thread_ = std::thread([this] { read(); });
    }
  }
  ~HostReader() {
    if (writer_ >= 0) ::close(writer_);
    if (thread_.joinable()) thread_.join();
    ::close(reader_);
  }
  HostReader(const HostReader&) = delete;
  HostReader& operator=(const HostReader&) = delete;

  /// The sending end; taken: closed by its new owner.
  int takeWriter() { return std::exchange(writer_, -1); }
  int writer() const { return writer_; }
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  /// Waits for the reader (the sending end must be closed or the bytes all
  /// in) and gives the packets' rate at the host.
  double finish(std::size_t perPacket) {
    if (writer_ >= 0) ::close(std::exchange(writer_, -1));
    thread_.join();
    return rateOf(bytes_ / perPacket, first_, last_);
  }
  /// Reading messages, once finished: those read, those not the next of the
  /// stream, the reading thread's CPU time.
  uint64_t messages() const { return messages_; }
  uint64_t misordered() const { return misordered_; }
  double cpu() const { return cpu_; }

 private:
  bool readAll(unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(reader_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  /// A stream message: type 1, its body the fill of the packet it came in.
  void readMessages() {
    std::vector<unsigned char> body;
    uint64_t total = 0;
    while (total < expected_) {
      unsigned char header[kStockHeaderSize];
      if (!readAll(header, sizeof header)) break;
      const uint32_t len = getLe32(header + 2);
      if (len > (1u << 20)) break;
      body.resize(len);
      if (len > 0 && !readAll(body.data(), len)) break;
      const Clock::time_point now = Clock::now();
      if (total == 0) first_ = now;
      last_ = now;
      const auto fill = static_cast<unsigned char>('a' + messages_ % 26);
      if (getLe16(header) != 1 || len != kPayload - kStockHeaderSize || body[0] != fill || body[len - 1] != fill)
        ++misordered_;
      ++messages_;
      total += kStockHeaderSize + len;
      bytes_.store(total, std::memory_order_relaxed);
    }
    cpu_ = threadCpu();
    if (total >= expected_ && onComplete_) onComplete_();
  }

  void read() {
    std::vector<unsigned char> buffer(1 << 18);
    uint64_t total = 0;
    while (total < expected_) {
      const ssize_t got = ::recv(reader_, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      const Clock::time_point now = Clock::now();
      if (total == 0) first_ = now;
      last_ = now;
      total += static_cast<uint64_t>(got);
      bytes_.store(total, std::memory_order_relaxed);
    }
  }

  const uint64_t expected_;
  const HostReads reads_;
  const std::function<void()> onComplete_;
  uint64_t messages_ = 0;
  uint64_t misordered_ = 0;
  double cpu_ = 0;
  int writer_ = -1;
  int reader_ = -1;
  std::atomic<uint64_t> bytes_{0};
  Clock::time_point first_{}, last_{};
  std::thread thread_;
};

/// The local proxy's side: every connection gets the one channel.
class OneChannel final : public QuoteChannels {
 public:
  explicit OneChannel(std::shared_ptr<P2PChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<QuoteChannel> openChannel(const asio::ip::tcp::endpoint&) override { return channel_; }

 private:
  std::shared_ptr<P2PChannel> channel_;
};

/// Where the channel's deliveries go.
enum class Delivery {
  Handler,  // a local data handler that counts them (no host socket)
  Host,     // a host connection of the local proxy, over loopback TCP
};

/// One client of the library on one io_context: the peer service and a
/// channel, not started (no server link), its tables filled as the server's
/// messages would fill them: the node, the sending peer and the given peers,
/// connected, a route for everything and the stream started. unicast: the
/// peers are sent to one by one; otherwise they are reached through the
/// group, which is switched off, so the channel does all its own work and
/// the kernel sends nothing (the library's share of the cost).
struct LibraryClient {
  RateCounter rates;
  asio::io_context io;
  std::shared_ptr<P2PService> service;
  std::shared_ptr<P2PChannel> channel;
  Sender from;

  LibraryClient(const std::vector<uint16_t>& peerPorts, bool unicast) {
    P2PService::Options unicastOnly;
    unicastOnly.multicast = false;
    service = std::make_shared<P2PService>(io, unicastOnly);
    if (!service->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
      std::fprintf(stderr, "the peer service did not start\n");
      std::exit(1);
    }
    growQueue(service->unicastSocket().native_handle());
    channel = std::make_shared<P2PChannel>(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kNodePort),
                                           service, rates);
    channel->protocol().setOwnId(kOwnId);
    std::vector<S2PPeerEntry> entries;
    auto add = [&entries](uint32_t id, uint16_t port) {
      S2PPeerEntry e;
      e.id = id;
      e.ip = kLoopback;
      e.port = port;
      entries.push_back(e);
    };
    add(kNodeId, kNodePort);
    add(kSenderId, from.port());
    for (std::size_t i = 0; i < peerPorts.size(); ++i) add(peerId(i), peerPorts[i]);
    const ByteVector list = buildS2PPeerList(0, entries);
    std::vector<unsigned char> body(list.begin() + kPkgHeaderSize, list.end());
    channel->handleS2PPeerList(body.data(), body.size());
    for (std::size_t i = 0; i < peerPorts.size(); ++i) {
      const std::shared_ptr<P2PPeer> peer = channel->protocol().peers().findPeer(peerId(i));
      peer->state_ = P2PPeer::kConnected;
      if (!unicast) peer->type_ |= P2PPeer::kMulticast;
    }
    channel->protocol().routes().addRoute(P2PRoute::kAnyPeer, P2PRoute::kAnyPeer);
    const unsigned char offset[4] = {0, 0, 0, 0};
    ByteVector start = buildDataPacket(kDataSequenced | kDataStreamStart, kSubid, 0, offset, sizeof offset);
    channel->handleS2PData(start.data(), start.size());
  }

  static uint32_t peerId(std::size_t i) { return kSenderId + 1 + static_cast<uint32_t>(i); }
};

/// peers connected group peers get each packet passed on, one by one
/// (unicast) or through the switched-off group.
Rate channelReceive(uint32_t n, int peerCount, bool unicast, Delivery delivery) {
  // Destinations nobody reads: what they cannot queue the kernel drops.
  asio::io_context peersIo;
  std::vector<std::unique_ptr<udp::socket>> peers;
  std::vector<uint16_t> ports;
  for (int i = 0; i < peerCount; ++i) {
    peers.push_back(std::make_unique<udp::socket>(peersIo, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    ports.push_back(peers.back()->local_endpoint().port());
  }
  LibraryClient client(ports, unicast);
  asio::io_context& io = client.io;
  const std::shared_ptr<P2PService>& service = client.service;
  const std::shared_ptr<P2PChannel>& channel = client.channel;
  Sender& from = client.from;

  Rate r;
  uint64_t bytes = 0;
  Clock::time_point first{}, last{};
  std::shared_ptr<CountingHost> counter;
  std::unique_ptr<HostReader> reader;
  OneChannel channels(channel);
  std::shared_ptr<P2PProxyConn> conn;
  if (delivery == Delivery::Handler) {
    counter = std::make_shared<CountingHost>([&](std::size_t len) {
      const Clock::time_point now = Clock::now();
      if (r.received++ == 0) first = now;
      last = now;
      bytes += len;
    });
    channel->attach(counter);
  } else {
    // As the local proxy hands it over once its SOCKS4 reply is written.
    reader = std::make_unique<HostReader>(uint64_t{n} * kPayload);
    auto socket = std::make_shared<asio::ip::tcp::socket>(io, asio::ip::tcp::v4(), reader->takeWriter());
    conn = std::make_shared<P2PProxyConn>(io, socket, channels, [](BaseProxyConn*) {});
    conn->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kNodePort), nullptr);
    conn->onChannelLogin();
  }
  fill(from, service->localPort(), n);
  const auto progress = [&] { return reader ? reader->bytes() : r.received; };
  // Every 200 ms: stop once a whole period passed with nothing delivered.
  asio::steady_timer timer(io);
  uint64_t seen = 0;
  std::function<void()> check = [&] {
    timer.expires_after(std::chrono::milliseconds(200));
    timer.async_wait([&](const std::error_code&) {
      if (progress() == seen) {
        if (conn) conn->close();
        else channel->release(*counter);
        service->stop();
        io.stop();  // the hello timers of the listed peers are not waited for
        return;
      }
      seen = progress();
      check();
    });
  };
  check();
  const double cpu0 = threadCpu();
  io.run();
  const double cpu = threadCpu() - cpu0;
  if (reader) {
    r.perSecond = reader->finish(kPayload);
    bytes = reader->bytes();
    r.received = bytes / kPayload;
  } else {
    r.perSecond = rateOf(r.received, first, last);
  }
  r.cpuPerPacket = r.received ? cpu / static_cast<double>(r.received) : 0;
  if (bytes != r.received * kPayload) std::fprintf(stderr, "delivered %llu bytes\n", static_cast<unsigned long long>(bytes));
  return r;
}

// ---- the C forwarders --------------------------------------------------------

/// A UDP socket bound to a free loopback port, and its address.
int loopbackUdp(sockaddr_in& at, const char* what) {
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::perror(what);
    std::exit(1);
  }
  return fd;
}

/// What both forwarders share: the receiving socket, the peers' addresses,
/// the host connection, the next number in order.
struct Forwarder {
  int fd = -1;
  uint16_t port = 0;
  std::vector<sockaddr_in> peers;
  std::vector<int> peerFds;  // bound, never read
  uint32_t next = 1;
  uint64_t delivered = 0;

  /// The queued stream of n datagrams in the socket's queue; peerCount
  /// destinations nobody reads.
  Forwarder(uint32_t n, int peerCount) {
    open(200);
    for (int i = 0; i < peerCount; ++i) {
      sockaddr_in p{};
      peerFds.push_back(loopbackUdp(p, "peer socket"));
      peers.push_back(p);
    }
    Sender sender;
    fill(sender, port, n);
  }
  /// Nothing queued; the destinations are the given ones. A receive that
  /// waits longer than timeoutMs ends the forwarder's loop.
  Forwarder(std::vector<sockaddr_in> to, int timeoutMs) : peers(std::move(to)) { open(timeoutMs); }
  ~Forwarder() {
    ::close(fd);
    for (int p : peerFds) ::close(p);
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void open(int timeoutMs) {
    sockaddr_in at{};
    fd = loopbackUdp(at, "forwarder socket");
    port = ntohs(at.sin_port);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    growQueue(fd);
  }

  /// The checks a forwarder must make before it passes a datagram on: the
  /// length, the type, the declared size, a sequenced packet of the stream,
  /// the next number (the queue is in order; anything else is dropped).
  /// Then it names itself as the sender and clears the pass-on bit.
  bool take(unsigned char* d, std::size_t n) {
    if (n < kP2PHeaderSize + kDataPacketHeadSize || getLe16(d + 1) != P2P_DATA || getLe32(d + 4) + 8 != n) return false;
    unsigned char* packet = d + kP2PHeaderSize;
    if ((packet[0] & kDataSequenced) == 0 || packet[1] != kSubid || getLe32(packet + 2) != next) return false;
    next = (next + 1) % kSeqModulus;
    putLe32(d + kP2PSenderIdOffset, kOwnId);
    packet[0] = static_cast<unsigned char>(packet[0] & ~kDataPassOn);
    ++delivered;
    return true;
  }
};

constexpr std::size_t kPayloadOffset = kP2PHeaderSize + kDataPacketHeadSize;

/// Writes all of iov[0..count) to fd, however the kernel splits it.
bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t wrote = ::writev(fd, iov, count);
    if (wrote < 0) return false;
    while (count > 0 && static_cast<std::size_t>(wrote) >= iov->iov_len) {
      wrote -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + wrote;
      iov->iov_len -= static_cast<std::size_t>(wrote);
    }
  }
  return true;
}

/// recvfrom, one sendto per peer, one send per packet, until `until`
/// packets are delivered or a receive times out; cost: the loop's.
void plainLoop(Forwarder& f, int hostFd, uint64_t until, ThreadCost& cost) {
  std::vector<unsigned char> buffer(P2PService::kRecvBufferSize);
  cost.start();
  while (f.delivered < until) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = ::recvfrom(f.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) break;  // the queue stayed empty for the timeout
    if (!f.take(buffer.data(), static_cast<std::size_t>(got))) continue;
    for (const sockaddr_in& to : f.peers)
      ::sendto(f.fd, buffer.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    iovec payload{buffer.data() + kPayloadOffset, static_cast<std::size_t>(got) - kPayloadOffset};
    if (!writeAll(hostFd, &payload, 1)) break;
  }
  cost.stop();
}

/// recvmmsg of up to 64 datagrams, one sendmmsg of all their pass-on sends,
/// one writev of their payloads; ends as plainLoop does.
void batchedLoop(Forwarder& f, int hostFd, uint64_t until, ThreadCost& cost) {
  const std::size_t peersN = f.peers.size();
  std::vector<unsigned char> buffers(kBatch * P2PService::kRecvBufferSize);
  std::vector<iovec> in(kBatch), out(kBatch), payloads(kBatch);
  std::vector<mmsghdr> received(kBatch), sends(kBatch * peersN);
  cost.start();
  while (f.delivered < until) {
    for (unsigned i = 0; i < kBatch; ++i) {
      in[i] = {buffers.data() + i * P2PService::kRecvBufferSize, P2PService::kRecvBufferSize};
      received[i] = {};
      received[i].msg_hdr.msg_iov = &in[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
    // Waits (up to the timeout) for the first, then takes what is queued.
    const int got = ::recvmmsg(f.fd, received.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) break;
    unsigned sendCount = 0;
    int payloadCount = 0;
    for (int i = 0; i < got; ++i) {
      unsigned char* d = static_cast<unsigned char*>(in[static_cast<std::size_t>(i)].iov_base);
      const std::size_t len = received[static_cast<std::size_t>(i)].msg_len;
      if (!f.take(d, len)) continue;
      out[static_cast<std::size_t>(payloadCount)] = {d, len};
      for (std::size_t p = 0; p < peersN; ++p) {
        mmsghdr& m = sends[sendCount++];
        m = {};
        m.msg_hdr.msg_name = &f.peers[p];
        m.msg_hdr.msg_namelen = sizeof f.peers[p];
        m.msg_hdr.msg_iov = &out[static_cast<std::size_t>(payloadCount)];
        m.msg_hdr.msg_iovlen = 1;
      }
      payloads[static_cast<std::size_t>(payloadCount++)] = {d + kPayloadOffset, len - kPayloadOffset};
    }
    for (unsigned sent = 0; sent < sendCount;) {
      const int k = ::sendmmsg(f.fd, sends.data() + sent, sendCount - sent, 0);
      if (k <= 0) break;
      sent += static_cast<unsigned>(k);
    }
    if (!writeAll(hostFd, payloads.data(), payloadCount)) break;
  }
  cost.stop();
}

/// The queued stream through one of the loops, timed at the host.
Rate forward(uint32_t n, int peerCount, void (*loop)(Forwarder&, int, uint64_t, ThreadCost&)) {
  Forwarder f(n, peerCount);
  HostReader host(uint64_t{n} * kPayload);
  ThreadCost cost;
  loop(f, host.writer(), UINT64_MAX, cost);
  Rate r;
  r.cpuPerPacket = f.delivered ? cost.cpu / static_cast<double>(f.delivered) : 0;
  r.perSecond = host.finish(kPayload);
  r.received = host.bytes() / kPayload;
  return r;
}

void print(const char* name, uint32_t sent, const Rate& r) {
  std::printf("  %-8s %9.0f packets/s  %6.2f us CPU per packet  (%llu of %u)\n", name, r.perSecond,
              r.cpuPerPacket * 1e6, static_cast<unsigned long long>(r.received), sent);
}

/// One round of the comparison at one peer count.
struct Compared {
  Rate library, plain, batched;
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", v.front(), v[v.size() / 2], v.back());
  return text;
}

void compare(uint32_t n, int rounds) {
  std::printf("\nagainst C forwarders: %u datagrams queued first; each packet passed on to P peers, put in order and its "
              "%zu-byte payload written to a loopback TCP socket; rate at the host, CPU of the forwarding thread\n",
              n, kPayload);
  std::printf("  %5s %-8s %10s %9s   %-26s %s\n", "peers", "", "packets/s", "us CPU", "speed library/plain,batched",
              "CPU library/plain,batched");
  std::vector<std::vector<Compared>> all(std::size(kComparedPeers));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(kComparedPeers); ++k) {
      const int peers = kComparedPeers[k];
      Compared c;
      c.library = channelReceive(n, peers, true, Delivery::Host);
      c.plain = forward(n, peers, plainLoop);
      c.batched = forward(n, peers, batchedLoop);
      for (const Rate* r : {&c.library, &c.plain, &c.batched})
        if (r->received != n) std::fprintf(stderr, "  (only %llu of %u reached the host)\n",
                                           static_cast<unsigned long long>(r->received), n);
      const char* const names[] = {"library", "plain", "batched"};
      const Rate* const rates[] = {&c.library, &c.plain, &c.batched};
      for (int i = 0; i < 3; ++i) {
        std::printf("  %5d %-8s %10.0f %9.2f", peers, names[i], rates[i]->perSecond, rates[i]->cpuPerPacket * 1e6);
        if (i == 0)
          std::printf("   %5.2f %5.2f                %5.2f %5.2f", ratio(c.library.perSecond, c.plain.perSecond),
                      ratio(c.library.perSecond, c.batched.perSecond), ratio(c.library.cpuPerPacket, c.plain.cpuPerPacket),
                      ratio(c.library.cpuPerPacket, c.batched.cpuPerPacket));
        std::printf("\n");
      }
      all[k].push_back(c);
    }
  }
  std::printf("over %d rounds, min/median/max:\n", rounds);
  for (std::size_t k = 0; k < std::size(kComparedPeers); ++k) {
    std::vector<double> speedPlain, speedBatched, cpuPlain, cpuBatched, cpuLibrary, cpuBatch;
    for (const Compared& c : all[k]) {
      speedPlain.push_back(ratio(c.library.perSecond, c.plain.perSecond));
      speedBatched.push_back(ratio(c.library.perSecond, c.batched.perSecond));
      cpuPlain.push_back(ratio(c.library.cpuPerPacket, c.plain.cpuPerPacket));
      cpuBatched.push_back(ratio(c.library.cpuPerPacket, c.batched.cpuPerPacket));
      cpuLibrary.push_back(c.library.cpuPerPacket * 1e6);
      cpuBatch.push_back(c.batched.cpuPerPacket * 1e6);
    }
    std::printf("  %2d peers: speed library/plain %s, library/batched %s; CPU library/plain %s, library/batched %s "
                "(us per packet: library %s, batched %s)\n",
                kComparedPeers[k], spread(speedPlain).c_str(), spread(speedBatched).c_str(), spread(cpuPlain).c_str(),
                spread(cpuBatched).c_str(), spread(cpuLibrary).c_str(), spread(cpuBatch).c_str());
  }
}

// ---- paced: each packet alone ----------------------------------------------

/// count peers, each a socket read by a blocking thread of its own that
/// counts the P2P_DATA datagrams it gets, until `expected` have come or,
/// once told to finish, its queue stays empty for 200 ms.
class PeerReaders {
 public:
  PeerReaders(int count, uint64_t expected) : expected_(expected) {
    for (int i = 0; i < count; ++i) {
      auto r = std::make_unique<Reader>();
      r->fd = loopbackUdp(r->at, "peer socket");
      timeval timeout{0, 200000};
      setsockopt(r->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      Reader* const raw = r.get();
      r->thread = std::thread([this, raw] { read(*raw); });
      readers_.push_back(std::move(r));
    }
  }
  ~PeerReaders() {
    finish();
    for (auto& r : readers_) ::close(r->fd);
  }
  PeerReaders(const PeerReaders&) = delete;
  PeerReaders& operator=(const PeerReaders&) = delete;

  std::vector<sockaddr_in> addresses() const {
    std::vector<sockaddr_in> v;
    for (const auto& r : readers_) v.push_back(r->at);
    return v;
  }
  std::vector<uint16_t> ports() const {
    std::vector<uint16_t> v;
    for (const auto& r : readers_) v.push_back(ntohs(r->at.sin_port));
    return v;
  }
  /// Waits for the readers; what is still queued is read first.
  void finish() {
    finishing_.store(true);
    for (auto& r : readers_)
      if (r->thread.joinable()) r->thread.join();
  }
  /// Once finished: the fewest data datagrams one peer got, and the readers'
  /// CPU time together.
  uint64_t fewest() const {
    uint64_t least = expected_;
    for (const auto& r : readers_) least = std::min(least, r->data);
    return least;
  }
  double cpu() const {
    double sum = 0;
    for (const auto& r : readers_) sum += r->cpu;
    return sum;
  }

 private:
  struct Reader {
    int fd = -1;
    sockaddr_in at{};
    std::thread thread;
    uint64_t data = 0;
    double cpu = 0;
  };

  void read(Reader& r) {
    nameThread("peer reader");
    std::vector<unsigned char> buffer(P2PService::kRecvBufferSize);
    while (r.data < expected_) {
      const ssize_t got = ::recv(r.fd, buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (finishing_.load()) break;  // finishing, and the queue is empty
        continue;
      }
      if (static_cast<std::size_t>(got) >= kP2PHeaderSize && getLe16(buffer.data() + 1) == P2P_DATA) ++r.data;
    }
    r.cpu = threadCpu();
  }

  const uint64_t expected_;
  std::atomic<bool> finishing_{false};
  std::vector<std::unique_ptr<Reader>> readers_;
};

/// Sends the stream from `from` to port at `rate` datagrams a second, each
/// at its own deadline from the start (so a late one does not delay the
/// rest), from a thread of its own.
class PacedSender {
 public:
  PacedSender(Sender& from, uint16_t port, const std::vector<std::vector<unsigned char>>& stream, uint32_t rate)
      : thread_([this, &from, port, &stream, rate] { send(from.socket.native_handle(), port, stream, rate); }) {}
  ~PacedSender() { join(); }
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  /// Once joined: how long the sends took, first to last.
  double took() const { return took_; }

 private:
  void send(int fd, uint16_t port, const std::vector<std::vector<unsigned char>>& stream, uint32_t rate) {
    nameThread("sender");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const int64_t interval = 1000000000 / rate;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const Clock::time_point first = Clock::now();
    for (std::size_t k = 0; k < stream.size(); ++k) {
      const int64_t at = start.tv_nsec + static_cast<int64_t>(k) * interval;
      timespec deadline{start.tv_sec + static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
      }
      ::sendto(fd, stream[k].data(), stream[k].size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    took_ = seconds(Clock::now() - first);
  }

  double took_ = 0;
  std::thread thread_;
};

/// One paced run of one of the three: the client's cost per packet.
struct Paced {
  double forward = 0;   // CPU seconds of the forwarding thread
  double host = 0;      // CPU seconds of the host reader
  double switches = 0;  // context switches of the forwarding thread
  double peer = 0;      // CPU seconds of one peer reader per datagram
  bool complete = false;
  double sum() const { return forward + host; }
};

/// What every paced run checks and prints about itself once it is over.
Paced pacedResult(const char* name, uint32_t n, const ThreadCost& cost, HostReader& host, PeerReaders& peers,
                  int peerCount, const PacedSender& sender, double planned) {
  host.finish(kPayload);
  peers.finish();
  Paced p;
  p.forward = cost.cpu / n;
  p.host = host.cpu() / n;
  p.switches = static_cast<double>(cost.switches) / n;
  p.peer = peerCount > 0 ? peers.cpu() / (static_cast<double>(n) * peerCount) : 0;
  p.complete = host.messages() == n && host.misordered() == 0 && peers.fewest() == n;
  if (!p.complete)
    std::printf("  %s at %d peers did not complete: %llu of %u messages at the host (%llu not in order), "
                "the fewest at a peer %llu\n",
                name, peerCount, static_cast<unsigned long long>(host.messages()), n,
                static_cast<unsigned long long>(host.misordered()), static_cast<unsigned long long>(peers.fewest()));
  if (sender.took() > planned * 1.05)
    std::printf("  (%s at %d peers: the sender fell behind, %.2f s for %.2f s)\n", name, peerCount, sender.took(),
                planned);
  return p;
}

Paced pacedLibrary(const std::vector<std::vector<unsigned char>>& stream, uint32_t rate, int peerCount) {
  const auto n = static_cast<uint32_t>(stream.size());
  PeerReaders peers(peerCount, n);
  LibraryClient client(peers.ports(), true);
  OneChannel channels(client.channel);
  std::shared_ptr<P2PProxyConn> conn;
  asio::steady_timer deadline(client.io);
  bool stopped = false;
  const auto stop = [&] {
    if (std::exchange(stopped, true)) return;
    deadline.cancel();
    conn->close();
    client.service->stop();
    client.io.stop();  // the hello timers of the listed peers are not waited for
  };
  HostReader host(uint64_t{n} * kPayload, HostReads::Messages, [&] { asio::post(client.io, stop); });
  // As the local proxy hands it over once its SOCKS4 reply is written.
  auto socket = std::make_shared<asio::ip::tcp::socket>(client.io, asio::ip::tcp::v4(), host.takeWriter());
  conn = std::make_shared<P2PProxyConn>(client.io, socket, channels, [](BaseProxyConn*) {});
  conn->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kNodePort), nullptr);
  conn->onChannelLogin();
  const double planned = static_cast<double>(n) / rate;
  deadline.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(planned + 3)));
  deadline.async_wait([&](const std::error_code& e) {
    if (!e) stop();
  });
  ThreadCost cost;
  std::thread forwarding([&] {
    nameThread("library");
    cost.start();
    client.io.run();
    cost.stop();
  });
  PacedSender sender(client.from, client.service->localPort(), stream, rate);
  forwarding.join();
  sender.join();
  return pacedResult("library", n, cost, host, peers, peerCount, sender, planned);
}

Paced pacedForward(const std::vector<std::vector<unsigned char>>& stream, uint32_t rate, int peerCount, bool batched) {
  const auto n = static_cast<uint32_t>(stream.size());
  PeerReaders peers(peerCount, n);
  Forwarder f(peers.addresses(), 1000);
  HostReader host(uint64_t{n} * kPayload, HostReads::Messages);
  Sender from;
  ThreadCost cost;
  std::thread forwarding([&] {
    nameThread(batched ? "batched" : "plain");
    (batched ? batchedLoop : plainLoop)(f, host.writer(), n, cost);
  });
  PacedSender sender(from, f.port, stream, rate);
  forwarding.join();
  sender.join();
  return pacedResult(batched ? "batched" : "plain", n, cost, host, peers, peerCount, sender,
                     static_cast<double>(n) / rate);
}

/// The peer counts of the paced comparison: 7 is what a server-fed client
/// of an 8-client mesh passes on to.
constexpr int kPacedPeers[] = {1, 4, 7};

/// Returns whether every run delivered everything.
bool paced(uint32_t rate, int secondsEach, int rounds) {
  const uint32_t n = rate * static_cast<uint32_t>(secondsEach);
  std::vector<std::vector<unsigned char>> stream;
  for (uint32_t k = 0; k < n; ++k) stream.push_back(datagram(k));
  std::printf("paced: %u datagrams at %u a second, each arriving alone; each packet passed on to P peers (each a "
              "socket read by a blocking thread), put in order and its %zu-byte payload written to a loopback TCP "
              "socket read by a host thread (header, then body). Per packet: us CPU of the forwarding thread, of "
              "the host reader and their sum; context switches of the forwarding thread; apart, us CPU of one peer "
              "reader per datagram (the receivers' cost)\n",
              n, rate, kPayload);
  std::printf("  %5s %-8s %8s %8s %8s %9s %8s   %-17s %s\n", "peers", "", "forward", "host", "sum", "switches",
              "peer rd", "library/plain", "library/batched");
  std::printf("  %5s %-8s %8s %8s %8s %9s %8s   %-17s %s\n", "", "", "", "", "", "", "", "sum  forward", "sum  forward");
  struct Round {
    Paced library, plain, batched;
  };
  std::vector<std::vector<Round>> all(std::size(kPacedPeers));
  bool complete = true;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(kPacedPeers); ++k) {
      const int peers = kPacedPeers[k];
      Round r;
      r.library = pacedLibrary(stream, rate, peers);
      r.plain = pacedForward(stream, rate, peers, false);
      r.batched = pacedForward(stream, rate, peers, true);
      const char* const names[] = {"library", "plain", "batched"};
      const Paced* const runs[] = {&r.library, &r.plain, &r.batched};
      for (int i = 0; i < 3; ++i) {
        const Paced& p = *runs[i];
        complete = complete && p.complete;
        std::printf("  %5d %-8s %8.2f %8.2f %8.2f %9.2f %8.2f", peers, names[i], p.forward * 1e6, p.host * 1e6,
                    p.sum() * 1e6, p.switches, p.peer * 1e6);
        if (i == 0)
          std::printf("   %4.2f %4.2f         %4.2f %4.2f", ratio(r.library.sum(), r.plain.sum()),
                      ratio(r.library.forward, r.plain.forward), ratio(r.library.sum(), r.batched.sum()),
                      ratio(r.library.forward, r.batched.forward));
        std::printf("\n");
      }
      all[k].push_back(r);
      std::fflush(stdout);  // a round takes half a minute: show each as it ends
    }
  }
  std::printf("over %d rounds, min/median/max:\n", rounds);
  for (std::size_t k = 0; k < std::size(kPacedPeers); ++k) {
    const auto of = [&all, k](auto value) {
      std::vector<double> v;
      for (const Round& r : all[k]) v.push_back(value(r));
      return spread(v);
    };
    std::printf("  %d peers: library/plain sum %s, forward %s; library/batched sum %s, forward %s\n", kPacedPeers[k],
                of([](const Round& r) { return ratio(r.library.sum(), r.plain.sum()); }).c_str(),
                of([](const Round& r) { return ratio(r.library.forward, r.plain.forward); }).c_str(),
                of([](const Round& r) { return ratio(r.library.sum(), r.batched.sum()); }).c_str(),
                of([](const Round& r) { return ratio(r.library.forward, r.batched.forward); }).c_str());
    const char* const names[] = {"library", "plain", "batched"};
    Paced Round::*const members[] = {&Round::library, &Round::plain, &Round::batched};
    for (int i = 0; i < 3; ++i) {
      const auto m = members[i];
      std::printf("    %-8s us forward %s, host %s, sum %s; switches %s\n", names[i],
                  of([m](const Round& r) { return (r.*m).forward * 1e6; }).c_str(),
                  of([m](const Round& r) { return (r.*m).host * 1e6; }).c_str(),
                  of([m](const Round& r) { return (r.*m).sum() * 1e6; }).c_str(),
                  of([m](const Round& r) { return (r.*m).switches; }).c_str());
    }
  }
  if (!complete) std::printf("some runs did not deliver every packet\n");
  return complete;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, onlyCompare = false;
  int rounds = 3, pacedSeconds = 5, rate = 0;
  const auto number = [argc, argv](int i, int low, int high) {
    return i + 1 < argc && std::atoi(argv[i + 1]) >= low && std::atoi(argv[i + 1]) <= high;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--compare") onlyCompare = true;
    else if (a == "--rounds" && number(i, 1, 100)) rounds = std::atoi(argv[++i]);
    else if (a == "--paced" && number(i, 10, 100000)) rate = std::atoi(argv[++i]);
    else if (a == "--seconds" && number(i, 1, 600)) pacedSeconds = std::atoi(argv[++i]);
    else {
      std::printf("usage: %s [--quick] [--compare] [--rounds N] [--paced RATE [--seconds S]]\n"
                  "  --quick        a tenth of the datagrams\n"
                  "  --compare      only the comparison with the C forwarders\n"
                  "  --rounds N     rounds of that comparison (default 3, at most 100)\n"
                  "  --paced RATE   only that comparison, with the datagrams sent at RATE a second (10 to\n"
                  "                 100000), each alone, to peers and a host that threads read\n"
                  "  --seconds S    how long each paced run sends (default 5, at most 600)\n",
                  argv[0]);
      return a == "--help" ? 0 : 2;
    }
  }
  benchLogging("WARN");
  if (rate > 0) return paced(static_cast<uint32_t>(rate), pacedSeconds, rounds) ? 0 : 1;
  const uint32_t n = quick ? 20000 : 200000;
  if (!onlyCompare) {
    std::printf("data path: %u P2P_DATA datagrams of %zu bytes (a %zu-byte payload), queued first, then read; "
                "pass-on to %d peers; WARN logging\n",
                n, kP2PHeaderSize + kDataPacketHeadSize + kPayload, kPayload, kPeers);
    for (int round = 0; round < 2; ++round) {
      const Rate raw = rawReceive(n);
      const Rate unicast = channelReceive(n, kPeers, true, Delivery::Handler);
      const Rate group = channelReceive(n, kPeers, false, Delivery::Handler);
      print("raw", n, raw);
      print("channel", n, unicast);
      std::printf("  ratio channel/raw: %.2f  (4 unicast sends per packet)\n",
                  raw.perSecond > 0 ? unicast.perSecond / raw.perSecond : 0);
      print("no-send", n, group);
      std::printf("  ratio no-send/raw: %.2f  (the same work, the 4 peers behind the group, which is off: no send)\n",
                  raw.perSecond > 0 ? group.perSecond / raw.perSecond : 0);
    }
  }
  compare(n / 2, rounds);
  return 0;
}
