// The pac configuration line syntax and the clients' daemon list.
#include "plugins/pacauth/pac/pac_conf.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_strings.h"

namespace {

// Parses stanza-based configuration text and builds the clients' list of daemons from it.
// pac_conf_read splits a file into headers and key lines and passes them to two callbacks with a
// context pointer, so one parser serves readers that store different things. The client reader
// keeps its progress in a ClientRead and adds entries to the list as key lines arrive. Validation
// waits until the whole file is read, and a failure at either stage empties the list again.
constexpr size_t kLineLength = 511;
const char kManServer[] = "[PAC_MAN_SERVER]";

char* skipSpace(char* s) {
  while (*s && pac_is_space(static_cast<unsigned char>(*s))) ++s;
  return s;
}

// Reads one line of at most kLineLength characters; the rest of a longer
// line is skipped. False at the end of the file.
bool readLine(FILE* f, char* line) {
  if (!fgets(line, static_cast<int>(kLineLength) + 1, f)) return false;
  size_t n = strlen(line);
  // A full buffer without a newline means the line goes on; draining the rest keeps the tail from
  // being parsed as a line of its own. 510 characters plus the newline just fit and need no
  // draining.
  if (n == kLineLength && line[n - 1] != '\n') {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

struct ClientRead {
  PacServerList* list;
  int stanzas = 0;                    // [PAC_MAN_SERVER] stanzas so far
  PacServerEntry* current = nullptr;  // the entry of the current stanza, once it has a key line
};

int clientHeader(void* context, int stanza, const char*) {
  auto* r = static_cast<ClientRead*>(context);
  // Entries are created by the first key line with a value, not here, so a header with nothing
  // under it adds no daemon but still uses up a number.
  r->current = nullptr;
  if (stanza == kPacStanzaManServer) ++r->stanzas;
  return 0;
}

int clientKey(void* context, int stanza, const char*, const char* key, const char* value) {
  auto* r = static_cast<ClientRead*>(context);
  if (!*key || !*value) return 0;
  if (stanza == kPacStanzaPlugin) {
    int flag = pac_conf_boolean(value);
    // A value that is not a boolean leaves the earlier setting as it was.
    if (strcmp(key, "hostname_check") == 0 && flag >= 0) r->list->hostnameCheck = flag;
    return 0;
  }
  if (stanza != kPacStanzaManServer) return 0;
  if (!r->current) {
    auto* e = new PacServerEntry();
    e->number = r->stanzas;
    // The slots point back at their entry, so an entry must stay at this address for as long as
    // its slots are used.
    for (PacAuthSocBind& slot : e->slots) slot.entry = e;
    // Entries are pushed at the front: the list runs in reverse file order, while number keeps the
    // position in the file.
    e->next = r->list->first;
    r->list->first = e;
    r->current = e;
  }
  if (strcmp(key, "hostname") == 0) {
    free(r->current->hostname);
    r->current->hostname = strdup(value);
  } else if (strcmp(key, "port") == 0) {
    r->current->port = atoi(value);
    // Tells a missing port from one that atoi turned into 0, so that each gets its own message.
    r->current->portSet = 1;
  }
  return 0;
}

// Walks all entries even after a problem, so one run reports everything that is wrong. A list
// without entries passes.
bool validServerList(const PacServerList* list) {
  bool ok = true;
  for (const PacServerEntry* e = list->first; e; e = e->next) {
    if (!e->hostname) {
      pac_msg(1, 16, kManServer, "hostname");
      ok = false;
    }
    if (!e->portSet) {
      pac_msg(1, 16, kManServer, "port");
      ok = false;
    } else if (e->port < kPacPortLow || e->port > kPacPortHigh) {
      pac_msg(1, 17, "port", kManServer, e->port, kPacPortLow, kPacPortHigh);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

extern "C" {

int pac_conf_stanza_of(const char* token) {
  if (!token) return kPacStanzaNone;
  if (strcmp(token, "[CACHE]") == 0) return kPacStanzaCache;
  if (strcmp(token, "[LDAP_SERVER]") == 0) return kPacStanzaLdapServer;
  if (strcmp(token, "[PAC_MAN_CONTROL]") == 0) return kPacStanzaManControl;
  if (strcmp(token, kManServer) == 0) return kPacStanzaManServer;
  if (strcmp(token, "[PACAUTH_PLUGIN]") == 0) return kPacStanzaPlugin;
  // Only a prefix is compared because policy headers carry a number, as in "[POLICY07]"; the
  // handler has to parse the rest of the token.
  if (strncmp(token, "[POLIC", 6) == 0) return kPacStanzaPolicy;
  return kPacStanzaNone;
}

int pac_conf_boolean(const char* value) {
  if (!value) return -1;
  if (strcmp(value, "TRUE") == 0 || strcmp(value, "true") == 0) return 1;
  if (strcmp(value, "FALSE") == 0 || strcmp(value, "false") == 0) return 0;
  return -1;
}

int pac_conf_read(FILE* file, const PacConfHandlers* handlers, void* context) {
  if (!file) return 1;
  char line[kLineLength + 1];
  int stanza = kPacStanzaNone;
  std::string token;
  while (readLine(file, line)) {
    if (line[0] == '#' || line[0] == '\0') continue;
    if (pac_is_space(static_cast<unsigned char>(line[0]))) {
      // The handlers are not told that the stanza ended. Their state stays as it was, which is
      // harmless because no key line reaches them before the next header.
      stanza = kPacStanzaNone;
      continue;
    }
    if (line[0] == '[') {
      // Text after the token is dropped: "[CACHE] main" gives "[CACHE]".
      token.assign(line, strcspn(line, " :\t\r\n"));
      stanza = pac_conf_stanza_of(token.c_str());
      if (stanza == kPacStanzaNone) return 1;
      if (handlers->header && handlers->header(context, stanza, token.c_str())) return 1;
      continue;
    }
    if (stanza == kPacStanzaNone) continue;
    size_t keyEnd = strcspn(line, ":\t\r\n");
    // Key and value are cut in place, so both point into the line buffer and a handler must copy
    // what it wants to keep. "Port: 5000" gives "port" and "5000"; a line without a separator
    // gives an empty value.
    char* value = line + keyEnd;
    if (*value) {
      *value++ = '\0';
      // Leading white space has to go before the cut at the next TAB, or "port:<TAB>5000" would
      // end up with an empty value.
      value = skipSpace(value);
      value[strcspn(value, "\t\r\n")] = '\0';
    }
    char* key = skipSpace(line);
    for (char* p = key; *p; ++p) {
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
    }
    if (handlers->keyLine && handlers->keyLine(context, stanza, token.c_str(), key, value)) return 1;
  }
  return ferror(file) ? 1 : 0;
}

char* pac_conf_find_file(const char* path, int trace) {
  std::string candidates[3];
  int n = 0;
  if (path && *path) candidates[n++] = path;
  if (const char* dir = getenv("PAC_CONFIG")) candidates[n++] = std::string(dir) + "/pac.conf";
  candidates[n++] = "pac.conf";
  for (int i = 0; i < n; ++i) {
    if (trace) pac_msg(2, 3, candidates[i].c_str());
    if (access(candidates[i].c_str(), R_OK) == 0) return strdup(candidates[i].c_str());
  }
  pac_msg(1, 38, path && *path ? path : "pac.conf");
  return nullptr;
}

// A given path is opened as it stands, with no fallback to the other places; the search runs only
// without one.
FILE* pac_conf_open(const char* path, int trace) {
  char* found = nullptr;
  if (!path || !*path) {
    found = pac_conf_find_file(nullptr, trace);
    if (!found) return nullptr;
    path = found;
  }
  if (trace) pac_msg(2, 4, path);
  FILE* f = fopen(path, "re");
  if (!f) pac_msg(1, 39, path);
  // path may point at found, so this has to come after the last use of path.
  free(found);
  return f;
}

int pacauth_read_server_list(PacServerList* list, const char* path) {
  FILE* f = pac_conf_open(path, 1);
  if (!f) return 1;
  ClientRead r{list};
  PacConfHandlers handlers{clientHeader, clientKey};
  bool ok = pac_conf_read(f, &handlers, &r) == 0;
  fclose(f);
  ok = ok && validServerList(list);
  if (!ok) {
    pacauth_free_server_list(list);
    return 1;
  }
  // Slots are enabled only once the list is known to be valid.
  for (PacServerEntry* e = list->first; e; e = e->next) {
    e->slotCursor = 0;
    for (PacAuthSocBind& slot : e->slots) slot.enabled = 1;
  }
  return 0;
}

void pacauth_free_server_list(PacServerList* list) {
  while (PacServerEntry* e = list->first) {
    list->first = e->next;
    for (PacAuthSocBind& slot : e->slots) {
      // The exchange takes the descriptor out of the slot as it reads it, so the slot no longer
      // names a socket that is about to be closed.
      int fd = slot.socket.exchange(-1);
      if (fd >= 0) close(fd);
    }
    free(e->hostname);
    delete e;
  }
  list->cursor = nullptr;
}

}  // extern "C"
