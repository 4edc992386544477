#pragma once
// Loopback helpers for the network tests: a blocking client socket whose
// every wait is bounded, a small destination server on its own thread, and
// request builders. All of it is asio, so it is the same on Linux and Windows.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vtest {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

Bytes toBytes(const std::string& s);

/// The nine bytes the proxy reads, followed by whatever tail is given (the
/// rest of a user id, a host name, payload).
Bytes socks4Request(uint16_t port, uint32_t address = 0x7F000001, uint8_t version = 4, uint8_t command = 1,
                    const Bytes& tail = Bytes{0});

/// The eight-byte "request granted" reply for address:port.
Bytes socks4Granted(uint16_t port, uint32_t address = 0x7F000001);

/// A loopback port that was free a moment ago.
uint16_t freePort();

/// A socket bound (not listening) to a loopback port: connects to it are
/// refused for as long as it is held.
class BoundPort {
 public:
  BoundPort();
  ~BoundPort();
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
  /// Binds to port; false when it cannot.
  bool bindTo(uint16_t port, bool listen = false);
  /// Closes the socket, freeing the port.
  void release();
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
};

/// Blocking TCP client on loopback; nothing waits longer than it is told.
/// Each call runs the client's own io_context until its operation has
/// completed or its time is up; an operation that runs out of time is
/// cancelled, the socket stays usable.
class Client {
 public:
  Client() = default;
  explicit Client(uint16_t port) { connect(port); }
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect(uint16_t port);
  bool connected() const { return socket_.is_open(); }
  bool send(const Bytes& data);
  bool send(const std::string& data) { return send(toBytes(data)); }
  /// Reads until n bytes have arrived, the peer closed or the time is up.
  Bytes recvExact(std::size_t n, milliseconds timeout = kWait);
  /// Waits for the peer to close (end of stream or reset); whatever arrives
  /// before is appended to got.
  bool waitClosed(milliseconds timeout = kWait, Bytes* got = nullptr);
  void shutdownWrite();
  void close();

 private:
  using Clock = std::chrono::steady_clock;
  /// Runs the started operation until done is set; false when the deadline
  /// passed first (the operation is then cancelled and run out).
  bool await(const bool& done, Clock::time_point deadline);
  /// One read of at most max bytes into buffer_.
  std::size_t readSome(std::size_t max, Clock::time_point deadline, std::error_code& ec, bool& inTime);

  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::array<uint8_t, 4096> buffer_{};
};

/// Destination server on 127.0.0.1 with an io_context and thread of its own.
class TestServer {
 public:
  enum class Mode {
    Record,  // keeps what arrives
    Echo,    // keeps it and sends it back
    Http,    // answers one request with a fixed page, then closes
  };

  explicit TestServer(Mode mode = Mode::Record);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  static const std::string& httpBody();

  std::size_t connections() const;
  bool waitConnections(std::size_t n, milliseconds timeout = kWait) const;
  /// Bytes received so far on connection i.
  Bytes received(std::size_t i) const;
  /// Waits until connection i has received at least n bytes.
  bool waitReceived(std::size_t i, std::size_t n, milliseconds timeout = kWait) const;
  /// Waits until the peer of connection i has closed.
  bool waitPeerClosed(std::size_t i, milliseconds timeout = kWait) const;
  /// Closes connection i from the server side.
  void closeConnection(std::size_t i);

 private:
  struct Conn;
  void accept();
  void read(const std::shared_ptr<Conn>& conn);

  Mode mode_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::thread thread_;
};

}  // namespace vtest
