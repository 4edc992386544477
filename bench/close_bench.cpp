// The time the client's close takes (what CloseP2PClient runs: the
// controller's close, down to the end of its I/O thread), with a host
// connection served from a channel whose server is the mesh server
// simulator (on a thread of its own):
//   no channel      the baseline: a started client, nothing connected;
//   hellos          the server lists its node (which answers no hellos) and
//                   a client peer that never answers: both exchanges wait
//                   for their next hello;
//   repair          a stream with a gap: its repair wait is armed;
//   fast repair     the same with fast repair on: its wait in milliseconds
//                   is armed (the number asked, its re-ask time running);
//   login waiting   a server that never answers the login: the host still
//                   waits for its reply, the login's limit runs;
//   both after 5 s  hellos and repair, closed 5.3 s after the connection,
//                   when the exchanges wait 2 s between hellos (the one at
//                   5 s has gone, the next is due at 7 s).
// Several runs each, in turn; printed: close time in milliseconds and its
// ratio to the baseline's median of the same run, min/median/max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "MeshSim.h"
#include "engine/P2PController.h"
#include "proxy/ProxyService.h"
#include "wire/S2PCodec.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

enum class Setup { NoChannel, Hellos, Repair, FastRepair, LoginWaiting, BothAfter5s };
const char* nameOf(Setup s) {
  switch (s) {
    case Setup::NoChannel: return "no channel (baseline)";
    case Setup::Hellos: return "hellos unanswered";
    case Setup::Repair: return "repair wait armed";
    case Setup::FastRepair: return "fast repair wait armed";
    case Setup::LoginWaiting: return "login unanswered";
    case Setup::BothAfter5s: return "both, after 5 s";
  }
  return "";
}

ByteVector bodyOf(const ByteVector& packet) { return ByteVector(packet.begin() + kPkgHeaderSize, packet.end()); }

/// The simulator's step that sends one packet of type around body.
meshsim::Action sendAction(uint16_t type, const ByteVector& body) {
  return meshsim::Action{meshsim::Action::Kind::Send, type, 0, body, {}};
}

/// The simulator on an io_context and thread of its own.
class SimThread {
 public:
  explicit SimThread(meshsim::Scenario scenario)
      : work_(asio::make_work_guard(io_)), sim_(std::make_shared<meshsim::MeshSim>(io_, std::move(scenario))) {
    if (sim_->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
      std::fprintf(stderr, "the simulator cannot listen\n");
      std::exit(1);
    }
    thread_ = std::thread([this]() { io_.run(); });
  }
  ~SimThread() {
    std::promise<void> done;
    asio::post(io_, [this, &done]() {
      sim_->stop();
      done.set_value();
    });
    done.get_future().wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return sim_->endpoint().port(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<meshsim::MeshSim> sim_;
  std::thread thread_;
};

/// One run: starts the client, sets the channel up as the setup says,
/// and returns how long close took.
Clock::duration runOnce(Setup setup, const std::string& config) {
  asio::io_context io;
  // A client peer that takes hellos and never answers them.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  meshsim::Scenario scenario;
  scenario.tcpNoDelay = true;
  meshsim::Rule onLogin;
  onLogin.trigger.kind = meshsim::Trigger::Kind::Login;
  if (setup == Setup::Hellos || setup == Setup::BothAfter5s) {
    S2PPeerEntry peer;
    peer.id = 0x10000100;
    peer.ip = 0x7F000001;
    peer.port = silent.local_endpoint().port();
    onLogin.actions.push_back(sendAction(S2P_PEERLIST, bodyOf(buildS2PPeerList(0, {peer}))));
  } else {
    scenario.peerLists = meshsim::Scenario::PeerLists::Off;
  }
  scenario.answerLogin = setup != Setup::LoginWaiting;
  if (setup == Setup::Repair || setup == Setup::FastRepair || setup == Setup::BothAfter5s) {
    // A start at 100, then 102: 101 is missing and waits for its repair.
    const unsigned char offset[4] = {0, 0, 0, 0};
    const unsigned char payload[1] = {'x'};
    onLogin.actions.push_back(
        sendAction(S2P_DATA, buildDataPacket(kDataSequenced | kDataStreamStart, 1, 100, offset, sizeof offset)));
    onLogin.actions.push_back(sendAction(S2P_DATA, buildDataPacket(kDataSequenced, 1, 102, payload, sizeof payload)));
  }
  scenario.rules.push_back(onLogin);
  SimThread sim(scenario);

  P2PController::Options options;
  options.settings.multicastEnabled = false;
  options.settings.fastRepair = setup == Setup::FastRepair;
  options.settings.portRanges = PortRangeList{PortRange{sim.port(), sim.port()}};
  P2PController ctl(options);
  if (ctl.start(0, config.c_str()) != 1) {
    std::fprintf(stderr, "the client does not start\n");
    std::exit(1);
  }
  tcp::socket host(io);
  if (setup != Setup::NoChannel) {
    host.connect(tcp::endpoint(asio::ip::address_v4::loopback(), ctl.listenPort()));
    unsigned char request[9] = {4, 1, static_cast<unsigned char>(sim.port() >> 8),
                                static_cast<unsigned char>(sim.port() & 0xFF), 127, 0, 0, 1, 0};
    asio::write(host, asio::buffer(request));
    unsigned char reply[8] = {};
    if (setup != Setup::LoginWaiting) asio::read(host, asio::buffer(reply));
    if (setup != Setup::LoginWaiting && reply[1] != 0x5A) {
      std::fprintf(stderr, "the channel did not log in\n");
      std::exit(1);
    }
  }
  // Time for the list and the data that follow the login to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(setup == Setup::BothAfter5s ? 5300 : 200));
  const Clock::time_point t0 = Clock::now();
  ctl.close();
  return Clock::now() - t0;
}

struct Figures {
  double min, median, max;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main() {
  const std::string config = "velinor_close_bench.properties";
  std::ofstream(config) << "log4j.rootLogger=OFF\n";
  const std::vector<Setup> setups{Setup::NoChannel,    Setup::Hellos,       Setup::Repair,
                                  Setup::FastRepair,   Setup::LoginWaiting, Setup::BothAfter5s};
  std::vector<std::vector<double>> times(setups.size());
  for (int run = 0; run < kRuns; ++run)
    for (std::size_t i = 0; i < setups.size(); ++i) times[i].push_back(ms(runOnce(setups[i], config)));
  std::remove(config.c_str());

  const double base = figures(times[0]).median;
  std::printf("close time, %d runs each; ratio to the baseline's median (%.3f ms)\n", kRuns, base);
  std::printf("%-24s %10s %10s %10s   %8s %8s %8s\n", "setup", "min ms", "median ms", "max ms", "min x", "median x",
              "max x");
  for (std::size_t i = 0; i < setups.size(); ++i) {
    const Figures f = figures(times[i]);
    std::printf("%-24s %10.3f %10.3f %10.3f   %8.2f %8.2f %8.2f\n", nameOf(setups[i]), f.min, f.median, f.max,
                f.min / base, f.median / base, f.max / base);
  }
  return 0;
}
