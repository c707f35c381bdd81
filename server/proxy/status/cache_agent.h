// The cache agent: the hits file the agent reads, the hits writer thread
// that writes it and starts the agent, the agent's start and end, and the
// "CacheAgentService" internal function its fetches come back through.
//
// The agent is the program "cacheagent" of the directory the server
// program was started from (never one found through PATH), started with
// the argument vector {"cacheagent", "-r", <server rule file>}, the
// engine's environment and working directory, and no descriptor but
// standard input, output and error. A thread of the engine reaps it; the
// recorded process id is cleared before the child is reaped, so the engine
// only ever signals its own, still unreaped, agent.
#pragma once
#include <string>

#include "server/proxy/cache_road/cache_start.h"

struct LTHD;

// Sets the cache agent's hooks in the log writer's schedule (start-up).
void HTCacheAgent_init(void);
// The hits writer thread; a start while one runs returns at once.
void HTHitsWriter_thread(void* unused);
// 1 while a hits writer thread runs.
int HTHitsWriter_running(void);
// Writes ServerRoot's "hitsfile.txt" from the table (waits for the cache
// to be online while the configuration has one).
void wrHitsFile(const HTHitsTable* table, LTHD* lthd);
// The hits file text of (hits, URL) lines.
std::string HTHits_text(const HTHitsEntry* entries, const std::string* urls, int count);
// Starts the agent (ending the one recorded before); 0 when started.
int HTCacheAgent_start(LTHD* lthd);
// Ends the recorded agent while it runs; the record is cleared.
void HTCacheAgent_kill(void);
// The recorded agent's process id, 0 when none runs.
int HTCacheAgent_pid(void);
// The directory the agent program is taken from (default: the directory of
// the running program).
void HTCacheAgent_setProgramDir(const char* dir);
std::string HTCacheAgent_programDir(void);
// How long wrHitsFile sleeps between two looks at an offline cache (ms).
void HTCacheAgent_setOnlinePollMs(int ms);
// The internal function "CacheAgentService": a request for
// "/<service>/http://host/path" is proxied for that URL, a request for
// "/<service>/path" is translated and proxied as "/path". Both are
// authorized like any other request.
void CacheAgentService(LTHD* lthd, int* rc);
