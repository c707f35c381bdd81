// dpiagent's DPI side: subagent connections, their registrations, and the
// relay of GET, GETNEXT and SET for a registered subtree.
#include "snmpagent/dpi_master.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "snmpsdk/dpi/dpi_packet.h"

namespace {

// Wait for a subagent's answer when neither its registration nor its OPEN
// gives one (seconds).
constexpr int kDefaultTimeout = 5;
// A two-byte length and the longest body it can count, 2 + 65535 = 65537 bytes. readInput gives
// memory back once an emptied buffer has grown past this.
constexpr size_t kMaxPacket = 2 + 0xFFFF;

struct Subagent;

// A subtree served by one subagent, owned by that subagent's registrations list. net-snmp keeps a
// bare pointer to it in my_reg_void, so the object must stay at one address and must outlive its
// handler; unregister keeps that order.
struct Registration {
  Subagent* owner = nullptr;
  std::string subtree;  // as registered, with its final dot
  std::vector<oid> root;
  int timeout = kDefaultTimeout;
  netsnmp_handler_registration* reginfo = nullptr;
};

// One TCP connection. Code deep inside a relay may find the connection broken while its callers
// still hold this pointer, so it only sets dead; the socket, the registrations and the object
// itself go later, in drop.
struct Subagent {
  int fd = -1;
  std::string peer;
  bool open = false;
  bool dead = false;
  std::string id;
  // Taken from the OPEN packet, in seconds. It serves registrations that bring no time-out of
  // their own, and 0 leaves them with kDefaultTimeout.
  int timeout = 0;
  std::vector<unsigned char> input;                // bytes of a packet not yet whole
  std::deque<std::vector<unsigned char>> pending;  // whole packets not yet served
  std::vector<std::unique_ptr<Registration>> registrations;
};

struct MasterState {
  int listenFd = -1;
  int port = 0;
  std::vector<std::unique_ptr<Subagent>> subagents;
  // Wraps from 65535 to 0. awaitResponse tells the wanted answer from a late one to an earlier
  // request by this number.
  uint16_t packetId = 0;
  // The SET transaction in progress: whether our subagent accepted it.
  long setTransaction = -1;
  bool setAccepted = false;
};

// The net-snmp callbacks and the DpiMaster functions all reach the same state through this call,
// which builds it on first use.
MasterState& master() {
  static MasterState s;
  return s;
}

// The separate declaration carries the attribute, which GCC does not take in this place on a
// definition; it lets the compiler check arguments against the format.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("dpiagent: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

// ---- connections ----

void readInput(Subagent* sa) {
  unsigned char chunk[4096];
  // Reads until the socket has nothing left, has ended or has failed. The accepted socket is a
  // blocking one, so without MSG_DONTWAIT the call after the last waiting bytes would hang the
  // agent.
  for (;;) {
    ssize_t n = recv(sa->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      sa->input.insert(sa->input.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is the peer's orderly end and sets no errno, so it is tested first. The bytes
    // read before it are still split below, where awaitResponse can find its answer among them.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) sa->dead = true;
    break;
  }
  // TCP keeps no packet borders, so a read can bring several packets or part of one, and the
  // length can't be read before two bytes are there. With 30 bytes buffered and a first packet of
  // 20, 20 move to pending and 10 wait for the next read.
  while (sa->input.size() >= 2) {
    const size_t whole = DPI_PACKET_LEN(sa->input.data());
    if (sa->input.size() < whole) break;
    sa->pending.emplace_back(sa->input.begin(), sa->input.begin() + static_cast<long>(whole));
    sa->input.erase(sa->input.begin(), sa->input.begin() + static_cast<long>(whole));
  }
  if (sa->input.capacity() > kMaxPacket && sa->input.empty()) sa->input.shrink_to_fit();
}

// Sends the whole packet, going on after partial sends, and marks the connection dead on failure:
// part of the packet may be out by then, and a following one would be read as its rest.
// MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would end the
// agent.
bool sendPacket(Subagent* sa, const unsigned char* packet) {
  if (!packet || sa->dead) return false;
  const size_t total = DPI_PACKET_LEN(packet);
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = send(sa->fd, packet + sent, total - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sa->dead = true;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The send result is dropped on purpose: sendPacket refuses a null packet and records a broken
// connection in dead, which later code tests.
void respond(Subagent* sa, snmp_dpi_hdr* request, int error, int index) {
  sendPacket(sa, mkDPIresponse(request, error, index, nullptr));
}

// ---- object identifiers ----

bool parseOid(const char* text, std::vector<oid>* out) {
  // After a false result *out may hold the arcs read so far, so it must not be used.
  out->clear();
  const char* p = text;
  if (!p || !*p) return false;
  while (*p) {
    // An arc has to begin with a digit here, which refuses ".1.3" and "1..3", while "1.3.6."
    // passes through the break below.
    if (*p < '0' || *p > '9') return false;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      // Tested after each digit, so v can't overflow its 64 bits however long the text is:
      // 4294967295 passes and 4294967296 is refused.
      if (v > 0xFFFFFFFFULL) return false;
      ++p;
    }
    out->push_back(static_cast<oid>(v));
    if (out->size() > MAX_OID_LEN) return false;
    if (*p == '.') {
      ++p;
      if (!*p) break;  // a final dot
    } else if (*p) {
      return false;
    }
  }
  return !out->empty();
}

// The arcs 1, 3, 6 give "1.3.6" with no dot at either end, and a length of 0 gives an empty text.
std::string oidText(const oid* name, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += (i ? "." : "") + std::to_string(name[i]);
  return text;
}

// The instance of a request OID below a registration: the arcs after the
// root, or none for the root itself or an OID outside (before) it.
std::string instanceOf(const Registration* reg, const netsnmp_variable_list* vb) {
  const size_t n = reg->root.size();
  // With root 1.3.6.1.4 (n is 5) a request for 1.3.6.1.4.2.0 gives "2.0". The length is tested
  // first so that the comparison never reads past a shorter name.
  if (vb->name_length <= n || netsnmp_oid_equals(vb->name, n, reg->root.data(), n) != 0) return "";
  return oidText(vb->name + n, vb->name_length - n);
}

// ---- values ----

// Sets a request varbind from a DPI varbind; false when the value cannot be
// carried.
bool setValue(netsnmp_variable_list* vb, const snmp_dpi_set_packet* v) {
  uint32_t word = 0;
  if (v->value_p && v->value_len == 4) memcpy(&word, v->value_p, sizeof word);
  const auto* bytes = static_cast<const u_char*>(v->value_p);
  switch (v->value_type) {
    case SNMP_TYPE_Integer32: {
      // The step through int32_t keeps the sign when the value widens to long: 0xFFFFFFFF becomes
      // -1 here, but stays 4294967295 for the unsigned types below.
      long value = static_cast<int32_t>(word);
      return snmp_set_var_typed_value(vb, ASN_INTEGER, &value, sizeof value) == 0;
    }
    case SNMP_TYPE_Counter32:
    case SNMP_TYPE_Gauge32:
    case SNMP_TYPE_TimeTicks:
    case SNMP_TYPE_UInteger32: {
      const u_char type = v->value_type == SNMP_TYPE_Counter32   ? ASN_COUNTER
                          : v->value_type == SNMP_TYPE_Gauge32   ? ASN_GAUGE
                          : v->value_type == SNMP_TYPE_TimeTicks ? ASN_TIMETICKS
                                                                 : ASN_UINTEGER;
      u_long value = word;
      return snmp_set_var_typed_value(vb, type, &value, sizeof value) == 0;
    }
    case SNMP_TYPE_Counter64: {
      uint32_t words[2];
      memcpy(words, v->value_p, sizeof words);
      counter64 value{words[0], words[1]};
      return snmp_set_var_typed_value(vb, ASN_COUNTER64, &value, sizeof value) == 0;
    }
    case SNMP_TYPE_OBJECT_IDENTIFIER: {
      std::vector<oid> value;
      // The value comes with a length, and parseOid reads up to a null character; the string copy
      // supplies one.
      const std::string text(static_cast<const char*>(v->value_p), v->value_len);
      if (!parseOid(text.c_str(), &value)) return false;
      // net-snmp takes the size in bytes, not in arcs.
      return snmp_set_var_typed_value(vb, ASN_OBJECT_ID, value.data(), value.size() * sizeof(oid)) == 0;
    }
    case SNMP_TYPE_OCTET_STRING:
    case SNMP_TYPE_DisplayString: return snmp_set_var_typed_value(vb, ASN_OCTET_STR, bytes, v->value_len) == 0;
    case SNMP_TYPE_BIT_STRING: return snmp_set_var_typed_value(vb, ASN_BIT_STR, bytes, v->value_len) == 0;
    case SNMP_TYPE_Opaque: return snmp_set_var_typed_value(vb, ASN_OPAQUE, bytes, v->value_len) == 0;
    case SNMP_TYPE_NsapAddress: return snmp_set_var_typed_value(vb, ASN_NSAP, bytes, v->value_len) == 0;
    case SNMP_TYPE_IpAddress: return snmp_set_var_typed_value(vb, ASN_IPADDRESS, bytes, v->value_len) == 0;
    case SNMP_TYPE_NULL: return snmp_set_var_typed_value(vb, ASN_NULL, nullptr, 0) == 0;
    case SNMP_TYPE_noSuchObject: return snmp_set_var_typed_value(vb, SNMP_NOSUCHOBJECT, nullptr, 0) == 0;
    case SNMP_TYPE_noSuchInstance: return snmp_set_var_typed_value(vb, SNMP_NOSUCHINSTANCE, nullptr, 0) == 0;
    case SNMP_TYPE_endOfMibView: return snmp_set_var_typed_value(vb, SNMP_ENDOFMIBVIEW, nullptr, 0) == 0;
    default: return false;
  }
}

// Appends a SET varbind for a request value; NULL when its type has no
// DPI form (the list is then released).
snmp_dpi_set_packet* addSetValue(snmp_dpi_set_packet* list, const Registration* reg, const std::string& instance,
                                 const netsnmp_variable_list* vb, bool* unknownType) {
  // A null instance names the subtree's root itself, or for GETNEXT also a start before it.
  const char* inst = instance.empty() ? nullptr : instance.c_str();
  const char* group = reg->subtree.c_str();
  uint32_t word = vb->val.integer ? static_cast<uint32_t>(*vb->val.integer) : 0;
  switch (vb->type) {
    case ASN_INTEGER: return mkDPIset_packet(list, group, inst, SNMP_TYPE_Integer32, 4, &word);
    case ASN_COUNTER: return mkDPIset_packet(list, group, inst, SNMP_TYPE_Counter32, 4, &word);
    case ASN_GAUGE: return mkDPIset_packet(list, group, inst, SNMP_TYPE_Gauge32, 4, &word);
    case ASN_TIMETICKS: return mkDPIset_packet(list, group, inst, SNMP_TYPE_TimeTicks, 4, &word);
    case ASN_UINTEGER: return mkDPIset_packet(list, group, inst, SNMP_TYPE_UInteger32, 4, &word);
    case ASN_COUNTER64: {
      // The high word goes first, the order in which setValue reads the two words back.
      uint32_t words[2] = {static_cast<uint32_t>(vb->val.counter64->high),
                           static_cast<uint32_t>(vb->val.counter64->low)};
      return mkDPIset_packet(list, group, inst, SNMP_TYPE_Counter64, 8, words);
    }
    case ASN_OCTET_STR:
      return mkDPIset_packet(list, group, inst, SNMP_TYPE_OCTET_STRING, static_cast<int>(vb->val_len), vb->val.string);
    case ASN_BIT_STR:
      return mkDPIset_packet(list, group, inst, SNMP_TYPE_BIT_STRING, static_cast<int>(vb->val_len), vb->val.bitstring);
    case ASN_OPAQUE:
      return mkDPIset_packet(list, group, inst, SNMP_TYPE_Opaque, static_cast<int>(vb->val_len), vb->val.string);
    case ASN_NSAP:
      return mkDPIset_packet(list, group, inst, SNMP_TYPE_NsapAddress, static_cast<int>(vb->val_len), vb->val.string);
    case ASN_IPADDRESS:
      return mkDPIset_packet(list, group, inst, SNMP_TYPE_IpAddress, static_cast<int>(vb->val_len), vb->val.string);
    case ASN_NULL: return mkDPIset_packet(list, group, inst, SNMP_TYPE_NULL, 0, nullptr);
    case ASN_OBJECT_ID: {
      // val_len counts bytes: with 8-byte arcs, 56 bytes are 7 arcs. The length passed on below
      // leaves out the text's closing null.
      const std::string text = oidText(vb->val.objid, vb->val_len / sizeof(oid));
      return mkDPIset_packet(list, group, inst, SNMP_TYPE_OBJECT_IDENTIFIER, static_cast<int>(text.size()),
                             text.c_str());
    }
    default:
      *unknownType = true;
      // exchange writes the result over its only pointer to the list, so the list has to be
      // released before NULL is returned.
      fDPIset_packet(list);
      return nullptr;
  }
}

// ---- the relay ----

// The answer to request packet `id`, or NULL when the subagent gave none in
// time or its connection ended. Other packets that arrive meanwhile stay
// for DpiMaster_afterPass.
snmp_dpi_hdr* awaitResponse(Subagent* sa, unsigned id, int timeoutSeconds) {
  // The deadline is fixed once, so unrelated packets that wake the loop don't lengthen the wait,
  // and the monotonic clock keeps a change of the system time from moving it.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutSeconds;
  for (;;) {
    // The queue is searched before dead is tested, so an answer that arrived together with the end
    // of the connection still counts.
    for (auto it = sa->pending.begin(); it != sa->pending.end(); ++it) {
      snmp_dpi_hdr* hdr = pDPIpacket(it->data(), it->size());
      if (hdr && hdr->packet_type == SNMP_DPI_RESPONSE && hdr->packet_id == id) {
        // The packet's bytes go away here while hdr lives on, so the parsed form must not point
        // into them.
        sa->pending.erase(it);
        return hdr;
      }
      fDPIparse(hdr);
    }
    if (sa->dead) return nullptr;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With the deadline at 10.2 s and the clock at 8.7 s this is 2 * 1000 + (-500) = 1500 ms; the
    // negative nanosecond part corrects the whole seconds.
    const long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    if (ms <= 0) return nullptr;
    pollfd p{sa->fd, POLLIN, 0};
    // A time-out or an interrupted wait goes round the loop again, and the deadline test above
    // ends it. A hang-up also counts as readable, and readInput then sets dead.
    const int rc = poll(&p, 1, static_cast<int>(ms));
    if (rc < 0 && errno != EINTR) return nullptr;
    if (rc > 0) readInput(sa);
  }
}

// The SNMP error codes, tooBig to inconsistentName (1 to 18), pass unchanged. A code outside that
// range has no meaning to an SNMP manager and becomes genErr.
int mapError(int code) {
  if (code >= SNMP_ERR_TOOBIG && code <= SNMP_ERR_INCONSISTENTNAME) return code;
  return SNMP_ERR_GENERR;
}

// Leaves out requests that are already marked processed and keeps the order of the rest. That
// order matters: exchange packs the varbinds in it, and relayGet matches answers and error indexes
// to requests by position.
std::vector<netsnmp_request_info*> pendingRequests(netsnmp_request_info* requests) {
  std::vector<netsnmp_request_info*> out;
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    if (!r->processed) out.push_back(r);
  }
  return out;
}

void failAll(netsnmp_agent_request_info* reqinfo, const std::vector<netsnmp_request_info*>& list, int error) {
  for (netsnmp_request_info* r : list) netsnmp_set_request_error(reqinfo, r, error);
}

// Sends one request packet of `type` for the requests and returns the
// subagent's answer (NULL: the requests have been failed).
snmp_dpi_hdr* exchange(Registration* reg, int type, netsnmp_agent_request_info* reqinfo,
                       const std::vector<netsnmp_request_info*>& list) {
  MasterState& m = master();
  snmp_dpi_hdr hdr{};
  hdr.proto_major = SNMP_DPI_PROTOCOL;
  hdr.proto_version = SNMP_DPI_VERSION;
  hdr.proto_release = SNMP_DPI_RELEASE;
  hdr.packet_id = m.packetId++;
  hdr.packet_type = static_cast<unsigned char>(type);
  // All requests travel in one packet. If one can't be added, the list pointer is NULL after the
  // break, nothing is sent and the whole batch fails.
  bool unknownType = false;
  for (netsnmp_request_info* r : list) {
    const std::string instance = instanceOf(reg, r->requestvb);
    const char* inst = instance.empty() ? nullptr : instance.c_str();
    if (type == SNMP_DPI_GET || type == SNMP_DPI_GETNEXT) {
      hdr.data_u.get_p = mkDPIget_packet(hdr.data_u.get_p, reg->subtree.c_str(), inst);
      if (!hdr.data_u.get_p) break;
    } else {
      // COMMIT and UNDO come this way too, so they carry the same kind of value list as the SET.
      hdr.data_u.set_p = addSetValue(hdr.data_u.set_p, reg, instance, r->requestvb, &unknownType);
      if (!hdr.data_u.set_p) break;
    }
  }
  const bool built = hdr.data_u.any_p != nullptr;
  // The lists are released right after this, sent or not, so the packet must hold its own bytes.
  const unsigned char* packet = built ? cDPIpacket(&hdr) : nullptr;
  if (type == SNMP_DPI_GET || type == SNMP_DPI_GETNEXT) {
    fDPIget_packet(hdr.data_u.get_p);
  } else {
    fDPIset_packet(hdr.data_u.set_p);
  }
  if (!packet) {
    // wrongType tells the manager that a value has no DPI form; other failures to build the packet
    // are genErr.
    failAll(reqinfo, list, unknownType ? SNMP_ERR_WRONGTYPE : SNMP_ERR_GENERR);
    return nullptr;
  }
  Subagent* sa = reg->owner;
  snmp_dpi_hdr* answer = sendPacket(sa, packet) ? awaitResponse(sa, hdr.packet_id, reg->timeout) : nullptr;
  // A response without a body counts as a failure too, so callers may use resp_p of a returned
  // answer without a test. They must release the answer with fDPIparse.
  if (!answer || !answer->data_u.resp_p) {
    if (!answer) say("no answer from subagent %s for %s", sa->id.c_str(), reg->subtree.c_str());
    fDPIparse(answer);
    failAll(reqinfo, list, SNMP_ERR_GENERR);
    return nullptr;
  }
  return answer;
}

// Answers are matched by position: v walks the varbinds of the response in step with the loop over
// the requests, so a path that deals with a varbind must also move v on before it continues.
void relayGet(Registration* reg, bool next, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  const std::vector<netsnmp_request_info*> list = pendingRequests(requests);
  if (list.empty()) return;
  snmp_dpi_hdr* answer = exchange(reg, next ? SNMP_DPI_GETNEXT : SNMP_DPI_GET, reqinfo, list);
  if (!answer) return;
  const snmp_dpi_resp_packet* resp = answer->data_u.resp_p;
  if (resp->error_code != 0) {
    // DPI counts from 1: with three requests, error_index 2 picks list[1]. An index of 0 or past
    // the end falls back to the first request, so the error is still reported.
    const size_t index = resp->error_index >= 1 && resp->error_index <= list.size() ? resp->error_index - 1 : 0;
    netsnmp_set_request_error(reqinfo, list[index], mapError(static_cast<unsigned char>(resp->error_code)));
    fDPIparse(answer);
    return;
  }
  const snmp_dpi_set_packet* v = resp->varBind_p;
  for (netsnmp_request_info* r : list) {
    // The response held fewer varbinds than there were requests; the rest fail one by one instead
    // of going back without a value.
    if (!v) {
      netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
      continue;
    }
    netsnmp_variable_list* vb = r->requestvb;
    if (next) {
      // Past the end of the subtree: net-snmp goes on with the next one.
      if (v->value_type == SNMP_TYPE_endOfMibView || v->value_type == SNMP_TYPE_noSuchObject ||
          v->value_type == SNMP_TYPE_noSuchInstance) {
        snmp_set_var_typed_value(vb, SNMP_ENDOFMIBVIEW, nullptr, 0);
        v = v->next_p;
        continue;
      }
      std::vector<oid> name;
      // A GETNEXT answer has to carry the name of the object found, so the varbind is renamed
      // before its value is set. A GET keeps the name it asked for.
      if (!parseOid(v->object_p, &name) || snmp_set_var_objid(vb, name.data(), name.size()) != 0) {
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
        v = v->next_p;
        continue;
      }
    }
    if (!setValue(vb, v)) netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
    v = v->next_p;
  }
  fDPIparse(answer);
}

// Relays one phase and records the outcome in setAccepted. Only an accepted SET turns it on; a
// failure in any phase turns it off, and a good COMMIT or UNDO leaves it for relayHandler to
// clear.
void relaySet(Registration* reg, int type, netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  const std::vector<netsnmp_request_info*> list = pendingRequests(requests);
  if (list.empty()) return;
  snmp_dpi_hdr* answer = exchange(reg, type, reqinfo, list);
  if (!answer) {
    master().setAccepted = false;
    return;
  }
  const snmp_dpi_resp_packet* resp = answer->data_u.resp_p;
  if (resp->error_code != 0) {
    const size_t index = resp->error_index >= 1 && resp->error_index <= list.size() ? resp->error_index - 1 : 0;
    netsnmp_set_request_error(reqinfo, list[index], mapError(static_cast<unsigned char>(resp->error_code)));
    master().setAccepted = false;
  } else if (type == SNMP_DPI_SET) {
    master().setAccepted = true;
  }
  fDPIparse(answer);
}

int relayHandler(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                 netsnmp_request_info* requests) {
  auto* reg = static_cast<Registration*>(reginfo->my_reg_void);
  // A dead subagent keeps its registrations until DpiMaster_afterPass drops it. Failing the
  // requests here spares the manager a wait for an answer that can't come.
  if (!reg || !reg->owner || reg->owner->dead) {
    failAll(reqinfo, pendingRequests(requests), SNMP_ERR_GENERR);
    return SNMP_ERR_NOERROR;
  }
  MasterState& m = master();
  const long transaction = reqinfo->asp && reqinfo->asp->pdu ? reqinfo->asp->pdu->transid : -1;
  // net-snmp's phases are folded into three DPI packets: RESERVE1 sends SET, COMMIT sends COMMIT,
  // and UNDO or FREE sends UNDO. The phases between them reach the default and send nothing.
  switch (reqinfo->mode) {
    case MODE_GET: relayGet(reg, false, reqinfo, requests); break;
    case MODE_GETNEXT: relayGet(reg, true, reqinfo, requests); break;
    case MODE_SET_RESERVE1:
      m.setTransaction = transaction;
      m.setAccepted = false;
      relaySet(reg, SNMP_DPI_SET, reqinfo, requests);
      break;
    case MODE_SET_COMMIT:
      if (m.setTransaction == transaction && m.setAccepted) relaySet(reg, SNMP_DPI_COMMIT, reqinfo, requests);
      // net-snmp ends a successful SET with a FREE phase; with the flag still on, that phase would
      // send an UNDO for values just committed.
      m.setAccepted = false;
      break;
    case MODE_SET_UNDO:
    case MODE_SET_FREE:
      // FREE also follows a reservation that failed elsewhere in the request, and a subagent that
      // had accepted its SET must then be told to forget it. The transaction test ignores a phase
      // that belongs to another request.
      if (m.setTransaction == transaction && m.setAccepted) relaySet(reg, SNMP_DPI_UNDO, reqinfo, requests);
      m.setAccepted = false;
      break;
    default: break;
  }
  // Failures are set on the single requests, so the handler itself reports success.
  return SNMP_ERR_NOERROR;
}

// ---- packets from subagents ----

Registration* findRegistration(const std::string& subtree) {
  // Looks through the subagents' lists for exactly this text. handleRegister uses it to keep a
  // subtree to one owner, and handleUnregister to find the entry and check whose it is.
  for (auto& sa : master().subagents) {
    for (auto& reg : sa->registrations) {
      if (reg->subtree == subtree) return reg.get();
    }
  }
  return nullptr;
}

// Order matters: the text is logged while reg exists, the net-snmp handler goes next because its
// my_reg_void points at reg, and the erase then destroys reg. The caller's pointer is invalid
// afterwards.
void unregister(Subagent* sa, Registration* reg) {
  say("subtree %s of subagent %s unregistered", reg->subtree.c_str(), sa->id.c_str());
  if (reg->reginfo) netsnmp_unregister_handler(reg->reginfo);
  reg->reginfo = nullptr;
  auto& regs = sa->registrations;
  regs.erase(std::remove_if(regs.begin(), regs.end(), [reg](const auto& r) { return r.get() == reg; }), regs.end());
}

void handleRegister(Subagent* sa, snmp_dpi_hdr* hdr) {
  if (!sa->open) return respond(sa, hdr, SNMP_ERROR_DPI_mustOpenFirst, 1);
  int index = 0;
  for (snmp_dpi_reg_packet* e = hdr->data_u.reg_p; e; e = e->next_p) {
    // Counted from 1, so an error answer names the entry that failed. The entries before it stay
    // registered.
    ++index;
    std::vector<oid> root;
    const std::string subtree = e->group_p ? e->group_p : "";
    if (!DPIvalidGroupId(subtree.c_str()) || subtree.back() != '.' || !parseOid(subtree.c_str(), &root)) {
      return respond(sa, hdr, SNMP_ERROR_DPI_otherError, index);
    }
    if (findRegistration(subtree)) return respond(sa, hdr, SNMP_ERROR_DPI_alreadyRegistered, index);
    auto reg = std::make_unique<Registration>();
    reg->owner = sa;
    reg->subtree = subtree;
    reg->root = root;
    // The entry's own time-out wins, then the one from OPEN, then the default: 0 and 10 give 10, 0
    // and 0 give 5.
    reg->timeout = e->timeout ? e->timeout : sa->timeout ? sa->timeout : kDefaultTimeout;
    reg->reginfo = netsnmp_create_handler_registration(subtree.c_str(), relayHandler, root.data(), root.size(),
                                                       HANDLER_CAN_RWRITE);
    if (!reg->reginfo) return respond(sa, hdr, SNMP_ERROR_DPI_otherError, index);
    // Set before the handler is registered, so relayHandler finds its Registration from the first
    // call. The pointer stays good when reg moves into the list below, as only the unique_ptr
    // moves.
    reg->reginfo->my_reg_void = reg.get();
    if (netsnmp_register_handler(reg->reginfo) != MIB_REGISTERED_OK) {
      // net-snmp has released the registration it refused.
      reg->reginfo = nullptr;
      return respond(sa, hdr, SNMP_ERROR_DPI_alreadyRegistered, index);
    }
    say("subtree %s registered by subagent %s (time-out %d s)", subtree.c_str(), sa->id.c_str(), reg->timeout);
    sa->registrations.push_back(std::move(reg));
  }
  respond(sa, hdr, SNMP_ERROR_noError, 0);
}

void handleUnregister(Subagent* sa, snmp_dpi_hdr* hdr) {
  int index = 0;
  for (snmp_dpi_ureg_packet* e = hdr->data_u.ureg_p; e; e = e->next_p) {
    ++index;
    Registration* reg = findRegistration(e->group_p ? e->group_p : "");
    // A subtree held by another subagent is answered like an unknown one, so a subagent can end
    // only its own registrations.
    if (!reg || reg->owner != sa) return respond(sa, hdr, SNMP_ERROR_DPI_notFound, index);
    unregister(sa, reg);
  }
  respond(sa, hdr, SNMP_ERROR_noError, 0);
}

void serve(Subagent* sa, const std::vector<unsigned char>& bytes) {
  snmp_dpi_hdr* hdr = pDPIpacket(bytes.data(), bytes.size());
  if (!hdr) {
    say("unparsable packet from %s dropped", sa->peer.c_str());
    // Without a parsed header there is no request to answer, so the subagent gets no response.
    return;
  }
  switch (hdr->packet_type) {
    case SNMP_DPI_OPEN: {
      const snmp_dpi_open_packet* o = hdr->data_u.open_p;
      if (!o || !DPIvalidGroupId(o->oid_p)) {
        respond(sa, hdr, SNMP_ERROR_DPI_otherError, 0);
        break;
      }
      sa->open = true;
      sa->id = o->oid_p;
      sa->timeout = o->timeout;
      say("subagent %s (%s) opened from %s", sa->id.c_str(), o->description_p ? o->description_p : "",
          sa->peer.c_str());
      respond(sa, hdr, SNMP_ERROR_noError, 0);
      break;
    }
    case SNMP_DPI_REGISTER: handleRegister(sa, hdr); break;
    case SNMP_DPI_UNREGISTER: handleUnregister(sa, hdr); break;
    case SNMP_DPI_ARE_YOU_THERE:
      respond(sa, hdr, sa->open ? SNMP_ERROR_noError : SNMP_ERROR_DPI_mustOpenFirst, 0);
      break;
    case SNMP_DPI_CLOSE:
      say("subagent %s closed, reason %d", sa->id.c_str(), hdr->data_u.close_p ? hdr->data_u.close_p->reason_code : 0);
      // Only marked here, because servePending still uses the object after this returns;
      // DpiMaster_afterPass drops it.
      sa->dead = true;
      break;
    case SNMP_DPI_RESPONSE: break;  // the answer to a request that has given up waiting
    default: say("packet of type %d from subagent %s ignored", hdr->packet_type, sa->id.c_str()); break;
  }
  fDPIparse(hdr);
}

// Serves packets in order of arrival and stops as soon as one of them, such as a CLOSE, or a
// failed answer marks the connection dead.
void servePending(Subagent* sa) {
  while (!sa->pending.empty() && !sa->dead) {
    std::vector<unsigned char> bytes = std::move(sa->pending.front());
    sa->pending.pop_front();
    serve(sa, bytes);
  }
}

void onReadable(int, void* data) {
  // A connection found dead here isn't dropped at once; that waits for DpiMaster_afterPass,
  // outside the callback for its descriptor.
  auto* sa = static_cast<Subagent*>(data);
  readInput(sa);
  servePending(sa);
}

void onAccept(int, void*) {
  MasterState& m = master();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = accept4(m.listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto sa = std::make_unique<Subagent>();
  sa->fd = fd;
  char dotted[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  sa->peer = std::string(dotted) + ":" + std::to_string(ntohs(peer.sin_port));
  // net-snmp keeps this bare pointer as the callback's data. Moving the unique_ptr into the list
  // doesn't move the object, and drop unregisters the descriptor before it destroys the Subagent.
  register_readfd(fd, onReadable, sa.get());
  m.subagents.push_back(std::move(sa));
}

// Undoes a connection in the order its pointers need: handlers that lead to sa go first, then the
// read callback, then the descriptor, whose number the system may reuse once closed. The erase
// destroys sa, so nothing may use it afterwards.
void drop(Subagent* sa) {
  while (!sa->registrations.empty()) unregister(sa, sa->registrations.back().get());
  unregister_readfd(sa->fd);
  close(sa->fd);
  say("connection from %s ended", sa->peer.c_str());
  auto& list = master().subagents;
  list.erase(std::remove_if(list.begin(), list.end(), [sa](const auto& p) { return p.get() == sa; }), list.end());
}

}  // namespace

bool DpiMaster_listen(const char* address, int port) {
  MasterState& m = master();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // Lets a restarted agent bind its port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof sa;
  // getsockname reads back the address in use: with port 0 the system picks a free port, and
  // DpiMaster_port then reports that one. The state is filled only after all three calls succeed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 5) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return false;
  }
  m.listenFd = fd;
  m.port = ntohs(sa.sin_port);
  register_readfd(fd, onAccept, nullptr);
  return true;
}

int DpiMaster_port(void) { return master().port; }

// Packets that awaitResponse read and set aside no longer make the socket readable, so onReadable
// might not run for them. This call serves them and is also where dead connections are dropped, so
// it has to run regularly, outside a relay.
void DpiMaster_afterPass(void) {
  MasterState& m = master();
  // drop erases from m.subagents, which would upset a loop over that list, so the loop below runs
  // over a copy of the pointers.
  std::vector<Subagent*> all;
  for (auto& sa : m.subagents) all.push_back(sa.get());
  for (Subagent* sa : all) {
    servePending(sa);
    if (sa->dead) drop(sa);
  }
}

void DpiMaster_shutdown(void) {
  MasterState& m = master();
  while (!m.subagents.empty()) drop(m.subagents.back().get());
  // The test and the reset to -1 let a second call pass without closing a descriptor that may by
  // then belong to something else.
  if (m.listenFd >= 0) {
    unregister_readfd(m.listenFd);
    close(m.listenFd);
    m.listenFd = -1;
  }
}
