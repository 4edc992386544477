/* Velinor: the host program's interface to the peer-to-peer quote library. */
#ifndef VELINOR_H
#define VELINOR_H

#include <stdint.h>

/* The library's version; the same number names the packages and stands in
   the DLL's version resource and in the log's start line. */
#define VELINOR_VERSION_MAJOR 1
#define VELINOR_VERSION_MINOR 0
#define VELINOR_VERSION_PATCH 0
#define VELINOR_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#define VELINOR_CALL __cdecl
#if defined(VELINOR_BUILDING_LIBRARY)
#define VELINOR_API __declspec(dllexport)
#else
#define VELINOR_API __declspec(dllimport)
#endif
#else
#define VELINOR_CALL
#define VELINOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Live figures of the library, updated in place once a second.
   Four unsigned 32-bit little-endian fields; rates in bytes per second. */
typedef struct RunningStatus {
  uint32_t channelCount;        /* data channels that exist, logged in or not */
  uint32_t groupPeersConnected; /* connected peers of the channels' groups */
  uint32_t peerDownRate;        /* sum of the peers' receive rates */
  uint32_t serverDownRate;      /* sum of the server links' receive rates */
} RunningStatus;

#ifdef __cplusplus
static_assert(sizeof(RunningStatus) == 16, "RunningStatus is a 16-byte record");
#else
typedef char VelinorRunningStatusSizeCheck[sizeof(RunningStatus) == 16 ? 1 : -1];
#endif

/* Starts the client. listenPort 0 takes the port from the configuration;
   configPath NULL means "./config". Returns 0 on success, -1 when the client
   is already running, -2 when it could not be started. */
VELINOR_API int VELINOR_CALL CreateP2PClient(unsigned short listenPort, const char* configPath);

/* Stops the client and waits for its threads; no effect when not running. */
VELINOR_API void VELINOR_CALL CloseP2PClient(void);

/* The running-status record; never NULL, its address never changes. */
VELINOR_API RunningStatus* VELINOR_CALL GetRunningStatus(void);

/* Shows the detail window; 0 when there is none. */
VELINOR_API int VELINOR_CALL ShowDetailDlg(void);

/* The port the local SOCKS4 proxy listens on (host byte order), 0 when not running. */
VELINOR_API unsigned short VELINOR_CALL GetListenProt(void);

#ifdef __cplusplus
}
#endif

#endif /* VELINOR_H */
