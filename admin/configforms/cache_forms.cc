// The caching forms.
#include "admin/configforms/cache_forms.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

// These numbers index the message catalog read through msg(). The algorithm texts form one
// contiguous run: FormPage_PROXGC prints 162, then 163 to 165 by adding to the head, then 166.
// Moving either end means renumbering the three option texts between them.
enum : int {
  kMsgRequired = 2,
  kMsgAlgorithmHead = 162,
  kMsgAlgorithmTail = 166,
  kMsgLocalDomainHidden = 176,
  kMsgLocalDomainBox = 177,
  kMsgIgnoreNoCacheHidden = 180,
  kMsgIgnoreNoCacheBox = 181,
};

// A null from FormMessageText becomes an empty string, because building a std::string from a null
// pointer is undefined. The result is a temporary at the call sites, so its c_str() lasts just for
// the full expression that uses it.
std::string msg(int n) {
  const char* t = FormMessageText(n);
  return t ? t : "";
}

// A hidden "off" field printed into the template line, then its check box
// (a catalog text whose "%%s" turns into the place of the mark).
void putCheckPair(const char* line, int hidden, int box, int directive, int defaultChecked, CfgFile* files) {
  // The hidden field has to be there because a browser sends nothing for an unchecked box. Without
  // it, clearing the box would leave the post with no field from which to turn the directive off.
  FormPrintMarkup(line, msg(hidden).c_str());
  std::string boxLine = FormSubstitute(msg(box).c_str(), nullptr);
  FormPutChecked(boxLine.c_str(), directive, 1, defaultChecked, files);
}

// Serves both action codes and row numbers. It trims first, so callers may pass raw field text, as
// FormPost_PROXBEHA does, or text that is already trimmed.
long number(const std::string& v) { return FormRowNumber(FormTrim(v)); }

// Deletes the n-th line (from 1) of the chain, in the directive it belongs
// to among ids.
void deleteNth(CfgFile* files, CfgLine* rows, long n, const std::vector<int>& ids, FormStatus* st) {
  if (n < 1) return;
  CfgLine* l = rows;
  // The walk takes n - 1 steps, so n = 3 steps twice and lands on the third line. A number past
  // the end leaves l null and nothing is deleted.
  for (long i = 1; l && i < n; ++i) l = l->next;
  if (!l) return;
  for (int id : ids) {
    // The chain can mix lines of several directives, and FormEditRow needs the id of the one this
    // line belongs to, so the ids are tried until one fits.
    if (!CfgIsDirective(l, id)) continue;
    // The line is cut loose so that FormEditRow gets a chain of one, in which row 1 is this line.
    // The link is put back afterwards because the caller still holds the chain, and a later walk
    // would otherwise stop here.
    CfgLine* next = l->next;
    l->next = nullptr;
    FormEditRow(files, id, l, 4, 1, "", true, st);
    l->next = next;
    return;
  }
}

}  // namespace

// ---- PROXBEHA ----

void FormPage_PROXBEHA(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // Set when slot 3 prints the rows and read by slot 4 for the row number choices, so the template
  // must place the list before the choices. Capturing by reference keeps the count between calls
  // of the lambda.
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0:
        putCheckPair(line, kMsgIgnoreNoCacheHidden, kMsgIgnoreNoCacheBox, CFG_KW_PROXYIGNORENOCACHE, 0, files);
        break;
      // The same 75 goes to FormGenericLine in FormPost_PROXBEHA. Change both together, or the
      // page shows one default while the post works with another.
      case 1: FormPutDirectiveWord(line, CFG_KW_CONTINUECACHING, 2, 0, "75", files); break;
      case 2: FormPutChecked(line, CFG_KW_CACHEBYINCOMINGURL, 1, 0, files); break;
      case 3: rows = FormPutRuleRows(line, "AggressiveCaching 0", 2, 0, files); break;
      case 4: FormPutNumberOptions(line, 1, rows, 1); break;
      case 5: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_PROXBEHA(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string text, action, list;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    // After a field has failed, the remaining ones are passed over, so the first failure is the
    // one left in the status.
    if (st->status != 1) return;
    if (name == "PROXYIGNORENOCACHE" || name == "CACHEBYINCOMINGURL") FormGenericLine(files, f, st, "off");
    if (name == "CONTINUECACHING") FormGenericLine(files, f, st, "75");
    if (name == "AGGRESSIVECACHING") text = FormValue(f);
    if (name == "ACTIONA") action = FormValue(f);
    if (name == "LIST") list = FormValue(f);
  });
  if (!ok || st->status != 1) return;
  // The list edit waits until the walk is over because it needs three fields, which may arrive in
  // any order. The single-value directives above need just their own field and are edited during
  // the walk.
  FormListAddDelete(files, CFG_KW_AGGRESSIVECACHING, "AggressiveCaching", static_cast<int>(number(action)),
                    number(list), text, st);
}

