// A scripted pac daemon for the pac client tests. It is started the way
// the plug-in starts the daemon ("scripted_pacd -h <root>"), reads its
// script from <root>/pacd.script, writes <root>/server_root/pac/data/
// bindingFile, and speaks the pac protocol on 127.0.0.1:<port>, one thread
// per connection. Script lines:
//
//   port <n>                    the port to listen on (required)
//   binding complete|error|none what the binding file reports (complete);
//                               with "error" the daemon ends after writing it
//   user <uid> <password>       a user granted with that password
//   grant-all                   every authorization is granted
//   on <TAG>=<value> <action>   how to answer a request whose field (BM, DL,
//                               UI, PW, IP, HN, UR) has that value; actions:
//        hang                   never answer
//        close                  close the connection without an answer
//        delay <ms>             answer after a pause
//        split <n> <ms>         the answer's first n bytes, a pause, the rest
//        garbage <text>         this text, padded to a block, instead of the answer
//        raw <text>             exactly this text instead of the answer
//
// Every request goes to <root>/pacd.log as one line
// "BM=.. DL=.. UI=.. PW=.. IP=.. HN=.. UR=..", every connection as "accept".
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/pacauth/pac/pac_protocol.h"

namespace {

struct Rule {
  std::string tag, value, action, arg;
  int n = 0, ms = 0;
};

struct Script {
  int port = 0;
  std::string binding = "complete";
  std::map<std::string, std::string> users;
  bool grantAll = false;
  std::vector<Rule> rules;
};

Script g_script;
std::string g_logPath;
std::mutex g_logMutex;

void log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::ofstream out(g_logPath, std::ios::app);
  out << line << "\n";
}

Script readScript(const std::string& path) {
  Script s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "port") {
      words >> s.port;
    } else if (word == "binding") {
      words >> s.binding;
    } else if (word == "user") {
      std::string uid, password;
      words >> uid >> password;
      s.users[uid] = password;
    } else if (word == "grant-all") {
      s.grantAll = true;
    } else if (word == "on") {
      Rule r;
      std::string match;
      words >> match >> r.action;
      size_t eq = match.find('=');
      r.tag = match.substr(0, eq);
      r.value = eq == std::string::npos ? "" : match.substr(eq + 1);
      if (r.action == "delay") words >> r.ms;
      if (r.action == "split") words >> r.n >> r.ms;
      if (r.action == "garbage" || r.action == "raw") {
        std::getline(words >> std::ws, r.arg);
      }
      s.rules.push_back(r);
    }
  }
  return s;
}

std::string text(const char* s) { return s ? s : ""; }

std::string field(const PacReply& r, const std::string& tag) {
  if (tag == "BM") return std::to_string(r.kind);
  if (tag == "DL") return std::to_string(r.debugLevel);
  if (tag == "UI") return text(r.uid);
  if (tag == "PW") return text(r.password);
  if (tag == "IP") return text(r.clientAddress);
  if (tag == "HN") return text(r.clientHost);
  if (tag == "UR") return text(r.url);
  return "";
}

const Rule* ruleFor(const PacReply& r) {
  for (const Rule& rule : g_script.rules) {
    if (field(r, rule.tag) == rule.value) return &rule;
  }
  return nullptr;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

void pauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Answers one request; false when the connection is to end.
bool answer(int fd, char* message) {
  PacReply r;
  int parsed = pac_parse_message(message, &r);
  log("BM=" + std::to_string(r.kind) + " DL=" + std::to_string(r.debugLevel) + " UI=" + text(r.uid) +
      " PW=" + text(r.password) + " IP=" + text(r.clientAddress) + " HN=" + text(r.clientHost) + " UR=" + text(r.url) +
      (parsed ? " UNPARSED" : ""));
  char block[kPacBlockBuffer];
  bool keep = r.kind != kPacClose;
  if (parsed != 0) {
    pac_write_not_ready_reply(block, 1);
    keep = false;
  } else {
    r.generalStatus = kPacGranted;
    if (r.kind == kPacAuthorize) {
      auto user = g_script.users.find(text(r.uid));
      bool granted = g_script.grantAll || (user != g_script.users.end() && user->second == text(r.password));
      r.generalStatus = granted ? kPacGranted : 0;
      r.credCheck = r.policyCheck = granted ? 1 : 0;
    }
    pac_write_reply(&r, block);
  }
  const Rule* rule = parsed == 0 ? ruleFor(r) : nullptr;
  pac_reply_free(&r);
  if (!rule) return sendAll(fd, block, kPacBlockSize) && keep;
  if (rule->action == "hang") {
    for (;;) pauseMs(1000);
  }
  if (rule->action == "close") return false;
  if (rule->action == "delay") {
    pauseMs(rule->ms);
    return sendAll(fd, block, kPacBlockSize) && keep;
  }
  if (rule->action == "split") {
    size_t first = std::min<size_t>(static_cast<size_t>(rule->n), kPacBlockSize);
    if (!sendAll(fd, block, first)) return false;
    pauseMs(rule->ms);
    return sendAll(fd, block + first, kPacBlockSize - first) && keep;
  }
  if (rule->action == "garbage") {
    memset(block, 0, sizeof block);
    memcpy(block, rule->arg.data(), std::min<size_t>(rule->arg.size(), kPacBlockSize));
    return sendAll(fd, block, kPacBlockSize) && keep;
  }
  if (rule->action == "raw") return sendAll(fd, rule->arg.data(), rule->arg.size()) && keep;
  return false;
}

void serve(int fd) {
  log("accept");
  std::string pending;
  char buffer[4096];
  for (;;) {
    PacFrame frame;
    int framed = pac_frame_request(pending.data(), pending.size(), &frame);
    if (framed == kPacFrameBad) break;
    if (framed == kPacFrameIncomplete) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // The request without its "SQ:nnnn|" field, as the parser wants it.
    std::string request = pending.substr(frame.text, frame.end - frame.text);
    pending.erase(0, frame.end);
    if (!answer(fd, request.data())) break;
  }
  close(fd);
}

void writeBinding(const std::string& path, const char* marker) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  if (marker) fprintf(f, "%s \n", marker);
  fprintf(f, "mypid:%d\n", static_cast<int>(getpid()));
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = ".";
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0) root = argv[i + 1];
  }
  g_script = readScript(root + "/pacd.script");
  g_logPath = root + "/pacd.log";
  std::string data = root + "/server_root/pac/data";
  std::filesystem::create_directories(data);
  std::string binding = data + "/bindingFile";

  if (g_script.binding == "error") {
    writeBinding(binding, "ERROR:");
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(g_script.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(listener, 20) != 0) {
    fprintf(stderr, "scripted_pacd: cannot listen on port %d: %s\n", g_script.port, strerror(errno));
    writeBinding(binding, "ERROR:");
    return 1;
  }
  writeBinding(binding, g_script.binding == "none" ? nullptr : "COMPLETE:");
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread(serve, fd).detach();
  }
}
