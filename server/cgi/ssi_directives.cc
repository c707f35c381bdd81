// The include directives: ECHO, SET, GLOBAL, CONFIG, INCLUDE, FSIZE,
// FLASTMOD and EXEC, the sub-request that VIRTUAL paths and programs run
// as, and the reading of a program's output into the page.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <new>
#include <string>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/suffix.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/auth/authorize.h"
#include "server/cgi/script_run.h"
#include "server/cgi/script_state.h"
#include "server/cgi/ssi_stream.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/proxy/plugins/plugin_execute.h"
#include "server/proxy/plugins/plugin_ssiapi.h"
#include "server/proxy/request/api_data.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/sthd.h"
#include "server/utils/time_parsers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_SSI;
// A directive that returns kDone is finished, even when it only logged a refusal and wrote
// nothing. kFailed tells the caller that no usable result was produced. Several failing paths set
// showInPre first, so keep the two together when adding a new one.
constexpr int kDone = 12;
constexpr int kFailed = 989;
// Imbeds mode that parses pages but runs no programs.
constexpr int kImbedsNoExec = 2;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char buffer[2048];
  // vsnprintf returns the length the full text would have had, so a result of 2048 or more means
  // the text was cut. The string then takes the 2047 bytes that are in the buffer, and a negative
  // result gives an empty string.
  int n = vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

const char* errnoText(int error) { return strerror(error); }

void setVar(LTHD* l, const char* name, const char* value) {
  HTSSIRequest* c = HTSSI_request(l);
  if (c) HTSSI_setVar(c->vars, name, value, l);
}

// A variable's value, kept through a directive that changes it.
struct KeptVars {
  // The constructor reads these five variables and the destructor writes them back, so an object
  // of this type must be created before the first change. A variable that had no value is kept as
  // NULL, and that NULL is handed back to setVar.
  static constexpr const char* kNames[5] = {"SSI_ROOT", "SSI_DIR", "SSI_FILE", "SSI_PARENT", "SSI_INCLUDE"};
  const char* values[5];
  LTHD* l;
  explicit KeptVars(LTHD* lthd) : l(lthd) {
    HTSSIRequest* c = HTSSI_request(l);
    for (int i = 0; i < 5; ++i) values[i] = c ? HTSSI_getVar(c->vars, kNames[i]) : nullptr;
  }
  ~KeptVars() {
    for (int i = 0; i < 5; ++i) setVar(l, kNames[i], values[i]);
  }
};

// Sets SSI_ROOT, SSI_FILE and SSI_DIR so that a document is rooted in its
// own directory.
void rootAt(const char* path, LTHD* l) {
  // For "/www/docs/a.html" the last slash is at index 9, so SSI_ROOT becomes the first 10
  // characters, "/www/docs/", SSI_FILE becomes "a.html" and SSI_DIR "/". SSI_ROOT keeps its
  // trailing slash because resolveFile appends relative paths directly to it. A path without a
  // slash changes nothing.
  const char* slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return;
  setVar(l, "SSI_ROOT", HTPool_strndup(path, static_cast<size_t>(slash - path + 1), l));
  setVar(l, "SSI_FILE", slash + 1);
  setVar(l, "SSI_DIR", "/");
}

void setDate(HTDateStamp* d, int64_t seconds) {
  // An unknown date is an empty text together with -1 seconds. Both halves change together,
  // because SSI_laterDate tests the text while raiseDate and the restore compare the seconds.
  if (seconds < 0) {
    d->text[0] = 0;
    d->seconds = -1;
    return;
  }
  HTTime_httpDate(seconds, d->text);
  d->seconds = HTTime_clamp32(seconds);
}

void raiseDate(HTDateStamp* d, int64_t seconds) {
  // Dates only move forward here. Since unknown is -1, the first real date always replaces it, and
  // passing -1 never erases a known date.
  if (seconds > d->seconds) setDate(d, seconds);
}

// ---- Sub-requests ----

// What a sub-request changes of the request in progress: every request
// field (the translation and a script start write many), and for a program
// the script state.
struct SSISavedRequest {
  HTRequestFields fields;
  bool forScript;
  HTScriptState script;
};

