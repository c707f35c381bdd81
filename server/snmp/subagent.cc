// The SNMP subagent thread: open, register, serve, and back off.
#include "server/snmp/subagent.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "corvlib/catalog.h"
#include "corvlib/lthd.h"
#include "corvlib/trace.h"
#include "server/snmp/server_mib.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "snmpsdk/dpi/dpi_connect.h"
#include "snmpsdk/dpi/dpi_packet.h"

namespace {

// Keeps a connection to the SNMP agent and answers what arrives over it. SNMPThread admits one
// runner at a time, whose SNMPSubagentLoop opens and registers when g_registered is 0 and then
// handles one packet per round. Results travel back as codes: 0 clears the back-off counts, while
// on a failure the loop looks at g_handle. If forgetConnection has set that to -1, the loop waits
// and then registers anew; otherwise it goes straight on to the next packet.
constexpr HTTraceComponent kTrace = HT_TRACE_INTERNAL;
// What traces show in place of the community.
constexpr const char* kMaskedCommunity = "********";

std::atomic<int> g_handle{-1};
std::atomic<int> g_registered{0};
std::atomic<int> g_running{0};
int g_shortWaits = 0;
int g_mediumWaits = 0;
int g_longWaits = 0;
SNMPSubagentWaits g_waits;

void sleepMs(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time left back into t, so after a signal the next call sleeps only the
  // rest. 1500 ms starts as 1 s and 500,000,000 ns.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void (*g_sleep)(int ms) = sleepMs;

// Message n of catalog 4 to the error log; `builtin` (when given) is the
// call site's own text for a message whose text differs between sites.
void logMessage(LTHD* lthd, HTMsgNumber number, const char* builtin, ...) {
  const char* format = builtin ? HTCatalog_text(4, 1, number, builtin) : HTMsg(number);
  va_list args;
  va_start(args, builtin);
  vHTLog_error(format, lthd, args);
  va_end(args);
}

void forgetConnection() {
  // The exchange takes the handle away before the disconnect, so a second call finds -1 and does
  // nothing; the loop also reads -1 as the sign to open again.
  const int handle = g_handle.exchange(-1);
  if (handle >= 0) DPIdisconnect_from_agent(handle);
}

// The texts of messages 784 and 795 at the two places that await an answer.
struct AnswerTexts {
  const char* unparsable;
  const char* notResponse;
};
const AnswerTexts kOpenTexts = {"DPI cannot parse packet from agent!", "DPI response packet not of RESPONSE type!"};
const AnswerTexts kRegisterTexts = {"DPI cannot parse packet from agent!\n", "DPI response not of RESPONSE type!"};

// Reads the agent's answer to an OPEN or a REGISTER: 0 when it is a
// RESPONSE without error, else -1 or the agent's error code.
int checkAnswer(const unsigned char* bytes, unsigned long length, const AnswerTexts& texts, LTHD* lthd) {
  snmp_dpi_hdr* answer = pDPIpacket(bytes, length);
  if (!answer) {
    logMessage(lthd, HT_MSG_DPI_PARSE_FAILED, texts.unparsable);
    return -1;
  }
  int rc = 0;
  if (answer->packet_type != SNMP_DPI_RESPONSE || !answer->data_u.resp_p) {
    logMessage(lthd, HT_MSG_DPI_RESPONSE_NOT_RESPONSE, texts.notResponse);
    rc = -1;
  } else if (answer->data_u.resp_p->error_code != 0) {
    logMessage(lthd, HT_MSG_DPI_RESPONSE_ERROR, nullptr);
    rc = answer->data_u.resp_p->error_code;
  }
  fDPIparse(answer);
  return rc;
}

int sendPacket(const unsigned char* packet) {
  return DPIsend_packet_to_agent(g_handle.load(), packet, DPI_PACKET_LEN(packet));
}

}  // namespace

void SNMPSubagent_setWaits(const SNMPSubagentWaits& waits) { g_waits = waits; }
void SNMPSubagent_setSleep(void (*sleep)(int ms)) { g_sleep = sleep ? sleep : sleepMs; }
int DPIGetHandle(void) { return g_handle.load(); }
int SNMPSubagent_registered(void) { return g_registered.load(); }

void ResetSNMPRetries(void) { g_shortWaits = g_mediumWaits = g_longWaits = 0; }

// Waits move up a step with repeated failure: calls 1 to 3 sleep shortMs, calls 4 to 6 mediumMs,
// and from call 7 on longMs, until ResetSNMPRetries starts the count over.
void SNMPRetryWait(void) {
  if (g_shortWaits < 3) {
    ++g_shortWaits;
    g_sleep(g_waits.shortMs);
  } else if (g_mediumWaits < 3) {
    ++g_mediumWaits;
    g_sleep(g_waits.mediumMs);
  } else {
    ++g_longWaits;
    g_sleep(g_waits.longMs);
  }
}

// A failure after connecting returns with the handle still stored; SNMPSubagentLoop then closes it
// through forgetConnection. The result can also be an error code taken from the agent's answer, so
// callers test for non-zero rather than for a negative value.
int DPIOpenSubagent(const char* host, const char* community, LTHD* lthd) {
  HTTRACE(kTrace, "About to connect to \"%s/%s\"\n", host, kMaskedCommunity);
  const int handle = DPIconnect_to_agent_TCP(host, community);
  // Stored before the OPEN is sent because sendPacket takes the handle from g_handle; any negative
  // result is folded into -1, the one value the loop tests for.
  g_handle.store(handle < 0 ? -1 : handle);
  if (handle < 0) {
    logMessage(lthd, HT_MSG_DPI_CONNECT_FAILED, nullptr);
    return -1;
  }
  const unsigned char* packet =
      mkDPIopen(HTTP_MIB_SUBAGENT_ID, SNMP_SUBAGENT_DESCRIPTION, SNMP_OPEN_TIMEOUT, 0, 0, 0, nullptr);
  if (!packet) {
    logMessage(lthd, HT_MSG_DPI_OPEN_FAILED, nullptr);
    return -1;
  }
  int rc = sendPacket(packet);
  if (rc != 0) {
    logMessage(lthd, HT_MSG_DPI_SEND_FAILED, nullptr);
    return rc;
  }
  unsigned char* answer = nullptr;
  unsigned long length = 0;
  rc = DPIawait_packet_from_agent(handle, g_waits.answerSeconds, &answer, &length);
  if (rc != 0) {
    logMessage(lthd, HT_MSG_DPI_SUBAGENT_OPEN_FAILED, nullptr);
    return rc;
  }
  return checkAnswer(answer, length, kOpenTexts, lthd);
}

// Works on the connection that DPIOpenSubagent left in g_handle, so it must follow a successful
// open. It waits for the agent's answer before returning, so registrations go out one at a time.
int DPIRegisterGroup(const char* subtree, LTHD* lthd) {
  const unsigned char* packet = mkDPIregister(SNMP_REGISTER_TIMEOUT, 0, subtree, 0, 0);
  if (!packet) {
    logMessage(lthd, HT_MSG_DPI_REGISTER_FAILED, nullptr, subtree);
    return -1;
  }
  int rc = sendPacket(packet);
  if (rc != 0) {
    logMessage(lthd, HT_MSG_DPI_REGISTER_SEND_FAILED, nullptr, subtree, rc);
    return rc;
  }
  unsigned char* answer = nullptr;
  unsigned long length = 0;
  rc = DPIawait_packet_from_agent(g_handle.load(), g_waits.answerSeconds, &answer, &length);
  if (rc != 0) {
    logMessage(lthd, HT_MSG_DPI_REGISTER_NO_REPLY, nullptr, subtree, rc);
    return rc;
  }
  return checkAnswer(answer, length, kRegisterTexts, lthd);
}

int DPIRegisterGroups(LTHD* lthd) {
  int rc = 0;
  // Goes from the last group to the first and stops at the first failure, whose code is returned.
  // The loop then drops the connection, and its next attempt starts over with the whole table.
  for (int i = MIBGroupCount - 1; i >= 0 && rc == 0; --i) {
    MIBGroupTable[i].length = static_cast<int>(strlen(MIBGroupTable[i].subtree));
    rc = DPIRegisterGroup(MIBGroupTable[i].subtree, lthd);
  }
  return rc;
}

int DPISendResponse(snmp_dpi_hdr* packet, snmp_dpi_set_packet* varbinds, LTHD* lthd) {
  if (!varbinds) {
    logMessage(lthd, HT_MSG_DPI_NULL_VARBIND, nullptr);
    return -1;
  }
  const unsigned char* response = packet ? mkDPIresponse(packet, SNMP_ERROR_noError, 0, varbinds) : nullptr;
  // With a packet the varbinds are handed to mkDPIresponse; without one nothing takes them over,
  // so they are released here.
  if (!packet) fDPIset_packet(varbinds);
  if (!response) {
    logMessage(lthd, HT_MSG_DPI_GET_RESPONSE_FAILED, nullptr);
    return -1;
  }
  return sendPacket(response);
}

int DPISendErrorResponse(snmp_dpi_hdr* packet, int error, int index, LTHD* lthd) {
  const unsigned char* response = packet ? mkDPIresponse(packet, error, index, nullptr) : nullptr;
  if (!response) {
    logMessage(lthd, HT_MSG_DPI_GET_RESPONSE_FAILED, nullptr);
    return -1;
  }
  return sendPacket(response);
}

int DPIRefuseSet(snmp_dpi_hdr* packet, snmp_dpi_set_packet* varbinds) {
  const char* group = varbinds && varbinds->group_p ? varbinds->group_p : "";
  const char* instance = varbinds && varbinds->instance_p ? varbinds->instance_p : "";
  HTTRACE(kTrace, "Set for \"%s\" + \"%s\"\n", group, instance);
  bool ours = false;
  for (int i = 0; i < MIBGroupCount && !ours; ++i) ours = strcmp(group, MIBGroupTable[i].subtree) == 0;
  // Both outcomes refuse the set: notWritable for an instance under a subtree of the table,
  // noAccess for another group or an empty instance. The group is compared exactly, final dot
  // included.
  int error = SNMP_ERROR_notWritable;
  if (!ours || !*instance) {
    HTTRACE(kTrace, "Wrong OID, refusing set...\n");
    error = SNMP_ERROR_noAccess;
  }
  const unsigned char* response = mkDPIresponse(packet, error, 1, nullptr);
  if (!response) return -1;
  return sendPacket(response);
}

int DPIHandleUnregister(snmp_dpi_hdr*, snmp_dpi_ureg_packet* body) {
  const int reason = body ? body->reason_code : 0;
  HTTRACE(kTrace, "DPI UNREGISTER received from agent, reason=%d\n", reason);
  HTTRACE(kTrace, "    subtree=%s\n", body && body->group_p ? body->group_p : "");
  // Reason 5: another subagent took the subtree for now; ours stays registered.
  if (reason == 5) return 0;
  forgetConnection();
  return -1;
}

int DPIHandleClose(snmp_dpi_hdr*, snmp_dpi_close_packet* body) {
  HTTRACE(kTrace, "DPI CLOSE received from agent, reason=%d\n", body ? body->reason_code : 0);
  forgetConnection();
  return -1;
}

int DPIProcessPacket(LTHD* lthd) {
  const int handle = g_handle.load();
  if (handle < 0) return -3;
  unsigned char* bytes = nullptr;
  unsigned long length = 0;
  int rc = DPIawait_packet_from_agent(handle, -1, &bytes, &length);
  // Quiet time counts as success: the 0 sends the loop back to read the SNMP setting again, and it
  // also clears the back-off counts.
  if (rc == DPI_RC_TIMEOUT) return 0;
  if (rc != 0) {
    logMessage(lthd, HT_MSG_DPI_GET_PACKET_FAILED, nullptr, rc, static_cast<int>(length));
    // Only codes -3 to -6 end the connection here; after another one, such as -1, the handle stays
    // and the loop tries the next packet without a wait.
    if (rc <= -3 && rc >= -6) forgetConnection();
    return rc;
  }
  snmp_dpi_hdr* packet = pDPIpacket(bytes, length);
  if (!packet) {
    logMessage(lthd, HT_MSG_DPI_PARSE_FAILED, "DPI can not parse packet from agent!\n");
    return -1;
  }
  switch (packet->packet_type) {
    case SNMP_DPI_GET:
      HTTRACE(kTrace, "Processing GET...\n");
      rc = saGet(packet, lthd);
      HTTRACE(kTrace, "GET returned %d\n", rc);
      break;
    case SNMP_DPI_GETNEXT:
      HTTRACE(kTrace, "Processing GetNEXT...\n");
      LockSNMPVariables();
      rc = saNext(packet, lthd);
      UnlockSNMPVariables();
      HTTRACE(kTrace, "GetNEXT returned %d\n", rc);
      break;
    case SNMP_DPI_SET:
    case SNMP_DPI_COMMIT:
    case SNMP_DPI_UNDO:
      HTTRACE(kTrace, "Processing SET group...\n");
      LockSNMPVariables();
      rc = DPIRefuseSet(packet, packet->data_u.set_p);
      UnlockSNMPVariables();
      HTTRACE(kTrace, "SET returned %d\n", rc);
      break;
    case SNMP_DPI_UNREGISTER:
      HTTRACE(kTrace, "Processing Unregister...\n");
      rc = DPIHandleUnregister(packet, packet->data_u.ureg_p);
      HTTRACE(kTrace, "Unregister returned %d\n", rc);
      break;
    case SNMP_DPI_CLOSE:
      HTTRACE(kTrace, "Processing Close...\n");
      rc = DPIHandleClose(packet, packet->data_u.close_p);
      HTTRACE(kTrace, "Close returned %d\n", rc);
      break;
    default:
      logMessage(lthd, HT_MSG_DPI_UNEXPECTED_PACKET, nullptr, packet->packet_type);
      rc = -1;
      break;
  }
  fDPIparse(packet);
  if (rc < 0) logMessage(lthd, HT_MSG_DPI_PROCESSING_FAILED, nullptr, rc);
  return rc;
}

void SNMPSubagentLoop(LTHD* lthd) {
  while (IsSNMPEnabled()) {
    HTThreadCtx_enterWork(HT_KIND_SNMP, lthd);
    int rc = 0;
    bool opening = false;
    if (!g_registered.load()) {
      rc = DPIOpenSubagent(g_SNMPVariables.localHostName, SNMPVariables_community(), lthd);
      if (rc == 0) rc = DPIRegisterGroups(lthd);
      if (rc == 0) {
        g_registered.store(1);
      } else {
        opening = true;
      }
    }
    if (rc == 0) rc = DPIProcessPacket(lthd);
    bool wait = false;
    if (rc == 0) {
      // Reached only after a packet was served or the wait for one ran out, not on registration
      // alone, so an agent that accepts us and then drops the connection at once still meets
      // growing waits.
      ResetSNMPRetries();
    } else {
      // A failed opening may still hold a connected handle; dropping it leaves -1, so the test
      // below leads to the wait.
      if (opening) forgetConnection();
      // A packet that could not be served on a connection that still
      // stands is followed at once by the next one.
      if (g_handle.load() == -1) {
        logMessage(lthd, HT_MSG_SNMP_REGISTRATION_RETRIES, nullptr);
        g_registered.store(0);
        wait = true;
      }
    }
    HTThreadCtx_leaveWork(HT_KIND_SNMP, lthd);
    // The wait comes after leaveWork, so the back-off is not spent inside the work section.
    if (wait) SNMPRetryWait();
  }
}

void SNMPThread(void*) {
  tzset();
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_SNMP);
  // The exchange returns the old value, so of two threads starting together one reads 0 and goes
  // on, and the other reads 1 and leaves without touching the first one's state.
  if (g_running.exchange(1)) {
    logMessage(lthd, HT_MSG_SNMP_THREAD_RUNNING, nullptr);
    return;
  }
  HTTRACE(kTrace, "SNMP thread.. running\n");
  SNMPSubagentLoop(lthd);
  // Cleared before g_running: once that is 0 another thread may enter, and a later store here
  // could wipe out its registration.
  g_registered.store(0);
  g_running.store(0);
  HTThreadCtx_exit(HT_KIND_SNMP, lthd);
}
