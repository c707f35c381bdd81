// The PAC file forms. The files live in the folder of the PacFilePath
// directive; a file is named by one path component ending in ".pac" and
// is opened relative to the folder without following symbolic links, so
// that no posted name reaches a file outside it. Every value that goes into
// the script is checked first, so that none can end its string literal, and
// a file is written through a temporary file renamed over it.
#include "admin/advancedforms/pac_forms.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "admin/advancedforms/adv_forms.h"
#include "admin/common/cfgfile.h"
#include "admin/common/form_handlers.h"
#include "admin/common/forms.h"

namespace {

// Catalog 1, set 2.
enum : int {
  kMsgRequired = 2,
  kMsgReady = 11,
  kMsgUpdated = 147,
  kMsgExists = 148,
  kMsgCannotOpen = 149,
  kMsgSuffix = 152,
  kMsgCannotDelete = 153,
  kMsgDeleted = 154,
  kMsgNoneFound = 155,
  kMsgNoFolder = 156,
};
// Catalog 1, set 1: values that cannot go into the file.
enum : int {
  kCheckName = 950,
  kCheckType = 951,
  kCheckHost = 952,
  kCheckPort = 953,
  kCheckDirect = 954,
};

// At most this many names go into the option lists.
constexpr size_t kOptionNames = 49;

void setMessage(FormStatus* st, int message, const std::string& argument, const char* code) {
  FormSetMessage(st, message, argument.empty() ? nullptr : argument.c_str());
  st->code = code;
}

// The folder of the first (or last) PacFilePath line: the rest of the line
// after the directive word, without trailing white space; "" when none.
std::string folderOf(CfgFile* files, bool last) {
  FormLines lines(CfgGetLines(files, CFG_KW_PACFILEPATH));
  const CfgLine* l = last ? lines.last() : lines.first;
  if (!l) return "";
  std::string value = CfgNextWord(l->text);
  while (!value.empty() && strchr(" \t\r\n", value.back())) value.pop_back();
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

std::string pathOf(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder opened for lookups relative to it; closed with the holder.
struct Folder {
  int fd;
  explicit Folder(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd >= 0) close(fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Whether the folder holds the name as a regular file (links not followed).
  bool holds(const std::string& name) const {
    struct stat st;
    return fd >= 0 && AdvPacFileName(name) && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
  }
  // Whether any entry of the name exists.
  bool has(const std::string& name) const {
    struct stat st;
    return fd >= 0 && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
};

// The PAC files of the folder, sorted by name.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  Folder f(folder);
  if (f.fd < 0) return names;
  int fd = dup(f.fd);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (dirent* e = readdir(dir)) {
    if (f.holds(e->d_name)) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool readPac(const std::string& folder, const std::string& name, std::string* text) {
  Folder f(folder);
  if (!f.holds(name)) return false;
  int fd = openat(f.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text->append(buf, static_cast<size_t>(n));
  close(fd);
  return true;
}

// Writes the file through a temporary file in the folder renamed over it.
bool writePac(const std::string& folder, const std::string& name, const std::string& text) {
  Folder f(folder);
  if (f.fd < 0 || !AdvPacFileName(name)) return false;
  const std::string temp = "." + name + ".tmp" + std::to_string(getpid());
  int fd = openat(f.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else
      ok = false;
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && renameat(f.fd, temp.c_str(), f.fd, name.c_str()) == 0) return true;
  unlinkat(f.fd, temp.c_str(), 0);
  return false;
}

// A host name of letters, digits, '-' and '_' in dot-separated labels, an
// IPv4 address or a bracketed IPv6 address.
bool hostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[' && host.back() == ']') {
    in6_addr a{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a) == 1;
  }
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool portNumber(const std::string& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  long n = atol(port.c_str());
  return n >= 1 && n <= 65535;
}

// The set-1 check the proxy values fail, 0 when every one can go into the
// script.
int refusal(const AdvPacProxies& p) {
  struct Proxy {
    const std::string &type, &host, &port;
  };
  for (const Proxy& x :
       {Proxy{p.primaryType, p.primary, p.primaryPort}, Proxy{p.secondaryType, p.secondary, p.secondaryPort}}) {
    if (x.host.empty()) continue;
    if (x.type != "PROXY" && x.type != "SOCKS") return kCheckType;
    if (!hostName(x.host)) return kCheckHost;
    if (!x.port.empty() && !portNumber(x.port)) return kCheckPort;
  }
  if (!p.direct.empty() && strcasecmp(p.direct.c_str(), "yes") != 0 && strcasecmp(p.direct.c_str(), "no") != 0)
    return kCheckDirect;
  return 0;
}

std::string entryOf(const std::string& type, const std::string& host, const std::string& port) {
  return type + " " + host + (port.empty() ? "" : ":" + port);
}

std::string markerOf(const char* marker, const std::string& type, const std::string& host, const std::string& port) {
  std::string line = std::string("//") + marker + " ";
  if (!host.empty()) line += type + " " + host + " " + (port.empty() ? "" : port + " ");
  return line + "END\n";
}

// The marker line's words after the marker and before "END".
std::vector<std::string> markerWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 5;
  while (i < line.size()) {
    while (i < line.size() && strchr(" \t\r\n", line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !strchr(" \t\r\n", line[i])) ++i;
    if (i == start) break;
    std::string w = line.substr(start, i - start);
    if (w == "END") break;
    words.push_back(w);
  }
  return words;
}

AdvPacProxies readBack(const std::string& text) {
  AdvPacProxies p;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() > 1023) line.resize(1023);
    start = end == std::string::npos ? text.size() : end + 1;
    std::vector<std::string> w = markerWords(line);
    auto word = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    if (line.rfind("//PRI", 0) == 0) {
      p.primaryType = word(0), p.primary = word(1), p.primaryPort = word(2);
    } else if (line.rfind("//SEC", 0) == 0) {
      p.secondaryType = word(0), p.secondary = word(1), p.secondaryPort = word(2);
    } else if (line.rfind("//DIR", 0) == 0) {
      p.direct = word(0);
    }
  }
  return p;
}

}  // namespace

// ---- Processors ----

void FormPost_PACFORM(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  st->status = 0;
  st->code = "0";
  FormSetMessage(st, kMsgReady);
  std::string action, create, edit, remove;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (name == "ACTION") action = FormTrim(FormValue(f));
    if (name == "CREATETARGET") create = FormTrim(FormValue(f));
    if (name == "EDITTARGET") edit = FormValue(f);
    if (name == "DELETETARGET") remove = FormValue(f);
  });
  if (!ok) return;
  const int a = atoi(action.c_str());
  const std::string folder = folderOf(files, false);
  if (a == 1) {
    if (create.empty()) return setMessage(st, kMsgRequired, "", "3");
    if (!AdvPacFileName(create)) return setMessage(st, kMsgSuffix, "", "3");
    if (folder.empty()) return setMessage(st, kMsgNoFolder, "", "3");
    if (Folder(folder).has(create)) return setMessage(st, kMsgExists, pathOf(folder, create), "3");
    *sel = FormSelection{};
    sel->action = 1;
    sel->name = create;
  } else if (a == 3) {
    if (edit.empty()) return setMessage(st, kMsgRequired, "", "3");
    if (folder.empty()) return setMessage(st, kMsgNoFolder, "", "3");
    // Only a file the folder lists can be opened for editing.
    if (!Folder(folder).holds(edit)) return setMessage(st, kMsgCannotOpen, pathOf(folder, edit), "3");
    *sel = FormSelection{};
    sel->action = 3;
    sel->name = edit;
  } else if (a == 4) {
    if (remove.empty()) return setMessage(st, kMsgRequired, "", "3");
    sel->action = 4;
    sel->name = remove;
    if (folder.empty()) return setMessage(st, kMsgNoFolder, "", "3");
    Folder f(folder);
    if (!f.holds(remove) || unlinkat(f.fd, remove.c_str(), 0) != 0)
      return setMessage(st, kMsgCannotDelete, pathOf(folder, remove), "3");
    setMessage(st, kMsgDeleted, pathOf(folder, remove), "1");
  }
}

void FormPost_PACPROXY(FormPostField* fields, FormStatus* st, FormSelection* sel, CfgFile* files) {
  st->status = 1;
  st->code = "0";
  FormSetMessage(st, kMsgReady);
  AdvPacProxies p;
  std::string name;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& field) {
    std::string v = FormTrim(FormValue(f));
    if (field == "ACTION") sel->action = atoi(v.c_str());
    if (field == "PACFILENAME") name = sel->name = v;
    if (field == "PACPRIMARYTYPE") p.primaryType = v;
    if (field == "PACPRIMARY") p.primary = v;
    if (field == "PACPRIMARYPORT") p.primaryPort = v;
    if (field == "PACSECONDARYTYPE") p.secondaryType = v;
    if (field == "PACSECONDARY") p.secondary = v;
    if (field == "PACSECONDARYPORT") p.secondaryPort = v;
    if (field == "PACDIRECT") p.direct = v;
  });
  if (!ok) return;
  auto fail = [&](int message, const std::string& argument) {
    setMessage(st, message, argument, "3");
    st->status = 0;
  };
  if (name.empty()) return fail(kMsgRequired, "");
  // Nowhere to go: neither proxy and no direct connection.
  const bool direct = strcasecmp(p.direct.c_str(), "yes") == 0;
  if ((p.primary.empty() && p.secondary.empty() && !direct) || (!p.primaryPort.empty() && p.primary.empty()) ||
      (!p.secondaryPort.empty() && p.secondary.empty()))
    return fail(kMsgRequired, "");
  if (!AdvPacFileName(name)) return FormRefuse(st, kCheckName);
  if (int check = refusal(p)) return FormRefuse(st, check);
  if (p.direct.empty()) p.direct = "no";
  const std::string folder = folderOf(files, false);
  if (folder.empty()) return fail(kMsgNoFolder, "");
  // An edit rewrites a file the folder holds; a new file is made.
  if (sel->action != 1 && !Folder(folder).holds(name)) return fail(kMsgCannotOpen, pathOf(folder, name));
  if (!writePac(folder, name, AdvPacFileText(p))) return fail(kMsgCannotOpen, pathOf(folder, name));
  setMessage(st, kMsgUpdated, pathOf(folder, name), "1");
  st->status = 1;
}

