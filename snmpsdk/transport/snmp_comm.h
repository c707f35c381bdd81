// The agent transport: one interface over the communication domains that
// carry DPI packets between a subagent and its SNMP agent (TCP, UDP and
// shared memory between processes of one machine).
//
// A caller describes an end point in an address record, gets a
// communication handle for it (create: a listening or bound end; connect:
// a client end), sends data, awaits data or connections on one handle or
// on all of them, and closes the handle. Every operation reports failure as
// a negative result code (snmp_comm_error_text names it); nothing is logged
// to the engine's logs.
//
// The transport is not thread-safe: one thread uses it.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Domains (bits of snmp_comm_start).
#define SNMP_COMM_DOMAIN_TCP 1
#define SNMP_COMM_DOMAIN_UDP 2
#define SNMP_COMM_DOMAIN_SHM 4

// Address flags.
#define SNMP_COMM_FLAG_DPI_PACKET 0x01   // whole DPI packets by their 2-byte length (TCP)
#define SNMP_COMM_FLAG_SHM_CREATOR 0x08  // a shared-memory end that created its queue
#define SNMP_COMM_FLAG_REUSE_ADDR 0x10   // reuse the address of a listening port

// Handles: the top byte is the kind, the low 24 bits a sequence number.
typedef uint32_t snmp_comm_handle;
#define SNMP_COMM_KIND_TCP_LISTEN 0x01u
#define SNMP_COMM_KIND_TCP_CONN 0x02u
#define SNMP_COMM_KIND_UDP 0x03u
#define SNMP_COMM_KIND_SHM_2 0x20u
#define SNMP_COMM_KIND_SHM_CONN 0x30u
#define SNMP_COMM_KIND_SHM_ANY 0x31u  // awaiting any message of the queue
#define SNMP_COMM_KIND_SHM_4 0x40u
#define SNMP_COMM_KIND_SHM_5 0x50u
#define SNMP_COMM_INVALID_HANDLE 0x0F000000u
#define SNMP_COMM_ANY_HANDLE 0u  // an await on every handle of the IP lists
#define SNMP_COMM_HANDLE_KIND(h) (((h) >> 24) & 0xFFu)
#define SNMP_COMM_SEQUENCE_LIMIT (1u << 24)

// Result codes.
#define SNMP_COMM_OK 0
#define SNMP_COMM_UNDEFINED_ERROR -1
#define SNMP_COMM_DOMAIN_NOT_SUPPORTED -2
#define SNMP_COMM_DOMAIN_UNKNOWN -3
#define SNMP_COMM_NO_PORT -4
#define SNMP_COMM_NO_CONNECTION -5
#define SNMP_COMM_EOF -6
#define SNMP_COMM_IO_ERROR -7
#define SNMP_COMM_INVALID_HANDLE_ERROR -8
#define SNMP_COMM_TIMEOUT -9
#define SNMP_COMM_INVALID_TIMEOUT -10
#define SNMP_COMM_PACKET_TOO_LARGE -11
#define SNMP_COMM_NO_DESTINATION -12
#define SNMP_COMM_MORE_DATA -13
#define SNMP_COMM_INVALID_LENGTH -14
#define SNMP_COMM_NOT_INITIALIZED -15
#define SNMP_COMM_OUT_OF_HANDLES -16
#define SNMP_COMM_ADDRESS_IN_USE -17
#define SNMP_COMM_OUT_OF_MEMORY -18
#define SNMP_COMM_RECEIVE_IN_PROGRESS -19
#define SNMP_COMM_HANDLE_EXISTS -20
#define SNMP_COMM_INVALID_ARGUMENT -21

// Await results.
#define SNMP_COMM_ACCEPTED 1  // a new connection; the handle argument names it
#define SNMP_COMM_CLOSED 2    // the peer closed the connection
#define SNMP_COMM_DATA 3      // data received

// The transport's own receive buffer (used when the caller passes none).
#define SNMP_COMM_OWN_BUFFER_SIZE 8192

// An end point. Texts given by the caller stay the caller's; each handle
// keeps a copy of the record with copies of its texts. Addresses are IPv4
// in network order.
struct snmp_comm_addr {
  int domain;                      // SNMP_COMM_DOMAIN_*
  const char* local_host_name;     // or none
  uint32_t local_host_address;     // 0xFFFFFFFF until the handle is made
  const char* local_service_name;  // or none: the local port comes from the services database
  int local_port;                  // 0 any; the bound port is stored back
  uint32_t local_address;          // 0 any; the machine's address once bound
  const char* peer_host_name;      // or none
  int peer_port;                   // -1 none
  uint32_t peer_address;
  int queue_index;         // shared memory: 0 a private queue, else a public one
  snmp_comm_handle owner;  // an accepted connection's listening handle
  unsigned flags;          // SNMP_COMM_FLAG_*
  int socket;              // the descriptor of a TCP or UDP handle, -1 none
};

// What get_snmp_communication_dest_id fills.
struct snmp_comm_dest_id {
  unsigned char bytes[84];
};

// Starts the domains asked for (bits); the first call empties the lists.
int snmp_comm_start(unsigned domains);
// Closes every handle of the domains asked for; 0.
int snmp_comm_terminate(unsigned domains);
// Clears a record for a domain: 0, -2 unknown domain, -15 domain not started.
int init_snmp_comm_addr(int domain, snmp_comm_addr* address);

// TCP: a listening end; UDP: a bound end; shared memory: a queue of its
// own. The bound port and addresses are stored back into the record.
int create_snmp_communication_handle(snmp_comm_addr* address, snmp_comm_handle* handle);
// TCP: a client connection; UDP: a bound end connected to its peer (only
// the peer's datagrams arrive); shared memory: a connection through the
// queue that *handle (a handle made by create) names. *handle receives the
// new handle.
int connect_snmp_communication_handle(snmp_comm_addr* address, snmp_comm_handle* handle);
// 0, or -8 when the handle is not known.
int close_snmp_communication_handle(snmp_comm_handle handle);
// Sends length bytes (a TCP connection with DPI framing sends the whole
// packet its first two bytes announce, which must lie within length).
int send_snmp_communication_data(snmp_comm_handle handle, const void* data, size_t length);
// Sends a datagram on a UDP handle to another address.
int send_snmp_communication_data_to(snmp_comm_handle handle, const snmp_comm_addr* to, const void* data, size_t length);
// Waits for data or a connection: time-out -1 for ever, 0 a poll, above 0
// seconds (below -1: -10). *handle 0 waits on every handle of the IP lists
// and names the ready one. *buffer NULL uses the transport's own buffer
// (capacity 8192) and points *buffer at it; *length gives the capacity and
// receives the length. Returns an await result or an error.
int await_snmp_communication_data(snmp_comm_handle* handle, int timeout, unsigned char** buffer, size_t* length);
// TCP: the socket; UDP: the peer's port and address; shared memory: the
// id of the own queue.
int get_snmp_communication_dest_id(snmp_comm_handle handle, snmp_comm_dest_id* out);
// 0 and the socket (shared memory: the id of the own queue), or an error.
int get_snmp_communication_descriptor(snmp_comm_handle handle, int* out);

// The text of a result code ("Unknown Error" for a code without one).
const char* snmp_comm_error_text(int code);
// Debug lines to standard output: bit 1 errors, bit 4 call traces.
void snmp_comm_set_debug_mask(unsigned mask);
unsigned snmp_comm_debug_mask(void);
// How long a shared-memory connect waits for the accept (150,000 ms by
// default; tests shorten it).
void snmp_comm_shm_set_connect_wait(int ms);
