// The benchmark responder "BoneheadProxy": a synthetic text/html page whose
// size is drawn from a fixed distribution, every body a prefix of one
// buffer filled once with random characters.
#include "server/proxy/status/plugin_bonehead.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <random>

#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/proxy/request/reply_headers.h"
#include "server/utils/status_text.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_BONEHEAD;
constexpr int kBodySize = 256000;
constexpr char kAlphabet[] =
    "qwertyuiopasdfghjklzxcvbnm1234567890~!@#$%^&*()_+-=[]{};:,./<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kAlphabetSize = sizeof kAlphabet - 1;  // 89

struct SizeRow {
  int size;
  int weight;  // thousandths
  int sum;     // running sum up to and including this row
};

SizeRow g_sizes[] = {
    {2048, 200, 0}, {3072, 200, 0}, {1024, 125, 0}, {5120, 125, 0}, {4096, 75, 0},  {6144, 75, 0},
    {7168, 50, 0},  {8192, 10, 0},  {9216, 10, 0},  {10240, 10, 0}, {11264, 10, 0}, {12288, 8, 0},
    {14336, 8, 0},  {15360, 8, 0},  {17408, 8, 0},  {18432, 8, 0},  {33792, 60, 0}, {204800, 10, 0},
};
constexpr int kRows = sizeof g_sizes / sizeof g_sizes[0];

std::once_flag g_once;
char* g_body = nullptr;
HTToken g_html = nullptr;

// random(n): 1..n. Each thread draws from a generator of its own, seeded
// from the process id and the thread, so that replies never wait on a
// shared generator.
int randomUpTo(int n) {
  thread_local std::minstd_rand gen(static_cast<unsigned>(getpid()) ^
                                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(&gen)));
  return static_cast<int>(gen() % static_cast<unsigned>(n)) + 1;
}

}  // namespace

void BoneheadInit(void) {
  std::call_once(g_once, [] {
    g_html = HTToken_for("text/html");
    g_body = static_cast<char*>(malloc(kBodySize));
    if (!g_body) HTMemory_outOfMemory("HTUsrInt", "BoneheadInit", 172, kBodySize);
    std::minstd_rand gen(static_cast<unsigned>(getpid()));
    for (int i = 0; i < kBodySize; ++i) g_body[i] = kAlphabet[gen() % kAlphabetSize];
    int sum = 0;
    for (SizeRow& r : g_sizes) {
      sum += r.weight;
      r.sum = sum;
    }
  });
}

namespace {

// The first row whose running sum reaches the selector, row 0 when none.
int rowFor(int selector) {
  for (int i = 0; i < kRows; ++i) {
    if (g_sizes[i].sum >= selector) return i;
  }
  return 0;
}

}  // namespace

int Bonehead_sizeFor(int selector) {
  BoneheadInit();
  return g_sizes[rowFor(selector)].size;
}

const char* Bonehead_body(void) {
  BoneheadInit();
  return g_body;
}

void Bonehead(LTHD* lthd, int* rc) {
  HTTRACE(kTrace, "Bonehead.... entered.\n");
  BoneheadInit();
  lthd->HTContentType = g_html;
  HTTRACE(kTrace, "Bonehead.... init check done.\n");
  HTRespHeader_set("Expires", "Monday, 01 Jan 1993 08:00:00 GMT", HT_RESPHEADER_IF_ABSENT, lthd);
  HTTRACE(kTrace, "Bonehead.... Expires: Monday, 01 Jan 1993 08:00:00 GMT\n");
  HTTRACE(kTrace, "Bonehead.... headers added.\n");

  int selector = randomUpTo(1000);
  HTTRACE(kTrace, "Bonehead.... selector: %d\n", selector);
  int row = rowFor(selector);
  int size = g_sizes[row].size;
  lthd->HTOut.content_length = size;
  HTTRACE(kTrace, "Size: %d i: %d\n", size, row);

  STHD* sthd = HTSthd(lthd);
  HTRqstObj* request = sthd ? sthd->rq.request : nullptr;
  HTRespStream* stream = request ? request->head : nullptr;
  HTTRACE(kTrace, "Bonehead.... stream stack built.\n");
  if (stream) {
    lthd->HTOut.status = 200;
    lthd->HTReplyReason = const_cast<char*>(status_text(200));
    int64_t* counter = &request->bytesTotal;
    if (lthd->HTClientProtocolMajor != 0) {
      if (char* section = HTReplyHeaders(lthd)) {
        HTOutput_write(section, static_cast<int>(strlen(section)), stream, counter, lthd);
      }
    }
    if (request->method != HT_METHOD_HEAD) HTOutput_write(g_body, size, stream, counter, lthd);
    HTTRACE(kTrace, "Bonehead.... proxy output done (%d bytes).\n", size);
    HTRespStream_free(stream);
  }
  *rc = 200;
  HTTRACE(kTrace, "Bonehead.... done.\n");
}
