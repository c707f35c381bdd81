// The user forms run as posts through configforms with the real qelpasswd:
// the messages and codes of each path, the password and group files they
// leave, the names they refuse before anything changes, what the pages
// show, and, through a recording stand-in for the tool in a copy of the
// program directory, the argument vectors the tool is given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

// Keeps letters, digits, dot, underscore and hyphen and turns every other byte into a percent
// escape, so a value cannot break the field syntax of the body: "first pw" becomes "first%20pw"
// and "a&b" becomes "a%26b".
std::string enc(const std::string& v) {
  std::string out;
  // The bytes are taken as unsigned because a negative char is no valid argument for isalnum and
  // would print as more than two hex digits.
  for (unsigned char c : v) {
    if (isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing NUL.
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Each test gets its own directory that holds only the configuration file. The password and group
// files do not exist until a test writes them or a form creates them, so the steps inside one test
// build on each other but tests do not.
class UserForms : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("etc/qelproxy.conf", "Port 8080\n"); }
  std::string passwd() const { return dir_.path() + "/etc/webadmin.passwd"; }
  std::string group() const { return dir_.path() + "/etc/webadmin.group"; }
  // Builds the CGI environment of one request. The origin names the same host and port as
  // HTTP_HOST, and QELPROXY_PROTECT points to the directory where passwd() and group() lie, which
  // is where the pages take their default file names from.
  Env env(const std::string& form, const std::string& body, const std::string& method = "POST") const {
    Env e = {{"SERVER_ROOT", dir_.path()},
             {"RULE_FILE", dir_.path() + "/etc/qelproxy.conf"},
             {"REQUEST_METHOD", method},
             {"PATH_INFO", "/" + form},
             {"REMOTE_USER", "admin"},
             {"HTTP_HOST", "127.0.0.1:8081"},
             {"HTTP_ORIGIN", "http://127.0.0.1:8081"},
             {"QELPROXY_PROTECT", dir_.path() + "/etc"}};
    // The length counts the encoded body, so the body must be complete before env is called. A GET
    // carries no length at all.
    if (method == "POST") e["CONTENT_LENGTH"] = std::to_string(body.size());
    return e;
  }
  // Posts the fields (name, value; values encoded here) to the form.
  FormsRun post(const std::string& form, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::string& program = QEL_CONFIGFORMS) {
    std::string body;
    // Only the values are encoded. Field names go out as they are and must therefore be plain. The
    // separator is left out before the first field, as in "USERNAME=bob&CURPASS=first%20pw".
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + k + "=" + enc(v);
    return runForms(env(form, body), body, program);
  }
  // Sends the same text as password and verification, so a test of differing passwords has to call
  // post itself. The empty DESC makes the form use its default description, "webuser".
  FormsRun add(const std::string& user, const std::string& pw, const std::string& grp,
               const std::string& program = QEL_CONFIGFORMS) {
    return post("ADDUSER",
                {{"USERNAME", user},
                 {"CURPASS", pw},
                 {"VERPASS", pw},
                 {"DESC", ""},
                 {"PASSWDFILE", passwd()},
                 {"GROUPFILE", group()},
                 {"GROUP", grp},
                 {"PUSHBUTTON", "Apply"}},
                program);
  }
  FormsRun check(const std::string& user, const std::string& pw) {
    return post("CHKUSER", {{"USERNAME", user}, {"CURPASS", pw}, {"PASSWDFILE", passwd()}});
  }
  std::string read(const std::string& path) const { return qeltest::readFile(path); }
  qeltest::TempDir dir_;
};

TEST_F(UserForms, AddCheckChangeAndDelete) {
  struct stat st;
  // Makes sure that the add below has to create the password file and does not just find one.
  ASSERT_NE(stat(passwd().c_str(), &st), 0);
  // The password file is created first; the description defaults.
  FormsRun r = add("bob", "first pw", "web");
  EXPECT_EQ(codeOf(r.out), "1") << r.out;
  EXPECT_EQ(messageOf(r.out), "New user bob has been successfully added");
  EXPECT_NE(read(passwd()).find(":webuser\n"), std::string::npos) << read(passwd());
  EXPECT_EQ(read(group()), "web: bob\n");
  // The result is not looked at here; the group file shows that the second member was appended.
  // The name starts with "bob" on purpose, so that later steps catch a match on part of a name.
  add("bobby", "x", "web");
  EXPECT_EQ(read(group()), "web: bob, bobby\n");
  // A duplicate is refused before the group file is touched, so bob is not listed twice in the
  // group.
  r = add("bob", "other pw", "web");
  EXPECT_EQ(codeOf(r.out), "3");
  EXPECT_EQ(messageOf(r.out), "User bob already exists in password file " + passwd());
  EXPECT_EQ(read(group()), "web: bob, bobby\n");

  r = check("bob", "first pw");
  EXPECT_EQ(codeOf(r.out), "1");
  EXPECT_EQ(messageOf(r.out), "User bob exists in password file");
  // Only the case of one letter differs. A wrong password gives the message that also stands for a
  // user who is missing.
  r = check("bob", "First pw");
  EXPECT_EQ(codeOf(r.out), "3");
  EXPECT_EQ(messageOf(r.out), "User/password bob does not exist in password file " + passwd());

  r = post("CHPASSWD", {{"USERNAME", "bob"}, {"NEWPASS", "new pw"}, {"VERPASS", "new pw"}, {"PASSWDFILE", passwd()}});
  EXPECT_EQ(codeOf(r.out), "1");
  EXPECT_EQ(messageOf(r.out), "Password for user bob has been successfully changed in password file " + passwd());
  // Both directions are needed: the new password is accepted and the old one no longer is.
  EXPECT_EQ(codeOf(check("bob", "new pw").out), "1");
  EXPECT_EQ(codeOf(check("bob", "first pw").out), "3");
  r = post("CHPASSWD", {{"USERNAME", "carol"}, {"NEWPASS", "a"}, {"VERPASS", "a"}, {"PASSWDFILE", passwd()}});
  EXPECT_EQ(messageOf(r.out), "Unable to change password for user carol");

  // Three shapes of group in one file: bob beside another member, bob as the only member, and a
  // list continued on a second line. After the delete, the group left empty is gone, the continued
  // list is joined into one line, and bobby is untouched.
  dir_.write("etc/webadmin.group", "web: bob, bobby\nsolo: bob\nmix: x,\n  bob, y\n");
  // The group file name is sent inside double quotes, and the form must take them off to find the
  // file.
  r = post("DELUSER", {{"USERNAME", "bob"}, {"PASSWDFILE", passwd()}, {"GROUPFILE", "\"" + group() + "\""}});
  EXPECT_EQ(codeOf(r.out), "1") << r.out;
  EXPECT_EQ(read(group()), "web: bobby\nmix: x, y\n");
  EXPECT_EQ(codeOf(check("bob", "new pw").out), "3");
  EXPECT_EQ(codeOf(check("bobby", "x").out), "1");
  // A user who is no longer there.
  r = post("DELUSER", {{"USERNAME", "bob"}, {"PASSWDFILE", passwd()}, {"GROUPFILE", group()}});
  EXPECT_EQ(messageOf(r.out), "Unable to delete user bob");
}

// Posts requests that each lack something or cannot succeed, and expects code 3 with the message
// of the first check that fails.
TEST_F(UserForms, MissingDataAndFailures) {
  const std::string pf = passwd();
  struct Case {
    const char* what;
    const char* form;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* message;
  };
  // The ADDUSER rows fix the order of the checks: user, password, verification, password file,
  // group file, then whether the two passwords match. For example, the row without a password also
  // lacks both files, yet the message is about the password. The group file "/g" is only a filler,
  // since those rows fail before it is used.
  const std::vector<Case> cases = {
      {"add without user", "ADDUSER", {{"CURPASS", "a"}, {"VERPASS", "a"}}, "User name was not entered"},
      {"add without password", "ADDUSER", {{"USERNAME", "u"}, {"VERPASS", "a"}}, "Password was not entered"},
      {"add without verification",
       "ADDUSER",
       {{"USERNAME", "u"}, {"CURPASS", "a"}},
       "Verification password was not entered"},
      {"add without password file",
       "ADDUSER",
       {{"USERNAME", "u"}, {"CURPASS", "a"}, {"VERPASS", "a"}},
       "No password file specified"},
      {"add without group file",
       "ADDUSER",
       {{"USERNAME", "u"}, {"CURPASS", "a"}, {"VERPASS", "a"}, {"PASSWDFILE", pf}},
       "No group file specified"},
      {"add with passwords that differ",
       "ADDUSER",
       {{"USERNAME", "u"}, {"CURPASS", "a"}, {"VERPASS", "A"}, {"PASSWDFILE", pf}, {"GROUPFILE", "/g"}},
       "Password and Verification did NOT match"},
      {"add where the password file cannot be made",
       "ADDUSER",
       {{"USERNAME", "u"},
        {"CURPASS", "a"},
        {"VERPASS", "a"},
        {"PASSWDFILE", "/nonexistent/dir/p"},
        {"GROUPFILE", "/g"}},
       "Create password file failed (RC 1)"},
      {"check without password", "CHKUSER", {{"USERNAME", "u"}, {"PASSWDFILE", pf}}, "Password was not entered"},
      {"check without file", "CHKUSER", {{"USERNAME", "u"}, {"CURPASS", "a"}}, "No password file specified"},
      {"change without new password",
       "CHPASSWD",
       {{"USERNAME", "u"}, {"VERPASS", "a"}, {"PASSWDFILE", pf}},
       "Password was not entered"},
      {"change with passwords that differ",
       "CHPASSWD",
       {{"USERNAME", "u"}, {"NEWPASS", "a"}, {"VERPASS", "b"}, {"PASSWDFILE", pf}},
       "Password and Verification did NOT match"},
      {"delete without user", "DELUSER", {{"PASSWDFILE", pf}}, "User name was not entered"},
      {"delete without password file", "DELUSER", {{"USERNAME", "u"}}, "Unable to delete user u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormsRun r = post(c.form, c.fields);
    EXPECT_EQ(codeOf(r.out), "3");
    EXPECT_EQ(messageOf(r.out), c.message);
  }
  struct stat st;
  // Looked at once after the loop, because the directory is shared by all cases and a file made by
  // any of them would still be there.
  EXPECT_NE(stat(pf.c_str(), &st), 0) << "no failure made a password file";
}

TEST_F(UserForms, GroupFailuresComeAfterThePasswordFileChanged) {
  // An empty group: the user is in the password file, the group file
  // update is reported as failed.
  FormsRun r = add("carol", "pw", "");
  EXPECT_EQ(codeOf(r.out), "3");
  EXPECT_EQ(messageOf(r.out), "Error updating group file " + group());
  // The user can log in although the form answered 3, so code 3 does not mean that nothing
  // changed.
  EXPECT_EQ(codeOf(check("carol", "pw").out), "1");
  // A delete whose group file cannot be read: gone from the password file.
  r = post("DELUSER", {{"USERNAME", "carol"}, {"PASSWDFILE", passwd()}, {"GROUPFILE", group() + ".none"}});
  EXPECT_EQ(codeOf(r.out), "3");
  EXPECT_EQ(messageOf(r.out), "Unable to read group file " + group() + ".none");
  EXPECT_EQ(codeOf(check("carol", "pw").out), "3");
}

// Names that are reserved words or hold characters with a meaning in a group file must be refused
// before either file changes. The test compares both files as a whole with copies taken
// beforehand.
TEST_F(UserForms, NamesThatChangeAGroupsMeaningAreRefused) {
  dir_.write("etc/webadmin.group", "web: alice\n");
  add("alice", "pw", "web");
  // The copies are taken after alice was added, so that both files exist and have content a wrong
  // write would disturb.
  const std::string passwdBefore = read(passwd());
  const std::string groupBefore = read(group());
  struct Case {
    const char* user;
    const char* group;
  };
  // The reserved words come in mixed spellings because case does not matter. In the rows with user
  // "bob" the user name is good, so the refusal must come from the group name.
  const Case cases[] = {
      {"Anybody", "web"}, {"anyone", "web"}, {"ALL", "web"}, {"users", "web"}, {"Anonymous", "web"}, {"a,b", "web"},
      {"(x)", "web"},     {"x@10.*", "web"}, {"!cn", "web"}, {"a b", "web"},   {"a:b", "web"},       {"-x", "web"},
      {"x\"", "web"},     {"bob", "a:b"},    {"bob", "All"}, {"bob", "g,h"},   {"%CLIENT%", "web"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.group);
    FormsRun r = add(c.user, "pw", c.group);
    EXPECT_EQ(codeOf(r.out), "3");
    EXPECT_NE(messageOf(r.out).find("Incorrect value"), std::string::npos) << messageOf(r.out);
  }
  // One character more than the longest name allowed; 64 are accepted further down.
  std::string longName(65, 'a');
  EXPECT_EQ(codeOf(add(longName, "pw", "web").out), "3");
  // This comparison has to stand before the two adds below, which succeed and change both files.
  EXPECT_EQ(read(passwd()), passwdBefore);
  EXPECT_EQ(read(group()), groupBefore);
  // The longest name and the punctuation a name may hold are taken.
  EXPECT_EQ(codeOf(add(std::string(64, 'b'), "pw", "web").out), "1");
  // A hyphen is accepted inside a name, while "-x" above is refused for starting with one.
  EXPECT_EQ(codeOf(add("a.b_c-d", "pw", "g.1_x-y").out), "1");
}

TEST_F(UserForms, PagesShowTheDefaultFilesAndTheStatus) {
  for (const char* form : {"ADDUSER", "DELUSER", "CHKUSER", "CHPASSWD"}) {
    SCOPED_TRACE(form);
    FormsRun r = runForms(env(form, "", "GET"));
    EXPECT_NE(r.out.find("name=\"PASSWDFILE\" size=\"60\" value=\"" + passwd() + "\""), std::string::npos) << r.out;
    bool withGroup = std::string(form) == "ADDUSER" || std::string(form) == "DELUSER";
    // Comparing the two booleans checks both ways: the group file must appear on the add and
    // delete pages and must not appear on the other two.
    EXPECT_EQ(r.out.find("value=\"" + group() + "\"") != std::string::npos, withGroup);
    EXPECT_NE(r.out.find("id=\"status\""), std::string::npos);
    EXPECT_EQ(messageOf(r.out), "Ready");
  }
  // Without the protection directory the files lie in the etc directory.
  Env e = env("CHKUSER", "", "GET");
  e.erase("QELPROXY_PROTECT");
  // The trailing slash must not be doubled in the file name the page shows.
  e["QELPROXY_ETC"] = "/srv/qel/etc/";
  EXPECT_NE(runForms(e).out.find("value=\"/srv/qel/etc/webadmin.passwd\""), std::string::npos);
}

// A copy of the program directory whose qelpasswd records its arguments
// and whether a line came on its standard input, then runs the real tool.
class RecordingTool {
 public:
  // Without `record`, the copy holds no tool at all.
  explicit RecordingTool(bool record = true) {
    namespace fs = std::filesystem;
    // Two levels up from the program is the build directory, which holds the lib and share
    // directories linked below.
    fs::path build = fs::path(QEL_CONFIGFORMS).parent_path().parent_path();
    fs::create_directories(dir_.path() + "/bin");
    fs::copy_file(QEL_CONFIGFORMS, program());
    fs::create_directory_symlink(build / "lib", dir_.path() + "/lib");
    fs::create_directory_symlink(build / "share", dir_.path() + "/share");
    if (!record) return;
    // Writes one argument per line and "---" after each run. printf with %s keeps backslashes and
    // leading hyphens as they are. exec hands standard input and the exit status straight to the
    // real tool, so the form behaves as it does without the recorder. The paths stand in single
    // quotes and must not contain one.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log() +
                         "'; done\necho --- >> '" + log() + "'\nexec '" + QEL_QELPASSWD + "' \"$@\"\n";
    dir_.write("bin/qelpasswd", script);
    // Without the execute bits the form could not start the script.
    chmod((dir_.path() + "/bin/qelpasswd").c_str(), 0755);
  }
  std::string program() const { return dir_.path() + "/bin/configforms"; }
  std::string log() const { return dir_.path() + "/argv.log"; }

 private:
  qeltest::TempDir dir_;
};

TEST_F(UserForms, NoArgumentHoldsAPassword) {
  RecordingTool tool;
  // The quotes and spaces would split this password into several arguments if it were ever placed
  // on a command line.
  const std::string pw = "s3cr\"et \" \"x";
  FormsRun r = add("dave", pw, "web", tool.program());
  EXPECT_EQ(codeOf(r.out), "1") << r.out;
  // The quoted file name must reach the tool without its quotes, as the Q-check entry in the log
  // shows.
  std::string quoted = "\"" + passwd() + "\"";
  r = post("CHKUSER", {{"USERNAME", "dave"}, {"CURPASS", pw}, {"PASSWDFILE", quoted}}, tool.program());
  EXPECT_EQ(codeOf(r.out), "1") << r.out;
  r = post("CHPASSWD", {{"USERNAME", "dave"}, {"NEWPASS", "n3w pw"}, {"VERPASS", "n3w pw"}, {"PASSWDFILE", passwd()}},
           tool.program());
  EXPECT_EQ(codeOf(r.out), "1") << r.out;
  r = post("DELUSER", {{"USERNAME", "dave"}, {"PASSWDFILE", passwd()}, {"GROUPFILE", group()}}, tool.program());
  EXPECT_EQ(codeOf(r.out), "1") << r.out;
  const std::string p = passwd();
  // Comparing the whole log proves that no password was passed in any run. The first add gives two
  // runs, Q-create and Q-adduser, because the password file did not exist yet. The group file
  // appears nowhere, so the tool is not asked to change it.
  EXPECT_EQ(qeltest::readFile(tool.log()), "Q-create\n" + p + "\n---\nQ-adduser\n" + p + "\ndave\nwebuser\n---\n" +
                                               "Q-check\n" + p + "\ndave\n---\nQ-passwd\n" + p + "\ndave\n---\n" +
                                               "Q-deluser\n" + p + "\ndave\n---\n");
}

TEST_F(UserForms, AToolThatCannotStartIsAFailure) {
  RecordingTool none(false);
  // Added with the normal program, so that the password file and the user exist and the failures
  // below can only come from the tool that is not there.
  add("erin", "pw", "web");
  FormsRun r = post("CHKUSER", {{"USERNAME", "erin"}, {"CURPASS", "pw"}, {"PASSWDFILE", passwd()}}, none.program());
  EXPECT_EQ(codeOf(r.out), "3");
  EXPECT_EQ(messageOf(r.out), "User/password erin does not exist in password file " + passwd());
  // The password file already exists, so the form skips creating it and fails at the adduser step.
  r = add("frank", "pw", "web", none.program());
  EXPECT_EQ(messageOf(r.out), "User frank could NOT be added. (adduser failed)");
  r = post("DELUSER", {{"USERNAME", "erin"}, {"PASSWDFILE", passwd()}, {"GROUPFILE", group()}}, none.program());
  EXPECT_EQ(messageOf(r.out), "Unable to delete user erin");
  // Neither the failed add nor the failed delete reached the group file.
  EXPECT_EQ(read(group()), "web: erin\n");
}

}  // namespace
