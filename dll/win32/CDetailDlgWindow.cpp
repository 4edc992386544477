// The detail window on Windows: the modeless dialog of template 161 with the
// tree of channels and peers and the two-column list of figures.
//
// Every tree and list operation runs on the dialog's own thread: the I/O
// thread posts channel messages and sends one WM_DETAIL_INVOKE per refresh,
// whose handler runs the whole refresh while the I/O thread waits. Records
// are freed by the handler that deletes their items, so the selected
// record is never freed under the list's refill.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CDetailDlg.h"
#include "ModuleHandle.h"
#include "resource.h"
#include "status/DetailItem.h"
#include "status/DetailTree.h"
#include "status/DetailView.h"

namespace {

// Measures first, then fills a buffer of that size. The byte length is passed explicitly, so n
// counts no terminator: the two UTF-8 bytes C3 A9 give n = 1. Empty text returns early because
// MultiByteToWideChar fails on a length of 0.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], n);
  return text;
}

HTREEITEM treeItem(DetailView::Item item) { return static_cast<HTREEITEM>(item); }

// The tree (control 1005) and the list (control 1028) as the model sees them.
class ControlsView : public DetailView {
 public:
  // Holds only the two handles, so handlers build one per message at no cost; it owns neither the
  // controls nor the records hung on the tree items.
  ControlsView(HWND tree, HWND list) : tree_(tree), list_(list) {}

  std::vector<Item> roots() override { return chain(TreeView_GetRoot(tree_)); }
  std::vector<Item> children(Item parent) override { return chain(TreeView_GetChild(tree_, treeItem(parent))); }
  // Reads back the pointer that insert() stored in the item's lParam. The item does not own it,
  // and null comes back when the tree cannot supply the item.
  DetailItem* record(Item item) override {
    TVITEMW tv{};
    tv.mask = TVIF_PARAM | TVIF_HANDLE;
    tv.hItem = treeItem(item);
    if (!TreeView_GetItem(tree_, &tv)) return nullptr;
    return reinterpret_cast<DetailItem*>(tv.lParam);
  }
  Item insert(Item parent, const std::string& text, int image, DetailItem* rec) override {
    std::wstring label = wide(text);
    TVINSERTSTRUCTW ins{};
    // A null parent makes a top-level item, and TVI_LAST keeps siblings in the order they were
    // inserted.
    ins.hParent = parent ? treeItem(parent) : TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    ins.item.pszText = &label[0];
    ins.item.iImage = image;
    // The tree draws a selected item with its own image index; without setting both, the icon
    // would change on selection. setImage() updates the pair for the same reason.
    ins.item.iSelectedImage = image;
    ins.item.lParam = reinterpret_cast<LPARAM>(rec);
    return TreeView_InsertItem(tree_, &ins);
  }
  void setImage(Item item, int image) override {
    TVITEMW tv{};
    tv.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    tv.hItem = treeItem(item);
    tv.iImage = image;
    tv.iSelectedImage = image;
    TreeView_SetItem(tree_, &tv);
  }
  void setText(Item item, const std::string& text) override {
    std::wstring label = wide(text);
    TVITEMW tv{};
    tv.mask = TVIF_HANDLE | TVIF_TEXT;
    tv.hItem = treeItem(item);
    tv.pszText = &label[0];
    TreeView_SetItem(tree_, &tv);
  }
  // Deletes the item and everything below it, but not the records in their lParams. The caller
  // must fetch those through record() first, or the last pointer to them is lost.
  void remove(Item item) override { TreeView_DeleteItem(tree_, treeItem(item)); }
  Item selected() override { return TreeView_GetSelection(tree_); }

  void clearRows() override { ListView_DeleteAllItems(list_); }
  void addRow(const std::string& label, uint32_t colour) override {
    std::wstring text = wide(label);
    LVITEMW lv{};
    lv.mask = LVIF_TEXT | LVIF_PARAM;
    // The current count as index asks for a place after the existing rows. The row's lParam holds
    // its background colour, which customDraw() reads back when painting.
    lv.iItem = ListView_GetItemCount(list_);
    lv.pszText = &text[0];
    lv.lParam = static_cast<LPARAM>(colour);
    ListView_InsertItem(list_, &lv);
  }
  void setValue(std::size_t row, const std::string& value) override {
    std::wstring text = wide(value);
    ListView_SetItemText(list_, static_cast<int>(row), 1, &text[0]);
  }

 private:
  // Copies the sibling handles before returning, so a caller may remove items while going through
  // the result without stepping from a deleted one. A null first item gives an empty vector.
  std::vector<Item> chain(HTREEITEM first) {
    std::vector<Item> items;
    for (HTREEITEM item = first; item; item = TreeView_GetNextSibling(tree_, item)) items.push_back(item);
    return items;
  }

  HWND tree_;
  HWND list_;
};

}  // namespace

