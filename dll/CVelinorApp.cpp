#include "CVelinorApp.h"

#include <new>
#include <string>
#include <vector>

#include "CDetailDlg.h"
#include "channel/ChannelFigures.h"
#include "log/Log.h"
#include "ModuleInfo.h"
#include "ProxyFilterFactory.h"
#include "engine/P2PController.h"
#include "engine/P2PManager.h"
#include "status/StatusCollector.h"

namespace {
// The process-wide object exists before any export is called; it is created
// here, while the library is loaded.
struct SingletonsAtLoad {
  SingletonsAtLoad() { CVelinorApp::instance(); }
} singletonsAtLoad;
}  // namespace

CVelinorApp::CVelinorApp() : controller_(std::make_unique<P2PController>()) {}
CVelinorApp::~CVelinorApp() = default;

CVelinorApp& CVelinorApp::instance() {
  static CVelinorApp app;
  return app;
}

bool CVelinorApp::initInstance() {
  status_.channelCount = 0;
  status_.groupPeersConnected = 0;
  status_.peerDownRate = 0;
  status_.serverDownRate = 0;
  return true;
}

int CVelinorApp::exitInstance(bool waitAllowed) {
  if (!waitAllowed) {
    // The host is to close the client before unloading; if it did not, the
    // threads are left alone rather than waited for under the loader's lock.
    return 0;
  }
  controller_->close();
  stopUiThread();
  return 0;
}

void CVelinorApp::stopUiThread() {
  if (!uiThread_) return;
  uiThread_->postThreadMessage(CDetailUIThread::kQuitMessage, 0, 0);
  uiThread_->waitForEnd();
  uiThread_.reset();
}

int CVelinorApp::createClient(unsigned short listenPort, const char* configPath) {
  std::unique_ptr<CDetailUIThread> ui = CDetailUIThread::begin();
  if (!ui) return -2;

  const std::string path = chooseConfigPath(configPath, moduleFilePath());
  // Where the host's path held nothing, the start line names it too.
  const std::string asked = configPath ? configPath : "./config";
  controller_->setConfigPathsTried(path != asked ? std::vector<std::string>{asked} : std::vector<std::string>());
  // The hooks are in place before the I/O thread runs, ahead of any
  // connection the host makes: the manager tells the dialog of its channels
  // (the dialog is held while it listens); every new channel's server link
  // gets the connector the registry names; and each tick of the rate
  // counter takes the channels' figures once, where the rates were just
  // computed (the hook keeps them from tick to tick, to reuse their room),
  // for the status record first, then the detail window's refresh when it
  // has a window. Without the memory for them both keep what the last tick
  // showed.
  std::shared_ptr<CDetailDlg> dialog = ui->dialogPtr();
  P2PController::StartHooks hooks;
  hooks.listener = dialog.get();
  hooks.connectors = createProxyFilter;
  hooks.onTick = [this, dialog, channels = std::vector<ChannelFigures>()](const P2PManager& manager) mutable {
    try {
      manager.figures(channels);
    } catch (const std::bad_alloc&) {
      return;
    }
    publishStatus(channels);
    if (dialog->hasWindow()) dialog->refreshTree(channels);
  };
  const int started = controller_->start(listenPort, path.c_str(), hooks);
  registerUnloadHandler();
  if (started == 0) {
    // Already running: the installed listener is the dialog of the running
    // UI thread, so that thread stays and the new one is ended.
    ui->postThreadMessage(CDetailUIThread::kQuitMessage, 0, 0);
    ui->waitForEnd();
    return -1;
  }
  // One UI thread is remembered; an older one still running is ended here so
  // that no thread is lost.
  stopUiThread();
  uiThread_ = std::move(ui);
  holdLibraryLoaded();
  if (started < 0) return -2;
  listeningDialog_ = dialog;
  return 0;
}

void CVelinorApp::publishStatus(const std::vector<ChannelFigures>& channels) {
  // The sums are made first, then each field is stored once, whole: the
  // host reads the record from its own threads without a lock.
  collectStatus(channels, figures_);
  __atomic_store_n(&status_.channelCount, figures_.channelCount, __ATOMIC_RELAXED);
  __atomic_store_n(&status_.groupPeersConnected, figures_.groupPeersConnected, __ATOMIC_RELAXED);
  __atomic_store_n(&status_.peerDownRate, figures_.peerDownRate, __ATOMIC_RELAXED);
  __atomic_store_n(&status_.serverDownRate, figures_.serverDownRate, __ATOMIC_RELAXED);
}

void CVelinorApp::closeClient() {
  controller_->close();
  stopUiThread();
  releaseLibraryHold();
}

int CVelinorApp::showDetail() {
  if (!uiThread_ || !uiThread_->dialog().hasWindow()) return 0;
  return uiThread_->dialog().showAndRaise();
}

unsigned short CVelinorApp::listenPort() { return controller_->listenPort(); }
