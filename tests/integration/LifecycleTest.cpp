// The exported functions as a host uses them: each scenario runs in a
// process of its own that loads the library with dlopen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// finished stays false when the pipe could not be made or the child had to be killed; output read
// before a kill is kept.
struct Outcome {
  bool finished = false;
  int status = -1;  // exit status when finished normally, else -1
  int signal = 0;
  std::string output;
};

// Runs the host program with one scenario; the child is killed if it has
// not ended within the limit.
Outcome runHost(const std::string& scenario, std::chrono::seconds limit = std::chrono::seconds(30)) {
  Outcome out;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return out;
  const pid_t pid = ::fork();
  // The child sends stdout and stderr into the one pipe. Status 127 comes from _exit when execl
  // fails, without running the test process's exit handlers.
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl(VELINOR_LIFECYCLE_HOST, VELINOR_LIFECYCLE_HOST, scenario.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The parent has closed its write end, otherwise its own copy would keep read from ever
  // reporting end of file.
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check of the time left ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) eof = true;
    else out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  // End of file can come just before the child can be reaped, so it gets up to 200 waits of 10 ms,
  // about 2 s, but none past the deadline.
  for (int i = 0; done == 0 && i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    ::usleep(10000);
    done = ::waitpid(pid, &status, WNOHANG);
  }
  // The second waitpid blocks until the killed child is reaped, so no zombie remains.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return out;
  }
  out.finished = true;
  // Only one of the two applies: exit code 3 gives status 3 and signal 0, while a death by SIGKILL
  // leaves status at -1 and sets signal to 9.
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

class Lifecycle : public ::testing::TestWithParam<const char*> {};

TEST_P(Lifecycle, ScenarioPasses) {
  const Outcome r = runHost(GetParam());
  ASSERT_TRUE(r.finished) << "the host did not end in time\n" << r.output;
  // Tested before the status check below, which would count 77 as a failure.
  if (r.status == 77) GTEST_SKIP() << r.output;
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Exports, Lifecycle,
                         ::testing::Values("load-state", "create-twice", "default-config", "recreate",
                                           "failed-create", "exit-running", "unload-running"),
                         [](const ::testing::TestParamInfo<const char*>& paramInfo) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "load-state" becomes "load_state".
                           std::string name = paramInfo.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