struct CDetailDlg::Window {
  // Atomic because other threads read it to post or send. The remaining handles are set in
  // initDialog(), on the thread that creates the dialog.
  std::atomic<HWND> hwnd{nullptr};
  HWND m_list = nullptr;
  HWND m_tree = nullptr;
  HIMAGELIST m_imageList = nullptr;
  std::wstring m_strBuild;
  HICON m_hIcon = nullptr;
  HIMAGELIST rowHeights = nullptr;

  ControlsView view() const { return ControlsView(m_tree, m_list); }

  void initDialog(HWND dlg) {
    HINSTANCE module = moduleHandle();
    m_list = ::GetDlgItem(dlg, IDC_LIST);
    m_tree = ::GetDlgItem(dlg, IDC_TREE);
    wchar_t build[32];
    std::swprintf(build, sizeof build / sizeof build[0], L"BULID:%u", kBuildNumber);
    m_strBuild = build;
    ::SetDlgItemTextW(dlg, IDC_BUILD, m_strBuild.c_str());

    // LoadIconW returns a shared icon, so it is never destroyed here, unlike the bitmap and icon
    // loaded with LoadImageW below.
    m_hIcon = ::LoadIconW(module, MAKEINTRESOURCEW(IDR_MAINFRAME));
    ::SendMessageW(dlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageW(dlg, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    ListView_SetExtendedListViewStyleEx(m_list, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_FLATSB,
                                        LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_FLATSB);
    const int widths[2] = {120, 260};
    for (int column = 0; column < 2; ++column) {
      wchar_t empty[1] = {L'\0'};
      LVCOLUMNW col{};
      col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
      col.fmt = LVCFMT_LEFT;
      col.cx = widths[column];
      col.pszText = empty;
      ListView_InsertColumn(m_list, column, &col);
    }
    // Images of 3 x 15 pixels: they make every row 15 pixels high.
    rowHeights = ImageList_Create(3, 15, ILC_COLOR24 | ILC_MASK, 1, 1);
    ListView_SetImageList(m_list, rowHeights, LVSIL_SMALL);

    // Indices follow the order of adding: the 16-pixel-wide pieces of the peers bitmap first, then
    // the channel icon. White in the bitmap becomes transparent. The image list copies what it is
    // given, so both sources are deleted at once.
    m_imageList = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 4, 4);
    if (HBITMAP peers = static_cast<HBITMAP>(
            ::LoadImageW(module, MAKEINTRESOURCEW(IDB_PEERS), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION))) {
      ImageList_AddMasked(m_imageList, peers, RGB(255, 255, 255));
      ::DeleteObject(peers);
    }
    if (HICON channel =
            static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(IDI_CHANNEL), IMAGE_ICON, 16, 16, 0))) {
      ImageList_AddIcon(m_imageList, channel);
      ::DestroyIcon(channel);
    }
    TreeView_SetImageList(m_tree, m_imageList, TVSIL_NORMAL);
  }

  // Frees every record still attached, and those of channel messages that
  // never reached the window.
  void freeRecords(HWND dlg) {
    ControlsView v = view();
    // The tree has two levels that carry records, so roots and their children cover it. Children
    // are read before their root's record goes, and the items are deleted last because they hold
    // the only pointers.
    for (DetailView::Item root : v.roots()) {
      for (DetailView::Item child : v.children(root)) delete v.record(child);
      delete v.record(root);
    }
    TreeView_DeleteAllItems(m_tree);
    MSG msg;
    // Only messages with wParam 0 carry a record to free; for a removal lParam merely identifies
    // the channel, so that message is just dropped.
    while (::PeekMessageW(&msg, dlg, WM_DETAIL_CHANNEL, WM_DETAIL_CHANNEL, PM_REMOVE))
      if (msg.wParam == 0) delete reinterpret_cast<DetailItem*>(msg.lParam);
  }

  LRESULT customDraw(NMLVCUSTOMDRAW* draw) {
    // Asking for item notifications at the start of painting is what makes the list send the
    // CDDS_ITEMPREPAINT stage handled next. A stored colour of 0 leaves the default background, so
    // black cannot be chosen as a row colour.
    if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT && draw->nmcd.lItemlParam != 0)
      draw->clrTextBk = static_cast<COLORREF>(draw->nmcd.lItemlParam);
    return CDRF_DODEFAULT;
  }

  static INT_PTR CALLBACK dialogProc(HWND dlg, UINT message, WPARAM wParam, LPARAM lParam) {
    // DWLP_USER is empty until WM_INITDIALOG stores the pointer passed to CreateDialogParamW.
    // Messages sent before that, such as WM_SETFONT, find null and get the default handling.
    Window* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(dlg, DWLP_USER));
    if (message == WM_INITDIALOG) {
      self = reinterpret_cast<Window*>(lParam);
      ::SetWindowLongPtrW(dlg, DWLP_USER, lParam);
      self->initDialog(dlg);
      return TRUE;
    }
    if (!self) return FALSE;
    switch (message) {
      case WM_DETAIL_CHANNEL: {
        ControlsView v = self->view();
        if (wParam == 0)
          DetailTree::addChannel(v, std::unique_ptr<DetailItem>(reinterpret_cast<DetailItem*>(lParam)));
        else if (wParam == 1)
          DetailTree::removeChannel(v, reinterpret_cast<const void*>(lParam));
        return TRUE;
      }
      case WM_DETAIL_REFRESH: {
        ControlsView v = self->view();
        DetailTree::refillSelection(v);
        return TRUE;
      }
      // A dialog procedure's return value only says that the message was handled; SendMessageW
      // gets the value in DWLP_MSGRESULT. The 1 set there tells invoke() that the operation was
      // run, even when it ended in a caught exception.
      case WM_DETAIL_INVOKE: {
        ControlsView v = self->view();
        try {
          (*reinterpret_cast<const std::function<void(DetailView&)>*>(lParam))(v);
        } catch (const std::exception&) {
          // Out of memory in the middle of a refresh: the next one goes on
          // from what the tree holds.
        }
        ::SetWindowLongPtrW(dlg, DWLP_MSGRESULT, 1);
        return TRUE;
      }
      case WM_NOTIFY: {
        const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == IDC_TREE && header->code == TVN_SELCHANGEDW) {
          ControlsView v = self->view();
          DetailTree::showSelection(v);
          return TRUE;
        }
        if (header->idFrom == IDC_LIST && header->code == NM_CUSTOMDRAW) {
          ::SetWindowLongPtrW(dlg, DWLP_MSGRESULT,
                              self->customDraw(reinterpret_cast<NMLVCUSTOMDRAW*>(lParam)));
          return TRUE;
        }
        return FALSE;
      }
      case WM_COMMAND:
        // The close button (IDCANCEL, also Escape) and Enter only hide it.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
          ::ShowWindow(dlg, SW_HIDE);
          return TRUE;
        }
        return FALSE;
      case WM_CLOSE:
        ::ShowWindow(dlg, SW_HIDE);
        return TRUE;
      // The parent gets WM_DESTROY before its child windows are destroyed, so the tree can still
      // be walked for its records.
      case WM_DESTROY:
        self->freeRecords(dlg);
        return FALSE;
      default:
        return FALSE;
    }
  }
};

