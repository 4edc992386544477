/*
 * Keeps the tree as heap nodes whose addresses serve as the item handles, so a handle stays valid
 * until its node or an ancestor is removed. Rows live in a plain vector, separate from the tree.
 * Tree changes that take effect raise the operation count; row changes do not. Records are held as
 * bare pointers, and those still attached at the end are deleted with the view.
 */
#pragma once
// An in-memory tree and list behind the detail window's model: what a test
// or a benchmark looks at instead of the window's controls.
#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "status/DetailItem.h"
#include "status/DetailView.h"

class FakeDetailView : public DetailView {
 public:
  struct Node {
    Node* parent = nullptr;
    std::string text;
    int image = -1;
    DetailItem* record = nullptr;
    std::list<std::unique_ptr<Node>> children;
  };
  struct Row {
    std::string label;
    uint32_t colour;
    std::string value;
  };

  // Frees the records of two levels, children before their root; the nodes themselves go with
  // top_.
  ~FakeDetailView() override {
    for (Item root : roots()) {
      for (Item child : children(root)) delete record(child);
      delete record(root);
    }
  }

  std::vector<Item> roots() override { return itemsOf(top_); }
  std::vector<Item> children(Item parent) override { return itemsOf(node(parent)->children); }
  DetailItem* record(Item item) override { return node(item)->record; }
  // A null parent puts the node at top level. A refused insert returns before anything is stored,
  // so the record stays with the caller.
  Item insert(Item parent, const std::string& text, int image, DetailItem* rec) override {
    if (failInserts) return nullptr;
    auto created = std::make_unique<Node>();
    created->parent = node(parent);
    created->text = text;
    created->image = image;
    created->record = rec;
    Node* raw = created.get();
    (parent ? node(parent)->children : top_).push_back(std::move(created));
    ++operations;
    return raw;
  }
  void setImage(Item item, int image) override {
    node(item)->image = image;
    ++operations;
  }
  void setText(Item item, const std::string& text) override {
    node(item)->text = text;
    ++operations;
  }
  // Destroys the whole subtree but deletes no record, so a caller that wants to free one must
  // fetch it first.
  void remove(Item item) override {
    Node* n = node(item);
    auto& siblings = n->parent ? n->parent->children : top_;
    // Must come before the erase, because it reads the selected node's parent.
    if (selected_ == n || (selected_ && selected_->parent == n)) selected_ = nullptr;
    siblings.remove_if([n](const std::unique_ptr<Node>& p) { return p.get() == n; });
    ++operations;
  }
  Item selected() override { return selected_; }

  void clearRows() override { rows.clear(); }
  void addRow(const std::string& label, uint32_t colour) override { rows.push_back(Row{label, colour, ""}); }
  void setValue(std::size_t row, const std::string& value) override { rows.at(row).value = value; }

  void select(Item item) { selected_ = node(item); }
  Node* node(Item item) { return static_cast<Node*>(item); }
  /// The value shown in the row of this label ("" when there is none).
  std::string value(const std::string& label) const {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.label == label; });
    return it == rows.end() ? "" : it->value;
  }

  std::vector<Row> rows;
  bool failInserts = false;
  /// Tree changes made (inserts, image and text changes, removals).
  unsigned operations = 0;

 private:
  // Returns a copy, so a caller can remove items while walking the result.
  static std::vector<Item> itemsOf(const std::list<std::unique_ptr<Node>>& nodes) {
    std::vector<Item> items;
    for (const auto& n : nodes) items.push_back(n.get());
    return items;
  }

  std::list<std::unique_ptr<Node>> top_;
  Node* selected_ = nullptr;
};
