// The PACFORM and PACPROXY forms run as advancedforms processes: the file
// a post writes, the pages that follow, and the names and values they
// refuse, which leave the folder as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

class PacFormsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() + "/pac";
    dir_.write("pac/keep.pac", "// kept\n");
    conf_ = dir_.write("etc/qelproxy.conf", "Port 8080\nPacFilePath " + folder_ + " \t\n");
  }
  FormsRun post(const std::string& form, const std::string& body) const {
    return checked(runForms(adminPost(dir_.path(), conf_, "/" + form, body), body, QEL_ADVANCEDFORMS));
  }
  FormsRun get(const std::string& form) const {
    return checked(runForms({{"SERVER_ROOT", dir_.path()}, {"RULE_FILE", conf_}, {"PATH_INFO", "/" + form}}, "",
                            QEL_ADVANCEDFORMS));
  }
  // Every entry of a folder with its content.
  static std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> files;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") files[n] = qeltest::readFile(folder + "/" + n);
      }
      closedir(d);
    }
    return files;
  }
  static std::string title(const std::string& page) {
    size_t p = page.find("<title>");
    return p == std::string::npos ? "" : page.substr(p + 7, page.find("</title>") - p - 7);
  }
  qeltest::TempDir dir_;
  std::string folder_, conf_;
};

const char kListPage[] = "Proxy auto-configuration files";
const char kFilePage[] = "Proxy auto-configuration file";

TEST_F(PacFormsRun, CreateEditAndDeleteGoThroughThePagesThatFollow) {
  // A create goes on to the file's page, which writes nothing yet.
  FormsRun create = post("PACFORM", "ACTION=1&CREATETARGET=new.pac+");
  EXPECT_EQ(title(create.out), kFilePage) << create.out;
  EXPECT_NE(create.out.find("name=\"PACFILENAME\" value=\"new.pac\""), std::string::npos);
  EXPECT_NE(create.out.find("HLPFRAME?HLPPACPR"), std::string::npos);
  EXPECT_EQ(contents(folder_).count("new.pac"), 0u);
  // Only a secondary proxy with a port, and the direct fallback.
  FormsRun written = post("PACPROXY",
                          "ACTION=1&PACFILENAME=new.pac&PACPRIMARYTYPE=PROXY&PACPRIMARY=&PACPRIMARYPORT=&"
                          "PACSECONDARYTYPE=SOCKS&PACSECONDARY=socks.example&PACSECONDARYPORT=1080&PACDIRECT=yes");
  EXPECT_EQ(title(written.out), kListPage) << written.out;
  EXPECT_EQ(messageOf(written.out), "PAC file " + folder_ + "/new.pac successfuly updated.");
  EXPECT_EQ(codeOf(written.out), "1");
  EXPECT_NE(written.out.find("<tr><td>2</td><td>new.pac</td></tr>"), std::string::npos) << written.out;
  EXPECT_EQ(qeltest::readFile(folder_ + "/new.pac"),
            "//Created by Larkspan remote config-DO NOT EDIT\n"
            "//PRI END\n"
            "//SEC SOCKS socks.example 1080 END\n"
            "//DIR yes END\n"
            "function FindProxyForURL(url, host)\n"
            "  {\n"
            "  return \"SOCKS socks.example:1080; \" +\n"
            "         \"DIRECT\";\n"
            "  }\n");
  // An edit shows what the file's markers say.
  FormsRun edit = post("PACFORM", "ACTION=3&EDITTARGET=new.pac");
  EXPECT_EQ(title(edit.out), kFilePage);
  EXPECT_NE(edit.out.find("<option value=\"SOCKS\" SELECTED>"), std::string::npos) << edit.out;
  EXPECT_NE(edit.out.find("name=\"PACSECONDARY\" value=\"socks.example\""), std::string::npos);
  EXPECT_NE(edit.out.find("name=\"PACSECONDARYPORT\" value=\"1080\""), std::string::npos);
  EXPECT_NE(edit.out.find("value=\"yes\" CHECKED"), std::string::npos);
  EXPECT_NE(edit.out.find("name=\"ACTION\" value=\"3\""), std::string::npos);
  // The configuration is read, never written.
  EXPECT_EQ(qeltest::readFile(conf_), "Port 8080\nPacFilePath " + folder_ + " \t\n");
  FormsRun removed = post("PACFORM", "ACTION=4&DELETETARGET=new.pac");
  EXPECT_EQ(title(removed.out), kListPage);
  EXPECT_EQ(messageOf(removed.out), "PAC file " + folder_ + "/new.pac successfully deleted.");
  EXPECT_EQ(codeOf(removed.out), "1");
  EXPECT_EQ(contents(folder_), (std::map<std::string, std::string>{{"keep.pac", "// kept\n"}}));
}

