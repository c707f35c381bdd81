// DPI connections to the agent: the port query and the handle table.
#include "snmpsdk/dpi/dpi_connect.h"

#include <stdlib.h>
#include <string.h>

#include "snmpsdk/dpi/dpi_packet.h"
#include "snmpsdk/transport/snmp_comm.h"

namespace {

// A slot is free exactly when its handle is SNMP_COMM_INVALID_HANDLE. The number callers hold as
// their DPI handle is the index of a slot in this table, not the transport's own handle.
struct Slot {
  snmp_comm_handle handle = SNMP_COMM_INVALID_HANDLE;
  snmp_comm_handle queue = SNMP_COMM_INVALID_HANDLE;  // a shared-memory connection's own queue
};

struct ConnectionState {
  bool initialised = false;
  int handedLevel = 0;  // the debug level last handed to the transport
  Slot slots[DPI_HANDLE_SLOTS];
  int queryWait = 6;
};

ConnectionState& state() {
  static ConnectionState s;
  return s;
}

// Shared by the port query and DPIawait_packet_from_agent, each of which offers it to the
// transport as the receive buffer. A packet left here by one call is overwritten by a later one,
// so a caller must finish with it or copy it first.
unsigned char g_receive[DPI_RECEIVE_BUFFER];
unsigned char g_request[DPI_PORT_REQUEST_BUFFER];

// dpiPortForTCP.0 / dpiPortForUDP.0: 1.3.6.1.4.1.2.2.1.1.<kind>.0, BER-encoded.
void portOid(int kind, unsigned char out[11]) {
  // BER packs the first two numbers into one byte, 1 * 40 + 3 = 0x2b. The tenth byte is a
  // placeholder for the kind, and the last is the instance 0.
  const unsigned char oid[11] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00};
  memcpy(out, oid, sizeof oid);
  out[9] = static_cast<unsigned char>(kind);
}

// Finds the lowest free slot but does not reserve it: the slot stays free until the caller stores
// a handle in it.
int freeSlot() {
  for (int i = 0; i < DPI_HANDLE_SLOTS; ++i) {
    if (state().slots[i].handle == SNMP_COMM_INVALID_HANDLE) return i;
  }
  return -1;
}

bool validSlot(int handle) {
  return handle >= 0 && handle < DPI_HANDLE_SLOTS && state().slots[handle].handle != SNMP_COMM_INVALID_HANDLE;
}

// A small BER reader over a datagram.
class Ber {
 public:
  // Keeps only a pointer, so the datagram must outlive the reader. A failed read may leave the
  // position past the tag, so parsing has to stop at the first failure.
  Ber(const unsigned char* p, size_t n) : p_(p), pos_(0), end_(n) {}
  // Reads a tag and its length; false when they do not fit.
  bool header(unsigned char tag, size_t* length) {
    if (end_ - pos_ < 2 || p_[pos_] != tag) return false;
    ++pos_;
    size_t len = p_[pos_++];
    // Long form: the low seven bits count the length bytes that follow, so 82 01 00 means 256. A
    // count of zero (indefinite length) or above two is refused.
    if (len & 0x80) {
      const size_t bytes = len & 0x7F;
      if (bytes == 0 || bytes > 2 || end_ - pos_ < bytes) return false;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | p_[pos_++];
    }
    // Compared with what is left rather than by adding to the position, so the sum cannot
    // overflow. Success promises that the whole content lies inside the datagram, which integer,
    // skip and advance rely on.
    if (len > end_ - pos_) return false;
    *length = len;
    return true;
  }
  bool integer(long* value) {
    size_t len;
    if (!header(0x02, &len) || len == 0 || len > 4) return false;
    // Starting from -1 when the top bit is set extends the sign: FF reads as -1, while 00 FF reads
    // as 255.
    long v = (p_[pos_] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < len; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += len;
    *value = v;
    return true;
  }
  bool skip(unsigned char tag) {
    size_t len;
    if (!header(tag, &len)) return false;
    pos_ += len;
    return true;
  }
  const unsigned char* at() const { return p_ + pos_; }
  void advance(size_t n) { pos_ += n; }
  size_t left() const { return end_ - pos_; }

 private:
  const unsigned char* p_;
  size_t pos_;
  size_t end_;
};

// Sends the same request up to DPI_PORT_QUERY_TRIES times. A failed send uses up a try without
// waiting, and so does an unusable answer. Since the request id does not change between tries, a
// late answer to an earlier one is still accepted.
int sendAndAwait(snmp_comm_handle udp, const unsigned char* request, size_t requestLength, int kind) {
  for (int attempt = 0; attempt < DPI_PORT_QUERY_TRIES; ++attempt) {
    if (send_snmp_communication_data(udp, request, requestLength) != 0) continue;
    snmp_comm_handle h = udp;
    unsigned char* buffer = g_receive;
    size_t length = sizeof g_receive;
    if (await_snmp_communication_data(&h, state().queryWait, &buffer, &length) != SNMP_COMM_DATA) continue;
    // An answer that is not the agent's reply to this request counts as none.
    const int port = parseSNMPPortResponse(buffer, length, kind);
    if (port > 0) return port;
  }
  return -1;
}

}  // namespace

