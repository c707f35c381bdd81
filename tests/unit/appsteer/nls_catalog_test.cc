// The router's message catalog: a bundle compiled with genrb, its forced
// converter, lookups by set and number, and the built-in texts without it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "plugins/appsteer/nls_catalog.h"
#include "qel_server.h"

namespace {

// Compiles a bundle source into <dir>/qelappsteer/root.res.
std::string compileBundle(const qeltest::TempDir& dir, const std::string& source) {
  std::string src = dir.write("src/root.txt", source);
  std::string out = dir.path() + "/qelappsteer";
  // Both output streams are discarded, so the exit status is the only sign of a failed compile.
  std::string command = "genrb -q -d " + out + " " + src + " >/dev/null 2>&1";
  // The output directory has to exist before genrb writes into it. An empty result means that
  // either step failed, and callers assert against it.
  if (system(("mkdir -p " + out).c_str()) != 0 || system(command.c_str()) != 0) return "";
  // The parent directory is returned, since nlsOpenCatalog() takes the bundle name as a separate
  // argument.
  return dir.path();
}

TEST(NlsCatalogTest, MessagesOfACompiledBundleInItsForcedEncoding) {
  qeltest::TempDir dir;
  std::string messages = compileBundle(dir,
                                       "root {\n"
                                       "  force_encoding { \"ISO-8859-1\" }\n"
                                       "  1 { \"Fichier %1$s\", \"Analyse de [%1$s] \\u00e9chou\\u00e9e (%2$d)\" }\n"
                                       "  7 { \"seven\" }\n"
                                       "}\n");
  ASSERT_FALSE(messages.empty()) << "genrb (package icu-devtools) is needed";
  // The same lookups must hold whether the messages were loaded up front or not. Each round opens
  // its own catalog, so nothing loaded in the first reaches the second.
  for (bool load : {true, false}) {
    NlsCatalog* c = nlsOpenCatalog(nullptr, messages.c_str(), "qelappsteer");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->converterName, "ISO-8859-1");
    if (load) {
      ASSERT_EQ(nlsLoadMessages(c), 0);
    }
    // Sets go by their key in the bundle and messages count from 1. The text comes back
    // unformatted, with "%1$s" still in it.
    EXPECT_STREQ(nlsGetMessage(c, 1, 1, "x"), "Fichier %1$s");
    // é in ISO-8859-1 is one byte.
    EXPECT_STREQ(nlsGetMessage(c, 1, 2, "x"),
                 "Analyse de [%1$s] \xe9"
                 "chou\xe9"
                 "e (%2$d)");
    // Set 7 is a single string instead of an array and answers as message 1.
    EXPECT_STREQ(nlsGetMessage(c, 7, 1, "x"), "seven");
    // Set 1 has just two messages and set 3 does not exist; both lookups return the caller's
    // default.
    EXPECT_STREQ(nlsGetMessage(c, 1, 9, "built-in"), "built-in");
    EXPECT_STREQ(nlsGetMessage(c, 3, 1, "built-in"), "built-in");
    EXPECT_STREQ(appsteerMessage(c, MSG_CONFIG_FILE), "Fichier %1$s");
    EXPECT_STREQ(appsteerMessage(c, MSG_APP_COUNT), "AppSteer.... Number of registered application is (%d)");
    nlsCloseCatalog(c);
  }
}

TEST(NlsCatalogTest, WithoutABundleTheBuiltInTextsServe) {
  qeltest::TempDir dir;
  // The directory exists but holds no bundle; an empty or null path gives the same null catalog.
  EXPECT_EQ(nlsOpenCatalog(nullptr, dir.path().c_str(), "qelappsteer"), nullptr);
  EXPECT_EQ(nlsOpenCatalog(nullptr, "", "qelappsteer"), nullptr);
  EXPECT_EQ(nlsOpenCatalog(nullptr, nullptr, "qelappsteer"), nullptr);
  EXPECT_EQ(nlsLoadMessages(nullptr), -1);
  // A null catalog is valid here, so callers need no check of their own after a failed open.
  EXPECT_STREQ(appsteerMessage(nullptr, MSG_CONFIG_FILE), "AppSteer.... ZKT ConfigFile:[%s]");
  EXPECT_STREQ(appsteerMessage(nullptr, MSG_NQ_TABLE_FAILED),
               "AppSteer.... createTWIT for NonQuillonableURI failed. [rc:%d]");
}

TEST(NlsCatalogTest, ABundleWhoseConverterDoesNotOpenGivesNoCatalog) {
  qeltest::TempDir dir;
  std::string messages = compileBundle(dir, "root {\n  force_encoding { \"no-such-code-page\" }\n  1 { \"a\" }\n}\n");
  ASSERT_FALSE(messages.empty());
  // The bundle itself compiled, so the null result comes from the converter name.
  EXPECT_EQ(nlsOpenCatalog(nullptr, messages.c_str(), "qelappsteer"), nullptr);
}

}  // namespace
