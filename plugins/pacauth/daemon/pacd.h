// The daemon side of the pac library: what a pac daemon program calls to
// read its start-up parameters, load its configuration, bind to the
// directory, listen for pac clients, serve their requests, reload and stop.
//
// A daemon program calls pacd_parse_arguments, pacd_set_defaults,
// pacd_start and pacd_listen in this order, and pacd_shutdown on a stop.
// Every request is decided under the process's global mutex, one at a
// time, so the directory connections and the caches need no locks of
// their own.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <set>

#include "plugins/pacauth/pac/pac_conf_daemon.h"
#include "plugins/pacauth/pac/pac_protocol.h"

struct ldap;
struct PacCache;

extern "C" {

// The daemon's states.
enum PacdState { kPacdLoading = 1, kPacdRunning = 2, kPacdStopping = 3, kPacdReconfiguring = 4 };

// The start-up parameters: absolute paths, "/"-joined.
struct PacdParams {
  char* home;          // -h, default "."
  char* dataDir;       // -D, default <home>/server_root/pac/data; the working directory
  char* logDir;        // -L, default <home>/server_root/logs
  char* confDir;       // -C, default <home>/etc
  char* confFile;      // -c, default <confdir>/pac.conf
  char* policyFile;    // -o, default <confdir>/pacpolicy.conf
  char* bindingFile;   // -b, default <datadir>/bindingFile
  char* credsDir;      // -p, default <home>/server_root/pac/creds
  char* keyRing;       // <credsdir>/pac_keyring.kdb
  char* passFile;      // <credsdir>/pac_ldap.cred
  char* stashKeyFile;  // <credsdir>/pac_stash.key
  char* debugLevel;    // -d, the debug level text, or none
  int verbose;         // -v toggles it
};

// One long-lived connection to the directory (a bind). Record 0 tests
// users' passwords, record 1 runs the user and group searches.
struct PacBindRecord {
  struct ldap* handle;
  int active;
  int kind;  // 0 authentication bind, 1 search bind
  int bound;
  int work;
  int spare1;
  uint32_t lastUse;
  uint32_t bindTime;
  int spare2;
};
enum { kPacAuthBind = 0, kPacSearchBind = 1, kPacBinds = 2 };

// Every wait of the daemon side, in one record so that tests can shorten them.
struct PacdTimings {
  int stateStepMs = 5000;       // a request waits in such steps while the daemon is not running
  int sleeperPeriodMs = 20000;  // between the sleeper's passes
  unsigned renewSeconds = 300;  // a bind older than this is renewed
  int searchLimitSeconds = 4;   // the directory's time limit (also for connects and binds)
  int stopWaitMs = 10000;       // how long a stop waits for the daemon's threads to end
};
PacdTimings& pacd_timings();

// The daemon, one record per process.
struct PacDaemon {
  PacDaemonConfig config;
  char canonicalHost[256];  // the [PAC_MAN_SERVER] host name as resolved at load
  char hostAddress[64];     // and its address text: the listener's address
  char ldapHost[256];       // the directory host's canonical name, which the binds connect to
  char* adminPassPhrase;    // from the pass-phrase file, at every load
  char* keyringPassPhrase;  // from the key ring's pass-phrase file, once per process
  PacBindRecord binds[kPacBinds];
  PacCache* credCache;  // none while disabled
  PacCache* policyCache;
  PacdParams params;
  std::atomic<int> state;
  int pid;

  // What the stop needs to end the daemon's threads (under lifeMutex).
  pthread_mutex_t lifeMutex;
  pthread_cond_t lifeChanged;  // the state, the thread counts or the sockets changed
  int listenSocket;
  bool listening;
  bool sleeping;
  int sessions;
  std::set<int> sessionSockets;  // the connections' sockets
};

// A new daemon record (free with pacd_free after pacd_shutdown).
PacDaemon* pacd_new(void);
void pacd_free(PacDaemon* daemon);

// Reads the start-up options into the record (options begin with "-" or
// "/"; an unknown one prints the usage and ends the process with status
// 1), changes to the data directory when -D or -h is given, opens the
// logs under the name "Server" and logs the version; 0.
int pacd_parse_arguments(PacDaemon* daemon, int argc, char** argv);
// The configuration defaults; the file mode mask 077, so that the logs,
// the binding file and the stashes are the daemon's alone; and closes
// descriptors 3 to 63 that it inherited (not its log files).
void pacd_set_defaults(PacDaemon* daemon);
// Loads and validates the configuration, resolves the host names, reads
// the pass phrase, binds to the directory, starts the sleeper thread and
// creates the caches; 0, or 1 when any of it fails.
int pacd_start(PacDaemon* daemon);
// Listens on the configured port at the address of the configured host
// name, writes the binding file and serves every connection on a thread
// of its own; returns when the listener ends (a stop, or a failure: then
// "ERROR:" is written into the binding file). -1, 39, or 0 after a stop.
int pacd_listen(PacDaemon* daemon, int winsock_started);
// The stop: the daemon's state becomes stopping, the binds end, the
// listener and every connection end, the configuration and caches are
// freed and the logs closed.
void pacd_shutdown(PacDaemon* daemon);
// Writes the binding file: the marker line ("COMPLETE:" or "ERROR:") and
// the process id line; 0, or 39 when it cannot be written.
int pacd_write_binding_file(PacDaemon* daemon, const char* marker);

// One client connection and the request it carries.
struct PacdConnection {
  PacDaemon* daemon;
  int socket;
  PacReply request;
  char* message;     // the request's text after its "SQ:" field
  size_t size;       // its block count x 512
  unsigned number;   // counts the daemon's messages from 1
  char address[64];  // the client's address; 127.0.0.1 becomes the daemon's own
  int localPeer;     // the peer is this machine
  // The user's groups, fetched once per request.
  int groupsFetched;
  int groupsFailed;
  PacList groups;
};

// The thread of one connection, and the work on one whole request under
// the global mutex: 0 to wait for the next request, non-zero to end the connection.
void* pacd_session_thread(void* connection);
int pacd_process_request(PacdConnection* connection);
// The BM 7 work: reloads the configuration (a failed reload ends the
// process with status 1); the reconfigure status, 1.
int pacd_reconfigure(PacdConnection* connection);
void* pacd_sleeper_thread(void* daemon);

}  // extern "C"
