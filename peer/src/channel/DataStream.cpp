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

bool DataStream::inGap() const { return !seqBefore(MaxSeq, NextSeq); }

uint32_t DataStream::streamDistance(uint32_t seq) const { return (seq + kSeqModulus - NextSeq) % kSeqModulus; }

void DataStream::onPacket(uint32_t seq, const unsigned char* payload, std::size_t n, Sink& sink) {
  if (seq >= kSeqModulus) return;
  missing.erase(seq);
  // Packets from peers raise the high mark too: a client fed only by its
  // peers must still find the numbers lost between them.
  const bool raises = seqBefore(MaxSeq, seq);
  if (raises) MaxSeq = seq;
  // The high mark raised kSeqWindow or more past NextSeq: from there on a
  // new number reads as late and an old copy as new.
  if (raises && streamDistance(seq) >= kSeqWindow) {
    sink.numbersAmbiguous(NextSeq, seq);
    return;
  }
  // A repaired or older packet: the next queued number is asked for.
  if (!missing.empty() && !seqBefore(lastRequested, seq)) requestMissing(false, sink);
  sink.accepted();

  if (seqBefore(seq, NextSeq)) {
    sink.late();
    return;
  }
  if (seq != NextSeq) {
    hold(seq, payload, n, sink);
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
