// velinor_meshdemo: the local mesh on one machine. The mesh server
// simulator (in this process) publishes one sequenced quote stream; N host
// programs, each loading the library in its own process, read it through
// their local SOCKS4 proxies. The server sends each packet to only a few of
// them (the fan-out), which pass it on to the others over UDP; whatever a
// client misses it asks the server for. Each host checks what reaches it
// (every message exactly once, in order, byte for byte) and measures the
// delay from publishing to arrival.
//
// A table refreshed every second shows each client's progress; the report
// at the end compares what was delivered with what was published, what the
// server sent with what the hosts received, and gives the delays: their p99
// against a goal, the largest in each second of the stream, and a picture
// (SVG) of their distribution and of their course. The exit status is 0
// only when every host got every message exactly once and in order; a run
// whose p99 misses the goal says so in its result line.
//
// With --drop the whole mesh runs in a network namespace of its own, where
// an nftables rule drops that share of the UDP datagrams (the peer traffic;
// the server link and the hosts' connections are TCP).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "MeshSim.h"
#include "PrivateNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
/// The run cannot be made here (no private network or no nft for --drop).
constexpr int kExitUnavailable = 77;

struct Options {
  unsigned clients = 8;
  unsigned rate = 200;       // packets per second
  unsigned duration = 10;    // seconds of publishing
  unsigned fanout = 2;
  double drop = 0;           // percent of peer datagrams dropped
  unsigned size = 200;       // bytes of each host message
  unsigned burst = 0;        // extra packets at once every burstEvery ms
  unsigned burstEvery = 1000;
  unsigned port = 6101;
  unsigned drain = 10;       // seconds to wait for the stragglers after the end
  bool multicast = false;
  bool fastRepair = false;
  unsigned p99GoalMs = 500;  // the delay goal of the report
  bool table = true;
  bool countSyscalls = false;  // count the clients' system calls with perf
  std::string host;          // the host program
  std::string library;
  std::string keep;          // keep the scratch files here
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--clients N] [--rate PPS] [--duration S] [--fanout F] [--drop PERCENT]\n"
               "          [--size BYTES] [--burst N] [--burst-every MS] [--port N] [--drain S]\n"
               "          [--multicast] [--fast-repair] [--p99-goal MS] [--no-table] [--count-syscalls]\n"
               "          [--host PATH] [--lib PATH] [--keep DIR]\n"
               "  --clients      host programs (default 8, at most 64)\n"
               "  --rate         packets published per second (default 200, one message each)\n"
               "  --duration     seconds of publishing (default 10)\n"
               "  --fanout       clients the server sends each packet to (default 2)\n"
               "  --drop         share of peer datagrams dropped, in percent (default 0; needs root and nft)\n"
               "  --size         bytes of each message, header included (default 200, at least 32)\n"
               "  --burst        packets more, at once, every --burst-every ms (default 0)\n"
               "  --port         the quote endpoint's port (default 6101; 0 picks a free one)\n"
               "  --drain        seconds to wait for the last messages after the end (default 10)\n"
               "  --multicast    let the clients use the LAN group as well\n"
               "  --fast-repair  give every client the fast-repair key (repairs asked after milliseconds)\n"
               "  --p99-goal     the goal for the p99 delay publish to host, in ms (default 500)\n"
               "  --no-table     print the table every 5 seconds instead of redrawing it\n"
               "  --count-syscalls  count the clients' system calls while they stream (perf stat; needs root)\n"
               "  --keep         keep the hosts' logs, status lines and delays in DIR, and write the\n"
               "                 picture of the delays there (else in the current directory)\n",
               argv0);
}

// The one line naming what was wrong on the command line, printed before the
// usage: an unknown option, an option without its value (VALUE null), or a
// value out of its range.
void reportBadOption(const std::string& option, const char* value) {
  const std::pair<const char*, std::string> kValues[] = {
      {"--clients", "a whole number from 1 to 64"},
      {"--rate", "a whole number from 1 to " + std::to_string(meshsim::kMaxStreamRate)},
      {"--duration", "a whole number of seconds from 1 to 86400"},
      {"--fanout", "a whole number from 1 to 64"},
      {"--drop", "a percentage from 0 to 100"},
      {"--size", "a whole number of bytes from " + std::to_string(meshsim::kMinStreamMessageSize) + " to " +
                     std::to_string(meshsim::kMaxStreamMessageSize)},
      {"--burst", "a whole number from 0 to 6000"},
      {"--burst-every", "a whole number of milliseconds from 1 to " + std::to_string(meshsim::kMaxPeriodMs)},
      {"--port", "a port from 0 to 65535"},
      {"--drain", "a whole number of seconds from 0 to 600"},
      {"--host", "a path"},
      {"--lib", "a path"},
      {"--keep", "a folder"}};
  for (const auto& [name, what] : kValues) {
    if (option != name) continue;
    if (value)
      std::fprintf(stderr, "velinor_meshdemo: %s %s: expected %s\n", name, value, what.c_str());
    else
      std::fprintf(stderr, "velinor_meshdemo: %s needs a value (%s)\n", name, what.c_str());
    return;
  }
  std::fprintf(stderr, "velinor_meshdemo: unknown option %s\n", option.c_str());
}

bool unsignedArg(const char* text, unsigned long max, unsigned& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max) return false;
  out = static_cast<unsigned>(v);
  return true;
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// ---- a network of the demo's own -------------------------------------------

const char* const kNftTable = "velinor_demo";

