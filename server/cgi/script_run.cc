// Running a CGI script: locating it, starting it with its pipes, copying the
// request body in while its output is read, and closing it.
#include "server/cgi/script_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "server/cgi/child_process.h"
#include "server/cgi/script_env.h"
#include "server/cgi/script_state.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/request/error_reply.h"
#include "server/proxy/request/reply_headers.h"
#include "server/streams/stream_util.h"
#include "server/utils/engine_messages.h"
#include "server/utils/host_services.h"
#include "server/utils/log_files.h"
#include "server/utils/server_stats.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_SCRIPT;
// Messages 520 and 521 are formatted into at most this many characters.
constexpr size_t kMessageMax = 255;
// The largest block of the request body taken from the client at a time.
constexpr int kBodyBlock = 65536;
// How long a wait for the script lasts before the request's time-out is
// looked at again (ms).
constexpr int kPollMs = 1000;

// The variant table: extensions tried, in order, for a script path that
// names no file, with the access test and the scheme of each.
struct Variant {
  const char* extension;
  int access;  // access(2) mode the candidate must pass
  int scheme;  // 1 CGI/1.1, 0 pre-parsed
};
constexpr Variant kVariants[] = {
    {".class", R_OK | W_OK, 1}, {".bat", F_OK, 1}, {".cmd", F_OK, 1}, {".exe", F_OK, 1},
    {".rex", F_OK, 1},          {".pl", F_OK, 1},  {".pp", F_OK, 0},
};

bool exists(const std::string& path, int mode) { return access(path.c_str(), mode) == 0; }

// The suffix of the path's file name from its last "." ("" when none).
std::string suffixOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Sets the error number and status and sends the error reply; NULL, the
// result of a failed start.
FILE* fail(HTRqstObj* request, int status, HTErrorNumber error, const std::string& message, LTHD* l) {
  HTTRACE(kTrace, "Script...... %s\n", message.c_str());
  l->HTErrorInfo = error;
  l->HTOut.status = status;
  HTErrorReply_send(request, status, message.c_str(), l);
  return nullptr;
}

// A catalog format with one text.
std::string withText(HTMsgNumber message, const char* text) {
  const char* format = HTMsg(message);
  int n = snprintf(nullptr, 0, format, text ? text : "");
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  snprintf(out.data(), out.size() + 1, format, text ? text : "");
  return out;
}

// A catalog format with an error number and its text, at most 255 characters.
std::string withErrno(HTMsgNumber message, int error) {
  char out[kMessageMax + 1];
  snprintf(out, sizeof out, HTMsg(message), error, strerror(error));
  return out;
}

// ---- The running script's channel ----

void endBody(HTScriptRun& run) {
  if (run.inWrite >= 0) close(run.inWrite);
  run.inWrite = -1;
  run.pending = nullptr;
  run.pendingLength = 0;
}

int clientFd(const HTScriptRun& run) {
  HTSocket* socket = run.request && run.request->buffer ? HTBuffer_socket(run.request->buffer) : nullptr;
  return socket ? socket->fd : -1;
}

// Takes the next block of the body from the client: false when the client
// has no more to give (the body stays unread, for the request's end).
bool takeBody(HTScriptRun& run) {
  LTHD* l = run.lthd;
  int want = l->HTReqBodyRemaining > kBodyBlock ? kBodyBlock : static_cast<int>(l->HTReqBodyRemaining);
  const char* block = want > 0 ? HTInput_read(run.request->buffer, &want) : nullptr;
  if (!block || want <= 0) return false;
  run.pending = block;
  run.pendingLength = want;
  l->HTReqBodyRemaining -= want;
  return true;
}

// Writes what the pipe takes of the block in hand; the input pipe closes
// once the whole body is written, or when the script stops reading it.
void writeBody(HTScriptRun& run) {
  while (run.pendingLength > 0) {
    ssize_t n = write(run.inWrite, run.pending, static_cast<size_t>(run.pendingLength));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      HTTRACE(kTrace, "Script...... stopped reading its input (%s).\n", strerror(errno));
      endBody(run);
      return;
    }
    run.pending += n;
    run.pendingLength -= static_cast<int>(n);
  }
  if (run.lthd->HTReqBodyRemaining <= 0) endBody(run);
}

// True once the request's timer has tripped and its scripts had their time
// to end: whatever still holds the output open, the request stops waiting.
bool givenUp(HTScriptRun& run) {
  if (!run.lthd->HTRequestTimeout) return false;
  int64_t now = HTTime_monotonicMs();
  if (!run.timedOutMs) run.timedOutMs = now;
  return now - run.timedOutMs > HT_PROCESS_KILL_GRACE_MS + kPollMs;
}

