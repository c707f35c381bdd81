// Locale names, the code-page tables and the converters ICU opens for them.
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>

#include <unicode/ucnv.h>

#include "server/runtime/locale_info.h"

namespace {

// Tells whether ICU opens a converter for name. Both the handle and the status count: a null
// handle or a failing status gives false. The handle is closed first and afterwards only compared
// with null.
bool icuOpens(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &status);
  if (c) ucnv_close(c);
  return c && U_SUCCESS(status);
}

// Code-set names map to a locale, a language_COUNTRY name gets its case corrected (DE_de gives
// de_DE), and an unknown name such as xx_YY passes unchanged. The last input is cut to 31
// characters.
TEST(Locale, Normalize) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"SHIFT_JIS", "ja_JP"},  {"Big5", "zh_TW"},
      {"ISO-8859-1", "en_US"}, {"iso8859-1", "en_US"},
      {"EUC-KR", "ko_KR"},     {"gb2312", "zh_CN"},
      {"DE_de", "de_DE"},      {"xx_YY", "xx_YY"},
      {nullptr, "en_US"},      {"a_name_far_longer_than_thirty-one_chars", "a_name_far_longer_than_thirty-o"},
  };
  for (const auto& c : cases) {
    char* name = localeNormalize(c.in);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.out) << (c.in ? c.in : "NULL");
    localeFree(name);
  }
}

TEST(Locale, CodePagesAreConvertersIcuOpens) {
  struct {
    const char* locale;
    const char* codePage;
  } cases[] = {
      {"en_US", "ibm-850"},  {"pt_br", "ibm-850"},  {"ja_JP", "ibm-932"},
      {"ko_KR", "ksc_5601"}, {"zh_CN", "ibm-1383"}, {"zh_TW", "BIG5"},
  };
  char out[LOCALE_CODEPAGE_LEN];
  for (const auto& c : cases) {
    localeCodePage(c.locale, out);
    // The exact spelling is compared first; opening the name then shows that the table entry is
    // one ICU knows.
    EXPECT_STREQ(out, c.codePage) << c.locale;
    EXPECT_TRUE(icuOpens(out)) << out;
  }
  // A locale in neither table: the code set of the environment.
  localeCodePage("xx_YY", out);
  EXPECT_STREQ(out, ucnv_getDefaultName());
  EXPECT_TRUE(icuOpens(out)) << out;
  localeCodePage(nullptr, out);  // ICU's default locale
  EXPECT_TRUE(icuOpens(out)) << out;
}

TEST(Locale, WindowsCodePageOfIcuLocales) {
  struct {
    const char* locale;
    int codePage;
  } cases[] = {
      {"de_DE", 1252}, {"en", 1252},   {"pt_BR", 1252}, {"ja_JP", 932}, {"ko", 949},
      {"zh_CN", 936},  {"zh_TW", 950}, {"zh", 0},       {"ru_RU", 0},   {"", 0},
  };
  // A language alone is enough for en and ko, but zh gives 0: zh_CN (936) and zh_TW (950) differ,
  // so the country decides.
  for (const auto& c : cases) EXPECT_EQ(localeWinCodePage(c.locale), c.codePage) << c.locale;
}

TEST(Locale, CurrentDefaultSetAndFree) {
  const char* def = localeGetDefault();
  ASSERT_NE(def, nullptr);
  EXPECT_GT(strlen(def), 0u);
  EXPECT_EQ(localeGetCurrent(), def);

  char* c = localeNormalize("C");
  const char* result = localeSet(c);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "C");
  // The pointers are compared, not the texts: the current locale is the caller's own string, so it
  // must stay allocated while it is current.
  EXPECT_EQ(localeGetCurrent(), c);
  localeFree(c);  // the current one: the default takes its place
  EXPECT_EQ(localeGetCurrent(), def);
  localeFree(const_cast<char*>(def));  // never frees the default
  EXPECT_EQ(localeGetDefault(), def);
  EXPECT_GT(strlen(def), 0u);
  setlocale(LC_ALL, "C");

  char copy[8];
  // The result counts the terminator: three characters plus one give 4.
  EXPECT_EQ(strCopyLen("abc", copy), 4);
  EXPECT_STREQ(copy, "abc");
  EXPECT_EQ(strCopyLen("", copy), 1);
}

}  // namespace
