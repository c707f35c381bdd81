// cfgdump: loads a configuration file set with the engine's own reader and
// parsers, as the engine's start-up does, and prints what it loaded:
//
//   file <name>                    every file of the set, in load order
//   parser <label>                 the registered directive parsers
//   directive <file>: w0 | w1 ...  every directive line the parsers were
//                                  handed, in order (block interiors that a
//                                  parser reads itself do not appear)
//   rule <op> <template> ...       the mapping rules, with their setups
//   setup <name> ...               the named protection setups
//   engine-rule ...                the rating rules the engine's own rule
//                                  parser made of the DefinePicsRule blocks
//                                  (its canonical dump, one line each)
//   picsrule ... / member ...      the DefinePicsRule and Member blocks of
//                                  the set as the rating-rule and cache-
//                                  array parsers read them (own reading,
//                                  see below)
//
// File names are shown relative to the main file's directory, which also
// stands as "." in the engine's error lines; those go to standard error,
// without their time stamps.
//
// The engine keeps its cache-array members only when one of them is this
// host, and its rating rules hold no line numbers: the picsrule and member
// lines come from this program's own reading of
// the blocks, by the rule-language grammar and the Member block
// rules the engine's parsers follow. Its messages use the engine's texts
// ("PICS Rule starting at line %d could not be parsed...", "RCA: ...").
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvlib/assoc.h"
#include "corvlib/htfields.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "server/auth/locks.h"
#include "server/auth/protection.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/config/parsers.h"
#include "server/config/rule_db.h"
#include "server/pics/rules.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/rca/rca.h"
#include "server/runtime/config_paths.h"
#include "server/sorvel/sorvel.h"
#include "server/utils/time_parsers.h"
#include "server/utils/user_dirs.h"

namespace {

// Loads a configuration through the engine, prints the result line by line, then reads the same
// files again to print rating-rule and member blocks that the engine does not keep in this form.
// main redirects standard error to a temporary file before the load, and emitErrors puts it back
// at exit and prints the lines with paths and time stamps cut. The engine's parsers must be
// registered before the load, and the rule and file lists are read after it. The second reading
// turns each file into numbered word lists, from which two dump functions pick their blocks.
std::string g_base;      // the main file's directory, with '/'
std::string g_captured;  // where the engine's standard error goes while loading
int g_stderr = -1;

// The trailing slash in g_base keeps a sibling directory from matching: with base "/a/b/",
// "/a/b/x.conf" becomes "x.conf" while "/a/bc/x.conf" stays whole. A null path gives an empty
// string.
std::string shown(const char* path) {
  std::string p = path ? path : "";
  if (!g_base.empty() && p.compare(0, g_base.size(), g_base) == 0) return p.substr(g_base.size());
  return p;
}

// The error lines, with the main file's directory shown as ".".
void emitErrors() {
  // Nothing was redirected, or the lines are already out; either way there is no file to print.
  if (g_stderr < 0) return;
  // Text still buffered belongs in the captured file, so it is flushed before descriptor 2 points
  // back to the real standard error.
  fflush(stderr);
  dup2(g_stderr, 2);
  close(g_stderr);
  g_stderr = -1;
  std::ifstream in(g_captured);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // Without the final slash, so that the directory is also found where a message names it alone.
  std::string dir = g_base.substr(0, g_base.size() - 1);
  for (size_t at = text.find(dir); !dir.empty() && at != std::string::npos; at = text.find(dir, at + 1)) {
    text.replace(at, dir.size(), ".");
  }
  // Without the time stamps, so that two loads can be compared.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Cuts a leading "[...] " only: "[stamp] text" becomes "text", and a line that does not begin
    // with a bracket is left as it is.
    size_t close = line.find("] ");
    if (!line.empty() && line[0] == '[' && close != std::string::npos) line.erase(0, close + 2);
    fprintf(stderr, "%s\n", line.c_str());
  }
  unlink(g_captured.c_str());
}

// Prints the directive under the file the reader is in at that moment, with the words parted by "
// | ": two words a and b give "a | b".
int recordDirective(HTConfigReader* reader, HTConfigData*, char** words, char*, int count, FILE*, LTHD*) {
  printf("directive %s:", shown(reader->fileName).c_str());
  for (int i = 0; i < count; ++i) printf("%s %s", i ? " |" : "", words[i]);
  printf("\n");
  return 0;
}

