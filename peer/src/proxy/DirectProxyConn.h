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

  DirectProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket);
  ~DirectProxyConn() override;

  void start(const asio::ip::tcp::endpoint& destination, const ReadyHandler& ready) override;
  void close() override;

  std::shared_ptr<asio::ip::tcp::socket> remoteSocket_;
  std::shared_ptr<unsigned char[]> localBuf_;
  std::shared_ptr<unsigned char[]> remoteBuf_;

 private:
  void handleConnect(const ReadyHandler& ready, const std::error_code& ec);
  void readLocal();
  void handleReadLocal(const std::error_code& ec, std::size_t n);
  void writeRemote(std::size_t n);
  void handleWriteRemote(const std::error_code& ec);
  void readRemote();
  void handleReadRemote(const std::error_code& ec, std::size_t n);
  void writeLocal(std::size_t n);
  void handleWriteLocal(const std::error_code& ec);
};
