#pragma once
// The ordering and repair state of one sequenced data stream. It is fed the
// stream's packets and the expiries of its repair timer, and tells its Sink
// what to do: deliver bytes in order, ask the server for a number, arm the
// repair timer, count. It owns no socket, no timer and logs nothing, so its
// cases run without a network.
//
// Sequence numbers run modulo 6000 and compare within a window of 3000
// (seqBefore). "Stream order" starts at NextSeq and wraps from 5999 to 0.
//
// By default a gap is repaired on a timer of whole seconds (DataRetryTime).
// With fast repair on, the stream learns how long its peers take to fill a
// gap and how long the server takes to answer, the way TCP sizes its
// retransmission timeout, and asks the server after milliseconds instead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

/// The payload bytes that a channel's streams hold ahead of order, and
/// their bound: a flood of packets ahead of a gap may not take memory
/// without limit.
struct HeldBytes {
  static constexpr std::size_t kDefaultLimit = std::size_t{64} * 1024 * 1024;
  explicit HeldBytes(std::size_t limitBytes = kDefaultLimit) : limit(limitBytes) {}
  std::size_t limit;
  std::size_t used = 0;
};

class DataStream {
 public:
  /// What the stream asks of its channel.
  class Sink {
   public:
    virtual ~Sink() = default;
    /// In-order stream bytes (they may continue a message of the previous
    /// packet). False when the stream must stop at once: its channel closed
    /// during the delivery.
    virtual bool deliver(const unsigned char* data, std::size_t n) = 0;
    /// Ask the server for the packet with this number.
    virtual void request(uint32_t seq) = 0;
    /// Arm the repair timer; at expiry the channel calls onRetryTimer(from, to).
    virtual void armRetry(std::chrono::seconds delay, uint32_t from, uint32_t to) = 0;
    /// Fast repair only: arm the repair timer in place of any armed before;
    /// at expiry the channel calls onRepairTimer(round, now). A stream
    /// without fast repair never asks for it.
    virtual void armRepair(std::chrono::milliseconds /*delay*/, uint32_t /*round*/) {}
    /// A packet was accepted for this stream (duplicates and late ones too).
    virtual void accepted() = 0;
    /// A late or duplicate packet: count it on LatePackRate.
    virtual void late() = 0;
    /// A number was found missing and queued for repair.
    virtual void queuedForRepair(uint32_t seq) = 0;
    /// A packet ahead of order was not held: the held bytes are at their
    /// bound. Said once per gap.
    virtual void notHeld(uint32_t seq, std::size_t size, std::size_t heldBytes) = 0;
    /// The first packet after the start is shorter than the start offset:
    /// the stream cannot go on, the channel closes.
    virtual void protocolFailure(std::size_t payloadSize, uint32_t offset) = 0;
    /// The highest number seen lies half the number space (kSeqWindow) or
    /// more past NextSeq: from here on a new number and an old copy look
    /// alike, so the stream cannot be placed any more. The packet is not
    /// held; the channel closes.
    virtual void numbersAmbiguous(uint32_t nextSeq, uint32_t maxSeq) = 0;
  };

  using Held = std::pair<std::shared_ptr<unsigned char[]>, std::size_t>;
  using Clock = std::chrono::steady_clock;

  /// A smoothed duration and its variation, kept as TCP keeps its round
  /// trip time: the first sample R sets the mean to R and the deviation to
  /// R/2; each later one moves the deviation a quarter and the mean an
  /// eighth of the way. A stream fills many gaps within one fill time, and
  /// samples so close together vary together, so the variation used is, as
  /// TCP stacks keep it with a sample per segment, the largest deviation of
  /// a round (a span of the timeout, smoothed + 4 * variation): it rises with the deviation at once and
  /// comes down a quarter of the way to the last round's largest at most
  /// once a round.
  struct Estimate {
    std::chrono::microseconds smoothed{0};
    std::chrono::microseconds deviation{0};
    std::chrono::microseconds variation{0};
    bool sampled = false;
    /// The largest deviation of the round under way, and when it began.
    std::chrono::microseconds roundMax{0};
    Clock::time_point roundStart;
    void sample(std::chrono::microseconds r, Clock::time_point now);
    /// smoothed + 4 * variation within [floor, ceiling]; first before any
    /// sample (also within the ceiling).
    std::chrono::microseconds timeout(std::chrono::microseconds first, std::chrono::microseconds floor,
                                      std::chrono::microseconds ceiling) const;
  };

  /// A number found missing while fast repair is on.
  struct Gap {
    /// When a later packet showed it missing.
    Clock::time_point found;
    /// When it is to be asked of the server: before its first request
    /// `found` plus the wait in use at each expiry, then its re-ask time.
    Clock::time_point due;
    /// When it was last asked.
    Clock::time_point asked;
    /// How often it has been asked.
    uint32_t asks = 0;
    /// Its arrival times a fill (false: it came and was not held).
    bool timed = true;
  };

