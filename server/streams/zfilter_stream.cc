// "ZfilterStream": gzip content coding of a response for a client that
// accepts it. The head is held back and the body compressed into request-pool
// buffers; at the end the head goes on with the length of the gzip body
// (10 header bytes, raw deflate data, 8 trailer bytes).
//
// The decision is taken once per response from the status, the client's
// Accept-Encoding (with its q-values), the response's own coding,
// Cache-Control no-transform, the configured content types and the
// user-agent rules. A body longer than ZFILTER_maxBody() is never held: with
// its length known it passes at once, and a body of unknown length is kept
// as it came until it passes the limit, then sent as it is.
#include "server/streams/zfilter_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "corvlib/accept.h"
#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/streams/stream_util.h"
#include "server/streams/zfilter.h"
#include "server/utils/engine_messages.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_HEAD;
constexpr int kInputBuffer = 32000;
constexpr int kOutputBuffer = 40000;
constexpr int kPiece = 1024;

// The gzip member header: magic, deflate, no flags, no time, no extra
// flags, operating system 3 (Unix).
constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};

enum Mode {
  kUndecided = 0,
  kCompressing = 1,  // the head is held, the body compressed
  kPassing = 2,      // everything passes as it comes
  kDropping = 3,     // the compressor failed and an error page was sent instead
};

struct Zfilter {
  HTRespStream base;
  int mode;
  int decided;
  int decision;      // 1 compress
  int keepInput;     // the body as it came is kept, so that it can still be sent
  HTRespHead* head;  // held while compressing
  int64_t inputLength;
  unsigned long crc;
  z_stream* zs;
  HTBlockList input;   // kept body
  HTBlockList output;  // compressed data
  LTHD* l;
};

Zfilter* zOf(HTRespStream* s) { return reinterpret_cast<Zfilter*>(s); }

voidpf poolAlloc(voidpf opaque, uInt items, uInt size) {
  return HTPool_alloc(static_cast<size_t>(items) * size, static_cast<LTHD*>(opaque));
}
void poolFree(voidpf, voidpf) {}

// The status number of a status line: "HTTP...", a blank, blanks, digits;
// -1 otherwise.
int statusCode(const char* line) {
  if (!line || strncmp(line, "HTTP", 4) != 0) return -1;
  const char* blank = strchr(line, ' ');
  if (!blank) return -1;
  while (*blank == ' ') ++blank;
  if (*blank < '0' || *blank > '9') return -1;
  int n = 0;
  while (*blank >= '0' && *blank <= '9' && n < 1000) n = n * 10 + (*blank++ - '0');
  return n;
}

// The client accepts gzip: gzip or x-gzip with a q-value above 0, or, when
// neither is named, "*" above 0.
bool acceptsGzip(HTRqstObj* request) {
  if (!request) return false;
  double named = -1;
  double any = -1;
  HTList* cur = request->encodings;
  while (void* o = HTList_nextObject(&cur)) {
    auto* item = static_cast<HTAcceptItem*>(o);
    if (!item->name) continue;
    if (strcasecmp(item->name, "gzip") == 0 || strcasecmp(item->name, "x-gzip") == 0) {
      named = std::max(named, item->q);
    } else if (strcmp(item->name, "*") == 0) {
      any = std::max(any, item->q);
    }
  }
  return named >= 0 ? named > 0 : any > 0;
}

// The user-agent classes of the built-in rules: 0 never compress, 1 only
// HTML, 2 by the configured rules.
int uaClass(const char* agent) {
  if (strstr(agent, "MSIE")) return 2;
  for (const char* p = strstr(agent, "Mozilla/4.0"); p; p = strstr(p + 1, "Mozilla/4.0")) {
    if (p[11] == '6' || p[11] == '7' || p[11] == '8') return 0;
  }
  if (strstr(agent, "Mozilla/4")) return 1;
  return 2;
}

