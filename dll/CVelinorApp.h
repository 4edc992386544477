#pragma once
// The library's application object: what runs when the library is loaded
// and unloaded, and the process-wide state behind the exported functions.
#include <memory>
#include <vector>

#include "CDetailUIThread.h"
#include "Velinor.h"

class CVelinorApp {
 public:
  /// The one application object of the loaded library.
  static CVelinorApp& instance();

  /// Library load: zero the running-status record.
  bool initInstance();
  /// Library unload: close whatever still runs. waitAllowed is false inside
  /// a loader notification, where no thread may be waited for.
  int exitInstance(bool waitAllowed);

  /// Posts quit to every UI thread started, waits for each and forgets them.
  void stopUiThread();

  int createClient(unsigned short listenPort, const char* configPath);
  void closeClient();
  int showDetail();
  unsigned short listenPort();

  RunningStatus status_{};
  /// The newest UI thread (the one whose dialog ShowDetailDlg shows).
  std::unique_ptr<CDetailUIThread> uiThread_;
  /// Older UI threads still running: a create that found the client running
  /// started a newer one, but the running client's callbacks may still use
  /// an older one's dialog, so they are ended only when the client closes.
  std::vector<std::unique_ptr<CDetailUIThread>> olderUiThreads_;
};
