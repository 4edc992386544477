#include "channel/DataStream.h"

#include <algorithm>
#include <cstring>

#include "wire/S2PCodec.h"

DataStream::DataStream(uint32_t seq, uint32_t offset, HeldBytes& held)
    : NextSeq(seqNext(seq % kSeqModulus)),
      MaxSeq(seq % kSeqModulus),
      startOffset(offset),
      lastRequested(seq % kSeqModulus),
      held_(held) {}

DataStream::~DataStream() {
  for (const auto& entry : pending) held_.used -= entry.second.second;
}

uint32_t DataStream::DataRetryTime() const { return std::min(LatePackRate / 8 + 1, kMaxRetrySeconds); }

void DataStream::Estimate::sample(std::chrono::microseconds r, Clock::time_point now) {
  if (r.count() < 0) r = std::chrono::microseconds(0);
  if (!sampled) {
    smoothed = r;
    deviation = variation = roundMax = r / 2;
    sampled = true;
    roundStart = now;
    return;
  }
  if (now - roundStart >= smoothed + 4 * variation) {
    // A round (the timeout this estimate gives) has passed: the variation
    // comes down toward its largest deviation. A round shorter than the
    // timeout would let the variation fall while gaps found under it still
    // wait, and fills bunched near zero would bring it down to the floor.
    if (roundMax < variation) variation -= (variation - roundMax) / 4;
    roundMax = std::chrono::microseconds(0);
    roundStart = now;
  }
  // The deviation first, against the mean before this sample.
  const std::chrono::microseconds off = smoothed > r ? smoothed - r : r - smoothed;
  deviation += (off - deviation) / 4;
  smoothed += (r - smoothed) / 8;
  roundMax = std::max(roundMax, deviation);
  variation = std::max(variation, roundMax);
}

std::chrono::microseconds DataStream::Estimate::timeout(std::chrono::microseconds first,
                                                        std::chrono::microseconds floor,
                                                        std::chrono::microseconds ceiling) const {
  if (!sampled) return std::min(first, ceiling);
  return std::min(std::max(smoothed + 4 * variation, floor), ceiling);
}

std::chrono::microseconds DataStream::ceiling() const { return std::chrono::seconds(DataRetryTime()); }

std::chrono::milliseconds DataStream::repairWait() const {
  if (!fastRepair_) return std::chrono::seconds(DataRetryTime());
  return std::chrono::ceil<std::chrono::milliseconds>(gapFill.timeout(kFirstRepairWait, kMinRepairWait, ceiling()));
}

std::chrono::milliseconds DataStream::reaskTime() const {
  return std::chrono::ceil<std::chrono::milliseconds>(
      serverAnswer.timeout(kFirstReaskTime, kMinReaskTime, ceiling()));
}

bool DataStream::inGap() const { return !seqBefore(MaxSeq, NextSeq); }

uint32_t DataStream::streamDistance(uint32_t seq) const { return (seq + kSeqModulus - NextSeq) % kSeqModulus; }

