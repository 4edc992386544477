// The detail window where there is no window system: the dialog never has a
// window, so ShowDetailDlg reports 0 and nothing is posted to it.
#include "CDetailDlg.h"

struct CDetailDlg::Window {};

CDetailDlg::CDetailDlg() = default;
CDetailDlg::~CDetailDlg() = default;

bool CDetailDlg::create() { return false; }
void CDetailDlg::destroy() { hasWindow_ = false; }
int CDetailDlg::showAndRaise() { return 0; }
bool CDetailDlg::preTranslateMessage(void*) { return false; }
bool CDetailDlg::postChannel(unsigned, void*) { return false; }
bool CDetailDlg::invoke(const std::function<void(DetailView&)>&) { return false; }
void CDetailDlg::postRefresh() {}
