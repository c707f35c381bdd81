// The restart log: every mapping written to one file so that a restart
// brings the mappings back. A 512-byte header (magic, little-endian
// counters, the commit state) is followed by 8-byte-aligned records, each a
// 16-byte record head, CRC-16/KERMIT-checked data and padding.
//
// A save writes the whole log to a new file beside the old one, syncs it and
// renames it over the old one, so a crash or a full disk during a save
// leaves the last committed log whole. The replay trusts nothing it reads:
// a record whose sizes do not fit is skipped before anything is copied.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvlib/trace.h"
#include "server/cdist/cdist_internal.h"
#include "server/cdist/cdist_mapping.h"
#include "server/utils/log.h"

namespace {

// Saves the mappings to the log file and loads them again at start-up. htcdist_setRestartFile
// stores the switch and the path and has to come before htcdist_init, which once per process
// replays the log, starts the deleter and starts a thread that saves periodically. A replay passes
// each sound record through htcdist_recUpcall into the tables; a save goes the other way, from a
// snapshot of the tables through appendRecord into a new file. g_saveLock keeps opening, saving
// and reading the log's state apart, and htcdist_terminate makes a last save.
constexpr HTTraceComponent kTrace = HT_TRACE_CDIST;
constexpr char kMagic[] = "QEL HTCDIST_LOGFILE V1.0";
// The length leaves out the string's terminating zero, so the magic fills offsets 0 to 23.
constexpr size_t kMagicLength = 24;
constexpr size_t kHeaderSize = 512;
// The counters and states at offsets 24 to 191.
constexpr size_t kHeaderFieldsEnd = 192;
// The record head holds the data length at 0, the checksum at 4 and the padding length at 8; its
// last four bytes stay zero.
constexpr size_t kRecordHead = 16;
// A record's data begins with the 20-byte digest and four 32-bit words: the lengths of file, CDN
// and URL, and a zero. The three names follow without terminators.
constexpr size_t kMappingHead = 36;
// A record (data and padding) larger than this is damage, not a mapping.
constexpr size_t kMaxRecord = 128 * 1024;
// Only a header with this state is replayed. A newly created log carries 0 instead, so it counts
// as empty until its first save.
constexpr unsigned kCommitted = 2;
constexpr long kDefaultSavePeriodMs = 30L * 60 * 1000;

std::atomic<int> g_enabled{0};
std::string g_path;
std::atomic<long> g_savePeriodMs{kDefaultSavePeriodMs};
pthread_once_t g_initOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t g_saveLock = PTHREAD_MUTEX_INITIALIZER;
CdistLogState g_log{};  // under g_saveLock once threads run
unsigned short g_crcTable[256];
pthread_once_t g_crcOnce = PTHREAD_ONCE_INIT;

// Each entry is the CRC of one byte value, worked out with the bit-reversed polynomial 0x8408 so
// that bits leave at the low end. For i = 1 the eight steps give 8408, 4204, 2102, 1081, 8C48,
// 4624, 2312 and at last 1189.
void crcInit() {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x8408u : c >> 1;
    g_crcTable[i] = static_cast<unsigned short>(c);
  }
}

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* p) {
  // The casts come before the shifts because a byte promotes to a signed int, and a byte of 0x80
  // or more shifted by 24 would not fit in it.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since repeating it could loop for ever; a short
    // write just goes on with the rest.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to n bytes; the count read (short only at the end of the file),
// or -1.
ssize_t readAll(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The 512-byte header: the counters of a completed save, or those of a new
// file (all zero).
void buildHeader(unsigned char* h, uint32_t entries, uint32_t dataLength, uint32_t epoch, uint32_t logstate,
                 uint32_t startStatus) {
  // Offsets not set below stay zero. The number of entries stands at both 152 and 160, but a
  // replay uses neither: it reads the epoch and the commit state and then goes on to the end of
  // the file.
  memset(h, 0, kHeaderSize);
  memcpy(h, kMagic, kMagicLength);
  put32(h + 152, entries);
  put32(h + 156, dataLength);
  put32(h + 160, entries);
  put32(h + 164, epoch);
  put32(h + 168, 0);
  put32(h + 172, logstate);
  put32(h + 180, 0);
  put32(h + 184, startStatus);
}

// One record: head, data, padding to a multiple of 8.
void appendRecord(std::vector<unsigned char>* out, const CdistRecord& r) {
  size_t length = kMappingHead + r.file.size() + r.cdn.size() + r.url.size();
  // Names of 10, 3 and 20 bytes make a length of 69, so pad is 3 and the record takes 16 + 72 = 88
  // bytes. The outer % 8 turns a pad of 8 into 0 when the length is already a multiple.
  size_t pad = (8 - length % 8) % 8;
  size_t at = out->size();
  out->resize(at + kRecordHead + length + pad, 0);
  // The pointer is taken after the resize, which may move the vector's storage.
  unsigned char* p = out->data() + at;
  unsigned char* d = p + kRecordHead;
  memcpy(d, r.digest, 20);
  put32(d + 20, static_cast<uint32_t>(r.file.size()));
  put32(d + 24, static_cast<uint32_t>(r.cdn.size()));
  put32(d + 28, static_cast<uint32_t>(r.url.size()));
  put32(d + 32, 0);
  unsigned char* s = d + kMappingHead;
  memcpy(s, r.file.data(), r.file.size());
  memcpy(s + r.file.size(), r.cdn.data(), r.cdn.size());
  memcpy(s + r.file.size() + r.cdn.size(), r.url.data(), r.url.size());
  put32(p, static_cast<uint32_t>(length));
  // The checksum covers the data without the padding, so it is computed after all the data is in
  // place.
  put32(p + 4, htcdist_crc16(d, length));
  put32(p + 8, static_cast<uint32_t>(pad));
}

void logError(const char* what, const std::string& path, int err) {
  HTLog_error("Content distribution restart log %s: %s: %s\n", nullptr, path.c_str(), what, strerror(err));
  HTTRACE(kTrace, "Content distribution restart log %s: %s: %s\n", path.c_str(), what, strerror(err));
}

// Replays the records from offset 512 on; a damaged record is skipped, a
// record head cut short ends the replay.
void replay(int fd, const std::string& path) {
  if (lseek(fd, static_cast<off_t>(kHeaderSize), SEEK_SET) < 0) return;
  std::vector<unsigned char> data;
  for (;;) {
    unsigned char head[kRecordHead];
    ssize_t n = readAll(fd, head, kRecordHead);
    if (n == 0) break;
    if (n < 0 || static_cast<size_t>(n) < kRecordHead) {
      HTTRACE(kTrace, "< htcdist_log_replay, error i read: buf_read: %d sizeof(logRecHdr): %d\n", static_cast<int>(n),
              static_cast<int>(kRecordHead));
      HTLog_error("Content distribution restart log %s: a record head is cut short; the replay ends there.\n", nullptr,
                  path.c_str());
      ++g_log.skipped;
      break;
    }
    // Held in 64 bits so that the sum of two 32-bit sizes cannot wrap round to a small number and
    // pass the limit test.
    uint64_t length = get32(head);
    uint64_t pad = get32(head + 8);
    uint32_t sum = get32(head + 4);
    if (length + pad > kMaxRecord) {
      HTLog_error("Content distribution restart log %s: a record of %llu bytes is skipped.\n", nullptr, path.c_str(),
                  static_cast<unsigned long long>(length + pad));
      ++g_log.skipped;
      // Moving past the claimed size leads to the next record head. A size that goes beyond the
      // end of the file is no error for lseek; the next read then returns 0 and ends the replay.
      if (lseek(fd, static_cast<off_t>(length + pad), SEEK_CUR) < 0) break;
      continue;
    }
    data.assign(length + pad, 0);
    n = readAll(fd, data.data(), data.size());
    if (n < 0 || static_cast<uint64_t>(n) < length + pad) {
      HTTRACE(kTrace, "error in read: buf_read: %d rec_length: %d\n", static_cast<int>(n),
              static_cast<int>(length + pad));
      HTLog_error("Content distribution restart log %s: the last record is cut short and is skipped.\n", nullptr,
                  path.c_str());
      ++g_log.skipped;
      break;
    }
    // The field is 32 bits wide but the CRC fills only its low half, so anything in the upper half
    // is damage. The whole record has been read by now, so the loop can go on with the next one.
    if ((sum >> 16) != 0 || htcdist_crc16(data.data(), length) != sum) {
      HTLog_error("Content distribution restart log %s: a record with a wrong checksum is skipped.\n", nullptr,
                  path.c_str());
      ++g_log.skipped;
      continue;
    }
    HTTRACE(kTrace, "deliver the upcall\n");
    if (htcdist_recUpcall(data.data(), length)) {
      ++g_log.replayed;
    } else {
      HTLog_error("Content distribution restart log %s: a record whose names overrun it is skipped.\n", nullptr,
                  path.c_str());
      ++g_log.skipped;
    }
  }
}

void* saveMain(void*) {
  for (;;) {
    long left = g_savePeriodMs.load();
    // Sleeps in short steps, so a shortened period takes effect at once.
    while (left > 0) {
      long step = left < 1000 ? left : 1000;
      usleep(static_cast<useconds_t>(step) * 1000);
      left -= step;
      // A shortened period cuts the time left: with 20 minutes to go and a new period of 50 ms, 50
      // ms are left after the current step. A longer period takes effect from the next round.
      if (g_savePeriodMs.load() < left) left = g_savePeriodMs.load();
    }
    htcdist_restart_mapSave();
  }
  return nullptr;
}

void initOnce() {
  pthread_once(&g_crcOnce, crcInit);
  HTTRACE(kTrace, "> htcdist_restart_init is called\n");
  // The replay ends before the save thread starts; a save made in the middle of it would replace
  // the log with only the mappings loaded so far.
  htcdist_restart_init(g_path.c_str());
  HTTRACE(kTrace, "< htcdist_restart_init ends.\n");
  htcdist_startDeleter();
  pthread_t t;
  if (pthread_create(&t, nullptr, saveMain, nullptr) == 0) pthread_detach(t);
}

}  // namespace

unsigned short htcdist_crc16(const void* bytes, size_t n) {
  pthread_once(&g_crcOnce, crcInit);
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  // The CRC starts at 0 and is not inverted at the end, so empty input gives 0.
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i) crc = g_crcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return static_cast<unsigned short>(crc);
}

