// The checking routines of the form fields. Each works on a copy of the
// value; unless said otherwise white space is trimmed at both ends first and
// an empty value is accepted. Bytes above 127 are neither letters, digits,
// white space nor punctuation (only the name check with punctuation takes
// UTF-8 letters). Paths are POSIX paths, absolute or relative as the engine
// resolves them: a drive letter, ':' and '\' are refused.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "admin/common/forms.h"

namespace {

// Each FormCheck routine judges one value and returns nonzero to accept it, 0 to refuse it. The
// character tests at the top compare ASCII ranges directly, so the locale has no say; the routines
// combine them over a copy of the value. The file path check reuses the directory check for its
// folder part, and the mixed check accepts what either the directory or the URL check accepts.
// Nothing is kept between calls.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isPunct(char c) { return c > 32 && c < 127 && !isDigit(c) && !isLetter(c); }
bool isControlOrHigh(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 32 || u >= 127;
}

std::string trimmed(const char* value) {
  std::string v = value ? value : "";
  size_t b = 0, e = v.size();
  while (b < e && isSpace(v[b])) ++b;
  while (e > b && isSpace(v[e - 1])) --e;
  return v.substr(b, e - b);
}

// An empty text passes, so a caller that needs at least one digit has to test for that itself.
bool onlyOf(const std::string& v, bool (*ok)(char)) {
  for (char c : v)
    if (!ok(c)) return false;
  return true;
}

// Characters no file name holds.
bool badFileChar(char c, int wildcards) {
  return isControlOrHigh(c) || strchr("\"&/:<>?\\^|", c) || (c == '*' && !wildcards);
}

bool checkDirectory(const std::string& v, int wildcards) {
  if (v.empty()) return true;
  for (char c : v) {
    if (isControlOrHigh(c) || strchr("\"&;<>?^|:\\", c)) return false;
    if (c == '*' && !wildcards) return false;
  }
  size_t star = v.find('*');
  return star == std::string::npos || star == v.size() - 1;
}

}  // namespace

int FormCheckAny(const char*) { return 1; }

int FormCheckIntRange(const char* value, int low, int high) {
  std::string v = trimmed(value);
  if (v.empty()) return 1;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  // Refuses a second sign as well as letters, which strtol would stop at silently.
  if (!onlyOf(v.substr(i), isDigit)) return 0;
  long n = 0;
  // A lone sign has no digits to convert and counts as 0.
  if (i < v.size()) {
    errno = 0;
    n = strtol(v.c_str(), nullptr, 10);
    if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return 0;
  }
  // Bounds 0 and 0 mean no limits: 70000 passes with them, but not with 1 and 65535.
  if (low == 0 && high == 0) return 1;
  return n >= low && n <= high;
}

int FormCheckPortList(const char* value, int commas) {
  std::string v = trimmed(value);
  for (char c : v)
    if (!isDigit(c) && !(commas && c == ',')) return 0;
  return 1;
}

int FormCheckExtension(const char* value) {
  std::string v = trimmed(value);
  return v.empty() || v[0] == '.';
}

int FormCheckExceptionCodes(const char* value) {
  // Taken untrimmed, as blanks and TABs are allowed anywhere in the list.
  for (const char* p = value ? value : ""; *p; ++p)
    if (!isDigit(*p) && *p != ' ' && *p != '\t' && *p != ',') return 0;
  return 1;
}

int FormCheckUserNameOE(const char* value) {
  std::string v = trimmed(value);
  if (v.empty() || v == "%%CLIENT%%" || v == "%%SERVER%%") return 1;
  if (v.size() > 8 || !isLetter(v[0])) return 0;
  for (char c : v)
    if (!isLetter(c) && !isDigit(c)) return 0;
  return 1;
}

int FormCheckName(const char* value, int email, int punctuation) {
  std::string v = trimmed(value);
  int ats = 0;
  const char* s = v.c_str();
  int32_t len = static_cast<int32_t>(v.size());
  for (int32_t i = 0; i < len;) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 128) {
      // Letters beyond ASCII are taken, as UTF-8, only with punctuation.
      UChar32 u;
      // U8_NEXT moves i past the whole character, hence the loop header without a step, and sets u
      // negative for broken UTF-8.
      U8_NEXT(s, i, len, u);
      if (!punctuation || u < 0 || !u_isalpha(u)) return 0;
      continue;
    }
    ++i;
    if (isLetter(c) || isDigit(c)) continue;
    if (email && strchr("@.^_~", c)) {
      if (c == '@') ++ats;
      continue;
    }
    if (punctuation && strchr(" '()+,-./:=?\"_", c)) continue;
    return 0;
  }
  // An e-mail value needs exactly one '@': "ann@host" passes, "ann" and "a@b@c" do not.
  return !email || v.empty() || ats == 1;
}

