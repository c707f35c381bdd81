// Default and current locale, character-set and code-page tables, and the
// Windows ANSI code page of an ICU locale.
#include "server/runtime/locale_info.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include <unicode/ucnv.h>
#include <unicode/uloc.h>

#include "corvlib/memory.h"

namespace {

constexpr const char* kFallbackLocale = "en_US";
// Converter used when neither the table nor the environment names one.
constexpr const char* kFallbackCodePage = "ibm-850";

// Character-set names that stand for a locale.
struct CharsetLocale {
  const char* charset;
  const char* locale;
};
constexpr CharsetLocale kCharsetLocales[] = {
    {"iso8859-1", "en_US"}, {"iso-8859-1", "en_US"}, {"euc-kr", "ko_KR"},
    {"shift_jis", "ja_JP"}, {"gb2312", "zh_CN"},     {"big5", "zh_TW"},
};

// Locales and the converter of their message texts. Every name here opens
// with ICU's ucnv_open. Code page 1381 is not in ICU's data; its EUC form,
// 1383, has the same GB 2312 character set.
struct LocaleCodePage {
  const char* name;
  const char* alias;
  const char* codePage;
};
constexpr LocaleCodePage kLocaleCodePages[] = {
    {"en_US", "en_US", "ibm-850"}, {"es_ES", "es_ES", "ibm-850"},  {"fr_FR", "fr_FR", "ibm-850"},
    {"de_DE", "de_DE", "ibm-850"}, {"it_IT", "it_IT", "ibm-850"},  {"pt_BR", "pt_BR", "ibm-850"},
    {"ja_JP", "ja_JP", "ibm-932"}, {"ko_KR", "ko_KR", "ksc_5601"}, {"zh_CN", "zh_CN", "ibm-1383"},
    {"zh_TW", "zh_TW", "BIG5"},
};

// Windows ANSI code pages by ICU language (and country for Chinese).
struct LanguageCodePage {
  const char* language;
  const char* country;  // NULL: any
  int codePage;
};
constexpr LanguageCodePage kLanguageCodePages[] = {
    {"de", nullptr, 1252}, {"en", nullptr, 1252}, {"es", nullptr, 1252}, {"fr", nullptr, 1252}, {"it", nullptr, 1252},
    {"pt", nullptr, 1252}, {"ja", nullptr, 932},  {"ko", nullptr, 949},  {"zh", "CN", 936},     {"zh", "TW", 950},
};

const LocaleCodePage* findLocaleRow(const char* name) {
  for (const auto& row : kLocaleCodePages)
    if (strcasecmp(name, row.name) == 0 || strcasecmp(name, row.alias) == 0) return &row;
  return nullptr;
}

const char* icuDefaultLocale() {
  const char* name = uloc_getDefault();
  return name && *name ? name : kFallbackLocale;
}

std::once_flag g_localeOnce;
char* g_default = nullptr;
std::atomic<char*> g_current{nullptr};

void copyTruncated(char* dst, size_t size, const char* src) {
  size_t n = strlen(src);
  if (n >= size) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void localeInit(void) {
  std::call_once(g_localeOnce, [] {
    g_default = localeNormalize(icuDefaultLocale());
    g_current.store(g_default);
  });
}

char* localeNormalize(const char* name) {
  if (!name) name = kFallbackLocale;
  auto* out = static_cast<char*>(HT_CALLOC(1, LOCALE_NAME_LEN));
  copyTruncated(out, LOCALE_NAME_LEN, name);
  for (const auto& row : kCharsetLocales) {
    if (strcasecmp(out, row.charset) == 0) {
      copyTruncated(out, LOCALE_NAME_LEN, row.locale);
      return out;
    }
  }
  if (const LocaleCodePage* row = findLocaleRow(out)) copyTruncated(out, LOCALE_NAME_LEN, row->name);
  return out;
}

const char* localeGetDefault(void) {
  localeInit();
  return g_default;
}

const char* localeGetCurrent(void) {
  localeInit();
  return g_current.load();
}

const char* localeSet(const char* name) {
  localeInit();
  char* current = name ? const_cast<char*>(name) : g_default;
  g_current.store(current);
  return setlocale(LC_ALL, current);
}

void localeFree(char* name) {
  localeInit();
  if (!name || name == g_default) return;
  char* expected = name;
  g_current.compare_exchange_strong(expected, g_default);
  memset(name, 0xFE, LOCALE_NAME_LEN);
  free(name);
}

int strCopyLen(const char* src, char* dst) {
  if (!src) src = "";
  size_t n = strlen(src) + 1;
  if (dst) memcpy(dst, src, n);
  return static_cast<int>(n);
}

void localeCodePage(const char* locale, char* out) {
  if (!out) return;
  if (!locale) locale = icuDefaultLocale();
  if (const LocaleCodePage* row = findLocaleRow(locale)) {
    copyTruncated(out, LOCALE_CODEPAGE_LEN, row->codePage);
    return;
  }
  // Linux has no per-locale "ANSI code page": the user's environment names a
  // code set (LANG, LC_ALL, LC_CTYPE), which ICU reads as its default
  // converter.
  const char* name = ucnv_getDefaultName();
  copyTruncated(out, LOCALE_CODEPAGE_LEN, name && *name ? name : kFallbackCodePage);
}

int localeWinCodePage(const char* icuLocale) {
  char language[ULOC_LANG_CAPACITY] = "";
  char country[ULOC_COUNTRY_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(icuLocale, language, sizeof language, &status);
  if (U_FAILURE(status)) return 0;
  status = U_ZERO_ERROR;
  uloc_getCountry(icuLocale, country, sizeof country, &status);
  if (U_FAILURE(status)) country[0] = '\0';
  for (const auto& row : kLanguageCodePages) {
    if (strcmp(language, row.language) != 0) continue;
    if (row.country && strcmp(country, row.country) != 0) continue;
    return row.codePage;
  }
  return 0;
}
