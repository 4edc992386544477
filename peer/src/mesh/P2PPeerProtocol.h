#pragma once
// The peer protocol of one data channel, without I/O: the peer and route
// tables the server gives, the channel's own id and session, and what is done
// with each peer datagram, the hello exchanges and the 20-second tick. It
// owns no socket, timer or clock: it is fed the server's tables, the
// datagrams and the time (MeshNow), tells its Sink what to send where, in the
// order the sends leave, and says when it wants to be woken (nextWake).
//
// Its log lines keep the names of the channel's entry points
// ("P2PChannel::handleP2PHello" etc.) and carry the channel's address
// (logId), so that a channel's lines read the same wherever the code lives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "mesh/MeshNow.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "wire/PeerStatus.h"
#include "wire/S2PCodec.h"

class P2PPeerProtocol {
 public:
  /// Hellos from ids the table does not hold are remembered (where from,
  /// when) at most this many, for at most this many seconds.
  static constexpr std::size_t kMaxUnlistedHellos = 256;
  static constexpr uint32_t kUnlistedHelloSeconds = 30;
  /// A peer silent for longer than this is dropped by the tick.
  static constexpr uint32_t kPeerExpirySeconds = 600;
  /// Hellos of one exchange before it gives up.
  static constexpr int kMaxHellos = 6;

  struct Timing {
    /// The tick's period: the report, the keepalive hellos and the expiry.
    std::chrono::steady_clock::duration tickPeriod = std::chrono::seconds(20);
  };

  /// What the protocol asks of its channel. Every call happens inside the
  /// call into the protocol that caused it, in the order the sends leave.
  class Sink {
   public:
    /// A hello from our socket to ip:port, tagged with session.
    virtual void sendHello(const asio::ip::tcp::endpoint& session, uint32_t ip, uint16_t port,
                           uint64_t timestamp) = 0;
    /// The hello to the LAN group ('M' tag).
    virtual void sendGroupHello(const asio::ip::tcp::endpoint& session, uint64_t timestamp) = 0;
    /// The answer to a hello whose 8 tag bytes are helloTag.
    virtual void sendHelloAnswer(const unsigned char* helloTag, uint32_t ip, uint16_t port, uint64_t timestamp) = 0;
    virtual void sendBye(const asio::ip::tcp::endpoint& session, uint32_t ip, uint16_t port) = 0;
    /// The tick's records of the peers that changed, for the server.
    virtual void reportStatus(const std::vector<PeerStatus>& records) = 0;
    /// A server node was listed: its session's datagrams must reach this
    /// protocol.
    virtual void sessionListed(const asio::ip::tcp::endpoint& session) = 0;

   protected:
    ~Sink() = default;
  };

  /// A peer datagram from its byte 8 on (sender id, session tag, padding,
  /// body); len is its length field minus those 8 bytes.
  struct Datagram {
    asio::ip::udp::endpoint from;
    const unsigned char* data;
    std::size_t len;
    bool viaGroup;
  };

  /// logId: the channel's address, the `this` field of every line logged
  /// here. server: the session until a server node is listed. rates: where
  /// the listed peers register their rate slots (it outlives every peer).
  P2PPeerProtocol(const void* logId, const asio::ip::tcp::endpoint& server, RateCounter& rates, const Timing& timing);
  P2PPeerProtocol(const P2PPeerProtocol&) = delete;
  P2PPeerProtocol& operator=(const P2PPeerProtocol&) = delete;

  // ---- from the server (the channel parses and logs short bodies) ----
  void setOwnId(uint32_t id) { ownId_ = id; }
  /// Logged in: a new tick round, due one period from now (an earlier
  /// round ends).
  void restartTick(const MeshNow& now);
  void onPeerList(const S2PPeerListBody& list, const MeshNow& now, Sink& sink);
  void onRoutes(const S2PRouteBody& table);

  // ---- peer datagrams ----
  void onHello(const Datagram& d, const MeshNow& now, Sink& sink);
  void onHelloAnswer(const Datagram& d, const MeshNow& now);
  void onBye(const Datagram& d);
  /// A data datagram: the listed group peer it counts for, with its counters
  /// and receive time taken; null when it is dropped (short, ours, not a
  /// group peer, refused by the sender check). The packet starts at
  /// d.data + kDataAt.
  P2PPeer* onData(const Datagram& d, const MeshNow& now);
  static constexpr std::size_t kDataAt = 16;

