#pragma once
// A mesh server stand-in for tests and the demo: accepts server links on
// loopback, answers P2S_LOGIN with S2P_LOGIN and a fresh client id, keeps
// every logged-in client's peer list up to date (the server node and the
// other clients), sends route rules and streams of data packets, answers
// P2S_RAW with S2P_RAW (an echo, or what the scenario says), records every
// packet it receives with the time (peer status reports decoded), and sends
// crafted bytes on request.
//
// It runs on the caller's io_context, so a test can run it in-process next
// to the links it serves; tools/meshsim/main.cpp wraps it as a program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "wire/P2SCodec.h"
#include "wire/PeerStatus.h"
#include "wire/S2PCodec.h"

namespace meshsim {

/// Ids up to this one belong to server nodes; client ids lie above it.
constexpr uint32_t kServerNodeId = 0x10000000;

/// One step that the simulator performs on a link.
struct Action {
  enum class Kind {
    Send,    // a well-formed packet: header (type, body size) and body
    Header,  // only a header, with any type and len (for short bodies and oversized lengths)
    Bytes,   // bytes as given
    Zeros,   // count zero bytes
    Wait,    // pause the following steps of the same list
    Close,   // close the link
    Peers,   // the peer list the link's client gets after its login
    Routes,  // the scenario's route rules
    Route,   // an incremental S2P_ROUTE adding the rules in `routes`
    Unroute, // an incremental S2P_ROUTE removing the rules in `routes`
    Stream,  // `count` unsequenced S2P_DATA packets, one every `periodMs`
    Publish, // `count` packets of the shared sequenced stream, now
  };
  Kind kind = Kind::Send;
  uint16_t type = 0;
  /// Header: the len field; Zeros: the count; Wait: milliseconds; Stream:
  /// the payload size when `bytes` is empty.
  uint32_t len = 0;
  /// Send: the body; Bytes: the bytes; Stream: the payload of every packet
  /// (when empty, packet k carries len bytes (k + i) & 0xFF).
  ByteVector bytes;
  std::vector<S2PRouteEntry> routes;  // Route, Unroute (op is set when sent)
  uint32_t count = 0;                 // Stream, Publish
  uint32_t periodMs = 0;              // Stream: 0 sends them all at once
  uint8_t subid = 0;                  // Stream
};

/// Bounds of a stream action: packets, and milliseconds between two.
constexpr uint32_t kMaxStreamCount = 1000000;
constexpr uint32_t kMaxPeriodMs = 600000;

/// When a scenario rule runs.
struct Trigger {
  enum class Kind {
    Accept,  // a link was accepted
    Login,   // a P2S_LOGIN arrived (after the built-in answer)
    Raw,     // a P2S_RAW arrived (after the built-in echo)
    Type,    // a packet of the given type arrived
  };
  Kind kind = Kind::Accept;
  uint16_t type = 0;
};

struct Rule {
  Trigger trigger;
  std::vector<Action> actions;
};

/// The one sequenced stream that every client shares (scenario line
/// `sequenced`). Each client gets a start packet at its login (the number of
/// the last packet published, offset 0), then the stream: packet k is one
/// host message (streamMessage below) sent only to `fanout` of the started
/// clients, chosen in turn, with the pass-on bit set so that they pass it
/// on to the others. The last `keep` packets are held, and a P2S_DATA
/// (subid, seq) for one of them is answered with it as S2P_DATA.
struct SequencedStream {
  bool enabled = false;
  uint8_t subid = 0;
  /// Packets per second; 0 publishes only on request (the `publish` action).
  uint32_t rate = 0;
  /// Bytes of one packet's payload: the host message, header included.
  uint32_t size = 64;
  /// Clients each packet goes to; 0 sends it to all.
  uint32_t fanout = 1;
  /// Packets published at the rate before it stops; 0 for no end.
  uint64_t count = 0;
  /// Every burstEveryMs, burstCount packets more at once.
  uint32_t burstCount = 0;
  uint32_t burstEveryMs = 0;
  /// Packets held for repairs (at most 6000, the sequence space).
  uint32_t keep = 3000;
  /// The rate starts once this many clients have started the stream.
  uint32_t fromLogins = 1;
  /// The sequence number of the first packet.
  uint32_t firstSeq = 0;
  bool passOn = true;
  bool startPassOn = false;
};

/// Bounds of the sequenced stream's line.
constexpr uint32_t kMaxStreamRate = 100000;
/// A stream message's body: counter (8), publish time (8), fan-out mask (8).
constexpr uint32_t kStreamMessageBodyHead = 24;
constexpr uint32_t kMinStreamMessageSize = 8 + kStreamMessageBodyHead;
constexpr uint32_t kMaxStreamMessageSize = 1u << 20;

/// The host message of stream packet `counter`, `size` bytes (at least 32):
/// an 8-byte header (type 2, the body length, 0), then the body: the 64-bit
/// counter, the publish time in microseconds of the steady clock
/// (CLOCK_MONOTONIC on Linux, the same for every process of the machine),
/// a 64-bit mask of the clients it was sent to (bit (id - first id) % 64),
/// all little-endian, then filler: body byte i (from 24) is (counter + i) & 0xFF.
ByteVector streamMessage(uint64_t counter, uint64_t publishUs, uint64_t fanoutMask, uint32_t size);
/// Microseconds of the steady clock, as stamped into stream messages.
uint64_t steadyMicros();

/// What the sequenced stream has done, for one client.
struct StreamClient {
  uint32_t link = 0;
  uint32_t client = 0;
  bool open = true;
  /// Seq of its start packet, and the counter of the first packet published after it.
  uint32_t startSeq = 0;
  uint64_t firstCounter = 0;
  /// Stream packets sent to it as one of a fan-out.
  uint64_t direct = 0;
  /// P2S_DATA it sent; of them, answered with the packet, and asked for a
  /// packet not held (never published, dropped from the window, another
  /// subid, or a malformed body).
  uint64_t repairRequests = 0;
  uint64_t repairsSent = 0;
  uint64_t repairsGone = 0;
};

struct StreamStats {
  uint64_t published = 0;  // packets
  uint32_t nextSeq = 0;
  /// Bytes (headers included) of every packet the simulator sent on any
  /// link; of them, the start and stream packets, and the repairs.
  uint64_t bytesSent = 0;
  uint64_t dataBytes = 0;
  uint64_t repairBytes = 0;
  std::vector<StreamClient> clients;  // in link order
};

struct Scenario {
  /// The first client id handed out; each login takes the next one.
  uint32_t firstClientId = 0x10000001;
  uint8_t loginRetCode = 0;
  bool answerLogin = true;
  bool echoRaw = true;
  /// TCP_NODELAY on every accepted link: each packet leaves at once instead
  /// of waiting (Nagle) for the acknowledgement of what is in flight.
  bool tcpNoDelay = false;

