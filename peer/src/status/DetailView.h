#pragma once
// What the detail window's tree and list offer to the code that fills them.
// Every call runs on the thread that owns the window: the I/O thread reaches
// them only through one synchronous call that carries the whole operation.
#include <cstdint>
#include <string>
#include <vector>

struct DetailItem;

class DetailView {
 public:
  /// An item of the tree; nullptr is no item.
  using Item = void*;

  virtual ~DetailView() = default;

  // The tree. Records are attached by the caller and freed by the caller,
  // after the item is deleted.
  virtual std::vector<Item> roots() = 0;
  virtual std::vector<Item> children(Item parent) = 0;
  virtual DetailItem* record(Item item) = 0;
  /// Appends an item under parent (nullptr: a root); nullptr when it fails.
  virtual Item insert(Item parent, const std::string& text, int image, DetailItem* record) = 0;
  virtual void setImage(Item item, int image) = 0;
  virtual void setText(Item item, const std::string& text) = 0;
  virtual void remove(Item item) = 0;
  virtual Item selected() = 0;

  // The list: label rows with their background colour, and the value column.
  virtual void clearRows() = 0;
  virtual void addRow(const std::string& label, uint32_t colour) = 0;
  virtual void setValue(std::size_t row, const std::string& value) = 0;
};
