// The cache array's messages: building an outgoing message in records,
// sending and receiving records, checking and parsing received ones into a
// parsed message with its pool of string buffers.
#include "server/rca/rca_wire.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/rca/rca_peers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARRAY;

// The eye-catchers are copied with their terminators, since the eye arrays have room for exactly
// that: 12 characters plus NUL in a group, 13 plus NUL in a parsed message. A longer text would be
// cut and a shorter one read past its end.
constexpr char kGroupEye[] = "QTRRCAMSGGRP";
constexpr char kParsedEye[] = "QTRRCAPARSMSG";
constexpr unsigned kEntryHeader = 4;
constexpr unsigned kFragmentRoom = 32;  // a string is split only where this much is left
constexpr unsigned kGrowRecords = 10;

// With the defaults a receive gives up after 600 waits of 1000 ms, about ten minutes without a
// datagram.
std::atomic<int> g_receiveAttempts{600};
std::atomic<int> g_receiveWaitMs{1000};

// Texts are found by position, not by the code in the list, so the codes in HT_RCA_OPCODES must
// run from 0 without gaps. The same holds for the header types below.
const char* const kOpcodeNames[] = {
#define HT_RCA_OPCODE_TEXT(code, name, text) text,
    HT_RCA_OPCODES(HT_RCA_OPCODE_TEXT)
#undef HT_RCA_OPCODE_TEXT
};
const char* const kHeaderNames[] = {
#define HT_RCA_HEADER_TEXT(type, name, text) text,
    HT_RCA_HEADERS(HT_RCA_HEADER_TEXT)
#undef HT_RCA_HEADER_TEXT
};
// Table sizes follow the lists, now 15 opcodes and 29 header types, so a new list entry extends
// the bounds of the name lookups by itself.
constexpr unsigned kOpcodes = sizeof kOpcodeNames / sizeof kOpcodeNames[0];
constexpr unsigned kHeaderTypes = sizeof kHeaderNames / sizeof kHeaderNames[0];

unsigned char* newRecord() {
  auto* r = static_cast<unsigned char*>(calloc(1, HT_RCA_RECORD));
  if (!r) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, HT_RCA_RECORD);
  return r;
}

unsigned char* currentRecord(HTRCAMessageGroup* g) { return g->records[g->current]; }

// Moves to a new record that carries the previous record's header.
void nextRecord(HTRCAMessageGroup* g) {
  // This pointer stays good when the array grows below: realloc moves the array of record
  // pointers, not the records themselves.
  unsigned char* previous = currentRecord(g);
  // Set before the move, so that the receiver knows another record of this message follows the one
  // being left.
  previous[4] = 1;
  ++g->current;
  HTTRACE(kTrace, "RCA......... moving to record #%d.\n", static_cast<int>(g->current));
  // Records from earlier messages stay allocated, so a new one is needed only when this message
  // has more records than any before it in this group.
  if (g->current >= g->allocated) {
    if (g->allocated >= g->capacity) {
      unsigned capacity = g->capacity + kGrowRecords;
      size_t bytes = capacity * sizeof(unsigned char*);
      auto* grown = static_cast<unsigned char**>(realloc(g->records, bytes));
      if (!grown) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, bytes);
      memset(grown + g->capacity, 0, kGrowRecords * sizeof(unsigned char*));
      g->records = grown;
      g->capacity = capacity;
    }
    g->records[g->allocated++] = newRecord();
  }
  unsigned char* r = currentRecord(g);
  // A reused record still holds an earlier message's entries. They are cleared before the header
  // is copied, so the unused tail goes out as zeros.
  memset(r, 0, HT_RCA_RECORD);
  memcpy(r, previous, HT_RCA_RECORD_HEADER);
  // The copied header brings the previous record's entry count and its continuation mark. This
  // record starts empty and counts as the last until another follows.
  r[3] = 0;
  r[4] = 0;
  g->write = r + HT_RCA_RECORD_HEADER;
}

