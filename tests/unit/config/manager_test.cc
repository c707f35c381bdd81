// The configuration manager: the file list, includes and loops, the default
// file, load failures at start-up and at a restart, and what a restart keeps
// or rebuilds.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config_fixture.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "server/runtime/locale_info.h"

namespace {

using qeltest::ConfigTest;
using qeltest::occurrences;

class Manager : public ConfigTest {};

TEST_F(Manager, IncludesLoadInOnePassAndLoopsAreRefused) {
  std::string main = dir.write("main.conf", "Port 8001\nConfigFile inc/a.conf\nConfigFile main.conf\n");
  dir.write("inc/a.conf", "ConfigFile ../b.conf\nAdminPort 8101\n");
  // Names that differ only in case are different files on Linux.
  dir.write("b.conf", "ConfigFile B.conf\nConfigFile inc/a.conf\nMaxActiveThreads 33\n");
  dir.write("B.conf", "ConnThreads 7\n");
  ASSERT_EQ(HTConfig_addConfigFile(main.c_str(), lthd), 1);
  std::string errors;
  HTConfigData* c = load(&errors);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(HTConfig_getConfigFileCount(), 4);
  EXPECT_STREQ(HTConfig_getServerRuleFile(), main.c_str());
  EXPECT_STREQ(HTMyStaticConfig.ruleFile, main.c_str());
  EXPECT_EQ(std::string(HTConfig_getConfigFile(1)), dir.path() + "/inc/a.conf");
  EXPECT_EQ(std::string(HTConfig_getConfigFile(3)), dir.path() + "/B.conf");
  EXPECT_EQ(HTConfig_getConfigFile(4), nullptr);
  // Every file was read once, in list order.
  EXPECT_EQ(HTMyStaticConfig.port, 8001);
  EXPECT_EQ(HTMyStaticConfig.adminPort, 8101);
  EXPECT_EQ(HTMyStaticConfig.maxActiveThreads, 33);
  EXPECT_EQ(HTMyStaticConfig.connThreads, 7);
  // main.conf naming itself and b.conf naming a.conf: two loop messages,
  // each with its place.
  EXPECT_EQ(occurrences(errors, "Loop detected in configuration files"), 2) << errors;
  EXPECT_EQ(occurrences(errors, "\"" + dir.path() + "/main.conf\""), 1) << errors;
  EXPECT_EQ(occurrences(errors, "at line 3 of " + main), 1) << errors;
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
}

TEST_F(Manager, TheDefaultFileComesFromTheLocaleThenEnUs) {
  std::string etc = dir.path() + "/etc";
  setenv("QELPROXY_ETC", etc.c_str(), 1);
  std::string locale = localeGetCurrent();
  if (locale != "en_US") dir.write("etc/" + locale + "/qelproxy.conf", "Port 8201\n");
  dir.write("etc/en_US/qelproxy.conf", "Port 8202\n");
  load();
  EXPECT_EQ(HTMyStaticConfig.port, locale != "en_US" ? 8201 : 8202);
  unsetenv("QELPROXY_ETC");
}

TEST_F(Manager, TheEnUsFileIsTheFallback) {
  std::string etc = dir.path() + "/etc/";  // a trailing "/" is not doubled
  setenv("QELPROXY_ETC", etc.c_str(), 1);
  dir.write("etc/en_US/qelproxy.conf", "Port 8203\n");
  load();
  EXPECT_EQ(HTMyStaticConfig.port, 8203);
  EXPECT_EQ(std::string(HTConfig_getServerRuleFile()), dir.path() + "/etc/en_US/qelproxy.conf");
  unsetenv("QELPROXY_ETC");
}

using ManagerDeathTest = Manager;

TEST_F(ManagerDeathTest, TheStartEndsWithoutAnyFileOrWithAnUnreadableOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QELPROXY_ETC", "/nonexistent-qel-dir/etc", 1);
  EXPECT_EXIT(HTConfig_loadAll(lthd), testing::ExitedWithCode(1),
              "No configuration files were found, and -r was not specified");
  unsetenv("QELPROXY_ETC");
  // The death test runs the test again in a child, with a directory of its
  // own: the missing file must not depend on it.
  std::string missing = "/nonexistent-qel-dir/missing.conf";
  HTConfig_addConfigFile(missing.c_str(), lthd);
  EXPECT_EXIT(HTConfig_loadAll(lthd), testing::ExitedWithCode(1),
              "Configuration file " + missing + " not found or in error");
}

TEST_F(Manager, ARestartWithAMissingFileKeepsTheConfigurationInForce) {
  std::string second = dir.write("second.conf", "LimitRequestFields 10\n");
  std::string main = dir.write("main.conf", "ConfigFile second.conf\nLimitRequestFields 5\nUnknownThing 1\n");
  HTConfig_addConfigFile(main.c_str(), lthd);
  HTConfigData* first = load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->libConfig->runtime.limitRequestFields, 10);
  int number = first->number;

