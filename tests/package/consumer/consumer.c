/* A small host program: it includes only the installed header, links the
   installed library and goes once through the client's life. It writes its
   configuration into the current directory. Exit code 0 when every check
   holds. */
#include <stdio.h>

#include "Velinor.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  static const char kConfig[] = "velinor-consumer.config";
  RunningStatus* status;
  unsigned short port;
  FILE* f;

  /* Logging off, no multicast; no "p2p.proxy.port" key, so with port 0 the
     proxy takes a free port of the system's choice. No server is needed:
     nothing connects to one until the host opens a quote connection. */
  f = fopen(kConfig, "w");
  if (!f) {
    fprintf(stderr, "consumer: cannot write %s\n", kConfig);
    return 2;
  }
  fputs("log4j.rootLogger=OFF\np2p.udp.enablemutlicast=false\n", f);
  fclose(f);

  status = GetRunningStatus();
  check(status != NULL, "GetRunningStatus is not NULL");
  if (status)
    check(status->channelCount == 0 && status->groupPeersConnected == 0 && status->peerDownRate == 0 &&
              status->serverDownRate == 0,
          "the running status is all zeros before CreateP2PClient");
  check(GetListenProt() == 0, "GetListenProt is 0 before CreateP2PClient");

  check(CreateP2PClient(0, kConfig) == 0, "CreateP2PClient returns 0");
  port = GetListenProt();
  check(port != 0, "GetListenProt is not 0 while running");
  check(CreateP2PClient(0, kConfig) == -1, "a second CreateP2PClient returns -1");
  CloseP2PClient();
  check(GetListenProt() == 0, "GetListenProt is 0 after CloseP2PClient");

  remove(kConfig);
  if (failures) return 1;
  printf("consumer: ok, the proxy listened on port %u\n", (unsigned)port);
  return 0;
}
