#pragma once
// The detail window's texts: the label/value rows of a channel or a peer,
// byte sizes, saving rates and the peer state and kind words. All texts are
// UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "status/DetailItem.h"

struct DetailRow {
  const char* label;
  /// Background colour, 0x00BBGGRR (a Windows COLORREF).
  uint32_t colour;
};

/// "%d B", "%.2f K", "%.2f M" or "%.2f G" of n, followed by suffix.
std::string detailSizeText(uint32_t n, const char* suffix = "");
/// The share of what came from peers: "0%", "100%" or "%.2f%%".
std::string detailSavingRateText(uint32_t p2p, uint32_t p2s);
/// "a.b.c.d:port", most significant byte of ip first.
std::string detailAddressText(uint32_t ip, uint16_t port);

/// The rows of a channel item (19) or a peer item (8), in order.
const std::vector<DetailRow>& detailRows(const DetailItem& item);
/// The value column of every row of item, in the order of detailRows.
std::vector<std::string> detailValues(const DetailItem& item);