int htcdist_enabled(void) { return g_enabled.load(); }

void htcdist_setRestartFile(int flag, const char* path) {
  g_enabled.store(flag ? 1 : 0);
  // A NULL path changes just the switch and keeps the path set earlier.
  if (path) g_path = path;
}

void htcdist_init(void) {
  // Returning before pthread_once leaves the one start-up unused, so a later call still works once
  // the switch is on.
  if (!g_enabled.load()) return;
  pthread_once(&g_initOnce, initOnce);
}

void htcdist_setSavePeriodMs(long ms) { g_savePeriodMs.store(ms > 0 ? ms : kDefaultSavePeriodMs); }

CdistLogState htcdist_logState(void) {
  pthread_mutex_lock(&g_saveLock);
  CdistLogState s = g_log;
  pthread_mutex_unlock(&g_saveLock);
  return s;
}

int htcdist_recUpcall(const unsigned char* data, size_t length) {
  HTTRACE(kTrace, "> htcdist_recUpcall\n");
  if (length < kMappingHead) return 0;
  uint64_t fileLength = get32(data + 20);
  uint64_t cdnLength = get32(data + 24);
  uint64_t urlLength = get32(data + 28);
  // The lengths are added in 64 bits, so three large values cannot wrap and pass. Lengths of 10, 3
  // and 20 need at least 69 bytes of data; longer data is accepted and the rest ignored.
  if (kMappingHead + fileLength + cdnLength + urlLength > length) return 0;
  const char* s = reinterpret_cast<const char*>(data + kMappingHead);
  std::string file(s, fileLength);
  std::string cdn(s + fileLength, cdnLength);
  std::string url(s + fileLength + cdnLength, urlLength);
  htcdist_insertMapping(cdn.c_str(), file.c_str(), data, url.c_str());
  HTTRACE(kTrace, "< htcdist_recUpcall\n");
  return 1;
}

