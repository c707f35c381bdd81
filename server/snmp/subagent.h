// The SNMP subagent: the thread (kind 6) that connects to the host's SNMP
// agent over DPI 2.0, opens the subagent, registers the server MIB and then
// answers the agent's packets, reconnecting after a back-off when anything
// fails: 5 s three times, 30 s three times, then 20 minutes at a time until
// a packet is processed again.
//
// Only the SNMP thread touches the DPI handle, the registered flag, the
// retry counters and the DPI library. Every message goes to the error log
// (catalog 4, 777 to 804); traces go to component 66. The community is
// never traced in clear and travels only in the port query.
#pragma once

struct LTHD;
struct snmp_dpi_hdr;
struct snmp_dpi_set_packet;
struct snmp_dpi_ureg_packet;
struct snmp_dpi_close_packet;

// The subagent's identity in its OPEN.
#define SNMP_SUBAGENT_DESCRIPTION "Qel WWW Server"
#define SNMP_OPEN_TIMEOUT 10     // the OPEN's time-out field
#define SNMP_REGISTER_TIMEOUT 3  // the REGISTER's time-out field

// Thread entry, started by the daemon's thread start when SNMP is on.
void SNMPThread(void* arg);
// Passes while IsSNMPEnabled() reads non-zero.
void SNMPSubagentLoop(LTHD* lthd);

int DPIOpenSubagent(const char* host, const char* community, LTHD* lthd);
int DPIRegisterGroups(LTHD* lthd);
int DPIRegisterGroup(const char* subtree, LTHD* lthd);
// Awaits and answers one packet: 0, or an error.
int DPIProcessPacket(LTHD* lthd);
// Sends a RESPONSE (error 0) with the varbinds, which it consumes.
int DPISendResponse(snmp_dpi_hdr* packet, snmp_dpi_set_packet* varbinds, LTHD* lthd);
// Sends a RESPONSE with an error and its index and no varbinds.
int DPISendErrorResponse(snmp_dpi_hdr* packet, int error, int index, LTHD* lthd);
// The MIB is read-only: a SET (or COMMIT, UNDO) is answered notWritable
// (17) for an instance in the registered subtree, noAccess (6) otherwise.
int DPIRefuseSet(snmp_dpi_hdr* packet, snmp_dpi_set_packet* varbinds);
int DPIHandleUnregister(snmp_dpi_hdr* packet, snmp_dpi_ureg_packet* body);
int DPIHandleClose(snmp_dpi_hdr* packet, snmp_dpi_close_packet* body);
// The DPI handle of the connection to the agent, -1 when none.
int DPIGetHandle(void);
// 1 once the agent has accepted the OPEN and the REGISTER.
int SNMPSubagent_registered(void);

void ResetSNMPRetries(void);
void SNMPRetryWait(void);

// The subagent's waits: the back-off (milliseconds) and the wait for the
// answers to OPEN and REGISTER (seconds). Tests shorten them, and may take
// over the back-off sleep (it is given the milliseconds to wait).
struct SNMPSubagentWaits {
  int shortMs = 5000;
  int mediumMs = 30000;
  int longMs = 1200000;
  int answerSeconds = 10;
};
void SNMPSubagent_setWaits(const SNMPSubagentWaits& waits);
void SNMPSubagent_setSleep(void (*sleep)(int ms));
