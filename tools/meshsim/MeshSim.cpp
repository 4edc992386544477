/*
 * Simulates the server end of a mesh protocol over TCP, driven by a small text scenario. The
 * parsers turn that text into settings, rules and action lists. Each accepted connection becomes a
 * Link that decodes incoming bytes into packets, and the simulator records each packet, answers
 * logins, echoes and repair requests, then runs the rules that match. Actions run in order on one
 * link and continue from timers after a wait or a paced stream. The sequenced stream numbers its
 * packets for all clients together and holds the latest ones for repairs. State is shared between
 * asio handlers without locks, the simulator must be owned by a shared_ptr, and publishing at a
 * rate starts only while the acceptor is open.
 */
#include "MeshSim.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <istream>
#include <sstream>
#include <string>

#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "wire/LittleEndian.h"
#include "wire/PkgStreamDecoder.h"
#include "wire/TextEncoding.h"

namespace meshsim {

// ---- scenario text ---------------------------------------------------------

namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Base 0 lets strtoull take decimal, 0x hex and leading-zero octal, so "0x10" gives 16 and "010"
// gives 8, while "08" fails because parsing stops at the 8. Signs are refused up front because
// strtoull would accept "-1" and wrap it to a huge value. On failure out keeps its old value,
// which lets callers try one form after another with the same variable.
bool number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Digits are taken in pairs, high half first: "0aff" becomes 10 and 255. Empty text succeeds with
// no bytes, so a caller that needs a payload must check for that itself. After a bad digit, out
// still holds the pairs decoded before it.
bool hexBytes(const std::string& text, ByteVector& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// "SRC TGT [SRC TGT ...]" from w[first] on.
bool routePairs(const std::vector<std::string>& w, std::size_t first, std::vector<S2PRouteEntry>& out) {
  // At least one full pair is needed. Pairs are appended to what out already holds, so several
  // route lines in a scenario add up to one table, and a bad word late in the list leaves the
  // earlier pairs in place.
  if (w.size() <= first || (w.size() - first) % 2 != 0) return false;
  for (std::size_t i = first; i < w.size(); i += 2) {
    unsigned long long source = 0, target = 0;
    if (!number(w[i], 0xFFFFFFFFull, source) || !number(w[i + 1], 0xFFFFFFFFull, target)) return false;
    S2PRouteEntry e;
    e.source = static_cast<uint32_t>(source);
    e.target = static_cast<uint32_t>(target);
    out.push_back(e);
  }
  return true;
}

// "stream COUNT size N|bytes HEX [every MS] [subid N]"
bool parseStream(const std::vector<std::string>& w, Action& a, std::string& error) {
  static const char* const kUsage = "stream COUNT size N|bytes HEX [every MS] [subid N]";
  unsigned long long v = 0;
  if (w.size() < 4 || !number(w[1], kMaxStreamCount, v)) {
    error = std::string(kUsage) + " (COUNT at most " + std::to_string(kMaxStreamCount) + ")";
    return false;
  }
  a.kind = Action::Kind::Stream;
  a.count = static_cast<uint32_t>(v);
  // Size mode leaves a.bytes empty, and streamOn reads that emptiness as the order to generate a
  // pattern of a.len bytes. This is why the bytes form must have at least one byte, while size 0
  // is allowed. A size out of range falls into the next branch and is refused there, since w[2] is
  // not "bytes".
  if (w[2] == "size" && number(w[3], kMaxPkgBodyLen - kDataPacketHeadSize, v)) {
    a.len = static_cast<uint32_t>(v);
  } else if (w[2] != "bytes" || !hexBytes(w[3], a.bytes) || a.bytes.empty() ||
             a.bytes.size() > kMaxPkgBodyLen - kDataPacketHeadSize) {
    error = std::string(kUsage) + " (size at most " + std::to_string(kMaxPkgBodyLen - kDataPacketHeadSize) + ")";
    return false;
  }
  // Options come as key and value pairs in either order, and a repeated key overwrites the earlier
  // one. A key without its value fails the bounds check and ends in the usage error.
  for (std::size_t i = 4; i < w.size(); i += 2) {
    if (i + 1 < w.size() && w[i] == "every" && number(w[i + 1], kMaxPeriodMs, v)) {
      a.periodMs = static_cast<uint32_t>(v);
    } else if (i + 1 < w.size() && w[i] == "subid" && number(w[i + 1], 0xFF, v)) {
      a.subid = static_cast<uint8_t>(v);
    } else {
      error = std::string(kUsage) + " (MS at most " + std::to_string(kMaxPeriodMs) + ")";
      return false;
    }
  }
  return true;
}

// "sequenced RATE size N [fanout F] [count N] [burst COUNT every MS] [subid N]
//  [keep N] [from-logins N] [first-seq N] [passon on|off] [start-passon on|off]"
bool parseSequenced(const std::vector<std::string>& w, SequencedStream& s, std::string& error) {
  static const char* const kUsage =
      "sequenced RATE size N [fanout F] [count N] [burst COUNT every MS] [subid N] [keep N] [from-logins N] "
      "[first-seq N] [passon on|off] [start-passon on|off]";
  const auto fail = [&error](const std::string& why) {
    error = std::string(kUsage) + " (" + why + ")";
    return false;
  };
  unsigned long long v = 0;
  if (w.size() < 4 || !number(w[1], kMaxStreamRate, v)) return fail("RATE at most " + std::to_string(kMaxStreamRate));
  s.rate = static_cast<uint32_t>(v);
  if (w[2] != "size" || !number(w[3], kMaxStreamMessageSize, v) || v < kMinStreamMessageSize)
    return fail("size from " + std::to_string(kMinStreamMessageSize) + " to " + std::to_string(kMaxStreamMessageSize));
  s.size = static_cast<uint32_t>(v);
  // The loop has no step of its own because burst takes four words and the other keys take two.
  // Values go straight into s, so a second sequenced line changes only the options it names and
  // its rate and size.
  for (std::size_t i = 4; i < w.size();) {
    const std::string& key = w[i];
    const bool has = i + 1 < w.size();
    if (key == "burst") {
      // A period of 0 must be refused: publishDue moves the next burst on by this period, and its
      // catch-up loop would never pass the current time. A burst count of 0 is accepted and means
      // no bursts.
      unsigned long long ms = 0;
      if (i + 3 >= w.size() || !number(w[i + 1], kMaxStreamCount, v) || w[i + 2] != "every" ||
          !number(w[i + 3], kMaxPeriodMs, ms) || ms == 0)
        return fail("burst COUNT every MS, MS from 1 to " + std::to_string(kMaxPeriodMs));
      s.burstCount = static_cast<uint32_t>(v);
      s.burstEveryMs = static_cast<uint32_t>(ms);
      i += 4;
      continue;
    }
    if ((key == "passon" || key == "start-passon") && has && (w[i + 1] == "on" || w[i + 1] == "off")) {
      (key == "passon" ? s.passOn : s.startPassOn) = w[i + 1] == "on";
    } else if (key == "fanout" && has && number(w[i + 1], 0xFFFFFFFFull, v)) {
      s.fanout = static_cast<uint32_t>(v);
    } else if (key == "count" && has && number(w[i + 1], ~0ull, v)) {
      s.count = v;
    } else if (key == "subid" && has && number(w[i + 1], 0xFF, v)) {
      s.subid = static_cast<uint8_t>(v);
    } else if (key == "keep" && has && number(w[i + 1], kSeqModulus, v) && v > 0) {
      // keep may not exceed the modulus, so that a sequence number occurs at most once among the
      // held packets. It may not be 0 either, as the held queue is trimmed to this length after
      // each publish.
      s.keep = static_cast<uint32_t>(v);
    } else if (key == "from-logins" && has && number(w[i + 1], 0xFFFFFFFFull, v)) {
      s.fromLogins = static_cast<uint32_t>(v);
    } else if (key == "first-seq" && has && number(w[i + 1], kSeqModulus - 1, v)) {
      s.firstSeq = static_cast<uint32_t>(v);
    } else {
      return fail("keep from 1 to 6000, first-seq below 6000");
    }
    i += 2;
  }
  s.enabled = true;
  return true;
}

bool parseAction(const std::vector<std::string>& w, Action& a, std::string& error) {
  unsigned long long v = 0;
  // The caller must pass at least one word; parseActions refuses empty actions before it gets
  // here.
  const std::string& verb = w[0];
  if (verb == "stream") return parseStream(w, a, error);
  if (verb == "publish") {
    if (w.size() != 2 || !number(w[1], kMaxStreamCount, v)) {
      error = "publish COUNT (at most " + std::to_string(kMaxStreamCount) + ")";
      return false;
    }
    a.kind = Action::Kind::Publish;
    a.count = static_cast<uint32_t>(v);
    return true;
  }
  if (verb == "route" || verb == "unroute") {
    if (!routePairs(w, 1, a.routes)) {
      error = verb + " SRC TGT [SRC TGT ...]";
      return false;
    }
    a.kind = verb == "route" ? Action::Kind::Route : Action::Kind::Unroute;
    return true;
  }
  if (verb == "peers" || verb == "routes") {
    if (w.size() != 1) {
      error = verb + " takes nothing";
      return false;
    }
    a.kind = verb == "peers" ? Action::Kind::Peers : Action::Kind::Routes;
    return true;
  }
  if (verb == "send") {
    if (w.size() < 2 || w.size() > 3 || !number(w[1], 0xFFFF, v)) {
      error = "send TYPE [HEX]";
      return false;
    }
    a.kind = Action::Kind::Send;
    a.type = static_cast<uint16_t>(v);
    if (w.size() == 3 && !hexBytes(w[2], a.bytes)) {
      error = "bad hex bytes '" + w[2] + "'";
      return false;
    }
    return true;
  }
  if (verb == "header") {
    unsigned long long len = 0;
    if (w.size() != 3 || !number(w[1], 0xFFFF, v) || !number(w[2], 0xFFFFFFFFull, len)) {
      error = "header TYPE LEN";
      return false;
    }
    // LEN may be any 32-bit value and is not compared with the body limit or with what follows.
    // The header goes out alone, so a scenario can announce a body that is oversized or never
    // comes.
    a.kind = Action::Kind::Header;
    a.type = static_cast<uint16_t>(v);
    a.len = static_cast<uint32_t>(len);
    return true;
  }
  if (verb == "bytes") {
    if (w.size() != 2 || !hexBytes(w[1], a.bytes)) {
      error = "bytes HEX";
      return false;
    }
    a.kind = Action::Kind::Bytes;
    return true;
  }
  if (verb == "zeros" || verb == "wait") {
    // zeros is bounded by the largest body a receiver accepts plus one.
    const unsigned long long max = verb == "zeros" ? kMaxPkgBodyLen + 1ull : 600000ull;
    if (w.size() != 2 || !number(w[1], max, v)) {
      error = verb + (verb == "zeros" ? " COUNT (at most 10485769)" : " MS (at most 600000)");
      return false;
    }
    a.kind = verb == "zeros" ? Action::Kind::Zeros : Action::Kind::Wait;
    // len serves two meanings: the number of zero bytes for zeros, and the milliseconds for wait.
    a.len = static_cast<uint32_t>(v);
    return true;
  }
  if (verb == "close") {
    if (w.size() != 1) {
      error = "close takes nothing";
      return false;
    }
    a.kind = Action::Kind::Close;
    return true;
  }
  error = "unknown action '" + verb + "'";
  return false;
}

// "A.B.C.D:PORT" with a port from 1.
bool ipv4Endpoint(const std::string& text, uint32_t& ip, uint16_t& port) {
  // The split is at the last colon, and the port goes through number, so it may be written in hex
  // too. ip and port are set only once both halves have been accepted.
  const std::size_t colon = text.rfind(':');
  unsigned long long v = 0;
  if (colon == std::string::npos || !number(text.substr(colon + 1), 0xFFFF, v) || v == 0) return false;
  std::error_code ec;
  const asio::ip::address_v4 address = asio::ip::make_address_v4(text.substr(0, colon), ec);
  if (ec) return false;
  ip = address.to_uint();
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool parseActions(const std::string& text, std::vector<Action>& out, std::string& error) {
  out.clear();
  std::size_t start = 0;
  // The <= lets a trailing separator count as one more, empty action. In "close;" the second pass
  // starts at 6, equal to the size, finds no words and fails; plain "close" moves start to 6, past
  // its size of 5, and ends. Empty text fails in the same way, so success means at least one
  // action.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> w = words(text.substr(start, end - start));
    if (w.empty()) {
      error = "empty action";
      return false;
    }
    Action a;
    if (!parseAction(w, a, error)) return false;
    out.push_back(std::move(a));
    start = end + 1;
  }
  return true;
}

// Settings are written into out as lines are read, on top of what it already holds, and later
// lines override earlier ones. On failure out keeps everything taken before the bad line, so it
// should not be used then. Errors carry the line number counted from 1, with blank and comment
// lines included.
bool parseScenario(std::istream& in, Scenario& out, std::string& error) {
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    const std::vector<std::string> w = words(line);
    unsigned long long v = 0;
    if (w[0] == "on") {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) return fail("on TRIGGER: ACTIONS");
      // The line is trimmed and its first word is exactly "on", so the trigger starts at offset 2.
      // For "on type 0x10: close" this yields the words "type" and "0x10". Only the first colon
      // separates trigger from actions.
      const std::vector<std::string> t = words(line.substr(2, colon - 2));
      Rule rule;
      if (t.size() == 1 && t[0] == "accept")
        rule.trigger.kind = Trigger::Kind::Accept;
      else if (t.size() == 1 && t[0] == "login")
        rule.trigger.kind = Trigger::Kind::Login;
      else if (t.size() == 1 && t[0] == "raw")
        rule.trigger.kind = Trigger::Kind::Raw;
      else if (t.size() == 2 && t[0] == "type" && number(t[1], 0xFFFF, v)) {
        rule.trigger.kind = Trigger::Kind::Type;
        rule.trigger.type = static_cast<uint16_t>(v);
      } else {
        return fail("trigger is accept, login, raw or type TYPE");
      }
      std::string why;
      if (!parseActions(line.substr(colon + 1), rule.actions, why)) return fail(why);
      out.rules.push_back(std::move(rule));
    } else if (w[0] == "id-base" && w.size() == 2 && number(w[1], 0xFFFFFFFFull, v)) {
      out.firstClientId = static_cast<uint32_t>(v);
    } else if (w[0] == "login-ret" && w.size() == 2 && number(w[1], 0xFF, v)) {
      out.loginRetCode = static_cast<uint8_t>(v);
    } else if (w[0] == "login" && w.size() == 2 && (w[1] == "answer" || w[1] == "off")) {
      out.answerLogin = w[1] == "answer";
    } else if (w[0] == "raw" && w.size() == 2 && (w[1] == "echo" || w[1] == "off")) {
      out.echoRaw = w[1] == "echo";
    } else if (w[0] == "peerlist") {
      if (w.size() != 2 || (w[1] != "on" && w[1] != "off" && w[1] != "full")) return fail("peerlist on|off|full");
      out.peerLists = w[1] == "on"    ? Scenario::PeerLists::Incremental
                      : w[1] == "off" ? Scenario::PeerLists::Off
                                      : Scenario::PeerLists::Full;
    } else if (w[0] == "server-node") {
      uint32_t ip = 0;
      uint16_t port = 0;
      if (w.size() < 2 || w.size() > 3 || !number(w[1], kServerNodeId, v) ||
          (w.size() == 3 && !ipv4Endpoint(w[2], ip, port)))
        return fail("server-node ID [A.B.C.D:PORT] (ID at most 0x10000000, PORT not 0)");
      // Without an endpoint, ip and port stay zero, and peerEntries then fills in the address the
      // simulator listens on. A given port is never 0, so port 0 can serve as that mark.
      out.serverNodeId = static_cast<uint32_t>(v);
      out.serverNodeIp = ip;
      out.serverNodePort = port;
    } else if (w[0] == "peer-add-delay" && w.size() == 2 && number(w[1], kMaxPeriodMs, v)) {
      out.addDelayMs = static_cast<uint32_t>(v);
    } else if (w[0] == "tcp-nodelay" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      out.tcpNoDelay = w[1] == "on";
    } else if (w[0] == "peer-address") {
      if (w.size() != 2 || (w[1] != "login" && w[1] != "link")) return fail("peer-address login|link");
      out.peerAddress = w[1] == "login" ? Scenario::PeerAddress::Login : Scenario::PeerAddress::Link;
    } else if (w[0] == "reserved") {
      // The ids are gathered apart, so a bad word adds none of its line to the reserved set.
      // Several reserved lines add up.
      std::set<uint32_t> ids;
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (!number(w[i], 0xFFFFFFFFull, v)) return fail("reserved ID [ID ...]");
        ids.insert(static_cast<uint32_t>(v));
      }
      if (ids.empty()) return fail("reserved ID [ID ...]");
      out.reserved.insert(ids.begin(), ids.end());
    } else if (w[0] == "route") {
      if (!routePairs(w, 1, out.routes)) return fail("route SRC TGT [SRC TGT ...]");
    } else if (w[0] == "route-action" && w.size() == 2 && number(w[1], 0xFF, v)) {
      out.routeAction = static_cast<uint8_t>(v);
    } else if (w[0] == "sequenced") {
      std::string why;
      if (!parseSequenced(w, out.sequenced, why)) return fail(why);
    } else if (w[0] == "stream") {
      Action a;
      std::string why;
      if (!parseStream(w, a, why)) return fail(why);
      out.streams.push_back(std::move(a));
    } else {
      // A known key with a missing or out-of-range value also ends here in most cases, because the
      // value check is part of the branch condition. For example "login-ret 256" is reported as an
      // unknown line.
      return fail("unknown line '" + line + "'");
    }
  }
  return true;
}

