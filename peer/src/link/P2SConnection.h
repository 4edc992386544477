#pragma once
// The TCP link of one data channel to the mesh server: connects through an
// upstream connector (5 seconds per attempt, one retry a second after the
// first failure), reads the server's packets and hands each known one to its
// receiver (S2P_IGNORED_5/6 and types outside the range are read and
// dropped), sends the four library-to-server kinds, counts the bytes of both
// directions and tells its receiver when an established link fails.
//
// Sends go through one queue with a single write outstanding, so two
// messages never interleave on the socket and leave in the order of the
// calls. While a connect is in progress the queue is held: the socket then
// belongs to the connector, whose proxy handshake must not see a byte of
// the server protocol. A failed attempt ends what is queued as aborted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "link/ServerLinkReceiver.h"
#include "net/TcpKeepalive.h"
#include "wire/PeerStatus.h"
#include "wire/PkgHeader.h"
#include "wire/PkgStreamDecoder.h"

class BaseProxyFilter;
class RateCounter;

class P2SConnection : public std::enable_shared_from_this<P2SConnection> {
 public:
  using CompletionHandler = std::function<void(const std::error_code&)>;

  /// Limit of one connect attempt, proxy handshake included.
  static constexpr std::chrono::seconds kConnectTimeout{5};
  /// Wait between the first failed attempt and the retry.
  static constexpr std::chrono::seconds kRetryDelay{1};
  /// Limit on the server's login answer (S2P_LOGIN), from the login sent: a
  /// server that takes the link and never answers fails it.
  static constexpr std::chrono::seconds kLoginTimeout{30};

  /// The link's time limits (production values by default; tests shorten
  /// them where they build the link).
  struct Limits {
    std::chrono::steady_clock::duration connect = kConnectTimeout;
    std::chrono::steady_clock::duration retry = kRetryDelay;
    std::chrono::steady_clock::duration login = kLoginTimeout;
  };

  /// rates: where the link counts its receive and send rates; it must
  /// outlive the link.
  P2SConnection(asio::io_context& io, RateCounter& rates);
  P2SConnection(asio::io_context& io, RateCounter& rates, const Limits& limits);
  ~P2SConnection();
  P2SConnection(const P2SConnection&) = delete;
  P2SConnection& operator=(const P2SConnection&) = delete;

  /// Connects to the server; onConnected hears success, or the error of the
  /// second failed attempt.
  void start(const asio::ip::tcp::endpoint& server, const CompletionHandler& onConnected);
  /// The owner's close: ends a connect in progress (its retry and time limit
  /// included, and onConnected is not called), closes the socket and removes
  /// the rate slots; pending operations end quietly with the aborted error.
  /// The link stays closed until the next start.
  void close();
  /// Who hears the server's messages and the link's failure; null for none
  /// (the owner's close lets go of it there).
  void setReceiver(std::shared_ptr<ServerLinkReceiver> receiver) { receiver_ = std::move(receiver); }

  void sendLogin(unsigned short peerPort);
  /// More than 255 records go out as several packets, in order.
  void sendPeerStatus(const std::vector<PeerStatus>& records);
  void sendP2SData(unsigned long subid, unsigned long seq);
  /// P2S_RAW around the caller's buffers, which are not copied: they must
  /// stay valid until onSent runs. onSent runs once with the write's result.
  void sendP2SRaw(const std::vector<asio::const_buffer>& buffers, const CompletionHandler& onSent);

  /// Local endpoint of the socket; 0.0.0.0:0 when closed or unknown.
  asio::ip::tcp::endpoint localEndpoint() const;

  const Limits& limits() const { return limits_; }

  /// The upstream connector the next start connects through.
  void setFilter(std::shared_ptr<BaseProxyFilter> filter) { filter_ = std::move(filter); }
  const std::shared_ptr<BaseProxyFilter>& filter() const { return filter_; }

  const TcpKeepalive& keepalive() const { return keepalive_; }
  /// The link's socket (null before the first start).
  const std::shared_ptr<asio::ip::tcp::socket>& socket() const { return socket_; }
  /// Failed attempts of the current connect (0 once it has succeeded).
  uint8_t retryCount() const { return retryCount_; }
  /// Bytes a second, and in all, received from and sent to the server. The
  /// rates are the link's slots in the rate counter while it is connected.
  const uint32_t& recvRate() const { return recvRate_; }
  uint32_t recvTotal() const { return recvTotal_; }
  const uint32_t& sendRate() const { return sendRate_; }
  uint32_t sendTotal() const { return sendTotal_; }