// The next bytes of the output, copying the body in meanwhile: the count,
// 0 at the end, -1 on a read error.
long readSome(HTScriptRun& run, char* buffer, size_t size) {
  for (;;) {
    if (run.outRead < 0) return 0;
    if (run.inWrite >= 0 && run.pendingLength == 0) {
      int buffered = 0;
      if (HTInput_pending(run.request->buffer, &buffered) > 0) {
        if (takeBody(run)) continue;
        endBody(run);
      }
    }
    pollfd fds[2] = {{run.outRead, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (run.inWrite >= 0) {
      fds[1] = run.pendingLength > 0 ? pollfd{run.inWrite, POLLOUT, 0} : pollfd{clientFd(run), POLLIN, 0};
      if (fds[1].fd >= 0) count = 2;
    }
    int rc = poll(fds, count, kPollMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc == 0) {
      if (givenUp(run)) {
        HTTRACE(kTrace, "Script...... output still open after the time-out; not waiting for it.\n");
        return 0;
      }
      continue;
    }
    if (count == 2 && fds[1].revents) {
      if (run.pendingLength > 0) {
        writeBody(run);
      } else if (!takeBody(run)) {
        endBody(run);
      }
    }
    if (fds[0].revents) {
      ssize_t n = read(run.outRead, buffer, size);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }
}

ssize_t cookieRead(void* cookie, char* buffer, size_t size) {
  return readSome(static_cast<HTScriptState*>(cookie)->run, buffer, size);
}

int cookieClose(void* cookie) {
  HTScriptRun& run = static_cast<HTScriptState*>(cookie)->run;
  int rc = run.outRead >= 0 ? close(run.outRead) : 0;
  run.outRead = -1;
  return rc == 0 ? 0 : -1;
}

const cookie_io_functions_t kOutputFunctions = {cookieRead, nullptr, nullptr, cookieClose};

// ---- Locating the script ----

// Finds the file to run and its scheme; false after the error reply.
bool locate(HTRqstObj* request, HTScriptState* s, LTHD* l) {
  std::string path = l->HTScriptName ? l->HTScriptName : "";
  std::string suffix = suffixOf(path);
  if (strcasecomp(suffix.c_str(), ".pp") == 0) {
    if (exists(path, F_OK)) return true;
    fail(request, 500, HT_ERRINFO_BAD_PREPARSE_SCRIPT, withText(HT_MSG_BAD_PREPARSE_SCRIPT, path.c_str()), l);
    return false;
  }
  if (exists(path, F_OK)) {
    s->env.scheme = 1;
    return true;
  }
  for (const Variant& v : kVariants) {
    std::string candidates[2] = {
        path + v.extension, suffix.empty() ? std::string() : path.substr(0, path.size() - suffix.size()) + v.extension};
    for (const std::string& candidate : candidates) {
      if (candidate.empty() || !exists(candidate, v.access)) continue;
      HTTRACE(kTrace, "Script...... \"%s\" runs as \"%s\"\n", path.c_str(), candidate.c_str());
      free(l->HTScriptName);
      l->HTScriptName = strdup(candidate.c_str());
      if (!l->HTScriptName) HTMemory_outOfMemory("QTRWSCRP", "server/cgi/HTScript", __LINE__, candidate.size() + 1);
      s->env.scheme = v.scheme;
      return true;
    }
  }
  const char* asked = l->HTReqArgAsSent ? l->HTReqArgAsSent : l->HTReqArg;
  fail(request, 500, HT_ERRINFO_BAD_SCRIPT, withText(HT_MSG_NO_SCRIPT_VARIANT, HTEscapeHTML(asked ? asked : "", l)), l);
  return false;
}

void closeAll(int in[2], int out[2]) {
  for (int fd : {in[0], in[1], out[0], out[1]}) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace

// ---- Starting and closing ----

FILE* HTCallScript(HTRqstObj* request, LTHD* l) {
  HTScriptState* s = HTScript_state(l);
  if (!request || !l || !s) return nullptr;
  // A script a caller left open before is closed first.
  HTScript_closeRun(s);
  // 1-2.
  s->env.scheme = 0;
  if (!locate(request, s, l)) return nullptr;
  // 3-4.
  if (!s->env.array) HTScriptEnv(request, 1, l);
  char** args = HTScriptArgv(request, l);
  if (!args[0][0]) {
    return fail(request, 400, HT_ERRINFO_NO_SCRIPT_NAME, HTMsg(HT_MSG_NO_SCRIPT_NAME), l);
  }
  // 5-6.
  if (l->HTExpectContinue == 1) HTReply100Continue(request, l);
  if (l->HTLastModified.seconds == -1) {
    int64_t now = HTTime_now();
    l->HTLastModified.seconds = HTTime_clamp32(now);
    HTTime_httpDate(now, l->HTLastModified.text);
  }
  // 7.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (HTPipe_create(in) != 0 || HTPipe_create(out) != 0) {
    int error = errno;
    closeAll(in, out);
    return fail(request, 500, HT_ERRINFO_SCRIPT_PIPE_ERROR, withErrno(HT_MSG_SCRIPT_PIPE_FAILED, error), l);
  }
  // 8-13. The script itself is executed, with its path and the argument
  // list as its argument vector, in its own directory and process group.
  std::string path = l->HTScriptName;
  std::vector<char*> argv = {path.data()};
  if (const char* interpreter = HTScript_interpreter(l, suffixOf(path).c_str())) {
    argv.insert(argv.begin(), const_cast<char*>(interpreter));
  }
  for (char** a = args; *a; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash ? slash : 1);
  int errorLog = HTLog_cgiErrorDup();
  HTChildSpec spec;
  spec.path = argv[0];
  spec.argv = argv.data();
  spec.envp = s->env.array;
  spec.directory = directory.empty() ? nullptr : directory.c_str();
  spec.fd[0] = in[0];
  spec.fd[1] = out[1];
  spec.fd[2] = errorLog >= 0 ? errorLog : STDERR_FILENO;
  spec.ownGroup = true;
  int pid = HTChild_spawn(spec);
  if (errorLog >= 0) close(errorLog);
  // 14.
  if (pid < 0) {
    closeAll(in, out);
    return fail(request, 500, HT_ERRINFO_SCRIPT_START_FAILED, withErrno(HT_MSG_SCRIPT_START_FAILED, -pid), l);
  }
  // 15.
  close(in[0]);
  close(out[1]);
  s->child = pid;
  HTTimer_setScript(pid, l);
  // 16. The body is copied while the output is read (readSome). Only a
  // body of a declared length is passed on; a chunked one stays unread, and
  // the connection ends with this request so that it is not taken for the
  // next request.
  HTScriptRun& run = s->run;
  run = HTScriptRun{};
  run.lthd = l;
  run.request = request;
  run.outRead = out[0];
  run.inWrite = in[1];
  fcntl(run.inWrite, F_SETFL, fcntl(run.inWrite, F_GETFL) | O_NONBLOCK);
  if (request->transferCoded) HTStream_closeAfter(l);
  bool body = (request->contentLength > 0 || request->contentType) && !request->transferCoded && request->buffer &&
              l->HTReqBodyRemaining > 0;
  if (!body) endBody(run);
  // 17.
  run.output = fopencookie(s, "rb", kOutputFunctions);
  if (!run.output) {
    int error = errno;
    std::string message = withErrno(HT_MSG_SCRIPT_OUTPUT_UNREADABLE, error);
    HTTimer_clear(l);
    HTScript_closeRun(s);
    return fail(request, 500, HT_ERRINFO_SCRIPT_OUTPUT_ERROR, message, l);
  }
  return run.output;
}

int HTScriptClose(FILE* output, LTHD* l) {
  HTScriptState* s = HTScript_state(l);
  if (s && s->pid != -1) HTTimer_clear(l);
  if (s && (!output || output == s->run.output)) return HTScript_closeRun(s);
  return output && fclose(output) == 0 ? 0 : -1;
}

long HTScript_read(FILE* output, char* buffer, size_t size, LTHD* l) {
  if (!output || !buffer || size == 0) return -1;
  HTScriptState* s = HTScript_state(l);
  if (s && output == s->run.output) return readSome(s->run, buffer, size);
  size_t n = fread(buffer, 1, size, output);
  if (n > 0) return static_cast<long>(n);
  return ferror(output) ? -1 : 0;
}

const char* HTScript_interpreter(LTHD*, const char*) { return nullptr; }

int HTLoadScript(HTRqstObj* request, LTHD* l) {
  FILE* output = HTCallScript(request, l);
  HTStats_bump(HT_STAT_CGI);
  if (!output) return HT_REPLY_SENT;
  const char* slash = l->HTScriptName ? strrchr(l->HTScriptName, '/') : nullptr;
  if (slash && strncasecomp(slash, "/nph-", 5) == 0) {
    if (request->head) {
      HTLoadNphScriptResult(output, request->head, request, l);
      request->head = nullptr;
    }
    l->HTOut.status = 0;
    HTScriptClose(output, l);
    return HT_REPLY_SENT;
  }
  int rc = HTLoadScriptResult(output, request->head, request, l);
  HTScriptClose(output, l);
  return rc;
}
