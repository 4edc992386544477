#include "CDetailDlg.h"

#include <new>

#include "channel/ChannelFigures.h"
#include "channel/P2PChannel.h"
#include "status/DetailTree.h"

void CDetailDlg::onChannelEvent(ChannelEvent event, const std::shared_ptr<P2PChannel>& channel) {
  if (!channel || !hasWindow()) return;
  if (event == ChannelEvent::LoggedIn) {
    std::unique_ptr<DetailItem> record;
    try {
      ChannelFigures figures;
      channel->figures(figures);
      record = DetailTree::channelRecord(figures);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (!record) return;
    // The window owns the record once the message is in its queue.
    if (postChannel(0, record.get())) record.release();
  } else if (event == ChannelEvent::Gone) {
    // Only an identity: the channel may be gone when the message is read.
    postChannel(1, channel.get());
  }
}

void CDetailDlg::refreshTree(const std::vector<ChannelFigures>& channels) {
  if (!hasWindow()) return;
  invoke([&channels](DetailView& view) { DetailTree::refresh(channels, view); });
  postRefresh();
}
