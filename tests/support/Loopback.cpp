/*
 * Provides both ends of loopback TCP tests. The client side looks blocking but starts one
 * asynchronous operation at a time and runs its own io_context until that operation ends or a
 * deadline passes. The server side runs its loop on a thread of its own, where accepts and reads
 * rearm themselves; test threads see its progress through state guarded by a mutex and a condition
 * variable. Work on server sockets asked for by a test thread is posted to that loop.
 */
#include "Loopback.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace vtest {
namespace {

asio::ip::tcp::endpoint loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

}  // namespace

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Port and address go out high byte first: port 8080 (0x1F90) becomes 1F 90, and address
// 0x7F000001 becomes 7F 00 00 01. The tail is appended as given, so the caller supplies the user
// id and its terminating zero.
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

// The reply has the same eight-byte layout as the request head, with version 0 and the granted
// code 0x5A.
Bytes socks4Granted(uint16_t port, uint32_t address) {
  return socks4Request(port, address, 0x00, 0x5A, Bytes{});
}

// The port is released on return, so another process may take it before the caller does.
uint16_t freePort() {
  BoundPort p;
  return p.bindTo(0) ? p.port() : 0;
}

BoundPort::BoundPort() = default;
BoundPort::~BoundPort() { release(); }

void BoundPort::release() {
  std::error_code ignored;
  acceptor_.close(ignored);
}

// Each step runs only if the one before succeeded, and any failure closes the half-prepared
// acceptor. Without listen the port is occupied but accepts no connections.
bool BoundPort::bindTo(uint16_t port, bool listen) {
  release();
  // No address reuse: the port is held as any plain socket holds it.
  std::error_code ec;
  acceptor_.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor_.bind(loopback(port), ec);
  if (!ec && listen) acceptor_.listen(16, ec);
  // Read back from the socket because port 0 lets the system choose.
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) release();
  return !ec;
}

Client::~Client() { close(); }

// Returns true only if the handler set done by the deadline. The handlers write to locals of the
// calling function, so on a timeout the operation is still driven to its end before returning.
bool Client::await(const bool& done, Clock::time_point deadline) {
  // A context that ran out of work stays stopped, and would run nothing until restarted.
  io_.restart();
  while (!done && io_.run_one_until(deadline) > 0) {
  }
  if (done) return true;
  // Out of time: cancel, and run the aborted (or just finished) operation
  // out, so that nothing is left pending on the socket or the buffer.
  std::error_code ignored;
  socket_.cancel(ignored);
  io_.restart();
  while (!done && io_.run_one_for(kWait) > 0) {
  }
  // Closing the socket is the stronger second attempt when the cancel did not bring the handler
  // in.
  if (!done) {
    socket_.close(ignored);
    io_.restart();
    while (!done && io_.run_one_for(kWait) > 0) {
    }
  }
  return false;
}

bool Client::connect(uint16_t port) {
  close();
  bool done = false;
  std::error_code ec;
  socket_.async_connect(loopback(port), [&](const std::error_code& e) {
    ec = e;
    done = true;
  });
  if (!await(done, Clock::now() + kWait) || ec) {
    close();
    return false;
  }
  return true;
}