// Gives one line of text without a newline: time, link and event, then what the event needs.
// maxHex limits how many body bytes are printed; a cut body ends in "...", while the length
// printed before it is the one from the header.
std::string formatRecord(const Record& r, std::size_t maxHex) {
  static const char* const kDigits = "0123456789abcdef";
  std::ostringstream out;
  out << r.ms << ' ' << r.link << ' ';
  char type[8];
  // Writes four hex digits from the top half-byte down: for 0x1234 the shifts 12, 8, 4 and 0 give
  // 1, 2, 3 and 4. The result points into the one local buffer, so a second call overwrites the
  // text of the first.
  const auto typeText = [&type](uint16_t t) {
    type[0] = '0';
    type[1] = 'x';
    for (int i = 0; i < 4; ++i) type[2 + i] = kDigits[(t >> (12 - 4 * i)) & 0xF];
    type[6] = '\0';
    return type;
  };
  switch (r.event) {
    case Record::Event::Accept:
      out << "accept " << r.detail;
      break;
    case Record::Event::Recv: {
      out << "recv " << typeText(r.type) << ' ' << r.len << ' ';
      // A dash stands in for an empty body, so the fields after it keep their position.
      if (r.body.empty()) out << '-';
      const std::size_t n = r.body.size() < maxHex ? r.body.size() : maxHex;
      for (std::size_t i = 0; i < n; ++i) out << kDigits[r.body[i] >> 4] << kDigits[r.body[i] & 0xF];
      if (n < r.body.size()) out << "...";
      if (r.statusMalformed) out << " malformed";
      if (!r.detail.empty()) out << ' ' << r.detail;
      for (const PeerStatus& p : r.status) {
        out << " peer=0x";
        for (int i = 0; i < 8; ++i) out << kDigits[(p.peerId >> (28 - 4 * i)) & 0xF];
        out << " state=" << unsigned{p.state} << " rtt=" << p.rtt << " interval=" << p.interval
            << " recv=" << p.recvPackets << " forward=" << p.forwardPackets;
      }
      break;
    }
    case Record::Event::Bad:
      out << "bad " << typeText(r.type) << ' ' << r.len;
      break;
    case Record::Event::Close:
      out << "close " << r.detail;
      break;
  }
  return out.str();
}

