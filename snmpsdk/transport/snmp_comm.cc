// The handle layer of the agent transport: the handle lists, dispatch to
// the domains, error texts and debug lines.
#include "snmpsdk/transport/snmp_comm.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "snmpsdk/transport/snmp_comm_internal.h"

namespace {

// One row of the table searched by snmp_comm_error_text; the texts are string literals, so a
// pointer handed out stays valid for the life of the process and is not to be freed.
struct ErrorText {
  int code;
  const char* text;
};

// The codes run in blocks with gaps between them (-21 is followed by -101, -122 by -151), so a row
// is found by comparing codes and not by using the code as an index. Some texts occur twice, such
// as "Invalid Handle" for -8 and -110, so a text does not identify its code.
const ErrorText kErrorTexts[] = {
    {0, "No Error"},
    {-1, "Undefined Error"},
    {-2, "Domain Not Supported"},
    {-3, "Domain Unknown"},
    {-4, "No Port Available"},
    {-5, "No Connection Established"},
    {-6, "EOF reached"},
    {-7, "I/O error detected"},
    {-8, "Invalid Handle"},
    {-9, "Timeout occured"},
    {-10, "Invalid Timeout value"},
    {-11, "Packet Too Large"},
    {-12, "No Destination Specified"},
    {-13, "More Data To Receive"},
    {-14, "Invalid Length Specified"},
    {-15, "Not Initialized"},
    {-16, "Out Of Handles"},
    {-17, "Address Already In Use"},
    {-18, "Out Of Memory"},
    {-19, "Receive Still In Progress"},
    {-20, "Handle Already Exists"},
    {-21, "Invalid Argument"},
    {-101, "Unknown Error"},
    {-102, "Unrecoverable Error (PANIC)"},
    {-103, "Memory Error"},
    {-104, "Error Receiving Msg"},
    {-105, "Error Sending Msg"},
    {-106, "Received Msg Truncated"},
    {-107, "Msg Queue Deleted"},
    {-108, "Invalid Type Detected"},
    {-109, "Type Not Found"},
    {-110, "Invalid Handle"},
    {-111, "Handle Not Found"},
    {-112, "Header Not Found"},
    {-113, "Timeout Occured"},
    {-114, "Communication Error"},
    {-115, "Error From Base"},
    {-116, "Invalid Domain"},
    {-117, "Not Initialized"},
    {-118, "Create Error"},
    {-119, "Truncated"},
    {-120, "Out Of Resources"},
    {-121, "Invalid Argument"},
    {-122, "Packet Too Large"},
    {-151, "unknown error"},
    {-152, "NULL init string"},
    {-153, "shm already init with other init string"},
    {-154, "could not allocate memory for shm admin"},
    {-155, "could not create other admin resources"},
    {-156, "could not access resources for shm admin"},
    {-157, "the maximium number of shared memory allocations have already been made"},
    {-158, "shm was not initialized prior to use"},
    {-159, "requested shared memroy size is out of range"},
};

using List = std::vector<std::unique_ptr<comm_addr_elem>>;

// The state behind all handle functions. The lists own their entries, one list per kind, each
// sorted by handle because lookups use binary search. lastFound is a borrowed pointer into one of
// them and must be cleared before its entry is freed.
struct TransportState {
  bool started = false;
  pid_t pid = 0;
  unsigned domains = 0;  // domain bits started
  uint32_t sequence = 0;
  std::map<unsigned, List> lists;  // by handle kind
  comm_addr_elem* lastFound = nullptr;
  unsigned debugMask = 0;
};

// Built on the first call, so code that runs during static initialization of another file can
// already use it.
TransportState& state() {
  static TransportState s;
  return s;
}

bool isIpKind(unsigned kind) {
  return kind == SNMP_COMM_KIND_TCP_LISTEN || kind == SNMP_COMM_KIND_TCP_CONN || kind == SNMP_COMM_KIND_UDP;
}

// domainOf sends every kind that fails this test to the IP domain, so a further shared-memory kind
// has to be added here as well.
bool isShmKind(unsigned kind) { return kind == SNMP_COMM_KIND_SHM_CONN || kind == SNMP_COMM_KIND_SHM_ANY; }

// The domain of a handle kind.
const comm_domain_ops& domainOf(unsigned kind) { return isShmKind(kind) ? comm_shm_domain : comm_ip_domain; }

// Looks for the handle without touching lastFound, so that probing for free numbers does not
// displace the cached entry.
bool inUse(snmp_comm_handle handle) {
  auto it = state().lists.find(SNMP_COMM_HANDLE_KIND(handle));
  if (it == state().lists.end()) return false;
  const List& list = it->second;
  auto pos =
      std::lower_bound(list.begin(), list.end(), handle,
                       [](const std::unique_ptr<comm_addr_elem>& e, snmp_comm_handle h) { return e->handle < h; });
  return pos != list.end() && (*pos)->handle == handle;
}

// Returns a pointer into the given path, so it lives as long as the path does: "a/b/x.cc" gives
// "x.cc", and a path without a slash comes back whole.
const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// "hh:mm:ss" of local time, each field as "%2hu".
void timeStamp(char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  // A width of 2 pads with a space, not a zero: five past nine and three seconds prints as " 9: 5:
  // 3". The 8 characters and the zero byte fit the callers' 16-byte buffers.
  snprintf(out, size, "%2hu:%2hu:%2hu", static_cast<unsigned short>(t.tm_hour), static_cast<unsigned short>(t.tm_min),
           static_cast<unsigned short>(t.tm_sec));
}

// Creates the entry of a new handle of `kind` from the caller's record.
std::unique_ptr<comm_addr_elem> newEntry(const snmp_comm_addr& address, unsigned kind, int* rc) {
  // The entry is not in any list yet. If the domain call that follows fails, dropping the pointer
  // discards it, and its number simply stays skipped until the sequence comes round again.
  auto elem = std::make_unique<comm_addr_elem>();
  elem->assign(address);
  elem->handle = comm_new_handle(kind);
  if (elem->handle == SNMP_COMM_INVALID_HANDLE) {
    *rc = SNMP_COMM_OUT_OF_HANDLES;
    return nullptr;
  }
  elem->pid = getpid();
  elem->tid = gettid();
  *rc = 0;
  return elem;
}

// After a successful create or connect: the bound end goes back to the
// caller's record, and the entry joins its list.
void adopt(std::unique_ptr<comm_addr_elem> elem, snmp_comm_addr* address, snmp_comm_handle* handle) {
  // Only the local end, the socket and the flags are copied back. The name pointers are left out
  // on purpose: those of the entry refer to strings it owns, which would dangle in the caller's
  // record once the handle is closed.
  address->local_port = elem->addr.local_port;
  address->local_address = elem->addr.local_address;
  address->local_host_address = elem->addr.local_host_address;
  address->socket = elem->addr.socket;
  address->flags = elem->addr.flags;
  *handle = elem->handle;
  comm_list_add(std::move(elem));
}

// Returns 0 when the domain can be used. The switch admits exactly one domain value, so a
// combination of domain bits falls to the default and is refused.
int domainReady(int domain) {
  switch (domain) {
    case SNMP_COMM_DOMAIN_TCP:
    case SNMP_COMM_DOMAIN_UDP:
    case SNMP_COMM_DOMAIN_SHM:
      return comm_domain_started(static_cast<unsigned>(domain)) ? 0 : SNMP_COMM_NOT_INITIALIZED;
    default: return SNMP_COMM_INVALID_HANDLE_ERROR;
  }
}

}  // namespace

