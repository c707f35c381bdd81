// The "Directories" and "Icons" parsers: how directory listings look and
// which icons they show. Both write the runtime record of the configuration
// being loaded.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/config/directive_line.h"
#include "server/config/parsers.h"
#include "server/utils/engine_messages.h"

namespace {

// Applies the directives that set the look of directory listings and the icons shown in them. The
// two entry points at the end look word 0 up in their own tables and run the row's function, which
// writes to the runtime settings; most icon directives also set iconsConfigured in the
// configuration. Icons gather in one list, created by the first icon line that needs it. Pattern
// icons are appended to it, while an icon of another kind first takes out the earlier one of its
// kind.
constexpr int kShortestColumn = 3;  // file-name columns of 2 or less are refused

using Line = HTDirective;

// ---- Directories ----

template <int HTRuntimeConfig::*field>
void flag(const Line& l) {
  l.runtime().*field = HTDirective_on(l, 1);
}

template <int bit>
void listingFlag(const Line& l) {
  int& flags = l.runtime().listingFlags;
  // Several directives share this word, so only the given bit may change: with bit 4, a value of 5
  // stays 5 for an on value and becomes 1 for other text.
  flags = HTDirective_on(l, 1) ? flags | bit : flags & ~bit;
}

void maxDescrLength(const Line& l) {
  long n = 0;
  if (!HTConfig_parseInt(l.word(1), &n) || n <= 0 || n > INT_MAX) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_DIR_SHOW_MAX_DESCR_LENGTH), l.word(1));
    return;
  }
  l.runtime().dirShowMaxDescrLength = static_cast<int>(n);
}

void minLength(const Line& l) {
  long n = 0;
  if (!HTConfig_parseInt(l.word(1), &n) || n < kShortestColumn || n > INT_MAX) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_DIR_SHOW_MIN_LENGTH), l.word(1));
    return;
  }
  HTRuntimeConfig& r = l.runtime();
  r.dirShowMinLength = static_cast<int>(n);
  // Keeps the minimum at or below the maximum, the later line winning: a minimum of 40 with a
  // maximum of 25 raises the maximum to 40.
  if (r.dirShowMinLength > r.dirShowMaxLength) r.dirShowMaxLength = r.dirShowMinLength;
}

void maxLength(const Line& l) {
  long n = 0;
  if (!HTConfig_parseInt(l.word(1), &n) || n < kShortestColumn || n > INT_MAX) {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_DIR_SHOW_MAX_LENGTH), HTDirective_rest(l).c_str());
    return;
  }
  HTRuntimeConfig& r = l.runtime();
  r.dirShowMaxLength = static_cast<int>(n);
  // The mirror case: a maximum of 20 with a minimum of 30 lowers the minimum to 20.
  if (r.dirShowMaxLength < r.dirShowMinLength) r.dirShowMinLength = r.dirShowMaxLength;
}

void addHref(const Line& l) {
  // Word 1 is paired with each later word, so a line with three values adds two pairs and a line
  // with one value adds none.
  for (int i = 2; i < l.count; ++i) HTLibConfig_addPair(&l.runtime().dirHrefs, l.word(1), l.word(i));
}

void readme(const Line& l) {
  const char* mode = l.word(1);
  if (HTKeyword_compare(mode, "top") == 0) {
    l.runtime().dirReadme = 1;
  } else if (HTKeyword_compare(mode, "bottom") == 0) {
    l.runtime().dirReadme = 2;
  } else if (HTConfig_isOff(mode)) {
    l.runtime().dirReadme = 0;
  } else {
    HTDirective_refuse(l, HTMsg(HT_MSG_BAD_DIR_README), mode);
  }
}

void backgroundImage(const Line& l) { HTConfig_setText(&l.runtime().dirBackgroundImage, l.word(1)); }

constexpr HTDirectiveRow kDirectoryRows[] = {
    {"dirlistingdisable", flag<&HTRuntimeConfig::dirListingDisabled>},
    {"dirshowicons", listingFlag<HT_LIST_ICONS>},
    {"dirshowbrackets", flag<&HTRuntimeConfig::dirShowBrackets>},
    {"dirshowmaxdescrlength", maxDescrLength},
    {"dirshowmaxdescriptionlength", maxDescrLength},
    {"dirshowminlength", minLength},
    {"dirshowmaxlength", maxLength},
    {"dirshowdate", listingFlag<HT_LIST_DATE>},
    {"dirshowsize", listingFlag<HT_LIST_SIZE>},
    {"dirshowbytes", flag<&HTRuntimeConfig::dirShowBytes>},
    {"dirshowhidden", listingFlag<HT_LIST_HIDDEN>},
    {"dirshowdescription", flag<&HTRuntimeConfig::dirShowDescription>},
    {"dirshowcase", listingFlag<HT_LIST_CASE>},
    {"dircasesense", listingFlag<HT_LIST_CASE>},
    {"dirshowhtmltitles", flag<&HTRuntimeConfig::dirShowHtmlTitles>},
    {"diraddhref", addHref},
    {"dirreadme", readme},
    {"dirbackgroundimage", backgroundImage},
};