// Gives printf a dash for a missing string, since "%s" must not get a null pointer.
const char* text(const char* t) { return t ? t : "-"; }

void printSetup(const HTAAProt* setup) {
  if (!setup) {
    printf(" (none)");
    return;
  }
  if (setup->path) printf(" file=%s", shown(setup->path).c_str());
  if (setup->broken) printf(" BROKEN");
  if (setup->aclOverride) printf(" acloverride");
  if (setup->uidGid) printf(" runas=%s.%s", text(setup->uidGid->userName), text(setup->uidGid->groupName));
  for (int i = 0; i < HTAssoc_count(setup->keys); ++i) {
    printf(" %s=%s", HTAssoc_name(setup->keys, i), HTAssoc_value(setup->keys, i));
  }
  printf(" masks=");
  // Prints the numbers of the masks that are set, each followed by a comma, so masks 1 and 3 give
  // "1,3,".
  for (int i = 0; i <= HT_PROT_METHOD_MASKS; ++i) {
    if (setup->masks[i]) printf("%d,", i);
  }
}

// Walks the rules in their linked order, which the output keeps, and then the named setups. A
// setup attached to a rule is printed within the rule's line.
void printRules(const HTConfigData* c) {
  for (const HTRuleEntry* r = c->rules; r; r = r->next) {
    printf("rule %s %s", HTRuleOp_name(r->op), text(r->templateText));
    if (r->serverAddress) printf(" address=%s", r->serverAddress);
    if (r->protectionFile) printf(" protection=%s", shown(r->protectionFile).c_str());
    if (r->uidGid) printf(" runas=%s.%s", text(r->uidGid->userName), text(r->uidGid->groupName));
    if (r->protection) {
      printf(" setup:");
      printSetup(r->protection);
    }
    printf("\n");
  }
  HTList* cursor = c->namedProtections;
  while (void* object = HTList_nextObject(&cursor)) {
    auto* named = static_cast<HTNamedProtection*>(object);
    printf("setup %s:", named->name);
    printSetup(named->setup);
    printf("\n");
  }
}

// ---- Own reading of DefinePicsRule and Member blocks ----

// A name normalised as the engine normalises directive and clause names.
std::string normal(std::string name) {
  HTStr_lower(name.data());
  // Going through c_str() takes the length anew up to the first NUL, so a name that was shortened
  // in place does not keep its old tail.
  return name.c_str();
}

struct SourceLine {
  std::string text;  // as the reader holds it: comment cut
  std::vector<std::string> words;
  int number;
};

// Lines are numbered from 1 as they stand in the file. Empty and overlong ones count too, so that
// messages can give the true line.
std::vector<SourceLine> readLines(const char* path) {
  std::vector<SourceLine> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.size() >= HT_CONFIG_LINE_MAX) continue;  // the engine ignores it
    std::string cleaned = line + "\n";
    HTStr_cleanLine(cleaned.data());
    // The words are split from a copy, because the splitter works in the buffer it is given and
    // the text is still needed for the rule parser.
    std::string split = cleaned;
    char* words[HT_WORDS_MAX + 1];
    int count = HTStr_words(split.data(), words);
    SourceLine s{cleaned, {}, n};
    for (int i = 0; i < count; ++i) s.words.emplace_back(words[i]);
    // Only the first word is normalised, since it is compared with directive names; values keep
    // their case.
    if (!s.words.empty()) s.words[0] = normal(s.words[0]);
    lines.push_back(s);
  }
  return lines;
}

// Counts the codes 1 to 32 as blank, so control characters such as tabs and line ends part words
// too. NUL does not count.
bool space(char c) { return c > 0 && c <= ' '; }

// The rule text reader: fills the fields below or sets `error`.
struct PicsRule {
  std::string name = "Unnamed Rule";
  std::vector<std::string> pass, fail, bureaus;
  std::string passText, blockText, appliesTo, groupFile;
  // One digit a day, with no day active until the rule names some.
  std::string activeDays = "0000000";
  // The widest span the time check in apply accepts, so a rule without times covers the whole day.
  std::string start = "0:0:0", end = "24:60:60";
  std::string error;
  size_t errorAt = std::string::npos;
};

// A recursive-descent parser over one rule text. p is the next unread character, and each method
// that returns true leaves it behind what it has read. On false the parse is over, and rule holds
// whatever was set up to then. The rule belongs to the caller and must outlive the parser.
struct RuleParser {
  std::string t;
  size_t p = 0;
  PicsRule* rule;