// Writes one entry at the write position without checking room: the caller must have made it with
// HTRCA_addIntToGroup and keep the length within one byte. The largest value is 256 - 15 - 4 = 237
// bytes, so the length byte is enough.
void writeEntry(HTRCAMessageGroup* g, unsigned type, const void* value, unsigned length) {
  unsigned char* p = g->write;
  p[0] = static_cast<unsigned char>(type);
  p[1] = 0;
  p[2] = 0;
  p[3] = static_cast<unsigned char>(length);
  if (length) memcpy(p + kEntryHeader, value, length);
  g->write = p + kEntryHeader + length;
  ++currentRecord(g)[3];
}

// Appends L bytes to a text of a parsed message, through its pool.
bool appendText(HTRCAParsedMessage* m, char** text, size_t* capacity, size_t* length, const unsigned char* bytes,
                size_t n) {
  // The limit is on the joined text, not on a single entry, and a refused piece leaves the text as
  // it was. The terminator is not counted, so 8192 bytes of text need a buffer of 8193.
  size_t wanted = *length + n;
  if (wanted > HT_RCA_MAX_TEXT) return false;
  if (wanted + 1 > *capacity) {
    size_t got = 0;
    // The larger buffer is taken before the old one is returned, because returning may free the
    // old one while its text is still to be copied. For example, pieces of 237 and 63 bytes first
    // take 238 bytes, then 301, and the first buffer goes to the pool for later use.
    char* grown = HTRCA_getStorageFor(m, wanted + 1, &got);
    if (*length) memcpy(grown, *text, *length);
    HTRCA_returnStorage(m, *text, *capacity);
    *text = grown;
    *capacity = got;
  }
  if (n) memcpy(*text + *length, bytes, n);
  *length = wanted;
  (*text)[wanted] = '\0';
  return true;
}

// A string of a source message in a new buffer of the target's pool.
void copyText(HTRCAParsedMessage* to, char** text, size_t* capacity, const char* from, size_t length) {
  // A missing text leaves the target's fields untouched, so the caller must have cleared them
  // first.
  if (!from) return;
  size_t got = 0;
  char* copy = HTRCA_getStorageFor(to, length + 1, &got);
  memcpy(copy, from, length);
  copy[length] = '\0';
  *text = copy;
  *capacity = got;
}

// Every field but the eye-catcher and the pool of spare buffers becomes
// the source's (zero without one).
void overwriteKeepingPool(HTRCAParsedMessage* m, const HTRCAParsedMessage* from) {
  // The pool is set aside and put back because the bulk copy below covers it too. Without this the
  // target would lose its spare buffers and share the source's, and both would later free them.
  char* pool[4];
  size_t poolSize[4];
  memcpy(pool, m->pool, sizeof pool);
  memcpy(poolSize, m->poolSize, sizeof poolSize);
  // The body starts right after the eye-catcher, so eye must stay the first member. The text
  // pointers are copied as plain bytes: afterwards both messages point to the same texts, and the
  // caller must settle who owns them.
  char* body = reinterpret_cast<char*>(m) + sizeof m->eye;
  if (from) {
    memcpy(body, reinterpret_cast<const char*>(from) + sizeof from->eye, sizeof *m - sizeof m->eye);
  } else {
    memset(body, 0, sizeof *m - sizeof m->eye);
  }
  memcpy(m->pool, pool, sizeof pool);
  memcpy(m->poolSize, poolSize, sizeof poolSize);
}

}  // namespace

const char* HTRCA_opcodeName(unsigned opcode) { return kOpcodeNames[opcode < kOpcodes ? opcode : 0]; }

const char* HTRCA_headerName(unsigned type) { return type < kHeaderTypes ? kHeaderNames[type] : "???"; }

uint32_t HTRCA_readU32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit. Bytes 0, 0, 1, 2 give 258 on any host.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void HTRCA_writeU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// ---- Message groups ----

