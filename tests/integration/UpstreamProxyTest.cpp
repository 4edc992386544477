// The server link through real proxy servers on loopback: tinyproxy (HTTP
// CONNECT, with and without Basic credentials), danted (SOCKS4, and SOCKS5
// without authentication and with the username method), microsocks (SOCKS5
// with user and password) and, for SOCKS4a by name, a small server of the
// test's own. Each proxy runs from its own configuration in a temporary
// folder, on a free port, and is stopped by its pid. A host asks the local
// proxy for the simulator's endpoint; the channel's connector comes from the
// factory, which reads a .reg file written by the test.
#include <gtest/gtest.h>

#include <crypt.h>
#include <stdlib.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "LogCapture.h"
#include "Loopback.h"
#include "MeshSim.h"
#include "ProxyFilterFactory.h"
#include "ProxyHarness.h"
#include "ProxyProcess.h"
#include "TempDir.h"
#include "engine/P2PManager.h"
#include "proxyfilter/Sock4AProxyFilter.h"
#include "wire/P2SCodec.h"

namespace {

using namespace vtest;
using asio::ip::tcp;
using vlog::Level;
using meshsim::Record;

const char kUser[] = "quoteuser";
const char kPassword[] = "s3cret-pw";

enum class Server { Tinyproxy, Dante, Microsocks, OwnSocks4a };

struct ProxyCase {
  const char* name;
  Server server;
  uint32_t connectType;
  bool serverWantsAuth;    // the server is configured with kUser / kPassword
  bool clientSendsAuth;    // UserAuth 1
  const char* password;    // what the client sends
  bool granted;
};

// ---- a SOCKS4a server of the test's own -------------------------------------

// SOCKS4 and 4a CONNECT, no user check; the one name it knows is
// "localhost". After its reply it relays bytes both ways.
class Socks4aServer : public std::enable_shared_from_this<Socks4aServer> {
 public:
  explicit Socks4aServer(asio::io_context& io) : io_(io), acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  void start() { accept(); }
  void stop() {
    acceptor_.close();
    for (auto& s : sockets_) {
      std::error_code ignored;
      s->close(ignored);
    }
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> names;  // the names asked for

 private:
  using Socket = std::shared_ptr<tcp::socket>;
  void accept() {
    auto s = std::make_shared<tcp::socket>(io_);
    auto self = shared_from_this();
    acceptor_.async_accept(*s, [this, self, s](const std::error_code& ec) {
      if (ec) return;
      sockets_.push_back(s);
      readRequest(s, std::make_shared<std::string>());
      accept();
    });
  }
  // The request: 8 bytes, the user id up to its NUL, and for 4a (address
  // 0.0.0.x, x not 0) the name up to its NUL.
  void readRequest(const Socket& s, const std::shared_ptr<std::string>& got) {
    auto byte = std::make_shared<char>();
    auto self = shared_from_this();
    asio::async_read(*s, asio::buffer(byte.get(), 1), [this, self, s, got, byte](const std::error_code& ec, std::size_t) {
      if (ec) return;
      *got += *byte;
      const std::string& r = *got;
      if (r.size() < 9 || r.back() != '\0') return readRequest(s, got);
      const bool byName = r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] != 0;
      const std::size_t userEnd = r.find('\0', 8);
      if (byName && userEnd == r.size() - 1) return readRequest(s, got);  // the name follows
      const uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>(r[2]) << 8 | static_cast<unsigned char>(r[3]));
      asio::ip::address_v4 address(asio::ip::address_v4::bytes_type{
          {static_cast<unsigned char>(r[4]), static_cast<unsigned char>(r[5]), static_cast<unsigned char>(r[6]),
           static_cast<unsigned char>(r[7])}});
      if (byName) {
        const std::string name = r.substr(userEnd + 1, r.size() - userEnd - 2);
        names.push_back(name);
        if (name != "localhost") return reply(s, nullptr, 91);
        address = asio::ip::address_v4::loopback();
      }
      auto out = std::make_shared<tcp::socket>(io_);
      sockets_.push_back(out);
      out->async_connect(tcp::endpoint(address, port), [this, self, s, out](const std::error_code& e) {
        reply(s, e ? nullptr : out, e ? 91 : 90);
      });
    });
  }
  void reply(const Socket& s, const Socket& out, unsigned char cd) {
    auto bytes = std::make_shared<std::array<unsigned char, 8>>(std::array<unsigned char, 8>{{0, cd, 0, 0, 0, 0, 0, 0}});
    auto self = shared_from_this();
    asio::async_write(*s, asio::buffer(*bytes), [this, self, s, out, bytes](const std::error_code& ec, std::size_t) {
      if (ec || !out) {
        std::error_code ignored;
        s->close(ignored);
        return;
      }
      relay(s, out);
      relay(out, s);
    });
  }
  void relay(const Socket& from, const Socket& to) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    auto self = shared_from_this();
    from->async_read_some(asio::buffer(*buf), [this, self, from, to, buf](const std::error_code& ec, std::size_t n) {
      std::error_code ignored;
      if (ec) {
        to->shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(*to, asio::buffer(buf->data(), n), [this, self, from, to, buf](const std::error_code& e, std::size_t) {
        if (!e) relay(from, to);
      });
    });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::vector<Socket> sockets_;
};

// ---- the fixture ------------------------------------------------------------

class UpstreamProxyTest : public ::testing::TestWithParam<ProxyCase> {
 protected:
  void TearDown() override {
    if (started_) {
      proxy_.onIo([this]() {
        proxy_.proxy()->stop();
        proxy_.manager().stop();
        if (sim_) sim_->stop();
        if (socks4a_) socks4a_->stop();
        return 0;
      });
      EXPECT_TRUE(proxy_.stop());
    }
    server_.stop();
    ::unsetenv("VELINOR_REGISTRY_FILE");
  }