bool anyMatches(const HTList* templates, const char* agent, LTHD* l) {
  HTList* cur = const_cast<HTList*>(templates);
  while (void* o = HTList_nextObject(&cur)) {
    if (HTTemplate_match(static_cast<HTTemplate*>(o), nullptr, agent, HT_MATCH_NOCASE, l)) return true;
  }
  return false;
}

bool hasAgentRules(const HTConfigData* cfg) {
  return cfg && (cfg->compression.htmlTxtOnlyAgents || cfg->compression.excludedAgents);
}

int notCompressing(Zfilter* z, const char* why) {
  HTTRACE(kTrace, "Zfilter..... not compressing: %s.\n", why);
  z->decision = 0;
  return 0;
}

}  // namespace

int ZFILTER_decide(HTRespStream* stream, HTRespHead* head) {
  Zfilter* z = zOf(stream);
  LTHD* l = z->l;
  if (!ZFILTER_isEnabled() || !head) return 0;
  if (statusCode(head->statusLine) != 200) {
    z->decided = 1;
    return notCompressing(z, "status not 200");
  }
  if (z->decided) return z->decision;
  z->decided = 1;
  HTRqstObj* request = HTStream_request(l);
  const HTConfigData* cfg = HTConfig_current(l);
  if (!request || !cfg) return notCompressing(z, "no request");
  if (request->method == HT_METHOD_HEAD) return notCompressing(z, "HEAD request");
  if (!acceptsGzip(request)) return notCompressing(z, "gzip not accepted");
  char* coding = HTRespHead_value(head, "Content-Encoding", l);
  if (coding && *coding && strcasecmp(coding, "identity") != 0) return notCompressing(z, "already encoded");
  char* cc = HTRespHead_value(head, "Cache-Control", l);
  if (cc && HTStr_caseFind(cc, "no-transform")) return notCompressing(z, "no-transform");
  char* length = HTRespHead_value(head, "Content-Length", l);
  if (length) {
    char* end = nullptr;
    long long n = strtoll(length, &end, 10);
    if (end == length || *end || n < 0 || n > ZFILTER_maxBody()) return notCompressing(z, "body too long");
  }
  char* type = HTRespHead_value(head, "Content-Type", l);
  if (!type) return notCompressing(z, "no content type");
  bool typeListed = false;
  HTList* cur = cfg->compression.contentTypes;
  while (void* o = HTList_nextObject(&cur)) {
    if (HTStr_caseFind(type, static_cast<const char*>(o))) {
      typeListed = true;
      break;
    }
  }
  if (!typeListed) return notCompressing(z, "content type not listed");
  const char* agent = l->HTUserAgent;
  if (agent && *agent) {
    bool html = HTStr_caseFind(type, "text/html") != nullptr;
    int cls = uaClass(agent);
    if (cls == 0) return notCompressing(z, "user agent never gets it");
    if (cls == 1 && !html) return notCompressing(z, "user agent gets only HTML");
    if (cls == 2 && !html && anyMatches(cfg->compression.htmlTxtOnlyAgents, agent, l)) {
      return notCompressing(z, "user agent gets only HTML");
    }
    if (anyMatches(cfg->compression.excludedAgents, agent, l)) return notCompressing(z, "user agent excluded");
  }
  z->decision = 1;
  return 1;
}