HTRCAMessageGroup* HTRCA_newMessageGroup(void) {
  auto* g = new (std::nothrow) HTRCAMessageGroup{};
  if (!g) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAMessageGroup));
  memcpy(g->eye, kGroupEye, sizeof g->eye);
  g->capacity = kGrowRecords;
  g->records = static_cast<unsigned char**>(calloc(g->capacity, sizeof(unsigned char*)));
  if (!g->records) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, g->capacity * sizeof(unsigned char*));
  g->records[0] = newRecord();
  g->allocated = 1;
  // Sets the write position only; the record has no opcode, magic number or ID until
  // HTRCA_beginRecord.
  HTRCA_resetMessageGroup(g);
  return g;
}

void HTRCA_freeMessageGroup(HTRCAMessageGroup* g) {
  if (!g) return;
  for (unsigned i = 0; i < g->allocated; ++i) free(g->records[i]);
  free(g->records);
  delete g;
}

// Keeps the records and their contents for reuse. HTRCA_beginRecord clears record 0 and nextRecord
// clears each later one as it is reached.
void HTRCA_resetMessageGroup(HTRCAMessageGroup* g) {
  g->current = 0;
  g->write = g->records[0] + HT_RCA_RECORD_HEADER;
}

void HTRCA_beginRecord(HTRCAMessageGroup* g, unsigned opcode, uint32_t id) {
  // Works on the current record, so a new message needs HTRCA_resetMessageGroup first. Otherwise
  // the last record of the earlier message is overwritten and the records before it still count as
  // part of the message.
  unsigned char* r = currentRecord(g);
  // The unused tail goes out as zeros, never as an earlier message's bytes.
  memset(r, 0, HT_RCA_RECORD);
  r[0] = static_cast<unsigned char>(opcode);
  r[1] = 0;
  r[2] = HT_RCA_MAGIC;
  r[3] = 0;
  r[4] = 0;
  HTRCA_writeU32(r + 5, id);
  g->write = r + HT_RCA_RECORD_HEADER;
}

unsigned HTRCA_addIntToGroup(HTRCAMessageGroup* g, unsigned type, size_t length) {
  // The room returned includes the 4 bytes of the entry header, so a caller placing a value
  // subtracts them. The call may move to another record, which makes an earlier copy of the write
  // position stale.
  unsigned available = HT_RCA_RECORD - static_cast<unsigned>(g->write - currentRecord(g));
  if (available >= length + kEntryHeader) return available;
  if (available >= kFragmentRoom) {
    HTTRACE(kTrace, "RCA......... fragging header %s; have %u bytes for this frag, and %u bytes requested.\n",
            HTRCA_headerName(type), available, static_cast<unsigned>(length));
    return available;
  }
  nextRecord(g);
  return HT_RCA_RECORD - HT_RCA_RECORD_HEADER;
}

void HTRCA_addIntHeader(HTRCAMessageGroup* g, unsigned type, uint32_t value) {
  // The result can be ignored: an integer entry takes 8 bytes, and the call leaves either at least
  // that much or a new record. With 7 bytes left it moves on, and the fragment case needs 32, so
  // integers are never split.
  HTRCA_addIntToGroup(g, type, 4);
  unsigned char bytes[4];
  HTRCA_writeU32(bytes, value);
  writeEntry(g, type, bytes, 4);
}

void HTRCA_addStringHeader(HTRCAMessageGroup* g, unsigned type, const void* bytes, size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  // The body runs at least once, so an empty string still goes out as an entry of length 0. With
  // 40 bytes left, a string of 100 bytes puts 36 here; the next pass finds no room, opens a new
  // record and writes the other 64.
  do {
    unsigned room = HTRCA_addIntToGroup(g, type, length);
    unsigned n = static_cast<unsigned>(length < room - kEntryHeader ? length : room - kEntryHeader);
    writeEntry(g, type, p, n);
    p += n;
    length -= n;
  } while (length > 0);
}

