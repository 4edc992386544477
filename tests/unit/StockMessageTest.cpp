// Stock message framing: the header fields, the bounds of channel data and
// the split of deliveries into messages, without sockets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/StockMessage.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<unsigned char>(b));
  return out;
}

// Builds the eight header bytes, low byte first: two for the type, four for the length, two for
// the extra field. Type 9000 is 0x2328 and becomes 28 23. Nothing is checked, so tests can also
// build headers outside the bounds.
Bytes header(uint16_t type, uint32_t len, uint16_t extra = 0) {
  return bytes({type & 0xFF, type >> 8, static_cast<int>(len & 0xFF), static_cast<int>((len >> 8) & 0xFF),
                static_cast<int>((len >> 16) & 0xFF), static_cast<int>(len >> 24), extra & 0xFF, extra >> 8});
}

// The length is taken from the body, so the result is consistent. Tests that need an unfinished
// message join header() and a shorter body() themselves.
Bytes message(uint16_t type, const Bytes& body, uint16_t extra = 0) {
  Bytes out = header(type, static_cast<uint32_t>(body.size()), extra);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The range is half open: the byte at "to" is not included, so two slices that share a cut point
// rebuild the input.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// The left operand is taken by value, so joining leaves the original message unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes rise by 7 from the seed, modulo 256, so neighbours differ and a lost or shifted byte shows
// up in a comparison.
Bytes body(std::size_t n, int seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + static_cast<int>(i) * 7);
  return out;
}

// Records what a split finds: each message as its bytes, and the events in
// the order they came.
struct Recorder : StockSplitter::Sink {
  bool onMessage(const StockMessagePtr& m) override {
    // A message must reach the sink with its body complete.
    EXPECT_EQ(m->body.size(), m->len());
    messages.push_back(Bytes(m->header.begin(), m->header.end()) + m->body);
    events.push_back("msg " + std::to_string(m->type()));
    // False asks the splitter to stop. The message that reaches the limit is still recorded.
    return stopAfter == 0 || messages.size() < stopAfter;
  }
  void onPackEnd(uint32_t len) override { events.push_back("end " + std::to_string(len)); }
  void onPackStart(uint32_t len) override { events.push_back("start " + std::to_string(len)); }
  void onBadHeader(uint16_t type, uint32_t len) override {
    events.push_back("bad " + std::to_string(type) + " " + std::to_string(len));
  }
  std::vector<Bytes> messages;
  std::vector<std::string> events;
  // Zero means no limit.
  std::size_t stopAfter = 0;
};

// With continued set, the bytes belong to a running stream, and an unfinished end is kept for the
// next such call. Without it the delivery stands alone. The result is false after a bad header or
// when the sink stops.
bool feed(StockSplitter& s, const Bytes& data, bool continued, Recorder& r) {
  return s.split(data.data(), data.size(), continued, r);
}

// Both fields hold the largest values that pass: 0x2327 is 8999 and 0x00A00000 is 10485760. The
// last two bytes play no part in the validity check.
TEST(StockMessage, FieldsAreLittleEndianAndTheLastTwoBytesAreOpaque) {
  StockMessage m;
  const Bytes h = bytes({0x27, 0x23, 0x00, 0x00, 0xA0, 0x00, 0xFE, 0xFF});
  std::copy(h.begin(), h.end(), m.header.begin());
  EXPECT_EQ(m.type(), 8999);
  EXPECT_EQ(m.len(), 10485760u);
  EXPECT_TRUE(stockHeaderValid(m.header.data()));
}

