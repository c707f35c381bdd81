// The DPI 2.0 side of dpiagent: subagents connect over TCP, open and
// register subtrees, and the agent relays the SNMP requests for a
// registered subtree to the subagent that registered it.
//
// Runs inside net-snmp's agent loop: connections are read when net-snmp
// reports them readable, and what a request handler cannot do while
// net-snmp holds the registration in use (drop a subagent, serve a packet
// that arrived while a request waited) is done by DpiMaster_afterPass.
#pragma once

// Listens for subagents on the address (port 0: any free port); false
// when the address cannot be bound.
bool DpiMaster_listen(const char* address, int port);
// The TCP port subagents connect to (dpiPortForTCP.0).
int DpiMaster_port(void);
// Work left after one pass of the agent loop.
void DpiMaster_afterPass(void);
// Unregisters every subtree and closes every connection.
void DpiMaster_shutdown(void);
