// The pac message: request and reply texts, the value encoding and the parser.
#include "plugins/pacauth/pac/pac_protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"

namespace {

// Builds, frames, parses and answers the tagged text messages; the one state shared between calls
// is the atomic counter that numbers sent requests. A request is composed in whole blocks with its
// block count in front. pac_frame_request finds a request's bounds and the offset past that count,
// where the text starts with BM as pac_parse_message requires. The parser classifies the fields,
// decodes text values in place and fills a PacReply, from which pac_write_reply can compose a
// one-block answer. A record's owned copies must go through pac_reply_free before it is parsed
// into again.
constexpr int32_t kCounterLimit = 2000000000;
std::atomic<int32_t> g_clientCounter{0};

// Bytes that travel encoded in text values.
bool special(char c) { return c == '%' || c == '|' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// NULL gives an empty value. Because "%" is itself encoded, a literal "%7C" travels as "%257C" and
// decodes back to "%7C", not to "|".
std::string encoded(const char* value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = value ? value : ""; *p; ++p) {
    if (special(*p)) {
      out.push_back('%');
      out.push_back(kHex[static_cast<unsigned char>(*p) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(*p) & 15]);
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// The encoded value, cut so that it takes at most `room` characters.
std::string encodedWithin(const char* value, size_t room) {
  std::string out;
  for (const char* p = value ? value : ""; *p; ++p) {
    char one[2] = {*p, 0};
    std::string piece = encoded(one);
    // Whole pieces are added or none, so the cut cannot split a "%XX". With room 4, "ab|c" gives
    // "ab": the "|" needs three characters and only two are left.
    if (out.size() + piece.size() > room) break;
    out += piece;
  }
  return out;
}

// Base 10 is fixed, so the zero padding of "000120" does not make it octal. Text without digits
// gives 0.
int32_t decimal(const char* v) { return static_cast<int32_t>(strtol(v, nullptr, 10)); }
// Read as unsigned, so all 32 bits survive: a debug level of -1 is written as "ffffffff" and comes
// back as -1.
int32_t hexadecimal(const char* v) { return static_cast<int32_t>(strtoul(v, nullptr, 16)); }

// The next field of the text, cut at "|", TAB or LF; NULL when none is left.
char* nextField(char* text, char** save) { return strtok_r(text, "|\t\n", save); }

// The two letters of a field with a colon after them, as one number.
int letters(const char* field) {
  // The length test comes before field[2] is read. The result 0 cannot collide with a real tag,
  // since each of those has two nonzero letters.
  if (!field || strlen(field) < 3 || field[2] != ':') return 0;
  return (static_cast<unsigned char>(field[0]) << 8) | static_cast<unsigned char>(field[1]);
}
// Packs a tag literal the way letters() packs a field, "BM" giving 0x424D. Being constexpr, it can
// serve as a case label, and a tag listed twice in one switch would not compile.
constexpr int tag(const char (&t)[3]) {
  return (static_cast<unsigned char>(t[0]) << 8) | static_cast<unsigned char>(t[1]);
}

// Replaces whatever s held, so it has to come before anything is appended. The format must consume
// exactly one int, because callers differ in writing GS as decimal or hexadecimal. An
// authorization reply with status 1 starts "BM:05|GS:0001|MJ:02|MN:41|MC:A|", 31 characters.
void versionHead(std::string& s, const char* gsFormat, int kind, int gs) {
  char head[96];
  snprintf(head, sizeof head, "BM:%02d|GS:", kind);
  s = head;
  snprintf(head, sizeof head, gsFormat, gs);
  s += head;
  snprintf(head, sizeof head, "|MJ:%02d|MN:%02d|MC:%c|", kPacMajor, kPacMinor, kPacVersionLetter);
  s += head;
}

// The buffer is one byte longer than the block, so the text stays zero-terminated even when all
// 512 bytes are copied.
void putBlock(char* block, const std::string& text) {
  memset(block, 0, kPacBlockBuffer);
  memcpy(block, text.data(), std::min<size_t>(text.size(), kPacBlockSize));
}

// The group text of the first `count` groups of the list, encoded.
std::string groupText(const PacReply* r, int count) {
  std::string text;
  int n = 0;
  // The list head carries no group itself; the walk starts at its next node. Two groups "a" and
  // "b" give "GL:a|GL:b" without a closing bar, which the caller's "|EM:06|" supplies.
  for (const PacListNode* node = r->groups.next; node && n < count; node = node->next, ++n) {
    if (n) text += "|";
    text += "GL:" + encoded(static_cast<const char*>(node->data));
  }
  return text.empty() ? "Empty" : text;
}

// The debug level selects the layout: 0 has the groups alone, 1 to 7 add status fields in steps,
// and everything else, negative levels included, takes the longest form. uid, dn and groups must
// arrive already encoded, since they are inserted as they are. Only levels 4 to 7 and the longest
// form use uid, and only the longest uses dn.
std::string authorizationReply(const PacReply* r, const std::string& uid, const std::string& dn,
                               const std::string& groups) {
  std::string s;
  versionHead(s, "%04x", r->kind, r->generalStatus);
  char buf[256];
  int dl = r->debugLevel;
  unsigned ps = static_cast<unsigned>(r->policyStatus);
  if (dl == 0) {
    s += groups;
  } else if (dl == 1) {
    snprintf(buf, sizeof buf, "DL:%02x|QC:", dl);
    s += buf + groups;
  } else if (dl == 2 || dl == 3) {
    // PS holds the status and the index with nothing between them: status 0x35 and index 2 give
    // "PS:003502".
    snprintf(buf, sizeof buf, "DL:%02x|CC:%02d|CS:%04x|PC:%02d|PS:%04x%02d|QC:", dl, r->credCheck,
             static_cast<unsigned>(r->credStatus), r->policyCheck, ps, r->policyIndex);
    s += buf + groups;
  } else if (dl >= 4 && dl <= 7) {
    snprintf(buf, sizeof buf, "DL:%02x|CC:%02x|CS:%04x|CD:%02d|PC:%02x|PS:%04x%02d|PD:%02d|RS:%04x|UI:", dl,
             static_cast<unsigned>(r->credCheck), static_cast<unsigned>(r->credStatus), r->credCacheHit,
             static_cast<unsigned>(r->policyCheck), ps, r->policyIndex, r->policyCacheHit,
             static_cast<unsigned>(r->directoryResult));
    s += buf + uid + "|QC:" + groups;
  } else {
    snprintf(buf, sizeof buf,
             "DL:%02x|CM:%08x|CT:%08x|SM:%08x|ST:%08x|CC:%02x|CS:%04x|CD:%02d|PC:%02x|PS:%04x%02d|PD:%02x|RS:%04x|UI:",
             static_cast<unsigned>(dl), static_cast<unsigned>(r->clientCounter), static_cast<unsigned>(r->clientThread),
             static_cast<unsigned>(r->serverCounter), static_cast<unsigned>(r->serverThread),
             static_cast<unsigned>(r->credCheck), static_cast<unsigned>(r->credStatus), r->credCacheHit,
             static_cast<unsigned>(r->policyCheck), ps, r->policyIndex, static_cast<unsigned>(r->policyCacheHit),
             static_cast<unsigned>(r->directoryResult));
    s += buf + uid + "|DN:" + dn + "|QC:" + groups;
  }
  s += "|EM:06|";
  return s;
}

}  // namespace

extern "C" {

int pac_tag_common(const char* field) {
  switch (letters(field)) {
    case tag("BM"): return kPacTagBM;
    case tag("MJ"): return kPacTagMJ;
    case tag("MN"): return kPacTagMN;
    case tag("MC"): return kPacTagMC;
    case tag("DL"): return kPacTagDL;
    case tag("CM"): return kPacTagCM;
    case tag("CT"): return kPacTagCT;
    case tag("SM"): return kPacTagSM;
    case tag("ST"): return kPacTagST;
    case tag("GS"): return kPacTagGS;
    case tag("EM"): return kPacTagEM;
    default: return kPacTagUnknown;
  }
}

int pac_tag_auth(const char* field, int /*previous*/) {
  if (int common = pac_tag_common(field)) return common;
  switch (letters(field)) {
    case tag("RC"): return kPacTagRC;
    case tag("DN"): return kPacTagDN;
    case tag("UI"): return kPacTagUI;
    case tag("PW"): return kPacTagPW;
    case tag("IP"): return kPacTagIP;
    case tag("HN"): return kPacTagHN;
    case tag("CC"): return kPacTagCC;
    case tag("CS"): return kPacTagCS;
    case tag("CD"): return kPacTagCD;
    case tag("PC"): return kPacTagPC;
    case tag("PS"): return kPacTagPS;
    case tag("PD"): return kPacTagPD;
    case tag("RS"): return kPacTagRS;
    case tag("UR"): return kPacTagUR;
    case tag("QC"): return kPacTagQC;
    case tag("GL"): return kPacTagGL;
    default: return kPacTagUnknown;
  }
}

int pac_tag_stats(const char* field, int previous) {
  int common = pac_tag_common(field);
  // The version and the statistics minimum share the letters MN, so only the preceding field tells
  // them apart. This test must run before the common result is returned, or the minimum would
  // overwrite the version.
  if (common == kPacTagMN && previous == kPacTagCP) return kPacTagMinimum;
  if (common) return common;
  switch (letters(field)) {
    case tag("CY"): return kPacTagCY;
    case tag("EN"): return kPacTagEN;
    case tag("MX"): return kPacTagMX;
    case tag("EX"): return kPacTagEX;
    case tag("LA"): return kPacTagLA;
    case tag("CR"): return kPacTagCR;
    case tag("CP"): return kPacTagCP;
    case tag("CS"): return kPacTagStatsCS;
    default: return kPacTagUnknown;
  }
}

char* pac_encode_value(const char* value) { return PAC_STRDUP(encoded(value).c_str()); }

// Works in place because a decoded value is never longer than its encoded form, so the write
// position cannot overtake the read position. On failure the text is left partly rewritten and
// should not be used.
int pac_decode_value(char* value) {
  if (!value) return 0;
  char* out = value;
  for (char* p = value; *p; ++p) {
    if (*p != '%') {
      *out++ = *p;
      continue;
    }
    int hi = hexDigit(p[1]);
    // The second digit is read only when the first is valid, so a value ending in "%" is not read
    // past its terminator.
    int lo = hi < 0 ? -1 : hexDigit(p[2]);
    // "%00" is refused because a zero byte would silently end the value early.
    if (lo < 0 || (hi == 0 && lo == 0)) return 1;
    *out++ = static_cast<char>(hi * 16 + lo);
    p += 2;
  }
  *out = '\0';
  return 0;
}

// A NULL group is stored as an empty one. Once pushed, the node owns the copy, and pac_reply_free
// releases both.
int pac_reply_add_group(PacReply* reply, const char* group) {
  char* copy = PAC_STRDUP(group ? group : "");
  PacListNode* node = copy ? pac_list_new_node(nullptr, copy) : nullptr;
  if (!node) {
    if (copy) PAC_FREE(copy);
    pac_msg(1, 56);
    return 56;
  }
  pac_list_push(&reply->groups, node);
  // Counts the characters of the decoded groups only, without "GL:" or separators: "ab" and "cde"
  // add up to 5.
  reply->groupTotal += static_cast<int32_t>(strlen(copy));
  return 0;
}

void pac_reply_free(PacReply* reply) {
  if (!reply) return;
  if (reply->uid) PAC_FREE(reply->uid);
  if (reply->dn) PAC_FREE(reply->dn);
  // Cleared so that a second call does not free the same copies again.
  reply->uid = reply->dn = nullptr;
  while (PacListNode* node = pac_list_take_first(&reply->groups)) {
    if (node->data) PAC_FREE(node->data);
    // The data is freed for every node, but the node itself only when its origin says that it came
    // from the heap.
    if (node->origin == kPacNodeFromHeap) free(node);
  }
  reply->groupTotal = 0;
}

int pac_parse_message(char* text, PacReply* r) {
  // Overwrites the pointers of an earlier parse without freeing them, so a reused record needs
  // pac_reply_free first.
  memset(r, 0, sizeof *r);
  char* save = nullptr;
  char* field = text ? nextField(text, &save) : nullptr;
  // NULL or empty text yields no field, which the classifier reports as tag 0, so it ends here as
  // well.
  if (pac_tag_common(field) != kPacTagBM) {
    r->generalStatus = kPacUnparsable;
    return 1;
  }
  r->kind = decimal(field + 3);
  // Fixed by the first BM field for the whole parse, because it decides which classifier reads the
  // remaining fields.
  const bool stats = r->kind == kPacStatistics;
  bool statusRead = false;
  // A fault before the GS field marks the whole message unparsable.
  auto fail = [&]() {
    if (!stats && !statusRead) r->generalStatus = kPacUnparsable;
    return 1;
  };
  int previous = kPacTagBM;
  // strtok_r skips runs of separators, so "||" produces no empty field. The field is already cut
  // off when its value is decoded, so a decoded "|" cannot split it again.
  while ((field = nextField(nullptr, &save))) {
    int t = stats ? pac_tag_stats(field, previous) : pac_tag_auth(field, previous);
    char* v = field + 3;
    switch (t) {
      case kPacTagUnknown:
        // The DL 0 reply names an empty group list as a bare field.
        if (!stats && strcmp(field, "Empty") == 0) {
          r->groupText = field + 5;
          break;
        }
        return fail();
      // Success needs the EM field; whatever follows it in the text is not looked at.
      case kPacTagEM: return 0;
      case kPacTagBM: r->kind = decimal(v); break;
      case kPacTagMJ: r->major = hexadecimal(v); break;
      case kPacTagMN: r->minor = hexadecimal(v); break;
      case kPacTagMC: r->versionLetter = v[0]; break;
      case kPacTagDL: r->debugLevel = hexadecimal(v); break;
      case kPacTagCM:
        if (!stats) r->clientCounter = hexadecimal(v);
        break;
      case kPacTagCT:
        if (!stats) r->clientThread = hexadecimal(v);
        break;
      case kPacTagGS:
        r->generalStatus = hexadecimal(v);
        statusRead = true;
        break;
      case kPacTagUI:
        if (pac_decode_value(v)) return fail();
        // A repeated UI field replaces the earlier copy, which would otherwise leak.
        if (r->uid) PAC_FREE(r->uid);
        r->uid = PAC_STRDUP(v);
        if (!r->uid) return fail();
        break;
      case kPacTagPW:
      case kPacTagIP:
      case kPacTagHN:
      case kPacTagUR: {
        if (pac_decode_value(v)) return fail();
        char** slot = t == kPacTagPW   ? &r->password
                      : t == kPacTagIP ? &r->clientAddress
                      : t == kPacTagHN ? &r->clientHost
                                       : &r->url;
        *slot = v;
        break;
      }
      case kPacTagDN:
        // The value is checked but not stored: a malformed DN fails the parse, while a good one
        // leaves r->dn untouched.
        if (pac_decode_value(v)) return fail();
        break;
      case kPacTagGL:
        if (pac_decode_value(v)) return fail();
        r->groupText = v;
        pac_reply_add_group(r, v);
        break;
      case kPacTagCC: r->credCheck = hexadecimal(v); break;
      case kPacTagCS: r->credStatus = hexadecimal(v); break;
      case kPacTagCD: r->credCacheHit = hexadecimal(v); break;
      case kPacTagPC: r->policyCheck = hexadecimal(v); break;
      case kPacTagPS: r->policyStatus = hexadecimal(v); break;
      case kPacTagPD: r->policyCacheHit = hexadecimal(v); break;
      case kPacTagRS: r->directoryResult = hexadecimal(v); break;
      case kPacTagQC: r->groupRequest = hexadecimal(v); break;
      case kPacTagCY: r->cacheSelector = decimal(v); break;
      case kPacTagEN: r->enabled = decimal(v); break;
      case kPacTagMinimum: r->minimum = decimal(v); break;
      case kPacTagMX: r->maximum = decimal(v); break;
      case kPacTagEX: r->lifetime = decimal(v); break;
      case kPacTagLA: r->lastChange = decimal(v); break;
      case kPacTagCR: r->entries = decimal(v); break;
      case kPacTagCP: r->chains = decimal(v); break;
      case kPacTagStatsCS: r->statsStatus = decimal(v); break;
      default: break;  // RC, SM, ST: recognised, not kept
    }
    // Needed by pac_tag_stats, which recognises the statistics minimum by the CP before it.
    previous = t;
  }
  if (!stats) r->generalStatus = kPacUnparsable;
  return 1;
}

int32_t pac_client_counter(void) { return g_clientCounter.load(); }

int pacauth_build_auth_request(int debug_level, const char* uid, const char* password, const char* address,
                               const char* host, int qc, const char* url, int for_sending, char** text, int* size,
                               int* blocks) {
  *text = nullptr;
  *size = *blocks = 0;
  int32_t counter = g_clientCounter.load();
  if (for_sending) {
    int32_t next;
    do {
      // After 2000000000 the count restarts at 0. A failed exchange reloads counter with the
      // current value, so next is worked out afresh and concurrent senders do not take the same
      // step twice.
      next = counter >= kCounterLimit ? 0 : counter + 1;
    } while (!g_clientCounter.compare_exchange_weak(counter, next));
    // The number is used up from here on, even when the size check or the allocation below fails.
    counter = next;
  }
  char head[160];
  if (debug_level < 0 || debug_level > 8) {
    snprintf(head, sizeof head, "BM:%02d|MJ:%02d|MN:%02d|MC:%c|DL:%02x|CM:%08x|CT:%08x|SM:%08x|ST:%08x", kPacAuthorize,
             kPacMajor, kPacMinor, kPacVersionLetter, static_cast<unsigned>(debug_level),
             static_cast<unsigned>(counter), pac_thread_id(), 0u, 0u);
  } else {
    snprintf(head, sizeof head, "BM:%02d|MJ:%02d|MN:%02d|MC:%c|DL:%02x", kPacAuthorize, kPacMajor, kPacMinor,
             kPacVersionLetter, static_cast<unsigned>(debug_level));
  }
  // Every text value is encoded before its length is taken, since encoding can triple it.
  std::string u = encoded(uid), p = for_sending ? encoded(password) : "xxxx", a = encoded(address), h = encoded(host),
              l = encoded(url);
  size_t total = strlen(head) + u.size() + p.size() + a.size() + h.size() + l.size();
  // The 76 covers the tags, separators, SQ, QC and EM fields, which total already leaves out.
  // Adding one after the division keeps room for the terminator: a total of 435 gives 511 / 512 +
  // 1 = 1 block, and 436 gives 2.
  size_t count = (total + 76) / kPacBlockSize + 1;
  if (count > kPacMaxBlocks) {
    pac_msg(1, 56);
    return 56;
  }
  size_t bytes = count * kPacBlockSize;
  char* buffer = static_cast<char*>(PAC_CALLOC(1, bytes));
  if (!buffer) {
    pac_msg(1, 56);
    return 56;
  }
  snprintf(buffer, bytes, "SQ:%04d|%s|UI:%s|PW:%s|IP:%s|HN:%s|QC:%02d|UR:%s|EM:00|", static_cast<int>(count), head,
           u.c_str(), p.c_str(), a.c_str(), h.c_str(), qc, l.c_str());
  *text = buffer;
  *size = static_cast<int>(bytes);
  *blocks = static_cast<int>(count);
  return 0;
}

void pac_write_request(char* block, int kind, int cache_selector) {
  memset(block, 0, kPacBlockBuffer);
  if (kind == kPacStatistics) {
    snprintf(block, kPacBlockBuffer, "SQ:0001|BM:%02d|MJ:%02d|MN:%02d|MC:%c|CY:%02d|EM:00|", kind, kPacMajor, kPacMinor,
             kPacVersionLetter, cache_selector);
  } else {
    snprintf(block, kPacBlockBuffer, "SQ:0001|BM:%02d|MJ:%02d|MN:%02d|MC:%c|EM:00|", kind, kPacMajor, kPacMinor,
             kPacVersionLetter);
  }
}

size_t pac_message_end(const char* data, size_t length) {
  for (size_t i = 0; i + 7 <= length; ++i) {
    // The two characters of the EM value are not checked. Encoded values contain no "|", so this
    // pattern cannot occur inside one.
    if (data[i] == '|' && data[i + 1] == 'E' && data[i + 2] == 'M' && data[i + 3] == ':' && data[i + 6] == '|') {
      return i + 7;
    }
  }
  return 0;
}

int pac_frame_request(const char* data, size_t length, PacFrame* frame) {
  static const char kSq[] = "SQ:";
  constexpr size_t kLongestSqField = 16;
  *frame = PacFrame{};
  size_t i = 0;
  while (i < length && data[i] == '\0') ++i;
  frame->start = i;
  if (i == length) return kPacFrameIncomplete;
  // Compares only the bytes that have arrived, so "SQ" alone is still incomplete while "SX" is
  // refused at once.
  for (size_t k = 0; k < 3 && i + k < length; ++k) {
    if (data[i + k] != kSq[k]) return kPacFrameBad;
  }
  size_t bar = i;
  while (bar < length && bar - i < kLongestSqField && data[bar] != '|') ++bar;
  // Running out of bytes means the bar may still come; stopping at 16 characters without one means
  // it will not be a valid count.
  if (bar == length) return kPacFrameIncomplete;
  if (data[bar] != '|') return kPacFrameBad;
  // Cannot wrap below zero: the three bytes of "SQ:" matched and none is a bar, so bar is at least
  // i + 3.
  size_t digits = bar - i - 3;
  if (digits < 1 || digits > 4) return kPacFrameBad;
  int blocks = 0;
  for (size_t k = i + 3; k < bar; ++k) {
    if (data[k] < '0' || data[k] > '9') return kPacFrameBad;
    blocks = blocks * 10 + (data[k] - '0');
  }
  if (blocks < 1) return kPacFrameBad;
  frame->blocks = blocks;
  frame->text = bar + 1;
  size_t limit = i + static_cast<size_t>(blocks) * kPacBlockSize;
  size_t available = std::min(length, limit);
  // The search starts at the bar that closes the SQ field, since that bar may also be the one in
  // front of EM. It stops at the announced blocks so that it cannot find the EM of the next
  // request.
  if (size_t end = pac_message_end(data + bar, available - bar)) {
    frame->end = bar + end;
    return kPacFrameComplete;
  }
  // All announced blocks are here without an EM field, so the frame closes at the limit and the
  // parser is left to report the fault.
  if (length >= limit) {
    frame->end = limit;
    return kPacFrameComplete;
  }
  return kPacFrameIncomplete;
}

void pac_write_reply(const PacReply* r, char* block) {
  std::string s;
  char buf[256];
  switch (r->kind) {
    case kPacClose:
    case kPacPing:
    case kPacReconfigure: {
      int gs = r->kind == kPacReconfigure ? r->generalStatus : kPacGranted;
      int em = r->kind == kPacClose ? 12 : r->kind == kPacPing ? 2 : 6;
      versionHead(s, "%04d", r->kind, gs);
      snprintf(buf, sizeof buf, "EM:%02d|", em);
      s += buf;
      break;
    }
    case kPacStatistics:
      versionHead(s, "%04x", r->kind, r->generalStatus);
      // MN has to follow CP directly, because pac_tag_stats takes it for the version anywhere
      // else.
      snprintf(buf, sizeof buf, "EN:%02d|CR:%06d|CP:%06d|MN:%06d|MX:%06d|EX:%06d|EM:%02d|", r->enabled, r->entries,
               r->chains, r->minimum, r->maximum, r->lifetime, 4);
      s += buf;
      break;
    case kPacAuthorize: {
      // The user id and DN that the long forms echo are cut to what the
      // block leaves them; the groups go in only when all of them fit.
      std::string bare = authorizationReply(r, "", "", "Empty");
      // Measured with empty user id and DN and the "Empty" group text, so the fallback below is
      // sure to fit. In the longest form, with values that fit their printed widths, bare is 158
      // characters and 511 - 158 = 353 remain; the user id takes its share first and the DN gets
      // the rest.
      size_t room = bare.size() < kPacBlockSize - 1 ? kPacBlockSize - 1 - bare.size() : 0;
      std::string uid = encodedWithin(r->uid, room);
      room -= uid.size();
      std::string dn = encodedWithin(r->dn ? r->dn : "Unknown", room);
      int groups = 0;
      for (const PacListNode* n = r->groups.next; n; n = n->next) ++groups;
      s = authorizationReply(r, uid, dn, groupText(r, groups));
      // At most 511 characters are accepted, which leaves a zero byte inside the 512-byte block.
      if (s.size() >= kPacBlockSize) {
        pac_msg(1, 82, kPacGroupTextLimit);
        s = authorizationReply(r, uid, dn, "Empty");
      }
      break;
    }
    default: pac_write_unknown_kind_reply(block); return;
  }
  putBlock(block, s);
}

void pac_write_unknown_kind_reply(char* block) {
  memset(block, 0, kPacBlockBuffer);
  // Leads with an SQ field of count 0, unlike the replies that pac_write_reply composes itself,
  // which start with BM.
  snprintf(block, kPacBlockBuffer, "SQ:%04d|BM:%02d|GS:%02d|MJ:%02d|MN:%02d|MC:%c|EM:%02d|", 0, kPacUnknownKind, 0,
           kPacMajor, kPacMinor, kPacVersionLetter, 10);
}

void pac_write_not_ready_reply(char* block, int blocks) {
  memset(block, 0, kPacBlockBuffer);
  snprintf(block, kPacBlockBuffer, "SQ:%04d|BM:%02d|GS:%02d|MJ:%02d|MN:%02d|MC:%c|EM:%02d|", blocks, kPacAuthorize, 0,
           kPacMajor, kPacMinor, kPacVersionLetter, 6);
}

}  // extern "C"
