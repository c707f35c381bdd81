// Links of HTML pages.
#include "server/cacheagent/link_parser.h"

#include <ctype.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/agent_url.h"
#include "server/cacheagent/mirror_file.h"

namespace {

// The tags whose attribute names a URL, searched in this order. A tag's
// text includes the blank after its name.
struct TagRow {
  // Compared as a prefix without regard to case. The blank at the end keeps "a " from matching
  // "area".
  const char* tag;
  const char* attribute;
  // Adds 1 to the link's depth, which the admission test compares with delveDepth; other links
  // stay at the depth of the page.
  bool deeper;  // the link is one level deeper than the page
};

const TagRow kTags[] = {
    {.tag = "a ", .attribute = "href", .deeper = true},
    {.tag = "img ", .attribute = "src", .deeper = false},
    {.tag = "link ", .attribute = "href", .deeper = true},
    {.tag = "frame ", .attribute = "src", .deeper = false},
    {.tag = "iframe ", .attribute = "src", .deeper = true},
    {.tag = "object ", .attribute = "data", .deeper = false},
    {.tag = "layer ", .attribute = "src", .deeper = false},
    {.tag = "ilayer ", .attribute = "src", .deeper = false},
    {.tag = "script ", .attribute = "src", .deeper = false},
    {.tag = "area ", .attribute = "href", .deeper = false},
    {.tag = "body ", .attribute = "background", .deeper = false},
    {.tag = "meta ", .attribute = "url", .deeper = false},
};
// Found by position, so a row inserted before "img " must move this index too.
const TagRow* const kImageRow = &kTags[1];

// The most a tag carried over from one read to the next may hold.
constexpr int kTagRoom = CA_TAG_BUFFER - 1;

// Needs a terminated string, as it stops at the NUL. The cast keeps bytes from 0x80 up within the
// range that isspace accepts.
char* skipSpace(char* p) {
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace

CAParseHTML::CAParseHTML(CAURL* u, LTHD* l) : CAParser(u, l) {
  const CAConfig& c = caConfig();
  if (c.mirrorOn && !c.mirrorRoot.empty()) {
    CATrace("Adding...... new binary-parser for URL \"%s\".\n", url->text());
    setSink(new CAParseBinary(url));
  }
}

CAParseHTML::~CAParseHTML() {
  if (sink_) CATrace("CAParseHTML. deleting its sink.\n");
}

// Handles tags split across reads: the start of an unfinished tag waits in tagBuffer, with its
// length in pending, and the next call extends, completes or drops it before scanning its own
// bytes.
int CAParseHTML::consume(char* data, int n, int* done, int* close) {
  if (!data || n <= 0) return 0;
  if (sink_) {
    CATrace("HTML........ parser sending %u bytes to its sink.\n", static_cast<unsigned>(n));
    // Must run before the scan, which overwrites the ">" of tags with NUL and would alter what the
    // sink receives. It also precedes the refresh tests, so the sink gets the page even when its
    // links are not followed.
    CAParser::consume(data, n, done, close);
  }
  const CAConfig& c = caConfig();
  if (c.delveInto == CARefreshMode::NEVER && !c.loadInlineImages) return n;
  if (!refreshModeAllows(c.delveInto, url->origin)) {
    CATrace("HTMLconsume. Don't delve off of URL: \"%s\".\n", url->text());
    return n;
  }
  // Spares the scan while nothing could be queued.
  if (const CAQueueRefusal refusal = CAURL_queueRefusal()) {
    CATrace(refusal == CA_QUEUE_FULL ? "HTMLconsume. Bailing 'cause queue is full.\n"
                                     : "HTMLconsume. Bailing 'cause we hit max #URLs.\n");
    return n;
  }
  char* const end = data + n;
  char* scan = data;
  if (pending > 0) {
    char* lt = static_cast<char*>(memchr(data, '<', static_cast<size_t>(n)));
    char* gt = static_cast<char*>(memchr(data, '>', static_cast<size_t>(n)));
    if (!gt) {
      // Strictly less, so that at least a closing ">" still fits behind the kept text.
      if (pending + n < kTagRoom) {
        memcpy(tagBuffer + pending, data, static_cast<size_t>(n));
        pending += n;
        // If these bytes hold a "<", the loop below replaces the kept text with the fragment that
        // starts there.
        tagBuffer[pending] = '\0';
        CATrace("HTML........ parser queueing up another %u bytes.\n", static_cast<unsigned>(n));
      } else {
        CATrace("HTML........ parser giving up on reassembly (%u buffered + %u incoming with no end in sight).\n",
                static_cast<unsigned>(pending), static_cast<unsigned>(n));
        pending = 0;
      }
    } else if (!lt || lt > gt) {
      // The ">" comes before any "<", so it ends the kept tag. With ">" at offset 4, d is 5 and
      // the ">" is copied too. The scan still starts at data, but its first "<" can only lie
      // behind this ">".
      const int d = static_cast<int>(gt - data) + 1;
      if (pending + d <= kTagRoom) {
        memcpy(tagBuffer + pending, data, static_cast<size_t>(d));
        tagBuffer[pending + d] = '\0';
        CATrace("HTML........ parser parsing reconstructed tag \"%s\".\n", tagBuffer);
        parseTag(tagBuffer);
      } else {
        CATrace("HTML........ parser ran out of reassembly space (%u extra bytes needed).\n",
                static_cast<unsigned>(pending + d - kTagRoom));
      }
      pending = 0;
    } else {
      // A "<" ahead of the first ">" begins a new tag, so the kept fragment is given up and
      // scanning starts at the new one.
      pending = 0;
      scan = lt;
    }
  }
  while (scan < end) {
    char* lt = static_cast<char*>(memchr(scan, '<', static_cast<size_t>(end - scan)));
    if (!lt) break;
    char* gt = static_cast<char*>(memchr(lt, '>', static_cast<size_t>(end - lt)));
    if (gt) {
      *gt = '\0';
      // The ">" has just become a NUL, which keeps the string functions in parseTag within this
      // tag.
      parseTag(lt);
      scan = gt + 1;
      continue;
    }
    const int k = static_cast<int>(end - lt);
    if (k < kTagRoom) {
      CATrace("HTML........ parser buffering %u characters of an incomplete tag.\n", static_cast<unsigned>(k));
      memcpy(tagBuffer, lt, static_cast<size_t>(k));
      tagBuffer[k] = '\0';
      // Tells the next call that tagBuffer holds the beginning of a tag.
      pending = k;
    } else {
      CATrace("HTML........ can't buffer %u characters (SP is %u chars in).\n", static_cast<unsigned>(k),
              static_cast<unsigned>(lt - data));
    }
    break;
  }
  return n;
}

// Takes a terminated tag, with or without its "<", and yields at most one link. For "<A HREF = '
// b.html '" the row is "a ", the blanks around "=" and inside the quotes are skipped, and "b.html"
// goes to addLink one level deeper.
void CAParseHTML::parseTag(char* tag) {
  char* p = tag;
  if (*p == '<') ++p;
  p = skipSpace(p);
  const TagRow* row = nullptr;
  for (const TagRow& r : kTags) {
    if (strncasecomp(p, r.tag, strlen(r.tag)) == 0) {
      row = &r;
      break;
    }
  }
  if (!row) return;
  if (row == kImageRow && !caConfig().loadInlineImages) {
    CATrace("HTMLconsume. Forgetting about image since LoadInlineImages is set to NO.\n");
    return;
  }
  p = skipSpace(p + strlen(row->tag));
  char* name = HTStr_caseFind(p, row->attribute);
  if (!name) return;
  char* q = skipSpace(name + strlen(row->attribute));
  // An attribute name without a value gives no link.
  if (*q != '=') return;
  q = skipSpace(q + 1);
  char* valueEnd;
  if (*q == '"' || *q == '\'') {
    const char quote = *q;
    q = skipSpace(q + 1);
    // Looks for the same kind of quote that opened the value, so an apostrophe within double
    // quotes stays part of it. Without a closing quote the result is null and the tag is dropped.
    valueEnd = strchr(q, quote);
  } else {
    // An unquoted value ends at a blank, at ">" or with the tag.
    valueEnd = q + strcspn(q, " \t\r\n>");
  }
  if (!valueEnd) return;
  std::string value(q, static_cast<size_t>(valueEnd - q));
  while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  if (value.empty()) return;
  CATrace("Found....... URL \"%s\".\n", value.c_str());
  addLink(value.c_str(), row->deeper);
}

void CAParseHTML::addLink(const char* text, bool deeper) {
  // Asked again for each link, because earlier links of the same buffer or other workers may have
  // filled the queue since consume() asked.
  if (const CAQueueRefusal refusal = CAURL_queueRefusal()) {
    CATrace(refusal == CA_QUEUE_FULL ? "Ignoring.... relative URL \"%s\" (queue full).\n"
                                     : "Ignoring.... relative URL \"%s\" (hit max #URLs).\n",
            text);
    return;
  }
  // Joins the link with the page's URL and takes over the page's origin and depth. The object
  // belongs to this method until it is deleted or handed on below.
  auto* found = new CAURL(text, *url);
  if (caConfig().debugParseUrl) {
    const std::string base = url->text();
    CATraceOrStderr("Parsed...... \"%s\" + \"%s\" --> \"%s\".\n", text, base.c_str(), found->text());
  }
  // Must come before isWanted(), which tests the depth. With delveDepth 2, an "a" link on a page
  // at depth 2 becomes 3 and is refused, while a script there stays at 2 and passes that test.
  if (deeper) ++found->depth;
  if (!found->isWanted(*url)) {
    CATrace("Not......... interested in URL \"%s\".\n", found->text());
    delete found;
    return;
  }
  // Ownership passes on here. The call may delete the URL if another worker entered it first, so
  // found must not be used afterwards.
  CAURL_queueFound(found);
}
