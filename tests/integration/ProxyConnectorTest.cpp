// The HTTP CONNECT, SOCKS4, SOCKS4a and SOCKS5 connectors on loopback, each
// against a scripted fake proxy: it accepts one connection, reads what the
// script expects (recording every byte), answers with scripted bytes, and
// may pause or hang up; after the script it records whatever else arrives,
// so a connector that sends one byte too many is caught.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "LinkTestSupport.h"
#include "proxyfilter/HttpProxyFilter.h"
#include "proxyfilter/Sock4AProxyFilter.h"
#include "proxyfilter/Sock4ProxyFilter.h"
#include "proxyfilter/Sock5ProxyFilter.h"

namespace {

using namespace linktest;
using asio::ip::tcp;
using vlog::Level;
using Bytes = std::vector<unsigned char>;

// Taking int lets the tables mix decimal and 0xFF style values without narrowing errors; each
// value is cut to its low eight bits.
Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}
// Copies the characters alone, without a terminating zero. Where a protocol wants one, as after a
// SOCKS4a host name, the table adds hex({0}) itself.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- the fake proxy -----------------------------------------------------------

struct Step {
  // The kind decides which other field counts: bytes for Expect and Send, pause for Pause, neither
  // for HangUp.
  enum class Kind { Expect, Send, Pause, HangUp };
  Kind kind;
  Bytes bytes;
  std::chrono::milliseconds pause{0};
};
Step expect(const Bytes& b) { return {Step::Kind::Expect, b, {}}; }
Step send(const Bytes& b) { return {Step::Kind::Send, b, {}}; }
Step pause(std::chrono::milliseconds d = 30ms) { return {Step::Kind::Pause, {}, d}; }
Step hangUp() { return {Step::Kind::HangUp, {}, {}}; }

