// The line-set edits of a directive and the line insertion: before-files,
// an operation, after-files; every after-file also loads in the engine as
// its expected text does.
#include <string.h>

#include <functional>

#include "cfg_fixture.h"

namespace {

using cfgtest::Files;
using cfgtest::lineAt;
using cfgtest::lines;
using cfgtest::Set;
using cfgtest::SetDir;
using cfgtest::texts;

// `edit` changes the set in memory; the test does the reading before it and the writing after it.
// `after` names each file to be compared byte for byte, and doubles as the reference the engine
// loads.
struct EditCase {
  const char* name;
  Files before;
  std::function<void(CfgFile*)> edit;
  Files after;
};

// The copy of the n-th line (from 0) of the directive, with the list it
// belongs to (the caller frees the list).
CfgLine* nthCopy(CfgLine* list, int n) {
  // An `n` past the end gives null. The callers use the result at once, so they must ask for a row
  // the list has.
  CfgLine* l = list;
  for (int i = 0; l && i < n; ++i) l = l->next;
  return l;
}

// The set is then the main file, two.conf, three.conf, in that order, with a Port line in the
// first and the last. This tells "the last file that holds the directive" from "every file".
const std::string kThree = "ConfigFile two.conf\nConfigFile three.conf\nPort 80\n";

// The last argument of CfgReplaceLines is 0 to work in the last file that holds the directive and
// 1 to work in every file. Lists passed to a replace or append that succeeds are not freed here,
// unlike those passed to CfgDeleteLines. The word count in the by-count case includes the keyword:
// "Port 80" has 2 words and is replaced, "Port 81 threadnum 4" has 4 and stays.
std::vector<EditCase> cases() {
  return {
      {"replace: the new line goes where the removed one stood",
       {{"qelproxy.conf", "HostName a\nServerRoot r\nMaxActiveThreads 40\nWelcome w.html\nPort 80\nPidFile p\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_PORT, lines({"Port 81\n"}), 0); },
       {{"qelproxy.conf", "HostName a\nServerRoot r\nMaxActiveThreads 40\nWelcome w.html\nPort 81\nPidFile p\n"}}},
      {"replace: a removed first line puts the new line second",
       {{"qelproxy.conf", "Port 80\nHostName a\nPidFile p\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_PORT, lines({"Port 81\n"}), 0); },
       {{"qelproxy.conf", "HostName a\nPort 81\nPidFile p\n"}}},
      {"replace: an equal line in other case and spacing stays as it is",
       {{"qelproxy.conf", "Port 80 # main\r\nHostName a\r\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_PORT, lines({"port    80\n"}), 0); },
       {{"qelproxy.conf", "Port 80 # main\r\nHostName a\r\n"}}},
      {"replace in the last file that holds the directive",
       {{"qelproxy.conf", kThree}, {"two.conf", "HostName b\n"}, {"three.conf", "Port 8080\nWelcome w\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_PORT, lines({"Port 81\n"}), 0); },
       {{"qelproxy.conf", kThree}, {"two.conf", "HostName b\n"}, {"three.conf", "Welcome w\nPort 81\n"}}},
      {"replace in every file: the new line goes nearest the start",
       {{"qelproxy.conf", kThree}, {"two.conf", "HostName b\n"}, {"three.conf", "Port 8080\nWelcome w\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_PORT, lines({"Port 81\n"}), 1); },
       {{"qelproxy.conf", "ConfigFile two.conf\nConfigFile three.conf\nPort 81\n"},
        {"two.conf", "HostName b\n"},
        {"three.conf", "Welcome w\n"}}},
      {"replace a hand-written DNS_Lookup line instead of adding a second one",
       {{"qelproxy.conf", "Dns_Lookup on\nPort 80\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_DNS_LOOKUP, lines({"DNS-Lookup off\n"}), 0); },
       {{"qelproxy.conf", "Port 80\nDNS-Lookup off\n"}}},
      {"replace leaves the lines inside blocks and the module section alone",
       {{"qelproxy.conf",
         "Port 80\nBindSpecific off\nLDAPInfo dir {\n      Port 389\n}\nMember m1 {\n     BindSpecific on\n}\n"
         "<ModuleBegin> ApplicationProxy\n\t\t<Application> {\n\t\tEnable yes\n\t\t}\n<ModuleEnd>\nEnable GET\n"}},
       [](CfgFile* f) {
         // Each keyword here also occurs where it must not be touched: Port inside LDAPInfo,
         // BindSpecific inside Member, Enable inside the module section. The lines at top level
         // are the ones replaced.
         CfgReplaceLines(f, CFG_KW_PORT, lines({"Port 81\n"}), 1);
         CfgReplaceLines(f, CFG_KW_BINDSPECIFIC, lines({"BindSpecific on\n"}), 1);
         CfgReplaceLines(f, CFG_KW_ENABLE, lines({"Enable POST\n"}), 1);
       },
       {{"qelproxy.conf",
         "Port 81\nBindSpecific on\nLDAPInfo dir {\n      Port 389\n}\nMember m1 {\n     BindSpecific on\n}\n"
         "<ModuleBegin> ApplicationProxy\n\t\t<Application> {\n\t\tEnable yes\n\t\t}\n<ModuleEnd>\nEnable POST\n"}}},
      {"replace leaves a line too long for the engine alone",
       {{"qelproxy.conf", "Port 80 " + std::string(1100, 'x') + "\nPort 80\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_PORT, lines({"Port 81\n"}), 1); },
       {{"qelproxy.conf", "Port 80 " + std::string(1100, 'x') + "\nPort 81\n"}}},
      {"a changed copy replaces its own row in place",
       {{"qelproxy.conf", "Pass /a/* /x/*\nHostName h\nPass /b/* /y/*\nPass /c/* /z/*\n"}},
       [](CfgFile* f) {
         // The rows are copies that remember the line they came from. Changing one copy and
         // handing back the whole list therefore changes that one line where it stands; the
         // unchanged rows match their lines and keep their places, with HostName still between
         // them.
         CfgLine* rows = CfgGetLines(f, CFG_KW_PASS);
         snprintf(nthCopy(rows, 1)->text, CFG_LINE_SIZE, "Pass /b/* /new/*\n");
         CfgReplaceLines(f, CFG_KW_PASS, rows, 0);
       },
       {{"qelproxy.conf", "Pass /a/* /x/*\nHostName h\nPass /b/* /new/*\nPass /c/* /z/*\n"}}},
      {"by count: only the lines with that many words",
       {{"qelproxy.conf", "Port 80\nPort 81 threadnum 4\nHostName a\n"}},
       [](CfgFile* f) { CfgReplaceLinesByCount(f, CFG_KW_PORT, 2, lines({"Port 82\n"}), 0); },
       {{"qelproxy.conf", "Port 81 threadnum 4\nPort 82\nHostName a\n"}}},
      {"append without lines of the directive: after the first file's last line, which gets its line end",
       {{"qelproxy.conf", "ConfigFile two.conf\nPort 80"}, {"two.conf", "HostName b\n"}},
       [](CfgFile* f) {
         // The file ends in "Port 80" without a line end. Unless it gets one, the first new line
         // would run on as "Port 80Welcome a.html". The second given line has no LF either and
         // gains one.
         CfgAppendLines(f, CFG_KW_WELCOME, lines({"Welcome a.html\n", "Welcome b.html"}));
       },
       {{"qelproxy.conf", "ConfigFile two.conf\nPort 80\nWelcome a.html\nWelcome b.html\n"},
        {"two.conf", "HostName b\n"}}},
      {"append after the directive's last line, leaving out the lines it holds",
       {{"qelproxy.conf", "Welcome a.html\nPort 80\nWelcome b.html\nHostName h\n"}},
       [](CfgFile* f) {
         // The first given line equals "Welcome a.html" word by word, so it is left out. The other
         // goes after b.html, the last Welcome line, and not to the end of the file.
         CfgAppendLines(f, CFG_KW_WELCOME, lines({"welcome  A.html\n", "Welcome c.html\n"}));
       },
       {{"qelproxy.conf", "Welcome a.html\nPort 80\nWelcome b.html\nWelcome c.html\nHostName h\n"}}},
      {"delete every line equal word by word, in all files",
       {{"qelproxy.conf", "ConfigFile two.conf\nWelcome a.html\nWelcome b.html\n"},
        {"two.conf", "welcome A.HTML # x\n"}},
       [](CfgFile* f) {
         // The deletion reads the given list and returns it, so the caller still owns it and frees
         // it. The line in two.conf matches despite its case and comment; the file then has no
         // bytes left but stays in the set.
         CfgLine* given = lines({"Welcome a.html\n"});
         EXPECT_EQ(CfgDeleteLines(f, CFG_KW_WELCOME, given), given);
         CfgFreeLines(given);
       },
       {{"qelproxy.conf", "ConfigFile two.conf\nWelcome b.html\n"}, {"two.conf", ""}}},
      {"delete a chosen row: only that row goes",
       {{"qelproxy.conf", "Welcome a.html\nPort 80\nWelcome a.html\n"}},
       [](CfgFile* f) {
         CfgLine* rows = CfgGetLines(f, CFG_KW_WELCOME);
         // Unlinking makes the second copy a list of its own, so the first row is not named for
         // deletion. Both rows have the same text, so what picks the second is the line the copy
         // came from. After this the two lists have to be freed separately.
         CfgLine* second = CfgUnlinkLine(nthCopy(rows, 1));
         CfgDeleteLines(f, CFG_KW_WELCOME, second);
         CfgFreeLines(second);
         CfgFreeLines(rows);
       },
       {{"qelproxy.conf", "Welcome a.html\nPort 80\n"}}},
      {"insert at a chosen row of two equal rows",
       {{"qelproxy.conf", "Pass /a/* /x/*\nPass /a/* /x/*\nPort 80\n"}},
       [](CfgFile* f) {
         CfgLine* rows = CfgGetLines(f, CFG_KW_PASS);
         // The argument is the text inside the copy itself, not an equal string elsewhere, and
         // that selects the second of two equal rows. The last argument is 2 for after the row and
         // 1 for before it. The first insertion leaves the copy's row valid, so the second still
         // finds it: a, a, after becomes a, before, a, after.
         EXPECT_NE(CfgInsertLine(nthCopy(rows, 1)->text, f, "Pass /after/* /y/*\n", 2), nullptr);
         EXPECT_NE(CfgInsertLine(nthCopy(rows, 1)->text, f, "Pass /before/* /y/*", 1), nullptr);
         CfgFreeLines(rows);
       },
       {{"qelproxy.conf", "Pass /a/* /x/*\nPass /before/* /y/*\nPass /a/* /x/*\nPass /after/* /y/*\nPort 80\n"}}},
      {"insert by text: before a file's first line, after the last file's end without a match",
       {{"qelproxy.conf", "ConfigFile two.conf\nPort 80\n"}, {"two.conf", "HostName b\n"}},
       [](CfgFile* f) {
         // The match ignores case and is found in the second file, where the new line becomes the
         // first one.
         EXPECT_NE(CfgInsertLine("HOSTNAME b\n", f, "Welcome w.html\n", 1), nullptr);
         // Without a match the line goes to the end of the last file, even though the position
         // asked for is "before".
         EXPECT_NE(CfgInsertLine("no such line\n", f, "PidFile p\n", 1), nullptr);
         // Position 0 builds the line but links it nowhere, which is why "Welcome x.html" is
         // missing from the after-files.
         CfgLine* loose = CfgInsertLine("Port 80\n", f, "Welcome x.html\n", 0);
         ASSERT_NE(loose, nullptr);
         EXPECT_EQ(loose->next, nullptr);
         EXPECT_EQ(loose->previous, nullptr);
       },
       {{"qelproxy.conf", "ConfigFile two.conf\nPort 80\n"}, {"two.conf", "Welcome w.html\nHostName b\nPidFile p\n"}}},
      {"lines the library builds end in LF; untouched lines keep CR LF",
       {{"qelproxy.conf", "HostName a\r\nPort 80\r\nPidFile p\r\n"}},
       [](CfgFile* f) { CfgReplaceLines(f, CFG_KW_PORT, lines({"Port 81\n"}), 0); },
       {{"qelproxy.conf", "HostName a\r\nPort 81\nPidFile p\r\n"}}},
  };
}

// The bytes are compared first and the engine is asked second, so a failure shows whether the text
// is wrong or the expected text itself loads differently.
TEST(CfgLineEdits, EachEditGivesItsAfterFilesAndTheEngineLoadsThem) {
  for (const EditCase& c : cases()) {
    SCOPED_TRACE(c.name);
    SetDir dir(c.before);
    {
      Set set(dir.path());
      ASSERT_NE(set.get(), nullptr);
      c.edit(set);
      ASSERT_EQ(set.write(), 0) << CfgLastError();
    }
    for (const auto& [name, text] : c.after) EXPECT_EQ(dir.read(name), text) << name;
    cfgtest::expectSameLoad(dir, c.after);
  }
}

// A refused call gives -1 or null and must leave no trace, which the final comparison shows: the
// file holds its old text and the one accepted line, nothing else.
TEST(CfgLineEdits, AGivenLineThatIsNotOneBuildableLineChangesNothing) {
  const std::string before = "Port 80\nHostName a\n";
  SetDir dir(Files{{"qelproxy.conf", before}});
  Set set(dir.path());
  ASSERT_NE(set.get(), nullptr);
  // "Welcome " and 1015 letters make 1023 bytes before the LF, one more than a line may have.
  CfgLine* tooLong = lines({"Welcome " + std::string(1015, 'w') + "\n"});
  // An LF inside the text would turn one given line into two directives in the file, so the whole
  // list is refused.
  CfgLine* twoLines = lines({"Port 81\nServerInit evil.so:init\n"});
  EXPECT_EQ(CfgReplaceLines(set, CFG_KW_WELCOME, tooLong, 0), -1);
  EXPECT_EQ(CfgAppendLines(set, CFG_KW_PORT, twoLines), -1);
  EXPECT_EQ(CfgInsertLine("Port 80\n", set, ("Welcome " + std::string(1015, 'w') + "\n").c_str(), 2), nullptr);
  EXPECT_EQ(CfgInsertLine("Port 80\n", set, "Port 81\r\nPort 82\n", 2), nullptr);
  // After a -1 the lists still belong to the caller.
  CfgFreeLines(tooLong);
  CfgFreeLines(twoLines);
  // 1022 bytes before the LF is the longest line the library builds.
  CfgLine* longest = lines({"Welcome " + std::string(1014, 'w') + "\n"});
  ASSERT_EQ(strlen(longest->text), 1023u);
  EXPECT_EQ(CfgAppendLines(set, CFG_KW_WELCOME, longest), 0);
  ASSERT_EQ(set.write(), 0);
  EXPECT_EQ(dir.read(), before + "Welcome " + std::string(1014, 'w') + "\n");
}

// Copies come in set order and keep their comments. Lines inside a block are left out, so "Port 9"
// in Member appears in no result.
TEST(CfgLineEdits, GetOperationsCopyTopLevelLines) {
  SetDir dir(Files{{"qelproxy.conf",
                    "ConfigFile two.conf\nEnable GET\nEnable PROPFIND\nEnable\nPort 80 # main\n"
                    "Port 81 threadnum 4\nMember m {\n   Port 9\n}\n"},
                   {"two.conf", "Enable MKCOL\nPort 82\n"}});
  Set set(dir.path());
  ASSERT_NE(set.get(), nullptr);
  // Takes the texts before freeing the list, and checks that each copy points back to a source
  // line, which the edits by row depend on.
  auto got = [](CfgLine* list) {
    std::vector<std::string> t = texts(list);
    for (const CfgLine* l = list; l; l = l->next) EXPECT_NE(l->source, nullptr);
    CfgFreeLines(list);
    return t;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(got(CfgGetLines(set, CFG_KW_PORT)), (V{"Port 80 # main\n", "Port 81 threadnum 4\n", "Port 82\n"}));
  // The list of ids ends with 0, so the keyword with id 0 cannot be asked for this way.
  const int ids[] = {CFG_KW_ENABLE, CFG_KW_MEMBER, 0};
  // Three Enable lines and the opening line of Member in the main file, and one Enable line in
  // two.conf.
  EXPECT_EQ(got(CfgGetLinesOfAny(set, ids)).size(), 5u);
  EXPECT_EQ(got(CfgGetLinesWith(set, CFG_KW_PORT, "threadnum")), (V{"Port 81 threadnum 4\n"}));
  // "threadnum" is the third word of its line and is found; 82 is the second word of "Port 82" and
  // does not match here.
  EXPECT_EQ(got(CfgGetLinesWith(set, CFG_KW_PORT, "82")), V{});
  // The comment does not count, so "Port 80 # main" has two words.
  EXPECT_EQ(got(CfgGetLinesByCount(set, CFG_KW_PORT, 2)), (V{"Port 80 # main\n", "Port 82\n"}));
  EXPECT_EQ(got(CfgGetUserMethodLines(set, CFG_KW_ENABLE)), (V{"Enable PROPFIND\n"}));
  EXPECT_EQ(CfgGetLines(set, -1), nullptr);
  EXPECT_EQ(CfgHasWord("port", "82", 2, set), 1);
  // The 9 stands inside the Member block, so the search by word position passes over it as well.
  EXPECT_EQ(CfgHasWord("port", "9", 2, set), 0);
  // Finds the line whose second word is 81 and gives the word after it, in memory the caller
  // frees.
  char* after = CfgWordAfter("Port", "81", 2, set);
  EXPECT_STREQ(after, "threadnum");
  free(after);
  EXPECT_EQ(CfgWordAfter("Port", "9", 2, set), nullptr);
}

TEST(CfgLineEdits, ChainPrimitives) {
  CfgLine* a = lines({"a\n", "b\n"});
  CfgLine* c = lines({"c\n"});
  CfgLine* b = a->next;
  // The result is the line that used to follow `a`, and it now follows the inserted one.
  EXPECT_EQ(CfgLinkAfter(a, c), b);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"a\n", "c\n", "b\n"}));
  CfgLine* clone = CfgCloneLines(a);
  EXPECT_EQ(texts(clone), texts(a));
  // A clone's `source` is the line it was copied from, so it must not be followed once that line
  // is freed.
  EXPECT_EQ(clone->source, a);
  CfgLine* middle = CfgUnlinkLine(a->next);
  EXPECT_EQ(middle->next, nullptr);
  EXPECT_EQ(texts(a), (std::vector<std::string>{"a\n", "b\n"}));
  CfgFile file{};
  // The result is the former first line, so an empty file gives null. Linking null changes
  // nothing: the next call still reports `middle` as the first line.
  EXPECT_EQ(CfgLinkFirst(&file, middle), nullptr);
  EXPECT_EQ(CfgLinkFirst(&file, nullptr), nullptr);
  // The whole chain goes in front, not just its first line: a, b, then the old first line c.
  EXPECT_EQ(CfgLinkFirst(&file, a), middle);
  EXPECT_EQ(texts(file.first), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
  EXPECT_EQ(CfgNewLines(0), nullptr);
  // The file's chain now holds `a`, `b` and `middle`, so this one call frees them. The clone
  // shares no lines with it and is freed by itself.
  CfgFreeLines(file.first);
  CfgFreeLines(clone);
}

}  // namespace
