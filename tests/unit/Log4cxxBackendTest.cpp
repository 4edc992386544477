// The Linux logging backend configured from a properties file: log4cxx
// reads the file, the substitution of ${name} is ours and bounded. Each case
// runs in a child process with a time limit (and an address-space limit),
// since an unbounded substitution would crash or exhaust the machine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TempDir.h"
#include "log/Log.h"

namespace {

using vtest::readFile;

std::string references(const std::string& name, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "${" + name + "}";
  return out;
}

// The child's address space may grow by this much: far above what a bounded
// configuration takes, far below what the unbounded substitution asked for.
constexpr rlim_t kHeadroom = 512u << 20;

// Configures the backend from the file at config in a child process, writes one
// record and ends; its standard error goes to errFile. The wait status, or
// -1.
int configureInChild(const std::string& config, const std::string& errFile) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, 2);
    ::alarm(30);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory takes the address space
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlimit limit{static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + kHeadroom,
                       RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    vlog::configure(config.c_str());
    LOG_INFO("hello");
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid ? status : -1;
}

}  // namespace

TEST(Log4cxxBackend, SubstitutionsAreOursAndBounded) {
  struct Case {
    const char* what;
    std::string properties;  // defines prefix, used in the ConversionPattern
    std::string line;        // what the file appender writes
    const char* problem;     // fragment of standard error, "" for nothing
  } cases[] = {
      {"a plain substitution", "prefix=[${word}] \nword=P\n", "[P] hello\n", ""},
      {"a self-reference", "prefix=${prefix}\n", "hello\n", "ConversionPattern still holds a reference"},
      {"references multiplying over levels",
       [] {
         std::string text = "prefix=${c0}\n";
         for (int i = 0; i < 10; ++i) text += "c" + std::to_string(i) + "=" + references("c" + std::to_string(i + 1), 8) + "\n";
         return text + "c10=xxxxxxxx\n";
       }(),
       "hello\n", "ConversionPattern would pass 65536 bytes"},
  };
  for (const Case& c : cases) {
    const vtest::TempDir dir("velinor-log4cxx");
    const std::string config = dir.file("config");
    // The file's directory comes from a property too: substitution still works
    // for every option of a file whose other values are refused.
    std::ofstream(config, std::ios::binary)
        << "log4j.rootLogger=INFO, F\n"
           "log4j.appender.F=org.apache.log4j.FileAppender\n"
           "log4j.appender.F.File=${dir}/velinor.log\n"
           "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.F.layout.ConversionPattern=${prefix}%m%n\n"
           "dir=" << dir.str() << "\n" << c.properties;
    const int status = configureInChild(config, dir.file("stderr"));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << c.what << ": child ended with status " << status
                    << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : std::string());
      continue;
    }
    EXPECT_EQ(readFile(dir.file("velinor.log")), c.line) << c.what;
    const std::string err = readFile(dir.file("stderr"));
    if (*c.problem) {
      EXPECT_NE(err.find(c.problem), std::string::npos) << c.what << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}
