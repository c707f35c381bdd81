// The pac message: the one wire format between the pac daemon and its
// clients (the plug-in and the tools).
//
// Everything on the wire is ASCII text in 512-byte blocks. A message is a
// run of fields, each a two-letter tag, a colon, the value and "|" (as in
// "BM:05|"). Requests begin with the block count "SQ:nnnn|" and end with
// "EM:00|"; a reply is one block that begins with its "BM:" field and
// ends with an "EM:nn|" field, followed by zero bytes.
//
// Text values (user, password, addresses, host, URL, DN and groups) carry
// "%", "|", TAB, LF and CR as "%" and two hexadecimal digits, so that no
// value can end its field early or add fields of its own; the parser
// decodes them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "plugins/pacauth/pac/pac_list.h"

extern "C" {

enum {
  kPacBlockSize = 512,
  kPacBlockBuffer = kPacBlockSize + 1,  // a block and the zero after it
  kPacMajor = 2,
  kPacMinor = 41,
  kPacVersionLetter = 'A',
  kPacMaxBlocks = 9999,       // what "SQ:%04d" can say
  kPacGroupTextLimit = 1024,  // the group text's limit that message 82 names
};

// Message kinds (BM).
enum PacKind {
  kPacPing = 1,
  kPacStatistics = 3,
  kPacAuthorize = 5,
  kPacReconfigure = 7,
  kPacUnknownKind = 9,
  kPacClose = 11,
};

// General status (GS) values.
enum { kPacGranted = 1, kPacUnparsable = 53 };

// Field tags as the classifiers number them.
enum PacMessageTag {
  kPacTagUnknown = 0,
  kPacTagBM = 1,
  kPacTagMJ = 2,
  kPacTagMN = 3,
  kPacTagMC = 4,
  kPacTagRC = 5,
  kPacTagDL = 6,
  kPacTagDN = 7,
  kPacTagCM = 8,
  kPacTagCT = 9,
  kPacTagSM = 10,
  kPacTagST = 11,
  kPacTagUI = 12,
  kPacTagPW = 13,
  kPacTagIP = 14,
  kPacTagHN = 15,
  kPacTagGS = 16,
  kPacTagCC = 17,
  kPacTagCS = 18,
  kPacTagCD = 19,
  kPacTagPC = 20,
  kPacTagPS = 21,
  kPacTagPD = 22,
  kPacTagRS = 23,
  kPacTagUR = 24,
  kPacTagQC = 25,
  kPacTagGL = 26,
  kPacTagCY = 27,
  kPacTagEN = 28,
  kPacTagMinimum = 29,  // "MN" right after "CP" in a statistics message
  kPacTagMX = 30,
  kPacTagEX = 31,
  kPacTagLA = 32,
  kPacTagCR = 33,
  kPacTagCP = 34,
  kPacTagStatsCS = 35,
  kPacTagEM = 36,
};

// One parsed message, on the client and on the daemon side. The text
// pointers (password to URL) point into the received text, which must
// outlive the record; uid, dn and the group list are owned copies, freed
// by pac_reply_free.
struct PacReply {
  int32_t kind;             // BM
  int32_t debugLevel;       // DL
  int32_t major;            // MJ
  int32_t minor;            // MN (the version)
  int32_t generalStatus;    // GS
  int32_t credCheck;        // CC
  int32_t credStatus;       // CS
  int32_t credCacheHit;     // CD
  int32_t policyCheck;      // PC
  int32_t policyStatus;     // PS
  int32_t evalEntry;        // the policy entry being evaluated (daemon)
  int32_t policyIndex;      // the policy index written after PS (daemon)
  int32_t policyCacheHit;   // PD
  int32_t directoryResult;  // RS
  int32_t groupRequest;     // QC
  int32_t groupTotal;       // total length of the group list
  int32_t cacheSelector;    // CY
  int32_t enabled;          // EN
  int32_t minimum;          // MN (the statistics minimum)
  int32_t maximum;          // MX
  int32_t lifetime;         // EX
  int32_t lastChange;       // LA
  int32_t entries;          // CR
  int32_t chains;           // CP
  int32_t statsStatus;      // CS of a statistics message
  int32_t clientCounter;    // CM
  int32_t clientThread;     // CT
  int32_t serverCounter;    // SM
  int32_t serverThread;     // ST
  char versionLetter;       // MC
  char* uid;                // UI, an owned copy
  char* password;           // PW
  char* clientAddress;      // IP
  char* clientHost;         // HN
  char* dn;                 // the user's DN (set by the daemon; owned)
  char* groupText;          // the last GL value ("" for the bare "Empty" field)
  char* url;                // UR
  PacList groups;           // owned copies of every GL value, the last first
};

// Tag classifiers: `field` is one field ("XY:value"); `previous` is the
// tag of the field before it. 0 for a tag the classifier does not know.
int pac_tag_common(const char* field);
int pac_tag_auth(const char* field, int previous);
int pac_tag_stats(const char* field, int previous);

// Parses one received message in place (the text is cut at its "|"
// separators and its values decoded) into the record; 0 when the parse
// reached the EM field, 1 otherwise (GS then 53 for a message of another
// kind than statistics, unless a GS field was read before the fault).
int pac_parse_message(char* text, PacReply* reply);
// Puts a copy of the group at the front of the record's group list; 0, or
// 56 when the copy cannot be made.
int pac_reply_add_group(PacReply* reply, const char* group);
// Frees the record's owned copies (uid, dn, groups).
void pac_reply_free(PacReply* reply);

// The wire form of a text value; a new text (free with pac_mem_free).
char* pac_encode_value(const char* value);
// Decodes a value in place; 0, or 1 for a "%" without two hexadecimal
// digits after it, or "%00".
int pac_decode_value(char* value);

// An authorization request (BM 5) in a new zero-filled buffer of whole
// blocks (free with pac_mem_free). With for_sending 0 the password is
// "xxxx" and the client message counter stays: the form for the trace.
// 0, or 56 when the buffer cannot be had (message 56).
int pacauth_build_auth_request(int debug_level, const char* uid, const char* password, const char* address,
                               const char* host, int qc, const char* url, int for_sending, char** text, int* size,
                               int* blocks);
// The text of a one-block request (BM 1, 3 with its cache selector, 7 or
// 11) in a zero-filled block of kPacBlockBuffer bytes.
void pac_write_request(char* block, int kind, int cache_selector);
// The client message counter (CM) as it stands.
int32_t pac_client_counter(void);
// Where a request that arrived as `length` bytes ends: the offset just
// past its "|EM:nn|" field, or 0 while it has not arrived whole.
size_t pac_message_end(const char* data, size_t length);

// Where the next request stands in the bytes received so far. Zero bytes
// in front of it (the padding of a one-block request before) are skipped;
// it begins with its "SQ:nnnn|" field and ends just past its "|EM:nn|"
// field or after its n blocks of 512 bytes, whichever comes first; bytes
// after it begin the next request.
enum { kPacFrameIncomplete = 0, kPacFrameComplete = 1, kPacFrameBad = 2 };
struct PacFrame {
  size_t start;  // where its "SQ:" field begins
  size_t text;   // where the fields after the "SQ:" field begin
  size_t end;    // just past its last byte
  int blocks;    // the block count of its "SQ:" field
};
// kPacFrameComplete with the frame filled; kPacFrameIncomplete while more
// bytes are needed; kPacFrameBad when the bytes cannot begin a request (no
// "SQ:" field, or a block count that is not 1 to 9999).
int pac_frame_request(const char* data, size_t length, PacFrame* frame);

// The daemon's reply to a request of the record's kind, filled from the
// record, in a zero-filled block of kPacBlockBuffer bytes. An
// authorization reply carries the record's group list as its group text
// ("Empty" when there is none, "Unknown" for a missing DN). Every reply
// fits its block: the user id and DN that the long forms echo are cut to
// the room the block leaves them, and when the groups do not all fit the
// reply carries none (message 82). Kinds outside the five known ones get
// the bad-request reply.
void pac_write_reply(const PacReply* reply, char* block);
// The reply to a request of an unknown kind (BM 9).
void pac_write_unknown_kind_reply(char* block);
// The reply while the daemon cannot serve (stopping, or a first block
// without "SQ:"), with the request's block count.
void pac_write_not_ready_reply(char* block, int blocks);

}  // extern "C"
