#include "admin/advancedforms/cyberpatrol_forms.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "admin/common/cyberpatrol_lists.h"
#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"
#include "corvlib/spawn.h"
#include "server/config/config_data.h"

extern char** environ;

namespace {

// Catalog 1 texts of this form (set 1: refusals; set 2: page texts).
constexpr int kCheckListKind = 935;          // set 1
constexpr int kCheckPeriodTime = 936;        // set 1
constexpr int kMsgRegenerationFailed = 930;  // "CyberLists regeneration failed! </p>"
constexpr int kMsgNotRegenerated = 931;      // the post was not saved: the generator did not run
constexpr int kMsgGeneratorNotStarted = 932;

// The four period directives: the posted field, the keyword, and the value
// the engine uses when the directive is absent.
struct Period {
  const char* field;
  int directive;
  const char* engineDefault;
};
constexpr Period kPeriods[4] = {
    {"FILTERACTIVEPERIODONEFROM", CFG_KW_FILTERACTIVEPERIODONEFROM, "00:00"},
    {"FILTERACTIVEPERIODONEUNTIL", CFG_KW_FILTERACTIVEPERIODONEUNTIL, "24:00"},
    {"FILTERACTIVEPERIODTWOFROM", CFG_KW_FILTERACTIVEPERIODTWOFROM, "00:00"},
    {"FILTERACTIVEPERIODTWOUNTIL", CFG_KW_FILTERACTIVEPERIODTWOUNTIL, "00:00"},
};
// The time options of one period: every half hour and 23:59.
constexpr int kTimeChoices = 49;

// The list generator was asked for by the processor of this run.
bool g_regenerate = false;

bool isListKind(const std::string& v, const char* kind) { return strcasecmp(v.c_str(), kind) == 0; }

// A period time the engine keeps whole: one word of at most
// HT_CYBERPATROL_TIME_MAX characters (empty deletes the directive).
bool periodTimeFits(const std::string& v) {
  return v.size() <= HT_CYBERPATROL_TIME_MAX && v.find_first_of(" \t") == std::string::npos;
}

// The bit of a category or weekday field posted with its value, else 0.
int bitOf(const CyberPatrolCategory* table, int n, const std::string& name, const std::string& value) {
  for (int i = 0; i < n; ++i) {
    if (table[i].field && name == table[i].field && strcasecmp(value.c_str(), table[i].value) == 0) return 1 << i;
  }
  return 0;
}
bool isFieldOf(const CyberPatrolCategory* table, int n, const std::string& name) {
  for (int i = 0; i < n; ++i)
    if (table[i].field && name == table[i].field) return true;
  return false;
}

// Token 2 of the directive's last line ("" without one); with rest, the
// whole line after the directive name.
std::string lastValue(CfgFile* files, int directive, bool rest = false) {
  FormLines lines(CfgGetLines(files, directive));
  CfgLine* last = lines.last();
  if (!last) return "";
  if (rest) return FormTrim(CfgNextWord(last->text));
  std::unique_ptr<char, decltype(&free)> word(CfgNthToken(last->text, 2), free);
  return word ? word.get() : "";
}

// The k-th of the 49 time choices.
std::string timeChoice(int k) {
  if (k == kTimeChoices - 1) return "23:59";
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%s", k / 2, k % 2 ? "30" : "00");
  return buf;
}

// The first word after the line's first '>'.
std::string optionText(const char* line) {
  const char* p = strchr(line, '>');
  if (!p) return "";
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  const char* e = p;
  while (*e && *e != ' ' && *e != '\t' && *e != '<' && *e != '\r' && *e != '\n') ++e;
  return std::string(p, e);
}

bool isTimeChoice(const std::string& t) {
  for (int k = 0; k < kTimeChoices; ++k)
    if (timeChoice(k) == t) return true;
  return false;
}

// Where the list generator's output goes on the page, and what follows it.
void printGeneratorRun(const FormStatus* st, CfgFile* files) {
  printf("<p>");
  if (st->status != 1 || st->code == "3") {
    printf("%s %s\n", FormEscapeHtml(FormMessageString(kMsgNotRegenerated).c_str()).c_str(),
           FormMessageString(kMsgRegenerationFailed).c_str());
    return;
  }
  AdvCommandResult run = AdvRunCommand({AdvListGeneratorPath(), files && files->path ? files->path : "", "0"});
  if (!run.started) {
    printf("%s %s\n", FormEscapeHtml((FormMessageString(kMsgGeneratorNotStarted) + " " + run.reason).c_str()).c_str(),
           FormMessageString(kMsgRegenerationFailed).c_str());
    return;
  }
  // The output is text: each of its lines on a line of the page. A line
  // that begins with "Error", or an exit code other than 0, is a failure.
  bool failed = run.exitCode != 0;
  const std::string out = run.output.value_or("");
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.compare(0, 5, "Error") == 0) failed = true;
    printf("%s<br>\n", FormEscapeHtml(line.c_str()).c_str());
  }
  printf("%s\n", failed ? FormMessageString(kMsgRegenerationFailed).c_str() : "</p>");
}

}  // namespace