  /// Peer lists: none, or after each answered login a first list (the server
  /// node and the other logged-in clients; action 0, or 1 when Full), an
  /// incremental add to the clients already logged in, and an incremental
  /// remove to them when a logged-in client's link closes.
  enum class PeerLists { Off, Incremental, Full };
  PeerLists peerLists = PeerLists::Incremental;
  /// The server node entry of every first list. serverNodePort 0 stands for
  /// the simulator's own listen endpoint.
  uint32_t serverNodeId = kServerNodeId;
  uint32_t serverNodeIp = 0;
  uint16_t serverNodePort = 0;
  /// Ids listed with op 2 (reserved) instead of 0.
  std::set<uint32_t> reserved;
  /// Where a client is listed for UDP: the localIp of its P2S_LOGIN (the
  /// link's remote address when that is 0), or always the link's remote
  /// address, as a server sees a client behind a NAT (its router's address;
  /// the port is the login's peerPort either way).
  enum class PeerAddress { Login, Link };
  PeerAddress peerAddress = PeerAddress::Login;
  /// Milliseconds after a login at which the clients already logged in are
  /// told of the newcomer (0: at once, with its own list), as a server that
  /// sends its list changes in batches; the newcomer's hellos may then reach
  /// them before its listing does.
  uint32_t addDelayMs = 0;