namespace {

int64_t outputLength(const Zfilter* z) {
  int64_t n = z->output.used;
  for (const HTStreamBlock* b = z->output.first; b; b = b->next) n += b->length;
  return n;
}

// The compressor's output buffer is full (or missing): it joins the output
// list and a new one is given.
void newOutput(Zfilter* z) {
  z->output.used = z->output.capacity - static_cast<int>(z->zs->avail_out);
  HTBlockList_seal(&z->output, z->l);
  z->output.buffer = static_cast<char*>(HTPool_alloc(kOutputBuffer, z->l));
  z->output.capacity = kOutputBuffer;
  z->output.used = 0;
  z->zs->next_out = reinterpret_cast<Bytef*>(z->output.buffer);
  z->zs->avail_out = kOutputBuffer;
}

// Runs the compressor over what it was given: true when the input is
// consumed (flush Z_NO_FLUSH) or the stream is finished (Z_FINISH).
bool compress(Zfilter* z, int flush) {
  for (;;) {
    if (z->zs->avail_out == 0) newOutput(z);
    int rc = ZFILTER_deflate(z->zs, flush);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z->zs->avail_out == 0) continue;
    if (rc == Z_BUF_ERROR && flush == Z_NO_FLUSH && z->zs->avail_in == 0) break;
    if (rc != Z_OK) {
      HTTRACE(kTrace, "Zfilter..... deflate failed (%d).\n", rc);
      return false;
    }
    if (flush == Z_NO_FLUSH && z->zs->avail_in == 0 && z->zs->avail_out > 0) break;
  }
  z->output.used = z->output.capacity - static_cast<int>(z->zs->avail_out);
  return true;
}

void endCompressor(Zfilter* z) {
  if (z->zs) ZFILTER_deflateEnd(z->zs);
  z->zs = nullptr;
}

// The compressed body cannot be completed. What came is sent as it came
// when it was kept; otherwise (nothing was sent yet: the head is held) the
// client gets an error page in place of the response, and the rest of the
// body is dropped.
void giveUp(Zfilter* z, const char* rest, int restLength) {
  LTHD* l = z->l;
  endCompressor(z);
  HTBlockList_forget(&z->output);
  HTRespHead* head = z->head;
  z->head = nullptr;
  if (z->keepInput) {
    HTTRACE(kTrace, "Zfilter..... sending the body uncompressed.\n");
    z->mode = kPassing;
    HTLib_streamStep(z->base.target, head, l);
    HTBlockList_send(&z->input, z->base.target, l);
    if (restLength > 0) HTRespStream_putBlock(z->base.target, rest, restLength);
    return;
  }
  z->mode = kDropping;
  HTTRACE(kTrace, "Zfilter..... compression failed; answering 500.\n");
  HTStream_replaceByError(z->base.target, 500, HTMsg(HT_MSG_COMPRESSION_FAILED), l);
}

// Vary gains the names the decision depended on, after those already there.
void addVary(HTRespHead* head, const HTConfigData* cfg, LTHD* l) {
  char* vary = HTRespHead_value(head, "Vary", l);
  std::string value = vary ? vary : "";
  if (value == "*") return;
  for (const char* name : {"Accept-Encoding", "User-Agent"}) {
    if (strcmp(name, "User-Agent") == 0 && !hasAgentRules(cfg)) continue;
    if (HTStr_caseFind(value.c_str(), name)) continue;
    if (!value.empty()) value += ", ";
    value += name;
  }
  HTRespHead_set(head, "Vary", value.c_str(), l);
}

// Vary and ETag of the compressed form.
void markCompressed(Zfilter* z) {
  LTHD* l = z->l;
  HTRespHead* head = z->head;
  addVary(head, HTConfig_current(l), l);
  // The gzip form is another representation than the one the tag names.
  char* tag = HTRespHead_value(head, "ETag", l);
  if (tag && *tag && strncmp(tag, "W/", 2) != 0) HTRespHead_set(head, "ETag", HTPool_concat(l, "W/", tag, nullptr), l);
}

// The head of the compressed response.
void compressedHead(Zfilter* z, int64_t total) {
  LTHD* l = z->l;
  HTRespHead* head = z->head;
  char text[32];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(total));
  HTRespHead_set(head, "Content-Length", text, l);
  HTRespHead_set(head, "Content-Encoding", "gzip", l);
  markCompressed(z);
  l->HTOut.content_length = total;
}

void putPieces(HTRespStream* target, const char* data, int length) {
  for (int at = 0; at < length; at += kPiece) HTRespStream_putBlock(target, data + at, std::min(kPiece, length - at));
}