// Needed when the ID is set after the message was built: nextRecord copies the ID into each record
// at the time, so changing only the first would leave the records of one message with different
// IDs.
void HTRCA_setMessageId(HTRCAMessageGroup* g, uint32_t id) {
  for (unsigned i = 0; i <= g->current; ++i) HTRCA_writeU32(g->records[i] + 5, id);
}

unsigned HTRCA_recordCount(const HTRCAMessageGroup* g) { return g->current + 1; }

const unsigned char* HTRCA_record(const HTRCAMessageGroup* g, unsigned index) {
  return index <= g->current ? g->records[index] : nullptr;
}

// ---- Sending and receiving ----

int HTRCA_sendMessage(HTRCAMessageGroup* g, int socket, HTRCAPeerData* peer) {
  if (peer) {
    // Counted before the socket is looked at, so a message that then fails to go out is in the
    // counters too. A message of two or more records also counts as fragmented, once.
    peer->counters.messagesSent.fetch_add(1, std::memory_order_relaxed);
    if (g->current > 0) peer->counters.fragmented.fetch_add(1, std::memory_order_relaxed);
  }
  if (socket < 0) return 0;
  for (unsigned i = 0; i <= g->current; ++i) {
    const unsigned char* r = g->records[i];
    unsigned used = HT_RCA_RECORD_HEADER;
    // Adds up the entries only to trace how much of the record is in use; the whole 256 bytes are
    // sent whatever the result.
    for (unsigned e = 0, at = HT_RCA_RECORD_HEADER; e < r[3] && at + kEntryHeader <= HT_RCA_RECORD; ++e) {
      at += kEntryHeader + r[at + 3];
      used = at;
    }
    HTTRACE(kTrace, "RCA......... message is %d of %d bytes.\n", static_cast<int>(used), HT_RCA_RECORD);
    ssize_t sent = send(socket, r, HT_RCA_RECORD, MSG_NOSIGNAL);
    if (sent == HT_RCA_RECORD) continue;
    if (sent < 0 && errno == EDESTADDRREQ) {
      // Not connected: nothing was asked, so nobody is to wait for an answer.
      HTTRACE(kTrace, "RCA......... can't send data on socket %d - disconnected!\n", socket);
    } else if (sent < 0) {
      HTTRACE(kTrace, "RCA......... send on socket %d failed; (errno %d).\n", socket, errno);
    } else {
      HTTRACE(kTrace, "RCA......... sent only %d bytes of %d.\n", static_cast<int>(sent), HT_RCA_RECORD);
    }
    // The first failure ends the message. Records before it have already gone out and are not
    // taken back.
    return 0;
  }
  return 1;
}

int HTRCA_sendRecordTo(int socket, const unsigned char* record, const sockaddr_in* to) {
  if (socket < 0) return 0;
  ssize_t sent = sendto(socket, record, HT_RCA_RECORD, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return sent == HT_RCA_RECORD ? 1 : 0;
}

void HTRCA_setReceiveWaits(int attempts, int waitMs) {
  // Zero or a negative value restores the default. A receive reads both values once at its start,
  // so a change takes effect from the next call.
  g_receiveAttempts.store(attempts > 0 ? attempts : 600);
  g_receiveWaitMs.store(waitMs > 0 ? waitMs : 1000);
}

int HTRCA_receiveRecord(int socket, unsigned char* buffer, sockaddr_in* from, const std::atomic<int>* stop) {
  // Descriptor 0 counts as no socket here, unlike in the send functions, which refuse only
  // negative ones.
  if (socket <= 0) return 0;
  const int attempts = g_receiveAttempts.load();
  const int waitMs = g_receiveWaitMs.load();
  bool told = false;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Checked before each wait, so a stop is normally noticed within one wait time, not after all
    // the attempts.
    if (stop && stop->load(std::memory_order_acquire)) return 0;
    pollfd p{socket, POLLIN, 0};
    int ready = poll(&p, 1, waitMs);
    // An interrupted wait uses up one attempt, as a wait that times out does.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      HTTRACE(kTrace, "RCA......... recv on socket %d failed; (errno %d).\n", socket, errno);
      return 0;
    }
    if (ready == 0) continue;
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    // One byte more than a record is asked for, because a longer datagram is cut to the buffer
    // without an error. One of 300 bytes comes back as 257 and is refused below; with room for
    // only 256 it would pass as a record.
    ssize_t n = recvfrom(socket, buffer, HT_RCA_RECORD + 1, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0 && (errno == ENOTCONN || errno == ECONNREFUSED)) {
      // The condition can repeat on every attempt, so it is traced once per call.
      if (!told) {
        HTTRACE(kTrace, "RCA......... recv on socket %d failed (%s); will retry periodically.\n", socket,
                errno == ENOTCONN ? "not connected" : "connection refused");
        told = true;
      }
      // A pending socket error makes poll return at once. Without this pause the attempts would be
      // used up in moments and the peer would get no time to come back.
      usleep(static_cast<useconds_t>(waitMs) * 1000);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      HTTRACE(kTrace, "RCA......... recv on socket %d failed; (errno %d).\n", socket, errno);
      return 0;
    }
    if (from) *from = sender;
    return n == HT_RCA_RECORD ? 1 : 0;
  }
  return 0;
}

