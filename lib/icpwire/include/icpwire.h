/*
 * icpwire.h: ICP version 2 (RFC 2186) over UDP: packets, one query to a set
 * of peer caches with a time-out, and the peers' down flags.
 *
 * Packet layout (multi-byte fields in network byte order), built in a
 * caller-owned buffer of ICP_PACKET_SIZE bytes:
 *    0  1  opcode                 1 QUERY, 2 HIT, 3 MISS
 *    1  1  version                2
 *    2  2  message length         whole packet, the URL's NUL included
 *    4  4  request number         process-wide counter from 0
 *    8  4  options                the caller's value (queries use 0)
 *   12  4  option data            0
 *   16  4  sender host address    0
 *   20  4  requester address      0 (QUERY only)
 *   24 or 20  URL and its NUL     at 24 in a QUERY, at 20 otherwise
 *
 * The peer array belongs to the caller (the ICP plug-in) and is only read
 * here, apart from each peer's down flag, which queries on any thread read
 * and write with atomic operations.
 */
#ifndef ICPWIRE_H
#define ICPWIRE_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ICPWIRE_API __attribute__((visibility("default")))
#else
#define ICPWIRE_API
#endif

#define ICP_OP_QUERY 1
#define ICP_OP_HIT 2
#define ICP_OP_MISS 3
#define ICP_VERSION 2

#define ICP_PACKET_SIZE 16384
#define ICP_HEADER_SIZE 20       /* the URL of an answer starts here */
#define ICP_QUERY_HEADER_SIZE 24 /* the URL of a query starts here */
/* Header and URL (without its NUL) of a packet take at most this many bytes. */
#define ICP_URL_END_MAX 16364

/* icpQuery results. */
#define ICP_QUERY_FAILED (-1)
#define ICP_QUERY_HIT 2
#define ICP_QUERY_NO_HIT 3
#define ICP_QUERY_TIMEOUT 100

#define ICP_HOSTNAME_SIZE 256

/* One peer cache. A peer whose name did not resolve has address 0: it is
 * never asked and never waited for. */
typedef struct icpPeer {
  char hostname[ICP_HOSTNAME_SIZE];
  struct sockaddr_in address; /* the peer's ICP port */
  uint16_t httpPort;
  uint16_t icpPort;
  uint8_t down; /* non-zero: marked down */
} icpPeer;

/* A time value. */
typedef struct icpTime {
  int32_t seconds;
  int32_t microseconds;
} icpTime;

/* Sizes the reply record for count peers; 0. */
ICPWIRE_API int icpLibInit(icpPeer* peers, int count);
/* Builds a packet; 0 with the total length in *length, or 1 and length 0
 * when the URL does not fit. */
ICPWIRE_API int icpCreatePacket(int opcode, uint32_t options, const char* url, char* buffer, int* length);
/* Clears the packet's options and sends it; 1 when nothing was sent. */
ICPWIRE_API int icpSendPacket(char* packet, int length, int socket, const struct sockaddr_in* to);
/* Waits until a datagram arrives or the time-out passes: -1 on time-out or
 * a failed wait; 0 with *length 0 when the socket was not readable after
 * all; 1 when the receive failed; 0 with the byte count in *length. */
ICPWIRE_API int icpNextPacket(int socket, struct sockaddr_in* from, int* length, char* buffer, const icpTime* timeout);
/* Asks every peer about url: ICP_QUERY_HIT (*address: the answering peer's
 * IPv4 address in network order), ICP_QUERY_NO_HIT, ICP_QUERY_TIMEOUT or
 * ICP_QUERY_FAILED. */
ICPWIRE_API int icpQuery(int socket, icpPeer* peers, int count, const char* url, int timeout_ms, uint32_t* address);
/* Credits an answer from `from` to its peer in the calling thread's query
 * in progress and clears the peer's down flag: 1 when it had been set, 0
 * when not, -1 when from is no peer's address. */
ICPWIRE_API int icpSetHostBit(const struct sockaddr_in* from, icpPeer* peers, int count);
/* Marks down every peer without an answer in the calling thread's query in
 * progress; count. */
ICPWIRE_API int icpMarkHostsDown(icpPeer* peers, int count);
/* 0 when from has address 0 or is some peer's address and port, else 1. */
ICPWIRE_API int verifyHost(const icpPeer* peers, int count, const struct sockaddr_in* from);
ICPWIRE_API void icpPrintPacket(void);

#ifdef __cplusplus
}
#endif

#endif /* ICPWIRE_H */
