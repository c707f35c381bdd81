// The pac daemon's server side: load and reload, the listener and its
// binding file, one thread per client connection, the dispatcher, the
// sleeper and the stop.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "plugins/pacauth/daemon/pac_stash.h"
#include "plugins/pacauth/daemon/pacd.h"
#include "plugins/pacauth/daemon/pacd_cache.h"
#include "plugins/pacauth/daemon/pacd_decide.h"
#include "plugins/pacauth/daemon/pacd_ldap.h"
#include "plugins/pacauth/pac/pac_conf.h"
#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

constexpr int kBacklog = 20;
// Counts failures in a row: a successful accept sets the count back to 0.
constexpr int kAcceptFailures = 4;
constexpr unsigned kMessageNumberLimit = 1999999999u;
constexpr size_t kReceiveChunk = kPacBlockSize;

std::atomic<int32_t> g_serverCounter{0};
std::atomic<unsigned> g_messageNumber{0};

void lifeLock(PacDaemon* d) { pthread_mutex_lock(&d->lifeMutex); }
void lifeUnlock(PacDaemon* d) { pthread_mutex_unlock(&d->lifeMutex); }

// The state is atomic, yet it is stored under lifeMutex: otherwise a thread that has just tested
// it and is about to wait could miss the broadcast.
void setState(PacDaemon* d, int state) {
  lifeLock(d);
  d->state.store(state);
  pthread_cond_broadcast(&d->lifeChanged);
  lifeUnlock(d);
}

void freeText(char** slot) {
  free(*slot);
  *slot = nullptr;
}

// The length is taken with strlen, so the slot must hold a terminated text. The slot ends as NULL,
// so a second call does nothing; pacd_free relies on this after pacd_shutdown.
void wipeText(char** slot) {
  if (*slot) pac_wipe_free(*slot, strlen(*slot));
  *slot = nullptr;
}

void freeCaches(PacDaemon* d) {
  pacd_free_cache_table(d->credCache);
  pacd_free_cache_table(d->policyCache);
  d->credCache = d->policyCache = nullptr;
}

void freeParams(PacdParams* p) {
  for (char** slot : {&p->home, &p->dataDir, &p->logDir, &p->confDir, &p->confFile, &p->policyFile, &p->bindingFile,
                      &p->credsDir, &p->keyRing, &p->passFile, &p->stashKeyFile, &p->debugLevel}) {
    freeText(slot);
  }
}

// Takes over the file and closes it whether or not the reading succeeded.
bool readConfigFile(PacDaemonConfig* c, FILE* f) {
  bool ok = pacd_read_config_file(c, f) == 0;
  fclose(f);
  return ok;
}

// The load of a start or a reload: configuration, names, pass phrase,
// binds, the sleeper (at a start only) and the caches; 0 or 1.
int load(PacDaemon* d, bool start) {
  // What an earlier load left behind goes first. On a reload pacd_reconfigure has already ended
  // the binds and caches, and both steps then find nothing to do.
  pacd_free_config(&d->config);
  for (PacBindRecord& r : d->binds) pacd_unbind(&r);
  freeCaches(d);

  char* found = pac_conf_find_file(d->params.confFile, 1);
  FILE* f = found ? pac_conf_open(found, 1) : nullptr;
  free(found);
  if (!f || !readConfigFile(&d->config, f)) return 1;
  pac_msg(2, 79, d->params.policyFile);
  f = fopen(d->params.policyFile, "re");
  if (!f) {
    pac_msg(1, 39, d->params.policyFile);
    return 1;
  }
  // The policy file is read into the same configuration as the first file, so the check below sees
  // the two together.
  if (!readConfigFile(&d->config, f)) return 1;
  if (pacd_validate_config(&d->config) != 0) return 1;

  if (pac_resolve_host(d->config.hostname, d->canonicalHost, sizeof d->canonicalHost, d->hostAddress,
                       sizeof d->hostAddress) != 0) {
    pac_msg(6, 22, d->config.hostname);
    return 1;
  }
  pac_msg(6, 23, d->hostAddress);
  // The host names must be resolved before the steps that use them: pacd_bind connects to
  // ldapHost, and pacd_listen binds to hostAddress.
  if (pac_resolve_host(d->config.ldapHostname, d->ldapHost, sizeof d->ldapHost, nullptr, 0) != 0) {
    pac_msg(6, 22, d->config.ldapHostname);
    return 1;
  }
  pac_msg(6, 23, d->ldapHost);
  // The pass phrase has to be there before the binds, which log in with it as the admin.
  if (pacd_read_pass_phrase(d) != 0) return 1;
  if (pacd_establish_binds(d) != 0) return 1;

  if (start) {
    pthread_t sleeper;
    // Holding lifeMutex across the creation keeps the new thread from clearing `sleeping` before
    // it has been set here. A reload skips this block because the sleeper of the start is still
    // running.
    lifeLock(d);
    d->sleeping = pthread_create(&sleeper, nullptr, pacd_sleeper_thread, d) == 0;
    lifeUnlock(d);
    if (!d->sleeping) {
      pac_msg(1, 51, "pacd_sleeper_thread", errno);
      return 1;
    }
    pthread_detach(sleeper);
  }
  // A cache that is switched off stays NULL, and a statistics request for it is answered without
  // figures.
  if (d->config.credCache.enabled == kPacCacheOn) {
    pac_msg(2, 7);
    if (!(d->credCache = pacd_cache_create(&d->config.credCache))) return 1;
  }
  if (d->config.policyCache.enabled == kPacCacheOn) {
    pac_msg(2, 8);
    if (!(d->policyCache = pacd_cache_create(&d->config.policyCache))) return 1;
  }
  return 0;
}

