// The pac clients' connection pool: ten pooled TCP connections (slots) to
// every configured daemon, handed to one request at a time. A sleeper
// thread connects, pings and recycles the slots in the background, so that
// request threads never connect or resolve names themselves; a time-out
// table keeps the book of the exchanges under way.
//
// No thread closes another thread's socket: every connect, send and
// receive is polled with the socket time-out by the thread that holds the
// slot, which on a failure closes its own socket and marks the slot
// unconnected for the sleeper to connect again.
#pragma once
#include "plugins/pacauth/pac/pac_export.h"
#include "plugins/pacauth/pac/pac_pool_types.h"
#include "plugins/pacauth/pac/pac_protocol.h"

extern "C" {

// The list the exchanges choose from (set by pacauth_pool_start, or by a
// tool that starts only the sleeper).
void pacauth_pool_use(PacServerList* list);
// Sets up the time-out table with the socket time-out (seconds, used
// when 0 or more) and starts the time-out and sleeper threads on the list;
// 0, or 51 when a thread cannot be started.
int pacauth_pool_start(PacServerList* list, int timeout_seconds);
// Ends and joins the pool's threads and forgets the list (tools and tests;
// the plug-in's pool lives as long as the process).
void pacauth_pool_stop(void);

// One choice of a free connected slot, marked in use; 0, or 1 when no
// slot is free (*slot is then NULL).
PAC_EXPORT int pacauth_connect_to_pacd(PacServerList* list, PacAuthSocBind** slot);
// An authorization exchange: a free slot (waiting up to the slot wait for
// one), the request, and the daemon's reply parsed into `reply`. 0 when a
// whole reply was received and parsed to its end, 1 otherwise. The
// reply's text pointers are cleared (the received block does not outlive
// the call); its user id and group list are the caller's to free with
// pac_reply_free.
PAC_EXPORT int pacauth_send_to_pacd(int debug_level, const char* uid, const char* password, const char* address,
                                    const char* host, int qc, const char* url, PacReply* reply);
// Whether an exchange grants: only a whole reply (the send returned 0)
// to an authorization request (BM 5) with the general status 1.
int pacauth_reply_grants(int send_result, const PacReply* reply);
// 0 when a ping on some slot was answered (up to three pings), else 1.
int pacauth_ping_server(void);
// A close request on every enabled, connected slot that no one holds.
void pacauth_close_all_sessions(PacServerList* list);
// The sleeper thread: every pass keeps each enabled slot that no one
// holds; it returns only when the pool stops.
PAC_EXPORT void* pacauth_sleeper_thread(void* list);
// Keeps one slot the caller holds: pings it when idle, recycles an old
// connection, connects it when it is not connected. 0, or 1 when it is
// left unconnected.
int pacauth_keep_slot(PacServerEntry* entry, PacAuthSocBind* slot);

// The one-block requests on a slot the caller holds; 0 when a reply was
// received and parsed, 1 otherwise. A trace flag of 0 silences their trace
// and error messages.
int pacauth_ping(PacAuthSocBind* slot, int trace);
int pacauth_request_statistics(PacAuthSocBind* slot, int cache_selector, PacReply* reply);
int pacauth_request_reconfigure(PacAuthSocBind* slot, PacReply* reply);
int pacauth_close_session(PacAuthSocBind* slot, int trace);

// The time-out table: 17 buckets by socket number, each ordered by the
// time its slots entered it.
void pacauth_timeout_table_init(int seconds);
int pacauth_timeout_seconds(void);
// The time-out thread: one pass a second (pacauth_timeout_pass) until the
// pool stops.
void* pacauth_timeout_thread(void* unused);
// Sets the table's clock to now and takes every slot whose time has run
// out off its bucket, marking it timed out.
void pacauth_timeout_pass(void);
// Enter and leave the table around a blocking network call; both do
// nothing for a null slot, a negative socket or a time-out of 0, and
// return 1 when they acted, else 0.
int pacauth_timeout_add(PacAuthSocBind* slot);
int pacauth_timeout_remove(PacAuthSocBind* slot);

}  // extern "C"
