// The streaming HTML and CSS link rewriter: tags ("<...>") and CSS blocks
// ("{...}") of each response block are rewritten whole; a tag cut by the
// end of a block is carried to the next one and rewritten when its end
// arrives. A "<" (or "{") found again before the end character means the
// first one was text, wherever the block boundaries fall, so the result
// does not depend on how the response was cut into blocks.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/rule_db.h"
#include "server/mod_rewrite/junction_state.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/mod_rewrite/tag_rules.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_REWRITE;

bool isWhite(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool isLetter(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }
bool leadByte(char c, bool doubleByte) { return doubleByte && static_cast<unsigned char>(c) > 0x80; }

// The first of `wanted` in [p, end), skipping the trail byte of each
// two-byte character; end when there is none.
const char* scan(const char* p, const char* end, const char* wanted, bool doubleByte) {
  while (p < end) {
    if (leadByte(*p, doubleByte)) {
      p += 2;
      continue;
    }
    if (strchr(wanted, *p) && *p) return p;
    ++p;
  }
  return end;
}

// Whether [p, end) ends inside a two-byte character (its last byte a lead).
bool endsInLead(const char* p, const char* end, bool doubleByte) {
  while (p < end) {
    if (leadByte(*p, doubleByte)) {
      if (p + 1 == end) return true;
      p += 2;
    } else {
      ++p;
    }
  }
  return false;
}

char endOf(char start) { return start == '<' ? '>' : '}'; }

// The first case-insensitive occurrence of name (n bytes) in text, or NULL.
const char* findNoCase(const char* text, const char* name, size_t n) {
  if (n == 0) return nullptr;
  for (const char* p = text; *p; ++p) {
    if (strncasecmp(p, name, n) == 0) return p;
  }
  return nullptr;
}

// The output of rwTag: the caller's fixed buffer, grown onto the heap.
class TagOutput {
 public:
  TagOutput(char* fixed, size_t capacity, LTHD* lthd) : fixed_(fixed), lthd_(lthd) { grow(capacity); }
  ~TagOutput() {
    if (out_ && out_ != fixed_) free(out_);
  }
  TagOutput(const TagOutput&) = delete;
  TagOutput& operator=(const TagOutput&) = delete;

  bool ok() const { return out_ != nullptr; }
  // Appends n bytes, making room when they would come within 2 bytes of
  // the end.
  bool put(const char* text, size_t n) {
    if (!out_) return false;
    size_t used = static_cast<size_t>(pos_ - out_);
    if (used + n + 2 > capacity_ && !grow(capacity_ + capacity_ / 2 + n)) return false;
    memcpy(pos_, text, n);
    pos_ += n;
    return true;
  }
  bool put(const char* from, const char* to) { return put(from, static_cast<size_t>(to - from)); }
  // The finished text, handed to the caller.
  char* finish() {
    if (!out_) return nullptr;
    *pos_ = '\0';
    char* result = out_;
    out_ = nullptr;
    return result;
  }

 private:
  bool grow(size_t capacity) {
    if (!rwAllocString(&out_, &pos_, capacity, fixed_, MOD_REWRITE_TAGBUF, lthd_)) {
      out_ = pos_ = nullptr;
      return false;
    }
    if (capacity > capacity_) capacity_ = capacity < MOD_REWRITE_TAGBUF ? MOD_REWRITE_TAGBUF : capacity;
    return true;
  }

  char* fixed_;
  LTHD* lthd_;
  char* out_ = nullptr;
  char* pos_ = nullptr;
  size_t capacity_ = 0;
};

// The tag rule for a tag's name: the first whose name the tag starts with,
// followed by white space.
const rwTagRule* tagRuleFor(const char* name) {
  for (const rwTagRule* r = rwTagRules_tags(); r; r = r->next) {
    if (strncasecmp(r->name, name, static_cast<size_t>(r->nameLength)) == 0 && isWhite(name[r->nameLength])) return r;
  }
  return nullptr;
}

// The earliest occurrence of an enabled attribute of the rule in text that
// is not preceded by a letter; its slot in *slot.
const char* nextAttribute(const rwTagRule* rule, const char* text, int* slot) {
  const char* best = nullptr;
  for (int i = 0; i < RW_TAG_SLOTS; ++i) {
    if (!(rule->enabled & (1u << i)) || !rule->attributes[i]) continue;
    const char* at = findNoCase(text, rule->attributes[i], static_cast<size_t>(rule->lengths[i]));
    if (!at || (at > text && isLetter(at[-1]))) continue;
    if (!best || at < best) {
      best = at;
      *slot = i;
    }
  }
  return best;
}

// Behind a skip prefix of the slot's list that the value starts with.
const char* skipListed(const char* value, const char* list) {
  if (!list || *value == '/') return value;
  while (*list) {
    size_t n = strcspn(list, "^");
    if (n > 0 && strncasecmp(value, list, n) == 0) {
      value += n;
      while (isWhite(*value)) ++value;
      return value;
    }
    list += n;
    if (*list == '^') ++list;
  }
  return value;
}

char* rewriteTag(const char* tag, char* buffer, const char* prefix, LTHD* lthd) {
  const char* name = tag + 1;
  while (isWhite(*name)) ++name;
  const rwTagRule* rule = tagRuleFor(name);
  if (!rule) return nullptr;
  const size_t prefixLength = strlen(prefix);
  TagOutput out(buffer, strlen(tag) + 2 * prefixLength + 32, lthd);
  const char* cur = name + rule->nameLength;
  while (isWhite(*cur)) ++cur;
  if (!out.put(tag, cur)) return nullptr;
  while (*cur) {
    if (isWhite(*cur)) {
      if (!out.put(cur, 1)) return nullptr;
      ++cur;
      continue;
    }
    int slot = -1;
    const char* at = nextAttribute(rule, cur, &slot);
    if (!at) {
      if (!out.put(cur, strlen(cur))) return nullptr;
      break;
    }
    const char* v = at + rule->lengths[slot];
    char close = '\0';
    while (isWhite(*v)) ++v;
    if (*v == '=') ++v;
    while (isWhite(*v)) ++v;
    if (*v == '(') {
      close = ')';
      ++v;
    }
    while (isWhite(*v)) ++v;
    if (*v == '\\') ++v;
    if (!close && (*v == '"' || *v == '\'')) close = *v++;
    v = skipListed(v, rule->skipPrefixes[slot]);
    // The URL: up to a blank, ">", a double quote, the closing character or
    // the end of the tag.
    const char* urlEnd = v;
    while (*urlEnd && *urlEnd != ' ' && *urlEnd != '>' && *urlEnd != '"' && (!close || *urlEnd != close)) ++urlEnd;
    std::string url(v, urlEnd);
    HTTRACE(kTrace, "rwTag.... Extract url from tag => %s\n", url.c_str());
    if (!out.put(cur, v)) return nullptr;
    const char* mapped = url.empty() ? nullptr : rwJunctionUrlMap(url.c_str(), lthd);
    if (mapped) {
      HTTRACE(kTrace, "          Prefix rule matched, change ==> %s\n", mapped);
      if (!out.put(mapped, strlen(mapped))) return nullptr;
      cur = urlEnd;
    } else if (v[0] == '/' && v[1] != '/') {
      HTTRACE(kTrace, "          Prepend prefix ==> %s%s\n", prefix, url.c_str());
      if (!out.put(prefix, prefixLength)) return nullptr;
      cur = v;
    } else {
      HTTRACE(kTrace, "          Remain same.\n");
      cur = v;
    }
    if (close) {
      // The value's rest up to its closing character, and that character.
      const char* end = strchr(cur, close);
      if (!end) end = cur + strlen(cur);
      if (*end) ++end;
      if (!out.put(cur, end)) return nullptr;
      cur = end;
    } else {
      // An unquoted value runs to the URL's end; its text is not searched
      // for attribute names again.
      if (cur < urlEnd && !out.put(cur, urlEnd)) return nullptr;
      cur = urlEnd;
    }
  }
  char* result = out.finish();
  HTTRACE(kTrace, "rwTag.... old Tag =>\n%s\n", tag);
  HTTRACE(kTrace, "rwTag.... new Tag =>\n%s\n", result ? result : "");
  return result;
}

// The earliest occurrence of an enabled SPECIAL property in text.
const char* nextProperty(const char* text, const rwTagRule** which) {
  const char* best = nullptr;
  for (const rwTagRule* r = rwTagRules_special(); r; r = r->next) {
    if (!r->enabled) continue;
    const char* at = findNoCase(text, r->name, static_cast<size_t>(r->nameLength));
    if (at && (!best || at < best)) {
      best = at;
      *which = r;
    }
  }
  return best;
}

char* rewriteCss(const char* block, char* buffer, const char* prefix, LTHD* lthd) {
  int count = 0;
  const rwTagRule* rule = nullptr;
  for (const char* p = nextProperty(block, &rule); p; p = nextProperty(p + rule->nameLength, &rule)) ++count;
  if (count == 0) {
    HTTRACE(kTrace, "rwTag could not find special properties in CSS block.\n");
    return nullptr;
  }
  const size_t prefixLength = strlen(prefix);
  TagOutput out(buffer, strlen(block) + prefixLength * static_cast<size_t>(count) + 1, lthd);
  if (!out.ok()) return nullptr;
  const char* cur = block;
  int rewritten = 0;
  while (const char* at = nextProperty(cur, &rule)) {
    const char* v = at + rule->nameLength;
    while (isWhite(*v)) ++v;
    if (*v == ':') ++v;
    while (isWhite(*v)) ++v;
    const char* keyword = rule->attributes[0];
    if (keyword && (rule->enabled & 1u) && strncasecmp(v, keyword, static_cast<size_t>(rule->lengths[0])) == 0) {
      v += rule->lengths[0];
      while (isWhite(*v)) ++v;
      if (*v == '(') ++v;
      while (isWhite(*v)) ++v;
      if (*v == '"' || *v == '\'') ++v;
      if (v[0] == '/' && v[1] != '/') {
        const char* end = strchr(v, ')');
        if (!end) end = v + strlen(v);
        if (!out.put(cur, v) || !out.put(prefix, prefixLength) || !out.put(v, end)) return nullptr;
        ++rewritten;
        cur = end;
        continue;
      }
    }
    if (!out.put(cur, v)) return nullptr;
    cur = v;
  }
  if (!out.put(cur, strlen(cur))) return nullptr;
  char* result = out.finish();
  HTTRACE(kTrace, "rwTag input length %d, output length %d, rewrite %d URL.\n", static_cast<int>(strlen(block)),
          result ? static_cast<int>(strlen(result)) : 0, rewritten);
  return result;
}

// One tag rewritten into the output, or passed on unchanged.
void putTag(std::string& output, const char* tag, size_t length, const char* prefix, LTHD* lthd) {
  char fixed[MOD_REWRITE_TAGBUF];
  char* rewritten = rwTag(tag, fixed, prefix, lthd);
  if (!rewritten) {
    output.append(tag, length);
    return;
  }
  output.append(rewritten);
  if (rewritten != fixed) free(rewritten);
}

// A tag of the block from start to its end character, as a NUL-terminated
// copy, rewritten into the output.
void putBlockTag(std::string& output, const char* start, const char* end, const char* prefix, LTHD* lthd) {
  std::string tag(start, end);
  putTag(output, tag.c_str(), tag.size(), prefix, lthd);
}

}  // namespace

