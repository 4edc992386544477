#pragma once
// Turns byte (or event) counts into per-second rates: once a second every
// registered slot receives the average over the last five seconds. Its owner
// keeps it alive past every object that holds a slot; its ticks are the
// seconds the peer protocol counts in.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

class RateCounter {
 public:
  /// The counts of one registered rate; the rate itself is written to the
  /// key the slot is registered under.
  struct Slot {
    uint32_t current = 0;
    std::array<uint32_t, 4> history{};  // newest first
  };

  RateCounter() = default;
  ~RateCounter() = default;
  RateCounter(const RateCounter&) = delete;
  RateCounter& operator=(const RateCounter&) = delete;

  /// Registers a slot: every tick writes its rate to *key. A key already
  /// registered keeps its counts.
  void add(uint32_t* key);
  void remove(uint32_t* key);
  /// Adds n to the slot's current interval; unknown keys are ignored.
  void count(uint32_t* key, uint32_t n);

  /// The period of the tick.
  static constexpr std::chrono::seconds kPeriod{1};

  /// Arms the tick on io (no effect when already ticking). Only tests give
  /// another period than the one second the rates are counted in.
  void start(asio::io_context& io, std::chrono::steady_clock::duration period = kPeriod);
  /// Cancels the tick and forgets every slot.
  void stop();

  /// One tick: advance the clock, publish every slot's rate, run the tick
  /// listener.
  void tick();
  /// Run at the end of every tick, on the thread that ticks (empty: none).
  void setTickListener(std::function<void()> listener) { tickCallback_ = std::move(listener); }

  /// The ticks counted so far.
  uint32_t seconds() const { return seconds_; }
  bool isTicking() const { return static_cast<bool>(timer_); }
  std::size_t slotCount() const { return slots_.size(); }
  bool hasSlot(const uint32_t* key) const { return slots_.count(key) != 0; }
  /// What the slot's current interval has counted (0 for an unknown key).
  uint32_t currentCount(const uint32_t* key) const;

 private:
  void arm();
  void handleTick(const std::shared_ptr<asio::steady_timer>& timer, const std::error_code& ec);

  // Transparent order: a slot is looked up by a const key as well.
  std::map<uint32_t*, Slot, std::less<>> slots_;
  uint32_t seconds_ = 0;
  std::shared_ptr<asio::steady_timer> timer_;
  std::function<void()> tickCallback_;
  std::chrono::steady_clock::duration period_ = kPeriod;
};