// Whether a peer address is one of this machine's own: the loopback
// network, or an address of one of its interfaces.
bool localAddress(const struct in_addr& peer) {
  if ((ntohl(peer.s_addr) >> 24) == 127) return true;
  struct ifaddrs* all = nullptr;
  // If the interfaces cannot be listed the peer counts as foreign, and is then refused statistics
  // and a reconfigure.
  if (getifaddrs(&all) != 0) return false;
  bool local = false;
  for (struct ifaddrs* i = all; i && !local; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    local = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == peer.s_addr;
  }
  freeifaddrs(all);
  return local;
}

// The received text for the packet log, with the password's value as "xxxx".
std::string maskedPassword(const char* text) {
  std::string s = text;
  // `U:joe|PW:abc|X:1` becomes `U:joe|PW:xxxx|X:1`. The field must stand at the start or after a
  // `|`, so the `PW:` in `XPW:abc` is passed over. The fixed `xxxx` also hides the password's
  // length.
  for (size_t at = 0; (at = s.find("PW:", at)) != std::string::npos; at += 3) {
    if (at != 0 && s[at - 1] != '|') continue;
    size_t end = s.find('|', at + 3);
    s.replace(at + 3, (end == std::string::npos ? s.size() : end) - at - 3, "xxxx");
  }
  return s;
}

