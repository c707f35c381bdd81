// The performance-counter shared memory: named mappings with flock
// mutexes, the registry's slots and an engine's registration.
#include "server/proxy/startup/perf_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr mode_t kMode = 0660;

void flockRetry(int fd, int op) {
  while (flock(fd, op) != 0 && errno == EINTR) {
  }
}

// Opens (creating when asked) an object with mode 0660; *created tells
// whether this call made it.
int openObject(const std::string& name, bool create, bool exclusive, bool* created) {
  const std::string obj = HTPerfShm_objectName(name);
  *created = false;
  if (create) {
    int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode);
    if (fd >= 0) {
      fchmod(fd, kMode);  // the mode of shm_open is cut by the umask
      *created = true;
      return fd;
    }
    if (errno != EEXIST || exclusive) return -1;
  }
  return shm_open(obj.c_str(), O_RDWR, 0);
}

void unlinkObject(const char* name) {
  if (name && *name) shm_unlink(HTPerfShm_objectName(name).c_str());
}

uint32_t getLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void copyName(char* dst, const char* src) {
  memset(dst, 0, HT_PERF_NAME_SIZE);
  size_t n = strnlen(src, HT_PERF_NAME_SIZE - 1);
  memcpy(dst, src, n);
}

std::string lifetimeName(int index) { return std::string(HT_PERF_REGISTRY) + "." + std::to_string(index); }

// Takes slot `index`'s lifetime lock without waiting: the descriptor, or
// -1 while another engine holds it.
int takeLifetime(int index) {
  bool created;
  int fd = openObject(lifetimeName(index), true, false, &created);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void clearSlot(void* view, int index) {
  HTPerfSlot empty{};
  HTPerfSlot_encode(view, index, &empty);
}

// Removes slot `index`'s lifetime lock object and drops the lock (a
// descriptor of -1 holds none). The caller holds the registry mutex, so no
// engine opens the name meanwhile; the next engine in the slot makes the
// object anew.
void dropLifetime(int index, int fd) {
  unlinkObject(lifetimeName(index).c_str());
  if (fd >= 0) close(fd);
}

}  // namespace

std::string HTPerfShm_objectName(const std::string& name) {
  const char* prefix = getenv("QELPROXY_SHM_PREFIX");
  return "/" + std::string(prefix ? prefix : "") + name;
}

int HTPerfShm_open(const char* name, size_t size, HTPerfMapping* r, const char* mutexName, int mode) {
  if (!r || !name || !*name || strlen(name) >= HT_PERF_NAME_SIZE || size == 0) return 0;
  if (mutexName && strlen(mutexName) >= HT_PERF_NAME_SIZE) return 0;
  *r = HTPerfMapping{};
  bool mutexCreated = false;
  if (mutexName && *mutexName) {
    r->mutexFd = openObject(mutexName, mode != HT_PERF_OPEN_EXISTING, mode == HT_PERF_OPEN_NEW, &mutexCreated);
    if (r->mutexFd < 0) return 0;
    copyName(r->mutexName, mutexName);
    if (mode != HT_PERF_OPEN_EXISTING) {
      flockRetry(r->mutexFd, LOCK_EX);
    } else if (!HTPerfShm_lockWait(r, HT_PERF_READER_WAIT_MS)) {
      HTPerfShm_close(r);
      return 0;
    }
  }
  bool created = false;
  r->fd = openObject(name, mode != HT_PERF_OPEN_EXISTING, mode == HT_PERF_OPEN_NEW, &created);
  struct stat st;
  bool ok = r->fd >= 0 && fstat(r->fd, &st) == 0;
  if (ok && static_cast<size_t>(st.st_size) < size) ok = ftruncate(r->fd, static_cast<off_t>(size)) == 0;
  if (ok) {
    r->view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
    ok = r->view != MAP_FAILED;
    if (!ok) r->view = nullptr;
  }
  if (ok) {
    r->size = size;
    copyName(r->name, name);
    if (mutexCreated && !created) memset(r->view, 0, size);
  }
  if (r->mutexFd >= 0) flockRetry(r->mutexFd, LOCK_UN);
  if (!ok) {
    HTPerfShm_close(r);
    return 0;
  }
  return 1;
}

void HTPerfShm_close(HTPerfMapping* r) {
  if (!r) return;
  if (r->view) munmap(r->view, r->size);
  if (r->fd >= 0) close(r->fd);
  if (r->mutexFd >= 0) close(r->mutexFd);
  *r = HTPerfMapping{};
}

void HTPerfShm_lock(HTPerfMapping* r) {
  if (r && r->mutexFd >= 0) flockRetry(r->mutexFd, LOCK_EX);
}

void HTPerfShm_unlock(HTPerfMapping* r) {
  if (r && r->mutexFd >= 0) flockRetry(r->mutexFd, LOCK_UN);
}

int HTPerfShm_lockWait(HTPerfMapping* r, int ms) {
  if (!r || r->mutexFd < 0) return 0;
  // flock has no time limit of its own: try, and sleep a little between
  // tries, 1 ms growing to 20 ms.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long pause = 1;; pause = pause < 20 ? pause * 2 : 20) {
    if (flock(r->mutexFd, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno != EWOULDBLOCK && errno != EINTR) return 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= ms) return 0;
    timespec nap{0, std::min(pause, ms - elapsed) * 1000000};
    nanosleep(&nap, nullptr);
  }
}

