#pragma once
// The one logging facade of the library. Every line goes to the root logger
// of the configured backend with the calling function's full signature, its
// source file and line as location information.
#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "log/LogRateLimiter.h"

namespace vlog {

enum class Level { Fatal, Warn, Info, Debug };

/// Configures the backend from a properties file; a file that cannot be read
/// leaves the backend unconfigured (the backend reports it on its own).
void configure(const char* path);

/// True when a record of this level would be written (or captured).
bool enabled(Level level);

/// Writes one record.
void write(Level level, const std::string& message, const char* file, int line, const char* function);

/// Test seam: every record is also handed to this hook (empty to remove it).
using CaptureHook = std::function<void(Level, const std::string&)>;
void setCaptureHook(CaptureHook hook);

namespace detail {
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
