// The SOCKS rule file reader.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "ascii.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/socks.h"
#include "corvlib/trace.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_SOCKS;

// Splits at blanks and tabs. A # ends the line only where a word would start: "deny # x" gives one
// word, while "a#b" stays whole. A blank or comment line gives no words.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(corv::foldCase(static_cast<unsigned char>(c)));
  return text;
}

bool dotted(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A dotted address of a host name: the text itself when it is one, else
// the first IPv4 address the name resolves to; "" when it has none.
std::string addressOf(const std::string& host) {
  if (dotted(host)) return host;
  addrinfo hints{};
  // Asking for IPv4 results only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

bool isOperator(const std::string& op) {
  for (const char* known : {"eq", "neq", "lt", "gt", "le", "ge"}) {
    if (op == known) return true;
  }
  return false;
}

bool isPort(const std::string& text) {
  // The limit of five digits keeps atoi within int, as it sees 99999 at most. 65535 passes and
  // 65536 does not; 0 and leading zeros are accepted.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return atoi(text.c_str()) <= 65535;
}

// The canonical rule of one line, or "" with *why set when the line is not one.
std::string ruleOf(const std::vector<std::string>& words, const char** why) {
  std::string keyword = lower(words[0]);
  if (keyword != "direct" && keyword != "deny" && keyword != "sockd") {
    *why = "unknown keyword";
    return "";
  }
  std::string rule = keyword;
  size_t i = 1;
  if (keyword == "sockd" && i < words.size() && words[i].compare(0, 2, "@=") == 0) {
    std::string servers = words[i].substr(2);
    ++i;
    // The list may stand apart from its sign: "@= a,b" and "@=a,b" give the same rule.
    if (servers.empty() && i < words.size()) servers = words[i++];
    if (servers.empty()) {
      *why = "an empty server list";
      return "";
    }
    rule += " @=" + servers;
  }
  if (i < words.size() && words[i].compare(0, 2, "*=") == 0) rule += " " + words[i++];
  if (i + 1 >= words.size()) {
    *why = "no address and mask";
    return "";
  }
  // A host name is resolved while the file is read, so the rule keeps the address of that moment.
  std::string address = addressOf(words[i]);
  if (address.empty()) {
    *why = "an address that does not resolve";
    return "";
  }
  if (!dotted(words[i + 1])) {
    *why = "a mask that is not a dotted mask";
    return "";
  }
  rule += " " + address + " " + words[i + 1];
  i += 2;
  if (i < words.size()) {
    std::string op = lower(words[i]);
    if (i + 2 != words.size() || !isOperator(op) || !isPort(words[i + 1])) {
      *why = "a port test that is not an operator and a port";
      return "";
    }
    rule += " " + op + " " + words[i + 1];
  }
  return rule;
}

}  // namespace

// Replaces the rules in settings and returns how many were added, or -1 for a null argument or a
// read error. A bad line is traced and skipped without failing the call; after a read error the
// rules added so far stay in the list.
int HTSocks_parseConfig(FILE* file, HTRuntimeConfig* settings) {
  if (!file || !settings) return -1;
  if (settings->socksRules) {
    while (void* text = HTList_pop(settings->socksRules)) free(text);
  }
  int rules = 0;
  int number = 0;
  std::string line;
  // At EOF a non-empty line still enters the body, so a last line without a newline is read too.
  for (int c; (c = fgetc(file)) != EOF || !line.empty();) {
    if (c != EOF && c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    // Blank and comment lines count as well, so the traced number matches the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words = wordsOf(line);
    line.clear();
    if (!words.empty()) {
      const char* why = "";
      std::string rule = ruleOf(words, &why);
      if (rule.empty()) {
        HTTRACE(kTrace, "SOCKS....... line %d of the SOCKS rule file left out: %s.\n", number, why);
      } else {
        HTLibConfig_addText(&settings->socksRules, rule.c_str());
        ++rules;
      }
    }
    if (c == EOF) break;
  }
  // fgetc returns EOF for an error as well as for the end; ferror tells them apart.
  if (ferror(file)) {
    HTTRACE(kTrace, "SOCKS....... the SOCKS rule file could not be read to its end.\n");
    return -1;
  }
  HTTRACE(kTrace, "SOCKS....... %d rule(s) read from the SOCKS rule file.\n", rules);
  return rules;
}