// ---- Received records ----

int HTRCA_validateRecord(const unsigned char* r) {
  if (r[0] == 0) {
    HTTRACE(kTrace, "RCA....... record invalid: opcodeMajor=%u.\n", r[0]);
    return 0;
  }
  if (r[1] != 0) {
    HTTRACE(kTrace, "RCA....... record invalid: opcodeMinor=%u.\n", r[1]);
    return 0;
  }
  if (r[4] > 1) {
    HTTRACE(kTrace, "RCA....... record invalid: continuation=%u.\n", r[4]);
    return 0;
  }
  if (r[3] == 0) {
    HTTRACE(kTrace, "RCA....... record invalid: numHeaders=%u.\n", r[3]);
    return 0;
  }
  if (r[2] != HT_RCA_MAGIC) {
    HTTRACE(kTrace, "RCA....... record invalid: magicNumber=%u.\n", r[2]);
    return 0;
  }
  unsigned at = HT_RCA_RECORD_HEADER;
  for (unsigned e = 0; e < r[3]; ++e) {
    // The first test guards the second, which reads the length byte inside the entry header. An
    // entry at 250 with a 2-byte value ends exactly at 256 and passes; with 3 bytes it would end
    // at 257 and is refused.
    if (at + kEntryHeader > HT_RCA_RECORD || at + kEntryHeader + r[at + 3] > HT_RCA_RECORD) {
      HTTRACE(kTrace, "RCA....... record invalid: header %u runs past the record.\n", e);
      return 0;
    }
    at += kEntryHeader + r[at + 3];
  }
  return 1;
}