// ---- Icons ----

// The icon's URL: a name starting with "/" as written, else below the
// configuration's icon URL.
std::string iconPath(const HTConfigData* c, const char* name) {
  if (name[0] == '/') return name;
  std::string base = c->iconUrl ? c->iconUrl : "";
  // The slash is added only when the base lacks one, so "/icons" and "/icons/" both turn "a.gif"
  // into "/icons/a.gif"; an empty base leaves the name alone.
  if (!base.empty() && base.back() != '/') base += '/';
  return base + name;
}

// The record holds its own texts, which freeIcon must release with it; a missing alt text becomes
// an empty one.
HTDirIcon* newIcon(int kind, const std::string& path, const char* alt, const char* pattern, int standard) {
  auto* icon =
      static_cast<HTDirIcon*>(HTMemory_calloc(1, sizeof(HTDirIcon), "HTConfig", "prefix_with_icon_path", __LINE__));
  icon->kind = kind;
  icon->path = HTConfig_strdup(path.c_str());
  icon->alt = HTConfig_strdup(alt ? alt : "");
  icon->pattern = HTConfig_strdup(pattern);
  icon->standard = standard;
  return icon;
}

void freeIcon(HTDirIcon* icon) {
  free(icon->path);
  free(icon->alt);
  free(icon->pattern);
  free(icon);
}

bool iconWords(const Line& l, int low, int high) {
  if (l.count >= low && l.count <= high) return true;
  HTDirective_refuse(l, HTDirective_wordCountMessage(), l.name());
  return false;
}

void patternIcons(const Line& l, int standard) {
  if (!iconWords(l, 4, 50)) return;
  // AddIconToStd leaves iconsConfigured as it was; the other icon directives set it.
  if (!standard) l.c->iconsConfigured = 1;
  HTList*& icons = l.runtime().icons;
  if (!icons) icons = HTList_new();
  std::string path = iconPath(l.c, l.word(1));
  // Words from 3 on are patterns, and each gets an icon record of its own with the same path and
  // alt text: five words in all make two icons.
  for (int i = 3; i < l.count; ++i)
    HTList_append(icons, newIcon(HT_ICON_PATTERN, path, l.word(2), l.word(i), standard));
}

void addIcon(const Line& l) { patternIcons(l, 0); }
void addIconToStd(const Line& l) { patternIcons(l, 1); }

// The blank, unknown, parent and directory icons: one of each kind, the
// later line replacing the earlier one.
template <int kind, int low, int high>
void kindIcon(const Line& l) {
  if (!iconWords(l, low, high)) return;
  l.c->iconsConfigured = 1;
  HTList*& icons = l.runtime().icons;
  if (!icons) icons = HTList_new();
  for (HTList* cur = icons; cur;) {
    auto* icon = static_cast<HTDirIcon*>(HTList_nextObject(&cur));
    if (!icon) break;
    if (icon->kind != kind) continue;
    HTList_remove(icons, icon);
    freeIcon(icon);
    // At most one icon of the kind is in the list, because a line removes the old one before it
    // appends its own. The walk can therefore end here and does not go on over a changed list.
    break;
  }
  HTList_append(icons, newIcon(kind, iconPath(l.c, l.word(1)), l.word(2), nullptr, 0));
}

constexpr HTDirectiveRow kIconRows[] = {
    {"addicon", addIcon},
    {"addicontostd", addIconToStd},
    {"addblankicon", kindIcon<HT_ICON_BLANK, 1, 4>},
    {"addunknownicon", kindIcon<HT_ICON_UNKNOWN, 3, 3>},
    {"addparenticon", kindIcon<HT_ICON_PARENT, 3, 3>},
    {"adddiricon", kindIcon<HT_ICON_DIRECTORY, 3, 3>},
};

}  // namespace

// A name outside the table gives 0 and changes nothing.
int Directories_configParser(HT_PARSER_ARGS) {
  return HTDirective_run(HTDirective_find(kDirectoryRows, words[0]), reader, configuration, words, rest, count, file,
                         lthd);
}

int Icons_configParser(HT_PARSER_ARGS) {
  return HTDirective_run(HTDirective_find(kIconRows, words[0]), reader, configuration, words, rest, count, file, lthd);
}
