// Binding classes to plug-in modules and internal functions, and what a
// module that does not load or a failing ServerInit leaves behind.
#include <sys/stat.h>

#include <filesystem>

#include "tests/unit/plugin/plugin_fixture.h"

namespace qeltest {
namespace {

class ApiModules : public PluginTest {};

TEST_F(ApiModules, ClassesBindToModuleFunctionsAndInternalFunctions) {
  std::string errors;
  HTConfigData* cfg = loadPlugins(
      "PreExit @PLUG@/stepplug.so:pre_exit\n"
      "Transmogrifier @PLUG@/stepplug.so:tm_open:tm_write:tm_close:tm_error\n"
      "Service /bench/* INTERNAL:boneheadproxy\n"
      "Service /none/* INTERNAL:NoSuchFunction\n",
      &errors);
  ASSERT_NE(cfg, nullptr);
  std::vector<ApiClass*> c = classesOf(cfg);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_NE(c[0]->entries[0], nullptr);  // the transmogrifier, first
  EXPECT_NE(c[0]->entries[3], nullptr);
  EXPECT_NE(c[1]->entry, nullptr);
  EXPECT_NE(c[2]->entry, nullptr);  // found without regard to case
  EXPECT_EQ(c[2]->internal, 1);
  EXPECT_EQ(c[3]->entry, nullptr);
  EXPECT_NE(errors.find("Unknown INTERNAL function NoSuchFunction."), std::string::npos) << errors;
}

TEST_F(ApiModules, AMissingModuleLosesItsClassesButGuardsStayAndRefuse) {
  std::string errors;
  HTConfigData* cfg = loadPlugins(
      "PreExit /nonexistent/gone.so:pre\n"
      "Authorization /private/* /nonexistent/gone.so:authz\n"
      "PreExit @PLUG@/stepplug.so:pre_exit\n",
      &errors);
  ASSERT_NE(cfg, nullptr);
  // Tried under its name and again without its suffix.
  EXPECT_NE(errors.find("loading DLL module /nonexistent/gone.so."), std::string::npos) << errors;
  EXPECT_NE(errors.find("loading DLL module /nonexistent/gone."), std::string::npos) << errors;
  EXPECT_NE(errors.find("server did not load functions from DLL module  /nonexistent/gone.so"), std::string::npos);
  std::vector<ApiClass*> c = classesOf(cfg);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_STREQ(c[0]->step, "authorization");
  EXPECT_EQ(c[0]->disabled, 1);
  EXPECT_STREQ(c[1]->function, "pre_exit");
  EXPECT_NE(cfg->apiSteps & HT_API_AUTHORIZATION, 0u);

  // A request the missing guard would have decided is refused; others pass.
  request("GET /private/doc HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(step("authorization", HT_STEP_AUTHORIZATION), 503);
  request("GET /public/doc HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(step("authorization", HT_STEP_AUTHORIZATION), 0);
}

TEST_F(ApiModules, AModuleIsRetriedWithoutItsLastSuffix) {
  std::string errors;
  HTConfigData* cfg = loadPlugins("PreExit @PLUG@/stepplug.so.old:pre_exit\n", &errors);
  ASSERT_NE(cfg, nullptr);
  EXPECT_NE(errors.find("stepplug.so.old"), std::string::npos) << errors;
  ASSERT_EQ(classesOf(cfg).size(), 1u);
  EXPECT_NE(classesOf(cfg)[0]->entry, nullptr);
}

TEST_F(ApiModules, AMissingFunctionRemovesEveryClassOfItsModule) {
  std::string errors;
  HTConfigData* cfg = loadPlugins(
      "PreExit @PLUG@/stepplug2.so:pre_exit\n"
      "Log /* @PLUG@/stepplug2.so:no_such_function\n"
      "DataFilter @PLUG@/stepplug2.so:df_open:df_write:df_close\n"
      "PostExit @PLUG@/stepplug.so:post_exit\n",
      &errors);
  ASSERT_NE(cfg, nullptr);
  EXPECT_NE(errors.find("loading function no_such_function from DLL module"), std::string::npos) << errors;
  ASSERT_EQ(classesOf(cfg).size(), 1u);
  EXPECT_STREQ(classesOf(cfg)[0]->function, "post_exit");
  // The removed DataFilter takes its bit along; the others keep theirs.
  EXPECT_EQ(cfg->apiSteps & HT_API_DATAFILTER, 0u);
  EXPECT_NE(cfg->apiSteps & HT_API_LOG, 0u);
}

TEST_F(ApiModules, AFailingServerInitDisablesItsModuleAtEveryStep) {
  std::string errors;
  HTConfigData* cfg = loadPlugins(
      "ServerInit @PLUG@/stepplug.so:init @LOG@\n"
      "ServerInit @PLUG@/stepplug2.so:init_fail @LOG@\n"
      "PreExit @PLUG@/stepplug2.so:pre_exit\n"
      "Authentication Basic @PLUG@/stepplug2.so:authentication\n"
      "PreExit @PLUG@/stepplug.so:pre_exit\n");
  ASSERT_NE(cfg, nullptr);
  errors = errorLines([&] { ApiClassExecute("serverinit", lthd); });
  EXPECT_NE(errors.find("did not load functions from DLL module  " + plugin("stepplug2")), std::string::npos) << errors;
  std::string log = stepsLog();
  EXPECT_NE(log.find("stepplug serverinit version=2.0 init=" + logPath), std::string::npos) << log;
  EXPECT_NE(log.find("stepplug2 serverinit failing"), std::string::npos) << log;

  std::vector<std::string> left;
  for (const ApiClass* a : classesOf(cfg)) left.push_back(std::string(a->step) + (a->disabled ? "!" : ""));
  EXPECT_EQ(left, (std::vector<std::string>{"serverinit", "authentication!", "preexit"}));

  request("GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YTpi\r\n");
  EXPECT_EQ(step("preexit", HT_STEP_PREEXIT), 0);
  EXPECT_EQ(step("authentication", HT_STEP_AUTHENTICATION), 503);
  log = stepsLog();
  EXPECT_NE(log.find("stepplug preexit url=/x"), std::string::npos) << log;
  EXPECT_EQ(log.find("stepplug2 preexit"), std::string::npos) << log;
}

}  // namespace
}  // namespace qeltest