// Called once per record, in order, with the same message. Texts are joined and entry counts added
// up over the records, while an integer given again replaces the earlier one. The message must be
// reset before another one is parsed into it.
int HTRCA_parseHeaders(HTRCAParsedMessage* m, const unsigned char* r) {
  m->opcode = r[0];
  m->opcodeMinor = r[1];
  m->headerCount += r[3];
  m->messageId = HTRCA_readU32(r + 5);
  // The 80th record is still parsed and the 81st gives -1. This bounds a message whose records
  // never stop announcing another.
  if (++m->records > HT_RCA_MAX_RECORDS) {
    HTTRACE(kTrace, "RCA......... message of more than %d records dropped.\n", HT_RCA_MAX_RECORDS);
    return -1;
  }
  unsigned at = HT_RCA_RECORD_HEADER;
  for (unsigned e = 0; e < r[3] && at + kEntryHeader <= HT_RCA_RECORD; ++e) {
    const unsigned char* entry = r + at;
    const unsigned type = entry[0];
    const unsigned length = entry[3];
    const unsigned char* value = entry + kEntryHeader;
    // Moved on before the entry is looked at, so that skipping one with a reserved byte still
    // leads to the next.
    at += kEntryHeader + length;
    if (at > HT_RCA_RECORD) break;  // (a validated record never gets here)
    if (entry[1] != 0) continue;
    // A value shorter than 4 bytes reads as 0, which keeps the read inside the entry; bytes after
    // the fourth are ignored.
    const uint32_t number = length >= 4 ? HTRCA_readU32(value) : 0;
    switch (type) {
      case HT_RCA_H_NOP:
      case HT_RCA_H_END: break;
      case HT_RCA_H_RETURN_CODE: m->returnCode = number; break;
      // A shorter ID replaces only its leading bytes, and the rest keep what they held, zero after
      // a reset.
      case HT_RCA_H_REQUESTER_ID: memcpy(m->requesterId, value, length < 4 ? length : 4); break;
      case HT_RCA_H_RESPONDER_ID: memcpy(m->responderId, value, length < 4 ? length : 4); break;
      case HT_RCA_H_URL:
        if (!appendText(m, &m->url, &m->urlCapacity, &m->urlLength, value, length)) {
          HTTRACE(kTrace, "RCA......... URL of more than %d bytes; message dropped.\n", HT_RCA_MAX_TEXT);
          return -1;
        }
        break;
      case HT_RCA_H_TRANSLATED:
        if (!appendText(m, &m->translated, &m->translatedCapacity, &m->translatedLength, value, length)) {
          HTTRACE(kTrace, "RCA......... translated URL of more than %d bytes; message dropped.\n", HT_RCA_MAX_TEXT);
          return -1;
        }
        break;
      case HT_RCA_H_URL_HASH: m->urlHash = number; break;
      case HT_RCA_H_LOAD_DELAY: m->loadDelay = number; break;
      case HT_RCA_H_LAST_CHECKED: m->lastChecked = number; break;
      case HT_RCA_H_EXPIRES: m->expires = number; break;
      case HT_RCA_H_LAST_MODIFIED: m->lastModified = number; break;
      case HT_RCA_H_SENT_TIME: m->sentTime = number; break;
      case HT_RCA_H_ETAG: HTTRACE(kTrace, "RCA......... header %s ignored.\n", HTRCA_headerName(type)); break;
      case HT_RCA_H_MUST_REVALIDATE: m->mustRevalidate = number; break;
      case HT_RCA_H_SIZE: m->size = number; break;
      case HT_RCA_H_NO_CACHE: m->noCache = number; break;
      case HT_RCA_H_MIN_FRESH:
        m->minFresh = number;
        // The flag tells a given value of 0 from a header that did not come; the number alone is 0
        // in both cases.
        m->minFreshGiven = 1;
        break;
      case HT_RCA_H_MAX_STALE:
        m->maxStale = number;
        m->maxStaleGiven = 1;
        break;
      case HT_RCA_H_CACHED_ONLY: m->cachedOnly = number; break;
      case HT_RCA_H_CACHE_TASK: m->cacheTask = number; break;
      case HT_RCA_H_HOST_HASH: m->hostHash = number; break;
      // Kept in network order, ready for a socket address, while the proxy port below stays in
      // host order. The two can't be compared or swapped without a conversion.
      case HT_RCA_H_EPHEMERAL_PORT: m->ephemeralPort = htons(static_cast<uint16_t>(number)); break;
      case HT_RCA_H_CL_KNOWN: m->contentLengthKnown = number; break;
      case HT_RCA_H_MAX_UNUSED: m->maxUnused = number; break;
      case HT_RCA_H_PROXY_PORT: m->proxyPort = number & 0xFFFF; break;
      default: HTTRACE(kTrace, "RCA......... header %d unrecognized.\n", static_cast<int>(type)); break;
    }
  }
  return r[4] == 1 ? 1 : 0;
}

// ---- Parsed messages ----