// Copies the request fields into pool memory and clears those the sub-request has to fill itself.
// Pair each call with SSI_restoreRequest on the same thread record. When the pool gives no memory
// the result is NULL, nothing has been cleared, and the restore then does nothing.
SSISavedRequest* SSI_saveRequest(int forScript, LTHD* l) {
  void* at = HTPool_alloc(sizeof(SSISavedRequest), l);
  if (!at) return nullptr;
  auto* saved = new (at) SSISavedRequest{static_cast<HTRequestFields&>(*l), forScript != 0, HTScriptState{}};
  l->HTReqArg = nullptr;
  l->HTReqArgPath = nullptr;
  l->HTReqTranslated = nullptr;
  l->HTReqTranslatedLen = 0;
  l->HTMetaFile = nullptr;
  l->HTReason = -1;
  l->HTOut.status = 0;
  // Heap fields of the request stay with the saved copy; the sub-request
  // gets its own.
  l->HTScriptName = nullptr;
  l->HTScriptPathInfo = nullptr;
  l->HTScriptPathTrans = nullptr;
  l->HTWWWAuthenticate = nullptr;
  if (forScript) {
    l->HTReqQuery = nullptr;
    if (HTScriptState* s = HTScript_state(l)) {
      // The program gets an environment of its own (the REDIRECT_ list of
      // an error page stays), and a script the page itself comes from keeps
      // running beside it.
      saved->script = *s;
      s->env.array = s->env.cursor = s->env.base = s->env.limit = nullptr;
      s->env.count = 0;
      s->run = HTScriptRun{};
      s->child = -1;
      s->pid = -1;
    }
  }
  // The sub-request starts with unknown dates, so whatever it sets comes from the included
  // document or program alone. The restore merges them with the page's own dates.
  setDate(&l->HTLastModified, -1);
  setDate(&l->HTExpires, -1);
  return saved;
}

void SSI_restoreRequest(SSISavedRequest* saved, LTHD* l) {
  if (!saved) return;
  HTRequestFields& f = saved->fields;
  // These four were set to NULL when the request was saved, so what they hold now belongs to the
  // sub-request and is freed here. Freeing has to come before the copy below, which puts the
  // page's own pointers back.
  for (char** field : {&l->HTScriptName, &l->HTScriptPathInfo, &l->HTScriptPathTrans, &l->HTWWWAuthenticate}) {
    free(*field);
    *field = nullptr;
  }
  // The later of the two dates is moved into the saved copy before that copy overwrites the
  // request. With a page date of 1000 and an included date of 2000, the request goes on with 2000,
  // so the page is as new as its newest part.
  if (l->HTLastModified.seconds > f.HTLastModified.seconds) f.HTLastModified = l->HTLastModified;
  if (l->HTExpires.seconds > f.HTExpires.seconds) f.HTExpires = l->HTExpires;
  static_cast<HTRequestFields&>(*l) = f;
  if (saved->forScript) {
    if (HTScriptState* s = HTScript_state(l)) {
      // The two lists are carried over from the current state instead of the saved one. The HTTP_
      // list may have been built during the sub-request, and since the header lines are offered
      // only once, going back to an older NULL would lose it for the rest of the request.
      HTList* headers = s->env.headers;
      HTList* extra = s->env.extra;
      *s = saved->script;
      s->env.headers = headers;
      s->env.extra = extra;
    }
  }
}

// ---- Paths ----

bool parsedType(HTToken type, LTHD* l) { return SSI_parsesType(type, l) != 0; }

// False when the file, with every symbolic link resolved, lies outside the
// root directory; a file that does not exist lies nowhere (true).
bool liesBelow(const char* root, const char* file) {
  char realRoot[PATH_MAX], realFile[PATH_MAX];
  if (!realpath(file, realFile)) return true;
  if (!realpath(root, realRoot)) return false;
  size_t n = strlen(realRoot);
  // The prefix must end at a path boundary. With root "/www/docs", the file "/www/docs2/x" matches
  // all 9 characters but is followed by '2', so it is outside. The test for a root ending in '/'
  // covers the file system root, where the boundary is already part of the prefix.
  return strncmp(realFile, realRoot, n) == 0 && (realRoot[n - 1] == '/' || realFile[n] == '/' || realFile[n] == 0);
}