char* rwAllocString(char** output, char** position, size_t capacity, char* fixed, size_t fixedSize, LTHD*) {
  if (capacity < fixedSize) {
    if (!*output) *output = *position = fixed;
    return *output;
  }
  char* old = *output;
  char* fresh = static_cast<char*>(malloc(capacity));
  if (!fresh) {
    if (old && old != fixed) free(old);
    *output = *position = nullptr;
    HTTRACE(kTrace, "rwTag running out of memory, size = %d.\n", static_cast<int>(capacity));
    return nullptr;
  }
  size_t used = old ? static_cast<size_t>(*position - old) : 0;
  if (used) memcpy(fresh, old, used);
  HTTRACE(kTrace, "rwAllocString alloc new buf=%p with size %d old buf=%p oldp=%p.\n", static_cast<void*>(fresh),
          static_cast<int>(capacity), static_cast<void*>(old), static_cast<void*>(*position));
  if (old && old != fixed) free(old);
  *output = fresh;
  *position = fresh + used;
  return fresh;
}

const char* rwJunctionUrlMap(const char* url, LTHD* lthd) {
  const HTConfigData* c = HTConfig_current(lthd);
  if (!c || !url) return nullptr;
  for (const HTRuleEntry* e = c->junctionPrefixes; e; e = e->next) {
    if (const char* mapped = HTTemplate_match(e->tmpl, e->replacement, url, HT_MATCH_CASE, lthd)) return mapped;
  }
  return nullptr;
}

