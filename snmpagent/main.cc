// dpiagent: an SNMP agent that accepts DPI 2.0 subagents.
//
//   dpiagent -a ADDRESS -p PORT -c COMMUNITY
//
// answers SNMPv1 and v2c requests that carry COMMUNITY on UDP ADDRESS:PORT
// (others get no answer) through net-snmp's agent library, serves
// dpiPortForTCP.0 with the TCP port on ADDRESS where DPI subagents connect,
// and relays GET, GETNEXT (GETBULK through net-snmp) and SET for a
// registered subtree to its subagent. It reads no configuration file,
// writes no state and runs in the foreground until SIGTERM.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "snmpagent/dpi_master.h"

// net-snmp's handler of the community directives (no public header).
extern "C" void init_vacm_conf(void);

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

// dpiPortForTCP.0 (RFC 1592).
const oid kDpiPortForTcp[] = {1, 3, 6, 1, 4, 1, 2, 2, 1, 1, 1, 0};
int g_dpiPort = 0;

int usage() {
  fprintf(stderr, "usage: dpiagent -a ADDRESS -p PORT -c COMMUNITY\n");
  return 2;
}

// The community as one quoted word of a configuration line.
std::string quoted(const std::string& community) {
  std::string out = "\"";
  for (char c : community) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void quietStart() {
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_V3, 1);
  // Nothing is stored: a persistent directory that cannot exist keeps the
  // library from making one.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, "/dev/null/dpiagent");
  // Values go out by number: no MIB module is read.
  setenv("MIBS", "", 1);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "/dev/null/dpiagent");
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_ROOT_ACCESS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
  snmp_disable_log();
  snmp_enable_stderrlog();
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, community;
  int port = -1;
  int c;
  while ((c = getopt(argc, argv, "a:p:c:")) != -1) {
    switch (c) {
      case 'a': address = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'c': community = optarg; break;
      default: return usage();
    }
  }
  if (address.empty() || port < 1 || port > 65535 || community.empty() || optind != argc) return usage();
  for (unsigned char ch : community) {
    if (ch < 0x20 || ch == 0x7F) {
      fprintf(stderr, "dpiagent: the community holds a control character\n");
      return 2;
    }
  }
  if (community.size() > 255) {
    fprintf(stderr, "dpiagent: the community is longer than 255 characters\n");
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  quietStart();
  const std::string ports = "udp:" + address + ":" + std::to_string(port);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, ports.c_str());
  init_agent("dpiagent");
  init_vacm_conf();
  std::string access = "rwcommunity " + quoted(community) + " default";
  netsnmp_config_remember(access.data());  // net-snmp keeps a copy
  init_snmp("dpiagent");
  if (init_master_agent() != 0) {
    fprintf(stderr, "dpiagent: cannot answer SNMP on %s\n", ports.c_str());
    return 1;
  }
  if (!DpiMaster_listen(address.c_str(), 0)) {
    fprintf(stderr, "dpiagent: cannot listen for DPI subagents on %s\n", address.c_str());
    return 1;
  }
  g_dpiPort = DpiMaster_port();
  netsnmp_register_read_only_int_instance("dpiPortForTCP", kDpiPortForTcp, OID_LENGTH(kDpiPortForTcp), &g_dpiPort,
                                          nullptr);
  fprintf(stderr, "dpiagent: SNMP on udp %s:%d, DPI 2.0 subagents on tcp %s:%d\n", address.c_str(), port,
          address.c_str(), g_dpiPort);

  while (!g_stop) {
    agent_check_and_process(1);
    DpiMaster_afterPass();
  }
  DpiMaster_shutdown();
  snmp_shutdown("dpiagent");
  return 0;
}
