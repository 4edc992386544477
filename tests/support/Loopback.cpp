#include "Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace vtest {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes socks4Request(uint16_t port, uint32_t address, uint8_t version, uint8_t command, const Bytes& tail) {
  Bytes b{version,
          command,
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port),
          static_cast<uint8_t>(address >> 24),
          static_cast<uint8_t>(address >> 16),
          static_cast<uint8_t>(address >> 8),
          static_cast<uint8_t>(address)};
  for (uint8_t x : tail) b.push_back(x);
  return b;
}

Bytes socks4Granted(uint16_t port, uint32_t address) {
  return socks4Request(port, address, 0x00, 0x5A, Bytes{});
}

uint16_t freePort() {
  BoundPort p;
  return p.bindTo(0) ? p.port() : 0;
}

BoundPort::BoundPort() = default;
BoundPort::~BoundPort() {
  if (fd_ >= 0) ::close(fd_);
}

void BoundPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool BoundPort::bindTo(uint16_t port, bool listen) {
  release();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in a = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd_, 16) != 0)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

Client::~Client() { close(); }

bool Client::connect(uint16_t port) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    return false;
  }
  return true;
}

bool Client::send(const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes Client::recvExact(std::size_t n, milliseconds timeout) {
  Bytes out;
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0 && out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    uint8_t buf[4096];
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool Client::waitClosed(milliseconds timeout, Bytes* got) {
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    if (n > 0 && got) got->insert(got->end(), buf, buf + n);
  }
  return false;
}

void Client::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------

struct TestServer::Conn {
  explicit Conn(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  std::array<uint8_t, 4096> buffer{};
  Bytes data;          // guarded by the server's mutex
  bool peerClosed = false;  // guarded by the server's mutex
  bool answered = false;
};

const std::string& TestServer::httpBody() {
  static const std::string body = "velinor relay test page\n";
  return body;
}

TestServer::TestServer(Mode mode) : mode_(mode), acceptor_(io_) {
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this]() { io_.run(); });
}

TestServer::~TestServer() {
  asio::post(io_, [this]() {
    std::error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : conns_) c->socket.close(ignored);
  });
  // With the acceptor and every socket closed the loop runs out of work.
  thread_.join();
}

void TestServer::accept() {
  auto conn = std::make_shared<Conn>(io_);
  acceptor_.async_accept(conn->socket, [this, conn](const std::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conns_.push_back(conn);
      changed_.notify_all();
    }
    read(conn);
    accept();
  });
}

void TestServer::read(const std::shared_ptr<Conn>& conn) {
  conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn](const std::error_code& ec, std::size_t n) {
    if (ec) {
      std::lock_guard<std::mutex> lock(mutex_);
      conn->peerClosed = true;
      changed_.notify_all();
      return;
    }
    std::string request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conn->data.insert(conn->data.end(), conn->buffer.begin(), conn->buffer.begin() + n);
      if (mode_ == Mode::Http) request.assign(conn->data.begin(), conn->data.end());
      changed_.notify_all();
    }
    if (mode_ == Mode::Echo) {
      asio::async_write(conn->socket, asio::buffer(conn->buffer.data(), n),
                        [this, conn](const std::error_code& e, std::size_t) {
                          if (!e) read(conn);
                        });
      return;
    }
    if (mode_ == Mode::Http && !conn->answered && request.find("\r\n\r\n") != std::string::npos) {
      conn->answered = true;
      auto page = std::make_shared<std::string>("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                                std::to_string(httpBody().size()) +
                                                "\r\nConnection: close\r\n\r\n" + httpBody());
      asio::async_write(conn->socket, asio::buffer(*page), [conn, page](const std::error_code&, std::size_t) {
        std::error_code ignored;
        conn->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      });
    }
    read(conn);
  });
}

std::size_t TestServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_.size();
}

bool TestServer::waitConnections(std::size_t n, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&]() { return conns_.size() >= n; });
}

Bytes TestServer::received(std::size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i < conns_.size() ? conns_[i]->data : Bytes{};
}

bool TestServer::waitReceived(std::size_t i, std::size_t n, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&]() { return i < conns_.size() && conns_[i]->data.size() >= n; });
}

bool TestServer::waitPeerClosed(std::size_t i, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&]() { return i < conns_.size() && conns_[i]->peerClosed; });
}

void TestServer::closeConnection(std::size_t i) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= conns_.size()) return;
    conn = conns_[i];
  }
  asio::post(io_, [conn]() {
    std::error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
  });
}

}  // namespace vtest