  /// S2P_ROUTE sent after each first list (after the login when lists are
  /// off), when it has rules or its action is not 0; the `routes` action
  /// sends it on request.
  uint8_t routeAction = 0;
  std::vector<S2PRouteEntry> routes;

  /// Stream actions run one after another after each login, after the routes.
  std::vector<Action> streams;

  SequencedStream sequenced;

  std::vector<Rule> rules;
};

/// Reads a scenario file (format in tools/meshsim/README.md) into out,
/// on top of what out holds. On failure returns false and says which line
/// was wrong.
bool parseScenario(std::istream& in, Scenario& out, std::string& error);
/// Reads a list of actions separated by ';', e.g. "send 0x4007 0102 ; close".
bool parseActions(const std::string& text, std::vector<Action>& out, std::string& error);

/// Something the simulator saw.
struct Record {
  uint64_t ms = 0;    // milliseconds since the simulator was created
  uint32_t link = 0;  // link number, from 1 in accept order
  enum class Event { Accept, Recv, Bad, Close } event = Event::Accept;
  uint16_t type = 0;  // Recv, Bad
  uint32_t len = 0;   // Recv, Bad: the header's len
  ByteVector body;    // Recv
  std::string detail; // Accept: the peer endpoint; Close: the reason
  uint32_t client = 0;  // the link's client id at the time (0 before its login)
  /// Recv of P2S_PEERSTATUS: the decoded records, or statusMalformed when
  /// the body is not 1 + 19 x count bytes.
  std::vector<PeerStatus> status;
  bool statusMalformed = false;
};

/// One line of text per record: "<ms> <link> accept <peer>",
/// "<ms> <link> recv 0x0001 8 1401a8c0...", "<ms> <link> bad 0x0005 20000000",
/// "<ms> <link> close <reason>". Bodies longer than maxHex bytes are cut
/// and end in "...". A peer status report is followed by its records,
/// " peer=0x10000002 state=1 rtt=3 interval=20 recv=5 forward=0" each, or
/// by " malformed".
std::string formatRecord(const Record& record, std::size_t maxHex);

class MeshSim : public std::enable_shared_from_this<MeshSim> {
 public:
  /// Bodies above this length are refused: the link is recorded as bad and closed.
  static constexpr uint32_t kMaxBodyLen = kMaxPkgBodyLen;
  /// A link whose bytes waiting to be sent pass this is closed ("send queue
  /// over N bytes"): its client does not read what it asks for. Each piece
  /// waiting counts 64 bytes besides its own. 16 MiB holds the largest packet
  /// a receiver accepts (10 MiB body) with room to spare.
  static constexpr std::size_t kMaxQueuedBytes = 16u * 1024u * 1024u;

  /// maxQueuedBytes: the limit above (tests pass a smaller one).
  MeshSim(asio::io_context& io, Scenario scenario, std::size_t maxQueuedBytes = kMaxQueuedBytes);
  ~MeshSim();
  MeshSim(const MeshSim&) = delete;
  MeshSim& operator=(const MeshSim&) = delete;

  /// Binds and listens; port 0 picks a free port. Only loopback addresses
  /// (access_denied otherwise) unless anyAddress_ is set.
  std::error_code listen(const asio::ip::tcp::endpoint& at);
  asio::ip::tcp::endpoint endpoint() const;
  /// Closes the listener and every link.
  void stop();

  /// Runs actions on one link, or on every open link when link is 0.
  void run(uint32_t link, const std::vector<Action>& actions);
  /// Numbers of the open links.
  std::vector<uint32_t> links() const;
  /// The client id the last login of the link received (0 when none).
  uint32_t clientId(uint32_t link) const;
  /// The peer list the link's client would get now (the server node, then
  /// the other logged-in clients in link order), each entry with op 0 or 2.
  std::vector<S2PPeerEntry> peerEntries(uint32_t link) const;

