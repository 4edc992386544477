#include "status/DetailTree.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "channel/DataStream.h"
#include "channel/P2PChannel.h"
#include "engine/P2PManager.h"
#include "link/P2SConnection.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "status/DetailTexts.h"
#include "wire/PeerIds.h"

namespace {

std::string bracketed(const std::string& address) { return "[" + address + "]"; }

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

std::unique_ptr<DetailItem> DetailTree::channelRecord(const P2PChannel& channel) noexcept {
  try {
    std::unique_ptr<DetailItem> record(new DetailItem);
    record->object = &channel;
    record->isPeer = 0;
    record->id = channel.protocol().ownId();
    const asio::ip::tcp::endpoint& server = channel.serverEndpoint_;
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
    existing->id = record->id;
    if (existing->address != record->address) {
      existing->address = record->address;
      view.setText(root, bracketed(existing->address));
    }
    return;
  }
  const std::string text = bracketed(record->address);
  if (view.insert(nullptr, text, DetailItem::kChannelImage, record.get())) record.release();
}

void DetailTree::removeChannel(DetailView& view, const void* channel) {
  DetailView::Item root = findRoot(view, channel);
  if (!root) return;
  for (DetailView::Item child : view.children(root)) removeWithRecord(view, child, view.record(child));
  removeWithRecord(view, root, view.record(root));
  if (!view.selected()) view.clearRows();
}

void DetailTree::refresh(const P2PManager& manager, DetailView& view) {
  for (const auto& entry : manager.channels_) {
    const P2PChannel& channel = *entry.second;
    DetailView::Item root = findRoot(view, &channel);
    if (!root) continue;
    refreshChannel(channel, view, root, *view.record(root));
  }
}

void DetailTree::refreshChannel(const P2PChannel& channel, DetailView& view, DetailView::Item root,
                                DetailItem& record) {
  ChannelStats& stats = record.channelStats;
  if (const P2SConnection* link = channel.p2sConn_.get()) {
    stats.p2sDownRate = link->recvRate_;
    stats.p2sDownTotal = link->recvTotal_;
    stats.p2sUpRate = link->sendRate_;
    stats.p2sUpTotal = link->sendTotal_;
  }
  stats.mcUpRate = channel.mcUpRate_;
  stats.mcUpTotal = channel.mcUpTotal_;
  stats.recvPackets = channel.recvPackets_;
  stats.repairPackets = channel.repairPackets_;
  if (channel.streams_.empty()) {
    stats.nextSeq = stats.maxSeq = stats.latePackRate = stats.dataRetryTime = 0;
    stats.fastRepair = false;
  } else {
    const DataStream& stream = channel.streams_.begin()->second;
    stats.nextSeq = stream.NextSeq;
    stats.maxSeq = stream.MaxSeq;
    stats.latePackRate = stream.LatePackRate;
    stats.dataRetryTime = std::min<uint32_t>(stream.LatePackRate / 8 + 1, 5);
    stats.fastRepair = stream.fastRepair();
    stats.repairWaitMs = static_cast<uint32_t>(stream.repairWait().count());
  }

  // The items there now, by the peer they stand for: what is not found
  // again below is dropped.
  auto drop = std::move(record.peerItems);
  record.peerItems.clear();

  const P2PPeerList* peers = &channel.protocol().peers();
  stats.peerCount = peers ? static_cast<uint32_t>(peers->size()) : 0;
  uint32_t downRate = 0, downTotal = 0, upRate = 0, upTotal = 0;
  if (peers) {
    for (const auto& peerEntry : peers->peers_) {
      const P2PPeer& peer = *peerEntry.second;
      if (peer.ip_ == 0 || peer.port_ == 0) continue;
      const std::string text = detailAddressText(peer.ip_, peer.port_);
      const bool client = peer.id_ > kLastServerNodeId;
      DetailItem* peerRecord = nullptr;
      auto found = drop.find(&peer);
      // A peer made where a dropped one was is a new peer: its item is
      // made anew rather than showing the old one's id.
      if (found != drop.end() && found->second.second->id == peer.id_) {
        DetailView::Item item = found->second.first;
        peerRecord = found->second.second;
        record.peerItems.insert(drop.extract(found));
        if (client) {
          const int image = peer.state_ > P2PPeer::kConnected ? DetailItem::kLostPeerImage : DetailItem::kPeerImage;
          if (peerRecord->image != image) {
            view.setImage(item, image);
            peerRecord->image = image;
          }
        }
        if (peerRecord->address != text) view.setText(item, bracketed(text));
      } else {
        std::unique_ptr<DetailItem> created(new DetailItem);
        created->object = &peer;
        created->isPeer = 1;
        created->id = peer.id_;
        created->image = client ? DetailItem::kPeerImage : DetailItem::kServerImage;
        DetailView::Item item = view.insert(root, bracketed(text), created->image, created.get());
        if (!item) continue;
        peerRecord = created.release();
        // A dropped item of the same peer object stays in drop, to go below.
        record.peerItems.emplace(&peer, std::make_pair(item, peerRecord));
      }
      peerRecord->address = text;
      PeerStats& ps = peerRecord->peerStats;
      ps.state = peer.state_;
      ps.kind = peer.type_;
      ps.downRate = peer.downRate_;
      ps.downTotal = peer.downTotal_;
      ps.upRate = peer.upRate_;
      ps.upTotal = peer.upTotal_;
      downRate += peer.downRate_;
      downTotal += peer.downTotal_;
      upRate += peer.upRate_;
      upTotal += peer.upTotal_;
    }
  }
  stats.p2pDownRate = downRate;
  stats.p2pDownTotal = downTotal;
  stats.p2pUpRate = upRate;
  stats.p2pUpTotal = upTotal;

  for (const auto& left : drop) removeWithRecord(view, left.second.first, left.second.second);
}

void DetailTree::showSelection(DetailView& view) {
  DetailView::Item item = view.selected();
  const DetailItem* record = item ? view.record(item) : nullptr;
  if (!record) return;
  view.clearRows();
  for (const DetailRow& row : detailRows(*record)) view.addRow(row.label, row.colour);
  fillValues(view, *record);
}

void DetailTree::refillSelection(DetailView& view) {
  DetailView::Item item = view.selected();
  const DetailItem* record = item ? view.record(item) : nullptr;
  if (record) fillValues(view, *record);
}

void DetailTree::fillValues(DetailView& view, const DetailItem& record) {
  const std::vector<std::string> values = detailValues(record);
  for (std::size_t row = 0; row < values.size(); ++row) view.setValue(row, values[row]);
}
