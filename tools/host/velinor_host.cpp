// A host program as the stock-quote client uses the library: it loads the
// shared library, creates the client, prints the local proxy's port and the
// running-status record once a second until interrupted, then closes.
// With --quote it also connects to a quote server through the local proxy
// (SOCKS4), sends one request message and counts the messages that come
// back, printing the first few. With --verify it checks the simulator's
// sequenced quote stream as it arrives: every message counter exactly once
// and in order, the filler intact, and the delay from the publish time
// stamped in each message to its arrival here. It stops after --seconds,
// on SIGINT or SIGTERM, or with --until-eof when standard input ends.
//
// It builds for Linux (loading libVelinor.so from ../dll beside it) and for
// Windows (Velinor.dll beside it), with the same options and output lines;
// what differs is in HostPlatform.h.
//
//   velinor_host [--lib PATH] [--port N] [--config PATH] [--seconds N]
//                [--quote ADDR:PORT] [--name TEXT]
//                [--verify] [--slot N] [--delays FILE] [--quiet] [--until-eof]
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostPlatform.h"
#include "Velinor.h"

namespace {

using host::monotonicMicros;
using host::Socket;

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }

/// Reads exactly n bytes; false at the end of the stream or on an error.
bool readAll(Socket fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const long got = host::recvSome(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool sendAll(Socket fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const long sent = host::sendSome(fd, p, n);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

/// Checks the sequenced stream's messages (type 2): the body holds a 64-bit
/// counter, the publish time in microseconds of the publisher's monotonic
/// clock (read against monotonicMicros()), a 64-bit mask of the clients the
/// server sent the packet to, then filler byte i (from 24) =
/// (counter + i) & 0xFF. Counters must arrive exactly once and in order,
/// from the first one seen.
class StreamCheck {
 public:
  explicit StreamCheck(int slot) : slot_(slot) {}

  void onMessage(const unsigned char* body, std::size_t len) {
    const uint64_t now = monotonicMicros();
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    if (len < 24) {
      ++corrupt_;
      return;
    }
    const uint64_t counter = le(body, 8), published = le(body + 8, 8), mask = le(body + 16, 8);
    for (std::size_t i = 24; i < len; ++i)
      if (body[i] != static_cast<unsigned char>((counter + i) & 0xFF)) {
        ++corrupt_;
        break;
      }
    if (received_ == 1) first_ = last_ = counter;
    if (counter < first_) {
      ++misorders_;  // older than the first one seen: it came after a later one
    } else {
      const uint64_t at = counter - first_;
      if (at > 100000000u) {
        ++corrupt_;  // a counter no stream of this run reaches
        return;
      }
      if (at >= seen_.size()) seen_.resize(static_cast<std::size_t>(at) + 1 + 4096, false);
      if (seen_[static_cast<std::size_t>(at)]) {
        ++duplicates_;
      } else {
        seen_[static_cast<std::size_t>(at)] = true;
        ++distinct_;
        if (received_ > 1 && counter < last_) ++misorders_;
        if (counter == last_ + 1 || received_ == 1) ++inOrder_;
        if (counter > last_) last_ = counter;
      }
    }
    const bool direct = slot_ >= 0 && slot_ < 64 && (mask >> slot_ & 1u) != 0;
    delays_.push_back(Delay{now > published ? now - published : 0, direct});
  }

  /// "first=C last=C received=N inorder=N dups=N misorders=N missed=N corrupt=N"
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t span = received_ == 0 || first_ > last_ ? 0 : last_ - first_ + 1;
    char line[256];
    std::snprintf(line, sizeof line,
                  "first=%llu last=%llu received=%llu inorder=%llu dups=%llu misorders=%llu missed=%llu corrupt=%llu",
                  static_cast<unsigned long long>(first_), static_cast<unsigned long long>(last_),
                  static_cast<unsigned long long>(received_), static_cast<unsigned long long>(inOrder_),
                  static_cast<unsigned long long>(duplicates_), static_cast<unsigned long long>(misorders_),
                  static_cast<unsigned long long>(span - distinct_), static_cast<unsigned long long>(corrupt_));
    return line;
  }

  /// One line per message: "d MICROS" when its packet came from the server
  /// to this client, "h MICROS" when through a peer (or a repair).
  bool writeDelays(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (const Delay& d : delays_) std::fprintf(f, "%c %llu\n", d.direct ? 'd' : 'h', static_cast<unsigned long long>(d.us));
    return std::fclose(f) == 0;
  }

 private:
  struct Delay {
    uint64_t us;
    bool direct;
  };
  const int slot_;
  mutable std::mutex mutex_;
  uint64_t received_ = 0, first_ = 0, last_ = 0, inOrder_ = 0, duplicates_ = 0, misorders_ = 0, distinct_ = 0,
           corrupt_ = 0;
  std::vector<bool> seen_;
  std::vector<Delay> delays_;
};

/// The host's quote connection: SOCKS4 CONNECT to the quote server through
/// the local proxy, one request, then messages (8-byte header: type, body
/// length at offset 2) until the connection ends.
class QuoteClient {
 public:
  QuoteClient(const std::string& name, unsigned short proxyPort, in_addr address, unsigned short port,
              StreamCheck* check, bool quiet)
      : name_(name), check_(check), quiet_(quiet) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    thread_ = std::thread([this, proxyPort, address, port] { run(proxyPort, address, port); });
  }
  ~QuoteClient() {
    host::shutdownSocket(fd_);
    thread_.join();
    if (fd_ != host::kNoSocket) host::closeSocket(fd_);
  }
  unsigned long long messages() const { return messages_; }
  unsigned long long bytes() const { return bytes_; }

 private:
  void run(unsigned short proxyPort, in_addr address, unsigned short port) {
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(proxyPort);
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ == host::kNoSocket || ::connect(fd_, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
      say("cannot reach the local proxy");
      return;
    }
    unsigned char request[9] = {4, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF),
                                0, 0, 0, 0, 0};
    std::memcpy(request + 4, &address.s_addr, 4);
    unsigned char reply[8];
    if (!sendAll(fd_, request, sizeof request) || !readAll(fd_, reply, sizeof reply) || reply[1] != 0x5A) {
      say("the proxy did not grant the connection");
      return;
    }
    say("connected through the local proxy");
    // One request: type 1, a 5-byte body.
    const unsigned char hello[] = {1, 0, 5, 0, 0, 0, 0, 0, 'q', 'u', 'o', 't', 'e'};
    sendAll(fd_, hello, sizeof hello);
    std::vector<unsigned char> body;
    for (;;) {
      unsigned char header[8];
      if (!readAll(fd_, header, sizeof header)) break;
      const unsigned type = static_cast<unsigned>(header[0] | header[1] << 8);
      const unsigned long len = static_cast<unsigned long>(header[2]) | static_cast<unsigned long>(header[3]) << 8 |
                                static_cast<unsigned long>(header[4]) << 16 | static_cast<unsigned long>(header[5]) << 24;
      if (len > 10ul * 1024 * 1024) break;
      body.resize(len);
      if (len > 0 && !readAll(fd_, body.data(), len)) break;
      ++messages_;
      bytes_ += 8 + len;
      if (check_ && type == 2) check_->onMessage(body.data(), len);
      if (messages_ <= 3 && !quiet_) {
        std::string text(body.begin(), body.begin() + static_cast<long>(std::min<unsigned long>(len, 32)));
        for (char& c : text)
          if (c < 32 || c > 126) c = '.';
        std::printf("%smessage type=%u len=%lu \"%s\"\n", prefix().c_str(), type, len, text.c_str());
        std::fflush(stdout);
      }
    }
    say("quote connection ended");
  }
  std::string prefix() const { return name_.empty() ? "" : name_ + ": "; }
  void say(const char* what) {
    std::printf("%s%s\n", prefix().c_str(), what);
    std::fflush(stdout);
  }

  std::string name_;
  StreamCheck* const check_;
  const bool quiet_;
  Socket fd_ = host::kNoSocket;
  std::thread thread_;
  std::atomic<unsigned long long> messages_{0};
  std::atomic<unsigned long long> bytes_{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::string lib = host::defaultLibraryPath(argv[0]);
  unsigned port = 0;
  const char* config = nullptr;
  long seconds = -1;
  std::string quote;
  std::string name;
  bool verify = false, quiet = false, untilEof = false;
  int slot = -1;
  std::string delaysPath;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--lib") && hasValue) lib = host::argument(++i, argv);
    else if (!std::strcmp(argv[i], "--port") && hasValue) port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (!std::strcmp(argv[i], "--config") && hasValue) config = argv[++i];
    else if (!std::strcmp(argv[i], "--seconds") && hasValue) seconds = std::strtol(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--quote") && hasValue) quote = argv[++i];
    else if (!std::strcmp(argv[i], "--name") && hasValue) name = argv[++i];
    else if (!std::strcmp(argv[i], "--verify")) verify = true;
    else if (!std::strcmp(argv[i], "--quiet")) quiet = true;
    else if (!std::strcmp(argv[i], "--until-eof")) untilEof = true;
    else if (!std::strcmp(argv[i], "--slot") && hasValue) slot = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    else if (!std::strcmp(argv[i], "--delays") && hasValue) delaysPath = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--lib PATH] [--port N] [--config PATH] [--seconds N] [--quote ADDR:PORT] [--name TEXT]\n"
                   "       [--verify] [--slot N] [--delays FILE] [--quiet] [--until-eof]\n",
                   argv[0]);
      return 2;
    }
  }
  in_addr quoteAddress{};
  unsigned long quotePort = 0;
  if (!quote.empty()) {
    const std::string::size_type colon = quote.rfind(':');
    if (colon != std::string::npos) quotePort = std::strtoul(quote.c_str() + colon + 1, nullptr, 10);
    if (colon == std::string::npos || ::inet_pton(AF_INET, quote.substr(0, colon).c_str(), &quoteAddress) != 1 ||
        quotePort == 0 || quotePort > 65535) {
      std::fprintf(stderr, "--quote wants an IPv4 ADDR:PORT, got %s\n", quote.c_str());
      return 2;
    }
  }
  const std::string prefix = name.empty() ? "" : name + ": ";

  host::Library library;
  if (!library.load(lib)) {
    std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), library.error().c_str());
    return 1;
  }
  auto create = library.find<int(VELINOR_CALL*)(unsigned short, const char*)>("CreateP2PClient");
  auto close = library.find<void(VELINOR_CALL*)()>("CloseP2PClient");
  auto status = library.find<RunningStatus*(VELINOR_CALL*)()>("GetRunningStatus");
  auto show = library.find<int(VELINOR_CALL*)()>("ShowDetailDlg");
  auto listenPort = library.find<unsigned short(VELINOR_CALL*)()>("GetListenProt");
  if (!create || !close || !status || !show || !listenPort) {
    std::fprintf(stderr, "%s lacks an export\n", lib.c_str());
    library.unload();
    return 1;
  }
  if (!host::startSockets()) {
    std::fprintf(stderr, "cannot start the sockets\n");
    library.unload();
    return 1;
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (untilEof) host::stopAtEndOfInput(stopRequested);

  const int rc = create(static_cast<unsigned short>(port), config);
  std::printf("CreateP2PClient=%d\n", rc);
  if (rc != 0) {
    close();
    host::stopSockets();
    library.unload();
    return 1;
  }
  std::printf("%sproxy port %u\n", prefix.c_str(), static_cast<unsigned>(listenPort()));
  if (verify && !delaysPath.empty() && *host::kDelayClockNote)
    std::printf("%s%s\n", prefix.c_str(), host::kDelayClockNote);
  std::fflush(stdout);
  std::unique_ptr<StreamCheck> check;
  if (verify) check = std::make_unique<StreamCheck>(slot);
  std::unique_ptr<QuoteClient> client;
  if (!quote.empty())
    client = std::make_unique<QuoteClient>(name, listenPort(), quoteAddress, static_cast<unsigned short>(quotePort),
                                           check.get(), quiet);

  for (long tick = 0; !stopRequested && (seconds < 0 || tick < seconds); ++tick) {
    for (int i = 0; i < 10 && !stopRequested; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The library's I/O thread updates the record in place, each field a
    // whole aligned 32-bit store: read each field once, whole.
    RunningStatus* s = status();
    const unsigned channels = __atomic_load_n(&s->channelCount, __ATOMIC_RELAXED);
    const unsigned groupPeers = __atomic_load_n(&s->groupPeersConnected, __ATOMIC_RELAXED);
    const unsigned peerDown = __atomic_load_n(&s->peerDownRate, __ATOMIC_RELAXED);
    const unsigned serverDown = __atomic_load_n(&s->serverDownRate, __ATOMIC_RELAXED);
    std::printf("%sstatus channels=%u groupPeers=%u peerDown=%u serverDown=%u", prefix.c_str(), channels, groupPeers,
                peerDown, serverDown);
    if (client) std::printf(" messages=%llu bytes=%llu", client->messages(), client->bytes());
    if (check) std::printf(" %s", check->text().c_str());
    std::printf("\n");
    std::fflush(stdout);
  }

  // The counts as they stand before the library closes the connection.
  if (check) {
    std::printf("%sfinal messages=%llu bytes=%llu %s\n", prefix.c_str(), client ? client->messages() : 0ull,
                client ? client->bytes() : 0ull, check->text().c_str());
    std::fflush(stdout);
  }
  close();
  client.reset();
  if (check && !delaysPath.empty() && !check->writeDelays(delaysPath))
    std::fprintf(stderr, "%scannot write %s\n", prefix.c_str(), delaysPath.c_str());
  std::printf("%sclosed, proxy port %u\n", prefix.c_str(), static_cast<unsigned>(listenPort()));
  std::fflush(stdout);
  host::stopSockets();
  library.unload();
  return 0;
}