char* rwTag(const char* tag, char* buffer, const char* prefix, LTHD* lthd) {
  if (!tag) {
    HTTRACE(kTrace, "rwTag gets an invalid tag.\n");
    return nullptr;
  }
  if (!prefix) prefix = "";
  if (tag[0] == '{') return rwCssBlock(tag, buffer, prefix, lthd);
  std::shared_lock<std::shared_mutex> guard(rwTagRules_lock());
  return rewriteTag(tag, buffer, prefix, lthd);
}

char* rwCssBlock(const char* block, char* buffer, const char* prefix, LTHD* lthd) {
  if (!block || block[0] != '{' || !prefix || !*prefix) return nullptr;
  std::shared_lock<std::shared_mutex> guard(rwTagRules_lock());
  return rewriteCss(block, buffer, prefix, lthd);
}

int rewriteplug_consume(char* block, int size, const char* prefix, char** out, unsigned* outLength, LTHD* lthd) {
  ModRewriteState* state = ModRewrite_state(lthd);
  if (!block || size <= 0 || !prefix || !out || !outLength || !state) {
    HTTRACE(kTrace, "An invalid pointer in rewriteplug_consume.\n");
    return 1;
  }
  block[size] = '\0';
  const char* data = block;
  *outLength = 0;
  const bool dbcs = state->doubleByte != 0;
  const char* end = data + size;
  const char* cur = data;
  if (state->trailPending) {
    // The previous block ended in the first byte of a two-byte character.
    state->trailPending = 0;
    if (state->tagLength == 0) cur = data + 1;
  }
  std::string output;
  output.reserve(static_cast<size_t>(size) + state->tagLength + 30 * strlen(prefix));
  if (cur > data) output.append(data, cur);

  if (state->tagLength > 0) {
    // Reassembly of the tag carried from the previous block.
    const char start = state->tagBuf[0];
    const char* from = endsInLead(state->tagBuf, state->tagBuf + state->tagLength, dbcs) ? data + 1 : data;
    if (from > end) from = end;
    const char* stop = scan(from, end, start == '<' ? "<>" : "{}", dbcs);
    const unsigned carried = state->tagLength;
    state->tagLength = 0;
    if (stop < end && *stop == start) {
      // Another start before the end: the carried piece was text.
      output.append(state->tagBuf, carried);
      output.append(data, stop);
      cur = stop;
    } else if (stop == end) {
      if (carried + static_cast<unsigned>(size) < MOD_REWRITE_REASSEMBLY) {
        memcpy(state->tagBuf + carried, data, static_cast<size_t>(size));
        state->tagLength = carried + static_cast<unsigned>(size);
        state->tagBuf[state->tagLength] = '\0';
        HTTRACE(kTrace, "HTML........ parser queueing up another %u bytes.\n", static_cast<unsigned>(size));
        *out = static_cast<char*>(malloc(1));
        if (!*out) {
          HTTRACE(kTrace, "rewriteplug_consume running out of memory.\n");
          return 1;
        }
        return 0;
      }
      HTTRACE(kTrace, "HTML........ parser giving up on reassembly (%u buffered + %u incoming with no end in sight).\n",
              carried, static_cast<unsigned>(size));
      output.append(state->tagBuf, carried);
      output.append(data, end);
      cur = end;
    } else {
      const size_t piece = static_cast<size_t>(stop + 1 - data);
      if (carried + piece > MOD_REWRITE_REASSEMBLY) {
        HTTRACE(kTrace, "HTML........ parser ran out of reassembly space (%u extra bytes needed).\n",
                static_cast<unsigned>(carried + piece - MOD_REWRITE_REASSEMBLY));
        output.append(state->tagBuf, carried);
        output.append(data, piece);
      } else {
        std::string tag(state->tagBuf, carried);
        tag.append(data, piece);
        putTag(output, tag.c_str(), tag.size(), prefix, lthd);
      }
      cur = stop + 1;
    }
  }

  while (cur < end) {
    const char* start = scan(cur, end, "<{", dbcs);
    if (start == end) {
      output.append(cur, end);
      if (endsInLead(cur, end, dbcs)) state->trailPending = 1;
      break;
    }
    const char kind = *start;
    const char endChar = endOf(kind);
    char stops[3] = {kind, endChar, '\0'};
    const char* stop = scan(start + 1, end, stops, dbcs);
    if (stop < end && *stop == kind) {
      // Another start before the end: this one was text.
      output.append(cur, stop);
      cur = stop;
      continue;
    }
    output.append(cur, start);
    if (stop == end) {
      const size_t rest = static_cast<size_t>(end - start);
      if (rest < MOD_REWRITE_REASSEMBLY) {
        memcpy(state->tagBuf, start, rest);
        state->tagBuf[rest] = '\0';
        state->tagLength = static_cast<unsigned>(rest);
        HTTRACE(kTrace, "HTML........ parser buffering %u characters of an incomplete tag.\n",
                static_cast<unsigned>(rest));
      } else {
        HTTRACE(kTrace, "HTML........ can't buffer %u characters (SP is %u chars in).\n", static_cast<unsigned>(rest),
                static_cast<unsigned>(start - data));
        output.append(start, end);
      }
      break;
    }
    putBlockTag(output, start, stop + 1, prefix, lthd);
    cur = stop + 1;
  }

  *out = static_cast<char*>(malloc(output.size() + 1));
  if (!*out) {
    HTTRACE(kTrace, "rewriteplug_consume running out of memory.\n");
    return 1;
  }
  memcpy(*out, output.data(), output.size());
  (*out)[output.size()] = '\0';
  *outLength = static_cast<unsigned>(output.size());
  return 0;
}