void DPIsetPortQueryWait(int seconds) { state().queryWait = seconds; }
int DPIportQueryWait(void) { return state().queryWait; }

// Runs at the start of each connect, query and disconnect. The slots are cleared on the first
// successful start only, so later calls leave open connections alone, and the debug mask is passed
// on only when the level has changed.
int DPIstartTransport(int kinds) {
  unsigned domains = 0;
  if (kinds & DPI_KIND_TCP) domains |= SNMP_COMM_DOMAIN_TCP;
  if (kinds & DPI_KIND_UDP) domains |= SNMP_COMM_DOMAIN_UDP;
  if (kinds & 4) domains |= SNMP_COMM_DOMAIN_SHM;
  if (snmp_comm_start(domains) != 0) return DPI_RC_NOK;
  ConnectionState& s = state();
  if (!s.initialised) {
    for (Slot& slot : s.slots) slot = Slot{};
    s.initialised = true;
  }
  const int level = DPIdebugLevel();
  if (level != s.handedLevel) {
    snmp_comm_set_debug_mask(level >= 3 ? 255u : 0u);
    s.handedLevel = level;
  }
  return DPI_RC_OK;
}

// Builds the request in g_request and returns that buffer, so the next call overwrites it. The 35
// fixed bytes are 3 for the version, 2 for the community header and 30 for the PDU. Capping the
// total at 127, hence the community at 92, lets every length fit in one byte. The community
// "public" gives a length byte of 41 and 43 bytes in all.
unsigned char* mkSNMPGetPortRequest(int version, int kind, const char* community, int community_len, size_t* length) {
  if (version != 1 || (kind != DPI_KIND_TCP && kind != DPI_KIND_UDP) || community_len < 0 || 35 + community_len > 127 ||
      (community_len > 0 && !community)) {
    return nullptr;
  }
  unsigned char* p = g_request;
  const size_t n = static_cast<size_t>(community_len);
  *p++ = 0x30;
  *p++ = static_cast<unsigned char>(35 + n);
  const unsigned char version0[] = {0x02, 0x01, 0x00};
  memcpy(p, version0, sizeof version0);
  p += sizeof version0;
  *p++ = 0x04;
  *p++ = static_cast<unsigned char>(n);
  if (n) memcpy(p, community, n);
  p += n;
  // A GetRequest with request id 1, which parseSNMPPortResponse expects back. The nested lengths
  // count the OID and NULL still to be appended: 0x0f is 2 + 11 + 2, 0x11 adds the inner header,
  // and 0x1c adds the three integers and the list header.
  const unsigned char pdu[] = {0xa0, 0x1c, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02,
                               0x01, 0x00, 0x30, 0x11, 0x30, 0x0f, 0x06, 0x0b};
  memcpy(p, pdu, sizeof pdu);
  p += sizeof pdu;
  portOid(kind, p);
  p += 11;
  *p++ = 0x05;
  *p++ = 0x00;
  if (length) *length = static_cast<size_t>(p - g_request);
  return g_request;
}

