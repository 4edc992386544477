#pragma once
// A proxy server program (tinyproxy, danted, microsocks) run by a test on
// loopback: started in a process group of its own, with its output in a
// file, waited for until it accepts on its port, and stopped by its process
// group id (its own pid). Linux only.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vtest {

class ProxyProcess {
 public:
  /// A bind mount made inside a private mount namespace of the child only
  /// (source file over target file), e.g. a password file for a server that
  /// checks system users.
  using Bind = std::pair<std::string, std::string>;

  ProxyProcess() = default;
  ~ProxyProcess() { stop(); }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  /// The first of the program's candidate paths that exists; empty if none.
  static std::string findProgram(const std::vector<std::string>& candidates);
  /// A loopback TCP port that was free a moment ago.
  static uint16_t freePort();

  /// Starts argv[0] with its arguments, output to logPath, and waits (up to
  /// timeout) until 127.0.0.1:port accepts. False with reason() set when it
  /// could not start, ended, or never listened.
  bool start(const std::vector<std::string>& argv, const std::string& logPath, uint16_t port,
             const std::vector<Bind>& binds = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// SIGTERM to the process group, then SIGKILL if it has not ended within
  /// a bounded wait; reaps the process.
  void stop();

  /// True when the child ended because it could not make its private mount
  /// namespace (no privilege for it).
  bool lackedPrivilege() const { return lackedPrivilege_; }
  const std::string& reason() const { return reason_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool lackedPrivilege_ = false;
  std::string reason_;
};

}  // namespace vtest