  /// Publishes count packets of the sequenced stream now, each to its
  /// fan-out (nothing when the scenario has none).
  void publish(uint32_t count);
  /// Starts the sequenced stream's rate now, before its `from-logins`.
  void startPublishing();
  StreamStats streamStats() const;

  /// Lets listen take any address, not only loopback. Only for a network
  /// namespace made for the purpose (the lab runner's, tools/meshlab), where
  /// nothing but the clients placed there can reach the listener.
  bool anyAddress_ = false;
  /// Keeps every record in records_ (on by default; the program turns it off).
  bool keepRecords_ = true;
  std::vector<Record> records_;
  /// Called for every record as it happens.
  std::function<void(const Record&)> onRecord_;

 private:
  class Link;
  friend class Link;

  void accept();
  void record(Record&& r);
  void onPacket(const std::shared_ptr<Link>& link, const PkgHeader& header, const unsigned char* body, std::size_t len);
  void fire(const std::shared_ptr<Link>& link, Trigger::Kind kind, uint16_t type);
  void runOn(const std::shared_ptr<Link>& link, const std::shared_ptr<std::vector<Action>>& actions, std::size_t from);
  void streamOn(const std::shared_ptr<Link>& link, const std::shared_ptr<std::vector<Action>>& actions, std::size_t at,
                uint32_t packet);
  /// Runs the rest of an action list after ms milliseconds (stop cancels it).
  void after(uint32_t ms, std::function<void()> then);
  void login(const std::shared_ptr<Link>& link, const unsigned char* body, std::size_t len);
  S2PPeerEntry entryOf(const Link& link, uint8_t op) const;
  uint8_t addOp(uint32_t id) const;
  /// Sends an incremental list to every logged-in open link but `except`.
  void tellOthers(uint32_t except, const std::vector<S2PPeerEntry>& entries);
  void linkClosed(uint32_t id);
  /// The sequenced stream: the start packet of a logged-in link, the rate's
  /// timer, one packet to its fan-out, the answer to a P2S_DATA (its record
  /// text).
  void startStream(const std::shared_ptr<Link>& link);
  void publishDue();
  /// One packet to its fan-out, or to every started client: the last packet
  /// of a counted stream goes to all, as nothing comes after it to show a
  /// client that it lost it between peers, so it would never be asked for.
  void publishOne(bool toAll);
  std::string answerRepair(const std::shared_ptr<Link>& link, const unsigned char* body, std::size_t len);

  asio::io_context& io_;
  Scenario scenario_;
  const std::size_t maxQueuedBytes_;
  asio::ip::tcp::acceptor acceptor_;
  std::map<uint32_t, std::shared_ptr<Link>> links_;
  /// Pending waits of action lists, cancelled by stop.
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
  uint32_t nextLink_ = 1;
  uint32_t nextClientId_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point epoch_;

  // Sequenced stream.
  struct Held {
    uint32_t seq;
    ByteVector packet;  // the data packet, pass-on bit clear
  };
  std::deque<Held> held_;
  uint32_t nextSeq_ = 0;
  uint64_t published_ = 0;
  uint64_t publishedAtRate_ = 0;
  /// The started clients by link, and where the next fan-out begins among them.
  std::map<uint32_t, StreamClient> streamClients_;
  std::size_t fanoutCursor_ = 0;
  bool publishing_ = false;
  std::chrono::steady_clock::time_point rateEpoch_;
  std::chrono::steady_clock::time_point nextBurst_;
  std::shared_ptr<asio::steady_timer> rateTimer_;
  uint64_t bytesSent_ = 0;
  uint64_t dataBytes_ = 0;
  uint64_t repairBytes_ = 0;
};

}  // namespace meshsim