// Opens a regular file for reading; NULL with errno set.
FILE* openRegular(const char* path) {
  FILE* f = fopen(path, "rb");
  struct stat st;
  // Opening a directory for reading can succeed, so the type is checked on the open stream. errno
  // is set after fclose because closing may change it, and callers put it into their log message.
  if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
    fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

struct FilePath {
  std::string file;      // SSI_ROOT and the relative path
  std::string relative;  // below SSI_ROOT, with its leading '/'
  bool refused = false;  // ".." or outside SSI_ROOT
};

// Resolves a FILE text; kDone for a refused path (after message 553), 0 to
// go on, kFailed.
int resolveFile(HTSSIStream* s, const char* var, FilePath* out) {
  LTHD* l = s->lthd;
  const char* root = SSI_var(l, "SSI_ROOT");
  if (!*root) {
    s->showInPre = 1;
    return kFailed;
  }
  // A text with a leading slash starts at SSI_ROOT, any other at SSI_DIR. With root "/www/docs/"
  // and directory "/sub/", "x.html" becomes "/sub/x.html" and then "/www/docs/sub/x.html", while
  // "/x.html" becomes "/www/docs/x.html".
  std::string relative = var[0] == '/' ? std::string(var) : std::string(SSI_var(l, "SSI_DIR")) + var;
  if (relative.size() >= 1024) {
    s->showInPre = 1;
    return kFailed;
  }
  char* path = HTPool_strdup(relative.c_str(), l);
  // Decoding and simplifying come before the checks below, so the ".." test sees the path that
  // will be opened and not its escaped spelling. The log still gets the text as the page wrote it.
  HTUnEscape(path);
  HTUrl_simplify(path);
  out->relative = path;
  out->file = std::string(root) + (path[0] == '/' ? path + 1 : path);
  if (HTPathHasDotDot(path)) {
    HTLog_error(HTMsg(HT_MSG_SSI_DOTDOT), l, var);
    out->refused = true;
    return kDone;
  }
  // A symbolic link does not lead out of the page's directory either.
  if (!liesBelow(root, out->file.c_str())) {
    HTLog_error(HTMsg(HT_MSG_SSI_DOTDOT), l, var);
    out->refused = true;
    return kDone;
  }
  return 0;
}

// Runs a VIRTUAL path through the translation and the access checks: the
// translated file, or "" when the path is not usable.
std::string translateVirtual(HTSSIStream* s, const char* var) {
  LTHD* l = s->lthd;
  l->HTReqArg = HTPool_strdup(var, l);
  char* path = HTPool_strdup(var, l);
  // The query is cut off before decoding, so an escaped question mark stays part of the file name.
  // HTReqArg above keeps the full text including the query.
  if (char* q = strchr(path, '?')) *q = 0;
  HTUnEscape(path);
  HTUrl_simplify(path);
  l->HTReqArgPath = path;
  if (HTPathHasDotDot(path)) return "";
  // This call is what fills HTReqTranslated and HTScriptName, which the sub-request start had set
  // to NULL. The result is returned as a string of its own, so it outlives the restore of those
  // fields.
  if (HTAA_checkAuth(s->request, l) != 200) return "";
  // A path the rules give to a program has no document to include: the
  // program's own file is its source.
  if (l->HTScriptName || !l->HTReqTranslated) return "";
  return l->HTReqTranslated;
}

// Sends a file into the page, through a nested include stream when it is
// an include document itself; errno of a failed open, or 0.
int sendInto(HTSSIStream* s, const std::string& file, FILE* f) {
  LTHD* l = s->lthd;
  HTToken enc = nullptr, lang = nullptr, charset = nullptr;
  HTToken type = HTSuffix_typeOf(file.c_str(), &enc, &lang, &charset, l);
  // The nested stream parses the document and writes its result to the same target as the
  // enclosing page. It is freed here, while the file stays the caller's to close.
  if (parsedType(type, l)) {
    HTRespStream* nested = SSI_new(s->request, s->base.target, l);
    HTOutput_sendFile(nullptr, f, nested, l);
    HTRespStream_free(nested);
  } else {
    HTOutput_sendFile(nullptr, f, s->base.target, l);
  }
  return 0;
}

// False after the nesting report: a page that includes itself ends.
bool depthAllows(HTSSIStream* s, const char* var) {
  HTSSIRequest* c = HTSSI_request(s->lthd);
  if (!c || c->depth < kSSIMaxDepth) return true;
  std::string text = format(HTMsg(HT_MSG_SSI_TOO_DEEP), kSSIMaxDepth, var);
  // The text contains the path from the page, so it is passed as an argument to "%s". Used as the
  // format itself, a percent sign in the path would be read as a conversion.
  HTLog_error("%s", s->lthd, text.c_str());
  SSI_write(s, "<!--");
  SSI_write(s, SSI_escape(format("%s %s", SSI_var(s->lthd, "ERRMSG"), text.c_str()).c_str(), s->lthd));
  SSI_write(s, "-->\n");
  return false;
}

// ---- Directives ----

int echo(HTSSIStream* s, const char* var) {
  LTHD* l = s->lthd;
  // An echoed value can differ from one request to the next, so the page counts as modified now,
  // whatever date its file has.
  HTTime_httpNow(l->HTLastModified.text);
  l->HTLastModified.seconds = HTTime_clamp32(HTTime_now());
  char* value = process_varref(s, var);
  // A variable without a value shows the text of the page variable NONE. The directive fails only
  // when that is missing too.
  if (!value) value = const_cast<char*>(HTSSI_getVar(HTSSI_request(l) ? HTSSI_request(l)->vars : nullptr, "NONE"));
  if (!value) return kFailed;
  // Values can come from the request (its header lines, its query): they
  // are shown as text, never as markup.
  SSI_write(s, SSI_escape(value, l));
  return kDone;
}

int includeFile(HTSSIStream* s, const char* var) {
  LTHD* l = s->lthd;
  FilePath p;
  int rc = resolveFile(s, var, &p);
  if (rc == kFailed) return rc;
  if (p.refused) return kDone;
  if (!depthAllows(s, var)) return kDone;
  KeptVars kept(l);
  // The page's date is put aside while the included file's date stands in its place, and raiseDate
  // at the end keeps the later one. An unknown page date counts as now, so the result does not
  // fall back to the age of the included file.
  int64_t noted = l->HTLastModified.seconds == -1 ? HTTime_now() : l->HTLastModified.seconds;
  struct stat st;
  setDate(&l->HTLastModified, stat(p.file.c_str(), &st) == 0 ? st.st_mtime : -1);
  // The including document is noted before SSI_DIR and SSI_FILE move to the new one. For
  // "/sub/x.html" they become "/sub/" and "x.html", so relative FILE paths inside it start from
  // its own directory, still below the unchanged SSI_ROOT.
  std::string previous = std::string(SSI_var(l, "SSI_DIR")) + SSI_var(l, "SSI_FILE");
  size_t slash = p.relative.rfind('/');
  setVar(l, "SSI_DIR", p.relative.substr(0, slash + 1).c_str());
  setVar(l, "SSI_FILE", p.relative.substr(slash + 1).c_str());
  setVar(l, "SSI_INCLUDE", var);
  setVar(l, "SSI_PARENT", previous.c_str());
  FILE* f = openRegular(p.file.c_str());
  if (!f) {
    int error = errno;
    HTLog_error(HTMsg(HT_MSG_SSI_NOT_FOUND), l, p.file.c_str(), errnoText(error));
    s->showInPre = 1;
    rc = kFailed;
  } else {
    sendInto(s, p.file, f);
    fclose(f);
    rc = kDone;
  }
  raiseDate(&l->HTLastModified, noted);
  return rc;
}

int includeVirtual(HTSSIStream* s, const char* var) {
  LTHD* l = s->lthd;
  if (!depthAllows(s, var)) return kDone;
  // The translation and access checks write into the request, so the path runs as a sub-request.
  // An unusable path leaves the string empty, and the directive then ends with kDone and adds
  // nothing to the page.
  SSISavedRequest* saved = SSI_saveRequest(0, l);
  std::string file = translateVirtual(s, var);
  int rc = kDone;
  if (!file.empty()) {
    KeptVars kept(l);
    setVar(l, "SSI_INCLUDE", var);
    setVar(l, "SSI_PARENT", nullptr);
    // Unlike a FILE include, a VIRTUAL one moves SSI_ROOT as well, to the directory of the
    // translated file. FILE paths inside it cannot reach above that directory.
    rootAt(file.c_str(), l);
    FILE* f = openRegular(file.c_str());
    if (!f) {
      HTLog_error(HTMsg(HT_MSG_SSI_NOT_FOUND), l, var, errnoText(errno));
      s->showInPre = 1;
      rc = kFailed;
    } else {
      struct stat st;
      if (fstat(fileno(f), &st) == 0) raiseDate(&l->HTLastModified, st.st_mtime);
      sendInto(s, file, f);
      fclose(f);
    }
  }
  SSI_restoreRequest(saved, l);
  return rc;
}

// Finds the file of FSIZE and FLASTMOD; kDone or kFailed when the
// directive ends here, 0 with the file's status.
int statPath(HTSSIStream* s, const char* var, struct stat* st) {
  LTHD* l = s->lthd;
  if (s->pathKind == 'F') {
    FilePath p;
    int rc = resolveFile(s, var, &p);
    if (rc) return rc;
    if (stat(p.file.c_str(), st) != 0) {
      HTLog_error(HTMsg(HT_MSG_SSI_STAT_FAILED), l, p.file.c_str(), errnoText(errno));
      s->showInPre = 1;
      return kFailed;
    }
    raiseDate(&l->HTLastModified, st->st_mtime);
    return 0;
  }
  SSISavedRequest* saved = SSI_saveRequest(0, l);
  std::string file = translateVirtual(s, var);
  int error = ENOENT;
  bool ok = !file.empty() && stat(file.c_str(), st) == 0;
  // errno is read before the restore, which frees memory and may change it. A path that was
  // refused never reached stat, so it is reported with the ENOENT set above.
  if (!ok && !file.empty()) error = errno;
  SSI_restoreRequest(saved, l);
  if (ok) return 0;
  HTLog_error(HTMsg(HT_MSG_SSI_STAT_FAILED), l, var, errnoText(error));
  s->showInPre = 1;
  return kFailed;
}

int fsize(HTSSIStream* s, const char* var) {
  struct stat st;
  if (int rc = statPath(s, var, &st)) return rc;
  const char* fmt = SSI_var(s->lthd, "SIZEFMT");
  long long size = st.st_size;
  std::string out;
  if (strcasecomp(fmt, "ABBREV") == 0) {
    // Sizes are rounded down: 1536 bytes give 1 K, 1048575 give 1023 K and 5000000 give 4 M. Below
    // 1024 bytes a fixed text is used, since the division would give 0. A SIZEFMT that is neither
    // word writes an empty text.
    if (size < 1024) {
      out = HTMsg(HT_MSG_SSI_SIZE_ONE_K);
    } else if (size < 1048576) {
      out = format(HTMsg(HT_MSG_SSI_SIZE_K), static_cast<int>(size / 1024));
    } else {
      out = format(HTMsg(HT_MSG_SSI_SIZE_M), static_cast<int>(size / 1048576));
    }
  } else if (strcasecomp(fmt, "BYTES") == 0) {
    out = std::to_string(size);
  }
  SSI_write(s, out.c_str());
  return kDone;
}

int flastmod(HTSSIStream* s, const char* var) {
  LTHD* l = s->lthd;
  struct stat st;
  if (int rc = statPath(s, var, &st)) return rc;
  const HTConfigData* cfg = HTConfig_current(l);
  struct tm fields;
  time_t t = st.st_mtime;
  bool gmt = cfg && cfg->log.gmtTime;
  struct tm* done = gmt ? gmtime_r(&t, &fields) : localtime_r(&t, &fields);
  const char* fmt = SSI_var(l, "TIMEFMT");
  char buffer[4096];
  if (!done || (*fmt && strftime(buffer, sizeof buffer, fmt, &fields) == 0)) {
    HTLog_error(HTMsg(HT_MSG_SSI_STRFTIME_FAILED), l, fmt, var, errnoText(errno));
    return kFailed;
  }
  // With an empty TIMEFMT strftime is not called, so the buffer has to be terminated here before
  // it is written.
  if (!*fmt) buffer[0] = 0;
  SSI_write(s, buffer);
  return kDone;
}

int execFailed(HTSSIStream* s, LTHD* l, int error) {
  // Picks the most specific name the sub-request has reached: the translated file, then the
  // program, then the path as given. These are fields of the sub-request, so call this before
  // SSI_restoreRequest.
  const char* path = l->HTReqTranslated ? l->HTReqTranslated : l->HTScriptName ? l->HTScriptName : l->HTReqArg;
  HTLog_error(HTMsg(HT_MSG_SSI_EXEC_FAILED), l, path ? path : "", errnoText(error));
  s->showInPre = 1;
  return kFailed;
}

// The Service plug-in of the path writes into the page through an SSIAPI
// stream (which parses its output when that is an include document).
int runService(HTSSIStream* s, int servlet) {
  LTHD* l = s->lthd;
  HTAPIdata* d = ApiData_ensure(l);
  if (!d) return kDone;
  // While the plug-in runs, its response stream is one that leads into the page. The step, the
  // nesting depth and the stream are put back afterwards, so later steps of the request see their
  // old values.
  HTRespStream* old = d->responseStream;
  HTRespStream* out = SSIAPI_new(s->request, s->base.target, l);
  d->responseStream = out;
  STHD* sthd = HTSthd(l);
  int oldStep = sthd ? sthd->rq.step : 0;
  if (sthd) sthd->rq.step = HT_STEP_SERVICE;
  l->HTOut.status = 0;
  ++l->HTNestedCallDepth;
  int result = 200;
  HTSSIRequest* c = HTSSI_request(l);
  SSIInvokeFn invoke = servlet ? SSI_invokeFunction() : nullptr;
  int answer = 0;
  // The servlet function answers first. If it leaves answer at 0, the Service plug-in runs; any
  // other answer skips the plug-in, and the result stays 200.
  if (invoke && c && c->servletName && *c->servletName) invoke(c->servletName, &answer);
  if (answer == 0) result = ApiClassExecute("service", l);
  --l->HTNestedCallDepth;
  if (sthd) sthd->rq.step = oldStep;
  HTRespStream_free(out);
  d->responseStream = old;
  // The status was set to 0 before the call, so 0 here means that nobody set one, and the
  // plug-in's result takes its place.
  if (l->HTOut.status == 0) l->HTOut.status = result;
  if (result == 200) return kDone;
  s->showInPre = 1;
  return kFailed;
}

int exec(HTSSIStream* s, const char* var, int* status, char** reason, int servlet) {
  LTHD* l = s->lthd;
  const HTConfigData* cfg = HTConfig_current(l);
  // This and the depth check return before the sub-request starts and write neither status nor
  // reason. A caller that passes servlet must therefore give both a value beforehand.
  if ((cfg && cfg->imbeds == kImbedsNoExec) || s->execKind != 'G') {
    HTLog_error(HTMsg(HT_MSG_SSI_ILLEGAL_EXEC), l, var);
    return kDone;
  }
  if (!depthAllows(s, var)) return kDone;
  SSISavedRequest* saved = SSI_saveRequest(1, l);
  l->HTReqArg = HTPool_strdup(var, l);
  char* path = HTPool_strdup(var, l);
  HTUnEscape(path);
  HTUrl_simplify(path);
  if (char* q = strchr(path, '?')) {
    l->HTReqQuery = HTPool_strdup(q + 1, l);
    *q = 0;
  }
  l->HTReqArgPath = path;
  int rc = kDone;
  bool translated = !HTPathHasDotDot(path) && HTAA_checkAuth(s->request, l) == 200;
  if (translated && ApiServiceRuleMatched(l)) {
    KeptVars kept(l);
    std::string parent = std::string(SSI_var(l, "SSI_DIR")) + SSI_var(l, "SSI_FILE");
    setVar(l, "SSI_INCLUDE", path);
    setVar(l, "SSI_PARENT", parent.c_str());
    if (ApiStepMask(l) & HT_API_SERVICE) rc = runService(s, servlet);
    // A plug-in or program that gave no date counts as modified now. The restore then passes that
    // date on to the page.
    if (l->HTLastModified.seconds == -1) setDate(&l->HTLastModified, HTTime_now());
  } else if (!translated || !l->HTScriptName) {
    rc = execFailed(s, l, ENOENT);
  } else {
    KeptVars kept(l);
    // The parent is put together before rootAt replaces SSI_DIR and SSI_FILE with those of the
    // program. FILE includes in the program's output are then resolved from the program's
    // directory.
    std::string parent = std::string(SSI_var(l, "SSI_DIR")) + SSI_var(l, "SSI_FILE");
    setVar(l, "SSI_INCLUDE", path);
    setVar(l, "SSI_PARENT", parent.c_str());
    rootAt(l->HTScriptName, l);
    // A failing program puts no error page into the including page.
    ++l->HTNestedCallDepth;
    FILE* output = HTCallScript(s->request, l);
    --l->HTNestedCallDepth;
    if (!output) {
      rc = execFailed(s, l, errno ? errno : ENOEXEC);
    } else {
      HTLoadScriptResultSSI(output, s, l);
      // The script must be closed while the state still describes it. The restore below overwrites
      // its process number and pipes with those saved for the page.
      HTScriptClose(output, l);
    }
    if (l->HTLastModified.seconds == -1) setDate(&l->HTLastModified, HTTime_now());
  }
  // Status and reason are taken before the restore brings back the page's own values. The reason
  // is copied into the pool so that it does not depend on the sub-request's fields.
  if (servlet) {
    *status = l->HTOut.status;
    *reason = l->HTReplyReason && *l->HTReplyReason ? HTPool_strdup(l->HTReplyReason, l) : nullptr;
  }
  SSI_restoreRequest(saved, l);
  return rc;
}

bool isEmptyPathDirective(HTSSIStream* s, int kind, const char* var) {
  // An empty path would otherwise resolve to the page's own directory. The directive is written
  // back as it would look in the source, and since that is an HTML comment, the reader of the page
  // does not see it.
  if (var && *var) return false;
  const char* text = nullptr;
  bool isVirtual = s->pathKind == 'V';
  switch (kind) {
    case SSI_INCLUDE: text = isVirtual ? "<!--#include virtual=\"\" -->" : "<!--#include file=\"\" -->"; break;
    case SSI_FSIZE: text = isVirtual ? "<!--#fsize virtual=\"\" -->" : "<!--#fsize file=\"\" -->"; break;
    case SSI_FLASTMOD: text = isVirtual ? "<!--#flastmod virtual=\"\" -->" : "<!--#flastmod file=\"\" -->"; break;
    case SSI_EXEC: text = "<!--#exec cgi=\"\" -->"; break;
    default: return false;
  }
  SSI_write(s, text);
  return true;
}

}  // namespace

