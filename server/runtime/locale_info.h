// The process's default and current locale names, and the code page (a
// converter name ICU can open) of a locale.
//
// Locale names are 32-byte heap strings ("en_US", "ja_JP"). The default comes
// from ICU's default locale, the current one starts as the default.
//
// localeSet calls setlocale(LC_ALL, ...), which changes how the C library
// parses and prints numbers for the whole process. The engine never calls
// it; it is for tool programs that want their C library in the locale they
// print messages in.
#pragma once

#include "server/runtime/rt_api.h"

#define LOCALE_NAME_LEN 32
// Room a localeCodePage result needs, with its NUL.
#define LOCALE_CODEPAGE_LEN 64

CORV_BEGIN_DECLS

// Fills the default and the current locale once; later calls do nothing.
// Every other function here calls it first.
QEL_RT_API void localeInit(void);
// A new 32-byte string holding name (NULL: "en_US", longer names cut to 31
// characters). A character-set name ("Shift_JIS", "big5", any case) becomes
// its locale; a locale of the code-page table is spelled as in the table.
// Free it with localeFree.
QEL_RT_API char* localeNormalize(const char* name);
QEL_RT_API const char* localeGetDefault(void);
QEL_RT_API const char* localeGetCurrent(void);
// Makes name (NULL: the default) the current locale and returns
// setlocale(LC_ALL, current): the C library's locale name, NULL when the
// system does not have that locale. name must stay valid until it is
// replaced or freed with localeFree.
QEL_RT_API const char* localeSet(const char* name);
// Frees a string of localeNormalize; the default is never freed. When name is
// the current locale, the default becomes current.
QEL_RT_API void localeFree(char* name);
// Copies src with its NUL into dst and returns strlen(src) + 1.
QEL_RT_API int strCopyLen(const char* src, char* dst);
// Writes the converter name of a locale (NULL: ICU's default locale) into out
// (LOCALE_CODEPAGE_LEN bytes): the table's name for a locale it lists, else
// the code set of the user's environment as ICU sees it ("UTF-8" in a
// UTF-8 environment), else "ibm-850".
QEL_RT_API void localeCodePage(const char* locale, char* out);
// The Windows ANSI code page of an ICU locale's language and country: 1252
// for de, en, es, fr, it and pt; 932 ja; 949 ko; 936 zh_CN; 950 zh_TW; else 0.
QEL_RT_API int localeWinCodePage(const char* icuLocale);

CORV_END_DECLS