  void ws() {
    while (p < t.size() && space(t[p])) ++p;
  }
  bool fail(const char* why) {
    // Keeps the first failure only, because callers may fail again on the way out and the first
    // position is the one nearest the fault.
    if (rule->error.empty()) {
      rule->error = why;
      rule->errorAt = p;
    }
    return false;
  }
  bool expect(char c) {
    ws();
    if (p >= t.size() || t[p] != c) return fail("expected character missing");
    ++p;
    return true;
  }
  // Must be called with p on a quote character. The same character ends the value, so a
  // double-quoted text may contain single quotes; there is no escape.
  bool quoted(std::string* value) {
    char q = t[p++];
    size_t e = t.find(q, p);
    if (e == std::string::npos) return fail("unterminated quote");
    *value = t.substr(p, e - p);
    p = e + 1;
    return true;
  }
  // Must be called with p on an opening bracket. Steps over the list by counting depth: in "(a (b)
  // c) d" the depth goes 1, 2, 1, 0, and p stops just before " d".
  bool skipList() {
    int depth = 0;
    for (; p < t.size(); ++p) {
      if (t[p] == '(') ++depth;
      if (t[p] == ')' && --depth == 0) {
        ++p;
        return true;
      }
    }
    return fail("unterminated list");
  }
  // Reads double-quoted entries up to the closing bracket. URLs already added stay in the list
  // when a later one fails.
  bool urlList(std::vector<std::string>* urls) {
    ws();
    if (!expect('(')) return false;
    for (;;) {
      ws();
      if (p >= t.size()) return fail("unterminated URL list");
      if (t[p] == ')') {
        ++p;
        return true;
      }
      if (t[p] != '"') return fail("bad URL list");
      std::string url;
      if (!quoted(&url)) return false;
      // An entry without a wildcard is made a prefix match, so "abc" becomes "abc*" while "a*c"
      // stays as it is.
      if (url.find('*') == std::string::npos) url += "*";
      urls->push_back(url);
    }
  }
  bool attributes(const std::string& clause) {
    // The attribute that a value without a name belongs to, by clause: a Filter clause holding
    // just a quoted text is read as its pass expression.
    static const struct {
      const char* clause;
      const char* attribute;
    } defaults[] = {{"filter", "pass"}, {"name", "rulename"}, {"source", "sourceurl"}, {"serviceinfo", "name"}};
    // Stands in for clauses that have no default, so their unnamed value is stored under a name
    // that apply does not look up.
    std::string unnamed = "pvxunknown";
    for (const auto& d : defaults) {
      if (clause == d.clause) unnamed = d.attribute;
    }
    if (!expect('(')) return false;
    std::vector<std::pair<std::string, std::string>> values;
    bool hadUnnamed = false;
    for (;;) {
      ws();
      if (p >= t.size()) return fail("attribute list not terminated");
      if (t[p] == ')') {
        ++p;
        break;
      }
      if (t[p] == '"' || t[p] == '\'') {
        if (hadUnnamed) return fail("two unnamed values");
        hadUnnamed = true;
        std::string v;
        if (!quoted(&v)) return false;
        values.emplace_back(unnamed, v);
      } else if (t[p] == '(') {
        if (!skipList()) return false;
      } else {
        // A name ends only at a blank or the end of the text, so a blank must stand between it and
        // its value.
        size_t e = p;
        while (e < t.size() && !space(t[e])) ++e;
        std::string name = normal(t.substr(p, e - p));
        p = e;
        ws();
        if (p < t.size() && (t[p] == '"' || t[p] == '\'')) {
          std::string v;
          if (!quoted(&v)) return false;
          values.emplace_back(name, v);
        } else if (p < t.size() && t[p] == '(') {
          if (!skipList()) return false;
        } else {
          return fail("attribute without a value");
        }
      }
    }
    // A clause with no values, or with skipped lists alone, changes nothing and does not reach
    // apply.
    if (values.empty()) return true;
    return apply(clause, values);
  }
  bool apply(const std::string& clause, const std::vector<std::pair<std::string, std::string>>& values) {
    // The first value wins when a name is repeated, and null means the name was not given. The
    // pointer is into values and holds only during this call.
    auto get = [&](const char* n) -> const std::string* {
      for (const auto& v : values) {
        if (v.first == n) return &v.second;
      }
      return nullptr;
    };
    // A required extension is one the reader must understand, so the whole rule is refused instead
    // of being read in part.
    if (clause == "reqextension") return fail("we don't understand any required extensions!");
    if (clause == "filter") {
      if (const std::string* v = get("pass")) rule->passText = *v;
      if (const std::string* v = get("block")) rule->blockText = *v;
    } else if (clause == "name") {
      if (const std::string* v = get("rulename")) rule->name = *v;
    } else if (clause == "qelsorvelextensions") {
      if (const std::string* v = get("activedays")) {
        // Takes at most seven characters, and whatever is not '0' counts as active. "01x" gives
        // "0110000", as missing days keep their default.
        for (size_t i = 0; i < 7 && i < v->size(); ++i) rule->activeDays[i] = (*v)[i] == '0' ? '0' : '1';
      }
      for (const char* key : {"starttime", "endtime"}) {
        const std::string* v = get(key);
        int h, m, s;
        // All three numbers must be there and in range, else the default stays: "8:30" yields two
        // numbers and "25:0:0" an hour above 24, and both are ignored without an error.
        if (v && sscanf(v->c_str(), "%d:%d:%d", &h, &m, &s) == 3 && h >= 0 && h <= 24 && m >= 0 && m <= 60 && s >= 0 &&
            s <= 60) {
          (strcmp(key, "starttime") == 0 ? rule->start : rule->end) = *v;
        }
      }
      if (const std::string* v = get("appliesto")) rule->appliesTo = *v;
      if (const std::string* v = get("groupfile")) rule->groupFile = *v;
    } else if (clause == "serviceinfo") {
      const std::string* service = get("name");
      // Without a service name there is nothing to list, and the clause is passed over without an
      // error.
      if (!service) return true;
      const std::string* bureau = get("bureauurl");
      if (!bureau) bureau = get("bureau");
      if (bureau && (bureau->empty() || bureau->find("://") == std::string::npos)) return fail("Bad bureauURL");
      const std::string* shortName = get("shortname");
      const std::string* with = get("availablewithcontent");
      // Joins four parts with colons: short name, service, bureau and availability. Missing ones
      // show as "-", and a missing availability as "on".
      rule->bureaus.push_back((shortName ? *shortName : "-") + ":" + *service + ":" + (bureau ? *bureau : "-") + ":" +
                              (with ? normal(*with) : "on"));
    }
    return true;
  }
  bool parse() {
    // {comments} outside quotes go first.
    std::string out;
    // The quote character now open, or 0. While it is set, braces are ordinary text, so a URL
    // holding one is kept.
    char quote = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '{') {
        size_t e = t.find('}', i);
        // A comment that is never closed swallows the rest, and the parse then normally fails for
        // want of closing brackets.
        if (e == std::string::npos) break;
        i = e;
        continue;
      }
      out += c;
    }
    // Positions count in the stripped text from here on; the caller cuts its error extract from
    // the same string.
    t = out;
    if (!expect('(')) return false;
    ws();
    // The 12 characters must match exactly, in upper and lower case too.
    if (t.compare(p, 12, "PicsRule-1.0") != 0) return fail("no PicsRule-1.0");
    p += 12;
    if (!expect('(')) return false;
    for (;;) {
      ws();
      if (p >= t.size()) return fail("rule not terminated by ')'");
      if (t[p] == ')') {
        ++p;
        break;
      }
      // The word has at least one character, because blanks and ')' are dealt with above; the loop
      // therefore moves on each time.
      size_t e = p;
      while (e < t.size() && !space(t[e])) ++e;
      std::string word = t.substr(p, e - p);
      p = e;
      std::string lower = normal(word);
      if (lower == "failurl" || lower == "passurl") {
        if (!urlList(lower == "passurl" ? &rule->pass : &rule->fail)) return false;
        continue;
      }
      if (!attributes(lower)) return false;
    }
    if (!expect(')')) return fail("rule not terminated by ')'");
    ws();
    // After the outer closing bracket only blanks may follow.
    if (p != t.size()) return fail("rule has extra text at end");
    return true;
  }
};

