// The cache array's wire format: members speak over UDP in messages of
// fixed 256-byte records.
//
// Record (one datagram, always 256 bytes; integers big-endian):
//   0 opcode (not 0)  1 opcode minor (0)  2 magic 0x2A  3 entries in this
//   record (at least 1)  4 continuation (1: another record of the message
//   follows)  5-8 message ID (the same in every record of a message)
//   9-14 reserved (0)  15-255 header entries, then unused bytes (zero).
// Header entry: 0 type  1 reserved (an entry whose byte is not 0 is
//   skipped)  2 reserved  3 value length L  4.. the value. Integers are 4
//   bytes; a string longer than the room left in a record is split over
//   entries of the same type, which the receiver joins in order.
//
// A received record must keep its entries inside its 256 bytes, and a
// message may carry at most HT_RCA_MAX_TEXT bytes of URL or Translated text
// over at most HT_RCA_MAX_RECORDS records: anything else is dropped, so that
// no sender can make a member read past a record or allocate without bound.
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#define HT_RCA_RECORD 256
#define HT_RCA_RECORD_HEADER 15
#define HT_RCA_MAGIC 0x2A
#define HT_RCA_MAX_TEXT 8192
#define HT_RCA_MAX_RECORDS 80

// Opcodes: (code, name, text as traced).
#define HT_RCA_OPCODES(X)                               \
  X(0, INVALID, "INVALID")                              \
  X(1, OH_HI, "Oh Hi")                                  \
  X(2, HI_YOURSELF, "Hi Yourself")                      \
  X(3, DIVE, "Dive! Dive! Dive!")                       \
  X(4, OOP, "Oop!")                                     \
  X(5, ACK, "Ack!")                                     \
  X(6, LOOKUP, "Lookup")                                \
  X(7, LOOKUP_RESPONSE, "Lookup-Response")              \
  X(8, INVALIDATE, "Invalidate")                        \
  X(9, INVALIDATE_RESPONSE, "Invalidate-Response")      \
  X(10, CREATED, "Created")                             \
  X(11, CREATED_RESPONSE, "Created-Response")           \
  X(12, NOT_MODIFIED, "Not Modified")                   \
  X(13, NOT_MODIFIED_RESPONSE, "Not Modified-Response") \
  X(14, UNNAMED, "???")

enum HTRCAOpcode : int {
#define HT_RCA_OPCODE_ENUM(code, name, text) HT_RCA_OP_##name = code,
  HT_RCA_OPCODES(HT_RCA_OPCODE_ENUM)
#undef HT_RCA_OPCODE_ENUM
};

// Header types: (type, name, text as traced). Types 29 and above are "???".
#define HT_RCA_HEADERS(X)                   \
  X(0, NOP, "NOP")                          \
  X(1, END, "End of headers")               \
  X(2, RETURN_CODE, "Return code")          \
  X(3, REQUESTER_ID, "Requester ID")        \
  X(4, URL, "URL")                          \
  X(5, URL_HASH, "URL Hash")                \
  X(6, LOAD_DELAY, "Load Delay")            \
  X(7, LAST_CHECKED, "Last Checked")        \
  X(8, EXPIRES, "Expires")                  \
  X(9, LAST_MODIFIED, "Last-Modified")      \
  X(10, SENT_TIME, "Sent Time")             \
  X(11, ETAG, "Etag")                       \
  X(12, MUST_REVALIDATE, "Must-Revalidate") \
  X(13, SIZE, "Size")                       \
  X(14, FILENAME, "Filename")               \
  X(15, RESPONDER_ID, "Responder ID")       \
  X(16, NO_CACHE, "No-Cache")               \
  X(17, MIN_FRESH, "Min-Fresh")             \
  X(18, MAX_STALE, "Max-Stale")             \
  X(19, CACHED_ONLY, "Cached-Only")         \
  X(20, CACHE_TASK, "Cache Task")           \
  X(21, HOST_HASH, "Host Hash")             \
  X(22, EPHEMERAL_PORT, "Ephemeral Port")   \
  X(23, EXPIRES_GIVEN, "Expires-Given")     \
  X(24, CL_KNOWN, "C-L Known")              \
  X(25, MAX_UNUSED, "Max-Unused")           \
  X(26, TRANSLATED, "Translated")           \
  X(27, MD4, "MD4")                         \
  X(28, PROXY_PORT, "proxyPort")

enum HTRCAHeaderType : int {
#define HT_RCA_HEADER_ENUM(type, name, text) HT_RCA_H_##name = type,
  HT_RCA_HEADERS(HT_RCA_HEADER_ENUM)
#undef HT_RCA_HEADER_ENUM
};

// Return codes.
enum HTRCAReturnCode : int { HT_RCA_RC_OK = 2, HT_RCA_RC_FAILED = 4, HT_RCA_RC_ERROR = 5 };

// Names as traced ("???" past the tables; opcodes above 14 trace the name of 0).
const char* HTRCA_opcodeName(unsigned opcode);
const char* HTRCA_headerName(unsigned type);

// An outgoing message under construction, reused message after message.
struct HTRCAMessageGroup {
  char eye[13];                              // "QTRRCAMSGGRP"
  unsigned allocated;                        // records allocated, from 1
  unsigned current;                          // index of the record being written
  unsigned capacity;                         // slots of the record-pointer array, grows by 10
  unsigned char* write;                      // write position in the current record
  unsigned char** records;                   // each a 256-byte buffer
  unsigned char receive[HT_RCA_RECORD + 1];  // a received record, with room for one byte more
};

