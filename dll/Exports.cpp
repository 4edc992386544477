// The five exported functions. Nothing is thrown across this boundary.
#include "CVelinorApp.h"
#include "log/Log.h"

extern "C" {

VELINOR_API int VELINOR_CALL CreateP2PClient(unsigned short listenPort, const char* configPath) {
  try {
    return CVelinorApp::instance().createClient(listenPort, configPath);
  } catch (...) {
    // Whatever was thrown, the host gets the code for a failed start, since a C caller cannot
    // catch a C++ exception.
    return -2;
  }
}

VELINOR_API void VELINOR_CALL CloseP2PClient(void) {
  try {
    CVelinorApp::instance().closeClient();
  } catch (...) {
  }
}

// Gives the address of the singleton's own member, not a copy, so the host sees later updates
// through the same pointer.
VELINOR_API RunningStatus* VELINOR_CALL GetRunningStatus(void) { return &CVelinorApp::instance().status_; }

VELINOR_API int VELINOR_CALL ShowDetailDlg(void) {
  try {
    return CVelinorApp::instance().showDetail();
  } catch (...) {
    return 0;
  }
}

VELINOR_API unsigned short VELINOR_CALL GetListenProt(void) {
  try {
    return CVelinorApp::instance().listenPort();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
