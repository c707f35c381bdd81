// PicsStream: the content filter's response stream.
#include "server/pics/pics_stream.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/pics/filter.h"
#include "server/pics/filter_decide.h"
#include "server/pics/filter_state.h"
#include "server/pics/label_lookup.h"
#include "server/pics/labels.h"
#include "server/utils/sthd.h"

namespace {

// Keeps a response back until it is known whether it may go out. picsHeaders stores the head and
// collects labels from its lines, picsBlock gathers body bytes, and decide settles the matter when
// the buffer is full or the stream is freed. The decision itself lies in the request's
// HTPicsState, which picsBlock asks again for each block, so after PASS data goes straight to the
// target and after FAIL it is dropped. The meta tag scanner at the end works on plain text and
// serves decide.
constexpr HTTraceComponent kTrace = HT_TRACE_PICS;

struct PicsStream {
  // Must stay the first member: picsOf turns the HTRespStream pointer back into the PicsStream by
  // a plain cast.
  HTRespStream base;
  // One byte more than is held, for the terminating null that decide writes at buffer[count] when
  // count is 8192.
  char buffer[HT_PICS_STREAM_HOLD + 1];
  int count;
  const char* url;
  HTRespHead* head;  // the response head while it is held
  LTHD* request;
  int html;      // the held response is HTML (by its media type)
  int decided;   // the decision has been made
  int replaced;  // the 403 reply went through the target: its free is not called again
};

PicsStream* picsOf(HTRespStream* s) { return reinterpret_cast<PicsStream*>(s); }

int decisionOf(PicsStream* p) {
  HTPicsState* s = HTPics_state(p->request);
  return s ? s->decision : HT_PICS_PASS;
}

bool isLocalMessage(int code) { return code >= 1 && code <= 64; }

}  // namespace

std::string HTPics_mediaType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

const char* caseFind(const char* text, const char* end, const char* word) {
  size_t n = strlen(word);
  // A match must lie wholly before end, which lets a caller stop the search at "</head>" though
  // the text goes on.
  for (const char* at = text; at + n <= end; ++at) {
    if (strncasecmp(at, word, n) == 0) return at;
  }
  return nullptr;
}