// ---- links -----------------------------------------------------------------

class MeshSim::Link : public std::enable_shared_from_this<Link> {
 public:
  // Pending handlers hold the link through shared_from_this, so the object can outlive its entry
  // in the simulator's map. The simulator itself is held by plain reference and has to outlive any
  // use the link makes of it.
  Link(MeshSim& sim, uint32_t id, asio::ip::tcp::socket&& socket, const asio::ip::tcp::endpoint& remote)
      : sim_(sim), id_(id), socket_(std::move(socket)), remote_(remote), decoder_(kMaxBodyLen) {}

  // Kept apart from the constructor because read calls shared_from_this, which works only once a
  // shared_ptr owns the link.
  void start() { read(); }

  void write(ByteVector&& bytes) {
    if (!open() || bytes.empty()) return;
    // Each entry is charged its bytes plus a fixed 64. With a limit of 650, ten one-byte packets
    // cost 650 and still fit; the eleventh would make 715 and closes the link instead. The close
    // happens inside this call, so callers that go on to use the link or the link map must expect
    // it to have changed.
    queuedBytes_ += kEntryCost + bytes.size();
    if (queuedBytes_ > sim_.maxQueuedBytes_) {
      close("send queue over " + std::to_string(sim_.maxQueuedBytes_) + " bytes");
      return;
    }
    sim_.bytesSent_ += bytes.size();
    // Only the packet that finds the queue empty starts a write; the others wait for writeFront's
    // handler to reach them. This keeps one async_write at a time on the socket, as overlapping
    // ones could mix their bytes.
    queue_.push_back(std::move(bytes));
    if (queue_.size() == 1) writeFront();
  }