// 0 is a valid descriptor, so -1 marks an entry that has no socket yet.
comm_addr_elem::comm_addr_elem() { addr.socket = -1; }

// The entry owns its shared-memory connection from the moment shm is set, so removing the entry
// from its list also releases the connection.
comm_addr_elem::~comm_addr_elem() {
  if (shm) snmp_comm_shm_conn_free(shm);
}

// The plain copy first brings over the caller's name pointers, which may not outlive the call.
// They are then pointed at the entry's own strings, while a NULL name stays NULL rather than
// becoming an empty text. Copying an entry's addr elsewhere therefore copies pointers that die
// with the entry.
void comm_addr_elem::assign(const snmp_comm_addr& from) {
  addr = from;
  localHostName = from.local_host_name ? from.local_host_name : "";
  localServiceName = from.local_service_name ? from.local_service_name : "";
  peerHostName = from.peer_host_name ? from.peer_host_name : "";
  addr.local_host_name = from.local_host_name ? localHostName.c_str() : nullptr;
  addr.local_service_name = from.local_service_name ? localServiceName.c_str() : nullptr;
  addr.peer_host_name = from.peer_host_name ? peerHostName.c_str() : nullptr;
}

// Assigning to the string can move its characters, so the pointer in addr has to be refreshed each
// time; changing localHostName directly would leave it stale.
void comm_addr_elem::setLocalHostName(const std::string& name) {
  localHostName = name;
  addr.local_host_name = localHostName.c_str();
}

