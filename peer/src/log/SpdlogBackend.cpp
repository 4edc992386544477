// spdlog backend of the logging facade (Windows build), configured from the
// log4j keys of the properties file: the root logger's level and appenders,
// console, file, size-rolling and date-rolling files, PatternLayout.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log/Log.h"
#include "log/Log4jConfig.h"
#include "log/Log4jPattern.h"

namespace vlog {
namespace detail {
namespace {

#if defined(_WIN32)
const char kNewline[] = "\r\n";
#else
const char kNewline[] = "\n";
#endif

// The zero point of elapsed times: the static initialisation of this code, not the first
// configuration or the first record.
const std::chrono::system_clock::time_point kStartTime = std::chrono::system_clock::now();

// Undoes toSpdlog() for the four levels that one yields; a level it does not yield, such as err,
// reads as Debug.
Level fromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return Level::Fatal;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    default: break;
  }
  return Level::Debug;
}

spdlog::level::level_enum toSpdlog(Level level) {
  switch (level) {
    case Level::Fatal: return spdlog::level::critical;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: break;
  }
  return spdlog::level::debug;
}

// The least severe spdlog level that a log4j threshold lets through.
spdlog::level::level_enum sinkLevel(Log4jLevel threshold) {
  switch (threshold) {
    case Log4jLevel::All:
    case Log4jLevel::Trace:
    case Log4jLevel::Debug: return spdlog::level::debug;
    case Log4jLevel::Info: return spdlog::level::info;
    case Log4jLevel::Warn: return spdlog::level::warn;
    // toSpdlog() yields nothing between warn and critical, so an ERROR threshold passes the same
    // records as FATAL.
    case Log4jLevel::Error:
    case Log4jLevel::Fatal: return spdlog::level::critical;
    case Log4jLevel::Off: break;
  }
  return spdlog::level::off;
}

// Each distinct problem goes to standard error once per process.
void report(const std::string& text) {
  struct Reported {
    std::mutex mutex;
    std::set<std::string> texts;
  };
  static Reported* reported = new Reported;  // never destroyed, like the backend
  std::lock_guard<std::mutex> lock(reported->mutex);
  // insert() tells whether the text is new, so configuring again from the same file does not
  // repeat its warnings.
  if (!reported->texts.insert(text).second) return;
  std::fprintf(stderr, "log4j:WARN %s\n", text.c_str());
  std::fflush(stderr);
}

// Translates an spdlog record into a LogRecordView and lets the compiled pattern write it. The
// pattern is const, so clones share one instance instead of compiling it again.
class Log4jFormatter : public spdlog::formatter {
 public:
  explicit Log4jFormatter(const std::string& pattern) : pattern_(std::make_shared<Log4jPattern>(pattern, kNewline)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The payload is a view without a terminating null, while the record wants a std::string; this
    // copy must stay alive until pattern_->format() returns, since r.message points at it.
    const std::string message(msg.payload.data(), msg.payload.size());
    LogRecordView r;
    r.level = fromSpdlog(msg.level);
    r.message = &message;
    r.file = msg.source.filename ? msg.source.filename : "";
    r.line = msg.source.line;
    r.function = msg.source.funcname ? msg.source.funcname : "";
    char thread[24];
    std::snprintf(thread, sizeof thread, "0x%08lx", static_cast<unsigned long>(msg.thread_id));
    r.thread = thread;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    r.localTime = spdlog::details::os::localtime(seconds);
    r.millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000);
    // The remainder keeps the sign of the count, so a time before 1970 can give -250, which
    // becomes 750 here.
    if (r.millis < 0) r.millis += 1000;
    r.utcOffsetMinutes = spdlog::details::os::utc_minutes_offset(r.localTime);
    r.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time - kStartTime).count();
    std::string out;
    pattern_->format(r, out);
    // No line end is added: a record ends its line only if the pattern writes one.
    dest.append(out.data(), out.data() + out.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<Log4jFormatter>(*this); }

 private:
  std::shared_ptr<const Log4jPattern> pattern_;
};