void DataStream::onPacket(uint32_t seq, const unsigned char* payload, std::size_t n, Sink& sink,
                          Clock::time_point now, bool fromServer) {
  if (seq >= kSeqModulus) return;
  if (fastRepair_) arrived(seq, now, fromServer);
  missing.erase(seq);
  // Packets from peers raise the high mark too: a client fed only by its
  // peers must still find the numbers lost between them.
  const bool raises = seqBefore(MaxSeq, seq);
  const uint32_t before = MaxSeq;
  if (raises) MaxSeq = seq;
  // The high mark raised kSeqWindow or more past NextSeq: from there on a
  // new number reads as late and an old copy as new.
  if (raises && streamDistance(seq) >= kSeqWindow) {
    sink.numbersAmbiguous(NextSeq, seq);
    return;
  }
  bool newGap = false;
  if (raises && fastRepair_ && seq != seqNext(before)) {
    found(seqNext(before), seq, now);
    newGap = true;
  }
  // A repaired or older packet: the next queued number is asked for. Fast
  // repair asks only at the timer's expiries, each number at its own time.
  if (!fastRepair_ && !missing.empty() && !seqBefore(lastRequested, seq)) requestMissing(false, sink);
  sink.accepted();

  if (seqBefore(seq, NextSeq)) {
    sink.late();
    return;
  }
  if (seq != NextSeq) {
    hold(seq, payload, n, sink);
    if (fastRepair_) {
      if (pending.count(seq) == 0 && gaps.count(seq) == 0) {
        // Not held: it is asked for like a lost one, and its next copy
        // times nothing.
        Gap gap;
        gap.found = now;
        gap.timed = false;
        gaps.emplace(seq, gap);
        newGap = true;
      }
      if (newGap) armBy(now + repairWait(), now, sink);
      return;
    }
    if (!retryActive) {
      retryActive = true;
      sink.armRetry(std::chrono::seconds(DataRetryTime()), NextSeq, MaxSeq);
    }
    return;
  }

  NextSeq = seqNext(seq);
  if (n < startOffset) {
    sink.protocolFailure(n, startOffset);
    return;
  }
  const uint32_t skip = startOffset;
  startOffset = 0;
  if (!sink.deliver(payload + skip, n - skip)) return;
  for (auto it = pending.find(NextSeq); it != pending.end(); it = pending.find(NextSeq)) {
    // Taken out first: the bytes live in `next` while they are delivered.
    const Held next = std::move(it->second);
    pending.erase(it);
    held_.used -= next.second;
    NextSeq = seqNext(NextSeq);
    if (!sink.deliver(next.first.get(), next.second)) return;
  }
  const uint32_t delivered = seqPrev(NextSeq);
  if (seqBefore(lastRequested, delivered)) lastRequested = delivered;
  if (!inGap()) notHeldReported = false;
}

void DataStream::hold(uint32_t seq, const unsigned char* payload, std::size_t n, Sink& sink) {
  if (pending.count(seq) != 0) return;
  if (n > held_.limit - held_.used) {
    // Not kept: the repair timer will find the number missing and ask the
    // server for it again.
    if (!notHeldReported) {
      notHeldReported = true;
      sink.notHeld(seq, n, held_.used);
    }
    return;
  }
  std::shared_ptr<unsigned char[]> copy;
  if (n > 0) {
    copy.reset(new unsigned char[n]);
    std::memcpy(copy.get(), payload, n);
  }
  pending.emplace(seq, Held(std::move(copy), n));
  held_.used += n;
}

void DataStream::onRetryTimer(uint32_t from, uint32_t to, Sink& sink) {
  retryActive = false;
  // Everything received so far has been delivered: the gap has closed.
  if (!inGap()) return;
  if (!seqBefore(NextSeq, to)) {
    from = NextSeq;
  } else {
    if (seqBefore(from, NextSeq)) from = NextSeq;
    for (; from != to && seqBefore(from, to); from = seqNext(from))
      if (pending.count(from) == 0) queue(from, sink);
    // to was received; it is missing only when the bound kept it from being
    // held.
    if (from == to && pending.count(to) == 0) queue(to, sink);
  }
  requestMissing(true, sink);
  if (seqBefore(from, MaxSeq)) {
    retryActive = true;
    sink.armRetry(std::chrono::seconds(DataRetryTime()), from, MaxSeq);
  }
}

void DataStream::queue(uint32_t seq, Sink& sink) {
  if (missing.insert(seq).second) sink.queuedForRepair(seq);
}

void DataStream::ask(uint32_t seq, Sink& sink) {
  sink.request(seq);
  if (seqBefore(lastRequested, seq)) lastRequested = seq;
}