/// Drops `percent` of the UDP datagrams sent in this network, counting all
/// of them and the dropped ones.
bool installDrop(double percent) {
  const unsigned perTenThousand = static_cast<unsigned>(std::lround(percent * 100));
  FILE* nft = ::popen("nft -f - 2>&1", "w");
  if (!nft) return false;
  std::fprintf(nft,
               "table inet %s {\n"
               "  chain out {\n"
               "    type filter hook output priority 0; policy accept;\n"
               "    meta l4proto udp counter\n"
               "    meta l4proto udp numgen random mod 10000 < %u counter drop\n"
               "  }\n"
               "}\n",
               kNftTable, perTenThousand);
  return ::pclose(nft) == 0;
}

/// The two counters of the rule set: datagrams sent, datagrams dropped.
bool dropCounts(uint64_t& sent, uint64_t& dropped) {
  FILE* nft = ::popen((std::string("nft list table inet ") + kNftTable + " 2>/dev/null").c_str(), "r");
  if (!nft) return false;
  std::vector<uint64_t> counts;
  char line[512];
  while (std::fgets(line, sizeof line, nft)) {
    const char* at = std::strstr(line, "counter packets ");
    if (at) counts.push_back(std::strtoull(at + std::strlen("counter packets "), nullptr, 10));
  }
  ::pclose(nft);
  if (counts.size() != 2) return false;
  sent = counts[0];
  dropped = counts[1];
  return true;
}

// ---- the host processes ----------------------------------------------------

/// What a host's latest status line said.
struct HostView {
  bool connected = false;
  bool final = false;
  unsigned long groupPeers = 0, peerDown = 0, serverDown = 0;
  unsigned long long messages = 0, bytes = 0;
  unsigned long long first = 0, last = 0, received = 0, inOrder = 0, dups = 0, misorders = 0, missed = 0,
                     corrupt = 0;
};

unsigned long long field(const std::string& line, const char* key) {
  const std::string k = std::string(" ") + key + "=";
  const std::size_t at = line.find(k);
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + k.size(), nullptr, 10);
}

class Host {
 public:
  Host(unsigned index, const std::string& program, const std::vector<std::string>& args, const std::string& logPath)
      : index_(index) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      std::perror("execv");
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    reader_ = std::thread([this, fd = fds[0], logPath] { read(fd, logPath + ".out"); });
  }
  ~Host() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  /// SIGTERM, then waits for the process (SIGKILL after 10 seconds).
  void stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  void join() {
    if (reader_.joinable()) reader_.join();
  }

  HostView view() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_;
  }
  pid_t pid() const { return pid_; }
  unsigned index() const { return index_; }

 private:
  void read(int fd, const std::string& outPath) {
    FILE* in = ::fdopen(fd, "r");
    FILE* out = std::fopen(outPath.c_str(), "w");
    char buf[4096];
    while (in && std::fgets(buf, sizeof buf, in)) {
      if (out) std::fputs(buf, out);
      const std::string line = buf;
      const bool status = line.find(": status ") != std::string::npos;
      const bool final = line.find(": final ") != std::string::npos;
      std::lock_guard<std::mutex> lock(mutex_);
      if (line.find("connected through the local proxy") != std::string::npos) view_.connected = true;
      if (!status && !final) continue;
      if (status) {
        view_.groupPeers = static_cast<unsigned long>(field(line, "groupPeers"));
        view_.peerDown = static_cast<unsigned long>(field(line, "peerDown"));
        view_.serverDown = static_cast<unsigned long>(field(line, "serverDown"));
      }
      view_.final = view_.final || final;
      view_.messages = field(line, "messages");
      view_.bytes = field(line, "bytes");
      view_.first = field(line, "first");
      view_.last = field(line, "last");
      view_.received = field(line, "received");
      view_.inOrder = field(line, "inorder");
      view_.dups = field(line, "dups");
      view_.misorders = field(line, "misorders");
      view_.missed = field(line, "missed");
      view_.corrupt = field(line, "corrupt");
    }
    if (out) std::fclose(out);
    if (in) std::fclose(in);
    else ::close(fd);
  }

  const unsigned index_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  HostView view_;
};

unsigned long vmRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  return 0;
}

/// What a process has cost so far: CPU time and context switches, summed
/// over its threads (those that ended are no longer counted).
struct ProcessCost {
  uint64_t cpuNs = 0;
  uint64_t switches = 0;
};

ProcessCost processCost(pid_t pid) {
  ProcessCost cost;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return cost;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    // schedstat: time on the CPU in ns, time waiting to run, timeslices.
    std::ifstream sched(task + "/schedstat");
    uint64_t ns = 0;
    if (sched >> ns) cost.cpuNs += ns;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        cost.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  ::closedir(dir);
  return cost;
}

