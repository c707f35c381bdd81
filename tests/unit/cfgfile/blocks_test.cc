// Protection, LDAPInfo and Member blocks: where the writers put them, what
// the readers give back, and what the engine (or the cache-array reading)
// loads from them.
#include <stdlib.h>
#include <string.h>

#include <functional>

#include "cfg_fixture.h"

namespace {

using cfgtest::Files;
using cfgtest::Set;
using cfgtest::SetDir;

using ProtField = char* CfgProtection::*;

// Gives each field a name and a pointer to member, so that fieldsOf can walk a record. A field
// missing from this table would drop out of the round-trip comparison unnoticed, so a new field of
// CfgProtection needs a row here.
const std::pair<const char*, ProtField> kProtFields[] = {
    {"directive", &CfgProtection::directive},
    {"templ", &CfgProtection::templ},
    {"setupName", &CfgProtection::setupName},
    {"UserID", &CfgProtection::UserID},
    {"forAddress", &CfgProtection::forAddress},
    {"GroupID", &CfgProtection::GroupID},
    {"ServerID", &CfgProtection::ServerID},
    {"AuthType", &CfgProtection::AuthType},
    {"GetMask", &CfgProtection::GetMask},
    {"PutMask", &CfgProtection::PutMask},
    {"PostMask", &CfgProtection::PostMask},
    {"Mask", &CfgProtection::Mask},
    {"ACLOverride", &CfgProtection::ACLOverride},
    {"PasswdFile", &CfgProtection::PasswdFile},
    {"GroupFile", &CfgProtection::GroupFile},
    {"DeleteMask", &CfgProtection::DeleteMask},
    {"SSL_ClientAuth", &CfgProtection::SSL_ClientAuth},
    {"CommonName", &CfgProtection::CommonName},
    {"IssuerCommonName", &CfgProtection::IssuerCommonName},
    {"Country", &CfgProtection::Country},
    {"IssuerCountry", &CfgProtection::IssuerCountry},
    {"Locality", &CfgProtection::Locality},
    {"IssuerLocality", &CfgProtection::IssuerLocality},
    {"StateOrProvince", &CfgProtection::StateOrProvince},
    {"IssuerStateOrProvince", &CfgProtection::IssuerStateOrProvince},
    {"Organization", &CfgProtection::Organization},
    {"IssuerOrganization", &CfgProtection::IssuerOrganization},
    {"OrgUnit", &CfgProtection::OrgUnit},
    {"IssuerOrgUnit", &CfgProtection::IssuerOrgUnit},
};

// A record owned by the test (freed with CfgFreeProtection).
CfgProtection* protection(std::initializer_list<std::pair<ProtField, const char*>> fields) {
  // calloc leaves each pointer null, which stands for "not set". The values are copied with strdup
  // because CfgFreeProtection releases them, which it could not do with the literals the tests
  // pass.
  auto* r = static_cast<CfgProtection*>(calloc(1, sizeof(CfgProtection)));
  for (const auto& [field, value] : fields) r->*field = strdup(value);
  return r;
}

// The record's set fields as "name=value" texts (an empty text counts as
// not set).
std::vector<std::string> fieldsOf(const CfgProtection* r) {
  // The texts come out in the order of the table, not in the order the fields were set, so two
  // records can be compared as plain vectors.
  std::vector<std::string> out;
  for (const auto& [name, field] : kProtFields) {
    if (r->*field && *(r->*field)) out.push_back(std::string(name) + "=" + r->*field);
  }
  return out;
}

// One edit of a configuration set: the files it starts from, the calls made on the loaded set, and
// the files expected after the write. An ASSERT that fails inside edit leaves only the lambda; the
// write and the comparison of the files still follow.
struct BlockCase {
  const char* name;
  Files before;
  std::function<void(CfgFile*)> edit;
  Files after;
};

// What the writer makes of the record in the first case. "Some One" gains quotes because it holds
// a space. The sub-keys run from OrgUnit back to UserID, the reverse of their order in
// kProtFields.
const char* const kAdminBlock =
    "Protection  ADMIN  {\n"
    "      OrgUnit   Dev\n"
    "      CommonName   \"Some One\"\n"
    "      PasswdFile   /etc/admin.pw\n"
    "      Mask         All@(*)\n"
    "      AuthType     Basic\n"
    "      ServerID     Admin\n"
    "      UserID       www\n"
    "}\n";

// The last argument of the writers chooses the place. In these cases 3 replaces the block that the
// key names, 2 puts the new block after it, and 1 adds a rule at a place of the writer's choosing.
std::vector<BlockCase> cases() {
  return {
      {"a Protection block replaced in place (mode 3), sub-keys in reverse order",
       {{"qelproxy.conf", "Port 80\nProtection ADMIN {\n  UserID old\n  Mask Anybody\n}\nPass /x/* /tmp/*\n"}},
       [](CfgFile* f) {
         // The order of this list has no effect on the file, since it only fills fields of the
         // record. The old block's "Mask Anybody" and "UserID old" must both be gone afterwards: a
         // replacement does not merge with what was there.
         CfgProtection* r = protection({{&CfgProtection::directive, "Protection"},
                                        {&CfgProtection::setupName, "ADMIN"},
                                        {&CfgProtection::UserID, "www"},
                                        {&CfgProtection::ServerID, "Admin"},
                                        {&CfgProtection::AuthType, "Basic"},
                                        {&CfgProtection::Mask, "All@(*)"},
                                        {&CfgProtection::PasswdFile, "/etc/admin.pw"},
                                        {&CfgProtection::CommonName, "Some One"},
                                        {&CfgProtection::OrgUnit, "Dev"}});
         EXPECT_EQ(CfgWriteProtection(f, r, "ADMIN", 3), 1);
         CfgFreeProtection(r);
       },
       {{"qelproxy.conf", std::string("Port 80\n") + kAdminBlock + "Pass /x/* /tmp/*\n"}}},
      {"a new Protect rule goes above the comments over the first mapping rule",
       {{"qelproxy.conf", "Port 80\n# Mapping rules\n# (in order)\nPass /x/* /tmp/*\n"}},
       [](CfgFile* f) {
         // A rule that names a setup takes its address after the word FOR and has no braces.
         // Compare the next case, where the sub-keys stand in the rule's own block.
         CfgProtection* r = protection({{&CfgProtection::directive, "Protect"},
                                        {&CfgProtection::templ, "/secret/*"},
                                        {&CfgProtection::setupName, "ADMIN"},
                                        {&CfgProtection::forAddress, "10.1.*.*"}});
         // The key names no rule of the file, so the place comes from the first mapping rule. The
         // comment lines directly above Pass count as part of it; a rule put between them and Pass
         // would part the comments from what they describe.
         EXPECT_EQ(CfgWriteProtection(f, r, "/none/*", 1), 1);
         CfgFreeProtection(r);
       },
       {{"qelproxy.conf",
         "Port 80\nProtect  /secret/*  ADMIN  FOR 10.1.*.*\n# Mapping rules\n# (in order)\n"
         "Pass /x/* /tmp/*\n"}}},
      {"a Protect block with an address after the rule of its key (mode 2)",
       {{"qelproxy.conf", "Protect /a/* {\n  UserID x\n}\nPass /a/* /tmp/*\n"}},
       [](CfgFile* f) {
         // Without a setup name the address stands bare between the template and the brace, and
         // the mask goes into the block.
         CfgProtection* r = protection({{&CfgProtection::directive, "Protect"},
                                        {&CfgProtection::templ, "/b/*"},
                                        {&CfgProtection::forAddress, "127.0.0.*"},
                                        {&CfgProtection::GetMask, "Anybody@127.0.0.*"}});
         EXPECT_EQ(CfgWriteProtection(f, r, "/a/*", 2), 1);
         CfgFreeProtection(r);
       },
       {{"qelproxy.conf",
         "Protect /a/* {\n  UserID x\n}\nProtect  /b/*  127.0.0.*  {\n      GetMask      "
         "Anybody@127.0.0.*\n}\nPass /a/* /tmp/*\n"}}},
      {"removing a protection never takes the mapping rule of the same template",
       {{"qelproxy.conf", "Protect /doc/* {\n  UserID x\n}\nPass /doc/* /tmp/*\nProtect /doc/* ADMIN\nPort 80\n"}},
       [](CfgFile* f) {
         // The return value is the line before the removed block, which is null both when the
         // block came first and when nothing was found. The file stored in where tells the first
         // removal apart.
         CfgFile* where = nullptr;
         EXPECT_EQ(CfgRemoveBlock(f, "/doc/*", &where), nullptr);  // it was the file's first line
         EXPECT_EQ(where, f);
         // The file now reads Pass, Protect, Port. The Pass line has the same template but is
         // passed over, and comes back as the line before the one-line Protect rule.
         CfgLine* before = CfgRemoveBlock(f, "/doc/*", &where);
         ASSERT_NE(before, nullptr);
         EXPECT_STREQ(before->text, "Pass /doc/* /tmp/*\n");
         // Only the Pass rule still carries the template, so there is nothing left to remove.
         EXPECT_EQ(CfgRemoveBlock(f, "/doc/*", &where), nullptr);
       },
       {{"qelproxy.conf", "Pass /doc/* /tmp/*\nPort 80\n"}}},
      {"a Member block replaced in place, another after it, absent values left out",
       {{"qelproxy.conf", "Port 80\nMember a {\n     RCAAddr 10.0.0.1\n     RCAPort 2000\n}\nHostName h\n"}},
       [](CfgFile* f) {
         // The members are filled by position: name, RCAAddr, RCAPort, one left null throughout
         // these tests, Timeout, BindSpecific and ReuseAddr. A change to the order of the fields
         // in CfgMember means changing these lists too.
         CfgMember a{strdup("a"), strdup("10.0.0.2"), strdup("2001"), nullptr, strdup("1500"), nullptr, nullptr};
         CfgMember b{strdup("b"), strdup("10.0.0.3"), strdup("2002"), nullptr, nullptr, strdup("off"), nullptr};
         EXPECT_EQ(CfgWriteMember(f, &a, "a", 3), 1);
         // The key names the block to write after, not the record: "b" goes behind the block of
         // "a" that was just replaced.
         EXPECT_EQ(CfgWriteMember(f, &b, "a", 2), 1);
         for (CfgMember* m : {&a, &b}) {
           // These are the fields that either record sets. free accepts the null ones, such as the
           // Timeout of b.
           for (char* t : {m->name, m->RCAAddr, m->RCAPort, m->Timeout, m->BindSpecific}) free(t);
         }
       },
       {{"qelproxy.conf",
         "Port 80\nMember a {\n     RCAAddr 10.0.0.2\n     RCAPort 2001\n     Timeout 1500 "
         "milliseconds\n}\nMember b {\n     RCAAddr 10.0.0.3\n     RCAPort 2002\n     BindSpecific "
         "off\n}\nHostName h\n"}}},
      {"a Member block of an included file is replaced in that file",
       {{"qelproxy.conf", "RCAConfigFile rca.conf\nPort 80\n"},
        {"rca.conf", "ArrayName A\nMember a {\n RCAPort 1\n}\n"}},
       [](CfgFile* f) {
         CfgMember a{strdup("a"), strdup("10.0.0.2"), strdup("2001"), nullptr, nullptr, nullptr, nullptr};
         // The call gets the first file of the set, yet the block is found and replaced in
         // rca.conf, where it stands. The first file keeps its text.
         EXPECT_EQ(CfgWriteMember(f, &a, "a", 3), 1);
         for (char* t : {a.name, a.RCAAddr, a.RCAPort}) free(t);
         // An unknown name gives null and leaves the files as they are.
         EXPECT_EQ(CfgRemoveNamedBlock(f, "nobody"), nullptr);
       },
       {{"qelproxy.conf", "RCAConfigFile rca.conf\nPort 80\n"},
        {"rca.conf", "ArrayName A\nMember a {\n     RCAAddr 10.0.0.2\n     RCAPort 2001\n}\n"}}},
      {"a block that starts the file is removed with the rest kept",
       {{"qelproxy.conf", "LDAPInfo dir {\n  Host h\n}\nPort 80\nLDAPInfo other {\n}\n"}},
       [](CfgFile* f) {
         // "DIR" finds the block "dir", so names are compared without regard to case. Unlike
         // CfgRemoveBlock, this call returns the line after the block, which exists even when the
         // block starts the file.
         CfgLine* after = CfgRemoveNamedBlockFirstFile(f, "DIR");
         ASSERT_NE(after, nullptr);
         EXPECT_STREQ(after->text, "Port 80\n");
         // The head of the list must move on to the line that followed the block, since the line
         // it pointed at is gone.
         EXPECT_STREQ(f->first->text, "Port 80\n");
       },
       {{"qelproxy.conf", "Port 80\nLDAPInfo other {\n}\n"}}},
  };
}

// Each case runs in a directory of its own, so that one edit cannot affect the next. The edit
// works on the set in memory, and the files are compared after the write.
TEST(CfgBlocks, WritersPlaceTheirBlocksAndTheEngineLoadsThem) {
  for (const BlockCase& c : cases()) {
    SCOPED_TRACE(c.name);
    SetDir dir(c.before);
    {
      Set set(dir.path());
      ASSERT_NE(set.get(), nullptr);
      c.edit(set);
      ASSERT_EQ(set.write(), 0);
    }
    // The after list also names files that the edit should leave alone, such as the main file in
    // the rca.conf case, so a stray change there fails too.
    for (const auto& [name, text] : c.after) EXPECT_EQ(dir.read(name), text) << name;
    cfgtest::expectSameLoad(dir, c.after);
  }
}

// The records are read back twice: by CfgReadProtection from the set in memory, directly after
// each write, and by the engine from the files once the set is on disk.
TEST(CfgBlocks, ProtectionRecordsReadBackAsWritten) {
  // The three records are a rule that names a setup, a rule with its own block, and a named setup.
  // Between them they set each field of kProtFields at least once.
  const std::vector<CfgProtection*> records = {
      protection({{&CfgProtection::directive, "Protect"},
                  {&CfgProtection::templ, "/secret/*"},
                  {&CfgProtection::setupName, "ADMIN"},
                  {&CfgProtection::forAddress, "10.1.*.*"}}),
      protection({{&CfgProtection::directive, "Protect"},
                  {&CfgProtection::templ, "/b/*"},
                  {&CfgProtection::forAddress, "127.0.0.*"},
                  {&CfgProtection::GetMask, "Anybody@127.0.0.*"},
                  {&CfgProtection::PutMask, "admins"},
                  {&CfgProtection::PasswdFile, "\"/etc/my pw\""},
                  {&CfgProtection::SSL_ClientAuth, "1"},
                  {&CfgProtection::CommonName, "Some One"},
                  {&CfgProtection::IssuerOrgUnit, "CA"}}),
      protection({{&CfgProtection::directive, "Protection"},
                  {&CfgProtection::setupName, "ALL"},
                  {&CfgProtection::UserID, "www"},
                  {&CfgProtection::GroupID, "web"},
                  {&CfgProtection::ServerID, "Realm"},
                  {&CfgProtection::AuthType, "Basic"},
                  {&CfgProtection::GetMask, "a,b"},
                  {&CfgProtection::PostMask, "c"},
                  {&CfgProtection::Mask, "All@(*)"},
                  {&CfgProtection::ACLOverride, "On"},
                  {&CfgProtection::GroupFile, "/g"},
                  {&CfgProtection::DeleteMask, "d"},
                  {&CfgProtection::Country, "NL"},
                  {&CfgProtection::IssuerCountry, "BE"},
                  {&CfgProtection::Locality, "Ghent"},
                  {&CfgProtection::IssuerLocality, "Lille"},
                  {&CfgProtection::StateOrProvince, "A"},
                  {&CfgProtection::IssuerStateOrProvince, "B"},
                  {&CfgProtection::Organization, "O"},
                  {&CfgProtection::IssuerOrganization, "Issuer Org"},
                  {&CfgProtection::OrgUnit, "U"},
                  {&CfgProtection::IssuerCommonName, "I"}}),
  };
  SetDir dir(Files{{"qelproxy.conf", "Port 80\nPass /x/* /tmp/*\n"}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    for (CfgProtection* r : records) {
      // A Protect rule is found by its template and a Protection setup by its name. The first
      // record has both, and there the template is the key.
      const char* key = r->templ ? r->templ : r->setupName;
      // No block has this key yet, so mode 3 has nothing to replace. It must then add the block
      // and still return 1.
      ASSERT_EQ(CfgWriteProtection(set, r, key, 3), 1) << key;
      CfgProtection* back = CfgReadProtection(set, key);
      ASSERT_NE(back, nullptr) << key;
      // The comparison goes by name and value and treats null and empty text alike, so the reader
      // may return either for a field that is not set.
      EXPECT_EQ(fieldsOf(back), fieldsOf(r)) << key;
      CfgFreeProtection(back);
    }
    ASSERT_EQ(set.write(), 0);
  }
  // The engine reads the setups as written.
  qeltest::CfgDump dump = qeltest::cfgDump(dir.path());
  // The rule names a setup that no record defines. The search covers the start of the line, with
  // the template and the address that was written after FOR.
  EXPECT_NE(dump.out.find("rule Protect..... /secret/* address=10.1.*.* runas=FOR.-"), std::string::npos) << dump.out;
  // The PasswdFile text was given with its own quotes, and CfgReadProtection returned it with
  // them. The engine takes them off, so its value is /etc/my pw, with the space kept.
  EXPECT_NE(dump.out.find("rule Protect..... /b/* address=127.0.0.* setup: PasswdFile=/etc/my pw masks=0,1,"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("setup ALL: acloverride runas=www.web GroupFile=/g ServerId=Realm GroupId=web UserId=www "
                          "masks=0,2,3,25,"),
            std::string::npos)
      << dump.out;
  EXPECT_EQ(dump.errors.find("syntax error"), std::string::npos) << dump.errors;
  for (CfgProtection* r : records) CfgFreeProtection(r);
}

// The return values tell the outcomes apart: 0 for a refused value or directive, 2 for a record
// without a directive, and 3 for one without the name its directive needs. After all of these the
// file must be as it was.
TEST(CfgBlocks, WritersRefuseValuesThatWouldBreakTheBlock) {
  const std::string before = "Port 80\n";
  SetDir dir(Files{{"qelproxy.conf", before}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    // Written out, the brace would end the block in the middle of the value.
    CfgProtection* brace = protection(
        {{&CfgProtection::directive, "Protection"}, {&CfgProtection::setupName, "X"}, {&CfgProtection::UserID, "a }"}});
    // The text after the line break would become a line of its own in the file, where it could be
    // read as a directive.
    CfgProtection* lineBreak = protection({{&CfgProtection::directive, "Protection"},
                                           {&CfgProtection::setupName, "X"},
                                           {&CfgProtection::Mask, "All\nServerInit evil.so:init"}});
    // A value with a space is written between quotes, so a quote inside it would end it too soon.
    CfgProtection* quote = protection({{&CfgProtection::directive, "Protection"},
                                       {&CfgProtection::setupName, "X"},
                                       {&CfgProtection::CommonName, "a \"b"}});
    // The writer takes Protect and Protection. A mapping rule is refused even though its template
    // is a valid one.
    CfgProtection* notProtection = protection({{&CfgProtection::directive, "Pass"}, {&CfgProtection::templ, "/x"}});
    for (CfgProtection* r : {brace, lineBreak, quote, notProtection}) {
      EXPECT_EQ(CfgWriteProtection(set, r, "X", 3), 0);
      CfgFreeProtection(r);
    }
    CfgProtection* none = protection({{&CfgProtection::setupName, "X"}});
    EXPECT_EQ(CfgWriteProtection(set, none, "X", 3), 2);
    CfgFreeProtection(none);
    CfgProtection* nameless = protection({{&CfgProtection::directive, "Protect"}});
    EXPECT_EQ(CfgWriteProtection(set, nameless, "X", 3), 3);
    CfgFreeProtection(nameless);
    // A null record counts as success with nothing to write, so a return of 1 alone does not prove
    // that a block is there.
    EXPECT_EQ(CfgWriteProtection(set, nullptr, "X", 3), 1);
    // The fields are literals, so nothing here is freed. The brace in the address is refused for
    // the same reason as in a Protection block.
    CfgMember member{
        const_cast<char*>("m"), const_cast<char*>("10.0.0.1 }"), nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(CfgWriteMember(set, &member, "m", 1), 0);
    CfgLdapInfo ldap{};
    ldap.name = const_cast<char*>("dir");
    ldap.ServerDN = const_cast<char*>("cn=\"x\"");
    EXPECT_EQ(CfgWriteLdapInfo(set, &ldap, "dir", 1), 0);
    ldap.name = nullptr;
    EXPECT_EQ(CfgWriteLdapInfo(set, &ldap, "dir", 1), 0);
    // The write itself succeeds. Comparing the file afterwards shows that no refused call left
    // part of a block in the set.
    ASSERT_EQ(set.write(), 0);
  }
  EXPECT_EQ(dir.read(), before);
}

// The file holds a timeout with its unit, such as "600 seconds", while the record holds only the
// number. The reader must take off what the writer adds, or a record could not be saved again
// unchanged.
TEST(CfgBlocks, LdapInfoReadsBackAsWrittenWithItsTimeoutsAsNumbers) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\nLDAPInfo old {\n}\n"}});
  Set set(dir.path());
  ASSERT_NE(set.get(), nullptr);
  CfgLdapInfo r{};
  // Entry i of this list belongs with entry i of values, and one index walks both. A field added
  // to one list needs its value at the same place in the other, or the later fields get the wrong
  // texts.
  char* CfgLdapInfo::*const fields[] = {
      &CfgLdapInfo::name,
      &CfgLdapInfo::Host,
      &CfgLdapInfo::Port,
      &CfgLdapInfo::Transport,
      &CfgLdapInfo::KeyFileName,
      &CfgLdapInfo::KeyLabel,
      &CfgLdapInfo::ClientAuthType,
      &CfgLdapInfo::ServerAuthType,
      &CfgLdapInfo::ServerDN,
      &CfgLdapInfo::ServerPasswordStashFile,
      &CfgLdapInfo::UserSearchBase,
      &CfgLdapInfo::UserNameFilter,
      &CfgLdapInfo::UserNameFieldSep,
      &CfgLdapInfo::UserCertFilter,
      &CfgLdapInfo::GroupSearchBase,
      &CfgLdapInfo::GroupNameFilter,
      &CfgLdapInfo::GroupMemberAttrs,
      &CfgLdapInfo::IdleConnTimeout,
      &CfgLdapInfo::WaitToRetryConnTime,
      &CfgLdapInfo::SearchTimeout,
      &CfgLdapInfo::CacheTimeout,
  };
  // Several values hold spaces, commas, equals signs or parentheses, as in "cn=admin, o=x" and
  // "(uid=%v)". These must come back whole, without added quotes and without being cut at the
  // first word.
  const char* const values[] = {"dir",
                                "ldap.example",
                                "389",
                                "SSL",
                                "/k.kdb",
                                "my label",
                                "Simple",
                                "None",
                                "cn=admin, o=x",
                                "/s.sth",
                                "o=people, c=x",
                                "(uid=%v)",
                                "/",
                                "(c=%v)",
                                "o=groups",
                                "(cn=%v)",
                                "member uniquemember",
                                "30",
                                "10",
                                "5",
                                "600"};
  // The record borrows the literals, so r is not freed. Only the records that CfgReadLdapInfo
  // returns go to CfgFreeLdapInfo.
  for (size_t i = 0; i < std::size(fields); ++i) r.*fields[i] = const_cast<char*>(values[i]);
  ASSERT_EQ(CfgWriteLdapInfo(set, &r, "old", 2), 1);
  // Round 0 reads the block written from r, and round 1 reads the one written from round 0's
  // record. A unit or a pair of quotes added on each save would show up in round 1.
  for (int round = 0; round < 2; ++round) {
    CfgLdapInfo* back = CfgReadLdapInfo(set, "dir");
    ASSERT_NE(back, nullptr);
    for (size_t i = 0; i < std::size(fields); ++i) EXPECT_STREQ(back->*fields[i], values[i]) << i;
    // A second save of what was read writes the same block again.
    ASSERT_EQ(CfgWriteLdapInfo(set, back, "dir", 3), 1);
    CfgFreeLdapInfo(back);
  }
  EXPECT_EQ(CfgReadLdapInfo(set, "none"), nullptr);
  char* seconds = CfgWordAfter("IdleConnTimeout", "30", 2, set);
  EXPECT_EQ(seconds, nullptr);  // inside the block: no top-level line
  ASSERT_EQ(set.write(), 0);
  std::string text = qeltest::readFile(dir.path());
  // Mode 2 with the key "old" puts the new block directly after the closing brace of that one. The
  // later saves in mode 3 must keep it there.
  EXPECT_NE(text.find("LDAPInfo old {\n}\nLDAPInfo dir {\n      Host                     ldap.example\n"),
            std::string::npos)
      << text;
  // By now the block has been written three times, and "seconds" still appears once after the
  // number. CacheTimeout is the last key before the brace.
  EXPECT_NE(text.find("      CacheTimeout             600 seconds\n}\n"), std::string::npos) << text;
}

// What the cache array says of a member block it cannot take.
constexpr const char* kMemberComplaints[] = {"without a name",       "without a RCA-Addr",
                                             "without a RCA-Port",   "must be greater than 1024",
                                             "Invalid subdirective", "Invalid timeout"};

// The writer's output is loaded by the engine. One member sets each optional value and the other
// sets none, so both the written values and the defaults are seen.
TEST(CfgBlocks, MemberBlocksReadAsTheCacheArrayReadsThem) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\nArrayName A\n"}});
  {
    Set set(dir.path());
    ASSERT_NE(set.get(), nullptr);
    // These optional values differ from what the engine reports for the second member: timeout
    // 1500 against 1000, bindspecific 0 against 1, reuseaddr 1 against 0. A value lost on the way
    // would therefore show.
    CfgMember full{strdup("alpha.example"), strdup("10.0.0.2"), strdup("2001"), nullptr,
                   strdup("1500"),          strdup("off"),      strdup("on")};
    CfgMember defaults{strdup("beta.example"), strdup("10.0.0.3"), strdup("2002"), nullptr, nullptr, nullptr, nullptr};
    // No block is called "nobody", and mode 1 does not need one. The next call does need its key,
    // so alpha must be written first.
    EXPECT_EQ(CfgWriteMember(set, &full, "nobody", 1), 1);
    EXPECT_EQ(CfgWriteMember(set, &defaults, "alpha.example", 2), 1);
    for (CfgMember* m : {&full, &defaults}) {
      for (char* t : {m->name, m->RCAAddr, m->RCAPort, m->Timeout, m->BindSpecific, m->ReuseAddr}) free(t);
    }
    ASSERT_EQ(set.write(), 0);
  }
  qeltest::CfgDump dump = qeltest::cfgDump(dir.path());
  // The search text spans both lines, so it also checks that beta follows directly after alpha.
  EXPECT_NE(dump.out.find("member qelproxy.conf: alpha.example addr=10.0.0.2 port=2001 timeout=1500 bindspecific=0 "
                          "reuseaddr=1\nmember qelproxy.conf: beta.example addr=10.0.0.3 port=2002 timeout=1000 "
                          "bindspecific=1 reuseaddr=0\n"),
            std::string::npos)
      << dump.out;
  // The members are read without a complaint; that neither of them is this
  // host (message 990, the group then discarded) is no fault of the blocks.
  for (const char* message : kMemberComplaints) EXPECT_EQ(dump.errors.find(message), std::string::npos) << dump.errors;
}

// The block is typed out here in the writer's layout, which tests the engine's reading without
// relying on CfgWriteMember.
TEST(CfgBlocks, MemberBlocksLoadThroughTheEnginesCacheArrayParser) {
  SetDir dir(Files{{"qelproxy.conf",
                    "Port 80\nArrayName A\nMember alpha.example {\n     RCAAddr 10.0.0.2\n"
                    "     RCAPort 2001\n     Timeout 1500 milliseconds\n}\n"}});
  qeltest::CfgDump dump = qeltest::cfgDump(dir.path());
  // Without this parser the block would not be checked at all, and the searches for complaints
  // below would pass without proving anything.
  ASSERT_TRUE(dump.hasParser("RCA")) << dump.out;
  for (const char* message : kMemberComplaints) EXPECT_EQ(dump.errors.find(message), std::string::npos) << dump.errors;
  // The lines inside the block must reach the member parser and not be taken for top-level
  // directives, where RCAAddr would be reported as unknown.
  EXPECT_EQ(dump.errors.find("Bad configuration directive: \"rcaaddr\""), std::string::npos) << dump.errors;
}

}  // namespace
