// The DPI connection to the host's SNMP agent (RFC 1592): the agent's DPI
// port is learned from the agent itself with an SNMPv1 GetRequest for
// dpiPortForTCP.0 (or dpiPortForUDP.0) sent to UDP port SNMP_PORT (the
// environment variable) or 161; then whole DPI packets travel over a TCP
// connection to that port.
//
// Connections are named by a DPI handle, an index 0 to 4 into a table of
// five. A received packet lives in one static 4096-byte buffer until the
// next receive. Nothing here logs; single-threaded.
#pragma once
#include <stddef.h>

#define DPI_HANDLE_SLOTS 5
#define DPI_RECEIVE_BUFFER 4096
#define DPI_PORT_REQUEST_BUFFER 144

// Result codes.
#define DPI_RC_OK 0
#define DPI_RC_NOK -1       // transport not started, no free slot, no packet to send
#define DPI_RC_NO_PORT -2   // the agent's DPI port could not be learned
#define DPI_RC_IO_ERROR -5  // connection failure or input/output error
#define DPI_RC_INVALID_HANDLE -6
#define DPI_RC_TIMEOUT -7

// Kinds of port query and connection.
#define DPI_KIND_TCP 1
#define DPI_KIND_UDP 2

// The agent's DPI port for kind 1 (TCP) or 2 (UDP), or -1.
int query_DPI_port(const char* host, const char* community, int kind);
// A connection to the agent on host: a DPI handle, or -1, -2, -5.
int DPIconnect_to_agent_TCP(const char* host, const char* community);
int DPIconnect_to_agent_UDP(const char* host, const char* community);
// A shared-memory connection to the agent's public queue 1 (argument not used).
int DPIconnect_to_agent_SHM(int unused);
void DPIdisconnect_from_agent(int handle);
// Waits for one packet: time-out in seconds, -1 for ever, 0 a poll. 0 and
// the packet (for TCP with its 2-byte length), or -1, -5, -6, -7.
int DPIawait_packet_from_agent(int handle, int timeout, unsigned char** packet, unsigned long* length);
// 0, or -1 (no packet), -5, -6.
int DPIsend_packet_to_agent(int handle, const unsigned char* packet, unsigned long length);
// The socket of a TCP or UDP connection, else -6.
int DPIhandleSocket(int handle);
// Starts the transport for kinds 1 TCP, 2 UDP, 3 both, 4 shared memory,
// 0 none, and hands it the debug mask of the DPI debug level; 0 or -1.
int DPIstartTransport(int kinds);

// The SNMPv1 GetRequest (request-id 1) for dpiPortFor<kind>.0 in a static
// 144-byte buffer, its length in *length; NULL for a version other than
// 1, a kind other than 1 or 2, or a community longer than 92 bytes.
unsigned char* mkSNMPGetPortRequest(int version, int kind, const char* community, int community_len, size_t* length);
// The port an agent's answer gives: a GetResponse with request-id 1 and
// error-status 0 whose one varbind, ending the message, is dpiPortFor<kind>.0
// with an INTEGER of one to three bytes (read unsigned) from 1 to 65535;
// -1 for anything else.
int parseSNMPPortResponse(const unsigned char* datagram, size_t length, int kind);

// The port query's wait per try, 6 seconds (tests shorten it); three tries.
void DPIsetPortQueryWait(int seconds);
int DPIportQueryWait(void);
#define DPI_PORT_QUERY_TRIES 3