// Collects the lines between a DefinePicsRule line and the "}" line, parses them as one text and
// prints one line for the rule. A rule that fails is reported by the line of its directive, and
// the loop goes on with the next block.
void dumpPicsRules(const char* file, const std::vector<SourceLine>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].words.empty() || lines[i].words[0] != "definepicsrule") continue;
    PicsRule rule;
    RuleParser parser{" ", 0, &rule};
    size_t j = i + 1;
    bool closed = false;
    for (; j < lines.size(); ++j) {
      if (!lines[j].words.empty() && lines[j].words[0] == "}") {
        closed = true;
        break;
      }
      parser.t += lines[j].text;
    }
    int start = lines[i].number;
    // Continues behind the block, so its inner lines are not looked at as directives. In an
    // unclosed block j is the line count, which ends the loop.
    i = j;
    if (!closed) continue;  // dropped without a message
    if (!parser.parse()) {
      // Shows at most 40 characters from the point of failure, and nothing when the text ended too
      // early.
      std::string near = rule.errorAt < parser.t.size() ? parser.t.substr(rule.errorAt, 40) : "";
      fprintf(stderr,
              "PICS Rule starting at line %d could not be parsed. The error was detected near the text \"%s\".\n",
              start, near.c_str());
      continue;
    }
    printf("picsrule %s: \"%s\" days=%s start=%s end=%s", shown(file).c_str(), rule.name.c_str(),
           rule.activeDays.c_str(), rule.start.c_str(), rule.end.c_str());
    for (const std::string& b : rule.bureaus) printf(" service=%s", b.c_str());
    for (const std::string& u : rule.pass) printf(" pass=%s", u.c_str());
    for (const std::string& u : rule.fail) printf(" fail=%s", u.c_str());
    if (!rule.passText.empty()) printf(" passexpr=%s", rule.passText.c_str());
    if (!rule.blockText.empty()) printf(" blockexpr=%s", rule.blockText.c_str());
    if (!rule.appliesTo.empty()) printf(" appliesto=%s", rule.appliesTo.c_str());
    if (!rule.groupFile.empty()) printf(" groupfile=%s", rule.groupFile.c_str());
    printf("\n");
  }
}