bool sendBlock(PacdConnection* c, const char* block) {
  size_t sent = 0;
  while (sent < kPacBlockSize) {
    // send may take part of the block, so the loop goes on from what was sent. MSG_NOSIGNAL turns
    // a closed peer into an error return; the signal sent otherwise would by default end the whole
    // daemon.
    ssize_t n = send(c->socket, block + sent, kPacBlockSize - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pac_msg(1, 20, errno, "send");
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The result of the send is dropped because the session ends its connection after this reply in
// any case.
void sendNotReady(PacdConnection* c, int blocks) {
  char block[kPacBlockBuffer];
  pac_write_not_ready_reply(block, blocks);
  sendBlock(c, block);
}

void forgetGroups(PacdConnection* c) {
  // The DNs come from entryDn and are released with free. Clearing the two flags as well makes the
  // next request on the connection start without this user's groups.
  pac_list_release_all(nullptr, &c->groups, free);
  c->groupsFetched = c->groupsFailed = 0;
}

// Waits until the daemon runs; false when it stops instead.
bool waitUntilRunning(PacDaemon* d) {
  lifeLock(d);
  // The state is tested again after each wake-up or time step. There is no overall limit: a
  // request waits as long as a load takes.
  while (d->state.load() != kPacdRunning && d->state.load() != kPacdStopping) {
    struct timespec until = pac_monotonic_after(pacd_timings().stateStepMs);
    pthread_cond_timedwait(&d->lifeChanged, &d->lifeMutex, &until);
  }
  bool running = d->state.load() == kPacdRunning;
  lifeUnlock(d);
  return running;
}

void registerSocket(PacDaemon* d, int fd, bool add) {
  lifeLock(d);
  if (add) {
    d->sessionSockets.insert(fd);
  } else {
    d->sessionSockets.erase(fd);
  }
  lifeUnlock(d);
}

// Has to be the session's last use of the daemon, because a stop that sees the count reach 0 goes
// on to free what the sessions used.
void sessionEnded(PacDaemon* d) {
  lifeLock(d);
  --d->sessions;
  pthread_cond_broadcast(&d->lifeChanged);
  lifeUnlock(d);
}

// Waits (holding lifeMutex) until `done` holds or the stop wait runs out.
template <typename F>
void waitFor(PacDaemon* d, F done) {
  // The end time is fixed once, so wake-ups for other changes do not prolong the wait. When it
  // runs out, the function returns although `done` does not hold.
  struct timespec until = pac_monotonic_after(pacd_timings().stopWaitMs);
  while (!done()) {
    if (pthread_cond_timedwait(&d->lifeChanged, &d->lifeMutex, &until) == ETIMEDOUT) break;
  }
}

}  // namespace

PacdTimings& pacd_timings() {
  // Never destroyed: the daemon's threads read it until the process ends.
  static PacdTimings* timings = new PacdTimings();
  return *timings;
}

extern "C" {

PacDaemon* pacd_new(void) {
  PacDaemon* d = new PacDaemon();
  pacd_config_defaults(&d->config);
  d->state.store(kPacdLoading);
  // -1 means no listener; 0 would be a valid descriptor, and pacd_shutdown tests for >= 0.
  d->listenSocket = -1;
  pthread_mutex_init(&d->lifeMutex, nullptr);
  // The waits take their end times from pac_monotonic_after, so the condition must run on the same
  // clock.
  pac_cond_init_monotonic(&d->lifeChanged);
  return d;
}

// Does not stop threads: a started daemon goes through pacd_shutdown first, since the mutex and
// the condition are destroyed here. What the stop has released already is NULL by then.
void pacd_free(PacDaemon* d) {
  if (!d) return;
  pacd_free_config(&d->config);
  for (PacBindRecord& r : d->binds) pacd_unbind(&r);
  freeCaches(d);
  freeParams(&d->params);
  wipeText(&d->adminPassPhrase);
  wipeText(&d->keyringPassPhrase);
  pthread_cond_destroy(&d->lifeChanged);
  pthread_mutex_destroy(&d->lifeMutex);
  delete d;
}

// Leaves the state at kPacdLoading. pacd_listen, which needs the port and the address loaded here,
// sets it to running.
int pacd_start(PacDaemon* d) {
  // Under the global mutex, so that a stop waits for the start to end.
  pac_global_lock();
  int rc = load(d, true);
  pac_global_unlock();
  return rc == 0 ? 0 : 1;
}

// With marker `COMPLETE:` and process 123 the file holds `COMPLETE: ` and, on the next line,
// `mypid:123`. Having no path configured is a success.
int pacd_write_binding_file(PacDaemon* d, const char* marker) {
  const char* path = d->params.bindingFile;
  if (!path) return 0;
  // Written whole into a new file that replaces the old one, so that a
  // reader never sees half of it.
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  char text[128];
  int n = snprintf(text, sizeof text, "%s \nmypid:%d\n", marker, d->pid);
  bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(n)) == n;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path) == 0) return 0;
  if (fd >= 0) unlink(temp.c_str());
  pac_msg(1, 39, path);
  return 39;
}