// ---- PROXCACH ----

namespace {

// The order follows the template slots: the page indexes this table by k - 2 for the memory size
// and by k - 8 for the file size limit. Slot 4, for example, is entry 2, "M".
const char* const kSizeUnits[] = {"B", "K", "M", "G"};

}  // namespace

void FormPage_PROXCACH(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k >= 2 && k <= 5) {
      FormPutIfLastWord(line, "cachememory", kSizeUnits[k - 2], k == 3, 3, "SELECTED", files);
      return;
    }
    // The flag passed as k == 9 is true for "K" alone, which goes with the 4000 that slot 7 shows.
    // FormPost_PROXCACH looks for this same pair, so the three places must agree.
    if (k >= 8 && k <= 11) {
      FormPutIfLastWord(line, "cachefilesizelimit", kSizeUnits[k - 8], k == 9, 3, "SELECTED", files);
      return;
    }
    switch (k) {
      case 0: FormPutChecked(line, CFG_KW_CACHING, 1, 0, files); break;
      case 1: FormPutDirectiveWord(line, CFG_KW_CACHEMEMORY, 2, 0, "", files); break;
      case 6: FormPutDirectiveWord(line, CFG_KW_BLOCKSIZE, 2, 0, "", files); break;
      case 7: FormPutDirectiveWord(line, CFG_KW_CACHEFILESIZELIMIT, 2, 0, "4000", files); break;
      case 12: FormPutDirectiveWord(line, CFG_KW_CACHEACCESSLOG, 2, 0, "", files); break;
      case 13: rows = FormPutRuleRows(line, "CacheDev 0", 2, 0, files); break;
      case 14: FormPutNumberOptions(line, 1, rows, 1); break;
      case 15: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_PROXCACH(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string dev, action, list, limit, memory;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormTrim(FormValue(f));
    if (name == "CACHING") FormGenericLine(files, f, st, "off");
    if (name == "CACHEACCESSLOG") FormGenericLine(files, f, st);
    // A blank block size leaves the directive as it stands instead of removing it. The same holds
    // for the two sizes below.
    if (name == "BLOCKSIZE" && !v.empty()) FormSetDirective(files, CFG_KW_BLOCKSIZE, {"BlockSize         " + v}, st);
    // A size pairs with the unit posted after it.
    if (name == "CACHELIMIT") limit = v;
    // limit is filled when CACHELIMIT is met, so that field has to come before its unit in the
    // form. In the reverse order limit would still be empty here and the size would not be
    // written.
    if (name == "CACHELIMITUNIT" && !v.empty() && !limit.empty()) {
      // A form submitted untouched posts 4000 and K even when the configuration has no such
      // directive, and writing them would turn a displayed default into an explicit line. If the
      // directive exists, 4000 K is written like any other size, so a user can go back to it.
      bool shownDefault = limit == "4000" && v == "K" && !FormHasDirective(files, CFG_KW_CACHEFILESIZELIMIT);
      if (!shownDefault)
        FormSetDirective(files, CFG_KW_CACHEFILESIZELIMIT, {"CacheFileSizeLimit       " + limit + " " + v}, st);
    }
    if (name == "CACHEMEMORY") memory = v;
    if (name == "CACHEMEMORYUNIT" && !v.empty() && !memory.empty())
      FormSetDirective(files, CFG_KW_CACHEMEMORY, {"CacheMemory       " + memory + " " + v}, st);
    if (name == "CACHEDEV") dev = FormValue(f);
    if (name == "ACTIONA") action = v;
    if (name == "LIST") list = v;
  });
  if (!ok || st->status != 1) return;
  FormListAddDelete(files, CFG_KW_CACHEDEV, "CacheDev", static_cast<int>(number(action)), number(list), dev, st);
}