  void close(const std::string& reason) {
    // Closing twice does nothing, so the first reason is the one recorded. The flag drops before
    // anything else because the record callback and the notices to other links below could lead
    // back here.
    if (!open_) return;
    open_ = false;
    std::error_code ignored;
    socket_.close(ignored);
    // The front entry is being written: the system may hold its buffer until
    // the aborted write's handler runs, and the handler holds this link.
    if (!queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());
    Record r;
    r.link = id_;
    r.client = clientId_;
    r.event = Record::Event::Close;
    r.detail = reason;
    // Recorded before the simulator is told: linkClosed writes to the other links, and one of
    // those may overflow and close in turn. Its record then follows this one, in order of cause.
    sim_.record(std::move(r));
    sim_.linkClosed(id_);
  }

  void writeAll(std::vector<ByteVector>&& packets) {
    for (ByteVector& p : packets) write(std::move(p));
  }

  /// Closes once every byte queued so far has been written.
  void closeAfterWrites(const std::string& reason) {
    // With data still queued the close is left to writeFront's handler, which closes once the
    // queue is empty. Until then open() is false, so new writes are dropped and no more actions
    // run, but incoming packets are still read and recorded.
    if (queue_.empty()) {
      close(reason);
      return;
    }
    closeReason_ = reason;
    closing_ = true;
  }

  /// Open and taking more actions.
  bool open() const { return open_ && !closing_; }

  MeshSim& sim_;
  const uint32_t id_;
  asio::ip::tcp::socket socket_;
  const asio::ip::tcp::endpoint remote_;
  // Zero means no answered login yet; such links are left out of peer lists and of notices about
  // peers.
  uint32_t clientId_ = 0;
  // The client's UDP endpoint as its last login gave it.
  uint32_t udpIp_ = 0;
  uint16_t udpPort_ = 0;

 private:
  void read() {
    // The handler's copy of self keeps the link, and with it buf_, alive while the system may
    // still write into the buffer. The next read is started only after the current bytes have been
    // decoded, since all reads share that buffer.
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_, sizeof buf_), [self](const std::error_code& ec, std::size_t n) {
      self->handleRead(ec, n);
    });
  }

  void handleRead(const std::error_code& ec, std::size_t n) {
    // A read aborted by close still gets its handler called; the link has already been reported by
    // then.
    if (!open_) return;
    if (ec) {
      close(ec == asio::error::eof ? "eof" : ec.message());
      return;
    }
    auto self = shared_from_this();
    // One read may complete several packets or none. Each goes to onPacket in turn, and since an
    // answer or a rule can close the link in the middle, the callback's result tells the decoder
    // whether to go on.
    const bool ok = decoder_.feed(buf_, n, [self](const PkgHeader& h, const unsigned char* body, std::size_t len) {
      self->sim_.onPacket(self, h, body, len);
      return self->open_;
    });
    if (!open_) return;
    if (!ok && decoder_.failed()) {
      // The refused header is recorded before the close, so a log shows the type and length that
      // ended the link.
      Record r;
      r.link = id_;
      r.client = clientId_;
      r.event = Record::Event::Bad;
      r.type = decoder_.failedHeader().type();
      r.len = decoder_.failedHeader().len();
      sim_.record(std::move(r));
      close("oversized length");
      return;
    }
    read();
  }

  void writeFront() {
    // The buffer refers to the front entry's own memory, with no copy made. The entry must
    // therefore stay where it is until the handler runs; appending to a deque does not move it,
    // and close leaves it in place.
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(queue_.front()), [self](const std::error_code& ec, std::size_t) {
      if (!self->open_) return;
      if (ec) {
        self->close(ec.message());
        return;
      }
      // The same charge that write added is taken off, and it must be worked out before the entry
      // is popped.
      self->queuedBytes_ -= kEntryCost + self->queue_.front().size();
      self->queue_.pop_front();
      if (!self->queue_.empty())
        self->writeFront();
      else if (self->closing_)
        self->close(self->closeReason_);
    });
  }

  PkgStreamDecoder decoder_;
  std::deque<ByteVector> queue_;
  // What queue_ holds, counting kEntryCost for each entry: tiny echoes cost
  // more in bookkeeping (the vector, the allocator's header) than in bytes.
  static constexpr std::size_t kEntryCost = 64;
  std::size_t queuedBytes_ = 0;
  bool open_ = true;
  bool closing_ = false;
  std::string closeReason_;
  unsigned char buf_[64 * 1024];
};

// ---- the simulator ---------------------------------------------------------

MeshSim::MeshSim(asio::io_context& io, Scenario scenario, std::size_t maxQueuedBytes)
    : io_(io),
      scenario_(std::move(scenario)),
      maxQueuedBytes_(maxQueuedBytes),
      acceptor_(io),
      nextClientId_(scenario_.firstClientId),
      epoch_(std::chrono::steady_clock::now()),
      nextSeq_(scenario_.sequenced.firstSeq) {}

MeshSim::~MeshSim() = default;

std::error_code MeshSim::listen(const asio::ip::tcp::endpoint& at) {
  std::error_code ec;
  // Addresses other than loopback are refused unless anyAddress_ is set, before any socket is
  // opened. In the steps below each runs only if the one before succeeded, so ec holds the first
  // failure.
  if (!anyAddress_ && !at.address().is_loopback()) return asio::error::access_denied;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return ec;
  }
  accept();
  return ec;
}

