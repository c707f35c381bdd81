// What the tables and the restart log share inside content distribution,
// and the hooks its tests use.
#pragma once

#include <string>
#include <vector>

// One (file, CDN, URL) reference of the reverse index, as a save writes it.
struct CdistRecord {
  unsigned char digest[20];
  std::string file;
  std::string cdn;
  std::string url;
};

// Non-zero once htcdist_setRestartFile switched content distribution on.
int htcdist_enabled(void);
// Copies every reference, holding each URL bucket only while it copies it.
void htcdist_snapshot(std::vector<CdistRecord>* out);
void htcdist_startDeleter(void);
// Waits until the deleter has done every queued job.
void htcdist_waitDeletions(void);
// Tests: non-zero keeps the deleter from taking queued jobs until it is
// let go again with 0.
void htcdist_holdDeleter(int hold);

// The restart log at the path (empty: none): opens or creates it and
// replays a committed log into the tables. 1 when the log is in use.
int htcdist_restart_init(const char* path);
// Rebuilds one mapping from a record's data of length bytes; 0 when its
// head or names do not fit the record (it is then skipped).
int htcdist_recUpcall(const unsigned char* data, size_t length);
// The log's state, as the header gives it after the last open or save.
struct CdistLogState {
  int ready;
  unsigned epoch;
  unsigned startStatus;  // 0 cold, 1 warm
  unsigned replayed;     // records replayed at the open
  unsigned skipped;      // damaged records passed over
};
CdistLogState htcdist_logState(void);
// The period of the save thread; tests shorten it.
void htcdist_setSavePeriodMs(long ms);