// ---- PROXGC ----

void FormPage_PROXGC(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // The order must match catalog texts 163 to 165, since the page pairs entry i with message 163 +
  // i.
  static const char* const algorithms[] = {"bandwidth", "responsetime", "blend"};
  std::string selected = "bandwidth";
  {
    FormLines lines(CfgGetLines(files, CFG_KW_CACHEALGORITHM));
    // The last line of the directive decides what is shown. With no line, or with a word outside
    // the table, the selection stays at bandwidth.
    if (const CfgLine* last = lines.last()) {
      char* w = CfgNthToken(last->text, 2);
      for (const char* a : algorithms)
        if (strcasecmp(w, a) == 0) selected = a;
      // selected has its own copy of the table's spelling, so freeing the token does not affect
      // it. That spelling also lets the exact comparison below work when the configuration says
      // "Blend".
      free(w);
    }
  }
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutChecked(line, CFG_KW_GC, 1, 1, files); break;
      case 1: FormPutDirectiveWord(line, CFG_KW_GCLOWWATER, 2, 0, "60", files); break;
      case 2: FormPutDirectiveWord(line, CFG_KW_GCHIGHWATER, 2, 0, "90", files); break;
      case 3:
        FormPrintMarkup(line, msg(kMsgAlgorithmHead).c_str());
        // For i = 1 this prints message 164, marked SELECTED if the algorithm is responsetime. The
        // other two options get an empty mark.
        for (int i = 0; i < 3; ++i)
          FormPrintMarkup(msg(kMsgAlgorithmHead + 1 + i).c_str(), selected == algorithms[i] ? "SELECTED" : "");
        FormPrintMarkup(msg(kMsgAlgorithmTail).c_str(), nullptr);
        break;
      case 4: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_PROXGC(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string low, high;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    if (name == "CACHEALGORITHM") FormGenericLine(files, f, st, "bandwidth");
    if (name == "GC") FormGenericLine(files, f, st, "on");
    if (name == "GCLOWWATER") low = FormTrim(FormValue(f));
    if (name == "GCHIGHWATER") high = FormTrim(FormValue(f));
  });
  if (!ok || st->status != 1) return;
  // A blank mark is skipped, leaving its directive alone. If the low mark is refused the high one
  // is not tried. The defaults 60 and 90 repeat those in FormPage_PROXGC and must change with
  // them.
  if (!low.empty() && !FormSetOrRemove(files, CFG_KW_GCLOWWATER, "GcLowWater    " + low, low, st, "60")) return;
  if (!high.empty()) FormSetOrRemove(files, CFG_KW_GCHIGHWATER, "GcHighWater    " + high, high, st, "90");
}

// ---- PROXEXP ----

namespace {

// Ties the two posted fields of one expiry time to the configuration line they edit. Several
// entries share a directive, so the scheme pattern is what tells their lines apart.
struct ExpiryPair {
  const char* timeField;
  const char* unitField;
  int directive;
  const char* name;
  const char* scheme;
};
// Entry i owns template slots 6i to 6i + 5. Adding an entry also means enlarging the arrays of
// five and their loops in the page and the post, and moving the slots that start at 30.
const ExpiryPair kExpiry[] = {
    {"CACHEUNUSEDHTTP", "TIMEUNITA", CFG_KW_CACHEUNUSED, "CacheUnused", "http:*"},
    {"CACHEUNUSEDFTP", "TIMEUNITB", CFG_KW_CACHEUNUSED, "CacheUnused", "ftp:*"},
    {"CACHEUNUSEDGOPHER", "TIMEUNITC", CFG_KW_CACHEUNUSED, "CacheUnused", "gopher:*"},
    {"CACHEDEFAULTEXPIRYFTP", "TIMEUNITD", CFG_KW_CACHEDEFAULTEXPIRY, "CacheDefaultExpiry", "ftp:*"},
    {"CACHEDEFAULTEXPIRYGOPHER", "TIMEUNITE", CFG_KW_CACHEDEFAULTEXPIRY, "CacheDefaultExpiry", "gopher:*"},
};

// The time and unit the last line of the directive gives the scheme.
void expiryOf(CfgFile* files, int directive, const char* scheme, std::string* time, std::string* unit) {
  FormLines lines(CfgGetLines(files, directive));
  // The loop does not stop at a match, so a later line for the same scheme overrides an earlier
  // one. With no match the outputs are left untouched, and the page then shows an empty time and
  // no selected unit.
  for (const CfgLine* l = lines.first; l; l = l->next) {
    char* w2 = CfgNthToken(l->text, 2);
    if (strcasecmp(w2, scheme) == 0) {
      // In "CacheUnused ftp:* 3 days" the second token is the scheme, the third the time and the
      // fourth the unit. The tokens are copied into the strings before they are freed.
      char* w3 = CfgNthToken(l->text, 3);
      char* w4 = CfgNthToken(l->text, 4);
      *time = w3;
      *unit = w4;
      free(w3);
      free(w4);
    }
    free(w2);
  }
}

}  // namespace

