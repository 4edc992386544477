#pragma once
// Fills the detail window: channel items as channels log in and go, peer
// items and every snapshot at each refresh, the rows of the selected item.
#include <cstdint>
#include <memory>
#include <vector>

#include "status/DetailItem.h"
#include "status/DetailView.h"

class P2PChannel;
class P2PManager;

class DetailTree {
 public:
  /// The record of a channel that has logged in; nullptr when it cannot be
  /// made.
  static std::unique_ptr<DetailItem> channelRecord(const P2PChannel& channel) noexcept;

  /// Appends a root item for record. A channel that logs in again keeps its
  /// item: the item takes the new id and address and record is freed.
  static void addChannel(DetailView& view, std::unique_ptr<DetailItem> record);
  /// Deletes the channel's item with its children and frees their records;
  /// empties the list when nothing is selected afterwards.
  static void removeChannel(DetailView& view, const void* channel);
  /// Refreshes, for every channel of the manager that has an item, its
  /// snapshot and its peer items.
  static void refresh(const P2PManager& manager, DetailView& view);

  /// A new selection: the rows of its record, filled (none without one).
  static void showSelection(DetailView& view);
  /// The value column again, for the selected item's record.
  static void refillSelection(DetailView& view);

 private:
  static void refreshChannel(const P2PChannel& channel, DetailView& view, DetailView::Item root, DetailItem& record);
  static void fillValues(DetailView& view, const DetailItem& record);
};
