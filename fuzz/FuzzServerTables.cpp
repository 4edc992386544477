// The server's S2P_LOGIN, S2P_PEERLIST and S2P_ROUTE bodies, read with the
// wire parsers and applied to a peer table and a route table the way a
// channel applies them. The first input byte chooses the kind (and for the
// tables whether the rest is fed as one body or as two packets cut at the
// second byte), the rest is the body. The parsers never read outside the
// body, take only complete entries and account for every byte; the tables
// end holding what the last entry for each id or rule said.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "FuzzCheck.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "metrics/RateCounter.h"
#include "wire/P2SCodec.h"
#include "wire/S2PCodec.h"

namespace {

template <typename Body>
void checkAccounting(const Body& body, std::size_t n, std::size_t entrySize) {
  FUZZ_CHECK(body.entries.size() <= body.count);
  FUZZ_CHECK(kS2PTableHeadSize + body.entries.size() * entrySize + body.leftover == n);
  // Fewer entries than announced only when the body ran out first.
  if (body.entries.size() < body.count) FUZZ_CHECK(body.leftover < entrySize);
}

void applyPeerList(const unsigned char* data, std::size_t n, P2PPeerList& peers,
                   std::map<uint32_t, bool>& expectPresent) {
  S2PPeerListBody body;
  if (!parseS2PPeerList(data, n, body)) {
    FUZZ_CHECK(n < kS2PTableHeadSize);
    return;
  }
  checkAccounting(body, n, kS2PPeerEntrySize);
  // Built again from what was read, the complete entries give the same bytes.
  const ByteVector again = buildS2PPeerList(body.action, body.entries);
  FUZZ_CHECK(again.size() - kPkgHeaderSize == kS2PTableHeadSize + body.entries.size() * kS2PPeerEntrySize);
  FUZZ_CHECK(std::equal(again.begin() + kPkgHeaderSize + 2, again.end(), data + 2));

  if (body.action == kS2PActionFull) {
    peers.clearUnreserved();
    for (auto& e : expectPresent)
      if (e.second) e.second = peers.findPeer(e.first) != nullptr;
  }
  for (const S2PPeerEntry& e : body.entries) {
    if (e.op == kS2POpRemove) {
      peers.delPeer(e.id, true);
      expectPresent[e.id] = false;
      continue;
    }
    uint8_t type = e.op == kS2POpAddReserved ? P2PPeer::kReserved : 0;
    if (e.id > P2PPeer::kLastServerId) type |= P2PPeer::kInGroup;
    auto added = peers.addPeer(e.id, e.ip, e.port, type, 0);
    FUZZ_CHECK(added.second != nullptr);
    if (!added.first) added.second->type_ |= type;
    expectPresent[e.id] = true;
  }
  for (const auto& e : expectPresent) FUZZ_CHECK((peers.findPeer(e.first) != nullptr) == e.second);
  FUZZ_CHECK(peers.size() <= expectPresent.size());
}

void applyRoute(const unsigned char* data, std::size_t n, P2PRoute& route) {
  S2PRouteBody body;
  if (!parseS2PRoute(data, n, body)) {
    FUZZ_CHECK(n < kS2PTableHeadSize);
    return;
  }
  checkAccounting(body, n, kS2PRouteEntrySize);
  if (body.action == kS2PActionFull) route.clearRoutes();
  for (const S2PRouteEntry& e : body.entries) {
    const auto rule = std::make_pair(e.source, e.target);
    if (e.op == kS2POpRemove) {
      route.delRoute(e.source, e.target);
      const auto rules = route.rules();
      FUZZ_CHECK(std::find(rules.begin(), rules.end(), rule) == rules.end());
    } else {
      const bool taken = route.addRoute(e.source, e.target);
      const auto rules = route.rules();
      FUZZ_CHECK(std::count(rules.begin(), rules.end(), rule) == (taken ? 1 : 0));
      FUZZ_CHECK(route.size() <= P2PRoute::kMaxRules);
    }
  }
  // The walk for any source stays within the rules.
  for (const S2PRouteEntry& e : body.entries) {
    const auto targets = route.getTargets(e.source);
    FUZZ_CHECK(targets.size() <= route.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const unsigned char* body = data + 1;
  const std::size_t n = size - 1;

  switch (selector % 3) {
    case 0: {
      S2PLoginBody login;
      const bool ok = parseS2PLogin(body, n, login);
      FUZZ_CHECK(ok == (n >= kS2PLoginBodySize));
      if (ok) {
        const ByteVector again = buildS2PLogin(login.retCode, login.id);
        FUZZ_CHECK(std::equal(again.begin() + kPkgHeaderSize, again.end(), body));
      }
      break;
    }
    case 1: {
      RateCounter rates;
      P2PPeerList peers(rates);
      std::map<uint32_t, bool> expect;
      // One body, or two bodies cut where the selector says: the second
      // applies on top of the first.
      const std::size_t cut = (selector & 4) != 0 && n > 0 ? body[0] % (n + 1) : n;
      applyPeerList(body, cut, peers, expect);
      if (cut < n) applyPeerList(body + cut, n - cut, peers, expect);
      break;
    }
    default: {
      P2PRoute route;
      const std::size_t cut = (selector & 4) != 0 && n > 0 ? body[0] % (n + 1) : n;
      applyRoute(body, cut, route);
      if (cut < n) applyRoute(body + cut, n - cut, route);
      break;
    }
  }
  return 0;
}