// Accepts only a reply with a single variable: each enclosing length must reach exactly to the end
// of the datagram, so trailing bytes or a second variable give -1.
int parseSNMPPortResponse(const unsigned char* datagram, size_t length, int kind) {
  if (!datagram) return -1;
  Ber ber(datagram, length);
  size_t len;
  long version, requestId, errorStatus, errorIndex;
  if (!ber.header(0x30, &len) || len != ber.left()) return -1;
  if (!ber.integer(&version) || !ber.skip(0x04)) return -1;
  if (!ber.header(0xa2, &len) || len != ber.left()) return -1;
  if (!ber.integer(&requestId) || requestId != 1) return -1;
  if (!ber.integer(&errorStatus) || errorStatus != 0 || !ber.integer(&errorIndex)) return -1;
  if (!ber.header(0x30, &len) || len != ber.left()) return -1;
  if (!ber.header(0x30, &len) || len != ber.left()) return -1;
  unsigned char oid[11];
  portOid(kind, oid);
  // The length test comes first so that memcmp never reads past the value. Comparing with the
  // requested kind keeps a UDP port from answering a TCP query.
  if (!ber.header(0x06, &len) || len != sizeof oid || memcmp(ber.at(), oid, sizeof oid) != 0) return -1;
  ber.advance(len);
  // Three bytes are allowed because BER puts a zero before a value whose top bit is set: port
  // 49152 arrives as 00 C0 00. The range check below turns away larger values such as 01 00 00.
  if (!ber.header(0x02, &len) || len < 1 || len > 3 || len != ber.left()) return -1;
  long port = 0;
  for (size_t i = 0; i < len; ++i) port = (port << 8) | ber.at()[i];
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : -1;
}

int query_DPI_port(const char* host, const char* community, int kind) {
  if (DPIstartTransport(DPI_KIND_TCP | DPI_KIND_UDP) != 0 || !host) return -1;
  size_t requestLength = 0;
  const unsigned char* request =
      mkSNMPGetPortRequest(1, kind, community, community ? static_cast<int>(strlen(community)) : 0, &requestLength);
  if (!request) return -1;
  int agentPort = 161;
  // SNMP_PORT replaces the default 161. Text that is not a number becomes 0 in atoi and fails the
  // query instead of falling back to the default.
  if (const char* env = getenv("SNMP_PORT")) {
    agentPort = atoi(env);
    if (agentPort < 1 || agentPort > 65535) return -1;
  }
  snmp_comm_addr addr;
  if (init_snmp_comm_addr(SNMP_COMM_DOMAIN_UDP, &addr) != 0) return -1;
  addr.peer_host_name = host;
  addr.peer_port = agentPort;
  snmp_comm_handle udp = SNMP_COMM_INVALID_HANDLE;
  if (connect_snmp_communication_handle(&addr, &udp) != 0) return -1;
  const int port = sendAndAwait(udp, request, requestLength, kind);
  close_snmp_communication_handle(udp);
  return port;
}

namespace {

int connectIp(const char* host, const char* community, int kind) {
  if (DPIstartTransport(kind) != 0) return DPI_RC_NOK;
  // Looked up before the query so that a full table fails without any network traffic. The query
  // opens its own handle outside the table, so the slot is still free when it is filled below.
  const int slot = freeSlot();
  if (slot < 0) return DPI_RC_NOK;
  const int port = query_DPI_port(host, community, kind);
  if (port < 0) return DPI_RC_NO_PORT;
  const int domain = kind == DPI_KIND_TCP ? SNMP_COMM_DOMAIN_TCP : SNMP_COMM_DOMAIN_UDP;
  snmp_comm_addr addr;
  if (init_snmp_comm_addr(domain, &addr) != 0) return DPI_RC_IO_ERROR;
  addr.peer_host_name = host;
  addr.peer_port = port;
  if (kind == DPI_KIND_TCP) addr.flags |= SNMP_COMM_FLAG_DPI_PACKET;
  snmp_comm_handle handle = SNMP_COMM_INVALID_HANDLE;
  if (connect_snmp_communication_handle(&addr, &handle) != 0) return DPI_RC_IO_ERROR;
  state().slots[slot].handle = handle;
  return slot;
}

}  // namespace

int DPIconnect_to_agent_TCP(const char* host, const char* community) {
  return connectIp(host, community, DPI_KIND_TCP);
}

