// qelpasswd on real files: its verbs and exit codes, what it refuses, and
// entries that the engine's own password check accepts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "qel_server.h"
#include "server/auth/password_file.h"

namespace {

// Runs qelpasswd with the words (each quoted for the shell) and the input.
int qelpasswd(const std::vector<std::string>& words, const std::string& input = "") {
  std::string cmd = "'" QEL_QELPASSWD "'";
  for (const std::string& w : words) {
    std::string q;
    // Inside single quotes only the quote itself is special to the shell: it closes the string,
    // adds an escaped quote and opens it again, so it's is passed as 'it'\''s'.
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " '" + q + "'";
  }
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return -1;
  fwrite(input.data(), 1, input.size(), p);
  // pclose closes the pipe first, so the tool sees end of input, then waits and returns a wait
  // status, not an exit code.
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Permission bits without the file type; 0 when stat fails, which matches none of the modes
// expected here.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The steps share one file and run in order, so moving one changes what later ones find: bob can
// be deleted once and the second try gives 1. Code 4 is a name that already exists.
TEST(Qelpasswd, VerbsAndExitCodesOnAFileTheEngineReads) {
  qeltest::TempDir dir;
  std::string file = dir.path() + "/webadmin.passwd";
  struct Step {
    std::vector<std::string> words;
    std::string input;
    int exitCode;
  };
  const Step steps[] = {
      {{"Q-create", file}, "", 0},
      {{"Q-adduser", file, "admin", "First administrator"}, "s3cret pass\n", 0},
      {{"Q-adduser", file, "admin"}, "other\n", 4},
      {{"Q-adduser", file, "bob"}, "bobpw", 0},  // a last line without line end
      {{"Q-create", file}, "", 0},               // never truncates
      {{"Q-check", file, "admin"}, "s3cret pass\n", 0},
      {{"Q-check", file, "admin"}, "wrong\n", 1},
      {{"Q-check", file, "nobody"}, "x\n", 1},
      {{"Q-passwd", file, "admin"}, "n3w\n", 0},
      {{"Q-check", file, "admin"}, "n3w\n", 0},
      {{"Q-check", file, "admin"}, "s3cret pass\n", 1},
      {{"Q-passwd", file, "nobody"}, "x\n", 1},
      {{"Q-deluser", file, "bob"}, "", 0},
      {{"Q-deluser", file, "bob"}, "", 1},
      // Refused operands.
      {{"Q-adduser", file, "carol"}, "\n", 1},
      {{"Q-adduser", file, "carol"}, "", 1},
      {{"Q-adduser", file, "ca:rol"}, "pw\n", 1},
      {{"Q-adduser", file, "carol", "line\nbreak"}, "pw\n", 1},
      {{"Q-adduser", file, "car\x01ol"}, "pw\n", 1},
      {{"Q-adduser", file}, "pw\n", 1},
      {{"Q-bogus", file, "carol"}, "pw\n", 1},
      {{"Q-adduser", dir.path() + "/missing/dir/file", "carol"}, "pw\n", 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(qelpasswd(s.words, s.input), s.exitCode) << s.words[0] << " " << (s.words.size() > 2 ? s.words[2] : "");
  }
  // Q-create made this file, and the later rewrites must not widen its mode.
  EXPECT_EQ(modeOf(file), 0600u);
  std::string text = qeltest::readFile(file);
  EXPECT_EQ(text.find("n3w"), std::string::npos) << "no password in the clear";
  // bob was deleted and the carol posts were refused, so neither name may be left behind.
  EXPECT_EQ(text.find("bob"), std::string::npos);
  EXPECT_EQ(text.find("carol"), std::string::npos);
  // rfind with position 0 matches at the very start only, so this is a prefix test.
  EXPECT_EQ(text.rfind("admin:$y$", 0), 0u) << text;
  EXPECT_NE(text.find(":First administrator\n"), std::string::npos) << "the description survives a new password";
  // The engine's check returns 1 for the current password and 0 for the one Q-passwd replaced.
  EXPECT_EQ(HTAA_checkPassword("admin", "n3w", file.c_str(), 0, nullptr), 1);
  EXPECT_EQ(HTAA_checkPassword("admin", "s3cret pass", file.c_str(), 0, nullptr), 0);
}

TEST(Qelpasswd, RewritesKeepTheModeAndOtherLines) {
  qeltest::TempDir dir;
  std::string file = dir.write("p", "# administrators\nzed:$y$j9T$abc$def:Zed\n");
  // 0640 differs from the 0600 of a newly created file, so the check below tells a kept mode from
  // a default one.
  chmod(file.c_str(), 0640);
  ASSERT_EQ(qelpasswd({"Q-adduser", file, "amy"}, "pw\n"), 0);
  EXPECT_EQ(modeOf(file), 0640u);
  std::string text = qeltest::readFile(file);
  // The new entry goes after the old lines; the comparison stops at its $y$ because the rest of
  // the hash is not known beforehand.
  EXPECT_EQ(text.rfind("# administrators\nzed:$y$j9T$abc$def:Zed\namy:$y$", 0), 0u) << text;
  ASSERT_EQ(qelpasswd({"Q-create", dir.path() + "/new"}), 0);
  EXPECT_EQ(modeOf(dir.path() + "/new"), 0600u);
  EXPECT_EQ(qeltest::readFile(dir.path() + "/new"), "");
}

}  // namespace
