// The pac memory tracker.
#include "plugins/pacauth/pac/pac_mem.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "plugins/pacauth/pac/pac_msg.h"

namespace {

// Wraps the heap calls so that each block has a guard in front and, while the tracker has a user,
// a record in a fixed table. A new block passes through handOut, which marks the guard, records
// the block and returns the address behind the guard; pac_mem_free steps back over it. The table,
// the counters and the check flag are shared under g_mutex. pac_mem_dump calls pac_msg while it
// holds g_mutex, so code that holds the message mutex must not call the tracker.
constexpr int kRecords = 2000;
constexpr size_t kGuard = alignof(max_align_t);
const char kGuardText[] = "ABC";
const char kFreedText[] = "XYZ";

// A record is released by zeroing it whole, since a null address is what marks it free; a file
// name beyond 31 characters is cut.
struct MemRecord {
  char file[32];
  unsigned tid;
  int kind;
  int line;
  size_t size;
  void* address;  // NULL while the record is free
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
MemRecord g_table[kRecords];
int g_allocations = 0, g_frees = 0, g_corruptions = 0, g_users = 0;
bool g_check = false;

const char* baseName(const char* file) {
  const char* slash = file ? strrchr(file, '/') : nullptr;
  return slash ? slash + 1 : (file ? file : "");
}

// One tracker line, time-stamped, as message (64, 37).
void logLine(const char* line) {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char stamp[40];
  snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d  ", t.tm_mon + 1, t.tm_mday, t.tm_year, t.tm_hour,
           t.tm_min, t.tm_sec);
  char text[512];
  snprintf(text, sizeof text, "%s", line);
  size_t n = strlen(text);
  if (n && text[n - 1] == '\n') text[n - 1] = '\0';
  pac_msg(64, 37, stamp, text);
}

char* blockOf(void* address) { return static_cast<char*>(address) - kGuard; }

// Takes the raw result of malloc or calloc, null included, so callers need no check of their own.
// With a 16-byte guard, a block at 0x1000 is handed out as 0x1010. The tracker's result is
// ignored: a full table leaves the allocation valid, just unrecorded.
void* handOut(char* block, size_t size, int kind, const char* file, int line) {
  if (!block) {
    pac_msg(1, 56);
    return nullptr;
  }
  memcpy(block, kGuardText, 3);
  void* address = block + kGuard;
  pac_mem_track(kPacMemRecord, kind, nullptr, file, line, size, address);
  return address;
}

}  // namespace

extern "C" {

void pac_mem_start(const char* name) {
  pthread_mutex_lock(&g_mutex);
  // Only the first of overlapping starts clears the table, so a later one keeps the records
  // already made.
  if (g_users == 0) {
    memset(g_table, 0, sizeof g_table);
    g_allocations = g_frees = g_corruptions = 0;
  }
  ++g_users;
  g_check = getenv("PAC_MEM_CHECK") != nullptr;
  pthread_mutex_unlock(&g_mutex);
  char line[256];
  snprintf(line, sizeof line, "Tid: %6d\t::: %s Memory monitoring is ENABLED\n", pac_thread_id(), name ? name : "");
  logLine(line);
}

void pac_mem_stop(const char* name) {
  unsigned tid = pac_thread_id();
  pthread_mutex_lock(&g_mutex);
  for (MemRecord& r : g_table) {
    // Drops just the calling thread's records; those of other threads stay until their own stop, a
    // free or a fresh first start.
    if (r.address && r.tid == tid) memset(&r, 0, sizeof r);
  }
  if (g_users > 0) --g_users;
  pthread_mutex_unlock(&g_mutex);
  char line[256];
  snprintf(line, sizeof line, "Tid: %6d\t::: %s Memory monitoring is DISABLED\n", tid, name ? name : "");
  logLine(line);
}

void pac_mem_dump(const char* name) {
  unsigned tid = pac_thread_id();
  pthread_mutex_lock(&g_mutex);
  int inUse = 0;
  char line[512];
  for (const MemRecord& r : g_table) {
    if (!r.address) continue;
    ++inUse;
    snprintf(line, sizeof line, "Tid: %6d  %x\t@@@ dump \tFile: %-32.31s\tLine: %7d\tSize: %6d\n", r.tid,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(r.address)), r.file, r.line, static_cast<int>(r.size));
    logLine(line);
  }
  snprintf(line, sizeof line, "Tid: %6d\t&&& dump %s\tTotals:\t%6d Allocs\t%6d Frees\t%6d Addresses Not Freed\n\n", tid,
           name ? name : "", g_allocations, g_frees, inUse);
  pthread_mutex_unlock(&g_mutex);
  logLine(line);
}

