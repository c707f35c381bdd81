// The installer's look at the machine and its file rights: host names,
// groups, access checks as another user, ACL entries read back with
// getfacl, file-system types and commands.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qel_server.h"
#include "setuphelp_fixture.h"

namespace setuptest {
namespace {

using qeltest::TempDir;

// What a shell command prints, its last line end removed.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HostNames, TheMachinesCanonicalNameAndItsDomain) {
  EXPECT_EQ(call("GetHostName", "").text, output("hostname --fqdn"));
  // A name with a '.' stays as it is.
  Result dotted = call("QualifyHostName", "www.example.org");
  EXPECT_EQ(dotted.rc, 1);
  EXPECT_EQ(dotted.text, "www.example.org");
}

// In namespaces of its own the child names its host qelhost and resolves it
// through a hosts file of its own, so the canonical name has a domain.
TEST(HostNames, ABareNameGetsTheDomainOfTheLocalCanonicalName) {
  ASSERT_EQ(geteuid(), 0u) << "this check makes a host name of its own and needs root";
  TempDir dir;
  const std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n127.0.1.1 qelhost.lab.example qelhost\n");
  std::string seen = dir.path() + "/seen";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 || sethostname("qelhost", 7) != 0) {
      _exit(2);
    }
    Result name = call("GetHostName", "");
    Result bare = call("QualifyHostName", "web");
    FILE* f = fopen(seen.c_str(), "w");
    fprintf(f, "%d %s\n%d %s\n", name.rc, name.text.c_str(), bare.rc, bare.text.c_str());
    fclose(f);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot make the host name's namespaces";
  EXPECT_EQ(qeltest::readFile(seen), "1 qelhost.lab.example\n1 web.lab.example\n");
}

TEST(GroupAccess, TheProcessGroupAndItsSupplementaryGroups) {
  group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(call("GroupAccess", own->gr_name).rc, 1);
  EXPECT_EQ(call("GroupAccess", "no-such-group-qel").rc, 0);
  ASSERT_TRUE(canSwitchUsers()) << "the membership checks run as the user nobody and need root";
  group* other = getgrnam("daemon");
  ASSERT_NE(other, nullptr);
  const gid_t daemonGid = other->gr_gid;
  EXPECT_EQ(runAs("nobody", [] { return call("GroupAccess", "daemon").rc; }), 0);
  // Many supplementary groups, the one asked for last.
  std::vector<gid_t> many;
  for (gid_t g = 20000; g < 20060; ++g) many.push_back(g);
  many.push_back(daemonGid);
  EXPECT_EQ(runAs(
                "nobody", [] { return call("GroupAccess", "daemon").rc; }, many),
            1);
}

TEST(CheckFilePermission, TheEffectiveUsersRightsOnThePathAndItsDirectory) {
  ASSERT_TRUE(canSwitchUsers()) << "the access checks run as the user nobody and need root";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string readable = dir.write("readable", "x");
  chmod(readable.c_str(), 0644);
  const std::string secret = dir.write("secret", "x");
  chmod(secret.c_str(), 0640);
  const std::string everything = dir.write("everything", "x");
  chmod(everything.c_str(), 0777);
  const std::string shared = dir.path() + "/shared";
  mkdir(shared.c_str(), 0777);
  chmod(shared.c_str(), 0777);
  const std::string inShared = dir.write("shared/file", "x");
  struct Case {
    std::string args;
    int expected;
  } cases[] = {
      {readable + "+r", 1},   {readable + "+rw", 0},    {readable + "+x", 0},           {secret + "+r", 0},
      {everything + "+a", 1}, {everything + "+RWX", 1}, {readable + "+d", 0},  // its directory is root's
      {inShared + "+d", 1},   {inShared + "+q", 0},     {dir.path() + "/missing+r", 0}, {readable, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runAs("nobody", [&] { return call("CheckFilePermission", c.args).rc; }), c.expected) << c.args;
  }
}

TEST(AddFilePermission, EntriesForAUserOrGroupKeptOrReplaced) {
  ASSERT_TRUE(canSwitchUsers()) << "the granted rights are checked as the user nobody and need root";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string file = dir.write("file", "x");
  chmod(file.c_str(), 0600);
  const auto acl = [&] { return output("getfacl -c -p " + file + " 2>&1"); };
  const auto nobodyCan = [&](const char* rights) {
    return runAs("nobody", [&] { return call("CheckFilePermission", file + "+" + rights).rc; });
  };
  EXPECT_EQ(nobodyCan("r"), 0);
  EXPECT_EQ(call("AddFilePermission", file + "+nobody+r", 0).rc, 1);
  EXPECT_TRUE(has(acl(), "user:nobody:r--")) << acl();
  EXPECT_EQ(nobodyCan("r"), 1);
  EXPECT_EQ(nobodyCan("w"), 0);
  // Kept: the earlier entry stays; a name no user has is a group.
  EXPECT_EQ(call("AddFilePermission", file + "+nogroup+rw", 1).rc, 1);
  EXPECT_TRUE(has(acl(), "user:nobody:r--")) << acl();
  EXPECT_TRUE(has(acl(), "group:nogroup:rw-")) << acl();
  // Kept, for a user who has an entry: it gains the rights.
  EXPECT_EQ(call("AddFilePermission", file + "+nobody+x", 1).rc, 1);
  EXPECT_TRUE(has(acl(), "user:nobody:r-x")) << acl();
  // Not kept: the other named entries go; "current" is the effective user.
  EXPECT_EQ(call("AddFilePermission", file + "+current+a", 0).rc, 1);
  EXPECT_TRUE(has(acl(), "user:root:rwx")) << acl();
  EXPECT_FALSE(has(acl(), "nobody")) << acl();
  EXPECT_FALSE(has(acl(), "nogroup")) << acl();
  EXPECT_EQ(nobodyCan("r"), 0);
}