// Leaves when untouched on failure; the file sink's constructor relies on that to keep the current
// time for a file that does not exist yet.
bool fileModified(const std::string& path, std::time_t& when) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  when = st.st_mtime;
  return true;
}

std::string formatDate(const Log4jDateFormat& format, std::time_t when) {
  const std::tm local = spdlog::details::os::localtime(when);
  std::string out;
  format.format(local, 0, spdlog::details::os::utc_minutes_offset(local), out);
  return out;
}

// FileAppender, RollingFileAppender and DailyRollingFileAppender: one file
// named File; the rolling kinds move it aside as log4j does (File.1 ...
// File.N by size, File + DatePattern when the date text changes).
class Log4jFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // When appending, the period comes from the file's last modification, so a file left over from
  // an earlier period is moved aside at the first record instead of mixing two periods. The time
  // has to be read before the file is opened and written to.
  explicit Log4jFileSink(const Log4jAppender& a) : appender_(a), datePattern_(a.datePattern) {
    std::time_t opened = std::time(nullptr);
    if (a.append) fileModified(a.file, opened);
    if (a.kind == Log4jAppender::Kind::DailyRollingFile) period_ = formatDate(datePattern_, opened);
    file_.open(a.file, !a.append);
    // Bytes already in an appended file count towards its size limit.
    size_ = file_.size();
  }

 protected:
  // base_sink calls this with its mutex held, so period_, size_ and file_ need no lock of their
  // own. Rolling by date comes before the write, rolling by size after it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (appender_.kind == Log4jAppender::Kind::DailyRollingFile) {
      // The record's own time decides, so nothing rolls while no records arrive. With the pattern
      // '.'HH, the first record after 14:00 finds .14 against a period of .13, and app.log moves
      // to app.log.13, the period its contents belong to.
      const std::string now = formatDate(datePattern_, std::chrono::system_clock::to_time_t(msg.time));
      if (now != period_) {
        moveAside(appender_.file + period_);
        period_ = now;
      }
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
    // Counted here because the file's size on disk leaves out bytes still in the stream's buffer.
    size_ += formatted.size();
    if (appender_.immediateFlush) file_.flush();
    // Checked after the write, so a record is not split between files and the file may pass the
    // limit by part of a record: with a limit of 100, 90 bytes plus a record of 20 make 110, and
    // then it rolls.
    if (appender_.kind == Log4jAppender::Kind::RollingFile && size_ >= appender_.maxFileSize) rollBySize();
  }

  void flush_() override { file_.flush(); }

 private:
  // The file is closed while it is renamed: Windows renames no open file.
  void moveAside(const std::string& target) {
    file_.close();
    // A rename on Windows fails when the target exists, so an older file of that name has to go
    // first.
    spdlog::details::os::remove_if_exists(target);
    spdlog::details::os::rename(appender_.file, target);
    file_.open(appender_.file, true);
    size_ = 0;
  }

  void rollBySize() {
    // With no backups to keep, the file is emptied in place and its contents are dropped.
    if (appender_.maxBackupIndex <= 0) {
      file_.close();
      file_.open(appender_.file, true);
      size_ = 0;
      return;
    }
    const std::string& base = appender_.file;
    spdlog::details::os::remove_if_exists(base + "." + std::to_string(appender_.maxBackupIndex));
    // Runs from the highest number down, so that each target name is already free. With three
    // backups .3 is deleted, .2 becomes .3, .1 becomes .2, and then the current file becomes .1.
    // Gaps in the numbering are skipped.
    for (int i = appender_.maxBackupIndex - 1; i >= 1; --i) {
      const std::string from = base + "." + std::to_string(i);
      if (spdlog::details::os::path_exists(from)) spdlog::details::os::rename(from, base + "." + std::to_string(i + 1));
    }
    moveAside(base + ".1");
  }

  // A copy, because the configuration it comes from is gone once backendConfigure() returns.
  Log4jAppender appender_;
  Log4jDateFormat datePattern_;
  std::string period_;
  spdlog::details::file_helper file_;
  uint64_t size_ = 0;
};