HTRCAParsedMessage* HTRCA_newParsedMessage(void) {
  // The zeroed memory matters to the reset below, which hands both text buffers to the pool: they
  // must be null here, not stray pointers.
  auto* m = static_cast<HTRCAParsedMessage*>(calloc(1, sizeof(HTRCAParsedMessage)));
  if (!m) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAParsedMessage));
  memcpy(m->eye, kParsedEye, sizeof m->eye);
  HTRCA_resetParsedMessage(m);
  return m;
}

void HTRCA_freeParsedMessage(HTRCAParsedMessage* m) {
  if (!m) return;
  free(m->url);
  free(m->translated);
  // Unused slots are null, which free accepts. A buffer is either in use as a text or in the pool,
  // never both, so each is freed once.
  for (char* buffer : m->pool) free(buffer);
  free(m);
}

void HTRCA_resetParsedMessage(HTRCAParsedMessage* m) {
  // Both buffers go to the pool before the fields are cleared; the other way round their pointers
  // would be lost.
  HTRCA_returnStorage(m, m->url, m->urlCapacity);
  HTRCA_returnStorage(m, m->translated, m->translatedCapacity);
  overwriteKeepingPool(m, nullptr);
}

// The two must be different messages: with the same one on both sides its texts would be lost. The
// target's own buffers go to its pool first because the overwrite replaces their pointers.
void HTRCA_copyParsedMessage(HTRCAParsedMessage* to, HTRCAParsedMessage* from, int mode) {
  HTRCA_returnStorage(to, to->url, to->urlCapacity);
  HTRCA_returnStorage(to, to->translated, to->translatedCapacity);
  overwriteKeepingPool(to, from);
  if (mode == 1) {
    // After the overwrite these are still the source's buffers. They are dropped before copying,
    // so that the target owns only its copies, even where the source has no text.
    to->url = to->translated = nullptr;
    to->urlCapacity = to->translatedCapacity = 0;
    copyText(to, &to->url, &to->urlCapacity, from->url, from->urlLength);
    copyText(to, &to->translated, &to->translatedCapacity, from->translated, from->translatedLength);
  } else {
    // The buffers now belong to the target, so the source must forget them or both would free
    // them. Its other values and its pool remain.
    from->url = from->translated = nullptr;
    from->urlCapacity = from->translatedCapacity = 0;
    from->urlLength = from->translatedLength = 0;
  }
}

char* HTRCA_getStorageFor(HTRCAParsedMessage* m, size_t size, size_t* capacity) {
  for (int i = 0; i < 4; ++i) {
    // Takes the first buffer that is large enough, not the closest in size, so the capacity
    // reported may be well above the request. The buffer leaves the pool, belongs to the caller
    // and still holds old bytes.
    if (m->pool[i] && m->poolSize[i] >= size) {
      char* buffer = m->pool[i];
      if (capacity) *capacity = m->poolSize[i];
      m->pool[i] = nullptr;
      m->poolSize[i] = 0;
      return buffer;
    }
  }
  HTTRACE(kTrace, "Had to...... malloc() %u bytes for a message.\n", static_cast<unsigned>(size));
  auto* buffer = static_cast<char*>(malloc(size));
  if (!buffer) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, size);
  if (capacity) *capacity = size;
  return buffer;
}

// Takes over the buffer, which may be freed here, so the caller must not use it afterwards. The
// size must be its real capacity, since later requests are matched against it.
void HTRCA_returnStorage(HTRCAParsedMessage* m, char* buffer, size_t size) {
  if (!buffer) return;
  for (int i = 0; i < 4; ++i) {
    if (!m->pool[i]) {
      m->pool[i] = buffer;
      m->poolSize[i] = size;
      return;
    }
  }
  for (int i = 0; i < 4; ++i) {
    // With the pool full, the first smaller buffer gives way, not necessarily the smallest. If the
    // slots hold 300, 100, 200 and 400 bytes, a buffer of 250 replaces the one of 100; one of 50
    // replaces none and is freed.
    if (m->poolSize[i] < size) {
      free(m->pool[i]);
      m->pool[i] = buffer;
      m->poolSize[i] = size;
      return;
    }
  }
  free(buffer);
}