int FormCheckDirectory(const char* value, int wildcards, int /*driveRequired*/) {
  return checkDirectory(trimmed(value), wildcards);
}

int FormCheckFilePath(const char* value, int wildcards, int /*driveRequired*/) {
  std::string v = trimmed(value);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return 1;
  if (v.find(':') != std::string::npos || v.find('\\') != std::string::npos) return 0;
  size_t slash = v.rfind('/');
  std::string dir = slash == std::string::npos ? "" : v.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? v : v.substr(slash + 1);
  // The last part must name a file: "/logs/" is refused, "/logs/a.txt" splits into "/logs/" and
  // "a.txt".
  if (file.empty()) return 0;
  for (char c : file)
    if (badFileChar(c, wildcards)) return 0;
  // The engine keeps paths in buffers of this size.
  if (dir.size() > 254) return 0;
  // dir still ends in '/', so a '*' in it is never last and is refused even when wildcards are
  // allowed for the file name.
  return dir.empty() || checkDirectory(dir, wildcards);
}

int FormCheckUrl(const char* value, int wildcards, int schemeOptional) {
  std::string v = trimmed(value);
  if (v.empty()) return 1;
  size_t i = 0;
  while (i < v.size() && isLetter(v[i])) ++i;
  std::string scheme = v.substr(0, i);
  for (char& c : scheme)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // True when the typed scheme begins the word, so "ht" passes for HTTP, and so does an empty
  // scheme, which then has to be followed by "://".
  auto prefixOf = [&](const char* word) { return strncmp(word, scheme.c_str(), scheme.size()) == 0; };
  const char* after = ":";
  if (prefixOf("HTTP") || prefixOf("GOPHER") || prefixOf("FTP"))
    after = "://";
  else if (prefixOf("FILE"))
    after = ":/";
  if (!schemeOptional) {
    if (v.compare(i, strlen(after), after) != 0) return 0;
    i += strlen(after);
  }
  // The part skipped holds letters and the separator, nothing this loop would refuse.
  for (size_t k = i; k < v.size(); ++k) {
    char c = v[k];
    if (isControlOrHigh(c) || c == ' ' || strchr("+<>?\\", c)) return 0;
  }
  if (!wildcards && v.find('*') != std::string::npos) return 0;
  return 1;
}

int FormCheckFileOrUrl(const char* value, int wildcards, int schemeOptional) {
  return FormCheckDirectory(value, wildcards, 0) || FormCheckUrl(value, wildcards, schemeOptional);
}

int FormCheckHostTemplate(const char* value, int wildcards) {
  if (!wildcards && value && strchr(value, '*')) return 0;
  std::string v = trimmed(value);
  if (v.empty()) return 1;
  if (v.find_first_of(" :@,") != std::string::npos) return 0;
  size_t i = 0;
  while (v.compare(i, 2, "*.") == 0) i += 2;
  // Leading "*." groups are skipped by now; a '*' after them must be the end, as in "*.*".
  if (i < v.size() && v[i] == '*') return i + 1 == v.size();
  if (i == v.size()) return 1;
  if (isLetter(v[i])) {
    for (size_t k = i; k < v.size(); ++k)
      if (!isLetter(v[k]) && !isDigit(v[k]) && !isPunct(v[k])) return 0;
    return 1;
  }
  if (!isDigit(v[i])) return 0;
  // Number groups, then lone '*' groups; a final '.' is allowed.
  std::vector<std::string> groups;
  size_t start = i;
  for (size_t k = i; k <= v.size(); ++k) {
    if (k == v.size() || v[k] == '.') {
      groups.push_back(v.substr(start, k - start));
      start = k + 1;
    }
  }
  if (groups.size() > 1 && groups.back().empty()) groups.pop_back();
  // Once a '*' group is seen no number may follow: "10.1.*.*" passes, "10.*.1" does not.
  bool stars = false;
  for (const std::string& g : groups) {
    if (g == "*") {
      stars = true;
    } else if (!g.empty() && onlyOf(g, isDigit) && !stars) {
      continue;
    } else {
      return 0;
    }
  }
  return 1;
}