void pac_mem_counts(PacMemCounts* counts) {
  pthread_mutex_lock(&g_mutex);
  int inTable = 0;
  for (const MemRecord& r : g_table) inTable += r.address != nullptr;
  *counts = {g_allocations, g_frees, inTable, g_corruptions, g_users};
  pthread_mutex_unlock(&g_mutex);
}

int pac_mem_track(int operation, int kind, const char* /*name*/, const char* file, int line, size_t size,
                  void* address) {
  pthread_mutex_lock(&g_mutex);
  int rc = 1;
  if (g_users > 0 && address) {
    if (operation == kPacMemRecord) {
      // Counted even when the table is full, so the total can exceed the number of blocks ever
      // recorded.
      ++g_allocations;
      for (MemRecord& r : g_table) {
        if (r.address) continue;
        snprintf(r.file, sizeof r.file, "%s", baseName(file));
        r.tid = pac_thread_id();
        r.kind = kind;
        r.line = line;
        r.size = size;
        r.address = address;
        rc = 0;
        break;
      }
    } else {
      // Also counts blocks allocated before the start, which have no record to forget.
      ++g_frees;
      for (MemRecord& r : g_table) {
        if (r.address != address) continue;
        memset(&r, 0, sizeof r);
        rc = 0;
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_mutex);
  return rc;
}

void* pac_mem_malloc(size_t size, const char* file, int line) {
  return handOut(static_cast<char*>(malloc(size + kGuard)), size, kPacMemMalloc, file, line);
}

void* pac_mem_calloc(size_t count, size_t size, const char* file, int line) {
  // The product plus the guard must fit in size_t; a wrapped product would give a block smaller
  // than the caller asked for.
  if (size && count > (SIZE_MAX - kGuard) / size) return nullptr;
  return handOut(static_cast<char*>(calloc(1, count * size + kGuard)), count * size, kPacMemCalloc, file, line);
}

void* pac_mem_realloc(void* address, size_t size, const char* file, int line) {
  if (!address) return handOut(static_cast<char*>(malloc(size + kGuard)), size, kPacMemRealloc, file, line);
  // On failure realloc leaves the old block intact, so the caller still owns address and its
  // record stays.
  char* block = static_cast<char*>(realloc(blockOf(address), size + kGuard));
  if (!block) {
    pac_msg(1, 56);
    return nullptr;
  }
  void* moved = block + kGuard;
  pac_mem_track(kPacMemForget, kPacMemRealloc, nullptr, file, line, 0, address);
  pac_mem_track(kPacMemRecord, kPacMemRealloc, nullptr, file, line, size, moved);
  return moved;
}

char* pac_mem_strdup(const char* text, const char* file, int line) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(handOut(static_cast<char*>(malloc(n + kGuard)), n, kPacMemStrdup, file, line));
  if (copy) memcpy(copy, text, n);
  return copy;
}

void pac_mem_free(void* address, const char* file, int line) {
  if (!address) return;
  char* block = blockOf(address);
  pthread_mutex_lock(&g_mutex);
  bool check = g_check && g_users > 0;
  if (check && memcmp(block, kGuardText, 3) != 0) ++g_corruptions;
  pthread_mutex_unlock(&g_mutex);
  if (check) memcpy(block, kFreedText, 3);
  // The record must go before the memory does: once freed, the address may be given to another
  // thread, whose new record this call would then erase.
  pac_mem_track(kPacMemForget, 0, nullptr, file, line, 0, address);
  free(block);
}

}  // extern "C"