// After listening on port 0 this gives the port the system chose. Errors are dropped, so without a
// bound acceptor the result is a default endpoint.
asio::ip::tcp::endpoint MeshSim::endpoint() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void MeshSim::stop() {
  std::error_code ignored;
  acceptor_.close(ignored);
  // Cancelling only queues the handlers with an error, so none runs during this loop. A timer that
  // had already expired may still run its action afterwards, which then finds its link closed.
  for (auto& timer : timers_) timer->cancel();
  timers_.clear();
  if (rateTimer_) rateTimer_->cancel();
  publishing_ = false;
  // Every link goes: no client is told of the others leaving.
  stopping_ = true;
  // A copy is walked because each close calls linkClosed, which erases that link from links_.
  auto all = links_;
  for (auto& entry : all) entry.second->close("stopped");
  stopping_ = false;
}

void MeshSim::accept() {
  auto self = shared_from_this();
  acceptor_.async_accept([self](const std::error_code& ec, asio::ip::tcp::socket socket) {
    // Only a closed acceptor ends the loop. Any other error loses that one connection, and the
    // next accept is started below.
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) {
      std::error_code e;
      const asio::ip::tcp::endpoint peer = socket.remote_endpoint(e);
      if (self->scenario_.tcpNoDelay) socket.set_option(asio::ip::tcp::no_delay(true), e);
      auto link = std::make_shared<Link>(*self, self->nextLink_++, std::move(socket), peer);
      // The link is entered in the map before its record and its rules, since both can lead to
      // code that looks links up by id. Starting the read only arms it, so on a single-threaded
      // io_context the accept rules act before the first packet is handled.
      self->links_[link->id_] = link;
      Record r;
      r.link = link->id_;
      r.event = Record::Event::Accept;
      std::ostringstream text;
      text << peer;
      r.detail = text.str();
      self->record(std::move(r));
      link->start();
      self->fire(link, Trigger::Kind::Accept, 0);
    }
    self->accept();
  });
}

// Times count from the construction of the simulator on the steady clock. The callback must come
// before the record is moved into records_, which empties it.
void MeshSim::record(Record&& r) {
  r.ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_).count());
  if (onRecord_) onRecord_(r);
  if (keepRecords_) records_.push_back(std::move(r));
}

void MeshSim::onPacket(const std::shared_ptr<Link>& link, const PkgHeader& header, const unsigned char* body,
                       std::size_t len) {
  Record r;
  r.link = link->id_;
  // Taken before the login is handled, so the record of a link's first login shows client 0 and
  // that of a second login shows the old id.
  r.client = link->clientId_;
  r.event = Record::Event::Recv;
  r.type = header.type();
  r.len = header.len();
  if (len != 0) r.body.assign(body, body + len);
  if (r.type == P2S_PEERSTATUS) r.statusMalformed = !parseP2SPeerStatus(body, len, r.status);
  // The repair goes out before the record, so that the record can say what it was.
  if (r.type == P2S_DATA && scenario_.sequenced.enabled) r.detail = answerRepair(link, body, len);
  record(std::move(r));
  const uint16_t type = header.type();
  if (type == P2S_LOGIN) {
    // The answer is queued ahead of anything the login rules send. With answers switched off no id
    // is given out, so the link stays unknown to its peers, yet the login rules still fire.
    if (scenario_.answerLogin) login(link, body, len);
    fire(link, Trigger::Kind::Login, type);
  } else if (type == P2S_RAW) {
    if (scenario_.echoRaw) link->write(buildPacket(S2P_RAW, body, len));
    fire(link, Trigger::Kind::Raw, type);
  }
  // Runs for every packet, logins and raw ones included, after the rules specific to them.
  fire(link, Trigger::Kind::Type, type);
}

namespace {

// A table longer than one message holds (count is one byte) goes in several,
// the action on the first only: a later "full" list would drop the earlier part.
template <typename Entry, typename Build>
std::vector<ByteVector> tablePackets(uint8_t action, const std::vector<Entry>& entries, Build build) {
  std::vector<ByteVector> out;
  std::size_t at = 0;
  // The body runs at least once, so an empty table still produces one message and its action is
  // delivered. With 300 entries the first message carries 255 and the action, the second the other
  // 45 and action 0.
  do {
    const std::size_t n = entries.size() - at < 255 ? entries.size() - at : 255;
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(at);
    out.push_back(build(at == 0 ? action : uint8_t{0}, std::vector<Entry>(first, first + static_cast<std::ptrdiff_t>(n))));
    at += n;
  } while (at < entries.size());
  return out;
}

uint8_t firstListAction(const Scenario& s) { return s.peerLists == Scenario::PeerLists::Full ? kS2PActionFull : 0; }

}  // namespace

void MeshSim::login(const std::shared_ptr<Link>& link, const unsigned char* body, std::size_t len) {
  // Captured before the new id and endpoint overwrite the old ones. If the link had logged in as 5
  // and now becomes 6, the others are told to remove 5 and add 6 in one change.
  const S2PPeerEntry before = entryOf(*link, kS2POpRemove);
  P2SLoginBody login;
  parseP2SLogin(body, len, login);  // a short body leaves the endpoint zero
  link->clientId_ = nextClientId_++;
  // The address from the login is used only if the scenario asks for it and it is not zero;
  // otherwise the TCP peer address takes its place. The port has no such substitute and is always
  // the one from the login.
  link->udpIp_ = login.localIp != 0 && scenario_.peerAddress == Scenario::PeerAddress::Login
                     ? login.localIp
                     : ipv4Number(link->remote_.address());
  link->udpPort_ = login.peerPort;
  // The order on the wire matters: the login answer with the new id first, then the peer list and
  // the routes, and the stream start and configured streams last. Each write may close the link,
  // and the writes after that are dropped.
  link->write(buildS2PLogin(scenario_.loginRetCode, link->clientId_));
  const bool lists = scenario_.peerLists != Scenario::PeerLists::Off;
  if (lists)
    link->writeAll(tablePackets(firstListAction(scenario_), peerEntries(link->id_), buildS2PPeerList));
  if (!scenario_.routes.empty() || scenario_.routeAction != 0)
    link->writeAll(tablePackets(scenario_.routeAction, scenario_.routes, buildS2PRoute));
  // A link closed by its own answers (its queue overflowed) has had its
  // remove sent already: no add after it.
  if (lists && links_.count(link->id_) != 0) {
    std::vector<S2PPeerEntry> change;
    if (before.id != 0) change.push_back(before);  // a second login on the link replaces the first id
    change.push_back(entryOf(*link, addOp(link->clientId_)));
    if (scenario_.addDelayMs == 0) {
      tellOthers(link->id_, change);
    } else {
      // Told late, and only those told of it now would have been: whoever
      // logs in meanwhile finds the newcomer in its first list.
      std::vector<uint32_t> told;
      for (const auto& entry : links_)
        if (entry.first != link->id_ && entry.second->clientId_ != 0) told.push_back(entry.first);
      auto self = shared_from_this();
      const uint32_t id = link->id_, clientId = link->clientId_;
      // The timer holds ids and not links, so it keeps no departed link alive and looks each one
      // up again when it fires.
      after(scenario_.addDelayMs, [self, id, clientId, told, change] {
        auto it = self->links_.find(id);
        // A newcomer gone meanwhile, or logged in again, was told of as such.
        if (it == self->links_.end() || it->second->clientId_ != clientId) return;
        for (uint32_t other : told) {
          auto o = self->links_.find(other);
          if (o != self->links_.end() && o->second->clientId_ != 0)
            o->second->writeAll(tablePackets(0, change, buildS2PPeerList));
        }
      });
    }
  }
  if (scenario_.sequenced.enabled) startStream(link);
  if (!scenario_.streams.empty()) runOn(link, std::make_shared<std::vector<Action>>(scenario_.streams), 0);
}

