#pragma once
// The detail window: a live tree of the channels and their peers beside the
// figures of the selected one. It belongs to the user-interface thread; the
// I/O thread only posts to it and makes one synchronous call per refresh,
// which the window's thread runs while the I/O thread waits.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "channel/ChannelEvent.h"
#include "engine/ChannelListener.h"

struct ChannelFigures;
class DetailView;
class P2PChannel;

class CDetailDlg : public ChannelListener {
 public:
  /// Private window messages.
  static constexpr unsigned WM_DETAIL_CHANNEL = 0x052C;
  static constexpr unsigned WM_DETAIL_REFRESH = 0x052D;
  /// Carries an operation on the tree from the I/O thread (sent, not posted).
  static constexpr unsigned WM_DETAIL_INVOKE = 0x052E;
  /// The build number in the window's corner.
  static constexpr unsigned kBuildNumber = 1019;

  CDetailDlg();
  virtual ~CDetailDlg();
  CDetailDlg(const CDetailDlg&) = delete;
  CDetailDlg& operator=(const CDetailDlg&) = delete;

  /// Creates the hidden window on the calling (UI) thread; false when there
  /// is none.
  bool create();
  /// Destroys the window, if any, and frees every record it held (UI
  /// thread).
  void destroy();
  bool hasWindow() const { return hasWindow_.load(); }
  /// Shows the window and brings it to the top; the result of the latter.
  int showAndRaise();
  /// The UI thread's loop offers every message here first: the window's
  /// keyboard (Enter, Escape, Tab) is handled as a dialog's. True when the
  /// message was taken.
  bool preTranslateMessage(void* message);

  /// Channel event from the manager, on the I/O thread.
  void onChannelEvent(ChannelEvent event, const std::shared_ptr<P2PChannel>& channel) override;
  /// Brings the tree and the figures up to date with the channels' figures
  /// of this tick (I/O thread, once a second).
  void refreshTree(const std::vector<ChannelFigures>& channels);

 private:
  /// Posts a channel message; false when it cannot reach the window.
  bool postChannel(unsigned which, void* payload);
  /// Runs op on the window's thread and waits for it; false without a
  /// window.
  bool invoke(const std::function<void(DetailView&)>& op);
  void postRefresh();

  struct Window;
  std::unique_ptr<Window> window_;
  // Set on the UI thread, read by the host's and the I/O thread.
  std::atomic<bool> hasWindow_{false};
};