bool Client::send(const Bytes& data) {
  if (!socket_.is_open()) return false;
  bool done = false;
  std::error_code ec;
  asio::async_write(socket_, asio::buffer(data), [&](const std::error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  return await(done, Clock::now() + kWait) && !ec;
}

// The read is capped at max so that bytes beyond the caller's request stay in the socket. The
// count is returned even when the read finished late.
std::size_t Client::readSome(std::size_t max, Clock::time_point deadline, std::error_code& ec, bool& inTime) {
  bool done = false;
  std::size_t got = 0;
  socket_.async_read_some(asio::buffer(buffer_.data(), std::min(buffer_.size(), max)),
                          [&](const std::error_code& e, std::size_t n) {
                            ec = e;
                            got = n;
                            done = true;
                          });
  inTime = await(done, deadline);
  return got;
}

// One deadline covers all the reads. If 10 bytes are wanted and the first read brings 4, the next
// asks for at most 6. The result is short on a timeout, an error or end of stream.
Bytes Client::recvExact(std::size_t n, milliseconds timeout) {
  Bytes out;
  const auto deadline = Clock::now() + timeout;
  while (socket_.is_open() && out.size() < n) {
    std::error_code ec;
    bool inTime = false;
    const std::size_t got = readSome(n - out.size(), deadline, ec, inTime);
    out.insert(out.end(), buffer_.begin(), buffer_.begin() + got);
    if (!inTime || ec) break;
  }
  return out;
}

// Data arriving before the close is drained, and appended to got if that is not null. A socket
// already closed on this side gives false.
bool Client::waitClosed(milliseconds timeout, Bytes* got) {
  const auto deadline = Clock::now() + timeout;
  while (socket_.is_open()) {
    std::error_code ec;
    bool inTime = false;
    const std::size_t n = readSome(buffer_.size(), deadline, ec, inTime);
    if (got) got->insert(got->end(), buffer_.begin(), buffer_.begin() + n);
    // End of stream or a reset: closed. A cancelled read: out of time.
    if (ec && ec != asio::error::operation_aborted) return true;
    if (!inTime) return false;
  }
  return false;
}

// Ends only the sending direction; replies can still be read.
void Client::shutdownWrite() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Client::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

// ---------------------------------------------------------------------------

struct TestServer::Conn {
  explicit Conn(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  std::array<uint8_t, 4096> buffer{};
  Bytes data;          // guarded by the server's mutex
  bool peerClosed = false;  // guarded by the server's mutex
  // Used only by the read handler on the loop thread, so it needs no lock.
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
  // The first accept must be pending before the thread starts, or run() would find no work and
  // return at once.
  accept();
  thread_ = std::thread([this]() { io_.run(); });
}

TestServer::~TestServer() {
  // The sockets are in use on the loop thread, so they are closed there rather than from the
  // destructor's thread.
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
      // Entries are not erased when a connection closes, so an index keeps naming the same
      // connection, in order of acceptance.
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
      // Any read error ends the chain here, including the abort that follows when the server
      // closes the socket itself.
      std::lock_guard<std::mutex> lock(mutex_);
      conn->peerClosed = true;
      changed_.notify_all();
      return;
    }
    std::string request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conn->data.insert(conn->data.end(), conn->buffer.begin(), conn->buffer.begin() + n);
      // The search runs over everything received so far, so a request header split across several
      // reads is still recognised.
      if (mode_ == Mode::Http) request.assign(conn->data.begin(), conn->data.end());
      changed_.notify_all();
    }
    if (mode_ == Mode::Echo) {
      // The next read waits for this write to finish because both use the same buffer; hence the
      // return below.
      asio::async_write(conn->socket, asio::buffer(conn->buffer.data(), n),
                        [this, conn](const std::error_code& e, std::size_t) {
                          if (!e) read(conn);
                        });
      return;
    }
    if (mode_ == Mode::Http && !conn->answered && request.find("\r\n\r\n") != std::string::npos) {
      // Later bytes on the connection must not trigger a second page.
      conn->answered = true;
      // Shared with the completion handler so that the text outlives the asynchronous write. The
      // 24-byte body gives "Content-Length: 24".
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
  // The index is checked each time, as the connection may not have been accepted yet when the wait
  // begins.
  return changed_.wait_for(lock, timeout, [&]() { return i < conns_.size() && conns_[i]->data.size() >= n; });
}

bool TestServer::waitPeerClosed(std::size_t i, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&]() { return i < conns_.size() && conns_[i]->peerClosed; });
}

// Only queues the close, which may happen after this returns. The lock is held just long enough to
// copy the pointer, and that copy keeps the connection alive until the loop gets to it.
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