// ---- Page builders ----

void FormPage_PACFORM(FormTemplate* t, FormStatus* st, CfgFile* files) {
  const std::string folder = folderOf(files, true);
  std::vector<std::string> all;
  if (folder.empty()) {
    FormSetMessage(st, kMsgNoFolder);
    st->status = 0;
    st->code = "3";
  } else {
    all = listing(folder);
  }
  // Every file has its row; the option lists keep the first names.
  std::vector<std::string> names(all.begin(), all.begin() + static_cast<long>(std::min(all.size(), kOptionNames)));
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0:
        if (!all.empty()) {
          for (size_t i = 0; i < all.size(); ++i) {
            std::string row =
                "<tr><td>" + std::to_string(i + 1) + "</td><td>" + FormEscapeHtml(all[i].c_str()) + "</td></tr>";
            FormPrintMarkup(line, row.c_str());
          }
        } else if (folder.empty()) {
          FormPrintLine(line, "");
        } else if (st->code != "3") {
          st->status = 0;
          st->code = "1";
          FormSetMessage(st, kMsgNoneFound, (folder + "/*.pac").c_str());
          FormPrintLine(line, "");
        }
        break;
      case 1:
      case 2:
        for (const std::string& n : names) FormPrintMarkup(line, ("<OPTION>" + FormEscapeHtml(n.c_str())).c_str());
        break;
      case 3: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

void FormPage_PACPROXY(FormTemplate* t, FormStatus* st, FormSelection* sel, CfgFile* files) {
  AdvPacProxies p;
  if (sel->action == 3) {
    const std::string folder = folderOf(files, false);
    std::string text;
    if (folder.empty()) {
      FormSetMessage(st, kMsgNoFolder);
      st->status = 0;
      st->code = "3";
    } else if (!readPac(folder, sel->name, &text)) {
      FormSetMessage(st, kMsgCannotOpen, pathOf(folder, sel->name).c_str());
      st->status = 0;
      st->code = "3";
    } else {
      p = readBack(text);
    }
  }
  auto mark = [](const std::string& value, const char* word, const char* mark) {
    return strcasecmp(value.c_str(), word) == 0 ? mark : "";
  };
  const std::string action = std::to_string(sel->action);
  const std::string values[] = {action,
                                sel->name,
                                sel->name,
                                mark(p.primaryType, "PROXY", "SELECTED"),
                                mark(p.primaryType, "SOCKS", "SELECTED"),
                                p.primary,
                                p.primaryPort,
                                mark(p.secondaryType, "PROXY", "SELECTED"),
                                mark(p.secondaryType, "SOCKS", "SELECTED"),
                                p.secondary,
                                p.secondaryPort,
                                mark(p.direct, "NO", "CHECKED"),
                                mark(p.direct, "YES", "CHECKED")};
  FormWalkTemplate(t, [&](int k, const char* line) {
    if (k < 13)
      FormPrintLine(line, values[k].c_str());
    else if (k == 13)
      AdvPrintStatus(line, st);
    else
      FormPrintLine(line, "");
  });
}

bool AdvPacFileName(const std::string& name) {
  if (name.size() <= 4 || name.size() > 255 || name.compare(name.size() - 4, 4, ".pac") != 0) return false;
  return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
         std::string::npos;
}

std::string AdvPacFileText(const AdvPacProxies& p) {
  std::string text = "//Created by Larkspan remote config-DO NOT EDIT\n";
  text += markerOf("PRI", p.primaryType, p.primary, p.primaryPort);
  text += markerOf("SEC", p.secondaryType, p.secondary, p.secondaryPort);
  text += "//DIR " + p.direct + " END\n";
  text += "function FindProxyForURL(url, host)\n  {\n";
  std::vector<std::string> entries;
  if (!p.primary.empty()) entries.push_back(entryOf(p.primaryType, p.primary, p.primaryPort));
  if (!p.secondary.empty()) entries.push_back(entryOf(p.secondaryType, p.secondary, p.secondaryPort));
  if (strcasecmp(p.direct.c_str(), "yes") == 0) entries.push_back("DIRECT");
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool last = i + 1 == entries.size();
    std::string lead = i == 0 ? "  return " : (last && entries[i] != "DIRECT") ? "        " : "         ";
    text += lead + "\"" + entries[i] + (last ? "\";\n" : "; \" +\n");
  }
  return text + "  }\n";
}

