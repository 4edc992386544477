#include "log/Log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vlog {
namespace detail {
std::atomic<unsigned> levels{kLevelsUnread};
}  // namespace detail

namespace {

// The hook is installed by tests from their own thread while the I/O thread
// logs, so it is guarded; production never installs one.
std::mutex hookMutex;
std::shared_ptr<CaptureHook> hook;
std::atomic<bool> hookSet{false};

constexpr Level kLevels[] = {Level::Fatal, Level::Warn, Level::Info, Level::Debug};

unsigned bit(Level level) { return 1u << static_cast<unsigned>(level); }

// Configurations, refreshes and hooks come from any thread: the cached
// levels are written under this lock, so the last writer saw the last
// change (the readers take no lock).
std::mutex levelsMutex;

void storeLevels() {
  const bool capturing = hookSet.load(std::memory_order_relaxed);
  unsigned on = 0;
  for (Level level : kLevels) {
    const bool written = detail::backendEnabled(level);
    if (written) on |= bit(level) << detail::kBackendShift;
    if (written || capturing) on |= bit(level);
  }
  detail::levels.store(on, std::memory_order_relaxed);
}

}  // namespace

void configure(const char* path) {
  std::lock_guard<std::mutex> lock(levelsMutex);
  detail::backendConfigure(path);
  storeLevels();
}

void refreshLevels() {
  std::lock_guard<std::mutex> lock(levelsMutex);
  storeLevels();
}

bool detail::enabledFirstTime(Level level) {
  refreshLevels();
  return (levels.load(std::memory_order_relaxed) & bit(level)) != 0;
}

void write(Level level, const std::string& message, const char* file, int line, const char* function) {
  if (hookSet.load(std::memory_order_relaxed)) {
    std::shared_ptr<CaptureHook> h;
    {
      std::lock_guard<std::mutex> lock(hookMutex);
      h = hook;
    }
    if (h && *h) (*h)(level, message);
  }
  unsigned on = detail::levels.load(std::memory_order_relaxed);
  if ((on & detail::kLevelsUnread) != 0) {
    refreshLevels();
    on = detail::levels.load(std::memory_order_relaxed);
  }
  if ((on & (bit(level) << detail::kBackendShift)) != 0) detail::backendWrite(level, message, file, line, function);
}

void setCaptureHook(CaptureHook h) {
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    if (h) {
      hook = std::make_shared<CaptureHook>(std::move(h));
      hookSet = true;
    } else {
      hook.reset();
      hookSet = false;
    }
  }
  refreshLevels();
}

}  // namespace vlog