std::optional<std::string> AdvReadCommandOutput(FILE* pipe) {
  if (!pipe) return std::nullopt;
  std::string text;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) text += line;
  if (text.empty()) return std::nullopt;
  return text;
}

AdvCommandResult AdvRunCommand(const std::vector<std::string>& argv) {
  AdvCommandResult r;
  if (argv.empty()) return r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.reason = strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  HTSpawn_initOutputActions(&actions, fds[1]);
  posix_spawnattr_t attr;
  HTSpawn_initAttributes(&attr, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.reason = std::string(argv[0]) + ": " + strerror(rc);
    return r;
  }
  r.started = true;
  FILE* in = fdopen(fds[0], "r");
  if (in) {
    r.output = AdvReadCommandOutput(in);
    fclose(in);
  } else {
    close(fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string AdvListGeneratorPath(void) {
  char home[PATH_MAX] = "";
  AdvGetInstallPath(home, sizeof home);
  std::string dir = home;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/bin/cplistgen";
}

void FormPost_CYBERPATROL(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  // The lists are asked for by the post as a whole: a refusal met before
  // the button's field still leaves the page to say they were not made.
  g_regenerate = false;
  for (FormPostField* f = fields; f; f = f->next)
    if (f->name && strcasecmp(f->name, "UPDATEFILTERDB") == 0) g_regenerate = true;
  int blockedMask = 0, allowedMask = 0, dayMask = 0;
  bool dayPosted = false;
  std::string list;
  bool listPosted = false;
  std::string actionA, rowA, urlA, actionB, rowB, urlB;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    const std::string value = FormValue(f);
    if (name == "FILTERCYBERPATROLONOFF") {
      FormGenericLine(files, f, st, "off");
    } else if (name == "FILTERCYBERPATROLLIST") {
      const std::string kind = FormTrim(value);
      if (!kind.empty() && !isListKind(kind, CyberPatrolBlockedList) && !isListKind(kind, CyberPatrolAllowedList)) {
        FormRefuse(st, kCheckListKind);
        return;
      }
      list = kind;
      listPosted = true;
      FormGenericLine(files, f, st);
    } else if (name == "ACTIONA") {
      actionA = value;
    } else if (name == "LIST") {
      rowA = value;
    } else if (name == "FILTERADDITIONALURL") {
      urlA = value;
    } else if (name == "ACTIONB") {
      actionB = value;
    } else if (name == "LISTB") {
      rowB = value;
    } else if (name == "FILTEREXCEPTIONURL") {
      urlB = value;
    } else if (isFieldOf(CyberPatrolDays, 7, name)) {
      dayPosted = true;
      dayMask |= bitOf(CyberPatrolDays, 7, name, value);
    } else {
      for (const Period& p : kPeriods) {
        if (name != p.field) continue;
        if (!periodTimeFits(FormTrim(value))) {
          FormRefuse(st, kCheckPeriodTime);
          return;
        }
        FormGenericLine(files, f, st, p.engineDefault);
        return;
      }
      blockedMask |= bitOf(CyberNotCategories, 16, name, value);
      allowedMask |= bitOf(CyberYesCategories, 16, name, value);
    }
  });
  if (!ok || st->status != 1) return;

  // The weekday boxes post a hidden "off" before each box, so a page saved
  // with no day ticked still says so; a post without any day field (an
  // empty body) leaves the line alone. No day is written "none": the engine
  // refuses the directive without a word, and a short word ends its list.
  if (dayPosted) {
    std::string days;
    for (int d = 0; d < 7; ++d)
      if (dayMask & (1 << d)) days += std::string(days.empty() ? "" : " ") + CyberPatrolDays[d].value;
    if (!FormSetDirective(files, CFG_KW_FILTERACTIVEWEEKDAYS,
                          {"FilterActiveWeekDays         " + (days.empty() ? std::string("none") : days)}, st))
      return;
  }
  if (listPosted && !list.empty()) {
    char text[64];
    snprintf(text, sizeof text, "FilterCyberPatrolRuleMask    0x%x",
             static_cast<unsigned>(isListKind(list, CyberPatrolAllowedList) ? allowedMask : blockedMask));
    if (!FormSetDirective(files, CFG_KW_FILTERCYBERPATROLRULEMASK, {text}, st)) return;
  }
  // Action 1 or 2 adds the URLs of the text that the list lacks, 4 deletes
  // the selected row (counted over all files in order).
  if (!FormListAddDelete(files, CFG_KW_FILTERADDITIONALURL, "FilterAdditionalURL",
                         static_cast<int>(FormRowNumber(actionA)), FormRowNumber(rowA), urlA, st))
    return;
  FormListAddDelete(files, CFG_KW_FILTEREXCEPTIONURL, "FilterExceptionURL", static_cast<int>(FormRowNumber(actionB)),
                    FormRowNumber(rowB), urlB, st);
}

void FormPage_CYBERPATROL(FormTemplate* t, FormStatus* st, CfgFile* files) {
  // The stored times, or the engine's values for absent directives.
  std::string times[4];
  for (int i = 0; i < 4; ++i) {
    times[i] = FormHasDirective(files, kPeriods[i].directive) ? lastValue(files, kPeriods[i].directive) : "";
    if (times[i].empty()) times[i] = kPeriods[i].engineDefault;
  }
  const bool hasDays = FormHasDirective(files, CFG_KW_FILTERACTIVEWEEKDAYS);
  const std::string dayWords = " " + lastValue(files, CFG_KW_FILTERACTIVEWEEKDAYS, true) + " ";
  const std::string list = lastValue(files, CFG_KW_FILTERCYBERPATROLLIST);
  const bool blocked = list.empty() || isListKind(list, CyberPatrolBlockedList);
  const bool allowed = isListKind(list, CyberPatrolAllowedList);
  const unsigned mask =
      static_cast<unsigned>(strtoul(lastValue(files, CFG_KW_FILTERCYBERPATROLRULEMASK).c_str(), nullptr, 16));
  int additionalRows = 0, exceptionRows = 0;

  FormWalkTemplate(t, [&](int k, const char* line) {
    const int slot = k + 1;
    if (slot == 1) {
      FormPutChecked(line, CFG_KW_FILTERCYBERPATROLONOFF, 1, 0, files);
    } else if (slot >= 2 && slot <= 197) {
      const int period = (slot - 2) / kTimeChoices;
      const int choice = (slot - 2) % kTimeChoices;
      const std::string& shown = times[period];
      FormPrintMarkup(line, optionText(line) == shown ? "SELECTED" : "");
      // A stored time that is none of the choices is one more, selected,
      // choice, so that saving the page unchanged keeps it.
      if (choice == kTimeChoices - 1 && !isTimeChoice(shown)) {
        std::string escaped = FormEscapeHtml(shown.c_str());
        printf("<option SELECTED>%s</option>\n", escaped.c_str());
      }
    } else if (slot >= 198 && slot <= 204) {
      const char* day = CyberPatrolDays[slot - 198].value;
      bool on = !hasDays || dayWords.find(day) != std::string::npos;
      FormPrintMarkup(line, on ? "CHECKED" : "");
    } else if (slot == 205) {
      FormPrintMarkup(line, blocked ? "CHECKED" : "");
    } else if (slot >= 206 && slot <= 221) {
      const int bit = slot - 206;
      FormPrintMarkup(line, blocked && CyberNotCategories[bit].field && (mask & (1u << bit)) ? "CHECKED" : "");
    } else if (slot == 222) {
      FormPrintMarkup(line, allowed ? "CHECKED" : "");
    } else if (slot >= 223 && slot <= 238) {
      FormPrintMarkup(line, allowed && (mask & (1u << (slot - 223))) ? "CHECKED" : "");
    } else if (slot == 239) {
      additionalRows = FormPutRuleRows(line, "FilterAdditionalURL 0", 1, 1, files);
    } else if (slot == 240) {
      FormPutNumberOptions(line, 1, additionalRows, 1);
    } else if (slot == 241) {
      exceptionRows = FormPutRuleRows(line, "FilterExceptionURL 0", 1, 1, files);
    } else if (slot == 242) {
      FormPutNumberOptions(line, 1, exceptionRows, 1);
    } else if (slot == 243) {
      // When the lists were asked for, the generator's output (or why there
      // is none) goes above the status block.
      if (g_regenerate) printGeneratorRun(st, files);
      AdvPrintStatus(line, st);
    } else {
      FormPrintLine(line, "");
    }
  });
}
