#pragma once
// The data channel of one quote-server endpoint: the hub that owns the
// server link, the peer protocol (the peer and route tables, see
// P2PPeerProtocol), the data streams' ordering state and the host
// connections fed from it. It registers with the shared peer datagram
// service for its sessions, carries out what the protocol asks (the sends,
// the reports) and wakes the protocol when it asks to be woken: for the hello
// exchanges and the 20-second tick.
//
// Everything runs on the engine's I/O thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "channel/ChannelOwner.h"
#include "channel/DataStream.h"
#include "link/P2SConnection.h"
#include "link/ServerLinkReceiver.h"
#include "mesh/MeshNow.h"
#include "mesh/P2PPassOn.h"
#include "mesh/P2PPeerProtocol.h"
#include "mesh/PeerDatagramReceiver.h"
#include "proxy/QuoteChannel.h"

class BaseProxyFilter;
struct ChannelFigures;
class P2PPeer;
class P2PService;
class RateCounter;

class P2PChannel final : public std::enable_shared_from_this<P2PChannel>,
                         public QuoteChannel,
                         public ServerLinkReceiver,
                         public PeerDatagramReceiver,
                         private P2PPeerProtocol::Sink {
 public:
  struct Options {
    /// The tick's period (explicit seam: tests shorten it).
    std::chrono::steady_clock::duration tickPeriod = std::chrono::seconds(20);
    /// The server link's time limits (explicit seam: tests shorten them).
    P2SConnection::Limits link;
  };

  /// service: the datagram service the manager shares between channels;
  /// rates: where the channel, its link and its peers count their rates (it
  /// must outlive all of them); owner: told of the login and the close,
  /// until forgetOwner.
  P2PChannel(asio::io_context& io, const asio::ip::tcp::endpoint& server, std::shared_ptr<P2PService> service,
             RateCounter& rates, ChannelOwner* owner = nullptr);
  P2PChannel(asio::io_context& io, const asio::ip::tcp::endpoint& server, std::shared_ptr<P2PService> service,
             RateCounter& rates, const Options& options, ChannelOwner* owner = nullptr);
  ~P2PChannel();
  P2PChannel(const P2PChannel&) = delete;
  P2PChannel& operator=(const P2PChannel&) = delete;

  void start();
  /// Without force, nothing happens while a host connection is attached.
  void close(bool force);
  void setP2SProxyFilter(const std::shared_ptr<BaseProxyFilter>& filter);
  /// What status and the detail window show of the channel, as it is now;
  /// out's peer list is refilled in place.
  void figures(ChannelFigures& out) const;

  /// The owner is not told anything more (it is going, or holds the
  /// channel no longer).
  void forgetOwner() { owner_ = nullptr; }

  // ---- host connections (key: the connection's address) -------------------
  void attach(const std::shared_ptr<HostConnection>& host) override;
  void onLogin(const std::shared_ptr<HostConnection>& host) override;
  void release(HostConnection& host) override;
  void sendToServer(const std::vector<asio::const_buffer>& buffers, const SentHandler& onSent) override;
  /// Hands the data to every attached host in key order; nothing for n == 0.
  /// The hosts write it once the batch of sends held now has gone.
  void deliverLocal(const unsigned char* data, std::size_t n, bool continued);

  // ---- server messages -------------------------------------------------------
  void handleS2PLogin(const unsigned char* body, std::size_t len) override;
  void handleS2PPeerList(const unsigned char* body, std::size_t len) override;
  void handleS2PRoute(const unsigned char* body, std::size_t len) override;
  void handleS2PData(const unsigned char* body, std::size_t len) override;
  void handleS2PRaw(const unsigned char* body, std::size_t len) override;
  /// The server link failed: the channel closes.
  void onServerError(const std::error_code& ec) override;
  /// A turn of the link's packets holds one batch of sends: what they pass
  /// on goes out together, then what they gave the hosts.
  void beginServerTurn() override;
  void endServerTurn() override;

  // ---- peer datagrams (data: from datagram byte 8; len: the length field) -----
  void handleP2PHello(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                      bool viaMulticast) override;
  void handleP2PHelloRsp(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                         bool viaMulticast) override;
  void handleP2PBye(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                    bool viaMulticast) override;
  void handleP2PData(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                     bool viaMulticast) override;

  /// The common data path: pass on, then order and deliver (source 0: the
  /// server).
  void doRecvData(const unsigned char* packet, std::size_t len, uint32_t source, bool viaMulticast);
  /// The expiry of the repair timer of stream subid, armed with (from, to).
  void onRetryTimer(const std::error_code& ec, const std::shared_ptr<asio::steady_timer>& timer, uint8_t subid,
                    uint32_t from, uint32_t to);

  /// The peer protocol: its tables and figures (the non-const form lets
  /// tests set a peer's state).
  const P2PPeerProtocol& protocol() const { return protocol_; }
  P2PPeerProtocol& protocol() { return protocol_; }
  /// The server link (the non-const form lets tests send on it).
  const P2SConnection& link() const { return *p2sConn_; }
  P2SConnection& link() { return *p2sConn_; }
  const asio::ip::tcp::endpoint& server() const { return serverEndpoint_; }
  asio::io_context& io() const { return ioService_; }
  /// From start until close.
  bool started() const { return started_; }
  /// The data streams by sub-id; none after a close.
  const std::map<uint8_t, DataStream>& streams() const { return streams_; }
  /// Payload bytes the streams hold ahead of order.
  std::size_t heldBytes() const { return heldBytes_.used; }
  std::size_t hostCount() const { return localConns_.size(); }

 private:
  /// Sets fields directly to check what figures copies out.
  friend class ChannelFiguresTest;

  std::shared_ptr<P2SConnection> p2sConn_;
  asio::ip::tcp::endpoint serverEndpoint_;
  bool started_ = false;
  bool serviceStarted_ = false;
  uint32_t mcUpRate_ = 0;
  uint32_t mcUpTotal_ = 0;
  uint32_t recvPackets_ = 0;
  uint32_t repairPackets_ = 0;
  asio::io_context& ioService_;
  /// Wakes the peer protocol when it asks (nextWake).
  asio::steady_timer wake_;
  /// Payload bytes the streams hold ahead of order, with their bound;
  /// declared before streams_, which give their bytes back as they go.
  HeldBytes heldBytes_;
  std::map<uint8_t, DataStream> streams_;
  std::map<HostConnection*, std::shared_ptr<HostConnection>> localConns_;
  /// The host to tell of the login: the last one that asked.
  std::weak_ptr<HostConnection> loginWaiter_;
  std::shared_ptr<P2PService> service_;
  /// The service whose batch the server link's turn holds (the channel may
  /// let go of service_ inside the turn).
  std::shared_ptr<P2PService> turnService_;
  /// The hosts' flush waits for the end of the batch held now.
  bool hostFlushPending_ = false;
  void flushHostsAfterBatch();
  void flushHosts();
  /// call(host) for every attached host, each held through its call.
  template <class Call>
  void forEachHost(const Call& call);
  /// Every session this channel registered its peer handlers for (the
  /// protocol's current session among them); all are removed at close.
  std::set<asio::ip::tcp::endpoint> sessions_;

  // ---- what the peer protocol asks for (P2PPeerProtocol::Sink) ----
  void sendHello(const asio::ip::tcp::endpoint& session, uint32_t ip, uint16_t port, uint64_t timestamp) override;
  void sendGroupHello(const asio::ip::tcp::endpoint& session, uint64_t timestamp) override;
  void sendHelloAnswer(const unsigned char* helloTag, uint32_t ip, uint16_t port, uint64_t timestamp) override;
  void sendBye(const asio::ip::tcp::endpoint& session, uint32_t ip, uint16_t port) override;
  void sessionListed(const asio::ip::tcp::endpoint& session) override;
  void reportStatus(const std::vector<PeerStatus>& records) override;

  /// The time of a call into the peer protocol, read from the clocks.
  MeshNow now() const;
  void onServerConnected(const std::error_code& ec);
  /// Arms wake_ for the protocol's next wake, unless it is armed for it
  /// already (none: cancelled).
  void rearmWake();
  void onWake(const std::error_code& ec, uint64_t generation);
  /// Takes the peer datagrams of the session of a server node.
  void registerSession(const asio::ip::tcp::endpoint& session);
  /// Sends a data packet on to the targets the route table names for source.
  void passOn(const unsigned char* packet, std::size_t len, uint32_t source, bool viaMulticast);
  class StreamEvents;
  void armRetry(uint8_t subid, std::chrono::seconds delay, uint32_t from, uint32_t to,
                std::shared_ptr<asio::steady_timer> timer);
  /// Fast repair: arms stream subid's repair timer in milliseconds, in
  /// place of its wait before.
  void armRepair(uint8_t subid, std::chrono::milliseconds delay, uint32_t round);
  void onRepairTimer(const std::error_code& ec, uint8_t subid, uint32_t round);
  /// A timer for a stream's retries or repairs, noted so that close can end
  /// its wait.
  std::shared_ptr<asio::steady_timer> newTimer();

  /// What wake_ is armed for, and the count of its arms: a completion of an
  /// earlier arm (cancelled, or already queued when it was replaced) does
  /// nothing.
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;
  uint64_t wakeGeneration_ = 0;
  /// Data-path calls under way: a close inside one (a host connection that
  /// leaves during a delivery) keeps the streams alive until it has ended.
  int dataDepth_ = 0;
  std::map<uint8_t, DataStream> closedStreams_;
  /// Fast repair: each stream's one repair timer (made by newTimer, so close
  /// cancels it with the others).
  std::map<uint8_t, std::shared_ptr<asio::steady_timer>> repairTimers_;
  /// The retry and repair timers made since the last close, held weakly
  /// (each goes with the last wait that holds it); close cancels those still
  /// alive, so that none keeps the channel, or the event loop, waiting. The
  /// dead entries are swept when the list has doubled since the last sweep.
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;
  std::size_t timersSweepAt_ = 64;
  /// Where the packet being passed on goes; kept to reuse its storage.
  std::vector<PassOnTarget> passOnTargets_;
  /// Told of the login and the close; null once forgotten.
  ChannelOwner* owner_;
  RateCounter& rates_;
  P2PPeerProtocol protocol_;
};