  std::filesystem::remove(second);
  std::string errors;
  HTConfigData* after = load(&errors);
  EXPECT_EQ(after, first);
  EXPECT_EQ(HTConfig_newest(), first);
  EXPECT_EQ(HTConfig_liveCount(), 1);
  EXPECT_EQ(occurrences(errors, "Configuration file " + second + " not found or in error"), 1) << errors;
  // The other file was still read, its messages logged.
  EXPECT_EQ(occurrences(errors, "Bad configuration directive: \"unknownthing\""), 1) << errors;
  EXPECT_EQ(occurrences(errors, "configuration #" + std::to_string(number + 1) + " was discarded"), 1) << errors;

  // The next configuration's number is one past the discarded one.
  dir.write("second.conf", "LimitRequestFields 12\n");
  HTConfigData* third = load();
  EXPECT_EQ(third->number, number + 2);
  EXPECT_EQ(third->libConfig->runtime.limitRequestFields, 12);
}

TEST_F(Manager, ARestartKeepsStartUpValuesAndRebuildsEveryLoadTables) {
  std::string conf =
      "Port 8301\nMaxActiveThreads 20\nExportCacheImageTo /tmp/cache.img\nPopulateAbsUri both\n"
      "ServerConnPool on\nMaxSocketPerServer 9\n"
      "CacheIgnoreCookieName session\nNoResponseHeader X-A\nCompressionFilterAddContentType text/html\n"
      "LimitRequestBody 2\n";
  std::string path = dir.write("main.conf", conf);
  HTConfig_addConfigFile(path.c_str(), lthd);
  HTConfigData* first = load();
  ASSERT_NE(first, nullptr);

  // The restart's file changes both kinds of rows.
  dir.write("main.conf",
            "Port 9999\nMaxActiveThreads 77\nExportCacheImageTo /tmp/other.img\nPopulateAbsUri http\n"
            "ServerConnPool off\nMaxSocketPerServer 1\n"
            "CacheIgnoreCookieName track\nNoResponseHeader X-B\nCompressionFilterAddContentType text/plain\n"
            "LimitRequestBody 3K\n");
  std::string errors;
  HTConfigData* second = load(&errors);
  ASSERT_NE(second, first);
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;
  // Start-up rows kept their first values, in the static block and in the
  // new configuration alike.
  EXPECT_EQ(HTMyStaticConfig.port, 8301);
  EXPECT_EQ(HTMyStaticConfig.maxActiveThreads, 20);
  EXPECT_STREQ(second->exportCacheImageTo, "/tmp/cache.img");
  EXPECT_EQ(second->populateAbsUri, 3);
  EXPECT_EQ(second->libConfig->runtime.serverConnPool, 1);
  EXPECT_EQ(second->libConfig->runtime.maxSocketPerServer, 9);
  // Every-load rows took the new values, and their tables hold only the new
  // entries.
  HTRuntimeConfig& r = second->libConfig->runtime;
  EXPECT_EQ(r.limitRequestBody, 3 * 1024);
  ASSERT_EQ(HTList_length(second->ignoredCookieNames), 1);
  EXPECT_STREQ(static_cast<char*>(HTList_slot(second->ignoredCookieNames, 0)), "track");
  ASSERT_EQ(HTList_length(r.noResponseHeaders), 1);
  EXPECT_STREQ(static_cast<char*>(HTList_slot(r.noResponseHeaders, 0)), "X-B");
  ASSERT_EQ(HTList_length(second->compression.contentTypes), 1);
  EXPECT_STREQ(static_cast<char*>(HTList_slot(second->compression.contentTypes, 0)), "text/plain");
}

}  // namespace

namespace {

// The shipped default configuration, placed as it is in a build or install
// tree (<root>/etc/en_US/qelproxy.conf).
TEST_F(Manager, TheShippedConfigurationListensOnLoopback8080AndLogsBelowVar) {
  std::ifstream shipped(std::string(QEL_SOURCE_DIR) + "/etc/en_US/qelproxy.conf");
  std::stringstream text;
  text << shipped.rdbuf();
  ASSERT_FALSE(text.str().empty());
  std::string path = dir.write("etc/en_US/qelproxy.conf", text.str());
  HTConfig_addConfigFile(path.c_str(), lthd);
  std::string errors;
  ASSERT_NE(load(&errors), nullptr);
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
  EXPECT_EQ(HTMyStaticConfig.port, 8080);
  EXPECT_EQ(HTMyStaticConfig.bindSpecific, 1);
  EXPECT_STREQ(HTMyStaticConfig.hostname, "127.0.0.1");
  EXPECT_EQ(std::string(HTMyStaticConfig.serverRoot), dir.path());
  for (const char* log : {HTMyStaticConfig.errorLog, HTMyStaticConfig.eventLog, HTMyStaticConfig.accessLog,
                          HTMyStaticConfig.proxyAccessLog, HTMyStaticConfig.cacheAccessLog}) {
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::string(log).rfind(dir.path() + "/var/log/", 0), 0u) << log;
  }
}

}  // namespace