// Runs until a stop or a failure. `listening` is set first and cleared last, because pacd_shutdown
// waits for it before it frees the configuration.
int pacd_listen(PacDaemon* d, int /*winsock_started*/) {
  lifeLock(d);
  d->listening = true;
  lifeUnlock(d);
  int result = 0;
  // Tells whether the end of the listener replaces the binding file by one marked `ERROR:`;
  // running out of memory or threads, and a stop, leave the file as it is.
  bool errorMarker = true;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(d->config.port));
  inet_pton(AF_INET, d->hostAddress, &address.sin_addr);
  int on = 1;
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) pac_msg(1, 20, errno, "setsockopt");
  pac_msg(2, 22, d->config.port);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    pac_msg(1, 20, errno, "bind");
    result = -1;
  } else if (pacd_write_binding_file(d, "COMPLETE:") != 0) {
    result = 39;
  } else {
    pac_msg(2, 23);
    if (listen(fd, kBacklog) != 0) {
      pac_msg(1, 20, errno, "listen");
      result = -1;
    }
  }
  if (result == 0) {
    lifeLock(d);
    bool stopping = d->state.load() == kPacdStopping;
    // The state is tested and the socket published under one lock. A stop that began earlier found
    // no socket to shut down, so it has to be noticed here, or accept4 would go on waiting.
    if (!stopping) d->listenSocket = fd;
    lifeUnlock(d);
    if (!stopping) {
      pac_msg(6, 39);
      pac_msg(2, 10);
      setState(d, kPacdRunning);
    }
    int failures = 0;
    while (!stopping) {
      // Zero-filled, so that the first request finds an empty record and an empty group list.
      auto* c = static_cast<PacdConnection*>(calloc(1, sizeof(PacdConnection)));
      if (!c) {
        pac_msg(1, 56);
        result = -1;
        errorMarker = false;
        break;
      }
      pac_msg(2, 24);
      struct sockaddr_in peer {};
      socklen_t length = sizeof peer;
      int s = accept4(fd, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      // Tested before the result of accept4, because a stop shuts the listening socket down and so
      // makes the call fail; that is not to be counted or logged as an accept failure.
      if (d->state.load() == kPacdStopping) {
        if (s >= 0) close(s);
        free(c);
        errorMarker = false;
        break;
      }
      if (s < 0) {
        free(c);
        if (errno == EINTR) continue;
        pac_msg(1, 20, errno, "accept");
        // The fourth failure in a row ends the listener; an interrupted call is not counted.
        if (++failures >= kAcceptFailures) {
          result = -1;
          break;
        }
        continue;
      }
      failures = 0;
      if (!inet_ntop(AF_INET, &peer.sin_addr, c->address, sizeof c->address)) {
        pac_msg(1, 80);
        close(s);
        free(c);
        result = -1;
        break;
      }
      // Taken from the peer's real address, before the next line puts the daemon's own address in
      // place of 127.0.0.1.
      c->localPeer = localAddress(peer.sin_addr) ? 1 : 0;
      if (strcmp(c->address, "127.0.0.1") == 0) snprintf(c->address, sizeof c->address, "%s", d->hostAddress);
      c->daemon = d;
      c->socket = s;
      // A connection counts once the stop can see it; after the stop has
      // begun none is taken on.
      lifeLock(d);
      stopping = d->state.load() == kPacdStopping;
      if (!stopping) {
        ++d->sessions;
        d->sessionSockets.insert(s);
      }
      lifeUnlock(d);
      if (stopping) {
        close(s);
        free(c);
        break;
      }
      pthread_t thread;
      // From here on the new thread owns `c` and its socket, and frees and closes them itself. If
      // the thread cannot be made, the steps below undo the registration and the count, or a stop
      // would wait for a session that does not exist.
      int rc = pthread_create(&thread, nullptr, pacd_session_thread, c);
      if (rc != 0) {
        pac_msg(1, 51, "pacd_session_thread", rc);
        registerSocket(d, s, false);
        close(s);
        free(c);
        sessionEnded(d);
        result = -1;
        errorMarker = false;
        break;
      }
      pthread_detach(thread);
    }
  }
  lifeLock(d);
  // Withdrawn before fd is closed below, so that a stop cannot shut down a descriptor number that
  // has since been given to something else.
  d->listenSocket = -1;
  bool stopped = d->state.load() == kPacdStopping;
  lifeUnlock(d);
  // A stop is no failure of the listener.
  if (stopped) {
    errorMarker = false;
    result = 0;
  }
  if (errorMarker) pacd_write_binding_file(d, "ERROR:");
  if (fd >= 0) close(fd);
  lifeLock(d);
  d->listening = false;
  pthread_cond_broadcast(&d->lifeChanged);
  lifeUnlock(d);
  return result;
}