 private:
  /// Sets the rates and totals directly to check what the channel's
  /// figures copy out.
  friend class ChannelFiguresTest;

  /// Keepalive of an established link: a server that vanished silently
  /// fails the link after about a minute (30 s idle, 3 probes 10 s apart).
  TcpKeepalive keepalive_;

  std::shared_ptr<asio::ip::tcp::socket> socket_;
  asio::ip::tcp::endpoint endpoint_;
  uint32_t recvRate_ = 0;
  uint32_t recvTotal_ = 0;
  uint32_t sendRate_ = 0;
  uint32_t sendTotal_ = 0;
  uint8_t retryCount_ = 0;
  std::shared_ptr<BaseProxyFilter> filter_;
  asio::steady_timer retryTimer_;
  asio::steady_timer connTimer_;
  /// Runs from sendLogin until a login answer arrives or the link closes.
  asio::steady_timer loginTimer_;

  /// One queued send. The queue is a deque, whose elements stay in place
  /// while others are added and removed, so a raw message's gather list may
  /// point at the header stored beside it.
  struct Outgoing {
    bool raw = false;
    /// Queued when the socket was closed: completes as aborted, unwritten.
    bool aborted = false;
    /// A framed message, written whole.
    std::vector<unsigned char> message;
    /// A raw message: its header, then the caller's buffers.
    PkgHeader rawHeader;
    std::vector<asio::const_buffer> buffers;
    CompletionHandler onSent;
  };

  void connect(const CompletionHandler& onConnected);
  void handleConnect(uint32_t attempt, const CompletionHandler& onConnected, const std::error_code& ec);
  void handleTimerConnTimeout(uint32_t attempt, const std::error_code& ec);
  void handleTimerRetry(const CompletionHandler& onConnected, const std::error_code& ec);
  /// closes: the count of socket closes when the login went out.
  void handleTimerLogin(uint32_t closes, const std::error_code& ec);
  void registerRates();
  /// Closes the socket and removes the rate slots; an attempt in progress
  /// goes on to its retry.
  void closeLink();
  /// Closes the socket only, and lets every queued send end as aborted.
  void closeSocket();
  /// Ends the aborted sends at the head of the queue (later, on the I/O
  /// thread) when no write is outstanding to do it.
  void scheduleAbortedSends();
  void completeAbortedSends();
  /// Ends the aborted sends at the front of the queue, in their order.
  void popAbortedSends();

  /// Reads what the socket has into the read buffer; the decoder cuts it.
  void readSome();
  /// closes: the count of socket closes when the read started.
  void handleRead(uint32_t closes, const std::error_code& ec, std::size_t n);
  /// Hands on the packets of the last read from where the decoder stopped,
  /// a turn's worth at a time; reads again once the read is taken whole.
  void handOn(uint32_t closes);
  /// Closes the link for the header that failed the decoder.
  void refuseHeader();
  /// Hands a packet to the receiver; returns true when the read loop goes
  /// on (false when the call closed the link).
  bool dispatch(const PkgHeader& header, const unsigned char* body);
  /// Closes the link and tells the receiver.
  void failLink(const std::error_code& ec);

  void sendMessage(std::vector<unsigned char>&& message);
  Outgoing& enqueue();
  /// Starts the first queued write unless one is outstanding or the queue
  /// is held.
  void kick();
  void startWrite();
  void handleWrite(const std::error_code& ec, std::size_t n);
  void handleSendMessage(const std::error_code& ec, std::size_t n);
  void handleSendRaw(const CompletionHandler& onSent, const std::error_code& ec, std::size_t n);

  RateCounter& rates_;
  const Limits limits_;
  std::shared_ptr<ServerLinkReceiver> receiver_;
  uint32_t connectAttempt_ = 0;
  bool connecting_ = false;
  /// Set by the owner's close, cleared by start: no attempt or retry goes on.
  bool closedByOwner_ = false;
  /// Counts socket closes, so a loop can tell that its link has gone.
  uint32_t closeCount_ = 0;
  /// Cuts the server's stream; a fresh one for each connection.
  PkgStreamDecoder decoder_{kMaxPkgBodyLen, &acceptServerPkgHeader};
  /// Read buffer of the link, sized at the first read.
  std::vector<unsigned char> readBuffer_;
  /// The bytes of the last read, and how far the decoder has taken them.
  std::size_t readFill_ = 0;
  std::size_t readTaken_ = 0;
  std::deque<Outgoing> sendQueue_;
  bool writing_ = false;
  /// From start until its connect completes: nothing is written.
  bool holdSends_ = false;
  bool abortedSendsPosted_ = false;
};