// A received message.
struct HTRCAParsedMessage {
  char eye[14];  // "QTRRCAPARSMSG"
  unsigned opcode;
  unsigned opcodeMinor;
  unsigned headerCount;  // over all its records
  unsigned char requesterId[4];
  unsigned char responderId[4];
  uint32_t messageId;
  char* url;  // terminated, may hold NUL bytes; urlLength counts the bytes
  size_t urlCapacity;
  size_t urlLength;
  uint32_t urlHash;
  char* translated;
  size_t translatedCapacity;
  size_t translatedLength;
  uint32_t loadDelay;
  uint32_t lastChecked;
  uint32_t expires;
  uint32_t lastModified;
  uint32_t sentTime;
  uint32_t maxUnused;
  uint32_t mustRevalidate;
  uint32_t noCache;
  uint32_t contentLengthKnown;
  uint32_t minFresh;
  int minFreshGiven;
  uint32_t maxStale;
  int maxStaleGiven;
  uint32_t cachedOnly;
  uint32_t cacheTask;
  uint32_t size;
  uint32_t hostHash;
  uint16_t ephemeralPort;  // network order
  uint32_t returnCode;
  char* pool[4];  // spare string buffers
  size_t poolSize[4];
  unsigned proxyPort;
  unsigned records;  // records parsed into it
};

struct HTRCAPeerData;

// Message groups.
HTRCAMessageGroup* HTRCA_newMessageGroup(void);
void HTRCA_freeMessageGroup(HTRCAMessageGroup* group);
// Back to record 0, write position 15.
void HTRCA_resetMessageGroup(HTRCAMessageGroup* group);
// The header of the current record: opcode, minor 0, magic, no entries, no
// continuation, the ID, zero bytes (the rest of the record zeroed too).
void HTRCA_beginRecord(HTRCAMessageGroup* group, unsigned opcode, uint32_t id);
void HTRCA_addIntHeader(HTRCAMessageGroup* group, unsigned type, uint32_t value);
void HTRCA_addStringHeader(HTRCAMessageGroup* group, unsigned type, const void* bytes, size_t length);
// Room for an entry whose value has `length` bytes: what is left of the
// current record when the entry fits, or when at least 32 bytes are left
// (a fragment goes there); otherwise a new record (241).
unsigned HTRCA_addIntToGroup(HTRCAMessageGroup* group, unsigned type, size_t length);
// Writes the ID into records 0 .. current.
void HTRCA_setMessageId(HTRCAMessageGroup* group, uint32_t id);
// Records 0 .. current.
unsigned HTRCA_recordCount(const HTRCAMessageGroup* group);
const unsigned char* HTRCA_record(const HTRCAMessageGroup* group, unsigned index);

// Sends every record on a connected socket: 1 when all went, 0 otherwise
// (a socket that is not connected too). A peer record given counts the
// message as sent.
int HTRCA_sendMessage(HTRCAMessageGroup* group, int socket, HTRCAPeerData* peer);
// One record to an address from an unconnected socket: 1 when all 256
// bytes went.
int HTRCA_sendRecordTo(int socket, const unsigned char* record, const sockaddr_in* to);
// Receives one record into buffer (HT_RCA_RECORD + 1 bytes): waits up to
// the receive attempts (a wait of a second each) for a datagram; 1 exactly
// when 256 bytes arrived, the sender then in *from. 0 without a socket, on
// a socket error, when the attempts run out, when *stop is set (checked at
// every wait), or for a datagram of another size.
int HTRCA_receiveRecord(int socket, unsigned char* buffer, sockaddr_in* from, const std::atomic<int>* stop);
// The waits of HTRCA_receiveRecord (a test can shorten them).
void HTRCA_setReceiveWaits(int attempts, int waitMs);

// 1 when the record is valid: opcode not 0, minor 0, continuation 0 or 1,
// at least one entry, the magic number, and every entry inside the record.
int HTRCA_validateRecord(const unsigned char* record);
// Parses a (valid) record into the message: 1 when a continuation record
// follows, 0 for the last record, -1 when the message grows beyond the
// limits (it is then to be dropped).
int HTRCA_parseHeaders(HTRCAParsedMessage* parsed, const unsigned char* record);

// Parsed messages.
HTRCAParsedMessage* HTRCA_newParsedMessage(void);
void HTRCA_freeParsedMessage(HTRCAParsedMessage* parsed);
// Clears every value and returns both string buffers to the pool.
void HTRCA_resetParsedMessage(HTRCAParsedMessage* parsed);
// Copies every value; mode 1 copies the strings into new buffers of the
// target, any other mode moves the source's buffers to the target.
void HTRCA_copyParsedMessage(HTRCAParsedMessage* to, HTRCAParsedMessage* from, int mode);
// The string-buffer pool of a message.
char* HTRCA_getStorageFor(HTRCAParsedMessage* parsed, size_t size, size_t* capacity);
void HTRCA_returnStorage(HTRCAParsedMessage* parsed, char* buffer, size_t size);

uint32_t HTRCA_readU32(const unsigned char* p);
void HTRCA_writeU32(unsigned char* p, uint32_t value);
