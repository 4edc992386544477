#pragma once
// The one logging facade of the library. Every line goes to the root logger
// of the configured backend with the calling function's full signature, its
// source file and line as location information.
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "log/LogRateLimiter.h"

namespace vlog {

enum class Level { Fatal, Warn, Info, Debug };

/// Configures the backend from a properties file; a file that cannot be read
/// leaves the backend unconfigured (the backend reports it on its own).
/// The levels that enabled answers from are refreshed here.
void configure(const char* path);

/// Reads anew which levels the backend writes. configure does it; whatever
/// else changes a backend's levels (its own API, a reload) must call it.
void refreshLevels();

namespace detail {
/// Which levels are on: a bit per Level (the backend writes it, or a
/// capture hook is installed), and above them, from kBackendShift, the bits
/// of the levels the backend writes; kLevelsUnread until first read from
/// the backend (an unconfigured backend has levels of its own).
constexpr unsigned kBackendShift = 8;
constexpr unsigned kLevelsUnread = 1u << 31;
extern std::atomic<unsigned> levels;
bool enabledFirstTime(Level level);
}  // namespace detail

/// True when a record of this level would be written (or captured). Called
/// before every record is formatted, also for the DEBUG lines of each
/// datagram: one relaxed load, no look-up and no lock.
inline bool enabled(Level level) {
  const unsigned on = detail::levels.load(std::memory_order_relaxed);
  if ((on & ((1u << static_cast<unsigned>(level)) | detail::kLevelsUnread)) == 0) return false;
  return (on & detail::kLevelsUnread) == 0 || detail::enabledFirstTime(level);
}

/// Writes one record.
void write(Level level, const std::string& message, const char* file, int line, const char* function);

/// Test seam: every record is also handed to this hook (empty to remove it).
using CaptureHook = std::function<void(Level, const std::string&)>;
void setCaptureHook(CaptureHook hook);

namespace detail {
/// Asks the backend itself (its look-up, its lock), as refreshLevels does.
bool backendEnabled(Level level);
void backendWrite(Level level, const std::string& message, const char* file, int line, const char* function);
void backendConfigure(const char* path);
}  // namespace detail

}  // namespace vlog

#if defined(__GNUC__)
#define VLOG_FUNCTION __PRETTY_FUNCTION__
#else
#define VLOG_FUNCTION __FUNCSIG__
#endif

#define VLOG_AT(level, expr)                                                   \
  do {                                                                         \
    if (::vlog::enabled(level)) {                                              \
      std::ostringstream vlogStream_;                                          \
      vlogStream_ << expr;                                                     \
      ::vlog::write(level, vlogStream_.str(), __FILE__, __LINE__, VLOG_FUNCTION); \
    }                                                                          \
  } while (0)

// The same, limited per call site (LogRateLimiter): for lines that can come
// once per received datagram. Up to the burst the lines are the plain ones.
#define VLOG_LIMITED_AT(level, expr)                                                            \
  do {                                                                                          \
    if (::vlog::enabled(level)) {                                                               \
      static ::vlog::LogRateLimiter vlogLimiter_;                                               \
      const ::vlog::LogRateLimiter::Verdict vlogVerdict_ =                                      \
          vlogLimiter_.admit(::vlog::LogRateLimiter::Clock::now());                             \
      if (vlogVerdict_.write) {                                                                 \
        std::ostringstream vlogStream_;                                                         \
        vlogStream_ << expr;                                                                    \
        const std::string vlogLine_ = vlogStream_.str();                                        \
        if (vlogVerdict_.leftOut > 0)                                                           \
          ::vlog::write(level, ::vlog::leftOutLine(vlogLine_, vlogVerdict_.leftOut), __FILE__, \
                        __LINE__, VLOG_FUNCTION);                                               \
        ::vlog::write(level, vlogLine_, __FILE__, __LINE__, VLOG_FUNCTION);                     \
      }                                                                                         \
    }                                                                                           \
  } while (0)

#define LOG_FATAL(expr) VLOG_AT(::vlog::Level::Fatal, expr)
#define LOG_WARN(expr) VLOG_AT(::vlog::Level::Warn, expr)
#define LOG_INFO(expr) VLOG_AT(::vlog::Level::Info, expr)
#define LOG_DEBUG(expr) VLOG_AT(::vlog::Level::Debug, expr)
#define LOG_WARN_LIMITED(expr) VLOG_LIMITED_AT(::vlog::Level::Warn, expr)
#define LOG_DEBUG_LIMITED(expr) VLOG_LIMITED_AT(::vlog::Level::Debug, expr)
