// Password files: the hash comparison, the file format, reloads, and many
// clients checking at once against slow hashes.
#include <crypt.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"
#include "server/auth/password_file.h"

namespace {

using authtest::TempDir;

// A crypt(3) text of the password with a fresh salt of the method.
std::string hashWith(const char* prefix, const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting), nullptr) << prefix;
  crypt_data data{};
  const char* h = crypt_rn(password, setting, &data, sizeof data);
  EXPECT_TRUE(h && h[0] != '*') << prefix;
  return h ? h : "";
}

// The traditional chunked form: one DES-crypt text per 8 characters.
std::string chunkedDes(const std::string& password, const char* salt) {
  std::string out;
  crypt_data data{};
  for (size_t i = 0; i < password.size(); i += 8)
    out += crypt_rn(password.substr(i, 8).c_str(), salt, &data, sizeof data);
  return out;
}

TEST(PasswordHashes, TraditionalChunkedDes) {
  // A known DES-crypt text, as other tools compute it.
  EXPECT_EQ(chunkedDes("password", "ab"), "abJnggxhB/yWI");
  EXPECT_EQ(HTAA_verifyCrypt("password", "abJnggxhB/yWI"), 1);
  EXPECT_EQ(HTAA_verifyCrypt("passwore", "abJnggxhB/yWI"), 0);

  std::string nine = chunkedDes("ninechars", "xy");
  std::string sixteen = chunkedDes("sixteen-chars-ab", "Q.");
  EXPECT_EQ(nine.size(), 26u);
  EXPECT_EQ(sixteen.size(), 26u);
  EXPECT_EQ(HTAA_verifyCrypt("ninechars", nine.c_str()), 1);
  EXPECT_EQ(HTAA_verifyCrypt("sixteen-chars-ab", sixteen.c_str()), 1);
  // The first 8 characters alone do not match a 26-character text, nor
  // does a password of another chunk count.
  EXPECT_EQ(HTAA_verifyCrypt("ninechar", nine.c_str()), 0);
  EXPECT_EQ(HTAA_verifyCrypt("sixteen-chars-abc", sixteen.c_str()), 0);
  EXPECT_EQ(HTAA_verifyCrypt("ninechars", nine.substr(0, 13).c_str()), 0);
}

TEST(PasswordHashes, ModernMethodsAndEmptyTexts) {
  for (const char* prefix : {"$y$", "$6$", "$2b$"}) {
    std::string h = hashWith(prefix, "s3cret pass");
    EXPECT_EQ(HTAA_verifyCrypt("s3cret pass", h.c_str()), 1) << h;
    EXPECT_EQ(HTAA_verifyCrypt("s3cret pasS", h.c_str()), 0) << h;
  }
  // An empty password, or an empty stored text, never matches.
  EXPECT_EQ(HTAA_verifyCrypt("", ""), 0);
  EXPECT_EQ(HTAA_verifyCrypt("x", ""), 0);
  EXPECT_EQ(HTAA_verifyCrypt("", hashWith("$6$", "").c_str()), 0);
  // Texts crypt does not know never match.
  EXPECT_EQ(HTAA_verifyCrypt("x", "$zz$garbage"), 0);
  EXPECT_EQ(HTAA_verifyCrypt("password", "!!JnggxhB/yWI"), 0);

  char* made = HTAA_encryptPasswd("tool-made");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(strncmp(made, "$y$", 3), 0);
  EXPECT_EQ(HTAA_verifyCrypt("tool-made", made), 1);
  free(made);
}

class PasswordFiles : public testing::Test {
 protected:
  LTHD* lthd = authtest::threadContext();
  TempDir dir;
  int check(const char* user, const char* password, const std::string& file) {
    return HTAA_checkPassword(user, password, file.c_str(), 0, lthd);
  }
};

TEST_F(PasswordFiles, LineFormat) {
  std::string des = chunkedDes("password", "ab");
  std::string sha = hashWith("$6$", "other");
  std::string file;
  std::string log = authtest::errorLines([&] {
    file = dir.write("passwd", "\n\n  alice  :  " + des + "  \r\n" + "no colon on this line\n" + "bob:" + sha +
                                   ":Bob Builder:extra\n" + "carol:\n" + ":" + des + "\n" + "alice:" + sha + "\n" +
                                   "last:" + des);
    EXPECT_EQ(check("alice", "password", file), 1);
  });
  EXPECT_EQ(check("alice", "other", file), 0);  // the first entry of a user counts
  EXPECT_EQ(check("bob", "other", file), 1);    // the comment field is not part of the hash
  EXPECT_EQ(check("last", "password", file), 1);
  EXPECT_EQ(check("carol", "", file), 0);
  EXPECT_EQ(check("", "password", file), 0);
  EXPECT_EQ(check("nobody", "password", file), 0);
  EXPECT_EQ(check("alice", "password", dir.path() + "/missing"), 0);
  EXPECT_EQ(HTAA_checkPassword("alice", "password", "", 0, lthd), 0);
  EXPECT_EQ(HTAA_checkPassword(nullptr, "password", file.c_str(), 0, lthd), 0);
  // The refused entries are logged when the file is read, with their lines.
  EXPECT_NE(log.find("line 4 of password file " + file + " has no ':'"), std::string::npos) << log;
  EXPECT_NE(log.find("line 6 of password file " + file + ": user \"carol\" has an empty password"), std::string::npos)
      << log;
  EXPECT_NE(log.find("line 7 of password file " + file + ": user \"\" has an empty name"), std::string::npos) << log;
}

TEST_F(PasswordFiles, ChangedFileIsReadAgain) {
  std::string h1 = hashWith("$6$", "first");
  std::string h2 = hashWith("$6$", "other");  // of the same length
  ASSERT_EQ(h1.size(), h2.size());
  std::string file = dir.write("passwd", "alice:" + h1 + "\nbob:" + h1 + "\n");
  EXPECT_EQ(check("alice", "first", file), 1);
  EXPECT_EQ(check("bob", "first", file), 1);
  // Same size, same second: the nanoseconds tell the edit.
  authtest::rewriteSameSecond(file, "alice:" + h2 + "\nbOb:" + h1 + "\n");
  EXPECT_EQ(check("alice", "first", file), 0);
  EXPECT_EQ(check("alice", "other", file), 1);
  EXPECT_EQ(check("bob", "first", file), 0);  // removed
}

TEST_F(PasswordFiles, ManyClientsAgainstSlowHashes) {
  // Each check computes a yescrypt or SHA-512 hash; they run on many
  // threads at once while the file is replaced underneath them, so the
  // checks also race with reloads and the freeing of old snapshots.
  std::string y = hashWith("$y$", "yes-pass");
  std::string s = hashWith("$6$", "sha-pass");
  std::string text = "yuser:" + y + "\nsuser:" + s + "\n";
  std::string file = dir.write("passwd", text);
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  // The file is replaced the way editors and tools do it: a new file
  // renamed over the old one, so a reader sees one or the other whole.
  std::thread writer([&] {
    while (!done) {
      std::string next = dir.write("passwd.new", text);
      rename(next.c_str(), file.c_str());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      LTHD* mine = authtest::threadContext();
      for (int i = 0; i < 4; ++i) {
        bool yes = (t + i) % 2 == 0;
        bool right = i % 3 != 2;
        const char* user = yes ? "yuser" : "suser";
        const char* password = right ? (yes ? "yes-pass" : "sha-pass") : "wrong";
        if (HTAA_checkPassword(user, password, file.c_str(), 1, mine) != (right ? 1 : 0)) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
