/*
 * Finds a window by its caption, then reads and drives it through Win32 calls, returning what it
 * sees as UTF-8 text. find() stores the handle the other methods use; without one they do nothing
 * or return a fixed answer, so it runs first, and again whenever the window may have closed or
 * been created anew. tree() and select() share one depth-first listing, so the index given to
 * select() counts from 0 through the items in the order tree() prints them. The picture is copied
 * from the screen, not asked of the window.
 */
#include "DetailWindowProbe.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int kTreeId = 1005;
constexpr int kListId = 1028;
const wchar_t kCaption[] = L"SolvaneP2P行情加速器 － 详细信息";

// With length -1 the count n includes the closing zero, so 1 means empty text and 0 a failed
// conversion; both give an empty string. For L"é" n is 3 and the string holds 2 bytes.
std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  return out;
}

HWND hwnd(void* w) { return static_cast<HWND>(w); }

// The messages below cross to the window's thread; their buffers are in
// this process, which is the window's process too.
std::string itemText(HWND tree, HTREEITEM item) {
  wchar_t text[256] = {};
  TVITEMW tv{};
  tv.mask = TVIF_TEXT | TVIF_HANDLE;
  tv.hItem = item;
  tv.pszText = text;
  tv.cchTextMax = 255;
  ::SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
  return utf8(text);
}

// Lists each item before its children, and those before its next sibling: roots A (with child B)
// and C give (0,A), (1,B), (0,C). A null first, as for a childless item, adds nothing.
void walk(HWND tree, HTREEITEM first, int depth, std::vector<std::pair<int, HTREEITEM>>& out) {
  for (HTREEITEM item = first; item;
       item = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
    out.emplace_back(depth, item);
    walk(tree, reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item))),
         depth + 1, out);
  }
}

std::vector<std::pair<int, HTREEITEM>> items(HWND tree) {
  std::vector<std::pair<int, HTREEITEM>> out;
  walk(tree, reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)), 0, out);
  return out;
}

std::string cellText(HWND list, int row, int column) {
  wchar_t text[256] = {};
  LVITEMW lv{};
  lv.iSubItem = column;
  lv.pszText = text;
  lv.cchTextMax = 255;
  ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&lv));
  return utf8(text);
}

}  // namespace

bool DetailWindowProbe::find() {
  // A failed search stores null, which drops the handle of a window that is gone.
  window_ = ::FindWindowW(nullptr, kCaption);
  return window_ != nullptr;
}

std::string DetailWindowProbe::describe() const {
  if (!window_) return "window none";
  wchar_t caption[256] = {};
  ::GetWindowTextW(hwnd(window_), caption, 255);
  return std::string("window ") + (::IsWindowVisible(hwnd(window_)) ? "1 " : "0 ") + utf8(caption);
}

std::string DetailWindowProbe::tree() const {
  std::string out;
  if (window_) {
    HWND t = ::GetDlgItem(hwnd(window_), kTreeId);
    for (const auto& entry : items(t))
      out += "tree " + std::to_string(entry.first) + " " + itemText(t, entry.second) + "\n";
  }
  return out + "tree end";
}

std::string DetailWindowProbe::select(int index) const {
  if (!window_) return "";
  HWND t = ::GetDlgItem(hwnd(window_), kTreeId);
  const auto all = items(t);
  if (index < 0 || static_cast<std::size_t>(index) >= all.size()) return "";
  HTREEITEM item = all[static_cast<std::size_t>(index)].second;
  ::SendMessageW(t, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
  return itemText(t, item);
}

std::string DetailWindowProbe::rows() const {
  std::string out;
  if (window_) {
    HWND l = ::GetDlgItem(hwnd(window_), kListId);
    const int count = static_cast<int>(::SendMessageW(l, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row)
      out += "row " + std::to_string(row) + " " + cellText(l, row, 0) + "\t" + cellText(l, row, 1) + "\n";
  }
  return out + "rows end";
}

void DetailWindowProbe::close() const {
  if (window_) ::SendMessageW(hwnd(window_), WM_CLOSE, 0, 0);
}

// Posted, not sent, so the keys pass through the thread's message loop, where a dialog's key
// handling can see them; the call returns without waiting for their effect. The last argument
// holds a repeat count of 1, with the two top bits set for a release.
void DetailWindowProbe::press(unsigned key) const {
  if (!window_) return;
  HWND t = ::GetDlgItem(hwnd(window_), kTreeId);
  ::PostMessageW(t, WM_KEYDOWN, key, 1);
  ::PostMessageW(t, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

std::string DetailWindowProbe::shot(const std::wstring& path) const {
  if (!window_) return "shot failed";
  RECT r;
  ::GetWindowRect(hwnd(window_), &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return "shot failed";
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;  // bottom-up, as a BMP file stores it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap && bits) {
    // The old bitmap goes back afterwards because one still selected into a DC cannot be deleted.
    // GDI may batch drawing, so it is flushed before bits is read.
    HGDIOBJ old = ::SelectObject(mem, bitmap);
    // The window is on top: copy what the screen shows of it.
    ok = ::BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0;
    ::GdiFlush();
    ::SelectObject(mem, old);
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 takes 15 bytes, and (15 + 3) & ~3
    // makes 16.
    const DWORD stride = static_cast<DWORD>((w * 3 + 3) & ~3);
    const DWORD size = stride * static_cast<DWORD>(h);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + size;
    if (ok) {
      FILE* f = ::_wfopen(path.c_str(), L"wb");
      ok = f && std::fwrite(&file, sizeof file, 1, f) == 1 && std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, f) == 1 &&
           std::fwrite(bits, size, 1, f) == 1;
      if (f) std::fclose(f);
    }
  }
  if (bitmap) ::DeleteObject(bitmap);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  return ok ? "shot " + std::to_string(w) + " " + std::to_string(h) : "shot failed";
}
