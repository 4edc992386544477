/* An example host program for Velinor (Windows and Linux).

   It starts the client with a configuration file, asks for the port of the
   local SOCKS4 proxy, and, given a destination, connects to it through the
   proxy the way a host opens its quote connections: a SOCKS4 CONNECT
   request, the 8-byte reply, then the connection's own bytes. Connections
   to the quote-server ports of the configuration (p2p.server.port) are
   served from the peer-to-peer mesh; any other destination is relayed
   straight to it. Here it sends one line and prints the first line that
   comes back, so an echo server shows the path working end to end.

     velinor_example_host [--config PATH] [IPV4:PORT [TEXT]]

   The configuration defaults to "config" in the current folder; the
   example one logs to velinor.log there. Exit code 0 when every step
   worked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET socket_t;
#define close_socket closesocket
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
typedef int socket_t;
#define INVALID_SOCKET (-1)
#define close_socket close
#endif

#include "Velinor.h"

/* Sends all of BUF; 0 on success. */
static int send_all(socket_t s, const char* buf, size_t len) {
  while (len > 0) {
    int n = send(s, buf, (int)len, 0);
    if (n <= 0) return -1;
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Reads exactly LEN bytes; 0 on success, -1 on error, end or time-out. */
static int recv_all(socket_t s, char* buf, size_t len) {
  while (len > 0) {
    int n = recv(s, buf, (int)len, 0);
    if (n <= 0) return -1;
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Connects to 127.0.0.1:PROXY_PORT and asks the proxy for DEST (IPv4 and
   port, network byte order). Returns the connected socket, or
   INVALID_SOCKET with the reason printed. */
static socket_t socks4_connect(unsigned short proxy_port, struct in_addr dest_ip, unsigned short dest_port) {
  struct sockaddr_in proxy;
  unsigned char request[9];
  unsigned char reply[8];
  socket_t s;
#ifdef _WIN32
  DWORD timeout = 5000;
#else
  struct timeval timeout = {5, 0};
#endif

  s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    fprintf(stderr, "host: no socket\n");
    return INVALID_SOCKET;
  }
  /* No reply within 5 seconds counts as a failure. */
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);

  memset(&proxy, 0, sizeof proxy);
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(proxy_port);
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (const struct sockaddr*)&proxy, sizeof proxy) != 0) {
    fprintf(stderr, "host: cannot connect to the proxy on 127.0.0.1:%u\n", (unsigned)proxy_port);
    close_socket(s);
    return INVALID_SOCKET;
  }

  /* SOCKS4 CONNECT: version 4, command 1, port and IPv4 address in
     network byte order, then a user id ending in NUL (empty here). */
  request[0] = 4;
  request[1] = 1;
  memcpy(request + 2, &dest_port, 2);
  memcpy(request + 4, &dest_ip, 4);
  request[8] = 0;
  /* The reply: a 0 byte, the status (90: granted), 6 bytes of no interest. */
  if (send_all(s, (const char*)request, sizeof request) != 0 || recv_all(s, (char*)reply, sizeof reply) != 0) {
    fprintf(stderr, "host: the proxy did not answer the SOCKS4 request\n");
    close_socket(s);
    return INVALID_SOCKET;
  }
  if (reply[0] != 0 || reply[1] != 90) {
    fprintf(stderr, "host: the proxy refused the connection (SOCKS4 status %u)\n", (unsigned)reply[1]);
    close_socket(s);
    return INVALID_SOCKET;
  }
  return s;
}

/* Sends TEXT and a newline through the connection and prints the first line
   that comes back. 0 on success. */
static int exchange_line(socket_t s, const char* text) {
  char line[512];
  size_t used = 0;
  if (send_all(s, text, strlen(text)) != 0 || send_all(s, "\n", 1) != 0) return -1;
  while (used + 1 < sizeof line) {
    if (recv_all(s, line + used, 1) != 0) return -1;
    if (line[used] == '\n') break;
    ++used;
  }
  line[used] = '\0';
  printf("host: received \"%s\"\n", line);
  return 0;
}

/* Parses IPV4:PORT; 0 on success. */
static int parse_destination(const char* text, struct in_addr* ip, unsigned short* port) {
  char host[64];
  const char* colon = strrchr(text, ':');
  char* end;
  unsigned long value;
  if (!colon || (size_t)(colon - text) >= sizeof host) return -1;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  value = strtoul(colon + 1, &end, 10);
  if (*end != '\0' || value == 0 || value > 65535) return -1;
  if (inet_pton(AF_INET, host, ip) != 1) return -1;
  *port = htons((unsigned short)value);
  return 0;
}

int main(int argc, char** argv) {
  const char* config = "config";
  const char* destination = NULL;
  const char* text = "hello through Velinor";
  struct in_addr dest_ip;
  unsigned short dest_port = 0;
  unsigned short proxy_port;
  const RunningStatus* status;
  int failed = 0;
  int i = 1;

  if (i + 1 < argc && strcmp(argv[i], "--config") == 0) {
    config = argv[i + 1];
    i += 2;
  }
  if (i < argc) destination = argv[i++];
  if (i < argc) text = argv[i++];
  if (i < argc || (destination && parse_destination(destination, &dest_ip, &dest_port) != 0)) {
    fprintf(stderr, "usage: %s [--config PATH] [IPV4:PORT [TEXT]]\n", argv[0]);
    return 2;
  }

#ifdef _WIN32
  {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  }
#endif

  printf("host: Velinor %s\n", VELINOR_VERSION_STRING);
  /* Port 0: the proxy's port comes from the configuration (p2p.proxy.port),
     where 0 means a free port of the system's choice. */
  if (CreateP2PClient(0, config) != 0) {
    fprintf(stderr, "host: CreateP2PClient failed (is %s there?)\n", config);
    return 1;
  }
  proxy_port = GetListenProt();
  printf("host: the SOCKS4 proxy listens on 127.0.0.1:%u\n", (unsigned)proxy_port);

  if (destination) {
    socket_t s = socks4_connect(proxy_port, dest_ip, dest_port);
    if (s == INVALID_SOCKET) {
      failed = 1;
    } else {
      printf("host: connected to %s through the proxy\n", destination);
      if (exchange_line(s, text) != 0) {
        fprintf(stderr, "host: no line came back from %s\n", destination);
        failed = 1;
      }
      close_socket(s);
    }
  }

  /* The running status: updated by the library once a second. */
  status = GetRunningStatus();
  printf("host: channels %u, peers %u, from peers %u B/s, from servers %u B/s\n", (unsigned)status->channelCount,
         (unsigned)status->groupPeersConnected, (unsigned)status->peerDownRate, (unsigned)status->serverDownRate);

  CloseP2PClient();
#ifdef _WIN32
  WSACleanup();
#endif
  if (failed) return 1;
  printf("host: done\n");
  return 0;
}