/// Runs on the test's own io_context, beside the connector. Its handlers
/// may run after it is gone (closing its sockets completes what was pending
/// with the aborted error): they check alive_ first.
class FakeProxy {
 public:
  // Port 0 lets the system pick a free port, and the acceptor listens as soon as it is built, so
  // endpoint() can be given to a connector straight after construction.
  FakeProxy(asio::io_context& io, std::vector<Step> script)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), socket_(io), timer_(io),
        script_(std::move(script)) {
    // The accept is armed once, so accepted ends as 0 or 1, and the script starts with the
    // connection.
    acceptor_.async_accept(socket_, [this, alive = watch()](const std::error_code& ec) {
      // The expired() test has to come first: once the proxy is gone, touching any member through
      // this would be use after free.
      if (alive.expired() || ec) return;
      ++accepted;
      next();
    });
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  /// What the script expects to receive, in order.
  Bytes expected() const {
    // Comparing received with this after the run is what checks the content. While the script
    // runs, an Expect step waits for a number of bytes and does not look at their values.
    Bytes all;
    for (const Step& s : script_)
      if (s.kind == Step::Kind::Expect) all = all + s.bytes;
    return all;
  }

  Bytes received;
  std::size_t accepted = 0;

 private:
  // Starts one step and returns; the step's completion handler calls next() again, so the steps
  // run strictly one after another. HangUp does not call it, so it has to be the last step of a
  // script, and drain() is not reached after it. An error also ends the chain.
  void next() {
    if (step_ == script_.size()) {
      drain();
      return;
    }
    // This must stay a reference into script_, which is not changed after construction:
    // async_write keeps pointing at s.bytes after this function has returned, so a local copy
    // would dangle.
    const Step& s = script_[step_++];
    switch (s.kind) {
      case Step::Kind::Expect:
        // The buffer is sized to the expected bytes exactly, so async_read completes at that count
        // and any surplus stays in the socket for the next Expect or for drain(). It is a member
        // because it has to outlive this call, and one read at a time uses it.
        chunk_.assign(s.bytes.size(), 0);
        asio::async_read(socket_, asio::buffer(chunk_),
                         [this, alive = watch()](const std::error_code& ec, std::size_t n) {
                           if (alive.expired()) return;
                           // The bytes are recorded before the error is looked at, so a connector
                           // that closes early still leaves its partial request in received. On a
                           // short read n is below chunk_.size(), hence the cut at n.
                           received.insert(received.end(), chunk_.begin(),
                                           chunk_.begin() + static_cast<std::ptrdiff_t>(n));
                           if (!ec) next();
                         });
        break;
      case Step::Kind::Send:
        asio::async_write(socket_, asio::buffer(s.bytes),
                          [this, alive = watch()](const std::error_code& ec, std::size_t) {
                            if (!alive.expired() && !ec) next();
                          });
        break;
      case Step::Kind::Pause:
        // The gap lets the bytes sent before it reach the connector on their own, so that it has
        // to go on reading for the rest of the answer.
        timer_.expires_after(s.pause);
        timer_.async_wait([this, alive = watch()](const std::error_code& ec) {
          if (!alive.expired() && !ec) next();
        });
        break;
      case Step::Kind::HangUp: {
        // The error_code overloads keep a connection that the connector has already dropped from
        // throwing. The shutdown ends the stream behind the bytes already written, so the
        // connector reads those first and then eof, as the kEof cases expect.
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        break;
      }
    }
  }

  // Reads on until an error, eof or the abort on destruction, adding to received whatever arrives.
  // Since expected() does not contain these bytes, a single one fails the comparison in the test.
  void drain() {
    chunk_.assign(256, 0);
    socket_.async_read_some(asio::buffer(chunk_), [this, alive = watch()](const std::error_code& ec, std::size_t n) {
      if (alive.expired()) return;
      received.insert(received.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
      if (!ec) drain();
    });
  }

  // Handlers hold this weak pointer rather than a shared one, so a pending operation does not keep
  // alive_ going and expired() tells that the proxy has been destroyed.
  std::weak_ptr<int> watch() const { return alive_; }

  // The int is never read; its lifetime alone carries the information.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::vector<Step> script_;
  // Index of the next step to start. It is advanced before the step runs, so it equals
  // script_.size() when the last step has completed.
  std::size_t step_ = 0;
  Bytes chunk_;
};

// ---- connectors and destinations ------------------------------------------------

enum class Kind { Http, Socks4, Socks4a, Socks5 };

// There is no default label, so compilers that check enum switches can point out a Kind that was
// added without a connector. The nullptr is for a value outside the enum.
std::shared_ptr<BaseProxyFilter> makeConnector(Kind kind) {
  switch (kind) {
    case Kind::Http:
      return std::make_shared<HttpProxyFilter>();
    case Kind::Socks4:
      return std::make_shared<Sock4ProxyFilter>();
    case Kind::Socks4a:
      return std::make_shared<Sock4AProxyFilter>();
    case Kind::Socks5:
      return std::make_shared<Sock5ProxyFilter>();
  }
  return nullptr;
}

/// The prefix of the connector's own log lines.
std::string logPrefix(Kind kind) {
  switch (kind) {
    case Kind::Http:
      return "HttpProxyFilter::";
    case Kind::Socks4:
      return "Sock4ProxyFilter::";
    case Kind::Socks4a:
      return "Sock4AProxyFilter::";
    case Kind::Socks5:
      return "Sock5ProxyFilter::";
  }
  return "";
}

struct Target {
  std::string host;  // by name when not empty
  tcp::endpoint endpoint;
};
// Takes IPv4 and IPv6 text alike; make_address throws on anything else.
Target byAddress(const char* address, unsigned short port) {
  return {"", tcp::endpoint(asio::ip::make_address(address), port)};
}
// The any() address is a filler: with a host set, connect() passes on the name and the port and
// ignores the address.
Target byName(const std::string& host, unsigned short port) {
  return {host, tcp::endpoint(asio::ip::address_v4::any(), port)};
}

const std::string kUser = "user";
const std::string kPassword = "secret";
// Written out rather than computed, so the connector's encoder is checked against an independent
// value.
const std::string kCredentials = "dXNlcjpzZWNyZXQ=";  // Base64 of "user:secret"

void connect(BaseProxyFilter& filter, const Target& target, const BaseProxyFilter::Handler& handler) {
  if (target.host.empty())
    filter.asyncConnect(target.endpoint, handler);
  else
    filter.asyncConnectByName(target.host.c_str(), target.endpoint.port(), handler);
}

// Deliberately not derived from ::testing::Test: the parameterized and the plain fixtures both add
// it to a gtest base of their own, and a second Test base would make them ambiguous. io is
// declared before socket because the socket is built on it and must be released first.
class ConnectorFixture {
 protected:
  // Appends instead of overwriting, so that a handler called twice shows up as two results. The
  // handler points into the fixture and must not run after it.
  BaseProxyFilter::Handler record() {
    return [this](const std::error_code& ec) { results.push_back(ec); };
  }
  /// Runs until the one completion, then a little longer to catch a second.
  void runToCompletion() {
    ASSERT_TRUE(runUntil(*io, [this] { return !results.empty(); }, 10s)) << "no completion";
    // The extra time also lets the fake proxy read and record trailing bytes before the test
    // compares received.
    runFor(*io, 40ms);
    ASSERT_EQ(results.size(), 1u) << "one completion per connect";
  }

  LogCapture logs;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<tcp::socket> socket = std::make_shared<tcp::socket>(*io);
  std::vector<std::error_code> results;
};

// ---- the scripted cases ---------------------------------------------------------

struct Case {
  // Cases are filled by position, so the order of these fields is part of the table: a field
  // inserted in the middle shifts the values of all cases.
  const char* name;
  Kind kind;
  Target target;
  // Decides whether setUserAuth is called at all, which differs from calling it with empty
  // strings: HttpEmptyCredentialsStillSent expects the headers in the second situation.
  bool withAuth;
  std::vector<Step> script;
  std::error_code result;
  /// The connector's one DEBUG line of its own; empty for none.
  std::string debugLine;
  // These two come last so that most cases can omit them. A case that needs its own password has
  // to state the user too, as Socks5PasswordTooLong does with kUser.
  std::string user = kUser;
  std::string password = kPassword;
};

const std::error_code kOk{};
// The expected result both for a refusal by the proxy and for a request the connector declines to
// send. The debug line is what tells them apart.
const std::error_code kRefused = asio::error::connection_refused;
const std::error_code kEof = asio::error::eof;

const Bytes kHttpPlain = text("CONNECT 10.1.2.3:8000 HTTP/1.1\r\nHost: 10.1.2.3:8000\r\n\r\n");
// Built from kCredentials, which therefore has to be defined above: globals of one source file are
// initialized in order of definition.
const Bytes kHttpAuth =
    text("CONNECT quotes.example:443 HTTP/1.1\r\nHost: quotes.example:443\r\nAuthorization: Basic " + kCredentials +
         "\r\nProxy-Authorization: Basic " + kCredentials + "\r\n\r\n");
// Empty user and password still leave the separating colon, and Base64 of ":" is "Og==".
const Bytes kHttpEmptyAuth =
    text("CONNECT 10.1.2.3:8000 HTTP/1.1\r\nHost: 10.1.2.3:8000\r\nAuthorization: Basic Og==\r\n"
         "Proxy-Authorization: Basic Og==\r\n\r\n");
const std::string kHead407 = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
// The proxy quotes the credentials back in both forms, Base64 and the bare password; the case that
// sends this expects *** for both in the log.
const std::string kHeadEcho = "HTTP/1.1 400 Bad Request\r\nX-Seen: Proxy-Authorization: Basic " + kCredentials +
                              "\r\nX-Seen-Too: secret\r\n\r\n";
// The first line takes 24 bytes, so the head is 1024 bytes long and has no blank line. The 800
// bytes expected in the log are that line and 776 of the x characters.
const std::string kLongRefusal = "HTTP/1.1 403 Forbidden\r\n" + std::string(1000, 'x');

const Bytes kSocks4To443 = hex({0x04, 0x01, 0x01, 0xBB, 0xC0, 0xA8, 0x00, 0x0A, 0x00});
const Bytes kGranted = hex({0x00, 0x5A, 0, 0, 0, 0, 0, 0});
const std::string kName11 = "quotes.test";
const Bytes kSocks4aByName = hex({0x04, 0x01, 0x00, 0x50, 0, 0, 0, 1, 0}) + text(kName11) + hex({0});
// The longest name accepted: 8 fixed bytes, 1 for the empty user id, 590 for the name and 1 for
// its end make a request of 600 bytes. With 591 characters it is refused.
const std::string kName590(590, 'n');

// Offers two methods, 0 for none and 2 for user name and password. The same greeting is expected
// without credentials, so a proxy may pick 2 when there is nothing to send;
// Socks5AuthAskedWithoutCredentials covers that.
const Bytes kGreeting = hex({5, 2, 0, 2});
// Address type 1 is IPv4, and 6100 is 0x17D4, high byte first.
const Bytes kSocks5To6100 = hex({5, 1, 0, 1, 0x0A, 0, 0, 5, 0x17, 0xD4});
// The leading 1 is the version of the password exchange, not of SOCKS. One length byte stands
// before each string, which is why 256 characters are too many for the user, the password or a
// host name.
const Bytes kSocks5Auth = hex({1, 4}) + text("user") + hex({6}) + text("secret");
const Bytes kSocks5ByName = hex({5, 1, 0, 3, 7}) + text("example") + hex({0x00, 0x50});
const Bytes kSocks5V4Reply = hex({5, 0, 0, 1, 10, 0, 0, 5, 0x17, 0xD4});

std::vector<Case> cases() {
  // An empty script means that the connector connects and then sends nothing: received must stay
  // empty although accepted is 1. The codes in the debug lines are decimal, so reply byte 0x5B
  // appears as CD=91, and the method byte is printed signed, so 0xFF appears as Method=-1. The 913
  // bytes of HttpFullBufferWithoutBlankLineIsParsed never end the head, so success there shows
  // that a full buffer is judged as it stands.
  return {
      // HTTP CONNECT
      {"HttpOpens", Kind::Http, byAddress("10.1.2.3", 8000), false,
       {expect(kHttpPlain), send(text("HTTP/1.1 200 Connection established\r\n\r\n"))}, kOk, ""},
      {"HttpByNameWithCredentialsHeadInSegments", Kind::Http, byName("quotes.example", 443), true,
       {expect(kHttpAuth), send(text("HTTP/1.0 200 OK\r\n")), pause(), send(text("Proxy-agent: fake\r\n")), pause(),
        send(text("\r\n"))},
       kOk, ""},
      {"HttpEmptyCredentialsStillSent", Kind::Http, byAddress("10.1.2.3", 8000), true,
       {expect(kHttpEmptyAuth), send(text("HTTP/1.1 200 OK\r\n\r\n"))}, kOk, "", "", ""},
      {"HttpFullBufferWithoutBlankLineIsParsed", Kind::Http, byAddress("10.1.2.3", 8000), false,
       {expect(kHttpPlain), send(text("HTTP/1.1 200 " + std::string(900, 'y')))}, kOk, ""},
      {"Http407", Kind::Http, byAddress("10.1.2.3", 8000), false, {expect(kHttpPlain), send(text(kHead407))}, kRefused,
       "HttpProxyFilter::handleProxyResponse\thttp req faild. head=" + kHead407},
      {"HttpRefusalLogsTheFirst800Bytes", Kind::Http, byAddress("10.1.2.3", 8000), false,
       {expect(kHttpPlain), send(text(kLongRefusal))}, kRefused,
       "HttpProxyFilter::handleProxyResponse\thttp req faild. head=" + kLongRefusal.substr(0, 800)},
      {"HttpCredentialsQuotedBackAreMasked", Kind::Http, byName("quotes.example", 443), true,
       {expect(kHttpAuth), send(text(kHeadEcho))}, kRefused,
       "HttpProxyFilter::handleProxyResponse\thttp req faild. head=HTTP/1.1 400 Bad Request\r\n"
       "X-Seen: Proxy-Authorization: Basic ***\r\nX-Seen-Too: ***\r\n\r\n"},
      {"HttpNoCodeStart", Kind::Http, byAddress("10.1.2.3", 8000), false,
       {expect(kHttpPlain), send(text("HTTP/1.1\r\n\r\n"))}, kRefused,
       "HttpProxyFilter::handleProxyResponse\thttp req faild. can't find code start."},
      {"HttpClosedMidHead", Kind::Http, byAddress("10.1.2.3", 8000), false,
       {expect(kHttpPlain), send(text("HTTP/1.1 200 Conn")), hangUp()}, kEof, ""},
      {"HttpClosedBeforeAnswer", Kind::Http, byAddress("10.1.2.3", 8000), false, {expect(kHttpPlain), hangUp()}, kEof,
       ""},
      {"HttpRequestTooLongIsNotSent", Kind::Http, byName(std::string(800, 'h'), 80), false, {}, kRefused,
       "HttpProxyFilter::handleProxyConnect\thttp req too long. host=" + std::string(800, 'h')},

      // SOCKS4: never a user id, credentials or not
      {"Socks4Grants", Kind::Socks4, byAddress("192.168.0.10", 443), true, {expect(kSocks4To443), send(kGranted)}, kOk,
       ""},
      {"Socks4ResolvesNamesItself", Kind::Socks4, byName("localhost", 443), false,
       {expect(hex({0x04, 0x01, 0x01, 0xBB, 0x7F, 0x00, 0x00, 0x01, 0x00})), send(kGranted)}, kOk, ""},
      {"Socks4Rejected", Kind::Socks4, byAddress("192.168.0.10", 443), false,
       {expect(kSocks4To443), send(hex({0x00, 0x5B, 0, 0, 0, 0, 0, 0}))}, kRefused,
       "Sock4ProxyFilter::handleProxyResponse\tsock4req faild. Ver=0\tCD=91"},
      {"Socks4ReplyVersionMustBeZero", Kind::Socks4, byAddress("192.168.0.10", 443), false,
       {expect(kSocks4To443), send(hex({0x04, 0x5A, 0, 0, 0, 0, 0, 0}))}, kRefused,
       "Sock4ProxyFilter::handleProxyResponse\tsock4req faild. Ver=4\tCD=90"},
      {"Socks4ShortReply", Kind::Socks4, byAddress("192.168.0.10", 443), false,
       {expect(kSocks4To443), send(hex({0x00, 0x5A, 0x01})), hangUp()}, kEof, ""},
      {"Socks4NoIpv6", Kind::Socks4, byAddress("::1", 443), false, {}, kRefused,
       "Sock4ProxyFilter::handleProxyConnect\tsock4 cann't suppost domain and ipv6."},

      // SOCKS4a
      {"Socks4aByName", Kind::Socks4a, byName(kName11, 80), true,
       {expect(kSocks4aByName), send(hex({0x00, 0x5A})), pause(), send(hex({0, 0, 0, 0, 0, 0}))}, kOk, ""},
      {"Socks4aByAddress", Kind::Socks4a, byAddress("192.168.0.10", 443), false,
       {expect(kSocks4To443), send(kGranted)}, kOk, ""},
      {"Socks4aLongestName", Kind::Socks4a, byName(kName590, 6100), false,
       {expect(hex({0x04, 0x01, 0x17, 0xD4, 0, 0, 0, 1, 0}) + text(kName590) + hex({0})), send(kGranted)}, kOk, ""},
      {"Socks4aNameTooLong", Kind::Socks4a, byName(kName590 + "n", 6100), false, {}, kRefused,
       "Sock4AProxyFilter::handleProxyConnect\tsock4a host name too long. len=591"},
      {"Socks4aIdentdFailure", Kind::Socks4a, byAddress("192.168.0.10", 443), false,
       {expect(kSocks4To443), send(hex({0x00, 0x5C, 0, 0, 0, 0, 0, 0}))}, kRefused,
       "Sock4AProxyFilter::handleProxyResponse\tsock4areq faild. Ver=0\tCD=92"},
      {"Socks4aNoIpv6", Kind::Socks4a, byAddress("::1", 443), false, {}, kRefused,
       "Sock4AProxyFilter::handleProxyConnect\tsock4a cann't suppost ipv6."},
      {"Socks4aClosedBeforeReply", Kind::Socks4a, byName(kName11, 80), false, {expect(kSocks4aByName), hangUp()}, kEof,
       ""},

      // SOCKS5
      {"Socks5NoAuth", Kind::Socks5, byAddress("10.0.0.5", 6100), false,
       {expect(kGreeting), send(hex({5, 0})), expect(kSocks5To6100), send(kSocks5V4Reply)}, kOk, ""},
      {"Socks5AuthThenByName", Kind::Socks5, byName("example", 80), true,
       {expect(kGreeting), send(hex({5, 2})), expect(kSocks5Auth), send(hex({1, 0})), expect(kSocks5ByName),
        send(kSocks5V4Reply)},
       kOk, ""},
      {"Socks5ReplyInPieces", Kind::Socks5, byAddress("10.0.0.5", 6100), false,
       {expect(kGreeting), send(hex({5, 0})), expect(kSocks5To6100), send(hex({5, 0})), pause(), send(hex({0})),
        pause(), send(hex({1, 10, 0, 0, 5, 0x17, 0xD4}))},
       kOk, ""},
      {"Socks5Ipv6", Kind::Socks5, byAddress("2001:db8::1", 443), false,
       {expect(kGreeting), send(hex({5, 0})),
        expect(hex({5, 1, 0, 4, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB})),
        send(kSocks5V4Reply)},
       kOk, ""},
      {"Socks5AuthAskedWithoutCredentials", Kind::Socks5, byAddress("10.0.0.5", 6100), false,
       {expect(kGreeting), send(hex({5, 2}))}, kRefused,
       "Sock5ProxyFilter::handleProxyResponse1\tsock5req1 faild. Ver=5\tMethod=2"},
      {"Socks5NoAcceptableMethod", Kind::Socks5, byAddress("10.0.0.5", 6100), true,
       {expect(kGreeting), send(hex({5, 0xFF}))}, kRefused,
       "Sock5ProxyFilter::handleProxyResponse1\tsock5req1 faild. Ver=5\tMethod=-1"},
      {"Socks5WrongVersion", Kind::Socks5, byAddress("10.0.0.5", 6100), false, {expect(kGreeting), send(hex({4, 0}))},
       kRefused, "Sock5ProxyFilter::handleProxyResponse1\tsock5req1 faild. Ver=4\tMethod=0"},
      {"Socks5AuthRefused", Kind::Socks5, byName("example", 80), true,
       {expect(kGreeting), send(hex({5, 2})), expect(kSocks5Auth), send(hex({1, 1}))}, kRefused,
       "Sock5ProxyFilter::handleAuthorResponse\tauthor faild. Ver=1\tStatus=1"},
      {"Socks5ConnectRefused", Kind::Socks5, byAddress("10.0.0.5", 6100), false,
       {expect(kGreeting), send(hex({5, 0})), expect(kSocks5To6100), send(hex({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
       kRefused, "Sock5ProxyFilter::handleProxyResponse2\tsock5req2 faild. Ver=5\tRep=5"},
      {"Socks5ShortConnectReply", Kind::Socks5, byAddress("10.0.0.5", 6100), false,
       {expect(kGreeting), send(hex({5, 0})), expect(kSocks5To6100), send(hex({5, 0, 0})), hangUp()}, kEof, ""},
      {"Socks5ClosedAfterGreeting", Kind::Socks5, byAddress("10.0.0.5", 6100), false, {expect(kGreeting), hangUp()},
       kEof, ""},
      {"Socks5ShortMethodChoice", Kind::Socks5, byAddress("10.0.0.5", 6100), false,
       {expect(kGreeting), send(hex({5})), hangUp()}, kEof, ""},
      {"Socks5NameTooLong", Kind::Socks5, byName(std::string(256, 'n'), 80), false,
       {expect(kGreeting), send(hex({5, 0}))}, kRefused,
       "Sock5ProxyFilter::sendConnectRequest\tsock5 host name too long. len=256"},
      {"Socks5UserNameTooLong", Kind::Socks5, byAddress("10.0.0.5", 6100), true,
       {expect(kGreeting), send(hex({5, 2}))}, kRefused,
       "Sock5ProxyFilter::sendAuthRequest\tsock5 user name too long. len=256", std::string(256, 'u')},
      {"Socks5PasswordTooLong", Kind::Socks5, byAddress("10.0.0.5", 6100), true,
       {expect(kGreeting), send(hex({5, 2}))}, kRefused, "Sock5ProxyFilter::sendAuthRequest\tsock5 password too long.",
       kUser, std::string(256, 'p')},
  };
}

class ScriptedProxy : public ConnectorFixture, public ::testing::TestWithParam<Case> {};

TEST_P(ScriptedProxy, Handshake) {
  const Case& c = GetParam();
  // The proxy must exist before its endpoint can be asked for, and it copies the script, so the
  // shared case stays unchanged.
  FakeProxy proxy(*io, c.script);
  std::shared_ptr<BaseProxyFilter> filter = makeConnector(c.kind);
  filter->setSocket(socket);
  filter->setProxyEndpoint(proxy.endpoint());
  if (c.withAuth) filter->setUserAuth(c.user.c_str(), c.password.c_str());
  connect(*filter, c.target, record());
  runToCompletion();

  EXPECT_EQ(results[0], c.result) << results[0].message();
  // Holds for the cases with an empty script too: the connector reaches the proxy first and
  // refuses the request afterwards.
  EXPECT_EQ(proxy.accepted, 1u);
  EXPECT_EQ(proxy.received, proxy.expected()) << "the connector sent other bytes than the script expects";
  // With no debug line given the list is empty, so an unexpected line fails the case just as a
  // wrong one does.
  const std::vector<std::string> expectedLines =
      c.debugLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debugLine};
  EXPECT_EQ(logs.lines(Level::Debug, logPrefix(c.kind)), expectedLines);
  EXPECT_TRUE(logs.all(Level::Warn).empty());
  EXPECT_TRUE(logs.all(Level::Fatal).empty());
  // The connector leaves the socket to its caller, open, whatever the outcome.
  EXPECT_TRUE(socket->is_open());
  // An empty password would be found at position 0 of any text, and a very short one could turn up
  // by chance, so the search needs at least three characters.
  if (c.withAuth && c.password.size() >= 3) {
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.text.find(c.password), std::string::npos) << record.text;
      EXPECT_EQ(record.text.find(kCredentials), std::string::npos) << record.text;
    }
  }
}

// The case name becomes part of the gtest name, so it must be unique in the table and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Connectors, ScriptedProxy, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// ---- outside the script ----------------------------------------------------------

class Connectors : public ConnectorFixture, public ::testing::Test {
 protected:
  static std::vector<Kind> kinds() { return {Kind::Http, Kind::Socks4, Kind::Socks4a, Kind::Socks5}; }
};

TEST_F(Connectors, ProxyDownGivesTheConnectErrorUnchanged) {
  for (Kind kind : kinds()) {
    SCOPED_TRACE(logPrefix(kind));
    // All kinds share one fixture, so results and logs are emptied for each round;
    // runToCompletion() would otherwise return on the previous round's result.
    results.clear();
    logs.clear();
    std::error_code ignored;
    // The previous connector leaves the socket open, and the next connect needs a fresh one. In
    // the first round nothing is open yet, and the error_code overload keeps close() from
    // throwing.
    socket->close(ignored);
    std::shared_ptr<BaseProxyFilter> filter = makeConnector(kind);
    filter->setSocket(socket);
    filter->setProxyEndpoint(closedPort(*io));
    filter->asyncConnect(tcp::endpoint(asio::ip::make_address("10.0.0.5"), 6100), record());
    runToCompletion();
    EXPECT_EQ(results[0], asio::error::connection_refused);
    // The socket's own error: no refusal of the connector's is logged.
    EXPECT_TRUE(logs.lines(Level::Debug, logPrefix(kind)).empty());
  }
}

TEST_F(Connectors, FailureToStartIsReportedOnce) {
  // No socket given: the connect cannot start.
  for (Kind kind : kinds()) {
    SCOPED_TRACE(logPrefix(kind));
    results.clear();
    logs.clear();
    std::shared_ptr<BaseProxyFilter> filter = makeConnector(kind);
    filter->setProxyEndpoint(closedPort(*io));
    filter->asyncConnect(tcp::endpoint(asio::ip::make_address("10.0.0.5"), 6100), record());
    // The io_context has not run since the call, so without a socket the handler has to be called
    // from inside asyncConnect.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]);
    EXPECT_EQ(logs.count(Level::Fatal, "BaseProxyFilter::asyncConnect"), 1u);
  }
}

TEST_F(Connectors, Socks4NameThatDoesNotResolveNeverReachesTheProxy) {
  // The empty script is enough here: the proxy just has to count a connection, should one arrive.
  FakeProxy proxy(*io, {});
  auto filter = std::make_shared<Sock4ProxyFilter>();
  filter->setSocket(socket);
  filter->setProxyEndpoint(proxy.endpoint());
  // A 64-character label cannot be put into a DNS query: the lookup fails
  // here without asking any name server.
  const std::string name = std::string(64, 'a') + ".invalid";
  filter->asyncConnectByName(name.c_str(), 80, record());
  runToCompletion();
  EXPECT_TRUE(results[0]);
  // The lookup's own error has to come through, not the code used for refusals.
  EXPECT_NE(results[0], asio::error::connection_refused);
  // Meaningful because runToCompletion() went on running io after the result, which gave a stray
  // connection time to be accepted.
  EXPECT_EQ(proxy.accepted, 0u);
  EXPECT_TRUE(logs.lines(Level::Debug, "Sock4ProxyFilter::").empty());
}

TEST_F(Connectors, Socks5BytesAfterTheReplyStayForTheServerLink) {
  // The reply arrives whole in one segment and is consumed with it; what the
  // destination sends later is the server protocol's.
  FakeProxy proxy(*io, {expect(kGreeting), send(hex({5, 0})), expect(kSocks5To6100), send(kSocks5V4Reply),
                        pause(50ms), send(text("SERVER"))});
  auto filter = std::make_shared<Sock5ProxyFilter>();
  filter->setSocket(socket);
  filter->setProxyEndpoint(proxy.endpoint());
  filter->asyncConnect(tcp::endpoint(asio::ip::make_address("10.0.0.5"), 6100), record());
  // This runs on for 40 ms after the reply while the proxy pauses for 50 ms, so "SERVER" normally
  // arrives after it returns. If it came sooner, it would wait in the socket unless the connector
  // were still reading.
  runToCompletion();
  ASSERT_FALSE(results[0]) << results[0].message();
  Bytes next(6);
  bool read = false;
  // The flag is set on success alone, so an eof or a short read leaves it false and the wait below
  // fails.
  asio::async_read(*socket, asio::buffer(next), [&read](const std::error_code& ec, std::size_t) { read = !ec; });
  ASSERT_TRUE(runUntil(*io, [&read] { return read; }));
  EXPECT_EQ(next, text("SERVER"));
}

TEST_F(Connectors, EachRequestSetsItsOwnDestination) {
  // A by-name request after one by IPv6 address: SOCKS4a sends the name, the
  // address of the earlier request does not count.
  auto filter = std::make_shared<Sock4AProxyFilter>();
  filter->setSocket(socket);
  {
    // This proxy goes away at the end of the block with its read possibly still pending; the
    // aborted handler then runs during the second request and is stopped by its alive check.
    FakeProxy proxy(*io, {});
    filter->setProxyEndpoint(proxy.endpoint());
    filter->asyncConnect(tcp::endpoint(asio::ip::make_address("::1"), 443), record());
    runToCompletion();
    EXPECT_EQ(results[0], asio::error::connection_refused);
  }
  results.clear();
  // The refused request left the socket open and connected to the first proxy, so it is closed
  // before the same filter connects again.
  socket->close();
  FakeProxy proxy(*io, {expect(kSocks4aByName), send(kGranted)});
  filter->setProxyEndpoint(proxy.endpoint());
  filter->asyncConnectByName(kName11.c_str(), 80, record());
  runToCompletion();
  EXPECT_FALSE(results[0]) << results[0].message();
  EXPECT_EQ(proxy.received, proxy.expected());
}

}  // namespace
