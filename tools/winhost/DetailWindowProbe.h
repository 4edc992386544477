#pragma once
// Looks at the library's detail window from inside the host's process: its
// caption and visibility, the tree's items, the list's rows, a picture of
// it. Texts are printed in UTF-8.
#include <string>

class DetailWindowProbe {
 public:
  /// Finds the window by its caption; false when there is none.
  bool find();
  /// "window <visible 0|1> <caption>"
  std::string describe() const;
  /// One "tree <depth> <text>" line per item, depth first, then "tree end".
  std::string tree() const;
  /// Selects the index-th item of the depth-first order; its text, or "".
  std::string select(int index) const;
  /// One "row <i> <label>\t<value>" line per row, then "rows end".
  std::string rows() const;
  /// Asks the window to close (as its close box does).
  void close() const;
  /// Presses a key (a virtual-key code) on the window's tree.
  void press(unsigned key) const;
  /// Writes a 24-bit BMP picture of the window to path; "shot <w> <h>" or
  /// "shot failed".
  std::string shot(const std::wstring& path) const;

 private:
  void* window_ = nullptr;
};