void* pacd_session_thread(void* arg) {
  auto* c = static_cast<PacdConnection*>(arg);
  PacDaemon* d = c->daemon;
  pac_msg(63, 6, static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)), pac_thread_id());
  // Holds what was received but not yet worked on. When two requests arrive in one recv, the
  // second stays here after the erase and is framed on the next round without another recv.
  std::string pending;
  char chunk[kReceiveChunk];
  bool open = true;
  while (open) {
    PacFrame frame;
    int framed = pac_frame_request(pending.data(), pending.size(), &frame);
    if (framed == kPacFrameBad) {
      sendNotReady(c, 0);
      break;
    }
    if (framed == kPacFrameIncomplete) {
      ssize_t n = recv(c->socket, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        pac_msg(1, 20, errno, "recv");
        break;
      }
      // The peer has closed its end, or pacd_shutdown has shut the socket down: this is how a stop
      // wakes a session that is waiting for data.
      if (n == 0) {
        pac_msg(6, 0, 0);
        break;
      }
      pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    c->size = static_cast<size_t>(frame.blocks) * kPacBlockSize;
    unsigned number = g_messageNumber.load();
    unsigned next;
    do {
      // After 1999999999 the number starts again at 0. A failed exchange loads the current value
      // into `number`, so `next` is worked out anew and two sessions do not take the same step.
      next = number >= kMessageNumberLimit ? 0 : number + 1;
    } while (!g_messageNumber.compare_exchange_weak(number, next));
    c->number = next;
    size_t length = frame.end - frame.text;
    // The extra zero byte ends the text, which is handled as a C string from here on.
    c->message = static_cast<char*>(PAC_CALLOC(1, length + 1));
    if (!c->message) {
      pac_msg(1, 56);
      sendNotReady(c, frame.blocks);
      break;
    }
    memcpy(c->message, pending.data() + frame.text, length);
    pending.erase(0, frame.end);
    // Requests are worked on only while the daemon runs; a reconfigure
    // makes them wait, a stop ends their connections.
    int rc = 0;
    for (;;) {
      if (!waitUntilRunning(d)) {
        sendNotReady(c, frame.blocks);
        rc = 1;
        break;
      }
      pac_global_lock();
      // The state may have changed between the wait and the lock, so it is tested again under the
      // lock. If a reload came in between, the loop goes back to waiting.
      bool running = d->state.load() == kPacdRunning;
      if (running) rc = pacd_process_request(c);
      pac_global_unlock();
      if (running) break;
    }
    PAC_FREE(c->message);
    c->message = nullptr;
    open = rc == 0;
  }
  // The order matters: the socket leaves the set before it is closed, so that a stop does not hit
  // a reused number, and the session is counted out when its memory is gone.
  registerSocket(d, c->socket, false);
  pac_close_socket(&c->socket, 1);
  free(c);
  sessionEnded(d);
  return nullptr;
}

// Called with the global mutex held and the daemon running. Returns 0 to keep the connection and 1
// to end it.
int pacd_process_request(PacdConnection* c) {
  PacDaemon* d = c->daemon;
  pac_msg(4, 11, maskedPassword(c->message).c_str());
  PacReply& r = c->request;
  char block[kPacBlockBuffer];
  bool keep = true;
  if (pac_parse_message(c->message, &r) != 0) {
    // A request that does not parse ends its connection.
    pac_write_unknown_kind_reply(block);
    keep = false;
  } else {
    int32_t counter = g_serverCounter.load(), next;
    do {
      next = counter >= 2000000000 ? 0 : counter + 1;
    } while (!g_serverCounter.compare_exchange_weak(counter, next));
    r.serverCounter = next;
    r.serverThread = static_cast<int32_t>(pac_thread_id());
    // Version 2 with minor 0x40 is back level, 2 with 0x41 is not. Such a client still gets a
    // reply, but no decision, figures or reload.
    bool backLevel = r.major <= 1 || r.minor <= 0x40;
    if (backLevel) {
      pac_msg(1, 78, r.major, r.minor, r.versionLetter ? r.versionLetter : ' ', kPacMajor, kPacMinor,
              kPacVersionLetter);
    }
    switch (r.kind) {
      case kPacPing: break;
      case kPacStatistics: {
        // The caches' figures are told only to this machine.
        PacCache* cache = r.cacheSelector == 1 ? d->credCache : r.cacheSelector == 2 ? d->policyCache : nullptr;
        if (!backLevel && c->localPeer && cache) {
          r.enabled = 1;
          r.minimum = cache->minimum;
          r.maximum = cache->maximum;
          r.lifetime = cache->lifetime;
          r.lastChange = static_cast<int32_t>(cache->lastChange);
          r.entries = cache->entries;
          r.chains = cache->chains;
          r.generalStatus = kPacGranted;
        }
        break;
      }
      case kPacAuthorize:
        if (!backLevel && r.uid) pacd_decide(c);
        break;
      case kPacReconfigure:
        // Only this machine may have the daemon reload.
        r.generalStatus = !backLevel && c->localPeer ? pacd_reconfigure(c) : 0;
        break;
      case kPacClose: keep = false; break;
      // An unknown kind is still answered before its connection ends.
      default: keep = false; break;
    }
    pac_write_reply(&r, block);
  }
  bool sent = sendBlock(c, block);
  if (sent) pac_msg(4, 12, block);
  pac_reply_free(&r);
  // The record belongs to the connection and serves its next request too, so neither freed
  // pointers nor an old outcome may stay in it.
  memset(&r, 0, sizeof r);
  forgetGroups(c);
  return sent && keep ? 0 : 1;
}