CDetailDlg::CDetailDlg() : window_(new Window) {}

CDetailDlg::~CDetailDlg() {
  if (window_->m_imageList) ImageList_Destroy(window_->m_imageList);
  if (window_->rowHeights) ImageList_Destroy(window_->rowHeights);
}

bool CDetailDlg::create() {
  // WM_INITDIALOG runs inside this call, while hwnd is still null; initDialog() therefore takes
  // the handle as a parameter.
  HWND dlg = ::CreateDialogParamW(moduleHandle(), MAKEINTRESOURCEW(IDD_DETAIL), nullptr,
                                  &Window::dialogProc, reinterpret_cast<LPARAM>(window_.get()));
  window_->hwnd = dlg;
  hasWindow_ = dlg != nullptr;
  return hasWindow_;
}

void CDetailDlg::destroy() {
  // Clearing the handle first makes later posts and sends return false. DestroyWindow then runs
  // freeRecords() through WM_DESTROY, and it must be called on the thread that created the dialog.
  HWND dlg = window_->hwnd.exchange(nullptr);
  hasWindow_ = false;
  if (dlg) ::DestroyWindow(dlg);
}

int CDetailDlg::showAndRaise() {
  HWND dlg = window_->hwnd;
  if (!dlg) return 0;
  ::ShowWindow(dlg, SW_SHOW);
  return ::BringWindowToTop(dlg) ? 1 : 0;
}

// True means IsDialogMessageW has already processed the message, so the message loop must not
// translate or dispatch it again.
bool CDetailDlg::preTranslateMessage(void* message) {
  HWND dlg = window_->hwnd;
  return dlg && ::IsDialogMessageW(dlg, static_cast<MSG*>(message));
}

// With which 0 the payload is a DetailItem that the handler takes over; with 1 it is only a
// pointer to look up. On false nothing was queued, and the payload remains the caller's.
bool CDetailDlg::postChannel(unsigned which, void* payload) {
  HWND dlg = window_->hwnd;
  return dlg && ::PostMessageW(dlg, WM_DETAIL_CHANNEL, which, reinterpret_cast<LPARAM>(payload));
}

// SendMessageW returns only after the handler has finished, so passing the address of op is
// enough. Without a window, or if the send fails, the result is false.
bool CDetailDlg::invoke(const std::function<void(DetailView&)>& op) {
  HWND dlg = window_->hwnd;
  return dlg && ::SendMessageW(dlg, WM_DETAIL_INVOKE, 0, reinterpret_cast<LPARAM>(&op)) != 0;
}

// Queues the refill and returns without waiting, unlike invoke().
void CDetailDlg::postRefresh() {
  if (HWND dlg = window_->hwnd) ::PostMessageW(dlg, WM_DETAIL_REFRESH, 0, 0);
}
