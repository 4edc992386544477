#pragma once
// The detail window: a live view of the channels and their peers. It is
// owned by the user-interface thread and has no window of its own yet.
#include <atomic>
#include <memory>

class P2PChannel;

class CDetailDlg {
 public:
  CDetailDlg() = default;
  virtual ~CDetailDlg() = default;

  /// Creates the (hidden) window; false when there is none.
  bool create();
  /// Destroys the window, if any.
  void destroy();
  bool hasWindow() const { return hasWindow_.load(); }
  /// Shows the window and brings it to the top; the result of the latter.
  int showAndRaise();

  /// Channel event from the manager (0 logged in, 1 gone), on the I/O thread.
  void onChannelEvent(int event, const std::shared_ptr<P2PChannel>& channel);

 private:
  // Set on the UI thread, read by the host's thread (ShowDetailDlg).
  std::atomic<bool> hasWindow_{false};
};
