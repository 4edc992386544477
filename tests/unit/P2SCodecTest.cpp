// Server packet layouts, receive checks and the stream decoder, without sockets.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MeshSim.h"
#include "wire/P2SCodec.h"
#include "wire/PkgStreamDecoder.h"

namespace {

// Takes ints so hex and decimal literals go in without narrowing errors. Each value keeps its low
// eight bits, so one above 255 would wrap silently.
ByteVector bytes(std::initializer_list<int> list) {
  ByteVector out;
  for (int b : list) out.push_back(static_cast<unsigned char>(b));
  return out;
}

ByteVector headerBytes(const PkgHeader& h) { return ByteVector(h.bytes.begin(), h.bytes.end()); }

// Bytes 0 and 3 are reserved and written as zero; the type sits little-endian in bytes 1 and 2,
// the length little-endian in bytes 4 to 7. S2P_DATA, 0x4004, therefore goes out as 04 40 between
// two zeros.
TEST(PkgHeader, LayoutKeepsReservedBytesOutOfTypeAndLen) {
  // The header of a login packet.
  EXPECT_EQ(headerBytes(PkgHeader::make(P2S_LOGIN, 8)), bytes({0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(headerBytes(PkgHeader::make(S2P_DATA, 0x01020304)), bytes({0x00, 0x04, 0x40, 0x00, 0x04, 0x03, 0x02, 0x01}));

  // Reserved bytes are not examined on receipt.
  PkgHeader in;
  // The 0xFF bytes sit on both sides of the type, so a reader that is off by one shows up: bytes 0
  // and 1 would give 0x01FF, bytes 2 and 3 would give 0xFF00, instead of 0x0001.
  const ByteVector wire = bytes({0xFF, 0x01, 0x00, 0xFF, 0x08, 0x00, 0x00, 0x00});
  std::copy(wire.begin(), wire.end(), in.bytes.begin());
  EXPECT_EQ(in.type(), P2S_LOGIN);
  EXPECT_EQ(in.len(), 8u);

  unsigned char out[8];
  // The fill makes a skipped byte visible: the encoder has to write all eight, the reserved zeros
  // included, or 0xAA would remain.
  std::fill(std::begin(out), std::end(out), 0xAA);
  encodePkgHeader(out, 0x4007, 0xA00008);
  EXPECT_EQ(ByteVector(out, out + 8), bytes({0x00, 0x07, 0x40, 0x00, 0x08, 0x00, 0xA0, 0x00}));
}

// A zero length is decided before the type, so 0x4010 passes with length 0 and is refused with
// length 4. With a body, the type must lie in 0x4001 to 0x4007 and the length may reach 0xA00008,
// which is 10 MiB plus 8 bytes.
TEST(PkgHeader, ReceiveChecks) {
  struct Case {
    uint16_t type;
    uint32_t len;
    PkgCheck expected;
  } cases[] = {
      {0x4010, 0, PkgCheck::EmptyBody},         // len 0: no type check
      {0x0000, 0, PkgCheck::EmptyBody},
      {0x4004, 0, PkgCheck::EmptyBody},
      {0x4000, 1, PkgCheck::Reject},            // just below the range
      {0x4001, 1, PkgCheck::ReadBody},
      {0x4005, 100, PkgCheck::ReadBody},        // accepted, ignored later
      {0x4006, 100, PkgCheck::ReadBody},
      {0x4007, 1, PkgCheck::ReadBody},
      {0x4008, 1, PkgCheck::Reject},            // just above the range
      {0x4010, 4, PkgCheck::Reject},
      {0x0001, 8, PkgCheck::Reject},            // a library-to-server type
      {0x4004, 0xA00008, PkgCheck::ReadBody},   // the largest body
      {0x4004, 0xA00009, PkgCheck::Reject},
      {0x4004, 0xFFFFFFFF, PkgCheck::Reject},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkServerPkgHeader(c.type, c.len), c.expected) << std::hex << "type=0x" << c.type << " len=0x" << c.len;
}

TEST(P2SLogin, WorkedExampleAndEndpointForms) {
  // 192.168.1.20:3000, UDP port 5000.
  const ByteVector expected = bytes({0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  //
                                     0x14, 0x01, 0xA8, 0xC0, 0xB8, 0x0B, 0x88, 0x13});
  const asio::ip::tcp::endpoint local(asio::ip::make_address("192.168.1.20"), 3000);
  EXPECT_EQ(buildP2SLogin(local, 5000), expected);
  EXPECT_EQ(buildP2SLogin(0xC0A80114, 3000, 5000), expected);

  // An IPv4-mapped address counts as IPv4; any other IPv6 address gives zeros.
  EXPECT_EQ(buildP2SLogin(asio::ip::tcp::endpoint(asio::ip::make_address("::ffff:192.168.1.20"), 3000), 5000), expected);
  // Without an IPv4 address the local TCP port is zeroed too, not just the address. The UDP port
  // is a separate argument and is still sent.
  EXPECT_EQ(buildP2SLogin(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 3000), 5000),
            bytes({0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x88, 0x13}));

  P2SLoginBody body;
  // The parser takes the body alone, so the eight header bytes are skipped first.
  ASSERT_TRUE(parseP2SLogin(expected.data() + 8, 8, body));
  EXPECT_EQ(body.localIp, 0xC0A80114u);
  EXPECT_EQ(body.localTcpPort, 3000);
  EXPECT_EQ(body.peerPort, 5000);
}

// A record is 19 bytes with no padding: id 4, state 1, rtt 2, interval 4, received 4, forwarded 4.
// The rtt therefore starts at the odd offset 5, and the interval 20 fills 14 00 00 00.
TEST(P2SPeerStatus, RecordLayoutAndEmptyReport) {
  PeerStatus s;
  s.peerId = 0x10000002;
  s.state = 5;
  s.rtt = 0x0102;
  s.interval = 20;
  s.recvPackets = 0x0A0B0C0D;
  s.forwardPackets = 7;
  unsigned char rec[kPeerStatusSize];
  encodePeerStatus(s, rec);
  EXPECT_EQ(ByteVector(rec, rec + kPeerStatusSize),
            bytes({0x02, 0x00, 0x00, 0x10, 0x05, 0x02, 0x01, 0x14, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x07, 0x00,
                   0x00, 0x00}));

  // No records: a 9-byte packet, len 1, count 0.
  const std::vector<ByteVector> empty = buildP2SPeerStatus({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], bytes({0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));

  // Two records: 19 x 2 + 9 bytes, len 39, records in order.
  PeerStatus t = s;
  t.peerId = 0x10000003;
  const std::vector<ByteVector> two = buildP2SPeerStatus({s, t});
  ASSERT_EQ(two.size(), 1u);
  ASSERT_EQ(two[0].size(), 47u);
  EXPECT_EQ(ByteVector(two[0].begin(), two[0].begin() + 9), bytes({0x00, 0x02, 0x00, 0x00, 39, 0x00, 0x00, 0x00, 2}));
  // Bytes 9 to 27 are the first record, after the header and the count byte; they must match what
  // the single-record encoder wrote.
  EXPECT_EQ(ByteVector(two[0].begin() + 9, two[0].begin() + 28), ByteVector(rec, rec + kPeerStatusSize));
  std::vector<PeerStatus> back;
  ASSERT_TRUE(parseP2SPeerStatus(two[0].data() + 8, two[0].size() - 8, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].peerId, 0x10000003u);
  EXPECT_EQ(back[1].recvPackets, 0x0A0B0C0Du);
}

// The count is one byte, so a packet holds at most 255 records and 256 become 255 and 1. An exact
// multiple must not leave an empty packet behind: 510 records give two packets, not three.
TEST(P2SPeerStatus, MoreThan255RecordsAreSplitInOrder) {
  struct Case {
    std::size_t records;
    std::vector<std::size_t> counts;
  } cases[] = {{1, {1}}, {255, {255}}, {256, {255, 1}}, {510, {255, 255}}, {511, {255, 255, 1}}};
  for (const Case& c : cases) {
    std::vector<PeerStatus> in(c.records);
    // Ids start at 1 and rise by one, and nextId runs on across the packets, so a lost, doubled or
    // reordered record breaks the sequence at the point where it happens.
    for (std::size_t i = 0; i < in.size(); ++i) in[i].peerId = static_cast<uint32_t>(i + 1);
    const std::vector<ByteVector> packets = buildP2SPeerStatus(in);
    ASSERT_EQ(packets.size(), c.counts.size()) << c.records;
    uint32_t nextId = 1;
    for (std::size_t p = 0; p < packets.size(); ++p) {
      const PkgHeader h = [&] {
        PkgHeader x;
        std::copy(packets[p].begin(), packets[p].begin() + 8, x.bytes.begin());
        return x;
      }();
      EXPECT_EQ(h.type(), P2S_PEERSTATUS);
      EXPECT_EQ(h.len(), 1 + 19 * c.counts[p]);
      EXPECT_EQ(packets[p].size(), 9 + 19 * c.counts[p]);
      std::vector<PeerStatus> back;
      ASSERT_TRUE(parseP2SPeerStatus(packets[p].data() + 8, packets[p].size() - 8, back));
      for (const PeerStatus& s : back) EXPECT_EQ(s.peerId, nextId++) << c.records;
    }
    EXPECT_EQ(nextId, c.records + 1);
  }
}

// The body is one stream id byte and a four-byte little-endian number. 0x1FF loses its ninth bit
// and goes out as FF; 5999 is 0x176F and goes out as 6F 17 00 00.
TEST(P2SData, StreamIdKeepsLowEightBits) {
  EXPECT_EQ(buildP2SData(0x1FF, 0x01020304),
            bytes({0x00, 0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xFF, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(buildP2SData(7, 5999), bytes({0x00, 0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x6F, 0x17, 0x00, 0x00}));
}

// The length is 28 (0x1C), not 36. Counting the header as well would make a receiver take eight
// bytes of the next packet as body.
TEST(P2SRaw, HeaderCountsOnlyTheBody) {
  EXPECT_EQ(headerBytes(makeP2SRawHeader(28)), bytes({0x00, 0x05, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00}));
}

TEST(S2PLogin, BuildAndParse) {
  const ByteVector p = buildS2PLogin(1, 0x10000001);
  EXPECT_EQ(p, bytes({0x00, 0x01, 0x40, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10}));
  S2PLoginBody b;
  ASSERT_TRUE(parseS2PLogin(p.data() + 8, 5, b));
  EXPECT_EQ(b.retCode, 1);
  EXPECT_EQ(b.id, 0x10000001u);
}

// The fixed layouts are tried one byte short: 7 of 8 for the login, 4 of 5 for data and for the
// server's login answer. A null body is refused even when its length is right.
TEST(P2SCodec, ParsersRefuseShortBodies) {
  const ByteVector zeros(64, 0);
  P2SLoginBody login;
  P2SDataBody data;
  S2PLoginBody s2p;
  std::vector<PeerStatus> status;
  EXPECT_FALSE(parseP2SLogin(zeros.data(), 7, login));
  EXPECT_FALSE(parseP2SLogin(nullptr, 8, login));
  EXPECT_FALSE(parseP2SData(zeros.data(), 4, data));
  EXPECT_FALSE(parseS2PLogin(zeros.data(), 4, s2p));
  EXPECT_FALSE(parseP2SPeerStatus(zeros.data(), 0, status));
  const ByteVector oneRecordShort = [] {
    // The count promises one record, but 18 of its 19 bytes are there. The count must be held
    // against the length before reading, or the parser would run past the buffer.
    ByteVector b(1 + 18, 0);
    b[0] = 1;
    return b;
  }();
  EXPECT_FALSE(parseP2SPeerStatus(oneRecordShort.data(), oneRecordShort.size(), status));
  // A lone count byte of zero is a complete report, so it parses and yields no records.
  EXPECT_TRUE(parseP2SPeerStatus(zeros.data(), 1, status));
  EXPECT_TRUE(status.empty());
}

// ---- stream decoder --------------------------------------------------------

struct Seen {
  uint16_t type;
  uint32_t len;
  ByteVector body;
  // Tells a null body pointer from a pointer to no bytes; both leave an empty vector in body, so
  // comparing that alone would miss the difference.
  bool nullBody;
  bool operator==(const Seen& o) const {
    return type == o.type && len == o.len && body == o.body && nullBody == o.nullBody;
  }
};

// Cuts are rising offsets into the stream, not piece lengths. The last feed takes what follows the
// final cut, so an empty list feeds the stream whole. The stream must end on a packet boundary,
// since nothing may be pending at the end.
std::vector<Seen> decodePieces(const ByteVector& stream, const std::vector<std::size_t>& cuts) {
  PkgStreamDecoder decoder;
  std::vector<Seen> seen;
  auto onPacket = [&seen](const PkgHeader& h, const unsigned char* body, std::size_t len) {
    seen.push_back({h.type(), h.len(), body ? ByteVector(body, body + len) : ByteVector(), body == nullptr});
    return true;
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    EXPECT_TRUE(decoder.feed(stream.data() + from, cut - from, onPacket));
    from = cut;
  }
  EXPECT_TRUE(decoder.feed(stream.data() + from, stream.size() - from, onPacket));
  EXPECT_EQ(decoder.pending(), 0u);
  return seen;
}

// Bodies of 8, 0, 300, 5 and 0 bytes follow each other. The last packet has no body, so it must be
// handed on as soon as its header is complete, without waiting for another byte. This decoder has
// no header check, so types of both directions pass.
TEST(PkgStreamDecoder, SamePacketsWhereverTheStreamIsCut) {
  ByteVector stream;
  auto append = [&stream](const ByteVector& p) { stream.insert(stream.end(), p.begin(), p.end()); };
  append(buildP2SLogin(0x7F000001, 4000, 5000));
  append(buildPacket(0x4010, nullptr, 0));  // empty body
  ByteVector big(300);
  // The pattern repeats only after 256 bytes, so a shifted or dropped byte changes the body that
  // is compared.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  append(buildPacket(P2S_RAW, big.data(), big.size()));
  append(buildP2SData(3, 42));
  append(buildPacket(S2P_DATA, nullptr, 0));

  const std::vector<Seen> whole = decodePieces(stream, {});
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0].type, P2S_LOGIN);
  EXPECT_TRUE(whole[1].nullBody);
  EXPECT_EQ(whole[2].body, big);
  EXPECT_EQ(whole[3].body, bytes({3, 42, 0, 0, 0}));
  EXPECT_TRUE(whole[4].nullBody);

  for (std::size_t cut = 1; cut < stream.size(); ++cut) ASSERT_EQ(decodePieces(stream, {cut}), whole) << "cut " << cut;
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(decodePieces(stream, everyByte), whole);
}

// The limit of 100 is inclusive: a body of 100 bytes is handed on, while a length of 101 fails on
// the header alone, with no body byte fed.
TEST(PkgStreamDecoder, OversizedLengthFailsForGood) {
  PkgStreamDecoder decoder(100);
  int packets = 0;
  auto count = [&packets](const PkgHeader&, const unsigned char*, std::size_t) {
    ++packets;
    return true;
  };
  const ByteVector ok = buildPacket(P2S_RAW, ByteVector(100, 1).data(), 100);  // exactly the limit
  EXPECT_TRUE(decoder.feed(ok.data(), ok.size(), count));
  EXPECT_EQ(packets, 1);

  unsigned char header[8];
  encodePkgHeader(header, P2S_RAW, 101);
  // The length lies in bytes 4 to 7, so the first half cannot show that it is too large. The
  // refusal has to come from the header put together over two feeds.
  EXPECT_FALSE(decoder.feed(header, 4, count) && decoder.feed(header + 4, 4, count));
  EXPECT_TRUE(decoder.failed());
  EXPECT_EQ(decoder.failedHeader().len(), 101u);
  // Even a valid packet is refused now: after a refused length there is no telling where the next
  // header starts.
  EXPECT_FALSE(decoder.feed(ok.data(), ok.size(), count));
  EXPECT_EQ(packets, 1);
}

// Both packets arrive in one feed, and the handler returns false on the first. The feed must
// report that and leave the second undelivered, though its bytes are already there.
TEST(PkgStreamDecoder, HandlerCanStopTheFeed) {
  ByteVector stream = buildP2SData(1, 1);
  const ByteVector second = buildP2SData(2, 2);
  stream.insert(stream.end(), second.begin(), second.end());
  PkgStreamDecoder decoder;
  int packets = 0;
  EXPECT_FALSE(decoder.feed(stream.data(), stream.size(), [&packets](const PkgHeader&, const unsigned char*, std::size_t) {
    ++packets;
    return false;
  }));
  EXPECT_EQ(packets, 1);
}

// The server link's framing: the decoder with the link's bound and header
// check. A header the link refuses stops the stream before a byte of its
// body is taken; whatever precedes it is handed on; the cuts of the stream
// change nothing, and a stream that ends between a whole header and the end
// of its body is known to end inside a body.
struct Framing {
  std::vector<Seen> seen;
  PkgFailure failure = PkgFailure::None;
  // This and refusedLen stay zero unless the decoder failed, so two runs without a refusal compare
  // equal.
  uint16_t refusedType = 0;
  uint32_t refusedLen = 0;
  bool operator==(const Framing& o) const {
    return seen == o.seen && failure == o.failure && refusedType == o.refusedType && refusedLen == o.refusedLen;
  }
};

// pieceEnds: where each piece but the last ends. midBody, when given, gets
// the decoder's midBody() after the first piece.
Framing frameWithLinkCheck(const ByteVector& stream, const std::vector<std::size_t>& pieceEnds,
                           bool* midBody = nullptr) {
  // The bound and the header check give different failures: a length above the bound is Oversized,
  // a header the check turns down is Rejected.
  PkgStreamDecoder decoder(kMaxPkgBodyLen, &acceptServerPkgHeader);
  Framing out;
  auto onPacket = [&out](const PkgHeader& h, const unsigned char* body, std::size_t len) {
    out.seen.push_back({h.type(), h.len(), body ? ByteVector(body, body + len) : ByteVector(), body == nullptr});
    return true;
  };
  std::size_t from = 0;
  for (std::size_t end : pieceEnds) {
    // The result is ignored on purpose: pieces go on being fed after a refusal, so a decoder that
    // started again would hand on extra packets and differ from the uncut run.
    decoder.feed(stream.data() + from, end - from, onPacket);
    if (midBody && from == 0) *midBody = decoder.midBody();
    from = end;
  }
  decoder.feed(stream.data() + from, stream.size() - from, onPacket);
  out.failure = decoder.failure();
  if (decoder.failed()) {
    out.refusedType = decoder.failedHeader().type();
    out.refusedLen = decoder.failedHeader().len();
  } else {
    EXPECT_EQ(decoder.pending(), 0u);
  }
  return out;
}

TEST(PkgStreamDecoder, LinkFramingWhereverTheStreamIsCut) {
  struct Part {
    uint16_t type;
    uint32_t len;
    // May differ from len: the oversized case announces one byte more than the bound and adds no
    // body, since the header alone must stop the stream.
    std::size_t bodyBytes;  // body bytes that follow the header in the stream
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::vector<std::pair<uint16_t, uint32_t>> handedOn;  // (type, len)
    PkgFailure failure;
    uint16_t refusedType;
    uint32_t refusedLen;
  };
  // Placed last in each case. Where nothing is refused it must arrive intact, which shows that the
  // packets before it were consumed to the exact byte; after a refusal it must not arrive.
  const Part ok{S2P_RAW, 2, 2};
  const Case cases[] = {
      {"unknown type without a body", {{0x4010, 0, 0}, ok}, {{0x4010, 0}, {S2P_RAW, 2}}, PkgFailure::None, 0, 0},
      {"around the range without a body",
       {{0x4000, 0, 0}, {0x4008, 0, 0}, ok},
       {{0x4000, 0}, {0x4008, 0}, {S2P_RAW, 2}},
       PkgFailure::None, 0, 0},
      {"empty data", {{S2P_DATA, 0, 0}, ok}, {{S2P_DATA, 0}, {S2P_RAW, 2}}, PkgFailure::None, 0, 0},
      {"ignored types are read whole",
       {{S2P_IGNORED_5, 3, 3}, {S2P_IGNORED_6, 1, 1}, ok},
       {{S2P_IGNORED_5, 3}, {S2P_IGNORED_6, 1}, {S2P_RAW, 2}},
       PkgFailure::None, 0, 0},
      {"largest body", {{S2P_DATA, kMaxPkgBodyLen, kMaxPkgBodyLen}, ok}, {{S2P_DATA, kMaxPkgBodyLen}, {S2P_RAW, 2}},
       PkgFailure::None, 0, 0},
      {"unknown type with a body", {{S2P_DATA, 1, 1}, {0x4010, 4, 4}, ok}, {{S2P_DATA, 1}}, PkgFailure::Rejected,
       0x4010, 4},
      {"type below the range", {{0x4000, 1, 1}, ok}, {}, PkgFailure::Rejected, 0x4000, 1},
      {"type above the range", {{0x4008, 1, 1}, ok}, {}, PkgFailure::Rejected, 0x4008, 1},
      {"oversized length", {{S2P_DATA, kMaxPkgBodyLen + 1, 0}, ok}, {}, PkgFailure::Oversized, S2P_DATA,
       kMaxPkgBodyLen + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVector stream;
    // [start, end) of the bodies the decoder takes, for midBody().
    std::vector<std::pair<std::size_t, std::size_t>> bodies;
    // Stays set once a part is refused, so later parts add no body range even when their own
    // headers are acceptable.
    bool refused = false;
    for (const Part& p : c.parts) {
      unsigned char header[kPkgHeaderSize];
      encodePkgHeader(header, p.type, p.len);
      stream.insert(stream.end(), header, header + kPkgHeaderSize);
      refused = refused || p.len > kMaxPkgBodyLen || checkServerPkgHeader(p.type, p.len) == PkgCheck::Reject;
      // The start is the offset just after the header and the end is exclusive. For a one-byte
      // body at the front of the stream the range is 8 to 9: a cut at 8 has the whole header and
      // no body yet, so it counts as inside; a cut at 9 does not.
      if (!refused && p.len != 0) bodies.emplace_back(stream.size(), stream.size() + p.len);
      for (std::size_t i = 0; i < p.bodyBytes; ++i) stream.push_back(static_cast<unsigned char>(i * 31 + 1));
    }

    const Framing whole = frameWithLinkCheck(stream, {});
    ASSERT_EQ(whole.seen.size(), c.handedOn.size());
    for (std::size_t i = 0; i < c.handedOn.size(); ++i) {
      EXPECT_EQ(whole.seen[i].type, c.handedOn[i].first);
      EXPECT_EQ(whole.seen[i].len, c.handedOn[i].second);
      EXPECT_EQ(whole.seen[i].nullBody, c.handedOn[i].second == 0);
    }
    if (!whole.seen.empty() && whole.seen.back().type == S2P_RAW) {
      // The fill is i * 31 + 1, which gives 1 and 32 for the two bytes of the closing packet.
      EXPECT_EQ(whole.seen.back().body, bytes({1, 32}));
    }
    EXPECT_EQ(whole.failure, c.failure);
    EXPECT_EQ(whole.refusedType, c.refusedType);
    EXPECT_EQ(whole.refusedLen, c.refusedLen);

    // Every cut of a short stream; around both ends of the long one.
    const bool shortStream = stream.size() <= 4096;
    // The long stream is over 10 MiB and is decoded once per cut, so it gets 24 cuts at each end.
    // The first ones cover its header and early body; the last ones cover the end of the large
    // body and the 10-byte packet after it.
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 1; cut < stream.size(); ++cut)
      if (shortStream || cut <= 24 || cut + 24 >= stream.size()) cuts.push_back(cut);
    for (std::size_t cut : cuts) {
      bool midBody = false;
      ASSERT_EQ(frameWithLinkCheck(stream, {cut}, &midBody), whole) << "cut " << cut;
      bool inBody = false;
      for (const auto& b : bodies) inBody = inBody || (cut >= b.first && cut < b.second);
      // After a refusal the decoder must not claim to be inside a body, even when the cut lies
      // among the refused packet's bytes.
      EXPECT_EQ(midBody, inBody) << "cut " << cut;
    }
    // Byte by byte; the long stream in 4 KiB pieces.
    std::vector<std::size_t> pieceEnds;
    // The first end and the step are the same size, and the loop stops before the stream's end
    // because the helper feeds the remainder itself.
    for (std::size_t end = shortStream ? 1 : 4096; end < stream.size(); end += shortStream ? 1 : 4096)
      pieceEnds.push_back(end);
    EXPECT_EQ(frameWithLinkCheck(stream, pieceEnds), whole);
  }
}

// ---- simulator scenario text -----------------------------------------------

TEST(MeshSimScenario, ParsesSettingsRulesAndActions) {
  std::istringstream in(
      "# comment\n"
      "id-base 0x20000000\n"
      "login-ret 3   # trailing comment\n"
      "raw off\n"
      "on login: send 0x4007 48690a ; wait 50 ; header 0x4010 4 ; bytes 01020304 ; zeros 3 ; close\n"
      "on type 3: send 0x4004\n");
  meshsim::Scenario s;
  std::string error;
  ASSERT_TRUE(meshsim::parseScenario(in, s, error)) << error;
  EXPECT_EQ(s.firstClientId, 0x20000000u);
  EXPECT_EQ(s.loginRetCode, 3);
  EXPECT_FALSE(s.echoRaw);
  // No line sets this, so it checks the default beside the settings that were changed.
  EXPECT_TRUE(s.answerLogin);
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[0].trigger.kind, meshsim::Trigger::Kind::Login);
  const auto& a = s.rules[0].actions;
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].kind, meshsim::Action::Kind::Send);
  EXPECT_EQ(a[0].type, 0x4007);
  EXPECT_EQ(a[0].bytes, bytes({0x48, 0x69, 0x0a}));
  EXPECT_EQ(a[1].kind, meshsim::Action::Kind::Wait);
  // A wait keeps its milliseconds in len, the field that holds the announced body length for a
  // header action.
  EXPECT_EQ(a[1].len, 50u);
  EXPECT_EQ(a[2].kind, meshsim::Action::Kind::Header);
  EXPECT_EQ(a[2].len, 4u);
  EXPECT_EQ(a[4].kind, meshsim::Action::Kind::Zeros);
  EXPECT_EQ(a[5].kind, meshsim::Action::Kind::Close);
  EXPECT_EQ(s.rules[1].trigger.kind, meshsim::Trigger::Kind::Type);
  EXPECT_EQ(s.rules[1].trigger.type, 3);
  EXPECT_TRUE(s.rules[1].actions[0].bytes.empty());
}

TEST(MeshSimScenario, ParsesPeerListRouteAndStreamLines) {
  std::istringstream in(
      "peerlist full\n"
      "server-node 0x200 127.0.0.5:6100\n"
      "reserved 0x10000002 0x10000003\n"
      "route 0 0x10000000\n"
      "route 0x10000000 0x10000002 7 8\n"
      "route-action 1\n"
      "stream 10 size 64 every 20 subid 3\n"
      "stream 1 bytes 0102\n"
      "on login: peers ; routes ; route 1 2 3 4 ; unroute 5 6 ; stream 2 size 0\n");
  meshsim::Scenario s;
  std::string error;
  ASSERT_TRUE(meshsim::parseScenario(in, s, error)) << error;
  EXPECT_EQ(s.peerLists, meshsim::Scenario::PeerLists::Full);
  EXPECT_EQ(s.serverNodeId, 0x200u);
  EXPECT_EQ(s.serverNodeIp, 0x7F000005u);
  EXPECT_EQ(s.serverNodePort, 6100);
  EXPECT_EQ(s.reserved, (std::set<uint32_t>{0x10000002, 0x10000003}));
  // Rules are kept as a flat list of pairs: the first line adds one and the four numbers of the
  // second add two.
  ASSERT_EQ(s.routes.size(), 3u);
  EXPECT_EQ(s.routes[1].source, 0x10000000u);
  EXPECT_EQ(s.routes[1].target, 0x10000002u);
  EXPECT_EQ(s.routes[2].target, 8u);
  EXPECT_EQ(s.routeAction, 1);
  ASSERT_EQ(s.streams.size(), 2u);
  EXPECT_EQ(s.streams[0].count, 10u);
  EXPECT_EQ(s.streams[0].len, 64u);
  EXPECT_EQ(s.streams[0].periodMs, 20u);
  EXPECT_EQ(s.streams[0].subid, 3);
  EXPECT_EQ(s.streams[1].bytes, bytes({1, 2}));
  EXPECT_EQ(s.streams[1].periodMs, 0u);
  ASSERT_EQ(s.rules.size(), 1u);
  const auto& a = s.rules[0].actions;
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].kind, meshsim::Action::Kind::Peers);
  EXPECT_EQ(a[1].kind, meshsim::Action::Kind::Routes);
  EXPECT_EQ(a[2].kind, meshsim::Action::Kind::Route);
  ASSERT_EQ(a[2].routes.size(), 2u);
  EXPECT_EQ(a[2].routes[1].source, 3u);
  EXPECT_EQ(a[3].kind, meshsim::Action::Kind::Unroute);
  EXPECT_EQ(a[4].kind, meshsim::Action::Kind::Stream);
  EXPECT_EQ(a[4].count, 2u);