void FormPage_PROXEXP(FormTemplate* t, FormStatus* st, CfgFile* files) {
  struct Shown {
    std::string time, unit;
  } shown[5];
  for (int i = 0; i < 5; ++i) expiryOf(files, kExpiry[i].directive, kExpiry[i].scheme, &shown[i].time, &shown[i].unit);
  // Units match by their leading letters in any case, so "hours" and "HOUR" both select Hour on
  // four letters. The order is that of the unit slots, parts 1 to 5 of each group.
  static const struct {
    const char* prefix;
    size_t letters;
  } units[] = {{"Month", 5}, {"Day", 3}, {"Hour", 4}, {"Min", 3}, {"sec", 3}};
  FormWalkTemplate(t, [&](int k, const char* line) {
    // Six slots serve one scheme: the time, then five units. Slot 15 gives entry 15 / 6 = 2, the
    // unused time for gopher, and part 15 % 6 = 3, which is units[2], Hour.
    if (k < 30) {
      const Shown& s = shown[k / 6];
      int part = k % 6;
      if (part == 0) {
        FormPrintLine(line, s.time.c_str());
      } else {
        bool hit = !s.unit.empty() && strncasecmp(s.unit.c_str(), units[part - 1].prefix, units[part - 1].letters) == 0;
        FormPrintMarkup(line, hit ? "SELECTED" : "");
      }
      return;
    }
    switch (k) {
      case 30: FormPutChecked(line, CFG_KW_CACHEEXPIRYCHECK, 1, 1, files); break;
      case 31: FormPutChecked(line, CFG_KW_CACHENOCONNECT, 1, 0, files); break;
      // A bare number is seconds to the engine, whose margin is two minutes.
      case 32: FormPutDirectiveWord(line, CFG_KW_CACHETIMEMARGIN, 2, 0, "120", files); break;
      case 33: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_PROXEXP(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string time[5], unit[5];
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    if (name == "CACHEEXPIRYCHECK") FormGenericLine(files, f, st, "on");
    if (name == "CACHENOCONNECT") FormGenericLine(files, f, st, "off");
    if (name == "CACHETIMEMARGIN") FormGenericLine(files, f, st, "120");
    // Times and units are stored by table index, so the order in which the two halves of a pair
    // are posted does not matter. No expiry line is edited until the walk has ended.
    for (int i = 0; i < 5; ++i) {
      if (name == kExpiry[i].timeField) time[i] = FormTrim(FormValue(f));
      if (name == kExpiry[i].unitField) unit[i] = FormTrim(FormValue(f));
    }
  });
  if (!ok || st->status != 1) return;
  for (int i = 0; i < 5 && st->status == 1; ++i) {
    const ExpiryPair& p = kExpiry[i];
    // The lines are fetched again for each entry because the previous one may have edited the same
    // directive; the first three entries all work on CacheUnused.
    FormLines lines(CfgGetLines(files, p.directive));
    if (time[i].empty() || unit[i].empty()) {
      // An incomplete pair removes the scheme's lines.
      for (CfgLine* l = lines.first; l; l = l->next) {
        // None of the three scheme patterns is contained in another, so the substring test does
        // not take an http line for an ftp one.
        if (!strstr(l->text, p.scheme)) continue;
        // As in deleteNth, the line is detached so that row 1 means this line, then linked again
        // so that the loop can go on to the next.
        CfgLine* next = l->next;
        l->next = nullptr;
        FormEditRow(files, p.directive, l, 4, 1, "", true, st);
        l->next = next;
      }
      continue;
    }
    char text[CFG_LINE_SIZE];
    // A time of 2 and a unit of days for ftp give "CacheUnused   ftp:*  2  days". A result longer
    // than the buffer is cut to fit, with its terminator.
    snprintf(text, sizeof text, "%s   %s  %s  %s", p.name, p.scheme, time[i].c_str(), unit[i].c_str());
    // The last matching line is the one edited, because it is also the one expiryOf shows on the
    // page. Editing an earlier one would leave the displayed value unchanged.
    CfgLine* found = nullptr;
    for (CfgLine* l = lines.first; l; l = l->next)
      if (strstr(l->text, p.scheme)) found = l;
    if (found) {
      // When the line already says the same, no edit is made and the next pair is taken.
      if (CfgSameLine(found->text, text)) continue;
      CfgLine* next = found->next;
      found->next = nullptr;
      FormEditRow(files, p.directive, found, 3, 1, text, true, st);
      found->next = next;
    } else {
      // After the directive's last line, or after the first file's last
      // line.
      CfgLine* at = lines.last();
      CfgLine* tail = nullptr;
      // The first walk finds the file's final line and the second backs up over blank ones, so a
      // new directive follows the last line with text. Both are needed just when the directive has
      // no line yet.
      for (CfgLine* l = files->first; l; l = l->next) tail = l;
      while (tail && !tail->text[0] && tail->previous) tail = tail->previous;
      if (!at) at = tail;
      if (at) FormEditRow(files, p.directive, at, 2, 1, text, true, st);
    }
  }
}

// ---- PROXMAP ----

void FormPage_PROXMAP(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // Two independent lists appear on this page, and each count must reach the number choices of its
  // own list: rows goes from slot 1 to 2, queries from slot 3 to 4.
  int rows = 0, queries = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: putCheckPair(line, kMsgLocalDomainHidden, kMsgLocalDomainBox, CFG_KW_CACHELOCALDOMAIN, 1, files); break;
      // Both directives are shown as one list with one numbering. FormPost_PROXMAP therefore has
      // to look a posted row number up across the two together.
      case 1: rows = FormPutRuleRows(line, "CacheOnly NoCaching 0", 2, 0, files); break;
      case 2: FormPutNumberOptions(line, 1, rows, 1); break;
      case 3: queries = FormPutRuleRows(line, "CacheQueries 0", 2, 1, files); break;
      case 4: FormPutNumberOptions(line, 1, queries, 1); break;
      case 5: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_PROXMAP(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string actionA, actionB, templates, list, actionC, listC, queries, mode;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    // The value stays untrimmed here; the two fields that are compared or tested for emptiness,
    // ACTIONB and ACTION, are trimmed where they are stored.
    std::string v = FormValue(f);
    if (name == "CACHELOCALDOMAIN") FormGenericLine(files, f, st, "on");
    if (name == "ACTIONA") actionA = v;
    if (name == "ACTIONB") actionB = FormTrim(v);
    if (name == "CACHEONLY") templates = v;
    if (name == "LIST") list = v;
    if (name == "ACTIONC") actionC = v;
    if (name == "LISTC") listC = v;
    if (name == "CACHEQUERIES") queries = v;
    if (name == "ACTION") mode = FormTrim(v);
  });
  if (!ok || st->status != 1) return;
  int a = static_cast<int>(number(actionA));
  if (a == 1 || a == 2) {
    // These actions take the directive from the posted name, while deletion finds it from the line
    // itself. Any other name gives -1, which skips this list but still lets the CacheQueries part
    // run.
    int id = strcasecmp(actionB.c_str(), "NoCaching") == 0   ? CFG_KW_NOCACHING
             : strcasecmp(actionB.c_str(), "CacheOnly") == 0 ? CFG_KW_CACHEONLY
                                                             : -1;
    if (id >= 0 &&
        !FormListAddDelete(files, id, id == CFG_KW_NOCACHING ? "NoCaching" : "CacheOnly", a, 0, templates, st))
      return;
  } else if (a == 4) {
    // The array is passed without a length, so the closing 0 marks its end and must stay last.
    const int ids[] = {CFG_KW_CACHEONLY, CFG_KW_NOCACHING, 0};
    FormLines rows(CfgGetLinesOfAny(files, ids));
    deleteNth(files, rows.first, number(list), {CFG_KW_CACHEONLY, CFG_KW_NOCACHING}, st);
  }
  // deleteNth returns nothing and reports failure through the status alone, so it is tested before
  // the second list is touched.
  if (st->status != 1) return;
  int c = static_cast<int>(number(actionC));
  // The mode is the first word after CacheQueries in a new line. Without it the template would
  // move into the mode's place.
  if ((c == 1 || c == 2) && mode.empty()) return;
  FormLines rows(CfgGetLines(files, CFG_KW_CACHEQUERIES));
  // The lambda builds the full line for one template, so the same mode goes in front of whichever
  // template it is given.
  FormEditTokenRows(
      files, CFG_KW_CACHEQUERIES, rows.first, c, number(listC), queries,
      [&](const std::string& tmpl) { return "CacheQueries     " + mode + "  " + tmpl; }, st);
}

// ---- PROXTIME ----

void FormPage_PROXTIME(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // Slot k shows entry k - 1, so slot 4 is HOUR. The flag k == 2 singles out WEEK.
  static const char* const units[] = {"MON", "WEEK", "DAY", "HOUR", "MIN", "SEC"};
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k >= 1 && k <= 6) {
      FormPutIfLastWord(line, "cacheclean", units[k - 1], k == 2, 3, "SELECTED", files);
      return;
    }
    switch (k) {
      case 0: FormPutDirectiveWord(line, CFG_KW_CACHECLEAN, 2, 0, "", files); break;
      case 7: rows = FormPutDirectiveRows(line, CFG_KW_CACHEMAXEXPIRY, 3, 1, files); break;
      case 8: FormPutNumberOptions(line, 1, rows, 1); break;
      case 9: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_PROXTIME(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string clean, cleanUnit, action, list, url, time, unit;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    // The walk just collects values and edits nothing, so unlike the other posts it needs no
    // status test per field.
    std::string v = FormTrim(FormValue(f));
    if (name == "CACHECLEANTIME") clean = v;
    if (name == "TIMEUNITA") cleanUnit = v;
    if (name == "ACTIONB") action = v;
    if (name == "LISTB") list = v;
    if (name == "CACHEMAXEXPIRYURL") url = v;
    if (name == "CACHEMAXEXPIRYTIME") time = v;
    if (name == "TIMEUNITB") unit = v;
  });
  if (!ok) return;
  FormLines cleanLines(CfgGetLines(files, CFG_KW_CACHECLEAN));
  if (!clean.empty()) {
    std::string text = "CacheClean " + clean + " " + cleanUnit;
    // An existing CacheClean line is replaced, and left alone if the text is the same. With none,
    // the edit is called with a null chain and row 0, as there is no line to refer to.
    if (cleanLines.first) {
      if (!CfgSameLine(cleanLines.first->text, text.c_str()) &&
          !FormEditRow(files, CFG_KW_CACHECLEAN, cleanLines.first, 3, 1, text, true, st))
        return;
    } else if (!FormEditRow(files, CFG_KW_CACHECLEAN, nullptr, 2, 0, text, true, st)) {
      return;
    }
  } else if (cleanLines.first) {
    // Every line equal to the first one goes.
    CfgLine* equal = CfgNewLines(1);
    // Leaving the time blank is how the form removes CacheClean. The text to match goes into a
    // separate line because cleanLines still holds the original.
    memcpy(equal->text, cleanLines.first->text, sizeof equal->text);
    CfgFreeLines(CfgDeleteLines(files, CFG_KW_CACHECLEAN, equal));
  }
  FormLines rows(CfgGetLines(files, CFG_KW_CACHEMAXEXPIRY));
  FormEditRow(files, CFG_KW_CACHEMAXEXPIRY, rows.first, static_cast<int>(number(action)), number(list),
              "CacheMaxExpiry   " + url + "  " + time + "  " + unit, !time.empty(), st);
}

