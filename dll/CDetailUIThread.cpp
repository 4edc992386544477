#include "CDetailUIThread.h"

bool CDetailUIThread::initInstance() {
  // The thread runs on even when the window cannot be created; the detail
  // window then simply is not there.
  dialog_->create();
  return true;
}

int CDetailUIThread::exitInstance() {
  dialog_->destroy();
  return 0;
}
