/*
 * Keeps a two-level tree in step with the figures it is given: channels are roots, their peers are
 * children, and each item carries a DetailItem record holding what the value column is built from.
 * The view shows the items, while this code allocates the records and deletes them after their
 * items. A refresh only updates channels that already have a root, so addChannel has to come
 * first. It writes snapshots into the records but leaves the list alone; refillSelection then
 * brings the visible values up to date.
 */
#include "status/DetailTree.h"

#include <new>
#include <unordered_map>

#include "channel/ChannelFigures.h"
#include "mesh/P2PPeer.h"
#include "status/DetailTexts.h"
#include "wire/PeerIds.h"

namespace {

std::string bracketed(const std::string& address) { return "[" + address + "]"; }

// Roots are matched by the channel's object pointer, which is only compared and not dereferenced
// here. The scan is linear, and nullptr means that the channel has no item.
DetailView::Item findRoot(DetailView& view, const void* object) {
  for (DetailView::Item root : view.roots()) {
    const DetailItem* record = view.record(root);
    if (record && record->object == object) return root;
  }
  return nullptr;
}

// The item first: a record is freed only once nothing shows it.
void removeWithRecord(DetailView& view, DetailView::Item item, DetailItem* record) {
  view.remove(item);
  delete record;
}

}  // namespace