// The kind sits above bit 23 and the sequence number below it: kind 2 with sequence 5 gives
// 0x02000005. All kinds share one counter, which wraps to 0 at the limit, so long-lived handles
// may be met again and are skipped. After one full round without a free number the invalid handle
// is returned.
snmp_comm_handle comm_new_handle(unsigned kind) {
  TransportState& s = state();
  for (uint32_t tries = 0; tries < SNMP_COMM_SEQUENCE_LIMIT; ++tries) {
    const uint32_t seq = s.sequence;
    s.sequence = (s.sequence + 1) % SNMP_COMM_SEQUENCE_LIMIT;
    const snmp_comm_handle handle = (kind << 24) | seq;
    if (handle != SNMP_COMM_INVALID_HANDLE && handle != SNMP_COMM_ANY_HANDLE && !inUse(handle)) return handle;
  }
  return SNMP_COMM_INVALID_HANDLE;
}

// Inserts at the sorted position, which inUse and comm_list_find depend on. The handle is read
// before the entry is moved away. Growing the vector moves only the owning pointers, so entry
// addresses, lastFound included, stay valid.
void comm_list_add(std::unique_ptr<comm_addr_elem> elem) {
  List& list = state().lists[SNMP_COMM_HANDLE_KIND(elem->handle)];
  const snmp_comm_handle handle = elem->handle;
  auto pos =
      std::lower_bound(list.begin(), list.end(), handle,
                       [](const std::unique_ptr<comm_addr_elem>& e, snmp_comm_handle h) { return e->handle < h; });
  list.insert(pos, std::move(elem));
}

comm_addr_elem* comm_list_find(snmp_comm_handle handle) {
  TransportState& s = state();
  // Repeated calls on one handle, the usual pattern of send and await, skip the search. The handle
  // contains its kind, so comparing the number alone is enough.
  if (s.lastFound && s.lastFound->handle == handle) return s.lastFound;
  auto it = s.lists.find(SNMP_COMM_HANDLE_KIND(handle));
  if (it == s.lists.end()) return nullptr;
  List& list = it->second;
  auto pos =
      std::lower_bound(list.begin(), list.end(), handle,
                       [](const std::unique_ptr<comm_addr_elem>& e, snmp_comm_handle h) { return e->handle < h; });
  if (pos == list.end() || (*pos)->handle != handle) return nullptr;
  s.lastFound = pos->get();
  return s.lastFound;
}

void comm_list_remove(snmp_comm_handle handle) {
  TransportState& s = state();
  auto it = s.lists.find(SNMP_COMM_HANDLE_KIND(handle));
  if (it == s.lists.end()) return;
  List& list = it->second;
  for (auto pos = list.begin(); pos != list.end(); ++pos) {
    if ((*pos)->handle == handle) {
      // erase frees the entry, so the cached pointer has to go first; otherwise the next
      // comm_list_find would read freed memory.
      if (s.lastFound == pos->get()) s.lastFound = nullptr;
      list.erase(pos);
      return;
    }
  }
}