// ---- LMF ----

namespace {

// FormPage_LMF splits this at the commas and keeps everything between them, so a space after a
// comma would become part of a posted value. The numbers must use the dot, whatever the locale.
const char* const kFactors =
    "off,0.00,0.02,0.04,0.06,0.08,0.10,0.12,0.14,0.16,0.18,0.20,0.25,0.30,0.35,0.40,0.45,0.50,0.55,0.60,0.65,0.70,"
    "0.75,0.80,0.85,0.90,0.95,1.00,1.10,1.20,1.25,1.30,1.40,1.50,1.60,1.70,1.75,1.80,1.90,2.00,2.25,2.50,2.75,3.00,"
    "3.50,4.00,4.50,5.00";

// The decimal separator of the default locale's number format; '.' when
// ICU cannot say.
char decimalSeparator() {
  // ICU calls return at once if the status already holds a failure, so it has to start at
  // U_ZERO_ERROR. The null locale selects the default one.
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* f = unum_open(UNUM_DECIMAL, nullptr, 0, nullptr, nullptr, &status);
  char out = '.';
  if (U_SUCCESS(status)) {
    UChar symbol[64];
    int32_t n = unum_getSymbol(f, UNUM_DECIMAL_SEPARATOR_SYMBOL, symbol, 64, &status);
    char c[2] = {0, 0};
    if (U_SUCCESS(status) && n > 0) {
      // At most one character is converted, and the second byte of c stays zero. If nothing comes
      // out, the dot is kept.
      u_austrncpy(c, symbol, 1);
      if (c[0]) out = c[0];
    }
  }
  if (f) unum_close(f);
  return out;
}

}  // namespace