int htcdist_restart_init(const char* path) {
  pthread_mutex_lock(&g_saveLock);
  g_log = CdistLogState{};
  g_path = path ? path : "";
  if (g_path.empty()) {
    HTTRACE(kTrace, "< htcdist_log_replay, log not ready\n");
    pthread_mutex_unlock(&g_saveLock);
    return 0;
  }
  // O_EXCL makes this open succeed only when it creates the file, which tells a new log from an
  // existing one in a single step. Any other failure, such as a missing directory, is reported by
  // the second open.
  int fd = open(g_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  if (created) {
    unsigned char h[kHeaderSize];
    buildHeader(h, 0, 0, 0, 0, 0);
    bool ok = writeAll(fd, h, sizeof h) && fsync(fd) == 0;
    if (!ok) logError("cannot be written", g_path, errno);
    close(fd);
    g_log.ready = ok ? 1 : 0;
    HTTRACE(kTrace, "<htcdist_log_replay, cold start\n");
    pthread_mutex_unlock(&g_saveLock);
    return g_log.ready;
  }
  fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logError("cannot be opened", g_path, errno);
    pthread_mutex_unlock(&g_saveLock);
    return 0;
  }
  unsigned char h[kHeaderFieldsEnd];
  ssize_t n = readAll(fd, h, sizeof h);
  if (n < static_cast<ssize_t>(kMagicLength) || memcmp(h, kMagic, kMagicLength) != 0) {
    // Not ours: never read as mappings, never replaced.
    HTLog_error("Content distribution restart log %s is not a restart log and is not used.\n", nullptr, g_path.c_str());
    close(fd);
    pthread_mutex_unlock(&g_saveLock);
    return 0;
  }
  // From here the file is known to be a restart log, so saves may replace it even if it has no
  // committed save to replay.
  g_log.ready = 1;
  if (n < static_cast<ssize_t>(kHeaderFieldsEnd) || get32(h + 172) != kCommitted) {
    HTLog_error("Content distribution restart log %s has no committed save; nothing is replayed.\n", nullptr,
                g_path.c_str());
    HTTRACE(kTrace, "<htcdist_log_replay, cold start\n");
  } else {
    g_log.epoch = get32(h + 164);
    g_log.startStatus = 1;
    replay(fd, g_path);
  }
  close(fd);
  pthread_mutex_unlock(&g_saveLock);
  return 1;
}

