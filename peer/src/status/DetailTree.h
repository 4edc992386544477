#pragma once
// Fills the detail window: channel items as channels log in and go, peer
// items and every snapshot at each refresh, the rows of the selected item.
#include <cstdint>
#include <memory>
#include <vector>

#include "status/DetailItem.h"
#include "status/DetailView.h"

struct ChannelFigures;

class DetailTree {
 public:
  /// The record of a channel that has logged in, from its figures; nullptr
  /// when it cannot be made.
  static std::unique_ptr<DetailItem> channelRecord(const ChannelFigures& channel) noexcept;

  /// Appends a root item for record. A channel that logs in again keeps its
  /// item: the item takes the new id and address and record is freed.
  static void addChannel(DetailView& view, std::unique_ptr<DetailItem> record);
  /// Deletes the channel's item with its children and frees their records;
  /// empties the list when nothing is selected afterwards.
  static void removeChannel(DetailView& view, const void* channel);
  /// Refreshes, for every channel of channels (the figures of this tick)
  /// that has an item, its snapshot and its peer items.
  static void refresh(const std::vector<ChannelFigures>& channels, DetailView& view);

  /// A new selection: the rows of its record, filled (none without one).
  static void showSelection(DetailView& view);
  /// The value column again, for the selected item's record.
  static void refillSelection(DetailView& view);

 private:
  static void refreshChannel(const ChannelFigures& channel, DetailView& view, DetailView::Item root,
                             DetailItem& record);
  static void fillValues(DetailView& view, const DetailItem& record);
};
