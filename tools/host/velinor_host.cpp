// A host program as the stock-quote client uses the library: it loads the
// shared library, creates the client, prints the local proxy's port and the
// running-status record once a second until interrupted, then closes.
// With --quote it also connects to a quote server through the local proxy
// (SOCKS4), sends one request message and counts the messages that come
// back, printing the first few.
//
//   velinor_host [--lib PATH] [--port N] [--config PATH] [--seconds N]
//                [--quote ADDR:PORT] [--name TEXT]
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Velinor.h"

namespace {

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }

std::string defaultLibraryPath(const char* argv0) {
  std::string self = argv0;
  const std::string::size_type slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../dll/libVelinor.so";
}

/// Reads exactly n bytes; false at the end of the stream or on an error.
bool readAll(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

/// The host's quote connection: SOCKS4 CONNECT to the quote server through
/// the local proxy, one request, then messages (8-byte header: type, body
/// length at offset 2) until the connection ends.
class QuoteClient {
 public:
  QuoteClient(const std::string& name, unsigned short proxyPort, in_addr address, unsigned short port)
      : name_(name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    thread_ = std::thread([this, proxyPort, address, port] { run(proxyPort, address, port); });
  }
  ~QuoteClient() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned long messages() const { return messages_; }
  unsigned long bytes() const { return bytes_; }

 private:
  void run(unsigned short proxyPort, in_addr address, unsigned short port) {
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(proxyPort);
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
      say("cannot reach the local proxy");
      return;
    }
    unsigned char request[9] = {4, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF),
                                0, 0, 0, 0, 0};
    std::memcpy(request + 4, &address.s_addr, 4);
    unsigned char reply[8];
    if (::send(fd_, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request) ||
        !readAll(fd_, reply, sizeof reply) || reply[1] != 0x5A) {
      say("the proxy did not grant the connection");
      return;
    }
    say("connected through the local proxy");
    // One request: type 1, a 5-byte body.
    const unsigned char hello[] = {1, 0, 5, 0, 0, 0, 0, 0, 'q', 'u', 'o', 't', 'e'};
    ::send(fd_, hello, sizeof hello, 0);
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
      if (messages_ <= 3) {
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
  int fd_ = -1;
  std::thread thread_;
  std::atomic<unsigned long> messages_{0};
  std::atomic<unsigned long> bytes_{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::string lib = defaultLibraryPath(argv[0]);
  unsigned port = 0;
  const char* config = nullptr;
  long seconds = -1;
  std::string quote;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--lib") && hasValue) lib = argv[++i];
    else if (!std::strcmp(argv[i], "--port") && hasValue) port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (!std::strcmp(argv[i], "--config") && hasValue) config = argv[++i];
    else if (!std::strcmp(argv[i], "--seconds") && hasValue) seconds = std::strtol(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--quote") && hasValue) quote = argv[++i];
    else if (!std::strcmp(argv[i], "--name") && hasValue) name = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--lib PATH] [--port N] [--config PATH] [--seconds N] [--quote ADDR:PORT] [--name TEXT]\n",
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

  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), ::dlerror());
    return 1;
  }
  auto create = reinterpret_cast<int (*)(unsigned short, const char*)>(::dlsym(handle, "CreateP2PClient"));
  auto close = reinterpret_cast<void (*)()>(::dlsym(handle, "CloseP2PClient"));
  auto status = reinterpret_cast<RunningStatus* (*)()>(::dlsym(handle, "GetRunningStatus"));
  auto show = reinterpret_cast<int (*)()>(::dlsym(handle, "ShowDetailDlg"));
  auto listenPort = reinterpret_cast<unsigned short (*)()>(::dlsym(handle, "GetListenProt"));
  if (!create || !close || !status || !show || !listenPort) {
    std::fprintf(stderr, "%s lacks an export\n", lib.c_str());
    return 1;
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  const int rc = create(static_cast<unsigned short>(port), config);
  std::printf("CreateP2PClient=%d\n", rc);
  if (rc != 0) {
    close();
    ::dlclose(handle);
    return 1;
  }
  std::printf("%sproxy port %u\n", prefix.c_str(), static_cast<unsigned>(listenPort()));
  std::fflush(stdout);
  std::unique_ptr<QuoteClient> client;
  if (!quote.empty())
    client = std::make_unique<QuoteClient>(name, listenPort(), quoteAddress, static_cast<unsigned short>(quotePort));

  for (long tick = 0; !stopRequested && (seconds < 0 || tick < seconds); ++tick) {
    for (int i = 0; i < 10 && !stopRequested; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const RunningStatus* s = status();
    std::printf("%sstatus channels=%u groupPeers=%u peerDown=%u serverDown=%u", prefix.c_str(), s->channelCount,
                s->groupPeersConnected, s->peerDownRate, s->serverDownRate);
    if (client) std::printf(" messages=%lu bytes=%lu", client->messages(), client->bytes());
    std::printf("\n");
    std::fflush(stdout);
  }

  close();
  client.reset();
  std::printf("%sclosed, proxy port %u\n", prefix.c_str(), static_cast<unsigned>(listenPort()));
  ::dlclose(handle);
  return 0;
}