// Merges a second date into the kept text and returns the later one in seconds, or -1 when both
// are empty. The kept buffer needs room for 44 bytes. Its text is rewritten only if the other date
// is strictly later; on a tie it stays as it is.
int64_t SSI_laterDate(char* kept, const char* other) {
  bool keptEmpty = !kept || !*kept, otherEmpty = !other || !*other;
  if (keptEmpty && otherEmpty) return -1;
  if (otherEmpty) return parse_http_time(kept);
  if (keptEmpty) {
    // strncpy adds no terminator when the source has 43 characters or more, so the last byte is
    // set by hand.
    strncpy(kept, other, 43);
    kept[43] = 0;
    return parse_http_time(kept);
  }
  time_t a = parse_http_time(kept), b = parse_http_time(other);
  if (b > a) {
    HTTime_httpDate(b, kept);
    return b;
  }
  return a;
}

int process_directive(HTSSIStream* s, int kind, const char* var, const char* value, int* status, char** reason,
                      int servlet) {
  LTHD* l = s->lthd;
  HTSSIRequest* c = HTSSI_request(l);
  if (!c) return kFailed;
  var = var ? var : "";
  if (isEmptyPathDirective(s, kind, var)) return kDone;
  HTTRACE(kTrace, "SSI: directive %d, var = \"%s\"\n", kind, var);
  switch (kind) {
    case SSI_ECHO: return echo(s, var);
    // SET writes to the list of this stream, GLOBAL to the user variables shared through the
    // request, and the CONFIG kinds to the page variables that the other directives read. Only the
    // first two use value; the rest take their text from var.
    case SSI_SET: HTSSI_setVar(s->locals, var, value, l); return kDone;
    case SSI_GLOBAL: HTSSI_setVar(c->userVars, var, value, l); return kDone;
    case SSI_TIMEFMT: HTSSI_setVar(c->vars, "TIMEFMT", var, l); return kDone;
    case SSI_ERRMSG: HTSSI_setVar(c->vars, "ERRMSG", var, l); return kDone;
    case SSI_CMNTMSG: HTSSI_setVar(c->vars, "CMNTMSG", var, l); return kDone;
    case SSI_SIZEFMT:
      // A word that is not known is refused before it is stored, so the earlier SIZEFMT stays in
      // force.
      if (strcasecomp(var, "BYTES") != 0 && strcasecomp(var, "ABBREV") != 0) {
        HTLog_error(HTMsg(HT_MSG_SSI_BAD_SIZEFMT), l, var);
        return kFailed;
      }
      HTSSI_setVar(c->vars, "SIZEFMT", var, l);
      return kDone;
    case SSI_INCLUDE: return s->pathKind == 'V' ? includeVirtual(s, var) : includeFile(s, var);
    case SSI_FSIZE: return fsize(s, var);
    case SSI_FLASTMOD: return flastmod(s, var);
    case SSI_EXEC: return exec(s, var, status, reason, servlet);
    default: return kFailed;
  }
}