// Tests the start of the word only, so a longer word with that beginning matches as well.
bool begins(const std::string& word, const char* prefix) { return word.compare(0, strlen(prefix), prefix) == 0; }

// Joins all words but the first with single spaces, for values that take several words: "timeout 2
// seconds" gives "2 seconds".
std::string rest(const SourceLine& l) {
  std::vector<std::string> w(l.words.begin() + (l.words.empty() ? 0 : 1), l.words.end());
  std::string out;
  for (const std::string& x : w) out += (out.empty() ? "" : " ") + x;
  return out;
}

// Reads each Member block into local values that start from defaults, then checks them and prints
// only valid members. Members are judged one by one, so a bad one does not stop the rest.
void dumpMembers(const char* file, const std::vector<SourceLine>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const SourceLine& head = lines[i];
    if (head.words.size() < 2 || !begins(head.words[0], "member")) continue;
    // A brace where the name should be means the name is missing.
    if (head.words[1][0] == '{') {
      fprintf(stderr, "RCA: Cannot add a member without a name\n");
      continue;
    }
    std::string name = head.words[1];
    std::string address;
    unsigned port = 0;
    // Used when the block gives no time-out, so the check for 0 below can fail only on a time-out
    // set to zero.
    int timeout = 1000;
    int bindSpecific = 1;
    int reuseAddr = 0;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const SourceLine& l = lines[j];
      if (l.words.empty()) continue;
      const std::string& w = l.words[0];
      if (begins(w, "}")) break;
      std::string value = l.words.size() > 1 ? l.words[1] : "";
      if (begins(w, "rcaaddr")) {
        sockaddr_in a{};
        // An address that cannot be parsed leaves the text as it was, so a member with no other
        // address is reported below as having none.
        if (HTParseInet(&a, value.c_str()) == 0) {
          char buffer[INET_ADDRSTRLEN];
          address = inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
        }
      } else if (begins(w, "rcaport")) {
        port = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
      } else if (begins(w, "timeout")) {
        std::string r = rest(l);
        if (!parse_millitime(r.data(), 1, &timeout)) {
          fprintf(stderr, "RCA: Invalid timeout value %s for member %s\n", r.c_str(), name.c_str());
        }
      } else if (begins(w, "bindspecific")) {
        bindSpecific = HTConfig_isOn(value.c_str());
      } else if (begins(w, "reuseaddr")) {
        reuseAddr = HTConfig_isOn(value.c_str());
      } else if (!begins(w, "capacity") && !begins(w, "cachesize")) {
        fprintf(stderr, "RCA: Invalid subdirective %s for member %s\n", w.c_str(), name.c_str());
      }
    }
    i = j;
    // The checks do not stop at the first fault, so one member can get several messages: without
    // address and port it gets both.
    bool valid = true;
    if (address.empty() || address == "0.0.0.0") {
      fprintf(stderr, "RCA: Cannot add member %s without a RCA-Addr\n", name.c_str());
      valid = false;
    }
    // 0 stands for a missing port as well as for a value that is no number. Valid ports run from
    // 1025 to 65534, so 1024 is refused and 1025 taken.
    if (port == 0) {
      fprintf(stderr, "RCA: Cannot add member %s without a RCA-Port\n", name.c_str());
      valid = false;
    } else if (port < 1025 || port > 65534) {
      fprintf(stderr, "RCA: RCA-Port for member %s must be greater than 1024 and less than 65535\n", name.c_str());
      valid = false;
    }
    if (timeout == 0) {
      fprintf(stderr, "RCA: Cannot add member %s without a Time-Out\n", name.c_str());
      valid = false;
    }
    if (valid) {
      printf("member %s: %s addr=%s port=%u timeout=%d bindspecific=%d reuseaddr=%d\n", shown(file).c_str(),
             name.c_str(), address.c_str(), port, timeout, bindSpecific, reuseAddr);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: cfgdump <main configuration file>\n");
    return 2;
  }
  std::string main = HTConfigPath_canonical(argv[1]);
  // Must be set before the redirection and the load, since shown and emitErrors both cut paths by
  // it.
  g_base = HTConfigPath_directoryOf(main.c_str()) + "/";
  char tmpl[] = "/tmp/cfgdumpXXXXXX";
  int fd = mkstemp(tmpl);
  // If no temporary file can be made, g_stderr stays -1 and errors go straight out with stamps and
  // full paths.
  if (fd >= 0) {
    g_captured = tmpl;
    fflush(stderr);
    g_stderr = dup(2);
    dup2(fd, 2);
    close(fd);
    // Registered with atexit so that the lines also come out when the engine ends the program
    // through exit during the load. Messages of this program's own reading pass through the same
    // file.
    atexit(emitErrors);
  }
  // Line buffering sends each finished line out at once even into a file, so what was loaded
  // before a crash can still be seen.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  HTDaemon_bindLayers();
  HTSRegisterDaemon();
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_MAIN);
  HTConfig_init();
  // Added before the engine's own parsers are registered, so that the recorder stands ahead of
  // them.
  HTConfig_addParser(recordDirective, "cfgdump");
  HTConfig_registerParsers(lthd);
  HTRCA_init(lthd);
  Sorvel_init(lthd);
  HTAA_initProtLock();
  HTAA_initAclLock();
  HTAA_initGroupLock();
  HTConfigReader* reader = HTConfig_reader();
  // Starts at entry 1, leaving entry 0 out of the listing, and stops at the first empty entry.
  for (int i = 1; i < HT_CONFIG_PARSERS_MAX && reader->parsers[i]; ++i) printf("parser %s\n", reader->labels[i]);
  HTConfig_addConfigFile(argv[1], lthd);
  HTConfigData* c = HTConfig_loadAll(lthd);
  for (int i = 0; i < HTConfig_getConfigFileCount(); ++i) printf("file %s\n", shown(HTConfig_getConfigFile(i)).c_str());
  // The load may return null; then no rules are printed, but the file list and the own reading
  // still run.
  if (c) printRules(c);
  for (HTList* cur = c ? c->picsRules : nullptr; void* o = HTList_nextObject(&cur);) {
    std::string dump = HTPicsRule_dump(static_cast<const HTPicsRule*>(o));
    // Splits the dump at line ends to give each line its prefix. For "a\nb" the pieces are "a" and
    // "b"; a final newline adds no empty line.
    for (size_t b = 0, e; b < dump.size(); b = e + 1) {
      e = dump.find('\n', b);
      if (e == std::string::npos) e = dump.size();
      printf("engine-rule %s\n", dump.substr(b, e - b).c_str());
    }
  }
  // Reads the files from disk a second time, in the order of the file list, and prints the rating
  // rules of a file before its members.
  for (int i = 0; i < HTConfig_getConfigFileCount(); ++i) {
    std::vector<SourceLine> lines = readLines(HTConfig_getConfigFile(i));
    dumpPicsRules(HTConfig_getConfigFile(i), lines);
    dumpMembers(HTConfig_getConfigFile(i), lines);
  }
  // Faults in the configuration do not change the exit status; they show only in the error lines.
  return 0;
}
