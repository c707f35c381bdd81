// The pac configuration files: "paccp.conf" for the clients (where the
// daemons listen), "pac.conf" and "pacpolicy.conf" for the daemon side
// (pac_conf_daemon.h). All share one line syntax:
//
//   # a comment
//   [STANZA]            a header; an unknown stanza makes the read fail
//   key: value          a key line (the key in lower case; the value runs
//                       to the next TAB, CR or LF and may hold blanks)
//    ...                a line that begins with white space ends the
//                       stanza: what follows is ignored until the next header
#pragma once
#include <stdio.h>

#include "plugins/pacauth/pac/pac_pool_types.h"

extern "C" {

// Stanza numbers of pac_conf_stanza_of.
enum PacStanza {
  kPacStanzaNone = -1,
  kPacStanzaCache = 0,       // "[CACHE]"
  kPacStanzaLdapServer = 1,  // "[LDAP_SERVER]"
  kPacStanzaManControl = 2,  // "[PAC_MAN_CONTROL]" (read by nobody)
  kPacStanzaManServer = 3,   // "[PAC_MAN_SERVER]"
  kPacStanzaPlugin = 4,      // "[PACAUTH_PLUGIN]"
  kPacStanzaPolicy = 5,      // any header beginning "[POLIC"
};

// The lowest and highest port a configuration may name.
enum { kPacPortLow = 1, kPacPortHigh = 65535 };

// The stanza of a header's first token, or kPacStanzaNone.
int pac_conf_stanza_of(const char* token);

// What a reader does with the lines of one file. Each returns 0 to go on,
// or non-zero to make the read fail. `key` and `value` may be empty.
struct PacConfHandlers {
  int (*header)(void* context, int stanza, const char* token);
  int (*keyLine)(void* context, int stanza, const char* token, const char* key, const char* value);
};
// Reads one file through the handlers; 0, or 1 when the file holds an
// unknown stanza, cannot be read, or a handler failed.
int pac_conf_read(FILE* file, const PacConfHandlers* handlers, void* context);
// "TRUE"/"true" 1, "FALSE"/"false" 0, anything else -1.
int pac_conf_boolean(const char* value);

// The "pac.conf" to use: `path` when it can be opened, else "pac.conf" in
// the directory PAC_CONFIG names, else in the working directory; NULL with
// message 38 when none is found. A new text the caller frees.
char* pac_conf_find_file(const char* path, int trace);
// The file opened for reading (without a path: what pac_conf_find_file
// finds), or NULL with message 39.
FILE* pac_conf_open(const char* path, int trace);

// Reads the clients' daemon list ([PAC_MAN_SERVER] hostname and port,
// [PACAUTH_PLUGIN] hostname_check) into an empty list; every slot of every
// daemon is enabled. 0, or 1 when the file cannot be opened or read or is
// invalid (messages 16 and 17); the list is then left empty.
int pacauth_read_server_list(PacServerList* list, const char* path);
// Frees the entries of a list (closing the slots' sockets) and empties it.
void pacauth_free_server_list(PacServerList* list);

}  // extern "C"
