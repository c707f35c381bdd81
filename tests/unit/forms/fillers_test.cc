// The page fillers over one small configuration: what each prints into a
// template line, with values escaped and the catalog texts in their cells.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "admin/common/form_fillers.h"
#include "admin/common/forms.h"
#include "capture.h"
#include "corvlib/catalog.h"
#include "qel_server.h"

namespace {

const char* const kConfig =
    "HostName proxy.example\n"
    "Port 80\n"
    "Port 8080\n"
    "BindSpecific on\n"
    "DNS-Lookup\n"
    "Imbeds Files SSIonly\n"
    "InheritEnv  \"PATH LANG\"   \n"
    "WebMasterEMail a<b>&\"c\n"
    "AddType .gz application/x-gzip 8bit 0.5\n"
    "AddType .t 7bit\n"
    "AddEncoding .Z x-compress 0.9\n"
    "Direct 10.0.0.0 255.0.0.0\n"
    "Direct 10.1.0.0 255.255.0.0 le 1024\n"
    "CacheClean 2 days\n"
    "CacheMinHold http://* 1 day 2 hours\n"
    "Map /a/* /b/*\n"
    "Fail /x/* # gone\n"
    "Protect /p/* Setup1 FOR 1.2.3.4\n"
    "Protect /q/* {\n"
    "  Mask All\n"
    "}\n"
    "Enable GET\n"
    "Enable FOO  foo.so:f\n"
    "Enable BAR\n"
    "LoadURL http://a/<x>\n"
    "IgnoreURL http://b/\n"
    "Member m1 {\n"
    "  RCAAddr 1.1.1.1\n"
    "  ReuseAddr on\n"
    "}\n"
    "Member m2 {\n"
    "  RCA-Addr 2.2.2.2\n"
    "}\n"
    "AddIcon folder.gif\n"
    "AddBlankIcon /icons/blank.gif\n"
    "ServerInit /lib/x.so:init arg one\n"
    "Authorization /x/* mod.so:fn Basic\n"
    "GC Advisor gc.so:adv\n"
    "PersistTimeout 4 minutes 5 seconds\n";

class Fillers : public testing::Test {
 protected:
  void SetUp() override {
    HTCatalog_setDirectory(QEL_NLS_DIR);
    files_ = CfgReadFiles(dir_.write("qelproxy.conf", kConfig).c_str());
    ASSERT_NE(files_, nullptr);
  }
  void TearDown() override { CfgFreeFiles(files_, 0); }
  static std::string m(int n) { return FormMessage(n) ? FormMessage(n) : "<missing>"; }
  qeltest::TempDir dir_;
  CfgFile* files_ = nullptr;
};

TEST_F(Fillers, WordsMarksAndOptions) {
  CfgFile* f = files_;
  struct Case {
    const char* what;
    std::function<void()> fill;
    std::string printed;
  };
  const Case cases[] = {
      {"numbers, one selected", [] { FormPutNumberOptions("[%s]", 1, 3, 2); },
       "[<OPTION>1<OPTION SELECTED>2<OPTION>3]\n"},
      {"numbers without rows", [] { FormPutNumberOptions("[%s]", 1, 0, 1); }, "[<OPTION>0]\n"},
      {"word 2 of the last line", [f] { FormPutDirectiveWord("%s", CFG_KW_PORT, 2, 0, "1", f); }, "8080\n"},
      {"default without a line", [f] { FormPutDirectiveWord("%s", CFG_KW_ADMINPORT, 2, 0, "d<", f); }, "d&lt;\n"},
      {"rest of a quoted value, trimmed", [f] { FormPutDirectiveWord("%s", CFG_KW_INHERITENV, 2, 1, "", f); },
       "PATH LANG\n"},
      {"values are escaped", [f] { FormPutDirectiveWord("v=\"%s\"", CFG_KW_WEBMASTEREMAIL, 2, 0, "", f); },
       "v=\"a&lt;b&gt;&amp;&quot;c\"\n"},
      {"pair word: only two-word lines", [f] { FormPutPairWord("%s", CFG_KW_ADDTYPE, 2, 0, "none", f); }, "none\n"},
      {"checked on", [f] { FormPutChecked("%s", CFG_KW_BINDSPECIFIC, 1, 0, f); }, "CHECKED\n"},
      {"not checked off", [f] { FormPutChecked("%s", CFG_KW_BINDSPECIFIC, 0, 1, f); }, "\n"},
      {"a line without value is not the default", [f] { FormPutChecked("%s", CFG_KW_DNS_LOOKUP, 1, 1, f); }, "\n"},
      {"no line: the default", [f] { FormPutChecked("%s", CFG_KW_SNMP, 1, 1, f); }, "CHECKED\n"},
      {"last word starts with", [f] { FormPutIfLastWord("%s", "imbeds", "fi", 0, 2, "CHECKED", f); }, "CHECKED\n"},
      {"last word differs", [f] { FormPutIfLastWord("%s", "imbeds", "On", 1, 2, "CHECKED", f); }, "\n"},
      {"no line: the mark by default", [f] { FormPutIfLastWord("%s", "snmp", "on", 1, 2, "X", f); }, "X\n"},
      {"any line with the second word", [f] { FormPutIfAnyWord("%s", "enable FOO", "foo.so", 0, 3, "S", f); }, "S\n"},
      {"second word must match", [f] { FormPutIfAnyWord("%s", "enable BAR", "foo.so", 0, 3, "S", f); }, "\n"},
      {"icon name gets the icon path", [f] { FormPutIconRows("%s", CFG_KW_ADDICON, 2, f); }, "/kxicons/folder.gif\n"},
      {"icon path unchanged", [f] { FormPutIconRows("%s", CFG_KW_ADDBLANKICON, 2, f); }, "/icons/blank.gif\n"},
      {"list options: the current one selected",
       [f] { FormPutListOptions("<select>%s</select>", CFG_KW_IMBEDS, "On,Files,<Off>", "On", f); },
       "<select><OPTION>On<OPTION SELECTED>Files<OPTION>&lt;Off&gt;</select>\n"},
      {"options with values and labels",
       [f] {
         FormPutValueOptions("%s", CFG_KW_SNMP, {"0.14", "0.5"}, {"0,14", "0,5"}, "0.5", f, true);
       },
       "<OPTION value=\"0.14\">0,14<OPTION SELECTED value=\"0.5\">0,5\n"},
      {"null list", [f] { FormPutListOptions("%s", CFG_KW_SNMP, nullptr, "", f); }, "<OPTION>0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(captured(c.fill), c.printed);
  }
}

TEST_F(Fillers, DirectiveAndRuleRows) {
  int rows = 0;
  std::string out = captured([&] { rows = FormPutDirectiveRows("%s", CFG_KW_ADDTYPE, 4, 1, files_); });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(out, "<tr><td>1</td><td>.gz</td><td>application/x-gzip</td><td>" + m(78) + "</td><td>" + m(96) +
                     "</td></tr>\n<tr><td>2</td><td>.t</td><td></td><td>" + m(79) + "</td></tr>\n");
  out = captured([&] { rows = FormPutDirectiveRows("%s", CFG_KW_DIRECT, 3, 1, files_); });
  EXPECT_EQ(out, "<tr><td>1</td><td>10.0.0.0</td><td>255.0.0.0</td><td>" + m(66) +
                     "</td></tr>\n<tr><td>2</td><td>10.1.0.0</td><td>255.255.0.0</td><td>" + m(64) +
                     " 1024</td></tr>\n");
  out = captured([&] { FormPutDirectiveRows("%s", CFG_KW_CACHECLEAN, 3, 1, files_); });
  EXPECT_EQ(out, "<tr><td>1</td><td></td><td>2</td><td>" + m(72) + "</td></tr>\n");
  out = captured([&] { FormPutDirectiveRows("%s", CFG_KW_CACHEMINHOLD, 3, 1, files_); });
  EXPECT_EQ(out, "<tr><td>1</td><td>http://*</td><td>1 " + m(72) + " 2 " + m(71) + "</td></tr>\n");

  out = captured(
      [&] { rows = FormPutRuleRows("%s", "Map Pass Fail Exec Redirect Proxy Service NameTrans 0", 4, 0, files_); });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(out, "<tr><td>1</td><td>" + m(82) + "</td><td>/a/*</td><td>/b/*</td></tr>\n<tr><td>2</td><td>" + m(84) +
                     "</td><td>/x/*</td></tr>\n");
}

TEST_F(Fillers, TableRowsOfTheListForms) {
  int rows = 0;
  std::string out = captured([&] { rows = FormPutUserMethodRows("%s", files_); });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(out,
            "<tr><td>1</td><td>FOO</td><td>foo.so:f</td></tr>\n"
            "<tr><td>2</td><td>BAR</td><td></td><td></td></tr>\n");
  out = captured([&] { rows = FormPutProtectRows("%s", files_); });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(out,
            "<tr><td>1</td><td>/p/*</td><td>Setup1</td><td>1.2.3.4</td></tr>\n"
            "<tr><td>2</td><td>/q/*</td><td></td></tr>\n");
  out = captured([&] { FormPutPreloadRows("%s", files_); });
  EXPECT_EQ(out, "<tr><td>1</td><td>http://a/&lt;x&gt;</td><td>" + m(76) +
                     "</td></tr>\n<tr><td>2</td><td>http://b/</td><td>" + m(77) + "</td></tr>\n");
  // The second block has no ReuseAddr line: its row shows none.
  out = captured([&] { rows = FormPutMemberRows("%s", files_); });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(out,
            "<tr><td>1</td><td>m1</td><td>1.1.1.1</td><td></td> \t\t<td align=center></td><td align=center></td>"
            "<td align=center>" +
                m(67) +
                "</td></tr>\n"
                "<tr><td>2</td><td>m2</td><td>2.2.2.2</td><td></td> \t\t<td align=center></td><td align=center></td>"
                "<td align=center></td></tr>\n");
  out = captured([&] { rows = FormPutApiRows("%s", "ServerInit&Authorization&GCAdvisor&", files_); });
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(out,
            "<tr><td>1</td><td>ServerInit</td><td></td><td>/lib/x.so:init arg one</td></tr>\n"
            "<tr><td>2</td><td>Authorization</td><td>/x/*</td><td>mod.so:fn</td><td>" +
                m(108) +
                "</td></tr>\n"
                "<tr><td>3</td><td>GCAdvisor</td><td></td><td>gc.so:adv</td></tr>\n");
}

// The SOCKS rule file and a rating rule, each read as a set of its own.
TEST_F(Fillers, SocksAndRatingRuleRows) {
  CfgFile* socks = CfgReadFiles(
      dir_.write("socks.conf",
                 "sockd @=bob 10.0.0.0 255.0.0.0 le 1024\nsockd 0.0.0.0 0.0.0.0\nsockd @= eve <a> 1 eq 80\n")
          .c_str());
  ASSERT_NE(socks, nullptr);
  int rows = 0;
  std::string out = captured([&] { rows = FormPutSocksRows("%s", socks); });
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(out, "<tr><td>1</td><td>10.0.0.0</td><td>255.0.0.0</td><td>" + m(64) +
                     " 1024</td><td>bob</td></tr>\n<tr><td>2</td><td>0.0.0.0</td><td>0.0.0.0</td><td>" + m(66) +
                     "</td><td> </td></tr>\n<tr><td>3</td><td>&lt;a&gt;</td><td>1</td><td>" + m(60) +
                     " 80</td><td>eve</td></tr>\n");
  CfgFreeFiles(socks, 0);

  CfgFile* rules = CfgReadFiles(dir_.write("rules.conf",
                                           "DefinePicsRule \"R x\" {\n"
                                           "  (PicsRule-1.0\n"
                                           "   (\n"
                                           "   name ( rulename \"R x\" )\n"
                                           "   passurl (\n"
                                           "      \"http://a.example/\"  \"http://b.example/<x>\"\n"
                                           "      )\n"
                                           "   serviceinfo ( name \"http://rating.example/v1\" shortname \"S\" )\n"
                                           "   )\n"
                                           "  )\n"
                                           "}\n")
                                    .c_str());
  ASSERT_NE(rules, nullptr);
  out = captured([&] { rows = FormPutPicsRuleItems("%s", "R x", "passurl", rules); });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(out,
            "<tr><td>1</td><td>http://a.example/</td></tr>\n<tr><td>2</td><td>http://b.example/&lt;x&gt;</td></tr>\n");
  out = captured([&] { rows = FormPutPicsRuleItems("%s", "R x", "serviceinfo", rules); });
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(out, "<tr><td>1</td><td>S</td><td>http://rating.example/v1</td><td> </td><td> </td><td>" + m(102) +
                     "</td></tr>\n");
  out = captured([&] { rows = FormPutPicsRuleItems("%s", "nosuch", "passurl", rules); });
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(out, "");
  CfgFreeFiles(rules, 0);
}

TEST(FormParseHms, ReadsNumbersByTheirUnits) {
  struct Case {
    const char* text;
    int h, m, s;
  };
  const Case cases[] = {
      {"4 minutes 5 seconds", 9, 4, 5},
      {"PersistTimeout 2 hours", 2, 9, 9},
      {"1h 2m 3s", 1, 2, 3},
      {"10 days 3 sec", 9, 9, 3},
      {"", 9, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int h = 9, m = 9, s = 9;
    FormParseHms(c.text, &h, &m, &s);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(s, c.s);
  }
}

}  // namespace