bool setUp(Zfilter* z) {
  LTHD* l = z->l;
  z->zs = static_cast<z_stream*>(HTPool_calloc(1, sizeof(z_stream), l));
  z->zs->zalloc = poolAlloc;
  z->zs->zfree = poolFree;
  z->zs->opaque = l;
  z->zs->data_type = Z_UNKNOWN;
  if (ZFILTER_deflateInit(z->zs) != Z_OK) {
    z->zs = nullptr;
    return false;
  }
  z->output = HTBlockList{};
  newOutput(z);
  z->crc = ZFILTER_crc32(0, nullptr, 0);
  return true;
}

int zHeaders(HTRespStream* s, HTRespHead* head) {
  Zfilter* z = zOf(s);
  LTHD* l = z->l;
  if (z->mode != kUndecided || !head || (head->status >= 100 && head->status <= 199)) {
    if (z->mode == kDropping) return HT_STREAM_OK;
    return HTLib_streamStep(s->target, head, l);
  }
  if (head->status == 304 && z->decided && z->decision) {
    // A 304 in place of a response that would have been compressed: it
    // carries the compressed form's validators.
    z->mode = kPassing;
    z->head = head;
    markCompressed(z);
    z->head = nullptr;
    return HTLib_streamStep(s->target, head, l);
  }
  // A body still in transfer coding cannot be compressed.
  if (ZFILTER_decide(s, head) && !HTRespHead_find(head, "Transfer-Encoding") && setUp(z)) {
    z->mode = kCompressing;
    z->head = head;
    z->keepInput = ZFILTER_recoverMode() || !HTRespHead_find(head, "Content-Length");
    HTTRACE(kTrace, "Zfilter..... compressing the response.\n");
    return HT_HEAD_HELD;
  }
  z->mode = kPassing;
  return HTLib_streamStep(s->target, head, l);
}

int zBlock(HTRespStream* s, const char* data, int length) {
  Zfilter* z = zOf(s);
  if (length <= 0 || !data) return HT_STREAM_OK;
  if (z->mode == kDropping) return HT_STREAM_OK;
  if (z->mode != kCompressing) return HTRespStream_putBlock(s->target, data, length);
  if (z->inputLength + length > ZFILTER_maxBody()) {
    HTTRACE(kTrace, "Zfilter..... body longer than %lld bytes.\n", static_cast<long long>(ZFILTER_maxBody()));
    giveUp(z, data, length);
    return HT_STREAM_OK;
  }
  z->crc = ZFILTER_crc32(z->crc, reinterpret_cast<const unsigned char*>(data), static_cast<unsigned>(length));
  z->zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z->zs->avail_in = static_cast<uInt>(length);
  if (!compress(z, Z_NO_FLUSH)) {
    giveUp(z, data, length);
    return HT_STREAM_OK;
  }
  if (z->keepInput) HTBlockList_add(&z->input, data, length, kInputBuffer, z->l);
  z->inputLength += length;
  return HT_STREAM_OK;
}

int zCharacter(HTRespStream* s, int c) {
  char b = static_cast<char>(c);
  return zBlock(s, &b, 1);
}