int htcdist_restart_mapSave(void) {
  HTTRACE(kTrace, "> htcdist_restart_mapSave is called\n");
  std::vector<CdistRecord> records;
  // The snapshot is taken before g_saveLock, so the bucket locks it needs are never waited for
  // while this lock is held here.
  htcdist_snapshot(&records);
  pthread_mutex_lock(&g_saveLock);
  // The log is not ready when the file could not be opened or is not a restart log; stopping here
  // keeps such a file from being replaced.
  if (!g_log.ready) {
    HTTRACE(kTrace, "< htcdist_logWrite, log is not ready\n");
    pthread_mutex_unlock(&g_saveLock);
    return -1;
  }
  // The space for the header comes first but is filled last, when the number of records and the
  // length of the data are known.
  std::vector<unsigned char> body(kHeaderSize, 0);
  for (const CdistRecord& r : records) {
    HTTRACE(kTrace, "filename: %s, cdn     : %s, url     : %s \n", r.file.c_str(), r.cdn.c_str(), r.url.c_str());
    appendRecord(&body, r);
  }
  // The new epoch goes into g_log only after the rename, so a failed save uses up no number.
  uint32_t epoch = g_log.epoch + 1;
  buildHeader(body.data(), static_cast<uint32_t>(records.size()), static_cast<uint32_t>(body.size() - kHeaderSize),
              epoch, kCommitted, g_log.startStatus);
  std::string temp = g_path + ".new";
  // A new file left by an interrupted save would make the O_EXCL open below fail.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int rc = -1;
  if (fd < 0) {
    logError("save cannot create its new file", temp, errno);
  } else {
    bool ok = writeAll(fd, body.data(), body.size()) && fsync(fd) == 0;
    // errno is kept here because close may overwrite it. close stands first in the next condition
    // so that it runs even after a failed write.
    int err = errno;
    ok = close(fd) == 0 && ok;
    // The rename follows the fsync, so the final name does not point to data that has not yet been
    // written out.
    if (ok && rename(temp.c_str(), g_path.c_str()) == 0) {
      g_log.epoch = epoch;
      rc = 0;
    } else {
      logError("save failed; the previous log is kept", g_path, ok ? errno : err);
      unlink(temp.c_str());
    }
  }
  pthread_mutex_unlock(&g_saveLock);
  HTTRACE(kTrace, "< htcdist_restart_mapSave ends.\n");
  return rc;
}

// The final save picks up what changed since the last periodic one, which with the default period
// can be half an hour of mappings.
void htcdist_terminate(void) {
  if (!g_enabled.load()) return;
  // Deletions already noticed are in the last save.
  htcdist_waitDeletions();
  htcdist_restart_mapSave();
}
