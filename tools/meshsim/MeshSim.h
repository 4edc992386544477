#pragma once
// A mesh server stand-in for tests and the demo: accepts server links on
// loopback, answers P2S_LOGIN with S2P_LOGIN and a fresh client id, answers
// P2S_RAW with S2P_RAW (an echo, or what the scenario says), records every
// packet it receives with the time, and sends crafted bytes on request.
//
// It runs on the caller's io_context, so a test can run it in-process next
// to the links it serves; tools/meshsim/main.cpp wraps it as a program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "wire/P2SCodec.h"

namespace meshsim {

/// One step that the simulator performs on a link.
struct Action {
  enum class Kind {
    Send,    // a well-formed packet: header (type, body size) and body
    Header,  // only a header, with any type and len (for short bodies and oversized lengths)
    Bytes,   // bytes as given
    Zeros,   // count zero bytes
    Wait,    // pause the following steps of the same list
    Close,   // close the link
  };
  Kind kind = Kind::Send;
  uint16_t type = 0;
  uint32_t len = 0;  // Header: the len field; Zeros: the count; Wait: milliseconds
  ByteVector bytes;
};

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

struct Scenario {
  /// The first client id handed out; each login takes the next one.
  uint32_t firstClientId = 0x10000001;
  uint8_t loginRetCode = 0;
  bool answerLogin = true;
  bool echoRaw = true;
  std::vector<Rule> rules;
};

/// Reads a scenario file (format in tools/meshsim/README.md). On failure
/// returns false and says which line was wrong.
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
};

/// One line of text per record: "<ms> <link> accept <peer>",
/// "<ms> <link> recv 0x0001 8 1401a8c0...", "<ms> <link> bad 0x0005 20000000",
/// "<ms> <link> close <reason>". Bodies longer than maxHex bytes are cut
/// and end in "...".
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

  /// Binds and listens (loopback addresses only); port 0 picks a free port.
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
  void linkClosed(uint32_t id);

  asio::io_context& io_;
  Scenario scenario_;
  const std::size_t maxQueuedBytes_;
  asio::ip::tcp::acceptor acceptor_;
  std::map<uint32_t, std::shared_ptr<Link>> links_;
  /// Pending waits of action lists, cancelled by stop.
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
  uint32_t nextLink_ = 1;
  uint32_t nextClientId_;
  std::chrono::steady_clock::time_point epoch_;
};

}  // namespace meshsim