TEST(AddFilePermission, ADirectoryPassesItsEntryOnToWhatIsMadeInside) {
  TempDir dir;
  const std::string sub = dir.path() + "/logs";
  mkdir(sub.c_str(), 0750);
  EXPECT_EQ(call("AddFilePermission", sub + "+nobody+rwx+r", 0).rc, 1);
  std::string text = output("getfacl -c -p " + sub);
  EXPECT_TRUE(has(text, "\nuser:nobody:rwx")) << text;
  EXPECT_TRUE(has(text, "default:user:nobody:r--")) << text;
  EXPECT_TRUE(has(text, "default:user::rwx")) << text;  // the default list starts from the mode
  const std::string made = dir.write("logs/new.log", "x");
  EXPECT_TRUE(has(output("getfacl -c -p " + made), "user:nobody:r--")) << output("getfacl -c -p " + made);
  // Without a fourth field what is made inside gets the same rights.
  const std::string other = dir.path() + "/cache";
  mkdir(other.c_str(), 0750);
  EXPECT_EQ(call("AddFilePermission", other + "+nobody+rx", 0).rc, 1);
  EXPECT_TRUE(has(output("getfacl -c -p " + other), "default:user:nobody:r-x"));
}

TEST(AddFilePermission, DeleteHasNoRightOfItsOwnAndBadFieldsChangeNothing) {
  TempDir dir;
  const std::string file = dir.write("file", "x");
  const std::string before = output("getfacl -c -p " + file);
  struct Case {
    std::string args;
    int rc;
  } cases[] = {
      {file + "+nobody+d", 0},            // nothing but delete asked
      {file + "+nobody+rq", 0},           // no right named q
      {file + "+no-such-user-qel+r", 0},  // neither a user nor a group
      {dir.path() + "/missing+nobody+r", 0},
      {file + "+nobody", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(call("AddFilePermission", c.args).rc, c.rc) << c.args;
  EXPECT_EQ(output("getfacl -c -p " + file), before);
  // Delete beside another right: that right is granted.
  EXPECT_EQ(call("AddFilePermission", file + "+nobody+rd").rc, 1);
  EXPECT_TRUE(has(output("getfacl -c -p " + file), "user:nobody:r--"));
}

TEST(GetVolumeType, TheTypeOfTheMountHoldingThePath) {
  TempDir dir;
  const std::string deep = dir.write("a/b/c", "x");
  for (const std::string& path : {std::string("/"), std::string("/dev/shm"), deep, std::string("/proc/self")}) {
    std::string expected = output("findmnt -n -o FSTYPE -T " + path + " | tail -n 1");
    Result r = call("GetVolumeType", path);
    EXPECT_EQ(r.rc, 1) << path;
    EXPECT_EQ(r.text, expected) << path;
  }
  EXPECT_EQ(call("GetVolumeType", "/dev/shm").text, "tmpfs");
  EXPECT_EQ(call("GetVolumeType", "/no/such/path").rc, 0);
}

TEST(GetOSVersion, TheSystemsNameForAnyText) {
  Result r = call("GetOSVersion", "x");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.text, "Linux");
  EXPECT_EQ(call("GetOSVersion", "").rc, 0);
}

TEST(SystemCall, OneOnlyWhenTheCommandExitsZero) {
  TempDir dir;
  struct Case {
    std::string command;
    int rc;
  } cases[] = {
      {"exit 0", 1},     {"exit 3", 0},           {"test $((1+2)) = 3", 1},  // the whole text is the command line
      {"kill -9 $$", 0}, {"/no/such/program", 0}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(call("SystemCall", c.command).rc, c.rc) << c.command;
  // It waits for the command, whose standard input is empty.
  EXPECT_EQ(call("SystemCall", "sleep 0.2; cat > " + dir.path() + "/in; echo done > " + dir.path() + "/out").rc, 1);
  EXPECT_EQ(qeltest::readFile(dir.path() + "/out"), "done\n");
  EXPECT_EQ(qeltest::readFile(dir.path() + "/in"), "");
}

}  // namespace
}  // namespace setuptest
