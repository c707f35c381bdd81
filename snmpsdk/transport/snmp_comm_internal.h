// Inside the agent transport: the handle lists and the operations each
// domain offers the handle layer.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

#include "snmpsdk/transport/snmp_comm.h"

struct snmp_comm_shm_conn;  // connection data of a shared-memory handle

// One handle: its address record (whose texts point into the strings
// below) and, for shared memory, its connection data.
struct comm_addr_elem {
  comm_addr_elem();
  ~comm_addr_elem();
  comm_addr_elem(const comm_addr_elem&) = delete;
  comm_addr_elem& operator=(const comm_addr_elem&) = delete;
  // Copies a caller's record, texts included.
  void assign(const snmp_comm_addr& from);
  void setLocalHostName(const std::string& name);

  snmp_comm_handle handle = SNMP_COMM_INVALID_HANDLE;
  pid_t pid = 0;  // the creating process and thread
  pid_t tid = 0;
  snmp_comm_addr addr{};
  std::string localHostName, localServiceName, peerHostName;
  snmp_comm_shm_conn* shm = nullptr;
};

// Handle lists (one per kind, in ascending handle order).
//
// A new handle of a kind with a fresh sequence number, skipping numbers
// still in use; the invalid handle when every number is taken.
snmp_comm_handle comm_new_handle(unsigned kind);
// Adds an entry (which carries its handle) to its kind's list.
void comm_list_add(std::unique_ptr<comm_addr_elem> elem);
// The entry of a handle, or NULL. The last entry found is checked first.
comm_addr_elem* comm_list_find(snmp_comm_handle handle);
// Removes and frees an entry.
void comm_list_remove(snmp_comm_handle handle);
// Calls fn for each entry of a kind, in ascending order; fn returns
// non-zero to stop, and that value is returned.
int comm_list_each(unsigned kind, int (*fn)(comm_addr_elem* elem, void* arg), void* arg);
// A new handle for an address pair unless a handle of that kind already
// joins the same local and peer ends (-20). data becomes the entry's
// shared-memory connection data.
int create_handle_if_not_existing(unsigned kind, const snmp_comm_addr* local, const snmp_comm_addr* peer,
                                  snmp_comm_shm_conn* data, snmp_comm_handle* handle);

// Whether a domain has been started.
bool comm_domain_started(unsigned domainBit);

// Debug lines (standard output, when the debug mask has the bit).
void comm_debug_error(const char* file, int line, const char* operation, int code);
void comm_debug_trace(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define COMM_ERROR(operation, code) comm_debug_error(__FILE__, __LINE__, operation, code)
#define COMM_TRACE(...) comm_debug_trace(__FILE__, __LINE__, __VA_ARGS__)
// A system error of a step, printed with the step's name.
void comm_system_error(const char* step);

// What a domain does for the handle layer. connect is given, for shared
// memory, the entry of the created handle the connection goes through (for
// IP none), and the entry of the new connection.
struct comm_domain_ops {
  int (*create)(comm_addr_elem* elem);
  int (*connect)(comm_addr_elem* created, comm_addr_elem* elem);
  int (*close)(comm_addr_elem* elem);
  int (*send)(comm_addr_elem* elem, const void* data, size_t length);
  int (*send_to)(comm_addr_elem* elem, const snmp_comm_addr* to, const void* data, size_t length);
  int (*await)(snmp_comm_handle* handle, int timeout, unsigned char** buffer, size_t* length);
  int (*dest_id)(comm_addr_elem* elem, snmp_comm_dest_id* out);
  int (*descriptor)(comm_addr_elem* elem, int* out);
};

// The IP domain (TCP and UDP) and the shared-memory domain.
extern const comm_domain_ops comm_ip_domain;
extern const comm_domain_ops comm_shm_domain;
// Frees a shared-memory entry's connection data.
void snmp_comm_shm_conn_free(snmp_comm_shm_conn* conn);
