#include "PrivateNetwork.h"

#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#else
#include <cstdlib>
#include <string>
#endif

namespace vtest {
namespace {
bool privateNetwork = false;
}  // namespace

bool enterPrivateNetwork() {
#if defined(__linux__)
  if (privateNetwork) return true;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // A new namespace has its loopback interface down.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  privateNetwork = up;
  return up;
#else
  // Under wine the test runner may have put the whole run, wine's server
  // included, in a network namespace of its own; it says so here.
  const char* told = std::getenv("VELINOR_PRIVATE_NETWORK");
  privateNetwork = told != nullptr && std::string(told) == "1";
  return privateNetwork;
#endif
}

bool inPrivateNetwork() { return privateNetwork; }

}  // namespace vtest
