#pragma once
// The peer protocol of one data channel, without I/O: the peer and route
// tables the server gives, the channel's own id and session, and what is done
// with each peer datagram. It owns no socket, timer or clock: it is fed the
// server's tables, the datagrams and the time (MeshNow), and tells its Sink
// what to send where, in the order the sends leave.
//
// Its log lines keep the names of the channel's entry points
// ("P2PChannel::handleP2PHello" etc.) and carry the channel's address
// (logId), so that a channel's lines read the same wherever the code lives.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "mesh/MeshNow.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "wire/S2PCodec.h"

class P2PPeerProtocol {
 public:
  /// Hellos from ids the table does not hold are remembered (where from,
  /// when) at most this many, for at most this many seconds.
  static constexpr std::size_t kMaxUnlistedHellos = 256;
  static constexpr uint32_t kUnlistedHelloSeconds = 30;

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
    /// A server node was listed: its session's datagrams must reach this
    /// protocol.
    virtual void sessionListed(const asio::ip::tcp::endpoint& session) = 0;
    /// A listed peer gets a hello exchange (its first hello now).
    virtual void startExchange(const std::shared_ptr<P2PPeer>& peer, const MeshNow& now) = 0;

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
  /// here. server: the session until a server node is listed.
  P2PPeerProtocol(const void* logId, const asio::ip::tcp::endpoint& server);
  P2PPeerProtocol(const P2PPeerProtocol&) = delete;
  P2PPeerProtocol& operator=(const P2PPeerProtocol&) = delete;

  // ---- from the server (the channel parses and logs short bodies) ----
  void setOwnId(uint32_t id) { ownId_ = id; }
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

  /// The channel closed: the unlisted hellos are forgotten; the tables stay
  /// (the detail window may still read them).
  void close() { unlistedHellos_.clear(); }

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

  const void* logId_;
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

  uint64_t refusedDatagrams_ = 0;
  uint64_t refusedPeerEntries_ = 0;
  uint64_t refusedRouteEntries_ = 0;
};