// Stops at the first nonzero result of fn and returns it; 0 means the list was absent, empty or
// walked to its end. fn must not add or close handles of this kind, because that would invalidate
// the iterators of the running loop.
int comm_list_each(unsigned kind, int (*fn)(comm_addr_elem* elem, void* arg), void* arg) {
  auto it = state().lists.find(kind);
  if (it == state().lists.end()) return 0;
  for (auto& elem : it->second) {
    if (int rc = fn(elem.get(), arg)) return rc;
  }
  return 0;
}

// Two ends match when local address, local port, peer address and peer port are all equal. No
// domain function is called: the entry is only recorded. On success it takes ownership of data; on
// any other result, including an existing handle, data remains with the caller.
int create_handle_if_not_existing(unsigned kind, const snmp_comm_addr* local, const snmp_comm_addr* peer,
                                  snmp_comm_shm_conn* data, snmp_comm_handle* handle) {
  if (!local || !peer || !handle) return SNMP_COMM_INVALID_ARGUMENT;
  auto it = state().lists.find(kind);
  if (it != state().lists.end()) {
    for (auto& elem : it->second) {
      const snmp_comm_addr& a = elem->addr;
      if (a.local_address == local->local_address && a.local_port == local->local_port &&
          a.peer_address == peer->peer_address && a.peer_port == peer->peer_port) {
        *handle = elem->handle;
        // The handle of the match has already been stored, so the caller can go on with it despite
        // the nonzero result.
        return SNMP_COMM_HANDLE_EXISTS;
      }
    }
  }
  int rc;
  auto elem = newEntry(*local, kind, &rc);
  if (!elem) return rc;
  elem->addr.peer_port = peer->peer_port;
  elem->addr.peer_address = peer->peer_address;
  elem->shm = data;
  *handle = elem->handle;
  comm_list_add(std::move(elem));
  return 0;
}

bool comm_domain_started(unsigned domainBit) {
  const TransportState& s = state();
  if (!s.started) return false;
  // TCP and UDP are served by the same IP domain, so starting either one makes both count as
  // started. Shared memory needs its own bit.
  if (domainBit == SNMP_COMM_DOMAIN_TCP || domainBit == SNMP_COMM_DOMAIN_UDP) {
    return (s.domains & (SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP)) != 0;
  }
  return (s.domains & domainBit) != 0;
}

// Printed only when bit value 1 of the debug mask is set; traces use bit value 4, so a mask of 5
// shows both.
void comm_debug_error(const char* file, int line, const char* operation, int code) {
  if (!(state().debugMask & 1u)) return;
  char stamp[16];
  timeStamp(stamp, sizeof stamp);
  printf("[%s] %s (%d): %s() error=%d (%s)\n", stamp, baseName(file), line, operation, code,
         snmp_comm_error_text(code));
  fflush(stdout);
}