// PACFORM: a create or an edit goes on to the PACPROXY page of the file; a
// delete, a refusal and a GET show the PACFORM page. The configuration is
// read, never written.
void AdvFlow_PACFORM(AdvRequest* rq, FormTemplate* t) {
  if (rq->post) {
    FormPost_PACFORM(rq->fields, &rq->st, &rq->sel, rq->files);
    if (rq->st.code != "3" && rq->sel.action != 4) {
      if (std::unique_ptr<FormTemplate> proxy = AdvLoadTemplate("PACPROXY")) {
        rq->st.helpKey = "HLPPACPR";
        FormPage_PACPROXY(proxy.get(), &rq->st, &rq->sel, rq->files);
        return;
      }
    }
  }
  rq->st.helpKey = "HLPPACFO";
  FormPage_PACFORM(t, &rq->st, rq->files);
}

// PACPROXY: a written file returns to the PACFORM list; a refusal shows the
// PACPROXY page again; a GET shows the list.
void AdvFlow_PACPROXY(AdvRequest* rq, FormTemplate* t) {
  rq->st.helpKey = "HLPPACPR";
  rq->st.helpTarget = "hltpacpr";
  if (rq->post) {
    FormPost_PACPROXY(rq->fields, &rq->st, &rq->sel, rq->files);
    if (rq->st.code == "3") {
      FormPage_PACPROXY(t, &rq->st, &rq->sel, rq->files);
      return;
    }
  }
  rq->st.helpKey = "HLPPACFO";
  rq->st.helpTarget = "hltpacfo";
  if (std::unique_ptr<FormTemplate> list = AdvLoadTemplate("PACFORM")) FormPage_PACFORM(list.get(), &rq->st, rq->files);
}
