#pragma once
// Relays a host connection unchanged to its SOCKS4 destination.
#include <cstddef>
#include <memory>

#include "proxy/BaseProxyConn.h"

class DirectProxyConn : public BaseProxyConn, public std::enable_shared_from_this<DirectProxyConn> {
 public:
  /// Size of each direction's relay buffer; at most this many bytes are in
  /// flight per direction.
  static constexpr std::size_t kBufferSize = 1024;

  DirectProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket, CloseHandler onClosed);
  ~DirectProxyConn() override;

  void start(const asio::ip::tcp::endpoint& destination, const ReadyHandler& ready) override;
  void close() override;

  std::shared_ptr<asio::ip::tcp::socket> remoteSocket_;

 private:
  /// One direction of the relay: read some from `from`, write it all to
  /// `to`, then read again. Its log lines carry the names given.
  struct RelayHalf {
    RelayHalf(const char* read, const char* write) : readName(read), writeName(write) {}
    const char* readName;
    const char* writeName;
    asio::ip::tcp::socket* from = nullptr;
    asio::ip::tcp::socket* to = nullptr;
    std::unique_ptr<unsigned char[]> buffer;
  };

  void handleConnect(const ReadyHandler& ready, const std::error_code& ec);
  void read(RelayHalf& half);
  void handleRead(RelayHalf& half, const std::error_code& ec, std::size_t n);
  void write(RelayHalf& half, std::size_t n);
  void handleWrite(RelayHalf& half, const std::error_code& ec);

  /// Host to destination, and back.
  RelayHalf up_{"DirectProxyConn::handleReadLocal", "DirectProxyConn::handleWriteRemote"};
  RelayHalf down_{"DirectProxyConn::handleReadRemote", "DirectProxyConn::handleWriteLocal"};
};