// One delivery, either kind: what it produces and whether it is usable.
TEST(StockSplitter, SingleDeliveries) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Bytes> messages;
    std::vector<std::string> events;
    bool ok;
    std::size_t carried = 0;  // header bytes a continued delivery leaves for the next
  } cases[] = {
      {"empty body", bytes({1, 0, 0, 0, 0, 0, 0, 0}), {bytes({1, 0, 0, 0, 0, 0, 0, 0})}, {"msg 1"}, true},
      {"three-byte body", bytes({2, 0, 3, 0, 0, 0, 0, 0, 0x41, 0x42, 0x43}),
       {bytes({2, 0, 3, 0, 0, 0, 0, 0, 0x41, 0x42, 0x43})}, {"msg 2"}, true},
      {"opaque header bytes kept", message(5, body(4), 0xBEEF), {message(5, body(4), 0xBEEF)}, {"msg 5"}, true},
      {"largest type", header(8999, 0), {header(8999, 0)}, {"msg 8999"}, true},
      {"type over the bound", header(9000, 0), {}, {"bad 9000 0"}, false},
      {"len over the bound", header(1, 10485761), {}, {"bad 1 10485761"}, false},
      {"bad header ends the delivery",
       message(1, body(3)) + message(2, {}) + header(9000, 0) + message(3, body(2)),
       {message(1, body(3)), message(2, {})}, {"msg 1", "msg 2", "bad 9000 0"}, false},
      {"seven bytes", bytes({1, 0, 0, 0, 0, 0, 0}), {}, {}, true, 7},
  };
  for (const Case& c : cases) {
    // Whole messages must come out the same either way. The two kinds differ just in what happens
    // to an unfinished end.
    for (bool continued : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (continued ? " (continued)" : ""));
      StockSplitter s;
      Recorder r;
      EXPECT_EQ(feed(s, c.data, continued, r), c.ok);
      EXPECT_EQ(r.messages, c.messages);
      EXPECT_EQ(r.events, c.events);
      EXPECT_FALSE(s.partialMsg_);
      // The seven-byte row separates the two kinds: a continued delivery keeps all seven, one that
      // stands alone keeps none.
      EXPECT_EQ(s.partialHeaderLen_, continued ? c.carried : 0u);
    }
  }
}

// The body gets its full announced size as soon as the header is read, with three bytes at hand.
// Progress is therefore in partialLen_, and the body's size says nothing about how much has
// arrived.
TEST(StockSplitter, LargestLengthIsAcceptedAndItsBodySizedAtOnce) {
  StockSplitter s;
  Recorder r;
  EXPECT_TRUE(feed(s, header(7, 10485760) + body(3), true, r));
  ASSERT_TRUE(s.partialMsg_);
  EXPECT_EQ(s.partialMsg_->body.size(), 10485760u);
  EXPECT_EQ(s.partialLen_, 3u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"start 3"}));
}

// The first message has 8 header and 12 body bytes, so a cut at 13 leaves 5 body bytes now and 7
// for later. The end event carries the full length of 12 and comes before the message itself. The
// same delivery then goes on to the next message.
TEST(StockSplitter, BodySplitFiveAndSeven) {
  const Bytes split = message(4, body(12));
  const Bytes next = message(6, body(2, 9));
  StockSplitter s;
  Recorder r;
  EXPECT_TRUE(feed(s, slice(split, 0, 13), true, r));
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(s.partialLen_, 5u);
  EXPECT_TRUE(feed(s, slice(split, 13, split.size()) + next, true, r));
  EXPECT_EQ(r.messages, (std::vector<Bytes>{split, next}));
  EXPECT_EQ(r.events, (std::vector<std::string>{"start 5", "end 12", "msg 4", "msg 6"}));
  EXPECT_FALSE(s.partialMsg_);
  EXPECT_EQ(s.partialLen_, 0u);
}

// The first message is 12 bytes long, so the cuts at 13 and 19 leave one and seven header bytes of
// the second, the two extremes of a split header.
TEST(StockSplitter, HeaderStraddlingTwoContinuedDeliveries) {
  const Bytes first = message(1, body(4));
  const Bytes second = message(2, body(6));
  const Bytes stream = first + second;
  for (std::size_t cut : {first.size() + 1, first.size() + 7}) {
    SCOPED_TRACE(cut);
    StockSplitter s;
    Recorder r;
    EXPECT_TRUE(feed(s, slice(stream, 0, cut), true, r));
    EXPECT_EQ(s.partialHeaderLen_, cut - first.size());
    // A delivery that stands alone in between does not take the carried bytes.
    EXPECT_TRUE(feed(s, message(3, {}), false, r));
    EXPECT_EQ(s.partialHeaderLen_, cut - first.size());
    EXPECT_TRUE(feed(s, slice(stream, cut, stream.size()), true, r));
    // The message that stood alone comes out between the two halves, and the second is still put
    // together correctly.
    EXPECT_EQ(r.messages, (std::vector<Bytes>{first, message(3, {}), second}));
    EXPECT_EQ(s.pendingBytes(), 0u);
  }
}