  std::istringstream seq(
      "sequenced 500 size 200 fanout 2 count 1000 burst 50 every 1000 subid 3 keep 6000 from-logins 8 first-seq 5990 "
      "passon off start-passon on\non login: publish 5\n");
  // The same scenario is parsed into again, so the rule from the first text is still there and the
  // new one is found at the back.
  ASSERT_TRUE(meshsim::parseScenario(seq, s, error)) << error;
  const meshsim::SequencedStream& q = s.sequenced;
  EXPECT_TRUE(q.enabled);
  EXPECT_EQ(q.rate, 500u);
  EXPECT_EQ(q.size, 200u);
  EXPECT_EQ(q.fanout, 2u);
  EXPECT_EQ(q.count, 1000u);
  EXPECT_EQ(q.burstCount, 50u);
  EXPECT_EQ(q.burstEveryMs, 1000u);
  EXPECT_EQ(q.subid, 3);
  EXPECT_EQ(q.keep, 6000u);
  EXPECT_EQ(q.fromLogins, 8u);
  EXPECT_EQ(q.firstSeq, 5990u);
  EXPECT_FALSE(q.passOn);
  EXPECT_TRUE(q.startPassOn);
  EXPECT_EQ(s.rules.back().actions[0].kind, meshsim::Action::Kind::Publish);
  EXPECT_EQ(s.rules.back().actions[0].count, 5u);