S2PPeerEntry MeshSim::entryOf(const Link& link, uint8_t op) const {
  S2PPeerEntry e;
  e.op = op;
  e.id = link.clientId_;
  e.ip = link.udpIp_;
  e.port = link.udpPort_;
  return e;
}

uint8_t MeshSim::addOp(uint32_t id) const { return scenario_.reserved.count(id) != 0 ? kS2POpAddReserved : 0; }

// The server node comes first, followed by the logged-in links other than the one given. The
// result is thus never empty, even for the first client.
std::vector<S2PPeerEntry> MeshSim::peerEntries(uint32_t link) const {
  S2PPeerEntry node;
  node.op = addOp(scenario_.serverNodeId);
  node.id = scenario_.serverNodeId;
  if (scenario_.serverNodePort != 0) {
    node.ip = scenario_.serverNodeIp;
    node.port = scenario_.serverNodePort;
  } else {
    const asio::ip::tcp::endpoint own = endpoint();
    node.ip = ipv4Number(own.address());
    node.port = own.port();
  }
  std::vector<S2PPeerEntry> out{node};
  for (const auto& entry : links_)
    if (entry.first != link && entry.second->clientId_ != 0)
      out.push_back(entryOf(*entry.second, addOp(entry.second->clientId_)));
  return out;
}

void MeshSim::tellOthers(uint32_t except, const std::vector<S2PPeerEntry>& entries) {
  // A snapshot: a write that overflows a queue closes that link meanwhile.
  std::vector<std::shared_ptr<Link>> others;
  for (const auto& entry : links_)
    if (entry.first != except && entry.second->clientId_ != 0) others.push_back(entry.second);
  for (const auto& other : others)
    other->writeAll(tablePackets(0, entries, buildS2PPeerList));
}

void MeshSim::fire(const std::shared_ptr<Link>& link, Trigger::Kind kind, uint16_t type) {
  for (const Rule& rule : scenario_.rules) {
    // Checked again for each rule, because the actions of an earlier one may have closed the link.
    if (!link->open()) return;
    if (rule.trigger.kind != kind || (kind == Trigger::Kind::Type && rule.trigger.type != type)) continue;
    // The actions are copied into a shared list that lives as long as a timer still needs it. A
    // rule that reaches a wait returns at once, so the next matching rule starts without waiting
    // for the first to finish.
    runOn(link, std::make_shared<std::vector<Action>>(rule.actions), 0);
  }
}

// Link 0 stands for all links. An id that is not connected is passed over without an error.
void MeshSim::run(uint32_t link, const std::vector<Action>& actions) {
  auto list = std::make_shared<std::vector<Action>>(actions);
  if (link != 0) {
    auto it = links_.find(link);
    // A copy: a write that closes the link drops the map's entry meanwhile.
    if (it != links_.end()) runOn(std::shared_ptr<Link>(it->second), list, 0);
    return;
  }
  auto all = links_;
  for (auto& entry : all) runOn(entry.second, list, 0);
}

void MeshSim::runOn(const std::shared_ptr<Link>& link, const std::shared_ptr<std::vector<Action>>& actions,
                    std::size_t from) {
  // An overflowing write closes the link inside the loop, and the remaining actions are then
  // skipped.
  for (std::size_t i = from; i < actions->size() && link->open(); ++i) {
    const Action& a = (*actions)[i];
    switch (a.kind) {
      case Action::Kind::Send:
        link->write(buildPacket(a.type, a.bytes.data(), a.bytes.size()));
        break;
      case Action::Kind::Header: {
        ByteVector h(kPkgHeaderSize);
        encodePkgHeader(h.data(), a.type, a.len);
        link->write(std::move(h));
        break;
      }
      case Action::Kind::Bytes:
        link->write(ByteVector(a.bytes));
        break;
      case Action::Kind::Zeros:
        link->write(ByteVector(a.len, 0));
        break;
      case Action::Kind::Close:
        link->closeAfterWrites("closed by scenario");
        return;
      case Action::Kind::Wait: {
        auto self = shared_from_this();
        // Resumes at the action after the wait: in "send 1; wait 50; close" the wait is index 1
        // and the timer continues from 2. The captured pointers keep the link and the list alive
        // until then.
        after(a.len, [self, link, actions, i] { self->runOn(link, actions, i + 1); });
        return;
      }
      case Action::Kind::Peers:
        link->writeAll(tablePackets(firstListAction(scenario_), peerEntries(link->id_), buildS2PPeerList));
        break;
      case Action::Kind::Routes:
        link->writeAll(tablePackets(scenario_.routeAction, scenario_.routes, buildS2PRoute));
        break;
      case Action::Kind::Route:
      case Action::Kind::Unroute: {
        // Worked on as a copy, since setting op in place would alter the list shared with later
        // steps.
        std::vector<S2PRouteEntry> entries = a.routes;
        for (S2PRouteEntry& e : entries) e.op = a.kind == Action::Kind::Unroute ? kS2POpRemove : 0;
        link->writeAll(tablePackets(0, entries, buildS2PRoute));
        break;
      }
      case Action::Kind::Stream:
        // streamOn carries on with the rest of the list itself, at once or from a timer.
        // Continuing here as well would run those actions twice.
        streamOn(link, actions, i, 0);
        return;
      case Action::Kind::Publish:
        // Not tied to this link: the packets go to the clients of the sequenced stream, which may
        // or may not include it.
        publish(a.count);
        break;
    }
  }
}