void FormPage_LMF(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: rows = FormPutDirectiveRows(line, CFG_KW_CACHELASTMODIFIEDFACTOR, 2, 1, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: {
        // Every choice posts its value in the dot form; a comma locale
        // shows the comma.
        std::vector<std::string> values, labels;
        char separator = decimalSeparator();
        // From "off,0.00" the first pass takes "off" and moves p past the comma to "0.00". The
        // last entry has no comma, so p goes to the terminator and the loop ends.
        for (const char* p = kFactors; *p;) {
          const char* e = strchr(p, ',');
          std::string v = e ? std::string(p, static_cast<size_t>(e - p)) : std::string(p);
          std::string label = v;
          if (separator != '.')
            for (char& c : label)
              if (c == '.') c = separator;
          values.push_back(v);
          labels.push_back(label);
          p = e ? e + 1 : p + strlen(p);
        }
        // The default 0.14 is written in the dot form, like the values and unlike the labels, and
        // has to be one of the entries in kFactors.
        FormPutValueOptions(line, -1, values, labels, "0.14", files, true);
        break;
      }
      case 3: FormPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPost_LMF(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string action, list, pattern, fraction;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    std::string v = FormTrim(FormValue(f));
    if (name == "ACTION") action = v;
    if (name == "LIST") list = v;
    if (name == "CACHELASTMODIFIEDPATTERN") pattern = v;
    if (name == "CACHELASTMODIFIEDFRACTION") fraction = v;
  });
  if (!ok) return;
  int a = static_cast<int>(number(action));
  bool ready = !pattern.empty() && !fraction.empty();
  // A replacement with the pattern or the fraction missing is refused with a message. Other
  // actions go on, with ready telling FormEditRow whether both values are there; a deletion needs
  // neither.
  if (a == 3 && !ready) {
    FormFail(st, kMsgRequired);
    return;
  }
  FormLines rows(CfgGetLines(files, CFG_KW_CACHELASTMODIFIEDFACTOR));
  FormEditRow(files, CFG_KW_CACHELASTMODIFIEDFACTOR, rows.first, a, number(list),
              "CacheLastModifiedFactor   " + pattern + "   " + fraction, ready, st);
}
