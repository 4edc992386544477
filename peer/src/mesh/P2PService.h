#pragma once
// The UDP datagram service shared by every data channel: one unicast socket
// on the first free port from 5000, and one socket on port 10076 joined to
// the LAN group 239.235.0.7. It validates received peer datagrams and hands
// each to the receiver its session registered, and it sends the datagrams
// the channels build.
//
// Starts are counted: the sockets open at the first start and close at the
// last stop. A receiver must not keep the data pointer it is given: it
// points into the receive buffer, which the next datagram overwrites.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "mesh/PeerDatagramReceiver.h"
#include "net/BatchReceiver.h"
#include "net/BatchSender.h"
#include "net/DestinationReceiver.h"
#include "wire/P2PDatagram.h"

class P2PService : public std::enable_shared_from_this<P2PService> {
 public:
  using Buffer = std::shared_ptr<unsigned char[]>;

  static constexpr std::size_t kRecvBufferSize = 10240;
  /// The receive buffer (SO_RCVBUF) asked for on both sockets: a burst of
  /// passed-on datagrams from many peers must not overflow the system's
  /// default (Windows' is 64 KiB at most) while the I/O thread is busy.
  static constexpr int kSocketRecvBuffer = 1024 * 1024;
  static constexpr uint16_t kFirstPort = 5000;
  static constexpr uint16_t kLastPort = 8999;
  static constexpr uint16_t kGroupPort = 10076;
  static constexpr const char* kGroupAddress = "239.235.0.7";
  /// Datagrams already queued are read without waiting, at most this many
  /// before the next asynchronous receive, so one busy socket cannot hold
  /// the I/O thread for long.
  static constexpr int kRecvBatch = 64;
  /// Datagrams one system call may take from a socket (where the system
  /// takes several at once): a full read of kRecvBatch takes four calls.
  static constexpr std::size_t kRecvSlots = 16;

  /// Gathers the sends made while it lives and sends them, in the order
  /// they were asked for, when the outermost one ends (on Linux in as few
  /// system calls as the kernel takes). Every read of the sockets holds
  /// one, so what one read of queued datagrams makes to pass on and answer
  /// goes out together as it ends; a send with none held goes at once.
  class SendBatch {
   public:
    explicit SendBatch(P2PService& service) : service_(service) { service_.beginBatch(); }
    ~SendBatch() { service_.endBatch(); }
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

   private:
    P2PService& service_;
  };
  /// What a SendBatch does, for a batch that spans calls (a turn of the
  /// server link's packets): every begin is matched by one end.
  void beginBatch() { ++batchDepth_; }
  void endBatch();
  /// Runs run once the outermost batch held now has sent what it gathered
  /// (at once when none is held): the host writes of a read follow its
  /// peer sends, and the writes of one read go out together.
  void afterBatch(std::function<void()> run);

  /// The library's switches the service and its channels follow.
  struct Options {
    /// When false, multicast datagrams are neither sent nor processed.
    bool multicast = true;
    /// The streams of every channel repair in milliseconds (the library's
    /// fast-repair key).
    bool fastRepair = false;
  };

  explicit P2PService(asio::io_context& io);
  P2PService(asio::io_context& io, const Options& options);
  ~P2PService();
  P2PService(const P2PService&) = delete;
  P2PService& operator=(const P2PService&) = delete;

  /// Opens the sockets at the first start (local: the server link's local
  /// endpoint, whose address is the multicast interface); later starts only
  /// count. False when the unicast socket cannot be set up. A multicast step
  /// that fails is logged and leaves multicast off until the last stop.
  bool start(const asio::ip::tcp::endpoint& local);
  /// Undoes one start; the last closes both sockets and drops every session.
  void stop();
  /// Closes everything whatever the count (the engine is stopping).
  void stopAll();
  /// Port of the unicast socket; 0 when closed.
  uint16_t localPort() const;

  /// The datagrams of session (its tag, unicast or group) go to receiver
  /// from now on, in place of any receiver it had (null: none, as
  /// removeSession). The service holds the
  /// receiver until the session is removed or the sockets close, and for
  /// the length of each call, so a receiver may remove its own session
  /// inside one.
  void registerSession(const asio::ip::tcp::endpoint& session, std::shared_ptr<PeerDatagramReceiver> receiver);
  void removeSession(const asio::ip::tcp::endpoint& session);
  std::size_t sessionCount() const { return sessions_.size(); }

  /// A datagram of size bytes (at least the 24-byte header) with its header
  /// filled; the body is the caller's.
  Buffer newMessage(const asio::ip::tcp::endpoint& session, uint32_t senderId, uint16_t type, std::size_t size);
  /// Sends from the unicast socket; the send holds the buffer until it has
  /// completed, so one buffer may go to many destinations. Nothing goes to
  /// the group while multicast is off. Under a SendBatch it waits for the
  /// batch's end.
  void send(const Buffer& buffer, std::size_t size, const asio::ip::udp::endpoint& to);
  void sendTo(const Buffer& buffer, std::size_t size, uint32_t ip, uint16_t port);