void MeshSim::streamOn(const std::shared_ptr<Link>& link, const std::shared_ptr<std::vector<Action>>& actions,
                       std::size_t at, uint32_t packet) {
  const Action& a = (*actions)[at];
  ByteVector pattern;
  for (; packet < a.count && link->open(); ++packet) {
    const ByteVector* payload = &a.bytes;
    if (a.bytes.empty()) {
      pattern.resize(a.len);
      // Each packet's bytes count up from its own number, so packet 3 begins 3, 4, 5 and packet
      // 255 begins 255, 0, 1. A receiver can tell from the content which packet it holds, modulo
      // 256.
      for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>((packet + i) & 0xFF);
      payload = &pattern;
    }
    // Unsequenced (flags 0): seq only numbers the packets for whoever reads a capture.
    link->write(buildS2PData(buildDataPacket(0, a.subid, packet % kSeqModulus, payload->data(), payload->size())));
    // There is no pause after the last packet, so the next action follows immediately. With a
    // period of 0 the whole count is queued in one go and has to fit the link's queue limit.
    if (a.periodMs != 0 && packet + 1 < a.count) {
      auto self = shared_from_this();
      const uint32_t next = packet + 1;
      after(a.periodMs, [self, link, actions, at, next] { self->streamOn(link, actions, at, next); });
      return;
    }
  }
  runOn(link, actions, at + 1);
}

void MeshSim::after(uint32_t ms, std::function<void()> then) {
  auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
  timers_.push_back(timer);
  auto self = shared_from_this();
  // The list entry lets stop cancel the timer, and the handler's own copy keeps it alive until it
  // has run. The entry is removed before the callback, which may itself add new timers. A
  // cancelled timer drops its callback without running it.
  timer->async_wait([self, timer, then](const std::error_code& ec) {
    self->timers_.remove(timer);
    if (!ec) then();
  });
}

std::vector<uint32_t> MeshSim::links() const {
  std::vector<uint32_t> out;
  for (const auto& entry : links_) out.push_back(entry.first);
  return out;
}

uint32_t MeshSim::clientId(uint32_t link) const {
  auto it = links_.find(link);
  return it == links_.end() ? 0 : it->second->clientId_;
}

void MeshSim::linkClosed(uint32_t id) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  // The map may hold the last reference, and the link is still needed below for its remove entry.
  // Erasing it before the others are told keeps it out of the recipients.
  const std::shared_ptr<Link> link = it->second;
  links_.erase(it);
  auto started = streamClients_.find(id);
  // The entry is only marked as closed and stays, so the statistics still cover clients that have
  // left.
  if (started != streamClients_.end()) started->second.open = false;
  if (!stopping_ && link->clientId_ != 0 && scenario_.peerLists != Scenario::PeerLists::Off)
    tellOthers(id, {entryOf(*link, kS2POpRemove)});
}

// ---- the sequenced stream -------------------------------------------------

uint64_t steadyMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The layout is little-endian: a fixed 2, the size less the first eight bytes, then at offsets 8,
// 16 and 24 the counter, the publish time and the client mask. A size of 100 stores 92. Smaller
// sizes are raised to the minimum so that these fields fit.
ByteVector streamMessage(uint64_t counter, uint64_t publishUs, uint64_t fanoutMask, uint32_t size) {
  if (size < kMinStreamMessageSize) size = kMinStreamMessageSize;
  ByteVector m(size, 0);
  putLe16(m.data(), 2);
  putLe32(m.data() + 2, size - 8);
  putLe64(m.data() + 8, counter);
  putLe64(m.data() + 16, publishUs);
  putLe64(m.data() + 24, fanoutMask);
  // The index counts from offset 8, and the filler depends on the message: for counter 200 and i =
  // 100 it is 300 & 0xFF, which is 44.
  for (uint32_t i = kStreamMessageBodyHead; i < size - 8; ++i) m[8 + i] = static_cast<unsigned char>((counter + i) & 0xFF);
  return m;
}

void MeshSim::startStream(const std::shared_ptr<Link>& link) {
  if (!link->open()) return;
  const SequencedStream& s = scenario_.sequenced;
  // The start packet names the last packet published: the client's next is nextSeq_.
  const unsigned char offset[4] = {0, 0, 0, 0};
  const uint8_t flags = static_cast<uint8_t>(kDataSequenced | kDataStreamStart | (s.startPassOn ? kDataPassOn : 0));
  ByteVector packet = buildS2PData(buildDataPacket(flags, s.subid, seqPrev(nextSeq_), offset, sizeof offset));
  dataBytes_ += packet.size();
  StreamClient c;
  c.link = link->id_;
  c.client = link->clientId_;
  c.startSeq = seqPrev(nextSeq_);
  c.firstCounter = published_;
  // Stored before the write, because an overflow there closes the link and linkClosed must find
  // this entry to mark it closed. A new login on the same link replaces the entry and its counters
  // start again.
  streamClients_[link->id_] = c;
  link->write(std::move(packet));
  std::size_t started = 0;
  // Only clients still connected count, this one included, so from-logins 3 needs three open at
  // the same moment. With 0 logins never start the publishing.
  for (const auto& e : streamClients_) started += e.second.open ? 1 : 0;
  if (s.fromLogins != 0 && started >= s.fromLogins) startPublishing();
}

void MeshSim::startPublishing() {
  const SequencedStream& s = scenario_.sequenced;
  // Repeated calls while publishing do nothing, and with rate 0 packets go out only through
  // publish. After a counted stream has ended a call gets past this line, but publishedAtRate_ is
  // not reset, so no more packets follow at the rate.
  if (!s.enabled || publishing_ || s.rate == 0 || stopping_ || !acceptor_.is_open()) return;
  publishing_ = true;
  rateEpoch_ = std::chrono::steady_clock::now();
  // The first burst comes one full period after the start, unlike the first packet at the rate,
  // which goes out at once.
  nextBurst_ = rateEpoch_ + std::chrono::milliseconds(s.burstEveryMs);
  if (!rateTimer_) rateTimer_ = std::make_shared<asio::steady_timer>(io_);
  publishDue();
}

