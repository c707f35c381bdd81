// The "SSIAPI" stream. The decision to parse the plug-in's output for
// includes is taken once, at the first write, from the content type the
// plug-in has set by then: the server-side-include type, or text/html when
// Imbeds limits includes to HTML; and only while includes are enabled at
// all (Imbeds neither off nor "cgi"), so that switching includes off also
// keeps plug-in output from being parsed.
#include "server/proxy/plugins/plugin_ssiapi.h"

#include <string.h>

#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "server/cgi/ssi_context.h"
#include "server/proxy/request/reply_headers.h"

namespace {

struct SsiApiStream {
  HTRespStream base;      // class and target
  HTRespStream* current;  // receives the data; NULL until the first write
  HTRespStream* made;     // the include stream made here, or NULL
  HTRqstObj* request;
  LTHD* lthd;
};

SsiApiStream* of(HTRespStream* s) { return reinterpret_cast<SsiApiStream*>(s); }

int ssiFree(HTRespStream* s) {
  SsiApiStream* st = of(s);
  // The target belongs to the include processor and is not freed here.
  return st->made ? HTRespStream_free(st->made) : HT_STREAM_OK;
}

int ssiBlock(HTRespStream* s, const char* data, int length) {
  SsiApiStream* st = of(s);
  if (!st->current) {
    if (SSIAPI_parsesOutput(st->lthd)) {
      HTRespStream* parser = SSI_new(st->request, st->base.target, st->lthd);
      st->current = parser ? parser : st->base.target;
      if (parser && parser != st->base.target) st->made = parser;
    } else {
      st->current = st->base.target;
    }
  }
  return HTRespStream_putBlock(st->current, data, length);
}

int ssiCharacter(HTRespStream* s, int c) {
  char ch = static_cast<char>(c);
  return ssiBlock(s, &ch, 1);
}

int ssiString(HTRespStream* s, const char* text) {
  return text ? ssiBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

int ssiQuery(HTRespStream*, int* out) {
  if (out) *out = 0;
  return HT_STREAM_OK;
}

const HTRespStreamClass kSsiApiClass = {
    "SSIAPI",
    ssiFree,
    ssiFree,
    ssiCharacter,
    ssiString,
    ssiBlock,
    ssiQuery,
    HTRespStream_passMessage,
    HTRespStream_passHeaders,
};

}  // namespace

int SSIAPI_parsesOutput(LTHD* lthd) {
  // The same rule as for the engine's own documents.
  return HTSsi_applies(static_cast<HTToken>(lthd->HTContentType), lthd) ? 1 : 0;
}

HTRespStream* SSIAPI_new(HTRqstObj* request, HTRespStream* target, LTHD* lthd) {
  auto* st = static_cast<SsiApiStream*>(HTPool_calloc(1, sizeof(SsiApiStream), lthd));
  if (!st) return nullptr;
  st->base.cls = &kSsiApiClass;
  st->base.target = target;
  st->request = request;
  st->lthd = lthd;
  return &st->base;
}
