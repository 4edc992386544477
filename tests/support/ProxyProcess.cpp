#include "ProxyProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vtest {

namespace {

// Exit code of a child that could not set up its mount namespace.
constexpr int kNoNamespace = 120;
constexpr int kNoExec = 121;

}  // namespace

std::string ProxyProcess::findProgram(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates)
    if (::access(path.c_str(), X_OK) == 0) return path;
  return std::string();
}

uint16_t ProxyProcess::freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

bool ProxyProcess::start(const std::vector<std::string>& argv, const std::string& logPath, uint16_t port,
                         const std::vector<Bind>& binds, std::chrono::milliseconds timeout) {
  // Everything the child needs is made before the fork: after it, only
  // system calls until exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    reason_ = "cannot write " + logPath;
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (!binds.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(kNoNamespace);
      for (const Bind& b : binds)
        if (::mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
    }
    ::execv(args[0], args.data());
    ::_exit(kNoExec);
  }
  ::close(log);
  if (child < 0) {
    reason_ = "fork failed";
    return false;
  }
  pid_ = child;
  ::setpgid(child, child);  // also from here, so that stop never misses the group

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::io_context io;
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      lackedPrivilege_ = WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace;
      reason_ = argv[0] + (lackedPrivilege_ ? std::string(" needs a private mount namespace (root)")
                                            : std::string(" ended at start; see ") + logPath);
      return false;
    }
    asio::ip::tcp::socket probe(io);
    std::error_code ec;
    probe.connect(at, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reason_ = argv[0] + std::string(" did not listen in time; see ") + logPath;
  stop();
  return false;
}

void ProxyProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // Waited for without reaping: while the ended server is a zombie its pid,
  // and so its group id, cannot be taken by another process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Children the server forked share its group: none may outlive the test.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace vtest
