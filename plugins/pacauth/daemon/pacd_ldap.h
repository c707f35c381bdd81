// The daemon's directory work: its two binds (one on which users'
// passwords are tested, one on which the searches run), opened plain or
// over SSL, checked and renewed by the sleeper; the user and group
// searches; the mapping of directory result codes to catalogue messages;
// and the pass phrases read from their stashed files.
#pragma once
#include "plugins/pacauth/daemon/pacd.h"

extern "C" {

// The directory client's own codes for a server that is down, a local
// problem, encoding, decoding, a time-out and a connect error, as the
// mapping table and the RS field number them (81, 82, 83, 84, 85, 91);
// other codes as they are.
int pacd_ldap_code(int code);
// The catalogue message of a (mapped) result code, logged at level 1, and
// whether the code means the connection is lost (52, 81 and 91).
void pacd_map_ldap_error(int code, int* catalogue, int* connection_error);

// Opens a connection (no bind yet) to the host: ldap://host:port, or with
// conn_type ssl ldaps://host:<ssl_port>, verifying the directory's
// certificate against the key ring; 0, or 1 (messages (8, 18) to (8, 20)).
int pacd_open_directory(PacDaemon* daemon, const char* host, int port, struct ldap** handle, int* ssl);
// A simple bind as `dn` with the password ("NULL" binds anonymously); the
// mapped result code, 0 for success.
int pacd_user_bind(struct ldap* handle, const char* dn, const char* password);
// Opens and binds one record as the admin; 0, or 1 with the message number
// and the result code of the failure.
int pacd_bind(PacDaemon* daemon, PacBindRecord* record, int trace, int* bound, int* catalogue, int* code);
// Ends a record's connection (messages (61, 25) and (61, 26)).
void pacd_unbind(PacBindRecord* record);
// Both binds at start and reload; a directory that cannot be reached is
// tolerated (the sleeper binds later); 0, or 1 for any other failure.
int pacd_establish_binds(PacDaemon* daemon);
// The sleeper's pass over the binds: checks the bound ones, renews the
// failed, the unbound and the old ones.
void pacd_keep_binds(PacDaemon* daemon);
// A base search of the root for "objectclass=*"; 0 when it succeeded.
int pacd_check_bind(PacDaemon* daemon, PacBindRecord* record);

// The user's DN by the search_key filter below search_base, normalised,
// into the request's DN; 0, or 1 with the status: the catalogue number of
// a directory failure, or 29192 when no entry names the user.
int pacd_search_dn(PacdConnection* connection, int* status);
// The DNs of the groups whose member or uniquemember is the user's DN,
// normalised, each put at the front of the list; 0, 1 when the search
// failed, or 56 when memory ran out.
int pacd_search_groups(PacdConnection* connection, PacList* groups);
enum { kPacNoSuchUser = 29192 };

// Reads the admin pass phrase from its file (<credsdir>/pac_ldap.cred)
// into the daemon; a plain pass phrase is replaced in the file by its
// stash. 0, 1 (the file is missing, may be read by group or others, is
// empty or holds a stash that does not decode) or 56.
int pacd_read_pass_phrase(PacDaemon* daemon);
// The same for the key ring's pass phrase (its file is the key ring's path
// with "pwd" for its last three characters), once per process.
int pacd_read_keyring_pass_phrase(PacDaemon* daemon);

}  // extern "C"
