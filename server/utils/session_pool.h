// The session pool: the SessionInfo records (server/utils/session.h) of the
// client connections.
#pragma once
#include "server/utils/session.h"

// Free records that keep their request buffer at most.
#define HT_SESSION_IDLE_BUFFERS 64

// The session pool: a fixed number of records made once, taken by the
// accept loops and returned when the connection closes. Every operation
// runs under the pool lock.
//
// Creates the pool of count records; 0, or -1 when a record or a buffer
// cannot be had. Called again, it replaces the pool while no record is in
// use (-1 while one is).
int initSessionPool(int count);
// A record ready for a new connection, or NULL when none is free or no
// request buffer can be had.
SessionInfo* getSession(void);
// Returns a record. Everything of the connection is cleared (the heap texts
// and secure-session data it owns are freed), so the next connection that
// takes it starts clean. The caller has closed the client socket. A record
// returned twice, or one that is not of the pool, ends the process
// (HTMark_fail): on the free list twice it would be handed to two
// connections.
void putSession(SessionInfo* session);
// Ends the process unless a non-null session is a record of the pool that
// is in use; `where` names the entry point that checks.
void checkSession(const SessionInfo* session, const char* where);
// in use, total, returned without a buffer, idle buffers
void getSessionStats(int out[4]);
