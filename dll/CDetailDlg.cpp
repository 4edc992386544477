#include "CDetailDlg.h"

#include "channel/P2PChannel.h"
#include "engine/P2PManager.h"
#include "status/DetailTree.h"

void CDetailDlg::onChannelEvent(ChannelEvent event, const std::shared_ptr<P2PChannel>& channel) {
  if (!channel || !hasWindow()) return;
  if (event == ChannelEvent::LoggedIn) {
    std::unique_ptr<DetailItem> record = DetailTree::channelRecord(*channel);
    if (!record) return;
    // The window owns the record once the message is in its queue.
    if (postChannel(0, record.get())) record.release();
  } else if (event == ChannelEvent::Gone) {
    // Only an identity: the channel may be gone when the message is read.
    postChannel(1, channel.get());
  }
}

void CDetailDlg::refreshTree() {
  if (!hasWindow()) return;
  invoke([](DetailView& view) { DetailTree::refresh(P2PManager::instance(), view); });
  postRefresh();
}