void DataStream::requestMissing(bool all, Sink& sink) {
  if (missing.empty()) return;
  // `missing` is in numeric order; stream order begins at NextSeq and wraps
  // past 5999, so a number just before the wrap is asked for before 0.
  if (all) {
    auto it = missing.lower_bound(NextSeq);
    const std::size_t n = std::min(kRequestsPerExpiry, missing.size());
    for (std::size_t i = 0; i < n; ++i, ++it) {
      if (it == missing.end()) it = missing.begin();
      ask(*it, sink);
    }
    return;
  }
  const uint32_t start = seqBefore(lastRequested, NextSeq) ? NextSeq : seqNext(lastRequested);
  auto it = missing.lower_bound(start);
  if (it == missing.end()) it = missing.begin();
  const uint32_t candidate = *it;
  if (streamDistance(candidate) >= streamDistance(start) && seqBefore(lastRequested, candidate)) ask(candidate, sink);
}

// ---- fast repair -------------------------------------------------------------

void DataStream::arrived(uint32_t seq, Clock::time_point now, bool fromServer) {
  auto it = gaps.find(seq);
  // Not found missing, or already here: a duplicate or a late copy times
  // nothing.
  if (it == gaps.end()) return;
  const Gap& gap = it->second;
  if (fromServer && gap.asks > 0) {
    // The server's answer times the server, not the peers. An answer to a
    // number asked more than once cannot tell which request it answers.
    if (gap.asks == 1)
      serverAnswer.sample(std::chrono::duration_cast<std::chrono::microseconds>(now - gap.asked), now);
  } else if (gap.timed) {
    // Filled by a peer (also after the number was asked), or by the
    // server's own copy of the stream.
    gapFill.sample(std::chrono::duration_cast<std::chrono::microseconds>(now - gap.found), now);
  }
  gaps.erase(it);
}

void DataStream::found(uint32_t from, uint32_t to, Clock::time_point now) {
  Gap gap;
  gap.found = now;
  for (uint32_t seq = from; seq != to; seq = seqNext(seq))
    if (pending.count(seq) == 0) gaps.emplace(seq, gap);
}

void DataStream::armBy(Clock::time_point due, Clock::time_point now, Sink& sink) {
  if (repairArmed_ && repairAt_ <= due) return;
  repairArmed_ = true;
  repairAt_ = due;
  ++repairRound_;
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  sink.armRepair(std::max(delay, std::chrono::milliseconds(0)), repairRound_);
}

void DataStream::onRepairTimer(uint32_t round, Clock::time_point now, Sink& sink) {
  if (!fastRepair_ || !repairArmed_ || round != repairRound_) return;
  repairArmed_ = false;
  std::size_t asked = 0;
  bool left = false;
  Clock::time_point next = Clock::time_point::max();
  const std::chrono::microseconds wait = repairWait();
  const std::chrono::microseconds reask = reaskTime();
  const std::chrono::microseconds most = ceiling();
  auto visit = [&](uint32_t seq, Gap& gap) {
    // A number not asked yet waits the wait in use now, not the one of when
    // it was found: fills timed since may have moved it.
    if (gap.asks == 0) gap.due = gap.found + wait;
    if (gap.due <= now && asked < kFastRequestsPerExpiry) {
      queue(seq, sink);
      ask(seq, sink);
      ++asked;
      ++gap.asks;
      gap.asked = now;
      // Asked again after the re-ask time, twice that the next time, and
      // so on up to the ceiling: a server that does not answer is not
      // flooded.
      std::chrono::microseconds again = reask;
      for (uint32_t i = 1; i < gap.asks && again < most; ++i) again = std::min(2 * again, most);
      gap.due = now + again;
    }
    left = true;
    if (gap.due < next) next = gap.due;
  };
  // Stream order: from NextSeq to 5999, then from 0.
  const auto split = gaps.lower_bound(NextSeq);
  for (auto it = split; it != gaps.end(); ++it) visit(it->first, it->second);
  for (auto it = gaps.begin(); it != split; ++it) visit(it->first, it->second);
  if (!left) return;
  // More were due than one expiry asks: the rest after the floor.
  if (next <= now) next = now + kMinRepairWait;
  armBy(next, now, sink);
}
