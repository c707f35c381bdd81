// A protected document tree end to end: Basic credentials against password
// files of several hash methods, per-method masks, nested groups, ACL
// files, setups in files and in the configuration, edits on disk, and the
// proxy challenge, all through the real server program and curl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "curl_request.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// alice-pw (yescrypt), bob-pw (SHA-512), carol-pw (traditional DES),
// dave-pw (bcrypt); bob-new is bob's next password.
const char* kAlice = "alice:$y$j9T$t9f00t6rdnom6sm1Tz3F4/$MS66k43AEEEcUp0jk3bYVkaGvnowmVAx.O973qA6ke.\n";
const char* kBob =
    "bob:$6$p1SI2KF5ZjhzAtRp$5W6TM4qXXNWdz2JtDxnsRu2gKqPGl/U8G.97G4aklQSkHbJX5WD7F3EFfZejr44Kc6uv1AjlPccTAsqXTdoj9/\n";
const char* kBobNew =
    "bob:$6$lT9g9dVLiq0Vqm7B$TEB0NPElVYFZYGFCBCS3Y0GaRP3gdfplGnjFLscMooFC0Vea2PeEtKs5uZrHMiEuLDJiR9NaRnYGHLDihog6K/\n";
const char* kCarol = "carol:czzwWmi1oK54E\n";
const char* kDave = "dave:$2b$05$YIyDrh28FtEqxFpRuDXEeujFiKBQL8H1tWxT.XGnwXNFCQJaO/CSq\n";
const char* kProxyUser = "proxyuser:$y$j9T$ZotPMFvQ2J5dQYObkSDKY/$382PaxNTiGX95GoMvtziNryYdCmdh6QRbsrS5xK6oB3\n";

const std::string kConfig = BaseConfig().text() +
                            "Enable PUT\n"
                            "Enable DELETE\n"
                            "Protection staffarea {\n"
                            "  ServerId \"Staff area\"\n"
                            "  AuthType Basic\n"
                            "  PasswdFile @ETC@/passwd\n"
                            "  GroupFile @ETC@/groups\n"
                            "  GetMask staff\n"
                            "  PutMask writers\n"
                            "  DeleteMask writers\n"
                            "}\n"
                            "Protection proxyarea {\n"
                            "  ServerId \"Proxy users\"\n"
                            "  PasswdFile @ETC@/proxy.passwd\n"
                            "  Mask All\n"
                            "}\n"
                            "Protect /staff/* staffarea\n"
                            "Protect /near/* {\n"
                            "  Mask Anybody@127.*\n"
                            "}\n"
                            "Protect /far/* @ETC@/far.prot\n"
                            "Protect /acl/* @ETC@/acl.prot\n"
                            "Protect /broken/* @ETC@/broken.prot\n"
                            "Protect http://* proxyarea\n"
                            "Proxy http://* http://*\n"
                            "Pass /* @ROOT@/docs/*\n";

using Reply = CurlReply;
using Request = CurlRequest;

Reply get(int port, const std::string& path, const std::string& credentials = "") {
  Request r;
  r.path = path;
  r.credentials = credentials;
  return curlSend(port, r);
}

// The password, group and setup files live in a directory of their own,
// written before the server starts (setup files are read at the load).
class ProtectedTree : public testing::Test {
 protected:
  void SetUp() override {
    etc_.write("passwd", std::string(kAlice) + kBob + kCarol + kDave);
    etc_.write("proxy.passwd", kProxyUser);
    etc_.write("groups", "writers: alice\nstaff: bob, writers\nreaders: carol\n");
    etc_.write("far.prot", "Mask Anybody@10.*.*.*\n");
    etc_.write("acl.prot",
               "PasswdFile " + etc_.path() + "/passwd\nGroupFile " + etc_.path() + "/groups\nACLOverride on\n");
    etc_.write("broken.prot", "PasswdFile " + etc_.path() + "/passwd\nGetMask (bob\n");
    std::string config = kConfig;
    for (size_t at; (at = config.find("@ETC@")) != std::string::npos;) config.replace(at, 5, etc_.path());
    server_ = std::make_unique<QelServer>(ServerOptions{config});
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    const TempDir& d = server_->dir();
    d.write("docs/staff/page.html", "staff page\n");
    d.write("docs/near/page.html", "near page\n");
    d.write("docs/far/page.html", "far page\n");
    d.write("docs/broken/page.html", "broken page\n");
    d.write("docs/acl/sub/.www_acl", "*.html : GET : carol\n*.txt : GET, HEAD : staff\n");
    d.write("docs/acl/sub/a.html", "acl html\n");
    d.write("docs/acl/sub/b.txt", "acl text\n");
    d.write("docs/acl/top.html", "no acl here\n");
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->stderrText();
    }
  }
  int port() const { return server_->port(); }
  TempDir etc_;
  std::unique_ptr<QelServer> server_;
};