void MeshSim::publishDue() {
  const SequencedStream& s = scenario_.sequenced;
  const auto now = std::chrono::steady_clock::now();
  // Due packets are worked out from the start time and not from the last wake-up, so a late timer
  // catches up and delays do not add up. At rate 100 after 25 ms, 25000 * 100 / 1000000 + 1 gives
  // 3: the packets for 0, 10 and 20 ms.
  const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(now - rateEpoch_).count();
  // Packet n is due n / rate seconds after the start, the first at once.
  uint64_t due = static_cast<uint64_t>(elapsedUs) * s.rate / 1000000u + 1;
  if (s.count != 0 && due > s.count) due = s.count;
  // Bursts run until the last packet at the rate is due; one that was due
  // before it still runs when the wake-up comes late.
  const auto end = rateEpoch_ + std::chrono::microseconds((s.count == 0 ? 0 : s.count - 1) * 1000000u / s.rate);
  // Runs each burst missed so far, not just one. With rate 10 and count 5 the end is at 400 ms, so
  // bursts every 150 ms run at 150 and 300, and the one for 450 does not.
  const auto burstsUntil = [&](std::chrono::steady_clock::time_point until) {
    while (s.burstCount != 0 && nextBurst_ <= until && (s.count == 0 || nextBurst_ <= end)) {
      for (uint32_t i = 0; i < s.burstCount; ++i) publishOne(false);
      nextBurst_ += std::chrono::milliseconds(s.burstEveryMs);
    }
  };
  // The last packet of a counted stream goes to all started clients whatever the fanout, so each
  // of them sees the final sequence number.
  while (publishedAtRate_ < due) {
    const bool last = s.count != 0 && publishedAtRate_ + 1 == s.count;
    // The last packet closes the stream: the bursts due by then go before it.
    if (last) burstsUntil(end);
    publishOne(last);
    ++publishedAtRate_;
  }
  burstsUntil(now);
  const bool rateDone = s.count != 0 && publishedAtRate_ >= s.count;
  if (rateDone) {
    publishing_ = false;
    return;
  }
  // publishedAtRate_ is also the index of the next packet: after 3 at rate 100 it is due at 30 ms.
  // An earlier burst brings the wake-up forward.
  auto next = rateEpoch_ + std::chrono::microseconds(publishedAtRate_ * 1000000u / s.rate);
  if (s.burstCount != 0 && nextBurst_ < next) next = nextBurst_;
  rateTimer_->expires_at(next);
  auto self = shared_from_this();
  rateTimer_->async_wait([self](const std::error_code& ec) {
    // The flag catches a timer that had already expired when stop cancelled it, whose handler
    // still arrives without an error.
    if (!ec && self->publishing_) self->publishDue();
  });
}

void MeshSim::publish(uint32_t count) {
  if (!scenario_.sequenced.enabled) return;
  // These packets, like those of bursts, take sequence numbers and counters but leave
  // publishedAtRate_ alone, so the scenario's count limits only the packets sent at the rate.
  for (uint32_t i = 0; i < count; ++i) publishOne(false);
}

void MeshSim::publishOne(bool toAll) {
  const SequencedStream& s = scenario_.sequenced;
  std::vector<std::shared_ptr<Link>> started;
  // Entries of departed clients stay in streamClients_, and a link that is only flushing its queue
  // takes no more data, so both are left out here.
  for (const auto& e : streamClients_) {
    if (!e.second.open) continue;
    auto it = links_.find(e.first);
    if (it != links_.end() && it->second->open()) started.push_back(it->second);
  }
  const std::size_t n = started.size();
  const std::size_t f = toAll || s.fanout == 0 || s.fanout >= n ? n : s.fanout;
  std::vector<std::shared_ptr<Link>> targets;
  uint64_t mask = 0;
  // The cursor hands packets round in turn: with 5 clients and a fanout of 2, they go to 0 and 1,
  // then 2 and 3, then 4 and 0. The mask names the targets by their distance from the first client
  // id modulo 64, so distances 6 and 70 share bit 6.
  for (std::size_t j = 0; j < f; ++j) {
    const std::shared_ptr<Link>& t = started[(fanoutCursor_ + j) % n];
    targets.push_back(t);
    mask |= uint64_t{1} << ((t->clientId_ - scenario_.firstClientId) % 64);
  }
  // The test for no clients avoids a division by zero. The packet is still built, numbered and
  // held in that case.
  fanoutCursor_ = n == 0 ? 0 : (fanoutCursor_ + f) % n;

  const uint32_t seq = nextSeq_;
  const ByteVector message = streamMessage(published_, steadyMicros(), mask, s.size);
  ByteVector packet = buildDataPacket(static_cast<uint8_t>(kDataSequenced | (s.passOn ? kDataPassOn : 0)), s.subid,
                                      seq, message.data(), message.size());
  const ByteVector frame = buildS2PData(packet);
  // targets holds its own references, as a write that overflows closes the link and changes links_
  // during the loop. The byte and packet counts are taken before the write, whatever becomes of
  // it.
  for (const auto& t : targets) {
    dataBytes_ += frame.size();
    ++streamClients_[t->id_].direct;
    t->write(ByteVector(frame));
  }
  // A repair goes to the one who asked: it is not passed on.
  packet[0] = static_cast<uint8_t>(packet[0] & ~kDataPassOn);
  // Each published packet is held, including those sent to only a few clients, so held_ is an
  // unbroken run of sequence numbers. answerRepair finds packets by position and depends on that.
  held_.push_back(Held{seq, buildS2PData(packet)});
  while (held_.size() > s.keep) held_.pop_front();
  nextSeq_ = seqNext(seq);
  ++published_;
}

std::string MeshSim::answerRepair(const std::shared_ptr<Link>& link, const unsigned char* body, std::size_t len) {
  // A link that has not started the stream has no entry here; its request is still answered but
  // not counted. For the others each request ends as either sent or gone, malformed ones being
  // counted as gone.
  auto c = streamClients_.find(link->id_);
  if (c != streamClients_.end()) ++c->second.repairRequests;
  P2SDataBody want;
  if (len != kP2SDataBodySize || !parseP2SData(body, len, want)) {
    if (c != streamClients_.end()) ++c->second.repairsGone;
    return "repair malformed";
  }
  const std::string what = "repair subid=" + std::to_string(unsigned{want.subid}) + " seq=" + std::to_string(want.seq);
  const Held* found = nullptr;
  if (want.subid == scenario_.sequenced.subid && want.seq < kSeqModulus && !held_.empty()) {
    // The position is the distance from the oldest held packet, wrapping at the modulus. With
    // modulus 6000, oldest 5998 and wanted 1, (1 + 6000 - 5998) % 6000 is 3, the fourth of 5998,
    // 5999, 0, 1. A number too old or not yet published gives a position past the end.
    const std::size_t at = (want.seq + kSeqModulus - held_.front().seq) % kSeqModulus;
    if (at < held_.size() && held_[at].seq == want.seq) found = &held_[at];
  }
  if (found == nullptr) {
    if (c != streamClients_.end()) ++c->second.repairsGone;
    return what + " gone";
  }
  if (c != streamClients_.end()) ++c->second.repairsSent;
  repairBytes_ += found->packet.size();
  // Sent as a copy, since the same packet may be requested again by this client or another.
  link->write(ByteVector(found->packet));
  return what + " sent";
}

// bytesSent counts everything accepted into the links' queues, whether or not it has reached the
// wire. The data and repair figures cover the sequenced stream alone, with its start packets among
// the data.
StreamStats MeshSim::streamStats() const {
  StreamStats out;
  out.published = published_;
  out.nextSeq = nextSeq_;
  out.bytesSent = bytesSent_;
  out.dataBytes = dataBytes_;
  out.repairBytes = repairBytes_;
  for (const auto& e : streamClients_) out.clients.push_back(e.second);
  return out;
}

}  // namespace meshsim