  // ---- time ----
  /// The earliest wait due (a hello retry or the tick); none when idle.
  std::optional<std::chrono::steady_clock::time_point> nextWake() const;
  /// When the next tick round is due; none before the login and after close.
  std::optional<std::chrono::steady_clock::time_point> nextTick() const {
    return tickDue_ ? std::optional<std::chrono::steady_clock::time_point>(tickDue_->first) : std::nullopt;
  }
  /// Runs every wait due at now.at, earliest first and, at equal times, in
  /// the order they were armed. A wake that comes early changes nothing.
  void onWake(const MeshNow& now, Sink& sink);

  /// The channel closed: the exchanges, the tick and the unlisted hellos
  /// are forgotten; the tables stay (the detail window may still read
  /// them).
  void close();

  // ---- reads (figures, pass-on, tests) ----
  uint32_t ownId() const { return ownId_; }
  /// The session tagging our datagrams: the last server node listed.
  const asio::ip::tcp::endpoint& session() const { return session_; }
  const P2PPeerList& peers() const { return peers_; }
  P2PPeerList& peers() { return peers_; }
  const P2PRoute& routes() const { return routes_; }
  P2PRoute& routes() { return routes_; }
  std::size_t unlistedHelloCount() const { return unlistedHellos_.size(); }
  bool remembersHelloFrom(uint32_t id) const { return unlistedHellos_.count(id) != 0; }
  /// Peer datagrams naming a listed peer from where that peer is not (see
  /// P2PSenderCheck): dropped unanswered. And the entries of server tables
  /// refused at their bounds (P2PPeerList::kMaxPeers, P2PRoute::kMaxRules).
  uint64_t refusedDatagrams() const { return refusedDatagrams_; }
  uint64_t refusedPeerEntries() const { return refusedPeerEntries_; }
  uint64_t refusedRouteEntries() const { return refusedRouteEntries_; }

 private:
  /// Notes the source of a hello from an id that is not in the table.
  void rememberUnlistedHello(uint32_t id, const asio::ip::udp::endpoint& from, const MeshNow& now);
  /// A client peer just listed: when its hello came first from the listed
  /// address but another port, the peer is reached there.
  void takeSeenAddress(P2PPeer& peer, const MeshNow& now);
  /// A datagram of type (its name) naming peer came from where the peer is
  /// not: counted and logged, nothing else.
  void refuse(const char* type, const P2PPeer& peer, const Datagram& d);
  /// Hello number count + 1 of an exchange with peer. Count 0 starts one,
  /// also with a connected peer (the tick's keepalive); a retry ends the
  /// exchange once the peer is connected, has answered or is gone.
  void hello(const std::shared_ptr<P2PPeer>& peer, int count, const MeshNow& now, Sink& sink);
  void tick(const MeshNow& now, Sink& sink);

  /// When a wait is due, and its place in the order of arming, which breaks
  /// ties between equal times.
  using Due = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  Due dueIn(std::chrono::steady_clock::duration delay, const MeshNow& now) { return Due(now.at + delay, ++armed_); }

  const void* logId_;
  Timing timing_;
  uint32_t ownId_ = 0;
  asio::ip::tcp::endpoint session_;
  P2PPeerList peers_;
  P2PRoute routes_;

  /// Where hellos from ids the table does not hold came from, and when
  /// (rate-counter seconds). Behind a NAT that gives every flow its own
  /// port, that is where a newcomer is reached, not the port the server
  /// lists; the listing that follows takes it from here. Bounded in count
  /// and age: it holds only what the server is about to tell.
  struct SeenHello {
    asio::ip::udp::endpoint from;
    uint32_t at;
  };
  std::map<uint32_t, SeenHello> unlistedHellos_;

  /// The hello exchanges under way, by when their next step is due. An
  /// exchange belongs to the peer object, not the id: a peer removed and
  /// listed again gets a new exchange while the old one goes on with the
  /// old object to its end, and a peer listed twice runs two.
  struct Exchange {
    std::shared_ptr<P2PPeer> peer;
    int sent;
  };
  std::map<Due, Exchange> exchanges_;
  std::optional<Due> tickDue_;
  uint64_t armed_ = 0;

  uint64_t refusedDatagrams_ = 0;
  uint64_t refusedPeerEntries_ = 0;
  uint64_t refusedRouteEntries_ = 0;
};
