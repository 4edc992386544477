// A host program for the lifecycle tests: it loads the built library with
// dlopen, as the quote client does, and runs one scenario through the five
// exported functions. Exit status 0 passed, 77 skipped, anything else failed
// (the reason is on stderr).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Velinor.h"

namespace {

int (*createClient)(unsigned short, const char*);
void (*closeClient)();
RunningStatus* (*runningStatus)();
int (*showDetail)();
unsigned short (*listenPort)();

int failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

bool canConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback port that was free a moment ago.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct TempDir {
  TempDir() {
    char name[] = "/tmp/velinor-host-XXXXXX";
    path = ::mkdtemp(name) ? name : "";
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() {
    std::remove(config().c_str());
    ::rmdir(path.c_str());
  }
  std::string config() const { return path + "/config"; }
  void write(const std::string& keys) const {
    std::ofstream(config()) << "log4j.rootLogger=OFF\n" << keys;
    ::chmod(config().c_str(), 0644);
  }
  std::string path;
};

bool allZero(const RunningStatus* s) {
  return s->channelCount == 0 && s->groupPeersConnected == 0 && s->peerDownRate == 0 && s->serverDownRate == 0;
}

int loadState() {
  RunningStatus* s = runningStatus();
  CHECK(s != nullptr);
  if (s) CHECK(allZero(s));
  CHECK(runningStatus() == s);
  CHECK(showDetail() == 0);
  CHECK(listenPort() == 0);
  closeClient();  // before any create
  closeClient();
  CHECK(listenPort() == 0);
  CHECK(runningStatus() == s);
  return failures;
}

int createTwice() {
  TempDir dir;
  dir.write("");
  CHECK(createClient(0, dir.config().c_str()) == 0);
  const unsigned short port = listenPort();
  CHECK(port != 0);
  CHECK(createClient(freePort(), dir.config().c_str()) == -1);
  CHECK(listenPort() == port);
  CHECK(canConnect(port));
  CHECK(showDetail() == 0);  // the detail window has no window yet
  closeClient();
  CHECK(listenPort() == 0);
  CHECK(!canConnect(port));
  closeClient();  // twice: nothing
  CHECK(listenPort() == 0);
  return failures;
}

int defaultConfig() {
  TempDir dir;
  const unsigned short configured = freePort();
  dir.write("p2p.proxy.port=" + std::to_string(configured) + "\n");
  if (::chdir(dir.path.c_str()) != 0) return 2;
  CHECK(createClient(0, nullptr) == 0);
  CHECK(listenPort() == configured);
  CHECK(canConnect(configured));
  closeClient();
  CHECK(listenPort() == 0);
  return failures;
}

int recreate() {
  TempDir dir;
  dir.write("");
  for (int round = 0; round < 3; ++round) {
    CHECK(createClient(0, dir.config().c_str()) == 0);
    const unsigned short port = listenPort();
    CHECK(port != 0);
    CHECK(canConnect(port));
    closeClient();
    CHECK(listenPort() == 0);
    CHECK(!canConnect(port));
  }
  return failures;
}

int failedCreate() {
  TempDir dir;
  dir.write("");
  // Port 80 cannot be bound without privilege: the listener fails with an
  // error other than "in use". Root gives its privilege up for the attempt.
  const bool root = ::geteuid() == 0;
  if (root && ::seteuid(65534) != 0) return 77;
  const int rc = createClient(80, dir.config().c_str());
  if (root && ::seteuid(0) != 0) return 2;
  if (rc == 0) {
    closeClient();
    return 77;  // low ports are open to everyone here
  }
  CHECK(rc == -2);
  CHECK(listenPort() == 0);
  CHECK(createClient(0, dir.config().c_str()) == 0);
  CHECK(listenPort() != 0);
  CHECK(canConnect(listenPort()));
  closeClient();
  CHECK(listenPort() == 0);
  return failures;
}

int exitRunning() {
  TempDir dir;
  dir.write("");
  CHECK(createClient(0, dir.config().c_str()) == 0);
  CHECK(listenPort() != 0);
  // The host leaves without closing the client or unloading the library.
  return failures;
}

// The host unloads the library without closing the client first: the
// unload must neither hang nor pull the code from under the client's
// threads; the client is closed when the process exits.
int unloadRunning(void* lib) {
  TempDir dir;
  // Logging on, so that the I/O thread calls into the logging backend while
  // it shuts down.
  dir.write("log4j.rootLogger=DEBUG, A\nlog4j.appender.A=org.apache.log4j.ConsoleAppender\n"
            "log4j.appender.A.layout=org.apache.log4j.PatternLayout\n"
            "log4j.appender.A.layout.ConversionPattern=%p %m%n\n");
  CHECK(createClient(0, dir.config().c_str()) == 0);
  CHECK(listenPort() != 0);
  ::dlclose(lib);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
    return 2;
  }
  void* lib = ::dlopen(VELINOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", VELINOR_LIBRARY, ::dlerror());
    return 2;
  }
  createClient = reinterpret_cast<int (*)(unsigned short, const char*)>(::dlsym(lib, "CreateP2PClient"));
  closeClient = reinterpret_cast<void (*)()>(::dlsym(lib, "CloseP2PClient"));
  runningStatus = reinterpret_cast<RunningStatus* (*)()>(::dlsym(lib, "GetRunningStatus"));
  showDetail = reinterpret_cast<int (*)()>(::dlsym(lib, "ShowDetailDlg"));
  listenPort = reinterpret_cast<unsigned short (*)()>(::dlsym(lib, "GetListenProt"));
  if (!createClient || !closeClient || !runningStatus || !showDetail || !listenPort) {
    std::fprintf(stderr, "an export is missing\n");
    return 2;
  }

  const std::string scenario = argv[1];
  int rc = 2;
  if (scenario == "load-state") rc = loadState();
  else if (scenario == "create-twice") rc = createTwice();
  else if (scenario == "default-config") rc = defaultConfig();
  else if (scenario == "recreate") rc = recreate();
  else if (scenario == "failed-create") rc = failedCreate();
  else if (scenario == "exit-running") return exitRunning() ? 1 : 0;
  else if (scenario == "unload-running") return unloadRunning(lib) ? 1 : 0;
  else std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  if (rc != 0) return rc == 77 ? 77 : 1;
  ::dlclose(lib);
  return 0;
}
