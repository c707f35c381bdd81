// The ftp: client of the fetch: log in (anonymously unless the URL names a
// user), binary type, passive mode; RETR of a file, or LIST of a directory
// written as an HTML list. A missing file or directory is answered 404.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "fetch_private.h"
#include "html_text.h"

namespace corv_fetch {

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PROXY;
constexpr size_t kBlock = 32 * 1024;

// One ftp session. in carries surplus bytes from one reply to the next, since a single read may
// bring several lines; text is where callers find the arguments of a reply.
struct Control {
  LTHD* l;
  HTFetchSettings st;
  OriginConn conn;
  std::string in;    // bytes read and not yet used
  std::string text;  // the text of the last reply
};

// Yields one line without its line end. It fails on end of stream, even with part of a line
// buffered, and when more than 8192 bytes are held without a newline.
bool readLine(Control& c, std::string* line) {
  for (;;) {
    size_t nl = c.in.find('\n');
    if (nl != std::string::npos) {
      *line = c.in.substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      c.in.erase(0, nl + 1);
      return true;
    }
    if (c.in.size() > 8192) return false;
    char buf[2048];
    long n = readSome(c.l, &c.conn, buf, sizeof buf, c.st, nullptr);
    if (n <= 0) return false;
    c.in.append(buf, static_cast<size_t>(n));
  }
}

// The code of the next reply (multi-line replies read to their last line),
// or -1 when the server went away.
int reply(Control& c) {
  std::string line;
  if (!readLine(c, &line) || line.size() < 3) return -1;
  int code = atoi(line.substr(0, 3).c_str());
  c.text = line;
  if (line.size() > 3 && line[3] == '-') {
    // A multi-line reply ends at the line with the same code and a space: "220-Hello" then "220
    // Ready" gives 220, with both lines in text. Inner lines may start with anything else, other
    // codes included.
    std::string end = line.substr(0, 3) + " ";
    do {
      if (!readLine(c, &line)) return -1;
      c.text += "\n" + line;
    } while (line.compare(0, 4, end) != 0);
  }
  HTTRACE(kTrace, "FTP......... %s\n", c.text.c_str());
  return code;
}

int command(Control& c, const std::string& cmd) {
  // A user or path from the URL may hold line breaks once unescaped; one would end the command
  // early and start another, so nothing is sent.
  if (cmd.find_first_of("\r\n") != std::string::npos) return -1;
  HTTRACE(kTrace, "FTP......... > %s\n", cmd.compare(0, 5, "PASS ") == 0 ? "PASS ****" : cmd.c_str());
  std::string out = cmd + "\r\n";
  if (!writeAll(c.l, &c.conn, out.data(), out.size())) return -1;
  return reply(c);
}

// Opens the passive data connection (to the control connection's peer:
// the address in the reply is not trusted, only its port).
int openData(Control& c, OriginConn* data) {
  int code = command(c, "PASV");
  if (code != 227) return HT_LOAD_PROTOCOL;
  size_t open = c.text.find('(');
  unsigned v[6];
  // Without a parenthesis the six numbers are expected right after the code and its separator.
  const char* p = open == std::string::npos ? c.text.c_str() + 4 : c.text.c_str() + open + 1;
  if (sscanf(p, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6 || v[4] > 255 || v[5] > 255) {
    return HT_LOAD_PROTOCOL;
  }
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &c.conn.peer.sin_addr, host, sizeof host);
  return connectTo(c.l, host, static_cast<int>(v[4] * 256 + v[5]), c.st, data);
}

std::string htmlEscape(const std::string& text) { return corv_html::text(text); }

std::string hrefEscape(const std::string& text) { return corv_html::href(text); }

// The name of an entry of a LIST line (the text after the eighth field of
// the usual listing form, else the whole line) and whether it is a
// directory.
std::string entryName(const std::string& line, bool* dir) {
  *dir = !line.empty() && line[0] == 'd';
  size_t pos = 0;
  for (int field = 0; field < 8 && pos != std::string::npos; ++field) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string::npos) break;
    pos = line.find(' ', pos);
  }
  if (pos == std::string::npos) return line;
  pos = line.find_first_not_of(' ', pos);
  std::string name = pos == std::string::npos ? line : line.substr(pos);
  // A symbolic link is listed as "name -> target"; only the part before the arrow can be
  // requested.
  size_t arrow = name.find(" -> ");
  if (line[0] == 'l' && arrow != std::string::npos) name.resize(arrow);
  return name;
}

