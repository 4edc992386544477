#pragma once
// The user-interface thread: a thread of its own with a message queue that
// carries the detail window until it receives the quit message.
#include <cstdint>
#include <memory>

#include "CDetailDlg.h"

class CDetailUIThread {
 public:
  /// The quit message that ends the thread's loop.
  static constexpr unsigned kQuitMessage = 0x0012;

  /// Starts a new thread; nullptr when it cannot be created.
  static std::unique_ptr<CDetailUIThread> begin();

  virtual ~CDetailUIThread();
  CDetailUIThread(const CDetailUIThread&) = delete;
  CDetailUIThread& operator=(const CDetailUIThread&) = delete;

  /// Posts a message to the thread's queue; false when it is gone.
  bool postThreadMessage(unsigned message, uintptr_t wParam, intptr_t lParam);
  /// Waits without limit until the thread has ended.
  void waitForEnd();

  CDetailDlg& dialog() { return *dialog_; }
  /// The dialog outlives the thread for whoever still holds it (the
  /// manager's channel event callback).
  const std::shared_ptr<CDetailDlg>& dialogPtr() const { return dialog_; }

 protected:
  CDetailUIThread();
  /// Runs on the new thread before its loop.
  bool initInstance();
  /// Runs on the thread after its loop.
  int exitInstance();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<CDetailDlg> dialog_;
};