// Runs under noexcept, so a failed allocation is turned into nullptr, which addChannel accepts and
// ignores.
std::unique_ptr<DetailItem> DetailTree::channelRecord(const ChannelFigures& channel) noexcept {
  try {
    std::unique_ptr<DetailItem> record(new DetailItem);
    record->object = channel.object;
    record->isPeer = 0;
    record->id = channel.peerId;
    const asio::ip::tcp::endpoint& server = channel.server;
    record->address = detailAddressText(server.address().is_v4() ? server.address().to_v4().to_uint() : 0,
                                        server.port());
    record->image = DetailItem::kChannelImage;
    return record;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void DetailTree::addChannel(DetailView& view, std::unique_ptr<DetailItem> record) {
  if (!record) return;
  if (DetailView::Item root = findRoot(view, record->object)) {
    DetailItem* existing = view.record(root);
    // The id is not part of the item's text, so it is simply overwritten; the text is set again
    // only when the address differs.
    existing->id = record->id;
    if (existing->address != record->address) {
      existing->address = record->address;
      view.setText(root, bracketed(existing->address));
    }
    return;
  }
  const std::string text = bracketed(record->address);
  // Ownership passes to the tree only once the insert has succeeded. After a failed insert the
  // unique_ptr still holds the record and frees it on return.
  if (view.insert(nullptr, text, DetailItem::kChannelImage, record.get())) record.release();
}

void DetailTree::removeChannel(DetailView& view, const void* channel) {
  DetailView::Item root = findRoot(view, channel);
  if (!root) return;
  // The children go first, while the root can still list them. The loop runs over the vector that
  // children returned, so removing items does not disturb it, and each record is looked up before
  // its item is removed.
  for (DetailView::Item child : view.children(root)) removeWithRecord(view, child, view.record(child));
  removeWithRecord(view, root, view.record(root));
  if (!view.selected()) view.clearRows();
}

void DetailTree::refresh(const std::vector<ChannelFigures>& channels, DetailView& view) {
  for (const ChannelFigures& channel : channels) {
    DetailView::Item root = findRoot(view, channel.object);
    if (!root) continue;
    refreshChannel(channel, view, root, *view.record(root));
  }
}

// Copies the channel's own figures, then reconciles the peer items in three steps: all known items
// move to drop, those still matching a peer move back, and what remains in drop is deleted. Root
// and record must belong to the same channel.
void DetailTree::refreshChannel(const ChannelFigures& channel, DetailView& view, DetailView::Item root,
                                DetailItem& record) {
  ChannelStats& stats = record.channelStats;
  stats.p2sDownRate = channel.linkDownRate;
  stats.p2sDownTotal = channel.linkDownTotal;
  stats.p2sUpRate = channel.linkUpRate;
  stats.p2sUpTotal = channel.linkUpTotal;
  stats.mcUpRate = channel.mcUpRate;
  stats.mcUpTotal = channel.mcUpTotal;
  stats.recvPackets = channel.recvPackets;
  stats.repairPackets = channel.repairPackets;
  stats.stream = channel.firstStream.value_or(StreamFigures{});

  // The items there now, by the peer they stand for: what is not found
  // again below is dropped.
  auto drop = std::move(record.peerItems);
  // A moved-from container has no guaranteed content, so it is emptied explicitly before being
  // filled again.
  record.peerItems.clear();

  stats.peerCount = static_cast<uint32_t>(channel.peers.size());
  uint32_t downRate = 0, downTotal = 0, upRate = 0, upTotal = 0;
  for (const PeerFigures& peer : channel.peers) {
    // A peer without an address gets no item. One that had an item leaves it in drop and so loses
    // it in this pass, though peerCount still includes the peer.
    if (peer.ip == 0 || peer.port == 0) continue;
    const std::string text = detailAddressText(peer.ip, peer.port);
    const bool client = peer.id > kLastServerNodeId;
    DetailItem* peerRecord = nullptr;
    auto found = drop.find(peer.object);
    // A peer made where a dropped one was is a new peer: its item is
    // made anew rather than showing the old one's id.
    if (found != drop.end() && found->second.second->id == peer.id) {
      // Item and record are copied out before extract takes the entry out of drop. The entry
      // itself moves to peerItems, so the removal loop at the end does not see it.
      DetailView::Item item = found->second.first;
      peerRecord = found->second.second;
      record.peerItems.insert(drop.extract(found));
      if (client) {
        // States above kConnected show the lost image, and a return to kConnected or below
        // restores the normal one. Items of server nodes keep the image they were created with.
        const int image = peer.state > P2PPeer::kConnected ? DetailItem::kLostPeerImage : DetailItem::kPeerImage;
        if (peerRecord->image != image) {
          view.setImage(item, image);
          peerRecord->image = image;
        }
      }
      // The record still holds the address of the previous refresh here; it is overwritten after
      // the branch, which makes this comparison possible.
      if (peerRecord->address != text) view.setText(item, bracketed(text));
    } else {
      std::unique_ptr<DetailItem> created(new DetailItem);
      created->object = peer.object;
      created->isPeer = 1;
      created->id = peer.id;
      created->image = client ? DetailItem::kPeerImage : DetailItem::kServerImage;
      // When the insert fails, created frees the record at the end of this iteration, and the peer
      // adds nothing to the sums below.
      DetailView::Item item = view.insert(root, bracketed(text), created->image, created.get());
      if (!item) continue;
      peerRecord = created.release();
      // A dropped item of the same peer object stays in drop, to go below.
      record.peerItems.emplace(peer.object, std::make_pair(item, peerRecord));
    }
    peerRecord->address = text;
    PeerStats& ps = peerRecord->peerStats;
    ps.state = peer.state;
    ps.kind = peer.kind;
    ps.downRate = peer.downRate;
    ps.downTotal = peer.downTotal;
    ps.upRate = peer.upRate;
    ps.upTotal = peer.upTotal;
    downRate += peer.downRate;
    downTotal += peer.downTotal;
    upRate += peer.upRate;
    upTotal += peer.upTotal;
  }
  stats.p2pDownRate = downRate;
  stats.p2pDownTotal = downTotal;
  stats.p2pUpRate = upRate;
  stats.p2pUpTotal = upTotal;

  // Left over are peers no longer listed, peers now without an address, and items whose peer
  // object came back with another id.
  for (const auto& left : drop) removeWithRecord(view, left.second.first, left.second.second);
}

void DetailTree::showSelection(DetailView& view) {
  DetailView::Item item = view.selected();
  const DetailItem* record = item ? view.record(item) : nullptr;
  if (!record) return;
  view.clearRows();
  // Rows have to exist before fillValues runs, because values are set by row index. detailRows and
  // detailValues keep the same order, so index n means the same field in both.
  for (const DetailRow& row : detailRows(*record)) view.addRow(row.label, row.colour);
  fillValues(view, *record);
}

// Only values are rewritten; the rows stay as showSelection laid them out for this record.
void DetailTree::refillSelection(DetailView& view) {
  DetailView::Item item = view.selected();
  const DetailItem* record = item ? view.record(item) : nullptr;
  if (record) fillValues(view, *record);
}

void DetailTree::fillValues(DetailView& view, const DetailItem& record) {
  const std::vector<std::string> values = detailValues(record);
  for (std::size_t row = 0; row < values.size(); ++row) view.setValue(row, values[row]);
}
