// A harness for response streams: a request context on a request-serving
// thread (configuration, session, request object), a sink at the bottom of
// the chain that records every call it receives, and helpers that feed a
// chain a head and a body block by block.
#pragma once
#include <gtest/gtest.h>

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/proxy/daemon_ctx.h"
#include "server/proxy/error_reply.h"
#include "server/proxy/reply_headers.h"
#include "server/proxy/hbuf.h"
#include "server/proxy/session.h"
#include "server/proxy/sthd.h"

// The bottom of a test chain: records what reaches it.
struct RecordingSink {
  HTRespStream base;
  std::string* status;
  std::vector<std::string>* lines;
  std::string* body;
  std::vector<int>* messages;
  int* heads;
  int* frees;
  int* aborts;
};

struct SinkRecord {
  std::string status;
  std::vector<std::string> lines;
  std::string body;
  std::vector<int> messages;
  int heads = 0;
  int frees = 0;
  int aborts = 0;

  bool hasLine(const std::string& start) const {
    for (const std::string& l : lines) {
      if (strncasecmp(l.c_str(), start.c_str(), start.size()) == 0) return true;
    }
    return false;
  }
  std::string line(const std::string& start) const {
    for (const std::string& l : lines) {
      if (strncasecmp(l.c_str(), start.c_str(), start.size()) == 0) return l;
    }
    return "";
  }
  bool got(int code) const {
    for (int m : messages) {
      if (m == code) return true;
    }
    return false;
  }
};

inline RecordingSink* sinkOf(HTRespStream* s) { return reinterpret_cast<RecordingSink*>(s); }

inline const HTRespStreamClass* recordingClass() {
  static const HTRespStreamClass cls = {
      .name = "RecordingSink",
      .free =
          [](HTRespStream* s) {
            ++*sinkOf(s)->frees;
            return HT_STREAM_OK;
          },
      .abort =
          [](HTRespStream* s) {
            ++*sinkOf(s)->aborts;
            return HT_STREAM_OK;
          },
      .put_character =
          [](HTRespStream* s, int c) {
            sinkOf(s)->body->push_back(static_cast<char>(c));
            return HT_STREAM_OK;
          },
      .put_string =
          [](HTRespStream* s, const char* t) {
            if (t) sinkOf(s)->body->append(t);
            return HT_STREAM_OK;
          },
      .put_block =
          [](HTRespStream* s, const char* d, int n) {
            if (d && n > 0) sinkOf(s)->body->append(d, static_cast<size_t>(n));
            return HT_STREAM_OK;
          },
      .query = HTRespStream_defaultQuery,
      .message =
          [](HTRespStream* s, int code, void*) {
            sinkOf(s)->messages->push_back(code);
            return HT_STREAM_OK;
          },
      .put_headers =
          [](HTRespStream* s, HTRespHead* h) {
            RecordingSink* k = sinkOf(s);
            ++*k->heads;
            *k->status = h->statusLine ? h->statusLine : "";
            k->lines->clear();
            HTList* cur = h->lines;
            while (void* o = HTList_nextObject(&cur)) k->lines->push_back(static_cast<const char*>(o));
            EXPECT_EQ(h->count, static_cast<int>(k->lines->size())) << "the head's line count is out of step";
            return HT_STREAM_OK;
          },
  };
  return &cls;
}

class StreamTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    HTSRegisterDaemon();
    HTServerIdentity_init();
    HTServerIdentity_tokens();
    HTErrorBuilders_register();
  }

  void SetUp() override {
    t = HTThreadCtx_setKind(HT_KIND_REQUEST);
    session = SessionInfo{};
    session.keepAlive = HT_KA_PERSIST;
    t->session = &session;
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
    cfg = HTConfigData_new();
    HTSthd(t)->currentConfig = cfg;
    request = HTRqstObj_create(t);
    request->method = HT_METHOD_GET;
    HTSthd(t)->rq.request = request;
    t->HTClientProtocolMajor = 1;
    t->HTClientProtocolMinor = 1;
    auto* s = static_cast<RecordingSink*>(HTPool_calloc(1, sizeof(RecordingSink), t));
    s->base.cls = recordingClass();
    s->status = &rec.status;
    s->lines = &rec.lines;
    s->body = &rec.body;
    s->messages = &rec.messages;
    s->heads = &rec.heads;
    s->frees = &rec.frees;
    s->aborts = &rec.aborts;
    sink = &s->base;
    request->head = sink;
  }

  void TearDown() override {
    HTSthd(t)->rq.request = nullptr;
    HTRqstObj_delete(request, t);
    HTSthd(t)->currentConfig = nullptr;
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
    HTConfigData_delete(cfg, t);
    t->session = nullptr;
  }

  // A head parsed from a header section.
  HTRespHead* head(const std::string& section) {
    HTRespHead* h = HTRespHead_parse(request, section.data(), section.size(), t);
    EXPECT_NE(h, nullptr);
    return h;
  }

  // Feeds a head, then the body in blocks of `block` bytes (0: whole), then
  // free.
  void feed(HTRespStream* chain, const std::string& section, const std::string& body, size_t block = 0) {
    HTRespStream_putHeaders(chain, head(section));
    if (block == 0) block = body.size() ? body.size() : 1;
    for (size_t at = 0; at < body.size(); at += block) {
      HTRespStream_putBlock(chain, body.data() + at, static_cast<int>(std::min(block, body.size() - at)));
    }
    HTRespStream_free(chain);
  }

  // A stream class follows the message rule: codes 1 to 64 stop at the
  // first stream that receives them, 0 and codes above 64 reach the bottom,
  // and the identify answer comes from the class (`identity`; -1: the
  // caller's integer stays as it was). `make` builds the stream over the sink.
  struct MessageRow {
    const char* name;
    HTRespStream* (*make)(HTRespStream* target, HTRqstObj* r, LTHD* l);
    int identity;
  };
  void expectMessageRule(const MessageRow& row) {
    SCOPED_TRACE(row.name);
    reset();
    HTRespStream* s = row.make(sink, request, t);
    EXPECT_STREQ(s->cls->name, row.name);
    int id = 77;
    HTRespStream_message(s, HTMSG_IDENTIFY, &id);
    EXPECT_EQ(id, row.identity < 0 ? 77 : row.identity);
    for (int code : {1, 2, 30, 64}) HTRespStream_message(s, code, nullptr);
    EXPECT_TRUE(rec.messages.empty());
    HTRespStream_message(s, 0, nullptr);
    HTRespStream_message(s, 65, nullptr);
    HTRespStream_message(s, HTMSG_BYTES_BODY, nullptr);
    EXPECT_TRUE(rec.got(0) && rec.got(65) && rec.got(HTMSG_BYTES_BODY));
  }

  // A new response on the same request: the sink's record and the request
  // fields the streams set per response.
  void reset() {
    rec = SinkRecord{};
    t->HTChunkedRelay = 0;
    t->HTOriginClose = 0;
    t->HTBodyPending = 1;
    t->HTErrorDepth = 0;
    t->HTOut = HTOutState{};
    request->originUnchunked = 0;
  }

  LTHD* t = nullptr;
  SessionInfo session;
  HTConfigData* cfg = nullptr;
  HTRqstObj* request = nullptr;
  HTRespStream* sink = nullptr;
  SinkRecord rec;
};