// The links are relative, so they resolve properly only when the page's own URL ends in '/'. Names
// are escaped separately for the link and for the text.
std::string listingPage(const FetchUrl& url, const std::string& dir, const std::string& listing) {
  std::string title = "ftp://" + url.host + dir;
  std::string page = "<html>\n<head><title>Index of " + htmlEscape(title) + "</title></head>\n<body>\n<h1>Index of " +
                     htmlEscape(title) + "</h1>\n<ul>\n";
  if (dir != "/") page += "<li><a href=\"../\">Parent directory</a></li>\n";
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string line = listing.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The last line may lack a newline; pos then moves to the end and the loop stops.
    pos = nl == std::string::npos ? listing.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.compare(0, 6, "total ") == 0) continue;
    bool isDir = false;
    std::string name = entryName(line, &isDir);
    if (name == "." || name == "..") continue;
    std::string href = hrefEscape(name) + (isDir ? "/" : "");
    page += "<li><a href=\"" + href + "\">" + htmlEscape(name) + (isDir ? "/" : "") + "</a></li>\n";
  }
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

std::string notFoundPage(const FetchUrl& url, const std::string& text) {
  return "<html>\n<head><title>Not found</title></head>\n<body>\n<h1>Not found</h1>\n<p>ftp://" +
         htmlEscape(url.host + url.path) + "</p>\n<pre>" + htmlEscape(text) + "</pre>\n</body>\n</html>\n";
}

// Streams a data connection into the chain after the head; 0 or HT_LOAD_*.
int streamData(Control& c, OriginConn* data, HTRqstObj* request, int64_t size) {
  HTRespStream* chain = request->head;
  HTRespHead* head = generatedHead(request, 200, "OK", "application/octet-stream", size, c.l);
  c.l->HTBodyPending = size == 0 ? 0 : 1;
  HTLib_streamStep(chain, head, c.l);
  char* buf = static_cast<char*>(HTPool_alloc(kBlock, c.l));
  int64_t got = 0;
  for (;;) {
    long n = readSome(c.l, data, buf, kBlock, c.st, chain);
    if (n == 0) break;
    if (n < 0) return n == kTimedOut ? HT_LOAD_TIMEOUT : HT_LOAD_BODY;
    got += n;
    request->originBodyBytes += n;
    HTRespStream_putBlock(chain, buf, static_cast<int>(n));
  }
  // The end of the data connection marks the end of the file; the server's verdict then comes on
  // the control connection and has to be read there.
  releaseConn(c.l, data, false, false, c.st);
  int code = reply(c);
  if (code != 226 && code != 250) return HT_LOAD_BODY;
  // A size of 100 with 60 bytes received is a broken body even if the server reported success.
  if (size >= 0 && got != size) return HT_LOAD_BODY;
  return 0;
}