// The mutex guards the logger pointer only; the mask is atomic so that backendEnabled() can test
// it without a lock.
struct Backend {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;  // null while unconfigured
  std::atomic<unsigned> enabledMask{0};    // bit per Level that some appender writes
};

Backend& backend() {
  static Backend* b = new Backend;  // never destroyed: records may come during unload
  return *b;
}

unsigned bit(Level level) { return 1u << static_cast<unsigned>(level); }

// Building a file sink opens its file, which throws on failure; backendConfigure() catches that
// for each appender, so one bad path does not cost the others.
std::shared_ptr<spdlog::sinks::sink> makeSink(const Log4jAppender& a) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (a.kind == Log4jAppender::Kind::Console) {
    if (a.toStderr) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    else sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    sink = std::make_shared<Log4jFileSink>(a);
  }
  sink->set_formatter(std::make_unique<Log4jFormatter>(a.pattern));
  sink->set_level(sinkLevel(a.threshold));
  return sink;
}

}  // namespace

// Relaxed order is enough, as the mask guards no other data: backendWrite() fetches the logger
// under the mutex and checks it for null itself.
bool backendEnabled(Level level) { return (backend().enabledMask.load(std::memory_order_relaxed) & bit(level)) != 0; }

void backendWrite(Level level, const std::string& message, const char* file, int line, const char* function) {
  // Only the pointer is copied under the lock, so a slow write does not hold up other threads
  // here. The copy also keeps the old logger and its sinks alive if a new configuration replaces
  // them during the write.
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(backend().mutex);
    logger = backend().logger;
  }
  if (!logger) return;
  logger->log(spdlog::source_loc{file, line, function}, toSpdlog(level),
              spdlog::string_view_t(message.data(), message.size()));
}

// Builds the new logger completely before swapping it in under the lock, so an exception on the
// way leaves the configuration in place. Standard exceptions are reported and do not reach the
// caller.
void backendConfigure(const char* path) {
  try {
    const std::string file = path ? path : "./config";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      // As log4j: the configuration in place (none at first) stays.
      std::fprintf(stderr, "log4j:ERROR Could not read configuration file [%s].\n", file.c_str());
      std::fflush(stderr);
      return;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Log4jConfig config = interpretLog4j(parseProperties(text));
    for (const std::string& problem : config.problems) report(problem);

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    unsigned mask = 0;
    for (const Log4jAppender& a : config.appenders) {
      try {
        std::shared_ptr<spdlog::sinks::sink> sink = makeSink(a);
        // Compiled a second time just for its problems, since the formatter inside the sink does
        // not give its own pattern out.
        const Log4jPattern pattern(a.pattern, kNewline);
        for (const std::string& problem : pattern.problems()) report(problem);
        sinks.push_back(sink);
        // The mask is the union over the appenders: one at WARN and one at INFO set the bits of
        // Fatal, Warn and Info. Each sink's own level then keeps Info out of the first.
        for (Level level : {Level::Fatal, Level::Warn, Level::Info, Level::Debug})
          if (passesThreshold(level, a.threshold)) mask |= bit(level);
      } catch (const std::exception& e) {
        report("appender " + a.name + " could not be set up (" + e.what() + "); skipped");
      }
    }
    // The root level and the overall threshold take effect in this mask alone, because the logger
    // below passes everything from debug up. Callers must therefore ask backendEnabled() before
    // backendWrite(), which does not test the mask.
    for (Level level : {Level::Fatal, Level::Warn, Level::Info, Level::Debug})
      if (!passesThreshold(level, config.rootLevel) || !passesThreshold(level, config.threshold)) mask &= ~bit(level);

    auto logger = std::make_shared<spdlog::logger>("root", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    Backend& b = backend();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Without a usable appender logging goes silent, whereas an unreadable file leaves the earlier
    // configuration running.
    b.logger = sinks.empty() ? nullptr : logger;
    b.enabledMask = sinks.empty() ? 0 : mask;
  } catch (const std::exception& e) {
    report(std::string("configuration failed: ") + e.what());
  }
}

}  // namespace detail
}  // namespace vlog