// Bounds are checked once all eight bytes are there. The first three already hold the type 9001,
// yet that delivery is accepted; the next one fails, and the good message behind the header is not
// delivered.
TEST(StockSplitter, CarriedHeaderOutsideTheBoundsIsRejected) {
  const Bytes bad = header(9001, 0);
  StockSplitter s;
  Recorder r;
  EXPECT_TRUE(feed(s, slice(bad, 0, 3), true, r));
  EXPECT_FALSE(feed(s, slice(bad, 3, bad.size()) + message(1, {}), true, r));
  EXPECT_EQ(r.events, (std::vector<std::string>{"bad 9001 0"}));
}

// A stream's unfinished message has to survive a delivery that is not part of the stream. The cut
// at 10 leaves two body bytes pending, and they must still be there afterwards.
TEST(StockSplitter, DeliveryThatStandsAloneLeavesThePendingMessage) {
  const Bytes split = message(4, body(12));
  const Bytes raw = message(8, body(3)) + message(9, body(20));  // the second is cut short below
  StockSplitter s;
  Recorder r;
  EXPECT_TRUE(feed(s, slice(split, 0, 10), true, r));
  // Keeps the pointer so that the check below can tell the same object from an equal copy.
  const StockMessagePtr pending = s.partialMsg_;
  // Its own unfinished message (the 9) is dropped.
  EXPECT_TRUE(feed(s, slice(raw, 0, raw.size() - 5), false, r));
  EXPECT_EQ(r.messages, (std::vector<Bytes>{message(8, body(3))}));
  EXPECT_EQ(s.partialMsg_, pending);
  EXPECT_EQ(s.partialLen_, 2u);
  EXPECT_EQ(s.partialHeaderLen_, 0u);
  EXPECT_TRUE(feed(s, slice(split, 10, split.size()), true, r));
  EXPECT_EQ(r.messages, (std::vector<Bytes>{message(8, body(3)), split}));
  // The dropped message raises no start event, because nothing of it is kept.
  EXPECT_EQ(r.events, (std::vector<std::string>{"start 2", "msg 8", "end 12", "msg 4"}));
}

// Both messages are complete, so the false result comes from the sink and not from the data. The
// second must not be delivered.
TEST(StockSplitter, SinkStopsTheSplit) {
  StockSplitter s;
  Recorder r;
  r.stopAfter = 1;
  EXPECT_FALSE(feed(s, message(1, {}) + message(2, {}), false, r));
  EXPECT_EQ(r.events, (std::vector<std::string>{"msg 1"}));
}

// The stream is 95 bytes long. Splitting it at each position, both ends included, also covers an
// empty first or second delivery. The uncut run supplies the expected messages.
TEST(StockSplitter, EverySplitPointOfTwoContinuedDeliveries) {
  // Empty, short and longer bodies, then a message the stream ends inside.
  const Bytes stream = message(1, {}) + message(2, body(12)) + message(3, body(1, 5)) + message(4, {}, 0x0102) +
                       message(5, body(30, 3)) + header(6, 9) + body(4);
  StockSplitter whole;
  Recorder expected;
  ASSERT_TRUE(feed(whole, stream, true, expected));
  ASSERT_EQ(expected.messages.size(), 5u);
  // Confirms that the reference run ends where intended: 4 of the last message's 9 body bytes.
  ASSERT_EQ(whole.partialLen_, 4u);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    StockSplitter s;
    Recorder r;
    EXPECT_TRUE(feed(s, slice(stream, 0, cut), true, r));
    EXPECT_TRUE(feed(s, slice(stream, cut, stream.size()), true, r));
    // Only the messages are compared with the uncut run. The start and end events depend on where
    // the cut falls and so differ between runs.
    EXPECT_EQ(r.messages, expected.messages);
    ASSERT_TRUE(s.partialMsg_);
    EXPECT_EQ(s.partialLen_, 4u);
    EXPECT_EQ(s.partialMsg_->body.size(), 9u);
    EXPECT_EQ(s.partialHeaderLen_, 0u);
  }
}

}  // namespace
