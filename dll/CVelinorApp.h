#pragma once
// The library's application object: what runs when the library is loaded
// and unloaded, and the process-wide state behind the exported functions:
// the running-status record, the UI thread and the controller of the
// network side. It is the library's one process-wide object.
#include <memory>
#include <vector>

#include "CDetailUIThread.h"
#include "Velinor.h"
#include "status/StatusCollector.h"

struct ChannelFigures;
class P2PController;

class CVelinorApp {
 public:
  CVelinorApp();
  ~CVelinorApp();
  CVelinorApp(const CVelinorApp&) = delete;
  CVelinorApp& operator=(const CVelinorApp&) = delete;

  /// The one application object of the loaded library.
  static CVelinorApp& instance();

  /// Library load: zero the running-status record.
  bool initInstance();
  /// Library unload: close whatever still runs. waitAllowed is false inside
  /// a loader notification, where no thread may be waited for.
  int exitInstance(bool waitAllowed);

  /// Posts quit to the stored UI thread, waits for it and forgets it.
  void stopUiThread();

  int createClient(unsigned short listenPort, const char* configPath);
  void closeClient();
  int showDetail();
  unsigned short listenPort();

  /// The rate counter's tick: refreshes status_ from the channels' figures
  /// of this tick (I/O thread).
  void publishStatus(const std::vector<ChannelFigures>& channels);

  RunningStatus status_{};
  /// The figures of the last refresh, kept between ticks.
  StatusFigures figures_;
  /// The UI thread of the running (or last started) client.
  std::unique_ptr<CDetailUIThread> uiThread_;
  /// The dialog the manager tells of its channels.
  std::shared_ptr<CDetailDlg> listeningDialog_;

  P2PController& controller() { return *controller_; }

 private:
  /// Declared last, so that it goes first: its close ends the I/O thread,
  /// which tells the dialog and writes the status record until then.
  std::unique_ptr<P2PController> controller_;
};

// Platform layer (dll/posix, dll/win32).

/// Runs the library's exit when the library is unloaded or the process
/// exits, whichever comes first. Registered once, from the first create, so
/// that it runs before the destructors of the process-wide objects and of the
/// logging backend's state, which exist by then.
void registerUnloadHandler();

/// While the client or its UI thread runs (until CloseP2PClient), the
/// library holds a reference to its own module,
/// so that a host unloading it without closing first cannot unload the code
/// the client's threads run (nor wait for them inside the unload).
void holdLibraryLoaded();
void releaseLibraryHold();
