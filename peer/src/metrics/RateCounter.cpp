/*
 * Counts gather in a slot's current interval; each tick writes the five-interval mean through the
 * key pointer, then the timer is armed again until stop(). A key must therefore point to live
 * memory until removed. Nothing locks, so calls and ticks belong on one thread.
 */
#include "metrics/RateCounter.h"

void RateCounter::add(uint32_t* key) { slots_.emplace(key, Slot{}); }

void RateCounter::remove(uint32_t* key) { slots_.erase(key); }

void RateCounter::count(uint32_t* key, uint32_t n) {
  auto it = slots_.find(key);
  if (it != slots_.end()) it->second.current += n;
}

uint32_t RateCounter::currentCount(const uint32_t* key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? 0 : it->second.current;
}

void RateCounter::start(asio::io_context& io, std::chrono::steady_clock::duration period) {
  if (timer_) return;
  period_ = period;
  timer_ = std::make_shared<asio::steady_timer>(io);
  arm();
}

void RateCounter::stop() {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  slots_.clear();
}

void RateCounter::tick() {
  ++seconds_;
  for (auto& entry : slots_) {
    Slot& s = entry.second;
    // A lone 500 counted in one interval reads as 100 for five ticks, then 0.
    const uint32_t sum = s.current + s.history[0] + s.history[1] + s.history[2] + s.history[3];
    s.history[3] = s.history[2];
    s.history[2] = s.history[1];
    s.history[1] = s.history[0];
    s.history[0] = s.current;
    s.current = 0;
    *entry.first = sum / 5;
  }
  if (tickCallback_) tickCallback_();
}

void RateCounter::arm() {
  // The wait holds the timer it belongs to, so a stop that releases timer_
  // while the completion is queued leaves a valid object behind.
  std::shared_ptr<asio::steady_timer> timer = timer_;
  timer->expires_after(period_);
  timer->async_wait([this, timer](const std::error_code& ec) { handleTick(timer, ec); });
}

void RateCounter::handleTick(const std::shared_ptr<asio::steady_timer>& timer, const std::error_code& ec) {
  // A wait already expired when cancelled completes without error; comparing timers rejects it,
  // even after a restart.
  if (ec || !timer_ || timer_ != timer) return;
  tick();
  // The tick listener may have called stop(), leaving no timer to arm, or restarted, which armed
  // its own.
  if (timer_ == timer) arm();
}