// The entity references that can stand for the quotes and ampersands of a
// label inside an attribute value.
std::string decodeEntities(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '&') {
      static const struct {
        const char* name;
        char c;
      } kNames[] = {{"&quot;", '"'}, {"&#34;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}, {"&amp;", '&'}};
      bool done = false;
      for (const auto& e : kNames) {
        size_t n = strlen(e.name);
        // The size check keeps the comparison inside the view when a reference is cut off at its
        // end.
        if (v.substr(i, n).size() == n && strncasecmp(v.data() + i, e.name, n) == 0) {
          out += e.c;
          // Goes to the last character of the reference; the loop steps past it. The output is not
          // read again, so "&amp;quot;" gives "&quot;" and not a quote.
          i += n - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += v[i];
  }
  return out;
}

// Reads the attributes of one tag from `at` (just after its name) to its
// ">": the http-equiv and content values. Returns the position after the tag.
const char* readAttributes(const char* at, const char* end, std::string* httpEquiv, std::string* content) {
  while (at < end && *at != '>') {
    while (at < end && (isspace(static_cast<unsigned char>(*at)) || *at == '/')) ++at;
    const char* name = at;
    while (at < end && !isspace(static_cast<unsigned char>(*at)) && *at != '=' && *at != '>') ++at;
    std::string_view attr(name, static_cast<size_t>(at - name));
    while (at < end && isspace(static_cast<unsigned char>(*at))) ++at;
    std::string_view value;
    if (at < end && *at == '=') {
      ++at;
      while (at < end && isspace(static_cast<unsigned char>(*at))) ++at;
      // Inside quotes a ">" belongs to the value; an unquoted value ends at a blank or ">".
      if (at < end && (*at == '"' || *at == '\'')) {
        char quote = *at++;
        const char* start = at;
        while (at < end && *at != quote) ++at;
        value = std::string_view(start, static_cast<size_t>(at - start));
        if (at < end) ++at;
      } else {
        const char* start = at;
        while (at < end && !isspace(static_cast<unsigned char>(*at)) && *at != '>') ++at;
        value = std::string_view(start, static_cast<size_t>(at - start));
      }
    } else if (attr.empty()) {
      if (at < end && *at != '>') ++at;
      continue;
    }
    if (attr.size() == 10 && strncasecmp(attr.data(), "http-equiv", 10) == 0) *httpEquiv = decodeEntities(value);
    if (attr.size() == 7 && strncasecmp(attr.data(), "content", 7) == 0) *content = decodeEntities(value);
  }
  return at < end ? at + 1 : end;
}

int decide(PicsStream* p);

int holdBlock(PicsStream* p, const char* data, int length);

int picsBlock(HTRespStream* s, const char* data, int length) {
  PicsStream* p = picsOf(s);
  if (!data || length <= 0) return HT_STREAM_OK;
  // After FAIL the data is dropped but reported as taken, so the sender sees no error.
  switch (decisionOf(p)) {
    case HT_PICS_PASS: return HTRespStream_putBlock(s->target, data, length);
    case HT_PICS_FAIL: return HT_STREAM_OK;
    default: return holdBlock(p, data, length);
  }
}

// Holds what fits; a block that fills the buffer decides, and the rest
// goes on by the decision made.
int holdBlock(PicsStream* p, const char* data, int length) {
  int room = HT_PICS_STREAM_HOLD - p->count;
  // A block that exactly fills the room goes the other way and decides at once. With 8000 bytes
  // held, room is 192: of a block of 500, 192 bytes are copied, decide runs, and the other 308 go
  // back through picsBlock.
  if (length < room) {
    memcpy(p->buffer + p->count, data, static_cast<size_t>(length));
    p->count += length;
    return HT_STREAM_OK;
  }
  memcpy(p->buffer + p->count, data, static_cast<size_t>(room));
  p->count += room;
  int rc = decide(p);
  if (length > room) {
    int more = picsBlock(&p->base, data + room, length - room);
    if (rc == HT_STREAM_OK) rc = more;
  }
  return rc;
}

int picsCharacter(HTRespStream* s, int c) {
  char b = static_cast<char>(c);
  return picsBlock(s, &b, 1);
}

int picsString(HTRespStream* s, const char* text) {
  return text ? picsBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

int picsHeaders(HTRespStream* s, HTRespHead* head) {
  PicsStream* p = picsOf(s);
  LTHD* l = p->request;
  if (!head) return HT_STREAM_OK;
  int decision = decisionOf(p);
  if (decision == HT_PICS_FAIL) return HT_STREAM_OK;
  // Interim 1xx heads go on at once, since the final head is still to come and is the one to be
  // held.
  if (decision == HT_PICS_PASS || (head->status >= 100 && head->status <= 199)) {
    return HTLib_streamStep(s->target, head, l);
  }
  if (char* type = HTRespHead_value(head, "Content-Type", l)) {
    std::string media = HTPics_mediaType(type ? type : "");
    l->HTContentType = HTToken_for(media.c_str());
    // Set only from a Content-Type value; without one html stays 0 and decide does not look for
    // meta tags.
    p->html = media == "text/html";
  }
  for (HTList* cur = head->lines; cur;) {
    auto* line = static_cast<char*>(HTList_nextObject(&cur));
    if (!line) break;
    if (strncasecmp(line, "pics-label:", 11) != 0) continue;
    const char* value = line + 11;
    while (*value == ' ' || *value == '\t') ++value;
    PicsStream_addLabels(s, HTPicsLabel_parse(value, l));
  }
  // The head is kept by pointer, not copied, so it has to stay valid until decide or an error
  // message lets go of it.
  p->head = head;
  return HT_HEAD_HELD;
}

// The decision, once: labels from the held text, the pending lookup, in-line
// lookups and the unknown policies; then the held response goes on or the
// 403 reply replaces it.
int decide(PicsStream* p) {
  if (p->decided) return HT_STREAM_OK;
  // Set before any output, so that a second call, such as one from picsFree, does nothing.
  p->decided = 1;
  LTHD* l = p->request;
  HTPicsState* s = HTPics_state(l);
  // HTPics_scanMeta measures the text with strlen, so it needs this end mark.
  p->buffer[p->count] = 0;
  // Only documents are rated: 200, 203, and 206, which carries part of one
  // and is rated like the whole; other statuses pass unrated.
  int status = p->head ? p->head->status : l->HTOut.status;
  if (status != 200 && status != 203 && status != 206) {
    s->decision = HT_PICS_PASS;
  } else if (p->html) {
    PicsStream_addLabels(&p->base, HTPics_scanMeta(p->buffer, l));
  }
  // Read after the meta labels are merged, so that HTPics_decideNow can take them into account.
  int decision = s->decision == HT_PICS_NEED_MORE_INFO ? HTPics_decideNow(l) : s->decision;
  if (s->lookupPending) HTPics_dropAsyncLookup(l);
  if (decision == HT_PICS_PASS) {
    int rc = HT_STREAM_OK;
    if (p->head) {
      HTConfigData* cfg = HTConfig_current(l);
      if (cfg && cfg->proxyForwardLabels) {
        // The labels have to be in the head before HTLib_streamStep hands it to the target.
        for (HTList* cur = s->labels; cur;) {
          auto* label = static_cast<HTPicsLabel*>(HTList_nextObject(&cur));
          if (!label) break;
          if (char* text = HTPicsLabel_format(label, 0, l)) {
            HTRespHead_add(p->head, "PICS-Label", text, l);
          }
        }
      }
      rc = HTLib_streamStep(p->base.target, p->head, l);
      p->head = nullptr;
    }
    if (p->count > 0) {
      int more = HTRespStream_putBlock(p->base.target, p->buffer, p->count);
      // Keeps the first negative code; a positive result of the head step becomes HT_STREAM_OK on
      // return.
      if (rc >= 0 && more < 0) rc = more;
    }
    p->count = 0;
    return rc < 0 ? rc : HT_STREAM_OK;
  }
  STHD* sthd = HTSthd(l);
  HTRqstObj* request = sthd ? sthd->rq.request : nullptr;
  p->head = nullptr;
  p->count = 0;
  if (!request) return HT_STREAM_OK;
  HTRespStream* previous = HTRqstObj_outputStream(request);
  // The reply is written to the target directly, because under FAIL picsHeaders and picsBlock
  // would swallow it. The earlier output stream is put back afterwards.
  HTRqstObj_setOutputStream(request, p->base.target);
  HTRespHeader_clear(l);
  HTPics_sendBlocked(request, l);
  HTRqstObj_setOutputStream(request, previous);
  p->replaced = 1;
  return HT_STREAM_OK;
}

int picsFree(HTRespStream* s) {
  PicsStream* p = picsOf(s);
  // A body shorter than the buffer never fills it, so for a 3000 byte page the decision falls
  // here.
  if (decisionOf(p) == HT_PICS_NEED_MORE_INFO || !p->decided) decide(p);
  if (p->replaced) return HT_STREAM_OK;
  return HTRespStream_free(s->target);
}

int picsAbort(HTRespStream* s) {
  PicsStream* p = picsOf(s);
  // An aborted response is not decided: what is held is never sent, and the pending lookup has
  // nothing left to serve.
  HTPics_dropAsyncLookup(p->request);
  if (p->replaced) return HT_STREAM_OK;
  return HTRespStream_abort(s->target);
}

int picsMessage(HTRespStream* s, int code, void* arg) {
  PicsStream* p = picsOf(s);
  if (code == HTMSG_ERROR) {
    // An error page follows in place of the response: nothing held goes
    // out, and the page passes.
    HTPicsState* state = HTPics_state(p->request);
    // PASS lets the error page run through picsBlock, and together with decided it keeps picsFree
    // from deciding again.
    if (state) state->decision = HT_PICS_PASS;
    p->decided = 1;
    p->count = 0;
    p->buffer[0] = 0;
    p->head = nullptr;
    HTPics_dropAsyncLookup(p->request);
  }
  // Tested after the error handling, so the held response is dropped even if the error code itself
  // lies in this range.
  if (isLocalMessage(code)) return HT_STREAM_OK;
  if (p->replaced) return HT_STREAM_OK;
  return HTRespStream_message(s->target, code, arg);
}

const HTRespStreamClass kPicsStreamClass = {
    .name = "PicsStream",
    .free = picsFree,
    .abort = picsAbort,
    .put_character = picsCharacter,
    .put_string = picsString,
    .put_block = picsBlock,
    .query = HTRespStream_defaultQuery,
    .message = picsMessage,
    .put_headers = picsHeaders,
};

}  // namespace

HTRespStream* PicsStream_new(HTRespStream* target, LTHD* lthd) {
  // Zeroed memory gives an empty buffer, no held head and all flags off. It comes from the pool,
  // and picsFree does not release it.
  auto* p = static_cast<PicsStream*>(HTPool_calloc(1, sizeof(PicsStream), lthd));
  p->base.cls = &kPicsStreamClass;
  p->base.target = target;
  p->request = lthd;
  p->url = HTPics_requestUrl(lthd);
  HTTRACE(kTrace, "PICS........ the response of %s is held for its labels.\n", p->url);
  return &p->base;
}

void PicsStream_addLabels(HTRespStream* stream, HTList* labels) {
  PicsStream* p = picsOf(stream);
  // Labels are kept for the request, not in the stream, so those from headers and meta tags come
  // together there.
  HTPics_mergeLabels(labels, HT_PICS_FROM_CONTENT, p->request);
}

HTList* HTPics_scanMeta(const char* text, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  return HTPics_scanMetaFor(s ? s->ruleOfRequest : nullptr, text, lthd);
}

HTList* HTPics_scanMetaFor(const HTPicsRule* rule, const char* text, LTHD* lthd) {
  HTList* out = HTList_new();
  if (!text) return out;
  const char* end = text + strlen(text);
  // Only the head of the document is searched; without "</head>" the whole text is.
  if (const char* headEnd = caseFind(text, end, "</head>")) end = headEnd;
  const char* at = text;
  while ((at = caseFind(at, end, "<meta")) != nullptr) {
    at += 5;
    // Rejects longer names such as "<metadata"; the search resumes right after the five
    // characters.
    if (at < end && !isspace(static_cast<unsigned char>(*at)) && *at != '/' && *at != '>') continue;
    std::string httpEquiv, content;
    at = readAttributes(at, end, &httpEquiv, &content);
    if (strcasecmp(httpEquiv.c_str(), "PICS-Label") != 0 || content.empty()) continue;
    HTList* found = HTPicsLabel_parseFor(rule, content.c_str(), lthd);
    while (void* label = HTList_pop(found)) HTList_append(out, label);
    HTList_delete(found);
  }
  return out;
}
