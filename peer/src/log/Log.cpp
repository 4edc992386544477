#include "log/Log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vlog {
namespace {

// The hook is installed by tests from their own thread while the I/O thread
// logs, so it is guarded; production never installs one.
std::mutex hookMutex;
std::shared_ptr<CaptureHook> hook;
std::atomic<bool> hookSet{false};

}  // namespace

void configure(const char* path) { detail::backendConfigure(path); }

bool enabled(Level level) { return hookSet.load(std::memory_order_relaxed) || detail::backendEnabled(level); }

void write(Level level, const std::string& message, const char* file, int line, const char* function) {
  if (hookSet.load(std::memory_order_relaxed)) {
    std::shared_ptr<CaptureHook> h;
    {
      std::lock_guard<std::mutex> lock(hookMutex);
      h = hook;
    }
    if (h && *h) (*h)(level, message);
  }
  if (detail::backendEnabled(level)) detail::backendWrite(level, message, file, line, function);
}

void setCaptureHook(CaptureHook h) {
  std::lock_guard<std::mutex> lock(hookMutex);
  if (h) {
    hook = std::make_shared<CaptureHook>(std::move(h));
    hookSet = true;
  } else {
    hook.reset();
    hookSet = false;
  }
}

}  // namespace vlog