int zString(HTRespStream* s, const char* text) {
  return text ? zBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

int zFree(HTRespStream* s) {
  Zfilter* z = zOf(s);
  LTHD* l = z->l;
  if (z->mode == kCompressing) {
    z->zs->next_in = nullptr;
    z->zs->avail_in = 0;
    if (!compress(z, Z_FINISH)) {
      giveUp(z, nullptr, 0);
    } else {
      HTBlockList_seal(&z->output, l);
      int64_t total = sizeof kGzipHeader + outputLength(z) + 8;
      compressedHead(z, total);
      HTRespStream* target = s->target;
      HTLib_streamStep(target, z->head, l);
      HTRespStream_putBlock(target, reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
      for (HTStreamBlock* b = z->output.first; b; b = b->next) putPieces(target, b->data, b->length);
      unsigned char trailer[8];
      uint32_t crc = static_cast<uint32_t>(z->crc);
      uint32_t size = static_cast<uint32_t>(z->inputLength);
      for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(size >> (8 * i));
      }
      HTRespStream_putBlock(target, reinterpret_cast<const char*>(trailer), sizeof trailer);
      HTTRACE(kTrace, "Zfilter..... %lld bytes sent as %lld.\n", static_cast<long long>(z->inputLength),
              static_cast<long long>(total));
      endCompressor(z);
      HTBlockList_forget(&z->output);
      HTBlockList_forget(&z->input);
      z->mode = kPassing;
    }
  }
  // The error reply in place of the response has ended the chain below.
  if (z->mode == kDropping) return HT_STREAM_OK;
  return HTRespStream_free(s->target);
}

int zAbort(HTRespStream* s) {
  Zfilter* z = zOf(s);
  endCompressor(z);
  if (z->mode == kDropping) return HT_STREAM_OK;
  if (z->mode == kCompressing && HTStream_originBrokeOff(z->l)) {
    // The origin ended short of its length while the head is held: the
    // client gets the error page of a broken body instead of nothing.
    HTTRACE(kTrace, "Zfilter..... origin broke off in the body; answering 500.\n");
    z->head = nullptr;
    HTBlockList_forget(&z->input);
    HTBlockList_forget(&z->output);
    z->mode = kDropping;
    z->l->HTErrorInfo = HT_ERRINFO_UNCHUNK_ERROR;
    HTStream_replaceByError(s->target, 500, HTMsg(HT_MSG_UNCHUNK_ERROR), z->l);
    return HT_STREAM_OK;
  }
  z->mode = kPassing;
  return HTRespStream_abort(s->target);
}

int zMessage(HTRespStream* s, int code, void* arg) {
  Zfilter* z = zOf(s);
  switch (code) {
    case HTMSG_IDENTIFY:
      if (arg) *static_cast<int*>(arg) = 0;
      return HT_STREAM_OK;
    case HTMSG_FILTER_PRESENT:
      if (z->mode == kUndecided) {
        z->decided = 1;
        notCompressing(z, "a filter changes the body");
      }
      return HT_STREAM_OK;
    case HTMSG_COMPRESS_QUERY: {
      auto* q = static_cast<HTCompressQuery*>(arg);
      if (q && z->mode == kUndecided && ZFILTER_decide(s, q->head)) q->answer = 1;
      return HT_STREAM_OK;
    }
    case HTMSG_RANGE_ENABLED:
    case HTMSG_INRANGE:
      // The body is compressed as a whole: every block must come, so the
      // reader may skip nothing.
      if (z->mode == kPassing) break;
      if (code == HTMSG_INRANGE && arg) *static_cast<int*>(arg) = 1;
      return HT_STREAM_OK;
    case HTMSG_ERROR:
      // An error page follows: what is held goes, the page passes.
      if (z->mode == kCompressing || z->mode == kDropping) {
        endCompressor(z);
        z->head = nullptr;
        HTBlockList_forget(&z->input);
        HTBlockList_forget(&z->output);
      }
      z->mode = kPassing;
      break;
    default: break;
  }
  if (HTStream_isLocalMessage(code)) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

const HTRespStreamClass kZfilterClass = {
    .name = "ZfilterStream",
    .free = zFree,
    .abort = zAbort,
    .put_character = zCharacter,
    .put_string = zString,
    .put_block = zBlock,
    .query = HTRespStream_defaultQuery,
    .message = zMessage,
    .put_headers = zHeaders,
};

}  // namespace

HTRespStream* ZfilterStream_new(HTRespStream* target, LTHD* lthd) {
  auto* z = static_cast<Zfilter*>(HTPool_calloc(1, sizeof(Zfilter), lthd));
  z->base.cls = &kZfilterClass;
  z->base.target = target;
  z->l = lthd;
  return &z->base;
}
