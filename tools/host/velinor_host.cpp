// A host program as the stock-quote client uses the library: it loads the
// shared library, creates the client, prints the local proxy's port and the
// running-status record once a second until interrupted, then closes.
//
//   velinor_host [--lib PATH] [--port N] [--config PATH] [--seconds N]
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Velinor.h"

namespace {

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }

std::string defaultLibraryPath(const char* argv0) {
  std::string self = argv0;
  const std::string::size_type slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../dll/libVelinor.so";
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib = defaultLibraryPath(argv[0]);
  unsigned port = 0;
  const char* config = nullptr;
  long seconds = -1;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--lib") && hasValue) lib = argv[++i];
    else if (!std::strcmp(argv[i], "--port") && hasValue) port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (!std::strcmp(argv[i], "--config") && hasValue) config = argv[++i];
    else if (!std::strcmp(argv[i], "--seconds") && hasValue) seconds = std::strtol(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: %s [--lib PATH] [--port N] [--config PATH] [--seconds N]\n", argv[0]);
      return 2;
    }
  }

  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", lib.c_str(), ::dlerror());
    return 1;
  }
  auto create = reinterpret_cast<int (*)(unsigned short, const char*)>(::dlsym(handle, "CreateP2PClient"));
  auto close = reinterpret_cast<void (*)()>(::dlsym(handle, "CloseP2PClient"));
  auto status = reinterpret_cast<RunningStatus* (*)()>(::dlsym(handle, "GetRunningStatus"));
  auto show = reinterpret_cast<int (*)()>(::dlsym(handle, "ShowDetailDlg"));
  auto listenPort = reinterpret_cast<unsigned short (*)()>(::dlsym(handle, "GetListenProt"));
  if (!create || !close || !status || !show || !listenPort) {
    std::fprintf(stderr, "%s lacks an export\n", lib.c_str());
    return 1;
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  const int rc = create(static_cast<unsigned short>(port), config);
  std::printf("CreateP2PClient=%d\n", rc);
  if (rc != 0) {
    close();
    ::dlclose(handle);
    return 1;
  }
  std::printf("proxy port %u\n", static_cast<unsigned>(listenPort()));
  std::fflush(stdout);

  for (long tick = 0; !stopRequested && (seconds < 0 || tick < seconds); ++tick) {
    for (int i = 0; i < 10 && !stopRequested; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const RunningStatus* s = status();
    std::printf("status channels=%u groupPeers=%u peerDown=%u serverDown=%u\n", s->channelCount,
                s->groupPeersConnected, s->peerDownRate, s->serverDownRate);
    std::fflush(stdout);
  }

  close();
  std::printf("closed, proxy port %u\n", static_cast<unsigned>(listenPort()));
  ::dlclose(handle);
  return 0;
}