  /// Repair requests sent at each repair timer expiry.
  static constexpr std::size_t kRequestsPerExpiry = 3;
  static constexpr uint32_t kMaxRetrySeconds = 5;
  /// Fast repair: the wait before the first fill has been timed, its
  /// floor, the server's re-ask time before its first answer and its floor,
  /// and the numbers asked at one expiry at most.
  static constexpr std::chrono::milliseconds kFirstRepairWait{100};
  static constexpr std::chrono::milliseconds kMinRepairWait{10};
  static constexpr std::chrono::milliseconds kFirstReaskTime{1000};
  static constexpr std::chrono::milliseconds kMinReaskTime{20};
  static constexpr std::size_t kFastRequestsPerExpiry = 64;

  /// A stream begun by its start packet seq; offset: payload bytes to skip in
  /// the packet after it. held: the channel's count of held bytes.
  DataStream(uint32_t seq, uint32_t offset, HeldBytes& held);
  /// Gives the held payloads' bytes back to the channel's count.
  ~DataStream();
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  /// A packet of the stream that is not a start packet, at now, from the
  /// server or from a peer; payload: the bytes after the 6-byte packet head.
  /// Numbers outside 0 to 5999 are ignored. With fast repair on the arrival
  /// times a fill or an answer.
  void onPacket(uint32_t seq, const unsigned char* payload, std::size_t n, Sink& sink, Clock::time_point now,
                bool fromServer);
  /// The repair timer armed with (from, to) has expired.
  void onRetryTimer(uint32_t from, uint32_t to, Sink& sink);
  /// Fast repair: the timer armed with round has expired at now. Every
  /// number whose wait is over is asked, in stream order, up to
  /// kFastRequestsPerExpiry; a round armed over since does nothing.
  void onRepairTimer(uint32_t round, Clock::time_point now, Sink& sink);
  /// Asks for queued numbers: all, the first three in stream order; else the
  /// first in stream order beyond lastRequested.
  void requestMissing(bool all, Sink& sink);

  /// The repair delay in seconds, 1 to 5: longer while late packets abound.
  uint32_t DataRetryTime() const;
  /// Turns fast repair on; before the first packet after the start.
  void enableFastRepair() { fastRepair_ = true; }
  bool fastRepair() const { return fastRepair_; }
  /// The wait before a missing number is asked of the server: DataRetryTime
  /// seconds, or with fast repair the learned wait.
  std::chrono::milliseconds repairWait() const;
  /// Fast repair: the wait before a number asked is asked again.
  std::chrono::milliseconds reaskTime() const;
  /// A packet at or past NextSeq has been seen and NextSeq not yet delivered.
  bool inGap() const;

  /// Sequence number to deliver next.
  uint32_t NextSeq;
  /// The repair timer is armed.
  bool retryActive = false;
  /// Highest number received, from the server or from a peer, in stream order.
  uint32_t MaxSeq;
  /// Payload bytes to skip in the next in-order packet.
  uint32_t startOffset;
  /// Rate slot: late or duplicate packets per second.
  uint32_t LatePackRate = 0;
  /// Payloads received ahead of NextSeq.
  std::map<uint32_t, Held> pending;
  /// Numbers to ask the server for (kept until their packet arrives).
  std::set<uint32_t> missing;
  /// High-water mark of what was delivered or asked for.
  uint32_t lastRequested;
  /// The bound was reported for the current gap.
  bool notHeldReported = false;
  /// Fast repair: how long a gap takes to fill before the server's answer,
  /// and how long the server takes to answer a number asked once.
  Estimate gapFill;
  Estimate serverAnswer;
  /// Fast repair: the numbers found missing and not yet arrived.
  std::map<uint32_t, Gap> gaps;

 private:
  void hold(uint32_t seq, const unsigned char* payload, std::size_t n, Sink& sink);
  void queue(uint32_t seq, Sink& sink);
  void ask(uint32_t seq, Sink& sink);
  /// Distance from NextSeq in stream order.
  uint32_t streamDistance(uint32_t seq) const;
  /// Fast repair: times the arrival of seq if it was found missing.
  void arrived(uint32_t seq, Clock::time_point now, bool fromServer);
  /// Fast repair: the numbers from `from` up to before `to` are missing.
  void found(uint32_t from, uint32_t to, Clock::time_point now);
  /// Fast repair: the timer is armed for due at the latest.
  void armBy(Clock::time_point due, Clock::time_point now, Sink& sink);
  std::chrono::microseconds ceiling() const;

  HeldBytes& held_;
  bool fastRepair_ = false;
  /// Fast repair: the armed timer's round and expiry.
  uint32_t repairRound_ = 0;
  bool repairArmed_ = false;
  Clock::time_point repairAt_;
};
