// URI normalisation, vary strings and sums, ids and the URI translator.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "corvlib/lthd.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/uri_ids.h"

namespace {

std::string normalised(const char* uri, int size = 1024) {
  char out[2048];
  int n = HTCFsOps_UriCopy(out, uri, size);
  if (n < 0) return "<-1>";
  EXPECT_EQ(n, static_cast<int>(strlen(out)) + 1) << uri;
  return out;
}

std::string hex(const unsigned char* id, int n) {
  char buffer[41];
  return n == 20 ? HTCFs_FileIdToHex(id, buffer) : HTCFs_VariantIdToHex(id, buffer);
}

TEST(UriIds, NormalisationFoldsSchemeAndAuthorityOnly) {
  struct Row {
    const char* uri;
    const char* result;
  };
  const Row rows[] = {
      {"abc://Host:81/A/b?C=d", "ABC://HOST:81/A/b?C=d"},
      {"http://www.Example.com/Index.HTML#Top", "HTTP://WWW.EXAMPLE.COM/Index.HTML#Top"},
      {"ftp://User:PassWord@Ftp.Host/Pub/File", "FTP://User:PassWord@FTP.HOST/Pub/File"},
      {"FtP://Ftp.Host/Pub/File", "FTP://FTP.HOST/Pub/File"},
      {"ftps://Us@Host/X", "FTPS://US@HOST/X"},  // only ftp keeps a user part
      {"ftp://User@Host", "FTP://User@HOST"},    // authority ends with the text
      {"ftp://Host.Only", "FTP://Host.Only"},    // no '/' yet: kept as written
      {"http://Host", "HTTP://HOST"},
      {"abc:x/y", "ABC:X/Y"},
      {"abc:/x/y", "ABC:/X/Y"},
      {"no colon at all", "NO COLON AT ALL"},
      {":leading", ":LEADING"},
      {"f:x", "F:X"},
      {"ht\xe9p://H\xe9st/\xe9", "HT\xe9P://H\xe9ST/\xe9"},  // bytes above 0x7F stay
      {"", "<-1>"},
  };
  for (const Row& r : rows) EXPECT_EQ(normalised(r.uri), r.result) << r.uri;

  // In place, as the store also uses it.
  char inPlace[64] = "ftp://Me@Host/Path";
  EXPECT_EQ(HTCFsOps_UriCopy(inPlace, inPlace, sizeof inPlace), 19);
  EXPECT_STREQ(inPlace, "FTP://Me@HOST/Path");
}

TEST(UriIds, NormalisedUrisFitTheirBuffer) {
  std::string fits = "http://h/" + std::string(1023 - 9, 'x');
  ASSERT_EQ(fits.size(), 1023u);
  char out[1024];
  EXPECT_EQ(HTCFsOps_UriCopy(out, fits.c_str(), 1024), 1024);
  EXPECT_EQ(HTCFsOps_UriCopy(out, (fits + "x").c_str(), 1024), -1);
  std::string upperCased(1023, 'q');  // never leaves the scheme state
  EXPECT_EQ(HTCFsOps_UriCopy(out, upperCased.c_str(), 1024), 1024);
  EXPECT_EQ(HTCFsOps_UriCopy(out, (upperCased + "q").c_str(), 1024), -1);
}

TEST(UriIds, VaryStringsAndTheirSums) {
  char out[1024];
  uint16_t sum = 0, other = 0;
  int n = HTCFsOps_VariantCopy(out, "abc://Host/x", "accept-encoding", "gzip", 1024, &sum);
  EXPECT_STREQ(out, "ABC://HOST/x:ACCEPT-ENCODING:gzip");
  EXPECT_EQ(n, static_cast<int>(strlen(out)) + 1);
  EXPECT_NE(sum, 0);

  // The sum runs over the URI: names of one length give one sum, and the
  // value never changes it; the stored names tell such variants apart.
  char cookie[1024];
  HTCFsOps_VariantCopy(out, "http://host/page", "Accept", "text/html", 1024, &sum);
  HTCFsOps_VariantCopy(cookie, "http://host/page", "Cookie", "id=1", 1024, &other);
  EXPECT_EQ(sum, other);
  const int uriLen = static_cast<int>(strlen("HTTP://HOST/page")) + 1;
  const int accLen = static_cast<int>(strlen(out)) + 1;
  const int cookLen = static_cast<int>(strlen(cookie)) + 1;
  EXPECT_TRUE(HTCFsOps_VaryHeaderMatches(out, accLen, uriLen, "accept"));
  EXPECT_FALSE(HTCFsOps_VaryHeaderMatches(out, accLen, uriLen, "Cookie"));
  EXPECT_TRUE(HTCFsOps_VaryHeaderMatches(cookie, cookLen, uriLen, "COOKIE"));
  EXPECT_FALSE(HTCFsOps_VaryHeaderMatches(cookie, cookLen, uriLen, "Cook"));
  EXPECT_FALSE(HTCFsOps_VaryHeaderMatches(cookie, cookLen, uriLen, "Cookies"));
  EXPECT_FALSE(HTCFsOps_VaryHeaderMatches(cookie, cookLen, uriLen - 1, "Cookie"));
  HTCFsOps_VariantCopy(out, "http://host/page", "Accept", "something else", 1024, &other);
  EXPECT_EQ(sum, other);
  HTCFsOps_VariantCopy(out, "http://host/page", "Accept-Language", "de", 1024, &other);
  EXPECT_NE(sum, other);

  // Too long for the buffer, or no URI: -1 and the sum is left alone.
  other = 77;
  EXPECT_EQ(HTCFsOps_VariantCopy(out, "http://h/", "Accept", "gzip", 20, &other), -1);
  EXPECT_EQ(HTCFsOps_VariantCopy(out, "http://h/", "Accept", "gzip", 21, &other), -1);
  EXPECT_EQ(HTCFsOps_VariantCopy(out, "http://h/", "Accept", "gzip", 22, &other), 22);
  EXPECT_STREQ(out, "HTTP://H/:ACCEPT:gzip");
  other = 77;
  EXPECT_EQ(HTCFsOps_VariantCopy(out, "", "Accept", "gzip", 1024, &other), -1);
  EXPECT_EQ(other, 77);
}

TEST(UriIds, IdsAreShaOneDigests) {
  unsigned char id[20];
  HTCFsOps_HashUri("abc", 3, id, nullptr);
  EXPECT_EQ(hex(id, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  unsigned char variant[6];
  HTCFsOps_HashVariant("abc", 3, variant);
  EXPECT_EQ(hex(variant, 6), "a9993e364706");
  // The NUL belongs to the hashed bytes.
  HTCFsOps_HashUri("abc", 4, id, nullptr);
  EXPECT_NE(hex(id, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

std::string g_seen;
const char* toCache(const char* uri, LTHD*) {
  static thread_local std::string out;
  out = std::string(uri) + "@VARY";
  g_seen = uri;
  return out.c_str();
}
const char* fromCache(const char* uri, LTHD*) { return uri; }

TEST(UriIds, RequestThreadsHashThroughTheTranslator) {
  const char uri[] = "HTTP://HOST/x";
  unsigned char plain[20], translated[20], id[20];
  HTCFsOps_HashUri(uri, sizeof uri, plain, nullptr);
  HTCFsOps_HashUri("HTTP://HOST/x@VARY", sizeof "HTTP://HOST/x@VARY", translated, nullptr);

  // No translator: the URI is hashed as given, with or without a request.
  HTThreadCtx_current();
  HTCFsOps_HashRequestUri(uri, sizeof uri, id);
  EXPECT_EQ(memcmp(id, plain, 20), 0);

  HTCFsOps_SetUriTranslator("half", toCache, nullptr);  // ignored
  EXPECT_EQ(HTCFsOps_GetUriTranslator(), nullptr);
  HTCFsOps_SetUriTranslator("INTERNAL: URI TRANS", toCache, fromCache);
  HTCFsOps_HashRequestUri(uri, sizeof uri, id);
  EXPECT_EQ(memcmp(id, translated, 20), 0);
  EXPECT_EQ(g_seen, uri);
  // A request context passed in explicitly, or none at all.
  HTCFsOps_HashUri(uri, sizeof uri, id, HTThreadCtx_current());
  EXPECT_EQ(memcmp(id, translated, 20), 0);
  HTCFsOps_HashUri(uri, sizeof uri, id, nullptr);
  EXPECT_EQ(memcmp(id, plain, 20), 0);
  // A thread without a request record hashes the URI as given.
  std::thread other([&] { HTCFsOps_HashRequestUri(uri, sizeof uri, id); });
  other.join();
  EXPECT_EQ(memcmp(id, plain, 20), 0);
}

TEST(UriIds, CreateRefusesNamesThatDoNotFitTheFirstBlock) {
  struct Row {
    int uriLen;
    uint32_t blockSize;
    bool fits;
  };
  const Row rows[] = {{992, 2048, true},  {993, 2048, false}, {1024, 2048, false},
                      {1024, 4096, true}, {1, 2048, true},    {0, 2048, false}};
  for (const Row& r : rows) {
    int e = 0;
    EXPECT_EQ(HTCFsOps_CheckCreateUri(r.uriLen, r.blockSize, &e) != 0, r.fits) << r.uriLen;
    EXPECT_EQ(e, r.fits ? 0 : HTC_E_EXISTS) << r.uriLen;
  }
}

}  // namespace