TEST_F(PacFormsRun, TheListShowsTheFolderSortedAndSaysWhenItIsEmptyOrMissing) {
  dir_.write("pac/b.pac", "");
  dir_.write("pac/a.pac", "");
  dir_.write("pac/notes.txt", "");
  dir_.write("pac/upper.PAC", "");
  ASSERT_EQ(symlink((dir_.path() + "/etc/qelproxy.conf").c_str(), (folder_ + "/link.pac").c_str()), 0);
  FormsRun list = get("PACFORM");
  EXPECT_NE(list.out.find("<tr><td>1</td><td>a.pac</td></tr>\n<tr><td>2</td><td>b.pac</td></tr>\n"
                          "<tr><td>3</td><td>keep.pac</td></tr>\n</table>"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("<OPTION>a.pac\n<OPTION>b.pac\n<OPTION>keep.pac\n</select>"), std::string::npos);
  EXPECT_EQ(messageOf(list.out), "Ready");

  qeltest::TempDir empty;
  dir_.write("etc/qelproxy.conf", "PacFilePath " + empty.path() + "\n");
  FormsRun none = get("PACFORM");
  EXPECT_EQ(messageOf(none.out), "No PAC files found matching search criteria (" + empty.path() + "/*.pac).");
  EXPECT_EQ(codeOf(none.out), "1");
  dir_.write("etc/qelproxy.conf", "Port 8080\n");
  FormsRun unset = get("PACFORM");
  EXPECT_EQ(messageOf(unset.out),
            "Directive PacFilePath is not defined in server config file, please add directive before continuing.");
  EXPECT_EQ(codeOf(unset.out), "3");
}

// Names that are no file of the folder, and values that would not be one
// entry of the script, are refused; the folder stays as it was.
TEST_F(PacFormsRun, RefusedNamesAndValuesLeaveTheFolderAsItWas) {
  std::string outside = dir_.write("outside.pac", "// outside\n");
  ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/link.pac").c_str()), 0);
  const std::map<std::string, std::string> before = contents(folder_);
  const std::string proxy = "ACTION=1&PACFILENAME=x.pac&PACPRIMARYTYPE=PROXY&PACDIRECT=yes&PACPRIMARY=";
  struct Case {
    const char* form;
    std::string body;
    std::string message;
    const char* page;
  };
  const Case cases[] = {
      {"PACFORM", "ACTION=1&CREATETARGET=..%2Fx.pac", "PAC file suffix must be .pac - please reenter", kListPage},
      {"PACFORM", "ACTION=1&CREATETARGET=a%2Fb.pac", "PAC file suffix must be .pac - please reenter", kListPage},
      {"PACFORM", "ACTION=1&CREATETARGET=x.PAC", "PAC file suffix must be .pac - please reenter", kListPage},
      {"PACFORM", "ACTION=1&CREATETARGET=", "Required fields are missing - please reenter", kListPage},
      {"PACFORM", "ACTION=1&CREATETARGET=keep.pac", "PAC file " + folder_ + "/keep.pac already exists - cannot create.",
       kListPage},
      {"PACFORM", "ACTION=1&CREATETARGET=link.pac", "PAC file " + folder_ + "/link.pac already exists - cannot create.",
       kListPage},
      {"PACFORM", "ACTION=3&EDITTARGET=link.pac", "Unable to open PAC file " + folder_ + "/link.pac", kListPage},
      {"PACFORM", "ACTION=3&EDITTARGET=..%2Foutside.pac", "Unable to open PAC file " + folder_ + "/../outside.pac",
       kListPage},
      {"PACFORM", "ACTION=4&DELETETARGET=gone.pac", "Unable to delete PAC file " + folder_ + "/gone.pac", kListPage},
      {"PACFORM", "ACTION=4&DELETETARGET=..%2Foutside.pac", "Unable to delete PAC file " + folder_ + "/../outside.pac",
       kListPage},
      {"PACFORM", "ACTION=4&DELETETARGET=link.pac", "Unable to delete PAC file " + folder_ + "/link.pac", kListPage},
      {"PACPROXY", proxy + "p.example%22%3Balert(1)%2F%2F", "The proxy must be a host name", kFilePage},
      {"PACPROXY", proxy + "p+example", "The proxy must be a host name", kFilePage},
      {"PACPROXY", proxy + "p.example&PACPRIMARYPORT=0", "from 1 to 65535", kFilePage},
      {"PACPROXY", proxy + "p.example&PACPRIMARYPORT=70000", "from 1 to 65535", kFilePage},
      {"PACPROXY", proxy + "p.example&PACPRIMARYTYPE=HTTPS", "must be PROXY or SOCKS", kFilePage},
      {"PACPROXY", proxy + "p.example&PACDIRECT=maybe", "must be yes or no", kFilePage},
      {"PACPROXY", "ACTION=1&PACFILENAME=..%2Foutside.pac&PACPRIMARYTYPE=PROXY&PACPRIMARY=p", "A PAC file name is one",
       kFilePage},
      {"PACPROXY", "ACTION=1&PACFILENAME=a%2Fb.pac&PACDIRECT=yes", "A PAC file name is one", kFilePage},
      {"PACPROXY", "ACTION=3&PACFILENAME=link.pac&PACDIRECT=yes", "Unable to open PAC file " + folder_ + "/link.pac",
       kFilePage},
      {"PACPROXY", "ACTION=1&PACFILENAME=x.pac&PACPRIMARYPORT=80&PACDIRECT=yes",
       "Required fields are missing - please reenter", kFilePage},
      {"PACPROXY", "ACTION=1&PACFILENAME=x.pac&PACDIRECT=no", "Required fields are missing - please reenter",
       kFilePage},
      {"PACPROXY", "ACTION=1&PACFILENAME=x.pac", "Required fields are missing - please reenter", kFilePage},
      {"PACPROXY", "ACTION=1&PACDIRECT=yes", "Required fields are missing - please reenter", kFilePage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FormsRun r = post(c.form, c.body);
    EXPECT_NE(messageOf(r.out).find(c.message), std::string::npos) << messageOf(r.out);
    EXPECT_EQ(codeOf(r.out), "3");
    EXPECT_EQ(title(r.out), c.page);
    EXPECT_EQ(r.out.find("alert(1)\""), std::string::npos);
    EXPECT_EQ(contents(folder_), before);
    EXPECT_EQ(qeltest::readFile(outside), "// outside\n");
  }
  // Without PacFilePath nothing can be created or written.
  dir_.write("etc/qelproxy.conf", "Port 8080\n");
  for (const auto& [form, body] : std::vector<std::pair<const char*, std::string>>{
           {"PACFORM", "ACTION=1&CREATETARGET=x.pac"}, {"PACPROXY", proxy + "p.example"}}) {
    FormsRun r = post(form, body);
    EXPECT_EQ(messageOf(r.out),
              "Directive PacFilePath is not defined in server config file, please add directive before continuing.");
    EXPECT_EQ(codeOf(r.out), "3");
  }
  EXPECT_EQ(contents(folder_), before);
}

// A new file of the name of a link replaces the link, not its target.
TEST_F(PacFormsRun, AFileWrittenOverALinkLeavesTheLinkedFileAlone) {
  std::string outside = dir_.write("outside.pac", "// outside\n");
  ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/link.pac").c_str()), 0);
  FormsRun r = post("PACPROXY", "ACTION=1&PACFILENAME=link.pac&PACPRIMARYTYPE=PROXY&PACPRIMARY=10.0.0.1&PACDIRECT=no");
  EXPECT_EQ(codeOf(r.out), "1") << messageOf(r.out);
  EXPECT_EQ(qeltest::readFile(outside), "// outside\n");
  EXPECT_NE(qeltest::readFile(folder_ + "/link.pac").find("  return \"PROXY 10.0.0.1\";\n"), std::string::npos);
  char target[256];
  EXPECT_EQ(readlink((folder_ + "/link.pac").c_str(), target, sizeof target), -1);
}

}  // namespace
