/*
 * Turns the snapshot in a DetailItem into the text of the detail window's rows. detailRows
 * supplies the titles and colours and detailValues the values, both choosing the channel or peer
 * layout by isPeer. The two are matched by position alone, so a row added, removed or moved in one
 * needs the same change in the other.
 */
#include "status/DetailTexts.h"

#include <cstdio>

#include "mesh/P2PPeer.h"
#include "wire/PeerIds.h"

namespace {

// Packs red into the lowest byte, as a Windows COLORREF does: rgb(255, 255, 180) gives 0xB4FFFF.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16); }

// One background tone per group of rows. The peer layout reuses kServer for its own rates and
// totals.
constexpr uint32_t kIdentity = rgb(255, 255, 180);
constexpr uint32_t kCounts = rgb(180, 180, 255);
constexpr uint32_t kServer = rgb(180, 255, 255);
constexpr uint32_t kPeers = rgb(180, 180, 180);
constexpr uint32_t kStream = rgb(180, 255, 180);

// The pattern must take a double and then a string, in that order. Output beyond 63 characters is
// cut off.
std::string format(const char* pattern, double value, const char* suffix) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value, suffix);
  return text;
}

std::string pair(uint32_t a, uint32_t b) { return std::to_string(a) + "/" + std::to_string(b); }

}  // namespace

// Steps are powers of 1024 and the suffix follows the unit: 1023 gives "1023 B", 1536 with "/s"
// gives "1.50 K/s". Rounding comes after the unit is chosen, so 1048575 shows as "1024.00 K".
std::string detailSizeText(uint32_t n, const char* suffix) {
  if (n < 1024u) return std::to_string(n) + " B" + suffix;
  if (n < 1048576u) return format("%.2f K%s", n / 1024.0, suffix);
  if (n < 1073741824u) return format("%.2f M%s", n / 1048576.0, suffix);
  return format("%.2f G%s", n / 1073741824.0, suffix);
}

// Share of the traffic that came from peers: 300 from peers and 100 from the server give "75.00%".
// Testing p2p first makes an idle channel, with both at 0, show "0%" and never divide by zero.
std::string detailSavingRateText(uint32_t p2p, uint32_t p2s) {
  if (p2p == 0) return "0%";
  if (p2s == 0) return "100%";
  // The sum is taken wide: two large totals must not wrap to a share above
  // 100% (or a division by zero).
  const double sum = static_cast<double>(static_cast<uint64_t>(p2p) + p2s);
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", p2p / sum * 100.0);
  return text;
}

// Expects the address with its first part in the top byte: 0x01020304 prints as 1, 2, 3 and 4
// joined by dots. The longest result has 21 characters and fits the buffer.
std::string detailAddressText(uint32_t ip, uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu,
                static_cast<unsigned>(port));
  return text;
}

// The tables are built on the first call and live until the program ends, so the returned
// reference stays valid.
const std::vector<DetailRow>& detailRows(const DetailItem& item) {
  static const std::vector<DetailRow> kChannelRows = {
      {"节点 ID", kIdentity},       {"连接地址", kIdentity},       {"节点数", kCounts},
      {"接收包数", kCounts},        {"补包数", kCounts},           {"实时节省率", kCounts},
      {"总节省率", kCounts},        {"P2S 下载速度", kServer},     {"P2S 上传速度", kServer},
      {"P2S 下载总量", kServer},    {"P2S 上传总量", kServer},     {"P2P 下载速度", kPeers},
      {"P2P 上传速度", kPeers},     {"P2P 下载总量", kPeers},      {"P2P 上传总量", kPeers},
      {"多播上传速度", kStream},    {"多播上传总量", kStream},     {"NextSeq/MaxSeq", kStream},
      {"LatePackRate/DataRetryTime", kStream}};
  static const std::vector<DetailRow> kPeerRows = {
      {"节点 ID", kIdentity}, {"节点地址", kIdentity}, {"节点状态", kCounts}, {"节点类型", kCounts},
      {"下载速度", kServer},  {"上传速度", kServer},   {"下载总量", kServer}, {"上传总量", kServer}};
  return item.isPeer ? kPeerRows : kChannelRows;
}

std::vector<std::string> detailValues(const DetailItem& item) {
  const char* const perSecond = "/s";
  if (item.isPeer) {
    const PeerStats& s = item.peerStats;
    std::string id = std::to_string(item.id);
    // Ids up to and including kLastServerNodeId are marked as server nodes.
    if (item.id <= kLastServerNodeId) id += " (服务器节点)";
    return {id,
            item.address,
            peerStateText(s.state),
            peerTypeText(s.kind),
            detailSizeText(s.downRate, perSecond),
            detailSizeText(s.upRate, perSecond),
            detailSizeText(s.downTotal),
            detailSizeText(s.upTotal)};
  }
  const ChannelStats& s = item.channelStats;
  const StreamFigures& stream = s.stream;
  // Same order as kChannelRows, 19 entries each. The last one changes meaning with fastRepair: a
  // rate of 3 shows as "3/40ms" with a 40 ms wait, otherwise as "3/2" with a retry time of 2
  // seconds.
  return {std::to_string(item.id),
          item.address,
          std::to_string(s.peerCount),
          std::to_string(s.recvPackets),
          std::to_string(s.repairPackets),
          detailSavingRateText(s.p2pDownRate, s.p2sDownRate),
          detailSavingRateText(s.p2pDownTotal, s.p2sDownTotal),
          detailSizeText(s.p2sDownRate, perSecond),
          detailSizeText(s.p2sUpRate, perSecond),
          detailSizeText(s.p2sDownTotal),
          detailSizeText(s.p2sUpTotal),
          detailSizeText(s.p2pDownRate, perSecond),
          detailSizeText(s.p2pUpRate, perSecond),
          detailSizeText(s.p2pDownTotal),
          detailSizeText(s.p2pUpTotal),
          detailSizeText(s.mcUpRate, perSecond),
          detailSizeText(s.mcUpTotal),
          pair(stream.nextSeq, stream.maxSeq),
          stream.fastRepair ? std::to_string(stream.latePackRate) + "/" + std::to_string(stream.repairWaitMs) + "ms"
                            : pair(stream.latePackRate, stream.dataRetryTime)};
}