  void sendP2PHello(const asio::ip::tcp::endpoint& session, uint32_t id, uint32_t ip, uint16_t port,
                    uint64_t timestamp);
  /// The hello to the LAN group ('M' ending its tag); nothing while
  /// multicast is off. The caller logs it.
  void sendP2PGroupHello(const asio::ip::tcp::endpoint& session, uint32_t id, uint64_t timestamp);
  /// helloTag: the 8 tag bytes of the hello being answered.
  void sendP2PHelloRsp(const unsigned char* helloTag, uint32_t id, uint32_t ip, uint16_t port, uint64_t timestamp);
  void sendP2PBye(const asio::ip::tcp::endpoint& session, uint32_t id, uint32_t ip, uint16_t port);

  /// The multicast switch is on and the group was joined at this start.
  bool multicastActive() const;
  int startCount() const { return startCount_; }
  const Options& options() const { return options_; }
  asio::io_context& ioService() const { return ioService_; }
  /// The LAN group's address and port.
  const asio::ip::udp::endpoint& groupEndpoint() const { return mcGroup_; }
  /// The unicast and the group socket (open from the first start to the
  /// last stop).
  asio::ip::udp::socket& unicastSocket() { return *p2pSocket_; }
  asio::ip::udp::socket& groupSocket() { return *mcSocket_; }

 private:
  asio::io_context& ioService_;
  std::shared_ptr<asio::ip::udp::socket> p2pSocket_;
  std::shared_ptr<asio::ip::udp::socket> mcSocket_;
  asio::ip::udp::endpoint mcGroup_;
  int32_t startCount_ = 0;

  bool openUnicast();
  /// The multicast steps; false after the first that failed (logged).
  bool openMulticast(const asio::ip::address_v4& interface);
  void closeSockets();

  /// Both sockets wait until readable, then their queues are read, on
  /// Linux many datagrams a call. On Windows, where such a wait takes a
  /// thread of asio's own running select(), an overlapped receive (the
  /// group's reporting each datagram's destination) brings the first
  /// datagram, and the queue behind it is read one datagram a call.
  void readCommand();
  void readMcCommand();
  /// A socket (group: the group socket) is readable, or its receive ended:
  /// its queue is read, then the next wait armed. n: the size of the
  /// datagram the unicast receive brought (Windows).
  void handleRead(bool group, uint32_t round, const std::error_code& ec, std::size_t n);
  /// The read error's line, the one of each socket's handler.
  void logReadError(bool group, const std::error_code& ec);
  /// Runs the datagrams queued on the socket (group: the group socket), at
  /// most budget, while the sockets of round stay open. True when the
  /// budget ran out: more may be queued, and they are read in a later turn
  /// of the I/O thread so that the other socket gets its own.
  bool drain(uint32_t round, bool group, int budget);
  /// A datagram read from the group socket: only one sent to the group is
  /// group traffic; any other is dropped.
  void takeGroupDatagram(unsigned char* data, std::size_t n, const asio::ip::udp::endpoint& sender,
                         const asio::ip::address_v4& destination);
  void executeCommand(const asio::ip::udp::endpoint& sender, unsigned char* data, std::size_t n, bool viaMulticast);
  /// Sends what is waiting, in order. A datagram the system refuses is
  /// logged and dropped, as a failed send is; once the socket's send buffer
  /// is full the rest, and every send after it until those have gone, wait
  /// in the socket's queue of asynchronous sends, which keeps their order.
  void flushSends();
  void sendLater(const BatchSender::Datagram& datagram);
  void handleSendMessage(const Buffer& buffer, const std::error_code& ec);
  void sendBytes(const std::vector<unsigned char>& datagram, const asio::ip::udp::endpoint& to);
  void sendBytes(const std::vector<unsigned char>& datagram, uint32_t ip, uint16_t port);

  const Options options_;
  /// The group was joined at this start.
  bool multicastUp_ = false;
  DestinationReceiver mcReceiver_;
  /// Counts the closes of the sockets. A receive belongs to the round it
  /// was armed in: once the sockets have closed (and maybe opened again
  /// within the same round of the loop, with receives of their own on the
  /// same buffers) its completion, aborted or already queued, arms nothing
  /// and hands nothing on.
  uint32_t openRound_ = 0;
  BatchReceiver p2pIn_{kRecvSlots, kRecvBufferSize};
  BatchReceiver mcIn_{kRecvSlots, kRecvBufferSize};
#if defined(_WIN32)
  /// Where the overlapped receives put each first datagram's sender.
  asio::ip::udp::endpoint p2pSender_;
#endif
  BatchSender sender_;
  /// Sends asked for under a SendBatch, in order.
  std::vector<BatchSender::Datagram> pending_;
  int batchDepth_ = 0;
  /// What afterBatch was given while a batch was held, in order.
  std::vector<std::function<void()>> afterBatch_;
  /// Sends handed to the socket's asynchronous queue that have not completed.
  std::size_t asyncSends_ = 0;
  std::map<SessionKey, std::shared_ptr<PeerDatagramReceiver>> sessions_;
};