/// perf stat counting the system calls of some processes into a file, from
/// start until stop (SIGINT, on which perf writes its counts).
class SyscallCount {
 public:
  bool start(const std::vector<pid_t>& pids, const std::string& out) {
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    if (list.empty()) return false;
    out_ = out;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", out.c_str(), "-p",
               list.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0;
  }
  /// The count, or -1 when perf could not count.
  long long stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line))
      if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() &&
          std::isdigit(static_cast<unsigned char>(line[0])))
        return std::strtoll(line.c_str(), nullptr, 10);
    return -1;
  }
  ~SyscallCount() {
    if (pid_ > 0) stop();
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// ---- loopback TCP round trips, measured beside the stream ------------------

class TcpPing {
 public:
  /// Starts an echo server and a client that sends 64 bytes every 10 ms.
  bool start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return false;
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    server_ = ::accept(listen_, nullptr, nullptr);
    if (server_ < 0) return false;
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    echo_ = std::thread([this] {
      char buf[64];
      for (;;) {
        const ssize_t n = ::recv(server_, buf, sizeof buf, 0);
        if (n <= 0 || ::send(server_, buf, static_cast<std::size_t>(n), 0) != n) return;
      }
    });
    ping_ = std::thread([this] {
      char buf[64] = {0};
      while (!stop_) {
        const auto t0 = Clock::now();
        if (::send(client_, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return;
        std::size_t got = 0;
        while (got < sizeof buf) {
          const ssize_t n = ::recv(client_, buf + got, sizeof buf - got, 0);
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (measuring_) samples_.push_back(static_cast<uint64_t>(us));
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    return true;
  }
  void measure(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    measuring_ = on;
  }
  std::vector<uint64_t> stop() {
    stop_ = true;
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    if (server_ >= 0) ::shutdown(server_, SHUT_RDWR);
    if (ping_.joinable()) ping_.join();
    if (echo_.joinable()) echo_.join();
    for (int fd : {client_, server_, listen_})
      if (fd >= 0) ::close(fd);
    client_ = server_ = listen_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  ~TcpPing() { stop(); }

 private:
  int listen_ = -1, client_ = -1, server_ = -1;
  std::atomic<bool> stop_{false};
  std::thread echo_, ping_;
  std::mutex mutex_;
  bool measuring_ = false;
  std::vector<uint64_t> samples_;
};

// ---- figures ---------------------------------------------------------------

double percentile(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest value with at least p percent at or below it.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
  const std::size_t at = rank < 1 ? 0 : std::min(v.size(), static_cast<std::size_t>(rank)) - 1;
  return static_cast<double>(v[at]);
}

std::string ms(double us) {
  if (std::isnan(us)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", us / 1000.0);
  return text;
}

std::string rate(unsigned long bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  else
    std::snprintf(text, sizeof text, "%.1f KiB/s", static_cast<double>(bytesPerSecond) / 1024.0);
  return text;
}

/// One message's delay publish to host: through the direct path or a peer,
/// and the second of the stream it was published in.
struct DelaySample {
  uint64_t us;
  bool direct;
  std::size_t second;
};

/// The largest delay in each second of the stream, of the direct messages,
/// of those through peers, or of all (0 where there was none).
std::vector<uint64_t> largestPerSecond(const std::vector<DelaySample>& samples, std::size_t seconds, int which) {
  std::vector<uint64_t> out(seconds, 0);
  for (const DelaySample& d : samples)
    if (which == 2 || d.direct == (which == 1)) out[d.second] = std::max(out[d.second], d.us);
  return out;
}

std::string msText(double us) {
  char text[32];
  if (us >= 10000) std::snprintf(text, sizeof text, "%.0f", us / 1000.0);
  else std::snprintf(text, sizeof text, "%.1f", us / 1000.0);
  return text;
}

/// The delays drawn by hand as an SVG: their distribution (the share of
/// messages within each delay, on a log scale) and their course (the
/// largest of each second), direct and through peers, beside the goal.
bool writeDelayPicture(const std::string& path, const std::vector<DelaySample>& samples, std::size_t seconds,
                       double goalUs, const std::string& title) {
  std::vector<uint64_t> direct, hop;
  uint64_t top = static_cast<uint64_t>(goalUs);
  for (const DelaySample& d : samples) {
    (d.direct ? direct : hop).push_back(d.us);
    top = std::max(top, d.us);
  }
  std::sort(direct.begin(), direct.end());
  std::sort(hop.begin(), hop.end());
  // Milliseconds on a log scale, from 0.1 ms to the decade above the largest.
  const double lo = -1;
  const double hi = std::max(0.0, std::ceil(std::log10(std::max(1.0, static_cast<double>(top) / 1000.0))));
  const auto logMs = [&](double us) {
    return (std::log10(std::max(us / 1000.0, 0.1)) - lo) / (hi - lo);
  };
  const double left = 80, width = 820, height = 220, top1 = 50, top2 = 370;
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" height=\"660\" font-family=\"sans-serif\" "
         "font-size=\"12\">\n<rect width=\"960\" height=\"660\" fill=\"white\"/>\n";
  svg << "<text x=\"" << left << "\" y=\"22\" font-size=\"15\">" << title << "</text>\n";
  const auto frame = [&](double y0, const char* caption, const char* xLabel, const char* yLabel) {
    svg << "<rect x=\"" << left << "\" y=\"" << y0 << "\" width=\"" << width << "\" height=\"" << height
        << "\" fill=\"none\" stroke=\"black\"/>\n<text x=\"" << left << "\" y=\"" << y0 - 8 << "\">" << caption
        << "</text>\n<text x=\"" << left + width / 2 << "\" y=\"" << y0 + height + 34 << "\" text-anchor=\"middle\">"
        << xLabel << "</text>\n<text x=\"20\" y=\"" << y0 + height / 2 << "\" transform=\"rotate(-90 20 "
        << y0 + height / 2 << ")\" text-anchor=\"middle\">" << yLabel << "</text>\n";
  };
  const auto decades = [&](bool alongX, double y0) {
    for (double e = lo; e <= hi; e += 1) {
      const double f = (e - lo) / (hi - lo);
      char label[32];
      std::snprintf(label, sizeof label, e < 0 ? "%.1f" : "%.0f", std::pow(10.0, e));
      if (alongX) {
        const double x = left + f * width;
        svg << "<line x1=\"" << x << "\" y1=\"" << y0 << "\" x2=\"" << x << "\" y2=\"" << y0 + height
            << "\" stroke=\"#ddd\"/><text x=\"" << x << "\" y=\"" << y0 + height + 16 << "\" text-anchor=\"middle\">"
            << label << "</text>\n";
      } else {
        const double y = y0 + height - f * height;
        svg << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + width << "\" y2=\"" << y
            << "\" stroke=\"#ddd\"/><text x=\"" << left - 6 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">"
            << label << "</text>\n";
      }
    }
  };
  const char* const colours[2] = {"#1f77b4", "#d62728"};
  const char* const names[2] = {"direct", "through peers"};

  // The distribution: the share of messages at or below each delay.
  frame(top1, "delay distribution: share of messages delivered within a delay", "delay publish to host (ms, log scale)",
        "share of messages");
  decades(true, top1);
  for (int pct = 0; pct <= 100; pct += 25) {
    const double y = top1 + height - pct / 100.0 * height;
    svg << "<text x=\"" << left - 6 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">" << pct << "%</text>\n";
  }
  for (int k = 0; k < 2; ++k) {
    const std::vector<uint64_t>& v = k == 0 ? direct : hop;
    if (v.empty()) continue;
    svg << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << colours[k] << "\" points=\"";
    const std::size_t step = std::max<std::size_t>(1, v.size() / 500);
    for (std::size_t i = 0; i < v.size(); i += step) {
      const std::size_t at = std::min(v.size() - 1, i + step - 1);
      svg << left + logMs(static_cast<double>(v[at])) * width << ","
          << top1 + height - static_cast<double>(at + 1) / static_cast<double>(v.size()) * height << " ";
    }
    svg << "\"/>\n";
  }
  const double goalX = left + logMs(goalUs) * width;
  svg << "<line x1=\"" << goalX << "\" y1=\"" << top1 << "\" x2=\"" << goalX << "\" y2=\"" << top1 + height
      << "\" stroke=\"green\" stroke-dasharray=\"5,4\"/><text x=\"" << goalX + 4 << "\" y=\"" << top1 + 14
      << "\" fill=\"green\">p99 goal " << msText(goalUs) << " ms</text>\n";

  // The course: the largest delay of each second of the stream.
  frame(top2, "delay over time: the largest delay of each second of the stream", "second of the stream",
        "largest delay (ms, log scale)");
  decades(false, top2);
  const double perSecond = width / static_cast<double>(std::max<std::size_t>(1, seconds));
  for (std::size_t sec = 0; sec <= seconds; sec += std::max<std::size_t>(1, seconds / 10))
    svg << "<text x=\"" << left + static_cast<double>(sec) * perSecond << "\" y=\"" << top2 + height + 16
        << "\" text-anchor=\"middle\">" << sec << "</text>\n";
  for (int k = 0; k < 2; ++k) {
    const std::vector<uint64_t> course = largestPerSecond(samples, seconds, k == 0 ? 1 : 0);
    svg << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << colours[k] << "\" points=\"";
    for (std::size_t sec = 0; sec < course.size(); ++sec)
      if (course[sec] > 0)
        svg << left + (static_cast<double>(sec) + 0.5) * perSecond << ","
            << top2 + height - logMs(static_cast<double>(course[sec])) * height << " ";
    svg << "\"/>\n";
  }
  const double goalY = top2 + height - logMs(goalUs) * height;
  svg << "<line x1=\"" << left << "\" y1=\"" << goalY << "\" x2=\"" << left + width << "\" y2=\"" << goalY
      << "\" stroke=\"green\" stroke-dasharray=\"5,4\"/>\n";
  // The key, in the distribution's lower right corner (empty: the curves
  // run there only at the shortest delays).
  for (int k = 0; k < 2; ++k) {
    const double y = top1 + height - 36 + k * 18;
    svg << "<rect x=\"" << left + width - 190 << "\" y=\"" << y - 6 << "\" width=\"14\" height=\"4\" fill=\""
        << colours[k] << "\"/><text x=\"" << left + width - 170 << "\" y=\"" << y << "\">" << names[k] << " ("
        << (k == 0 ? direct : hop).size() << " messages)</text>\n";
  }
  svg << "</svg>\n";
  std::ofstream out(path);
  out << svg.str();
  out.close();
  return static_cast<bool>(out);
}

/// Runs calls on the simulator's thread and waits for their result.
template <typename F>
auto onSim(asio::io_context& io, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

std::atomic<bool> interrupted{false};
void onSignal(int) { interrupted = true; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::string self = argv[0];
  // Beside this program in the build tree; the host finds the library itself.
  o.host = dirOf(self) + "/velinor_host";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const int at = i;
    const bool has = i + 1 < argc;
    bool ok = true;
    if (a == "--clients" && has) ok = unsignedArg(argv[++i], 64, o.clients) && o.clients >= 1;
    else if (a == "--rate" && has) ok = unsignedArg(argv[++i], meshsim::kMaxStreamRate, o.rate) && o.rate >= 1;
    else if (a == "--duration" && has) ok = unsignedArg(argv[++i], 86400, o.duration) && o.duration >= 1;
    else if (a == "--fanout" && has) ok = unsignedArg(argv[++i], 64, o.fanout) && o.fanout >= 1;
    else if (a == "--drop" && has) {
      char* end = nullptr;
      o.drop = std::strtod(argv[++i], &end);
      ok = *end == '\0' && o.drop >= 0 && o.drop <= 100;
    } else if (a == "--size" && has) ok = unsignedArg(argv[++i], meshsim::kMaxStreamMessageSize, o.size) &&
                                           o.size >= meshsim::kMinStreamMessageSize;
    else if (a == "--burst" && has) ok = unsignedArg(argv[++i], 6000, o.burst);
    else if (a == "--burst-every" && has) ok = unsignedArg(argv[++i], meshsim::kMaxPeriodMs, o.burstEvery) && o.burstEvery >= 1;
    else if (a == "--port" && has) ok = unsignedArg(argv[++i], 65535, o.port);
    else if (a == "--drain" && has) ok = unsignedArg(argv[++i], 600, o.drain);
    else if (a == "--multicast") o.multicast = true;
    else if (a == "--fast-repair") o.fastRepair = true;
    else if (a == "--p99-goal" && has) ok = unsignedArg(argv[++i], 600000, o.p99GoalMs) && o.p99GoalMs >= 1;
    else if (a == "--no-table") o.table = false;
    else if (a == "--count-syscalls") o.countSyscalls = true;
    else if (a == "--host" && has) o.host = argv[++i];
    else if (a == "--lib" && has) o.library = argv[++i];
    else if (a == "--keep" && has) o.keep = argv[++i];
    else if (a == "--help") {
      usage(argv[0]);
      return 0;
    } else ok = false;
    if (!ok) {
      reportBadOption(a, i > at ? argv[i] : nullptr);
      usage(argv[0]);
      return kExitUsage;
    }
  }
  const bool tty = o.table && ::isatty(1);

  // First, before any thread: a network of our own, where the drop rule
  // touches nobody else and the quote port is free.
  const bool privateNet = vtest::enterPrivateNetwork();
  if (o.drop > 0) {
    if (!privateNet) {
      std::fprintf(stderr, "velinor_meshdemo: --drop needs a network namespace of its own (run as root)\n");
      return kExitUnavailable;
    }
    if (!installDrop(o.drop)) {
      std::fprintf(stderr, "velinor_meshdemo: --drop needs nft (nftables) with the nf_tables module\n");
      return kExitUnavailable;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  char scratchTemplate[] = "/tmp/velinor-meshdemo.XXXXXX";
  std::string scratch = o.keep;
  if (scratch.empty()) {
    if (!::mkdtemp(scratchTemplate)) {
      std::perror("mkdtemp");
      return kExitFailed;
    }
    scratch = scratchTemplate;
  } else {
    ::mkdir(scratch.c_str(), 0755);
  }
  // The simulator: peer lists, passing on to every group peer, and the stream.
  meshsim::Scenario scenario;
  S2PRouteEntry toAll;
  toAll.source = 0;
  toAll.target = meshsim::kServerNodeId;
  scenario.routes.push_back(toAll);
  meshsim::SequencedStream& s = scenario.sequenced;
  s.enabled = true;
  s.rate = o.rate;
  s.size = o.size;
  s.fanout = o.fanout;
  s.count = static_cast<uint64_t>(o.rate) * o.duration;
  s.burstCount = o.burst;
  s.burstEveryMs = o.burstEvery;
  s.keep = 3000;
  s.fromLogins = 0;  // started below, once the mesh has formed
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto sim = std::make_shared<meshsim::MeshSim>(io, scenario);
  sim->keepRecords_ = false;
  const std::error_code listenError =
      sim->listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.port)));
  if (listenError) {
    std::fprintf(stderr, "velinor_meshdemo: cannot listen on 127.0.0.1:%u: %s\n", o.port, listenError.message().c_str());
    return kExitFailed;
  }
  o.port = sim->endpoint().port();
  {
    std::ofstream config(scratch + "/config");
    config << "log4j.rootLogger=WARN, console\n"
              "log4j.appender.console=org.apache.log4j.ConsoleAppender\n"
              "log4j.appender.console.layout=org.apache.log4j.PatternLayout\n"
              "log4j.appender.console.layout.ConversionPattern=%d{HH:mm:ss,SSS} %-5p %m%n\n"
              "p2p.proxy.port=0\n"
              "p2p.server.port="
           << o.port << "," << o.port << "\n"
           << "p2p.udp.enablemutlicast=" << (o.multicast ? "true" : "false") << "\n";
    if (o.fastRepair) config << "p2p.data.fastrepair=true\n";
  }

  std::thread simThread([&io] { io.run(); });
  const auto stats = [&] { return onSim(io, [&sim] { return sim->streamStats(); }); };

  std::printf("velinor mesh demo: %u clients, %u packets/s for %u s, fan-out %u, %g%% of peer datagrams dropped%s%s\n",
              o.clients, o.rate, o.duration, o.fanout, o.drop, o.fastRepair ? ", fast repair" : "",
              privateNet ? " (private network)" : "");
  // A gap can wait twice the longest repair delay (5 s) before it is asked
  // for: the numbers published in 10 s, bursts counted, must stay under 3000.
  const uint64_t inTwoDelays = uint64_t{o.rate} * 10 + uint64_t{o.burst} * (10000 / o.burstEvery + 1);
  if (inTwoDelays > 3000)
    std::printf("warning: above 300 packets a second a gap waiting twice the 5-second repair delay can take a stream "
                "more than 3000 numbers past it; the client then closes the channel and its host reconnects\n");
  std::printf("scratch: %s\n", scratch.c_str());
  std::fflush(stdout);

  int status = 0;
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& why) {
    failures.push_back(why);
    status = kExitFailed;
  };

  // An idle client: the library loaded, no connection. Its memory is the baseline.
  std::vector<std::string> idleArgs = {"--config", scratch + "/config", "--name", "idle", "--seconds",
                                       std::to_string(o.duration + o.drain + 120)};
  if (!o.library.empty()) idleArgs.insert(idleArgs.end(), {"--lib", o.library});
  std::unique_ptr<Host> idle(new Host(0, o.host, idleArgs, scratch + "/idle.log"));
  const auto hostArgs = [&](unsigned i) {
    std::vector<std::string> a = {"--config", scratch + "/config",
                                  "--quote",  "127.0.0.1:" + std::to_string(o.port),
                                  "--name",   "c" + std::to_string(i + 1),
                                  "--verify", "--quiet",
                                  "--slot",   std::to_string(i),
                                  "--delays", scratch + "/delays." + std::to_string(i + 1),
                                  "--seconds", std::to_string(o.duration + o.drain + 120)};
    if (!o.library.empty()) {
      a.push_back("--lib");
      a.push_back(o.library);
    }
    return a;
  };

  // The clients, one at a time: client i is the i-th login, so its bit in
  // the fan-out mask is i.
  std::vector<std::unique_ptr<Host>> hosts;
  for (unsigned i = 0; i < o.clients && !interrupted && status == 0; ++i) {
    hosts.emplace_back(new Host(i, o.host, hostArgs(i), scratch + "/c" + std::to_string(i + 1) + ".log"));
    const auto deadline = Clock::now() + 15s;
    while (stats().clients.size() < i + 1 && Clock::now() < deadline && !interrupted) std::this_thread::sleep_for(20ms);
    if (stats().clients.size() < i + 1) fail("client c" + std::to_string(i + 1) + " did not log in");
  }

  // The mesh forms: every client connected to every other, or 10 seconds.
  const auto formed = Clock::now() + 10s;
  while (status == 0 && !interrupted && Clock::now() < formed) {
    bool all = true;
    for (const auto& h : hosts) all = all && h->view().groupPeers + 1 >= o.clients;
    if (all) break;
    std::this_thread::sleep_for(50ms);
  }
  const unsigned long idleRss = idle->pid() > 0 ? vmRssKiB(idle->pid()) : 0;
  idle->stop();
  idle.reset();

  // What the clients cost while they stream: from here until the last
  // message has reached every host.
  std::vector<ProcessCost> costAtStart;
  for (const auto& h : hosts) costAtStart.push_back(processCost(h->pid()));
  SyscallCount syscalls;
  bool countingSyscalls = false;
  if (o.countSyscalls && status == 0) {
    std::vector<pid_t> pids;
    for (const auto& h : hosts) pids.push_back(h->pid());
    countingSyscalls = syscalls.start(pids, scratch + "/syscalls.txt");
    std::this_thread::sleep_for(500ms);  // perf attaches to every thread
  }
  std::vector<ProcessCost> costAtEnd;

  TcpPing ping;
  const bool pinging = ping.start();
  ping.measure(true);
  if (status == 0) onSim(io, [&sim] {
    sim->startPublishing();
    return 0;
  });
  const auto publishStart = Clock::now();

  // The live table.
  const uint64_t total = s.count;
  std::size_t drawn = 0;
  const auto drawTable = [&](bool force) {
    const meshsim::StreamStats st = stats();
    std::map<uint32_t, const meshsim::StreamClient*> byLink;
    std::ostringstream t;
    const double elapsed = std::chrono::duration<double>(Clock::now() - publishStart).count();
    char line[256];
    std::snprintf(line, sizeof line, "t=%5.1fs published %llu of %llu, server sent %llu bytes (repairs %llu)\n",
                  elapsed, static_cast<unsigned long long>(st.published), static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(st.bytesSent), static_cast<unsigned long long>(st.repairBytes));
    t << line;
    std::snprintf(line, sizeof line, "%-6s %9s %9s %7s %7s %8s %5s %12s %12s\n", "client", "received", "in order",
                  "missed", "dup/mis", "repaired", "peers", "P2P down", "P2S down");
    t << line;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const HostView v = hosts[i]->view();
      const uint64_t repaired = i < st.clients.size() ? st.clients[i].repairsSent : 0;
      std::snprintf(line, sizeof line, "c%-5zu %9llu %9llu %7llu %7llu %8llu %5lu %12s %12s\n", i + 1, v.received,
                    v.inOrder, v.missed, v.dups + v.misorders, static_cast<unsigned long long>(repaired), v.groupPeers,
                    rate(v.peerDown).c_str(), rate(v.serverDown).c_str());
      t << line;
    }
    const std::string text = t.str();
    if (tty) {
      if (drawn) std::printf("\033[%zuA", drawn);
      std::fputs(text.c_str(), stdout);
      drawn = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    } else if (force) {
      std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
  };

  // Publishing, then the stragglers: until every host has the last message.
  unsigned tick = 0;
  const auto allCaughtUp = [&] {
    if (total == 0) return true;
    for (const auto& h : hosts) {
      const HostView v = h->view();
      if (v.received == 0 || v.last + 1 < total) return false;
    }
    return true;
  };
  bool done = false;
  Clock::time_point drainUntil{}, publishEnd{};
  while (status == 0 && !interrupted) {
    std::this_thread::sleep_for(1s);
    ++tick;
    drawTable(tick % 5 == 0);
    const bool published = stats().published >= total;
    if (published && drainUntil == Clock::time_point{}) {
      publishEnd = Clock::now();
      drainUntil = publishEnd + std::chrono::seconds(o.drain);
      ping.measure(false);
    }
    // Status lines come once a second: the last has been seen one second after.
    if (published && allCaughtUp()) {
      for (const auto& h : hosts) costAtEnd.push_back(processCost(h->pid()));
      std::this_thread::sleep_for(1100ms);
      done = true;
      break;
    }
    if (published && Clock::now() >= drainUntil) break;
  }
  if (publishEnd == Clock::time_point{}) publishEnd = Clock::now();
  // The stream's span, to the end of publishing (at one-second resolution).
  const double publishSeconds = std::max(0.001, std::chrono::duration<double>(publishEnd - publishStart).count());
  if (interrupted) fail("interrupted");
  if (!done && status == 0) fail("not every host got the last message within " + std::to_string(o.drain) + " s");

  if (costAtEnd.empty())
    for (const auto& h : hosts) costAtEnd.push_back(processCost(h->pid()));
  const long long syscallCount = countingSyscalls ? syscalls.stop() : -1;
  // Memory of the streaming clients, before they stop.
  std::vector<unsigned long> rss;
  for (const auto& h : hosts)
    if (h->pid() > 0) rss.push_back(vmRssKiB(h->pid()));
  uint64_t udpSent = 0, udpDropped = 0;
  const bool haveDrops = o.drop > 0 && dropCounts(udpSent, udpDropped);
  drawTable(true);
  for (const auto& h : hosts) h->stop();
  for (const auto& h : hosts) h->join();
  const meshsim::StreamStats st = stats();
  const std::vector<uint64_t> tcpSamples = ping.stop();

  // ---- the report --------------------------------------------------------
  std::printf("\n== report\n");
  std::printf("published: %llu messages of %u bytes, %u/s, fan-out %u of %u clients, %g%% peer datagrams dropped\n",
              static_cast<unsigned long long>(st.published), o.size, o.rate, o.fanout, o.clients, o.drop);
  unsigned long long hostBytes = 0, dups = 0, misorders = 0, missedTotal = 0, corrupt = 0, repairs = 0;
  std::printf("%-6s %10s %10s %7s %5s %9s %7s %8s\n", "client", "delivered", "expected", "missed", "dups", "misorders",
              "corrupt", "repaired");
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const HostView v = hosts[i]->view();
    const uint64_t firstExpected = i < st.clients.size() ? st.clients[i].firstCounter : 0;
    const uint64_t expected = st.published - firstExpected;
    const uint64_t delivered = v.received - v.dups;
    // Whatever the host lacks between the first expected and the last published.
    uint64_t missed = v.missed;
    if (v.received == 0) missed = expected;
    else {
      if (v.first > firstExpected) missed += v.first - firstExpected;
      if (v.last + 1 < st.published) missed += st.published - 1 - v.last;
    }
    const uint64_t repaired = i < st.clients.size() ? st.clients[i].repairsSent : 0;
    std::printf("c%-5zu %10llu %10llu %7llu %5llu %9llu %7llu %8llu\n", i + 1, static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(expected), static_cast<unsigned long long>(missed), v.dups, v.misorders,
                v.corrupt, static_cast<unsigned long long>(repaired));
    if (!v.final) fail("c" + std::to_string(i + 1) + " gave no final count (see its log)");
    hostBytes += v.bytes;
    dups += v.dups;
    misorders += v.misorders;
    missedTotal += missed;
    corrupt += v.corrupt;
    repairs += repaired;
  }
  if (missedTotal) fail(std::to_string(missedTotal) + " messages missed");
  if (dups) fail(std::to_string(dups) + " duplicates");
  if (misorders) fail(std::to_string(misorders) + " misordered");
  if (corrupt) fail(std::to_string(corrupt) + " corrupt");
  std::printf("duplicates seen by the hosts: %llu, misorders: %llu, corrupt: %llu\n", dups, misorders, corrupt);

  const double saving = hostBytes == 0 ? NAN : 1.0 - static_cast<double>(st.bytesSent) / static_cast<double>(hostBytes);
  const double fan = std::min<double>(o.fanout, o.clients);
  const double ideal = 1.0 - fan / o.clients;
  const double idealRepairs =
      st.published == 0 ? ideal
                        : 1.0 - (fan * static_cast<double>(st.published) + static_cast<double>(repairs)) /
                                    (static_cast<double>(o.clients) * static_cast<double>(st.published));
  std::printf("server sent: %llu bytes (stream %llu, repairs %llu in %llu packets, other %llu)\n",
              static_cast<unsigned long long>(st.bytesSent), static_cast<unsigned long long>(st.dataBytes),
              static_cast<unsigned long long>(st.repairBytes), repairs,
              static_cast<unsigned long long>(st.bytesSent - st.dataBytes - st.repairBytes));
  std::printf("hosts received: %llu bytes\n", hostBytes);
  std::printf("saving rate: %.1f%% (1 - server bytes / host bytes; ideal 1 - fanout/clients = %.1f%%, with the "
              "repairs %.1f%%)\n",
              saving * 100, ideal * 100, idealRepairs * 100);
  std::printf("server upload: %s over the %.1f s of publishing (each host reads %s)\n",
              rate(static_cast<unsigned long>(static_cast<double>(st.bytesSent) / publishSeconds)).c_str(), publishSeconds,
              rate(static_cast<unsigned long>(static_cast<double>(hostBytes) / o.clients / publishSeconds)).c_str());
  if (haveDrops)
    std::printf("peer datagrams: %llu sent, %llu dropped (%.1f%%)\n", static_cast<unsigned long long>(udpSent),
                static_cast<unsigned long long>(udpDropped),
                udpSent ? 100.0 * static_cast<double>(udpDropped) / static_cast<double>(udpSent) : 0.0);

  // Delays, from the hosts' files: d = the server sent the packet to that
  // client, h = it came through a peer (or a repair). A host notes them in
  // the order it delivers, one per message from its first: the n-th is the
  // stream's message first + n, published in second (first + n) / (packets
  // a second).
  std::vector<uint64_t> every, direct, hop;
  std::vector<DelaySample> samples;
  const double packetsPerSecond = o.rate + o.burst * 1000.0 / o.burstEvery;
  const std::size_t seconds = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::ceil(static_cast<double>(st.published) / packetsPerSecond)));
  for (unsigned i = 0; i < hosts.size(); ++i) {
    std::ifstream in(scratch + "/delays." + std::to_string(i + 1));
    char kind = 0;
    uint64_t us = 0;
    uint64_t counter = i < st.clients.size() ? st.clients[i].firstCounter : 0;
    while (in >> kind >> us) {
      every.push_back(us);
      (kind == 'd' ? direct : hop).push_back(us);
      const auto second = static_cast<std::size_t>(static_cast<double>(counter++) / packetsPerSecond);
      samples.push_back({us, kind == 'd', std::min(second, seconds - 1)});
    }
  }
  std::vector<uint64_t> tcp = tcpSamples;
  const double hopP99 = percentile(hop, 99), tcpP99 = percentile(tcp, 99);
  std::printf("delay publish to host: all p50 %s p99 %s (%zu); direct p50 %s p99 %s (%zu); through a peer p50 %s "
              "p99 %s (%zu)\n",
              ms(percentile(every, 50)).c_str(), ms(percentile(every, 99)).c_str(), every.size(),
              ms(percentile(direct, 50)).c_str(), ms(percentile(direct, 99)).c_str(), direct.size(),
              ms(percentile(hop, 50)).c_str(), ms(hopP99).c_str(), hop.size());
  if (pinging)
    std::printf("loopback TCP round trip in the same run: p50 %s p99 %s (%zu); peer-path p99 / TCP p99 = %.1f\n",
                ms(percentile(tcp, 50)).c_str(), ms(tcpP99).c_str(), tcp.size(),
                tcpP99 > 0 ? hopP99 / tcpP99 : NAN);
  // The delay judged: the p99 against its goal, the share over a second,
  // the largest of each second, the picture.
  const double goalUs = o.p99GoalMs * 1000.0;
  const double p99 = percentile(every, 99);
  const bool late = !std::isnan(p99) && p99 > goalUs;
  const std::size_t overSecond = static_cast<std::size_t>(
      std::count_if(every.begin(), every.end(), [](uint64_t us) { return us > 1000000; }));
  std::printf("delay goal: p99 %s against a goal of %u ms: %s; %zu of %zu messages (%.1f%%) over 1 s\n",
              ms(p99).c_str(), o.p99GoalMs, std::isnan(p99) ? "no delays" : late ? "MISSED" : "met", overSecond,
              every.size(),
              every.empty() ? 0.0 : 100.0 * static_cast<double>(overSecond) / static_cast<double>(every.size()));
  std::printf("largest delay in each second of the stream (ms):");
  const std::vector<uint64_t> course = largestPerSecond(samples, seconds, 2);
  for (std::size_t sec = 0; sec < course.size(); ++sec)
    std::printf(" %zu:%s", sec, course[sec] ? msText(static_cast<double>(course[sec])).c_str() : "-");
  std::printf("\n");
  const std::string pictureDir = o.keep.empty() ? "." : o.keep;
  const std::string picture = pictureDir + "/meshdemo-delays.svg";
  char title[256];
  std::snprintf(title, sizeof title, "velinor mesh demo: %u clients, %u packets/s, fan-out %u, %g%% peer loss%s",
                o.clients, o.rate, o.fanout, o.drop, o.fastRepair ? ", fast repair" : "");
  if (writeDelayPicture(picture, samples, seconds, goalUs, title))
    std::printf("picture of the delays: %s\n", picture.c_str());
  else
    fail("cannot write the picture " + picture);

  unsigned long rssSum = 0;
  for (unsigned long r : rss) rssSum += r;
  const double rssAvg = rss.empty() ? 0 : static_cast<double>(rssSum) / static_cast<double>(rss.size());
  std::printf("memory: idle client VmRSS %lu KiB; streaming client %.0f KiB on average with %u peers", idleRss, rssAvg,
              o.clients - 1);
  if (o.clients > 1 && idleRss)
    std::printf(" (%.1f KiB above idle per peer, the stream's buffers included)",
                (rssAvg - static_cast<double>(idleRss)) / (o.clients - 1));
  std::printf("\n");

  // The clients' cost per published packet: the mean over the clients and
  // the least and most of one client.
  if (st.published > 0 && !hosts.empty()) {
    const double packets = static_cast<double>(st.published);
    std::vector<double> us;
    double switches = 0;
    for (std::size_t i = 0; i < hosts.size() && i < costAtStart.size() && i < costAtEnd.size(); ++i) {
      us.push_back(static_cast<double>(costAtEnd[i].cpuNs - costAtStart[i].cpuNs) / 1000.0 / packets);
      switches += static_cast<double>(costAtEnd[i].switches - costAtStart[i].switches) / packets;
    }
    double sum = 0;
    for (double u : us) sum += u;
    const double clients = static_cast<double>(us.size());
    std::printf("client cost: %.1f us CPU per published packet and client (least %.1f, most %.1f), %.2f context "
                "switches",
                sum / clients, *std::min_element(us.begin(), us.end()), *std::max_element(us.begin(), us.end()),
                switches / clients);
    if (syscallCount >= 0)
      std::printf(", %.2f system calls", static_cast<double>(syscallCount) / packets / clients);
    else if (o.countSyscalls)
      std::printf(", system calls not counted (perf stat failed: needs perf and root)");
    std::printf(" a packet; %.0f%% of a core per client (the host program's threads included; from publishing to "
                "the last message)\n",
                sum / clients * packets / 1e4 / publishSeconds);
  }

  // Complete but late is not a plain PASS: the exit status stays about
  // loss, duplicates and order, the line says the delay missed its goal.
  std::printf("result: %s", status != 0 ? "FAIL" : late ? "PASS, but LATE" : "PASS");
  if (late) std::printf(" (p99 %s over the goal of %u ms)", ms(p99).c_str(), o.p99GoalMs);
  for (std::size_t i = 0; i < failures.size(); ++i) std::printf("%s%s", i ? "; " : " (", failures[i].c_str());
  std::printf("%s\n", failures.empty() ? "" : ")");
  std::fflush(stdout);

  onSim(io, [&sim] {
    sim->stop();
    return 0;
  });
  work.reset();
  io.stop();
  simThread.join();
  if (o.keep.empty() && status == 0) {
    const std::string rm = "rm -rf '" + scratch + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", scratch.c_str());
  } else {
    std::printf("logs and delays kept in %s\n", scratch.c_str());
  }
  return status;
}