TEST_F(ProtectedTree, ChallengeThenCredentials) {
  Reply r = get(port(), "/staff/page.html");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"Staff area\"\r\n"), std::string::npos) << r.headers;

  r = get(port(), "/staff/page.html", "bob:bob-pw");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "staff page\n");
  // Each hash method: alice (yescrypt) through nested groups.
  EXPECT_EQ(get(port(), "/staff/page.html", "alice:alice-pw").status, 200);
  EXPECT_EQ(get(port(), "/staff/page.html", "bob:wrong").status, 401);
  EXPECT_EQ(get(port(), "/staff/page.html", "nobody:bob-pw").status, 401);
  // Right password, wrong group.
  EXPECT_EQ(get(port(), "/staff/page.html", "carol:carol-pw").status, 401);
  EXPECT_EQ(get(port(), "/staff/page.html", "dave:dave-pw").status, 401);
  // An unprotected path needs nothing.
  server_->dir().write("docs/open.html", "open\n");
  EXPECT_EQ(get(port(), "/open.html").status, 200);
}

TEST_F(ProtectedTree, MethodMasks) {
  Request put;
  put.method = "PUT";
  put.path = "/staff/new.html";
  put.body = "written by alice\n";
  put.credentials = "bob:bob-pw";  // may read, may not write
  EXPECT_EQ(curlSend(port(), put).status, 401);
  put.credentials = "alice:alice-pw";
  long created = curlSend(port(), put).status;
  EXPECT_TRUE(created == 201 || created == 204) << created;
  EXPECT_EQ(get(port(), "/staff/new.html", "bob:bob-pw").body, "written by alice\n");

  Request del;
  del.method = "DELETE";
  del.path = "/staff/new.html";
  del.credentials = "bob:bob-pw";
  EXPECT_EQ(curlSend(port(), del).status, 401);
  del.credentials = "alice:alice-pw";
  long deleted = curlSend(port(), del).status;
  EXPECT_TRUE(deleted == 200 || deleted == 204) << deleted;
  EXPECT_EQ(get(port(), "/staff/new.html", "bob:bob-pw").status, 404);
}

TEST_F(ProtectedTree, AddressMasksAndBrokenSetups) {
  EXPECT_EQ(get(port(), "/near/page.html").status, 200);
  Reply r = get(port(), "/far/page.html");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("refuses to serve to your IP address"), std::string::npos) << r.body;
  // A setup with a syntax error refuses everyone, even with good credentials.
  r = get(port(), "/broken/page.html", "bob:bob-pw");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("protection setup error"), std::string::npos) << r.body;
}

TEST_F(ProtectedTree, AclFilesInSubdirectories) {
  EXPECT_EQ(get(port(), "/acl/sub/a.html", "carol:carol-pw").status, 200);
  EXPECT_EQ(get(port(), "/acl/sub/a.html", "bob:bob-pw").status, 401);
  EXPECT_EQ(get(port(), "/acl/sub/a.html").status, 401);
  // Group names in ACL entries resolve through the setup's group file.
  EXPECT_EQ(get(port(), "/acl/sub/b.txt", "alice:alice-pw").status, 200);
  EXPECT_EQ(get(port(), "/acl/sub/b.txt", "carol:carol-pw").status, 401);
  // The ACL file is edited: the next request sees it.
  server_->dir().write("docs/acl/sub/.www_acl", "*.html : GET : bob\n");
  EXPECT_EQ(get(port(), "/acl/sub/a.html", "bob:bob-pw").status, 200);
  EXPECT_EQ(get(port(), "/acl/sub/a.html", "carol:carol-pw").status, 401);
}

TEST_F(ProtectedTree, PasswordFileChangedOnDisk) {
  EXPECT_EQ(get(port(), "/staff/page.html", "bob:bob-pw").status, 200);
  etc_.write("passwd", std::string(kAlice) + kBobNew);
  EXPECT_EQ(get(port(), "/staff/page.html", "bob:bob-pw").status, 401);
  EXPECT_EQ(get(port(), "/staff/page.html", "bob:bob-new").status, 200);
  // The group file too: bob leaves the staff.
  etc_.write("groups", "writers: alice\nstaff: writers\n");
  EXPECT_EQ(get(port(), "/staff/page.html", "bob:bob-new").status, 401);
}

TEST_F(ProtectedTree, ProxyChallenge) {
  Request r;
  r.viaProxy = true;
  r.path = "http://origin.invalid/x";
  Reply reply = curlSend(port(), r);
  EXPECT_EQ(reply.status, 407);
  EXPECT_NE(reply.headers.find("Proxy-Authenticate: Basic realm=\"Proxy users\"\r\n"), std::string::npos)
      << reply.headers;
  r.credentials = "proxyuser:wrong";
  EXPECT_EQ(curlSend(port(), r).status, 407);
  // Accepted credentials get past the check (to whatever the proxy answers).
  r.credentials = "proxyuser:proxy-pw";
  long status = curlSend(port(), r).status;
  EXPECT_NE(status, 407);
  EXPECT_NE(status, 403);
}

}  // namespace
