// The DLL's entry point: what the application object does when the library
// is loaded and unloaded.
#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <thread>

#include "CVelinorApp.h"
#include "ModuleHandle.h"
#include "engine/P2PController.h"

namespace {

void initCommonControls() {
  INITCOMMONCONTROLSEX icc;
  icc.dwSize = 8;     // the size of the record
  icc.dwICC = 0xFF;   // every standard control class
  ::InitCommonControlsEx(&icc);
}

// The process is ending while the client still runs: the system has already
// ended the I/O and UI threads. Nothing may wait for them, and the objects
// they were using are left as they are (held here for good) rather than
// destroyed under them.
void abandonAtProcessExit() {
  CVelinorApp::instance().controller().abandonAtProcessExit();
  static_cast<void>(CVelinorApp::instance().uiThread_.release());
}

}  // namespace

// The loader calls DllMain at unload, so no exit handler is needed; and each
// UI thread object already holds a reference to the module for as long as
// it exists, which covers the whole time the client runs.
void registerUnloadHandler() {}
void holdLibraryLoaded() {}
void releaseLibraryHold() {}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      setModuleHandle(instance);
      initCommonControls();
      return CVelinorApp::instance().initInstance() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      // Never wait for a thread under the loader's lock. The host closes the
      // client before it unloads the library, and while a UI thread exists
      // the library holds a reference to its own module, so an unload only
      // gets here with nothing running; at process exit (reserved set)
      // whatever still ran has been ended by the system.
      if (reserved) abandonAtProcessExit();
      CVelinorApp::instance().exitInstance(false);
      break;
    default:
      break;
  }
  return TRUE;
}