void comm_debug_trace(const char* file, int line, const char* format, ...) {
  if (!(state().debugMask & 4u)) return;
  char stamp[16];
  timeStamp(stamp, sizeof stamp);
  // Two ints of at most 11 characters, the slash and the zero byte need 24 bytes, so 32 hold any
  // pair of process and thread id.
  char who[32];
  snprintf(who, sizeof who, "%d/%d", static_cast<int>(getpid()), static_cast<int>(gettid()));
  printf("[%s] (%s): ", stamp, who);
  printf("%s (%d) ", baseName(file), line);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// perror appends ": " and the system's text, so line ends at the end of the step name are cut to
// keep the message on one line.
void comm_system_error(const char* step) {
  const int saved = errno;
  std::string name(step);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  // Building the string may allocate and change errno, which perror reads; the value of the failed
  // step is put back first.
  errno = saved;
  perror(name.c_str());
}

// The first call resets the lists; later calls only add domain bits and leave open handles alone.
// Unknown bits are dropped without an error.
int snmp_comm_start(unsigned domains) {
  TransportState& s = state();
  if (!s.started) {
    s.lists.clear();
    s.lastFound = nullptr;
    s.pid = getpid();
    s.started = true;
  }
  s.domains |= domains & (SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP | SNMP_COMM_DOMAIN_SHM);
  return 0;
}

int snmp_comm_terminate(unsigned domains) {
  // Handles are collected before any is closed, since closing erases from the very lists being
  // walked. Either IP bit selects all IP kinds: passing only TCP closes UDP handles too.
  TransportState& s = state();
  std::vector<snmp_comm_handle> doomed;
  for (auto& [kind, list] : s.lists) {
    const bool ip = isIpKind(kind) && (domains & (SNMP_COMM_DOMAIN_TCP | SNMP_COMM_DOMAIN_UDP));
    const bool shm = isShmKind(kind) && (domains & SNMP_COMM_DOMAIN_SHM);
    if (!ip && !shm) continue;
    for (auto& elem : list) doomed.push_back(elem->handle);
  }
  // Connections before the queues they were made through.
  std::stable_partition(doomed.begin(), doomed.end(),
                        [](snmp_comm_handle h) { return SNMP_COMM_HANDLE_KIND(h) != SNMP_COMM_KIND_SHM_ANY; });
  // Each handle is looked up afresh, so one that disappeared during an earlier close merely yields
  // an invalid-handle result, which is ignored here.
  for (snmp_comm_handle h : doomed) close_snmp_communication_handle(h);
  return 0;
}

// The domain must have been started, so snmp_comm_start comes first. A refused call leaves the
// record unchanged.
int init_snmp_comm_addr(int domain, snmp_comm_addr* address) {
  if (domain != SNMP_COMM_DOMAIN_TCP && domain != SNMP_COMM_DOMAIN_UDP && domain != SNMP_COMM_DOMAIN_SHM) {
    return SNMP_COMM_DOMAIN_NOT_SUPPORTED;
  }
  if (!address) return SNMP_COMM_INVALID_ARGUMENT;
  if (!comm_domain_started(static_cast<unsigned>(domain))) return SNMP_COMM_NOT_INITIALIZED;
  *address = snmp_comm_addr{};
  // Everything else is zero from the reset above. These fields get values of their own so that an
  // unset one can be told from a real 0, such as descriptor 0.
  address->domain = domain;
  address->local_host_address = 0xFFFFFFFFu;
  address->peer_port = -1;
  address->owner = SNMP_COMM_INVALID_HANDLE;
  address->socket = -1;
  return 0;
}

int create_snmp_communication_handle(snmp_comm_addr* address, snmp_comm_handle* handle) {
  COMM_TRACE("create_snmp_communication_handle() request for domain %x\n", address ? address->domain : 0);
  if (!address || !handle) return SNMP_COMM_INVALID_ARGUMENT;
  int rc = domainReady(address->domain);
  if (rc == 0) {
    const unsigned kind = address->domain == SNMP_COMM_DOMAIN_TCP   ? SNMP_COMM_KIND_TCP_LISTEN
                          : address->domain == SNMP_COMM_DOMAIN_UDP ? SNMP_COMM_KIND_UDP
                                                                    : SNMP_COMM_KIND_SHM_ANY;
    auto elem = newEntry(*address, kind, &rc);
    if (elem) {
      // The domain works on the entry's copy. The caller's record and handle are written only by
      // adopt, so a failure here leaves both as they were.
      rc = domainOf(kind).create(elem.get());
      if (rc == 0) adopt(std::move(elem), address, handle);
    }
  }
  if (rc < 0) COMM_ERROR("create_snmp_communication_handle", rc);
  COMM_TRACE("create_snmp_communication_handle() done with result %d\n", rc);
  return rc;
}

int connect_snmp_communication_handle(snmp_comm_addr* address, snmp_comm_handle* handle) {
  COMM_TRACE("connect_snmp_communication_handle() request for domain %x\n", address ? address->domain : 0);
  if (!address || !handle) return SNMP_COMM_INVALID_ARGUMENT;
  int rc = domainReady(address->domain);
  if (rc == 0) {
    comm_addr_elem* created = nullptr;
    // For shared memory *handle is also an input: it names the created SHM_ANY handle to connect
    // through, and on success it is overwritten by the new connection's handle. Callers that still
    // need the first one must keep a copy. For TCP and UDP the incoming value is not read.
    if (address->domain == SNMP_COMM_DOMAIN_SHM) {
      created = comm_list_find(*handle);
      if (!created || SNMP_COMM_HANDLE_KIND(created->handle) != SNMP_COMM_KIND_SHM_ANY) {
        rc = SNMP_COMM_INVALID_HANDLE_ERROR;
      }
    }
    if (rc == 0) {
      const unsigned kind = address->domain == SNMP_COMM_DOMAIN_TCP   ? SNMP_COMM_KIND_TCP_CONN
                            : address->domain == SNMP_COMM_DOMAIN_UDP ? SNMP_COMM_KIND_UDP
                                                                      : SNMP_COMM_KIND_SHM_CONN;
      auto elem = newEntry(*address, kind, &rc);
      if (elem) {
        rc = domainOf(kind).connect(created, elem.get());
        if (rc == 0) adopt(std::move(elem), address, handle);
      }
    }
  }
  if (rc < 0) COMM_ERROR("connect_snmp_communication_handle", rc);
  COMM_TRACE("connect_snmp_communication_handle() done with result %d\n", rc);
  return rc;
}

int close_snmp_communication_handle(snmp_comm_handle handle) {
  COMM_TRACE("close_snmp_communication_handle() request for handle %x\n", handle);
  comm_addr_elem* elem = comm_list_find(handle);
  if (!elem) {
    COMM_ERROR("close_snmp_communication_handle", SNMP_COMM_INVALID_HANDLE_ERROR);
    return SNMP_COMM_INVALID_HANDLE_ERROR;
  }
  // The domain closes first, while the entry still exists; removal then destroys it. Pointers to
  // the entry obtained earlier are dead afterwards.
  domainOf(SNMP_COMM_HANDLE_KIND(handle)).close(elem);
  comm_list_remove(handle);
  return 0;
}

int send_snmp_communication_data(snmp_comm_handle handle, const void* data, size_t length) {
  comm_addr_elem* elem = comm_list_find(handle);
  int rc;
  const unsigned kind = SNMP_COMM_HANDLE_KIND(handle);
  // A listening socket and a SHM_ANY handle have no peer to send to, so they are refused like
  // unknown handles.
  if (!elem || kind == SNMP_COMM_KIND_TCP_LISTEN || kind == SNMP_COMM_KIND_SHM_ANY) {
    rc = SNMP_COMM_INVALID_HANDLE_ERROR;
  } else if (!data) {
    rc = SNMP_COMM_INVALID_ARGUMENT;
  } else {
    rc = domainOf(kind).send(elem, data, length);
  }
  if (rc < 0) COMM_ERROR("send_snmp_communication_data", rc);
  return rc;
}

int send_snmp_communication_data_to(snmp_comm_handle handle, const snmp_comm_addr* to, const void* data,
                                    size_t length) {
  comm_addr_elem* elem = comm_list_find(handle);
  int rc;
  const unsigned kind = SNMP_COMM_HANDLE_KIND(handle);
  if (!elem) {
    // The handle is judged before the arguments. Shared memory receives to and data as given; the
    // NULL test further down covers UDP only, and TCP handles are refused because their peer is
    // fixed.
    rc = SNMP_COMM_INVALID_HANDLE_ERROR;
  } else if (isShmKind(kind)) {
    rc = comm_shm_domain.send_to(elem, to, data, length);
  } else if (kind != SNMP_COMM_KIND_UDP) {
    rc = SNMP_COMM_INVALID_HANDLE_ERROR;
  } else if (!to || !data) {
    rc = SNMP_COMM_INVALID_ARGUMENT;
  } else {
    rc = comm_ip_domain.send_to(elem, to, data, length);
  }
  if (rc < 0) COMM_ERROR("send_snmp_communication_data_to", rc);
  return rc;
}

// *length is the buffer's capacity on entry. A timeout of -1 is the lowest value accepted. Running
// out of time is an ordinary result for a polling caller and is therefore not logged as an error.
int await_snmp_communication_data(snmp_comm_handle* handle, int timeout, unsigned char** buffer, size_t* length) {
  if (!handle || !buffer || !length) return SNMP_COMM_INVALID_ARGUMENT;
  if (timeout < -1) {
    COMM_ERROR("await_snmp_communication_data", SNMP_COMM_INVALID_TIMEOUT);
    return SNMP_COMM_INVALID_TIMEOUT;
  }
  // One buffer serves all calls that pass no buffer, so the data must be used or copied before the
  // next such call. Its address is stored in the caller's variable: reset that to NULL before
  // calling again, or it counts as the caller's own buffer with whatever *length then holds.
  static unsigned char ownBuffer[SNMP_COMM_OWN_BUFFER_SIZE];
  if (!*buffer) {
    *buffer = ownBuffer;
    *length = sizeof ownBuffer;
  }
  int rc;
  const unsigned kind = SNMP_COMM_HANDLE_KIND(*handle);
  // The any-handle is no list entry, so it is tested before the lookup. It waits in the IP domain
  // only; shared-memory handles have to be awaited by their own handle.
  if (*handle == SNMP_COMM_ANY_HANDLE) {
    rc = comm_domain_started(SNMP_COMM_DOMAIN_TCP) ? comm_ip_domain.await(handle, timeout, buffer, length)
                                                   : SNMP_COMM_NOT_INITIALIZED;
  } else if (!comm_list_find(*handle)) {
    rc = SNMP_COMM_INVALID_HANDLE_ERROR;
  } else {
    rc = domainOf(kind).await(handle, timeout, buffer, length);
  }
  if (rc < 0 && rc != SNMP_COMM_TIMEOUT) COMM_ERROR("await_snmp_communication_data", rc);
  return rc;
}

// The result is cleared before the domain fills it, so fields the domain does not set read as
// zero.
int get_snmp_communication_dest_id(snmp_comm_handle handle, snmp_comm_dest_id* out) {
  comm_addr_elem* elem = comm_list_find(handle);
  if (!elem) return SNMP_COMM_INVALID_HANDLE_ERROR;
  if (!out) return SNMP_COMM_INVALID_ARGUMENT;
  *out = snmp_comm_dest_id{};
  return domainOf(SNMP_COMM_HANDLE_KIND(handle)).dest_id(elem, out);
}

int get_snmp_communication_descriptor(snmp_comm_handle handle, int* out) {
  comm_addr_elem* elem = comm_list_find(handle);
  if (!elem) return SNMP_COMM_INVALID_HANDLE_ERROR;
  if (!out) return SNMP_COMM_INVALID_ARGUMENT;
  return domainOf(SNMP_COMM_HANDLE_KIND(handle)).descriptor(elem, out);
}

// A linear search; codes without a row, positive ones included, give "Unknown Error", so the
// result is never NULL and can go straight to printf.
const char* snmp_comm_error_text(int code) {
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == code) return e.text;
  }
  return "Unknown Error";
}

// Replaces the whole mask instead of adding bits; 0 silences both errors and traces.
void snmp_comm_set_debug_mask(unsigned mask) { state().debugMask = mask; }
unsigned snmp_comm_debug_mask(void) { return state().debugMask; }