void HTPerfSlot_decode(const void* view, int index, HTPerfSlot* out) {
  const auto* p = static_cast<const unsigned char*>(view) + index * HT_PERF_SLOT_SIZE;
  out->port = static_cast<int32_t>(getLe32(p));
  memcpy(out->mutexName, p + 4, HT_PERF_NAME_SIZE);
  memcpy(out->counterName, p + 36, HT_PERF_NAME_SIZE);
  out->mutexName[HT_PERF_NAME_SIZE - 1] = '\0';
  out->counterName[HT_PERF_NAME_SIZE - 1] = '\0';
}

void HTPerfSlot_encode(void* view, int index, const HTPerfSlot* slot) {
  auto* p = static_cast<unsigned char*>(view) + index * HT_PERF_SLOT_SIZE;
  putLe32(p, static_cast<uint32_t>(slot->port));
  memcpy(p + 4, slot->mutexName, HT_PERF_NAME_SIZE);
  memcpy(p + 36, slot->counterName, HT_PERF_NAME_SIZE);
}

int HTPerfShm_slotLive(int index) {
  const std::string obj = HTPerfShm_objectName(lifetimeName(index));
  int fd = shm_open(obj.c_str(), O_RDWR, 0);
  if (fd < 0) return 0;
  int live = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // drops the lock when it was taken
  return live;
}

int HTPerfShm_slotStale(int index) {
  const std::string obj = HTPerfShm_objectName(lifetimeName(index));
  int fd = shm_open(obj.c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT;
  int stale = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);  // drops the lock when it was taken
  return stale;
}

void HTPerfShm_clearSlot(void* view, int index) {
  HTPerfSlot s;
  HTPerfSlot_decode(view, index, &s);
  unlinkObject(s.counterName);
  unlinkObject(s.mutexName);
  dropLifetime(index, -1);
  clearSlot(view, index);
}

int HTPerfShm_register(HTPerfMapping* registry, int port, HTPerfInstance* out) {
  if (!registry || !registry->view || !out) return 0;
  *out = HTPerfInstance{};
  HTPerfShm_lock(registry);
  // Stale slots (their engine died holding them) are cleared first.
  for (int i = 1; i < HT_PERF_SLOTS; ++i) {
    HTPerfSlot s;
    HTPerfSlot_decode(registry->view, i, &s);
    if (s.port == 0 || HTPerfShm_slotLive(i)) continue;
    HTPerfShm_clearSlot(registry->view, i);
  }
  // The smallest instance number no slot uses, and the first free slot.
  int slot = 0;
  char name[HT_PERF_NAME_SIZE];
  for (int n = 0;; ++n) {
    snprintf(name, sizeof name, "%s%d", HT_PERF_INSTANCE_PREFIX, n);
    bool used = false;
    slot = 0;
    for (int i = 1; i < HT_PERF_SLOTS; ++i) {
      HTPerfSlot s;
      HTPerfSlot_decode(registry->view, i, &s);
      if (s.port == 0) {
        if (!slot) slot = i;
      } else if (strcmp(s.mutexName, name) == 0) {
        used = true;
        break;
      }
    }
    if (!used) break;
  }
  int lifetime = slot ? takeLifetime(slot) : -1;
  bool ok = lifetime >= 0;
  if (ok) {
    out->slot = slot;
    out->lifetimeFd = lifetime;
    out->copy.port = port;
    copyName(out->copy.mutexName, name);
    HTPerfSlot_encode(registry->view, slot, &out->copy);
    // The counter mapping is new: one left by a dead engine under this
    // name belongs to no live slot and is removed first.
    const std::string counter = std::string(name) + "M";
    unlinkObject(counter.c_str());
    ok = HTPerfShm_open(counter.c_str(), HT_PERF_BLOCK_SIZE, &out->counters, name, HT_PERF_OPEN_NEW) == 1;
    if (!ok) {
      // An instance mutex left behind: made again.
      unlinkObject(name);
      ok = HTPerfShm_open(counter.c_str(), HT_PERF_BLOCK_SIZE, &out->counters, name, HT_PERF_OPEN_NEW) == 1;
    }
    if (ok) {
      copyName(out->copy.counterName, counter.c_str());
      HTPerfSlot_encode(registry->view, slot, &out->copy);
    } else {
      clearSlot(registry->view, slot);
      dropLifetime(slot, lifetime);
      *out = HTPerfInstance{};
    }
  }
  HTPerfShm_unlock(registry);
  return ok ? 1 : 0;
}

void HTPerfShm_unregister(HTPerfMapping* registry, HTPerfInstance* in) {
  if (!registry || !registry->view || !in || in->slot <= 0) return;
  HTPerfShm_lock(registry);
  clearSlot(registry->view, in->slot);
  unlinkObject(in->copy.counterName);
  unlinkObject(in->copy.mutexName);
  dropLifetime(in->slot, in->lifetimeFd);
  HTPerfShm_unlock(registry);
  HTPerfShm_close(&in->counters);
  *in = HTPerfInstance{};
}

void HTPerfShm_publish(HTPerfInstance* in, const uint32_t* counters) {
  if (!in || !in->counters.view || !counters) return;
  auto* p = static_cast<unsigned char*>(in->counters.view);
  HTPerfShm_lock(&in->counters);
  for (int i = 0; i < HT_PERF_COUNTERS; ++i) putLe32(p + 4 * i, counters[i]);
  HTPerfShm_unlock(&in->counters);
}