// Runs inside a request, under the global mutex, so no other request and no sleeper pass uses the
// binds and caches replaced here. The listening socket is kept: a changed port or host name does
// not move it.
int pacd_reconfigure(PacdConnection* c) {
  PacDaemon* d = c->daemon;
  setState(d, kPacdReconfiguring);
  for (PacBindRecord& r : d->binds) pacd_unbind(&r);
  freeCaches(d);
  setState(d, kPacdLoading);
  if (load(d, false) != 0) {
    // A daemon without a configuration cannot serve: it ends.
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors, which other threads could still be
    // depending on; it does not flush the stdio buffers either, hence the fflush before it.
    _exit(1);
  }
  setState(d, kPacdRunning);
  return kPacGranted;
}

void* pacd_sleeper_thread(void* arg) {
  auto* d = static_cast<PacDaemon*>(arg);
  for (;;) {
    lifeLock(d);
    struct timespec until = pac_monotonic_after(pacd_timings().sleeperPeriodMs);
    // State changes and ended sessions wake this wait as well. The end time stays fixed for the
    // period, so they neither shorten nor prolong it; a stop ends it at once.
    while (d->state.load() != kPacdStopping &&
           pthread_cond_timedwait(&d->lifeChanged, &d->lifeMutex, &until) != ETIMEDOUT) {
    }
    bool stopping = d->state.load() == kPacdStopping;
    lifeUnlock(d);
    if (stopping) break;
    if (d->state.load() != kPacdRunning) continue;
    pac_msg(61, 16, pac_thread_id());
    pac_global_lock();
    // The test before the lock spares a wait while a reload is running; this one counts, since the
    // state may have changed until the lock was taken.
    if (d->state.load() == kPacdRunning) {
      pacd_keep_binds(d);
      uint32_t now = pac_time();
      pacd_cache_sweep(d->credCache, now);
      pacd_cache_sweep(d->policyCache, now);
    }
    pac_global_unlock();
  }
  lifeLock(d);
  d->sleeping = false;
  pthread_cond_broadcast(&d->lifeChanged);
  lifeUnlock(d);
  return nullptr;
}

void pacd_shutdown(PacDaemon* d) {
  // Waits for a running start, request or reload to end. A reload finishes by setting the state to
  // running, which would overwrite the stop if it were set in between.
  pac_global_lock();
  setState(d, kPacdStopping);
  pac_msg(2, 19);
  for (PacBindRecord& r : d->binds) pacd_unbind(&r);
  // Must be released before the wait below, because sessions and the sleeper may need this mutex
  // once more before they can end.
  pac_global_unlock();

  // The listener and every connection end; their threads are waited for,
  // so that nothing uses what is freed below.
  lifeLock(d);
  // Shutting a socket down wakes the thread blocked in accept4 or recv; closing the descriptor is
  // left to that thread.
  if (d->listenSocket >= 0) shutdown(d->listenSocket, SHUT_RDWR);
  for (int fd : d->sessionSockets) shutdown(fd, SHUT_RDWR);
  waitFor(d, [&] { return !d->listening && !d->sleeping && d->sessions == 0; });
  lifeUnlock(d);

  pac_global_lock();
  pacd_free_config(&d->config);
  freeCaches(d);
  freeParams(&d->params);
  wipeText(&d->adminPassPhrase);
  wipeText(&d->keyringPassPhrase);
  pac_global_unlock();
  // Comes last because the threads and the unbinds above still log while they end.
  pac_close_logs();
}

}  // extern "C"