int SSI_parsesType(const void* type, LTHD* l) {
  if (!type) return 0;
  // Tokens are compared by address, so the type has to come from the token table and not be a
  // plain string. HTML is parsed as well when imbedsHtmlOnly is set.
  if (type == HTToken_ssi()) return 1;
  const HTConfigData* cfg = HTConfig_current(l);
  return cfg && cfg->imbedsHtmlOnly && type == HTToken_html() ? 1 : 0;
}

// ---- Program output ----

int HTLoadScriptResultSSI(FILE* output, HTSSIStream* s, LTHD* l) {
  // At most 1024 bytes are held at a time, counting those carried over, so the terminator written
  // behind them always fits. Header lines are read first and acted on or dropped; what follows the
  // empty line goes into the page. Output that ends before an empty line adds nothing to the page.
  char* buffer = static_cast<char*>(HTPool_alloc(1026, l));
  HTRespStream* destination = s->base.target;
  HTRespStream* nested = nullptr;
  int carried = 0;
  bool skip = false;
  bool body = false;
  while (!body) {
    long n = HTScript_read(output, buffer + carried, static_cast<size_t>(1024 - carried), l);
    if (n <= 0) break;
    int end = carried + static_cast<int>(n);
    buffer[end] = 0;
    int start = 0;
    for (;;) {
      char* lf = static_cast<char*>(memchr(buffer + start, '\n', static_cast<size_t>(end - start)));
      if (!lf) break;
      int lineEnd = static_cast<int>(lf - buffer);
      // In "Content-Type: text/html\r\n\r\nHi" the first newline is at 24 and the text ends at 23,
      // without the carriage return. The next line runs from 25 to 26 and is empty, so the body
      // starts at 27 and its two bytes are sent from this buffer.
      int textEnd = lineEnd > start && buffer[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
      bool wasSkipped = skip;
      skip = false;
      // The tail of an over-long line can be nothing but its newline. It must not be taken for the
      // empty line that ends the header section, hence the test of wasSkipped.
      if (textEnd == start && !wasSkipped) {
        start = lineEnd + 1;
        body = true;
        break;
      }
      if (!wasSkipped) {
        buffer[textEnd] = 0;
        char* line = buffer + start;
        if (char* colon = strchr(line, ':')) {
          *colon = 0;
          char* value = colon + 1;
          while (*value && static_cast<unsigned char>(*value) <= ' ') ++value;
          HTStr_trim(value);
          if (strcasecomp(line, "LAST-MODIFIED") == 0) {
            int64_t t = SSI_laterDate(l->HTLastModified.text, value);
            l->HTLastModified.seconds = HTTime_clamp32(t);
          } else if (strcasecomp(line, "EXPIRES") == 0) {
            int64_t t = SSI_laterDate(l->HTExpires.text, value);
            l->HTExpires.seconds = HTTime_clamp32(t);
          } else if (strcasecomp(line, "CONTENT-TYPE") == 0 && !nested) {
            if (char* semi = strchr(value, ';')) *semi = 0;
            HTStr_trim(value);
            // Only the type itself, without its parameters, decides whether the output is parsed.
            // At the nesting limit the output still goes into the page, but directly and unparsed.
            if (parsedType(HTToken_for(value), l) && depthAllows(s, l->HTReqArg ? l->HTReqArg : "")) {
              nested = SSI_new(s->request, s->base.target, l);
              destination = nested;
            }
          }
        }
      }
      start = lineEnd + 1;
    }
    if (body) {
      HTRespStream_putBlock(destination, buffer + start, end - start);
      break;
    }
    int rest = end - start;
    // The unfinished line moves to the front and the next read continues behind it. A rest of 1024
    // means the buffer is full without a newline, and carrying it would leave no room to read.
    if (rest < 1024) {
      memmove(buffer, buffer + start, static_cast<size_t>(rest));
      carried = rest;
    } else {
      // An over-long line is dropped, its continuation too.
      carried = 0;
      skip = true;
    }
  }
  if (body) {
    for (;;) {
      long n = HTScript_read(output, buffer, 1024, l);
      // A read error ends the body just as the end of the output does. It is only traced, and what
      // was sent before it stays in the page.
      if (n <= 0) {
        if (n < 0) HTTRACE(kTrace, "HTLoadScriptResultSSI: Read error, read returns %ld\n", n);
        break;
      }
      HTRespStream_putBlock(destination, buffer, static_cast<int>(n));
    }
  }
  if (nested) HTRespStream_free(nested);
  return 29999;
}
