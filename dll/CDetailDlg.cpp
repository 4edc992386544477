#include "CDetailDlg.h"

bool CDetailDlg::create() {
  hasWindow_ = false;
  return hasWindow_;
}

void CDetailDlg::destroy() { hasWindow_ = false; }

int CDetailDlg::showAndRaise() { return 0; }

void CDetailDlg::onChannelEvent(int, const std::shared_ptr<P2PChannel>&) {}