  /// The simulator, the manager with the factory, and the local proxy, as
  /// the library runs them.
  void startLibrary() {
    // Made before the I/O thread runs, which serves it from then on.
    sim_ = std::make_shared<meshsim::MeshSim>(proxy_.io(), meshsim::Scenario{});
    EXPECT_FALSE(sim_->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    simPort_ = sim_->endpoint().port();
    ProxyHarness::Setup setup;
    setup.ranges = PortRangeList{PortRange{simPort_, simPort_}};
    setup.connectors = createProxyFilter;
    proxy_.rebuild(setup);
    proxy_.start(0);
    started_ = true;
  }

  void writeSettings(uint32_t connectType, uint16_t port, bool auth, const std::string& password) {
    const std::string path = dir_.file("settings.reg");
    char types[64];
    std::snprintf(types, sizeof types, "\"ConnectType\"=dword:%08x\r\n\"UserAuth\"=dword:%08x\r\n", connectType,
                  auth ? 1u : 0u);
    std::ofstream(path, std::ios::binary) << "Windows Registry Editor Version 5.00\r\n\r\n"
                                          << "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\r\n"
                                          << types << "\"ProxyAddr\"=\"127.0.0.1\"\r\n"
                                          << "\"ProxyPort\"=\"" << port << "\"\r\n"
                                          << "\"UserName\"=\"" << kUser << "\"\r\n"
                                          << "\"Password\"=\"" << password << "\"\r\n";
    ::setenv("VELINOR_REGISTRY_FILE", path.c_str(), 1);
  }

  /// Starts the server of the case; false with a skip reason when its
  /// program is missing or cannot run here.
  bool startServer(const ProxyCase& c, uint16_t& port, std::string& skip) {
    if (c.server == Server::OwnSocks4a) {
      proxy_.onIo([this]() {
        socks4a_ = std::make_shared<Socks4aServer>(proxy_.io());
        socks4a_->start();
        return 0;
      });
      port = proxy_.onIo([this]() { return socks4a_->port(); });
      return true;
    }
    port = ProxyProcess::freePort();
    const std::string conf = dir_.file("proxy.conf");
    const std::string log = dir_.file("proxy.log");
    std::vector<std::string> argv;
    std::vector<ProxyProcess::Bind> binds;
    switch (c.server) {
      case Server::Tinyproxy: {
        const std::string bin = ProxyProcess::findProgram({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
        if (bin.empty()) return skip = "tinyproxy is not installed (Debian package tinyproxy)", false;
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            << "LogLevel Info\n"
                            << (c.serverWantsAuth ? std::string("BasicAuth ") + kUser + " " + kPassword + "\n" : "");
        argv = {bin, "-d", "-c", conf};
        break;
      }
      case Server::Dante: {
        const std::string bin = ProxyProcess::findProgram({"/usr/sbin/danted", "/usr/sbin/sockd", "/usr/bin/danted"});
        if (bin.empty()) return skip = "danted is not installed (Debian package dante-server)", false;
        std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                            << "\nexternal: 127.0.0.1\nclientmethod: none\n"
                            << "socksmethod: " << (c.serverWantsAuth ? "username" : "none") << "\n"
                            << "user.privileged: root\nuser.unprivileged: nobody\n"
                            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
        argv = {bin, "-f", conf, "-N", "1", "-p", dir_.file("danted.pid")};
        if (c.serverWantsAuth) {
          // The username method checks system users: the server alone sees
          // password files that hold the test's user.
          const char* hash = ::crypt(kPassword, "$6$velinortest$");
          if (!hash || hash[0] != '$') return skip = "crypt() cannot make a SHA-512 password hash", false;
          std::ofstream(dir_.file("passwd")) << "root:x:0:0:root:/root:/bin/sh\n"
                                             << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                             << kUser << ":x:64000:64000::/nonexistent:/usr/sbin/nologin\n";
          std::ofstream(dir_.file("group")) << "root:x:0:\nnogroup:x:65534:\n";
          std::ofstream(dir_.file("shadow")) << "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                                             << kUser << ":" << hash << ":19000:0:99999:7:::\n";
          binds = {{dir_.file("passwd"), "/etc/passwd"}, {dir_.file("shadow"), "/etc/shadow"},
                   {dir_.file("group"), "/etc/group"}};
        }
        break;
      }
      case Server::Microsocks: {
        const std::string bin = ProxyProcess::findProgram({"/usr/bin/microsocks", "/usr/local/bin/microsocks"});
        if (bin.empty()) return skip = "microsocks is not installed (Debian package microsocks)", false;
        argv = {bin, "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (c.serverWantsAuth) argv.insert(argv.end(), {"-u", kUser, "-P", kPassword});
        break;
      }
      case Server::OwnSocks4a:
        break;
    }
    if (server_.start(argv, log, port, binds)) return true;
    skip = server_.reason();
    if (server_.lackedPrivilege()) return false;
    ADD_FAILURE() << server_.reason() << "\n" << readFile(log);
    return false;
  }

  /// P2S_LOGIN as the simulator received it came through a proxy when its
  /// local port (the link's end at the client) is not the port the
  /// simulator saw the link come from.
  bool loginCameThroughAProxy() {
    return proxy_.onIo([this]() {
      std::string from;
      uint16_t loginPort = 0;
      for (const Record& r : sim_->records_) {
        if (r.event == Record::Event::Accept) from = r.detail;
        if (r.event == Record::Event::Recv && r.type == P2S_LOGIN && r.body.size() >= 6)
          loginPort = static_cast<uint16_t>(r.body[4] | r.body[5] << 8);
      }
      const std::string loginFrom = ":" + std::to_string(loginPort);
      return !from.empty() && loginPort != 0 && from.compare(from.size() - loginFrom.size(), loginFrom.size(), loginFrom) != 0;
    });
  }

  std::size_t simRecords(Record::Event event, uint16_t type = 0) {
    return proxy_.onIo([this, event, type]() {
      std::size_t n = 0;
      for (const Record& r : sim_->records_) n += r.event == event && (event != Record::Event::Recv || r.type == type);
      return n;
    });
  }

  LogCapture log_;
  TempDir dir_{"velinor-upstream"};
  ProxyHarness proxy_;
  ProxyProcess server_;
  std::shared_ptr<meshsim::MeshSim> sim_;
  std::shared_ptr<Socks4aServer> socks4a_;
  uint16_t simPort_ = 0;
  bool started_ = false;
};

TEST_P(UpstreamProxyTest, TheLoginTravelsThroughTheProxyOrTheHostIsRefused) {
  const ProxyCase& c = GetParam();
  startLibrary();
  uint16_t proxyPort = 0;
  std::string skip;
  if (!startServer(c, proxyPort, skip)) {
    if (!HasFailure()) GTEST_SKIP() << skip;
    return;
  }
  writeSettings(c.connectType, proxyPort, c.clientSendsAuth, c.password);

  Client host;
  ASSERT_TRUE(host.connect(proxy_.port()));
  ASSERT_TRUE(host.send(socks4Request(simPort_)));
  if (c.granted) {
    EXPECT_EQ(host.recvExact(8), socks4Granted(simPort_));
    EXPECT_EQ(simRecords(Record::Event::Recv, P2S_LOGIN), 1u);
    EXPECT_TRUE(loginCameThroughAProxy());
    EXPECT_EQ(log_.count(Level::Warn, "P2SConnection::handleConnect"), 0u);
  } else {
    // Refused on the first attempt and on the retry a second later.
    Bytes got;
    EXPECT_TRUE(host.waitClosed(kWait, &got));
    EXPECT_TRUE(got.empty());
    // Both attempts are refused, tinyproxy's 407 too (it sends a page after
    // the head and closes: the head ends at its blank line all the same).
    const std::string refused = std::error_code(asio::error::connection_refused).message();
    const auto warns = log_.lines(Level::Warn, "P2SConnection::handleConnect");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_NE(warns[0].find("] [0] " + refused), std::string::npos) << warns[0];
    EXPECT_NE(warns[1].find("] [1] " + refused), std::string::npos) << warns[1];
    EXPECT_EQ(simRecords(Record::Event::Recv, P2S_LOGIN), 0u);
  }
  // The password is in no log line of ours.
  for (const LogRecord& r : log_.records()) EXPECT_EQ(r.text.find(kPassword), std::string::npos) << r.text;
}

const ProxyCase kCases[] = {
    {"TinyproxyHttp", Server::Tinyproxy, 1, false, false, "", true},
    {"TinyproxyHttpBasicAuth", Server::Tinyproxy, 1, true, true, kPassword, true},
    {"TinyproxyHttpWrongPasswordIs407", Server::Tinyproxy, 1, true, true, "wrong", false},
    {"TinyproxyHttpNoCredentialsIs407", Server::Tinyproxy, 1, true, false, "", false},
    {"DanteSocks4", Server::Dante, 2, false, false, "", true},
    {"DanteSocks4aByAddress", Server::Dante, 3, false, false, "", true},
    {"DanteSocks5", Server::Dante, 4, false, false, "", true},
    {"DanteSocks5Username", Server::Dante, 4, true, true, kPassword, true},
    {"DanteSocks5UsernameWrongPassword", Server::Dante, 4, true, true, "wrong", false},
    {"DanteSocks5UsernameWithoutCredentials", Server::Dante, 4, true, false, "", false},
    {"MicrosocksSocks5", Server::Microsocks, 4, false, false, "", true},
    {"MicrosocksSocks5UserPassword", Server::Microsocks, 4, true, true, kPassword, true},
    {"MicrosocksSocks5WrongPassword", Server::Microsocks, 4, true, true, "wrong", false},
    {"OwnSocks4aByAddress", Server::OwnSocks4a, 3, false, false, "", true},
};

INSTANTIATE_TEST_SUITE_P(RealServers, UpstreamProxyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProxyCase>& p) { return std::string(p.param.name); });

// SOCKS4a's own case, a destination by name, which no Debian server speaks:
// the connector hands the name to the proxy, which resolves it; the server
// protocol then runs through the tunnel.
TEST(Socks4aByName, TheProxyResolvesTheNameAndTheServerAnswersTheLogin) {
  LogCapture log;
  asio::io_context io;
  auto sim = std::make_shared<meshsim::MeshSim>(io, meshsim::Scenario{});
  ASSERT_FALSE(sim->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  auto proxy = std::make_shared<Socks4aServer>(io);
  proxy->start();

  auto socket = std::make_shared<tcp::socket>(io);
  auto connector = std::make_shared<Sock4AProxyFilter>();
  connector->setSocket(socket);
  connector->setProxyEndpoint(tcp::endpoint(asio::ip::address_v4::loopback(), proxy->port()));
  std::vector<std::error_code> results;
  auto record = [&results](const std::error_code& ec) { results.push_back(ec); };
  connector->asyncConnectByName("localhost", sim->endpoint().port(), record);
  auto runUntil = [&io](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(runUntil([&] { return !results.empty(); }));
  ASSERT_FALSE(results[0]) << results[0].message();
  EXPECT_EQ(proxy->names, std::vector<std::string>{"localhost"});

  const ByteVector login = buildP2SLogin(socket->local_endpoint(), 5000);
  asio::write(*socket, asio::buffer(login));
  std::array<unsigned char, 13> answer{};
  std::size_t got = 0;
  asio::async_read(*socket, asio::buffer(answer), [&got](const std::error_code& ec, std::size_t n) { got = ec ? 1 : n; });
  ASSERT_TRUE(runUntil([&] { return got != 0; }));
  EXPECT_EQ(got, answer.size());
  EXPECT_EQ(answer[1] | answer[2] << 8, S2P_LOGIN);  // type at offset 1

  // A name the proxy does not know: refused, as the connector reports it.
  auto socket2 = std::make_shared<tcp::socket>(io);
  connector->setSocket(socket2);
  results.clear();
  connector->asyncConnectByName("unknown.invalid", sim->endpoint().port(), record);
  ASSERT_TRUE(runUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results[0], asio::error::connection_refused);
  EXPECT_EQ(proxy->names, (std::vector<std::string>{"localhost", "unknown.invalid"}));
  proxy->stop();
  sim->stop();
  socket->close();
  socket2->close();
  io.run_for(std::chrono::milliseconds(20));
}

}  // namespace