  // Later lines add to what is there: a second file or the command line's.
  std::istringstream more("peerlist off\nroute 9 9\n");
  ASSERT_TRUE(meshsim::parseScenario(more, s, error)) << error;
  EXPECT_EQ(s.peerLists, meshsim::Scenario::PeerLists::Off);
  // The peer list setting is replaced, while the new route joins the three already there.
  EXPECT_EQ(s.routes.size(), 4u);
}

TEST(MeshSimScenario, BadLinesNameTheirLine) {
  const char* bad[] = {
      "on login send 0x4007",     // no colon
      "on never: close",          // unknown trigger
      "on login: send 0x4007 123",  // odd hex
      "on login: send 0x10000",   // type too large
      "on login: zeros 10485770", // above the bound
      "on login: ; close",        // empty action
      "on login: jump",           // unknown action
      "login-ret 256",
      "colour blue",
      "peerlist maybe",
      "peer-address nat",
      "tcp-nodelay yes",
      "peer-add-delay 600001",
      "server-node 0x10000001",           // a client id
      "server-node 1 127.0.0.1:0",        // no port
      "server-node 1 localhost:80",       // not an address
      "reserved",
      "route 1",                          // half a rule
      "route-action 256",
      "stream 1000001 size 1",            // above the count bound
      "stream 1 size 10485763",           // above the largest body
      "stream 1 bytes 0",                 // odd hex
      "stream 1 size 4 every",
      "stream 1 size 4 every 600001",
      "stream 1 length 4",
      "on login: route 1 2 3",
      "on login: peers 1",
      "sequenced 10",                     // no size
      "sequenced 10 size 31",             // below one stream message
      "sequenced 100001 size 40",         // above the rate bound
      "sequenced 10 size 40 keep 0",
      "sequenced 10 size 40 keep 6001",   // more than the sequence space
      "sequenced 10 size 40 first-seq 6000",
      "sequenced 10 size 40 burst 3 every 0",
      "sequenced 10 size 40 passon maybe",
      "on login: publish",
  };
  for (const char* line : bad) {
    // A good line goes first, so the error must count lines to say 2. The scenario below is new
    // for each bad line, so none depends on what an earlier one left.
    std::istringstream in(std::string("raw echo\n") + line + "\n");
    meshsim::Scenario s;
    std::string error;
    EXPECT_FALSE(meshsim::parseScenario(in, s, error)) << line;
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << line << " -> " << error;
  }
}

TEST(MeshSimScenario, RecordLines) {
  meshsim::Record r;
  r.ms = 12;
  r.link = 3;
  r.event = meshsim::Record::Event::Recv;
  r.type = P2S_RAW;
  r.len = 4;
  r.body = bytes({0xde, 0xad, 0xbe, 0xef});
  EXPECT_EQ(meshsim::formatRecord(r, 256), "12 3 recv 0x0005 4 deadbeef");
  // The limit counts body bytes, not hex digits: 2 keeps dead, and the dots mark the cut.
  EXPECT_EQ(meshsim::formatRecord(r, 2), "12 3 recv 0x0005 4 dead...");
  r.body.clear();
  r.len = 0;
  EXPECT_EQ(meshsim::formatRecord(r, 256), "12 3 recv 0x0005 0 -");
  r.event = meshsim::Record::Event::Bad;
  r.type = 0x4004;
  r.len = 10485769;
  // A bad header's record ends after the length, without even the dash of an empty body. This
  // length is one above the largest body.
  EXPECT_EQ(meshsim::formatRecord(r, 256), "12 3 bad 0x4004 10485769");
}

}  // namespace