// Runs the dialogue from greeting to transfer. *headPassed turns true just before anything enters
// the chain; until then an error can still be reported through loadError alone.
int session(Control& c, const FetchUrl& url, HTRqstObj* request, bool* headPassed) {
  int code = reply(c);
  if (code != 220) return HT_LOAD_PROTOCOL;
  std::string user = url.user.empty() ? "anonymous" : url.user;
  std::string pass = url.user.empty() ? "qelproxy@" : url.password;
  code = command(c, "USER " + user);
  // A server that wants no password answers USER with 230 at once, and PASS is skipped.
  if (code == 331) code = command(c, "PASS " + pass);
  if (code != 230) return HT_LOAD_PROTOCOL;
  // Binary type keeps the file's bytes unchanged, so the count in streamData can be compared with
  // SIZE.
  if (command(c, "TYPE I") != 200) return HT_LOAD_PROTOCOL;

  std::string path = url.path;
  // Both cuts come before unescaping, so a "%3B" or "%3F" in the path stays part of the name.
  size_t q = path.find(';');  // ";type=a" and the like are not used
  if (q != std::string::npos) path.resize(q);
  q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  std::vector<char> unescaped(path.begin(), path.end());
  unescaped.push_back('\0');
  HTUnEscape(unescaped.data());
  path = unescaped.data();
  const HTRuntimeConfig* rc = c.l->runtimeConfig;
  bool absolute = rc && rc->ftpUrlPathAbsolute;
  // "/pub/a.txt" becomes "pub/a.txt", relative to the login directory, unless the configuration
  // asks for absolute paths.
  std::string name = absolute ? path : path.substr(1);
  bool dir = path.empty() || path.back() == '/';

  if (!dir) {
    int64_t size = -1;
    // The number starts at offset 4, as in "213 1048576". If SIZE is refused the length stays
    // unknown and the transfer goes on.
    if (command(c, "SIZE " + name) == 213 && c.text.size() > 4) size = strtoll(c.text.c_str() + 4, nullptr, 10);
    OriginConn data;
    int rc2 = openData(c, &data);
    if (rc2 != 0) return rc2;
    code = command(c, "RETR " + name);
    if (code == 150 || code == 125) {
      *headPassed = true;
      int r = streamData(c, &data, request, size);
      // Does nothing after a full transfer, where streamData has released the connection already.
      releaseConn(c.l, &data, false, false, c.st);
      if (r == 0) HTRespStream_free(request->head);
      return r;
    }
    releaseConn(c.l, &data, false, false, c.st);
    if (code != 550) return HT_LOAD_PROTOCOL;
    // Not a file: perhaps a directory.
  }
  // "pub/" becomes "pub", and a lone "/" survives the trimming. An empty name sends no CWD, so the
  // login directory is listed.
  std::string cwd = name.empty() ? (absolute ? "/" : "") : name;
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  if (!cwd.empty()) {
    code = command(c, "CWD " + cwd);
    if (code == 550) {
      *headPassed = true;
      deliverGenerated(request, 404, "Not found", "text/html", notFoundPage(url, c.text), c.l);
      return 0;
    }
    if (code != 250) return HT_LOAD_PROTOCOL;
  }
  OriginConn data;
  int rc2 = openData(c, &data);
  if (rc2 != 0) return rc2;
  code = command(c, "LIST");
  if (code != 150 && code != 125) {
    releaseConn(c.l, &data, false, false, c.st);
    return HT_LOAD_PROTOCOL;
  }
  // The listing is collected whole before the page is made, so a transfer that breaks off leads to
  // an error code and not to half a page.
  std::string listing;
  char buf[4096];
  for (;;) {
    long n = readSome(c.l, &data, buf, sizeof buf, c.st, nullptr);
    if (n == 0) break;
    if (n < 0 || listing.size() > 16 * 1024 * 1024) {
      releaseConn(c.l, &data, false, false, c.st);
      return n == kTimedOut ? HT_LOAD_TIMEOUT : HT_LOAD_PROTOCOL;
    }
    listing.append(buf, static_cast<size_t>(n));
  }
  releaseConn(c.l, &data, false, false, c.st);
  code = reply(c);
  if (code != 226 && code != 250) return HT_LOAD_PROTOCOL;
  std::string shown = path.empty() ? "/" : path;
  if (shown.back() != '/') shown += '/';
  *headPassed = true;
  deliverGenerated(request, 200, "OK", "text/html", listingPage(url, shown, listing), c.l);
  return 0;
}

}  // namespace

// Returns 0 when nothing has entered the chain, with the reason in loadError, and HT_REPLY_SENT
// once a reply has been started.
int ftpLoad(const FetchUrl& url, HTRqstObj* request, LTHD* lthd) {
  Control c;
  c.l = lthd;
  c.st = settingsOf(lthd);
  request->loadTarget = HTPool_strdup((url.host + ":" + std::to_string(url.port)).c_str(), lthd);
  int rc = connectTo(lthd, url.host.c_str(), url.port, c.st, &c.conn);
  if (rc != 0) {
    request->loadError = rc;
    return 0;
  }
  bool headPassed = false;
  rc = session(c, url, request, &headPassed);
  if (c.conn.sock) {
    // QUIT is sent only after a good session; after a failure the control connection may be dead
    // or still owe a reply.
    if (rc == 0) command(c, "QUIT");
    releaseConn(lthd, &c.conn, false, false, c.st);
  }
  request->loadError = rc;
  if (!headPassed) return 0;
  // A reply that broke off after its head is abandoned; a complete one has
  // ended the chain already.
  if (rc != 0) HTRespStream_abort(request->head);
  return HT_REPLY_SENT;
}

}  // namespace corv_fetch
