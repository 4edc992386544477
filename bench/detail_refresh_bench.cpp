// The detail window's refresh of one channel with 200 peers, as the I/O
// thread pays for it once a second: every peer's figures change, a few
// peers change state or address, one leaves and another comes. The time is
// the channels' figures taken and the tree refreshed from them.
//
// On Linux the tree is the in-memory stand-in (the model's own cost). On
// Windows the real dialog runs on its UI thread and the time includes what
// the I/O thread spends in the synchronous call, the round trip included
// (run it under wine, with a display).
//
//   velinor_detail_bench [PEERS] [REFRESHES]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "channel/ChannelFigures.h"
#include "channel/P2PChannel.h"
#include "engine/P2PManager.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "metrics/RateCounter.h"
#include "status/DetailTree.h"

#if defined(_WIN32)
#include <windows.h>

#include <commctrl.h>

#include "CDetailDlg.h"
#include "CDetailUIThread.h"
#include "ModuleHandle.h"
#else
#include "BenchLogging.h"
#include "FakeDetailView.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Mesh {
  std::shared_ptr<P2PChannel> channel;
  uint32_t nextId = 0x10000001;
  unsigned second = 0;
  uint32_t linkRate = 0;
  uint32_t linkTotal = 0;

  void add() {
    const uint32_t id = nextId++;
    auto p = channel->protocol().peers().addPeer(id, 0x0A000000u + id % 60000u, static_cast<uint16_t>(5000 + id % 4000),
                                         P2PPeer::kInGroup, 0).second;
    p->state_ = P2PPeer::kConnected;
  }

  // One second of a busy mesh.
  void tick() {
    ++second;
    unsigned i = 0;
    for (auto& entry : channel->protocol().peers().peers_) {
      P2PPeer& p = *entry.second;
      p.downRate_ = 1000u + (i * 37u + second * 11u) % 50000u;
      p.upRate_ = 500u + (i * 13u + second) % 20000u;
      p.downTotal_ += p.downRate_;
      p.upTotal_ += p.upRate_;
      if ((i + second) % 20 == 0) p.state_ = p.state_ == P2PPeer::kConnected ? P2PPeer::kKeepaliveTimeout : P2PPeer::kConnected;
      if ((i + second) % 100 == 0) p.port_ = static_cast<uint16_t>(p.port_ + 1);
      ++i;
    }
    channel->protocol().peers().delPeer(channel->protocol().peers().peers_.begin()->first, true);
    add();
    linkRate = 20000 + second % 100;
    linkTotal += linkRate;
  }
  /// The link never connects: its figures are written as a busy link's.
  void showLink(std::vector<ChannelFigures>& figures) const {
    figures.at(0).linkDownRate = linkRate;
    figures.at(0).linkDownTotal = linkTotal;
  }
};

void report(const char* what, std::vector<double>& us, std::size_t peers) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("%s: %zu peers, %zu refreshes: mean %.1f us, p50 %.1f us, p99 %.1f us, max %.1f us per refresh\n", what,
              peers, us.size(), sum / static_cast<double>(us.size()), us[us.size() / 2], us[us.size() * 99 / 100],
              us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t peers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::size_t refreshes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
#if !defined(_WIN32)
  benchLogging("WARN");
#endif
  RateCounter rates;
  asio::io_context io;
  P2PManager manager(io, rates);
  Mesh mesh;
  // An unroutable documentation address: the link never connects, the loop
  // is never run.
  mesh.channel = manager.createChannel(asio::ip::tcp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 6101));
  mesh.channel->protocol().setOwnId(0x10000000 + 0x7000);
  for (std::size_t i = 0; i < peers; ++i) mesh.add();
  std::vector<double> us;
  us.reserve(refreshes);
  std::vector<ChannelFigures> figures;

#if defined(_WIN32)
  setModuleHandle(::GetModuleHandleW(nullptr));
  INITCOMMONCONTROLSEX icc{sizeof icc, 0xFF};
  ::InitCommonControlsEx(&icc);
  std::unique_ptr<CDetailUIThread> ui = CDetailUIThread::begin();
  if (!ui || !ui->dialog().hasWindow()) {
    std::printf("no detail window (a display is needed)\n");
    return 1;
  }
  CDetailDlg& dialog = ui->dialog();
  dialog.onChannelEvent(ChannelEvent::LoggedIn, mesh.channel);
  dialog.showAndRaise();
  manager.figures(figures);
  mesh.showLink(figures);
  dialog.refreshTree(figures);
  // The channel item selected, so that every refresh refills its rows too.
  HWND window = ::FindWindowW(nullptr, L"SolvaneP2P行情加速器 － 详细信息");
  HWND tree = ::GetDlgItem(window, 1005);
  ::SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
  for (std::size_t r = 0; r < refreshes; ++r) {
    mesh.tick();
    const auto t0 = Clock::now();
    manager.figures(figures);
    mesh.showLink(figures);
    dialog.refreshTree(figures);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // The refill of the rows that each refresh posts runs on the UI thread
    // meanwhile, as it does in the second between two refreshes.
    ::Sleep(3);
  }
  report("detail refresh, Win32 dialog (I/O thread's time in the call)", us, peers);
  ui->postThreadMessage(CDetailUIThread::kQuitMessage, 0, 0);
  ui->waitForEnd();
#else
  FakeDetailView view;
  manager.figures(figures);
  mesh.showLink(figures);
  DetailTree::addChannel(view, DetailTree::channelRecord(figures.at(0)));
  view.select(view.roots().at(0));
  DetailTree::showSelection(view);
  for (std::size_t r = 0; r < refreshes; ++r) {
    mesh.tick();
    const auto t0 = Clock::now();
    manager.figures(figures);
    mesh.showLink(figures);
    DetailTree::refresh(figures, view);
    DetailTree::refillSelection(view);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report("detail refresh, model over an in-memory tree", us, peers);
#endif
  manager.stop();
  return 0;
}