int DPIconnect_to_agent_UDP(const char* host, const char* community) {
  return connectIp(host, community, DPI_KIND_UDP);
}

int DPIconnect_to_agent_SHM(int) {
  if (DPIstartTransport(4) != 0) return DPI_RC_NOK;
  const int slot = freeSlot();
  if (slot < 0) return DPI_RC_NOK;
  // A private queue of our own to receive on, then a connection to the
  // agent's public queue 1 through it.
  snmp_comm_addr addr;
  if (init_snmp_comm_addr(SNMP_COMM_DOMAIN_SHM, &addr) != 0) return DPI_RC_NOK;
  addr.queue_index = 0;
  snmp_comm_handle queue = SNMP_COMM_INVALID_HANDLE;
  if (create_snmp_communication_handle(&addr, &queue) != 0) return DPI_RC_IO_ERROR;
  addr.queue_index = 1;
  // Goes in holding the queue and comes back as the connection's handle, while queue keeps the
  // first value for closing later.
  snmp_comm_handle handle = queue;
  if (connect_snmp_communication_handle(&addr, &handle) != 0) {
    // No slot refers to the queue yet, so DPIdisconnect_from_agent could not close it.
    close_snmp_communication_handle(queue);
    return DPI_RC_IO_ERROR;
  }
  state().slots[slot] = Slot{handle, queue};
  return slot;
}

// A second disconnect with the same number does nothing while the slot stays empty. A later
// connection may get that number, so callers must forget it once disconnected.
void DPIdisconnect_from_agent(int handle) {
  DPIstartTransport(0);
  if (!validSlot(handle)) return;
  Slot& slot = state().slots[handle];
  close_snmp_communication_handle(slot.handle);
  if (slot.queue != SNMP_COMM_INVALID_HANDLE) close_snmp_communication_handle(slot.queue);
  slot = Slot{};
}

// The outputs are cleared first, so every failure leaves a null packet and a zero length. Either
// output pointer may be null.
int DPIawait_packet_from_agent(int handle, int timeout, unsigned char** packet, unsigned long* length) {
  if (packet) *packet = nullptr;
  if (length) *length = 0;
  if (!validSlot(handle)) return DPI_RC_INVALID_HANDLE;
  snmp_comm_handle h = state().slots[handle].handle;
  unsigned char* buffer = g_receive;
  size_t got = sizeof g_receive;
  const int rc = await_snmp_communication_data(&h, timeout, &buffer, &got);
  if (rc == SNMP_COMM_DATA) {
    if (packet) *packet = buffer;
    if (length) *length = got;
    return DPI_RC_OK;
  }
  if (rc == SNMP_COMM_TIMEOUT) return DPI_RC_TIMEOUT;
  if (rc == SNMP_COMM_INVALID_HANDLE_ERROR) return DPI_RC_INVALID_HANDLE;
  return DPI_RC_IO_ERROR;
}

int DPIsend_packet_to_agent(int handle, const unsigned char* packet, unsigned long length) {
  if (!validSlot(handle)) return DPI_RC_INVALID_HANDLE;
  if (!packet) return DPI_RC_NOK;
  const int rc = send_snmp_communication_data(state().slots[handle].handle, packet, length);
  if (rc == 0) return DPI_RC_OK;
  if (rc == SNMP_COMM_INVALID_HANDLE_ERROR) return DPI_RC_INVALID_HANDLE;
  return DPI_RC_IO_ERROR;
}

int DPIhandleSocket(int handle) {
  if (!validSlot(handle)) return DPI_RC_INVALID_HANDLE;
  const snmp_comm_handle h = state().slots[handle].handle;
  const unsigned kind = SNMP_COMM_HANDLE_KIND(h);
  // Only TCP and UDP connections yield a descriptor; a shared-memory connection is reported as an
  // invalid handle.
  if (kind != SNMP_COMM_KIND_TCP_CONN && kind != SNMP_COMM_KIND_UDP) return DPI_RC_INVALID_HANDLE;
  int fd = -1;
  if (get_snmp_communication_descriptor(h, &fd) != 0) return DPI_RC_INVALID_HANDLE;
  return fd;
}
