// The pac message: request texts and block counts, the reply forms by
// debug level, the parser, and the encoding of text values.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_protocol.h"

namespace {

std::string hex8(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

struct Built {
  std::string text;
  int size = 0, blocks = 0;
};

Built build(int dl, const std::string& uid, const std::string& pw, const std::string& ip, const std::string& host,
            const std::string& url, int forSending = 1) {
  Built b;
  char* text = nullptr;
  EXPECT_EQ(pacauth_build_auth_request(dl, uid.c_str(), pw.c_str(), ip.c_str(), host.c_str(), 0, url.c_str(),
                                       forSending, &text, &b.size, &b.blocks),
            0);
  b.text = text;
  PAC_FREE(text);
  return b;
}

// The daemon side's view of a request: the text after the SQ field.
int parseRequest(const std::string& text, std::string& storage, PacReply* r) {
  storage = text.substr(text.find('|') + 1);
  return pac_parse_message(storage.data(), r);
}

TEST(PacRequest, TextsAndBlockCounts) {
  Built b = build(1, "alice", "secret", "127.0.0.1", "", "http://origin/x");
  EXPECT_EQ(b.text,
            "SQ:0001|BM:05|MJ:02|MN:41|MC:A|DL:01|UI:alice|PW:secret|IP:127.0.0.1|HN:|QC:00|UR:http://origin/x|EM:00|");
  EXPECT_EQ(b.blocks, 1);
  EXPECT_EQ(b.size, 512);

  // The head "BM:05|MJ:02|MN:41|MC:A|DL:01" is 28 characters: with the five
  // values the total is 435 (one block) or 436 (two blocks, although the
  // text is shorter than 512 characters).
  const std::string head = "BM:05|MJ:02|MN:41|MC:A|DL:01";
  for (size_t total : {435u, 436u}) {
    std::string url(total - head.size() - 3, 'u');
    Built long_ = build(1, "u", "p", "1", "", url);
    EXPECT_EQ(long_.blocks, total == 435 ? 1 : 2) << total;
    EXPECT_EQ(long_.size, long_.blocks * 512);
    EXPECT_LT(long_.text.size(), 512u);
  }

  // The trace form: "xxxx" for the password, the counter left as it is.
  int32_t before = pac_client_counter();
  Built traced = build(1, "alice", "secret", "127.0.0.1", "", "/", 0);
  EXPECT_NE(traced.text.find("|PW:xxxx|"), std::string::npos);
  EXPECT_EQ(traced.text.find("secret"), std::string::npos);
  EXPECT_EQ(pac_client_counter(), before);

  // Debug level 9 puts the counter and the thread id into the request.
  Built nine = build(9, "alice", "secret", "127.0.0.1", "h", "/");
  std::string expectHead = "SQ:0001|BM:05|MJ:02|MN:41|MC:A|DL:09|CM:" + hex8(static_cast<unsigned>(before + 1)) +
                           "|CT:" + hex8(pac_thread_id()) + "|SM:00000000|ST:00000000|UI:alice|";
  EXPECT_EQ(nine.text.rfind(expectHead, 0), 0u) << nine.text;
}

TEST(PacRequest, ValuesTravelEncoded) {
  // Every special character in every value; the block count is taken
  // over the encoded text (each special character costs three).
  const std::string odd = "a%b|c\td\ne\rf%%|";
  Built b = build(1, odd, odd, odd, odd, odd);
  std::string body = b.text.substr(8, b.text.size() - 8 - 7);
  EXPECT_EQ(body.find_first_of("\t\n\r"), std::string::npos);
  EXPECT_NE(b.text.find("|UI:a%25b%7Cc%09d%0Ae%0Df%25%25%7C|"), std::string::npos) << b.text;
  std::string storage;
  PacReply r;
  ASSERT_EQ(parseRequest(b.text, storage, &r), 0);
  EXPECT_STREQ(r.uid, odd.c_str());
  EXPECT_STREQ(r.password, odd.c_str());
  EXPECT_STREQ(r.clientAddress, odd.c_str());
  EXPECT_STREQ(r.clientHost, odd.c_str());
  EXPECT_STREQ(r.url, odd.c_str());
  pac_reply_free(&r);

  // A URL cannot add fields of its own: the address stays the client's.
  Built forged = build(1, "bob", "pw", "127.0.0.1", "", "/x|IP:10.1.1.1|QC:01");
  ASSERT_EQ(parseRequest(forged.text, storage, &r), 0);
  EXPECT_STREQ(r.url, "/x|IP:10.1.1.1|QC:01");
  EXPECT_STREQ(r.clientAddress, "127.0.0.1");
  EXPECT_EQ(r.groupRequest, 0);
  pac_reply_free(&r);

  // Bad escapes fail the parse.
  for (const char* bad :
       {"BM:05|GS:0001|UI:a%zz|EM:06|", "BM:05|GS:0001|UR:%0|EM:06|", "BM:05|GS:0001|PW:%00|EM:06|"}) {
    std::string t = bad;
    EXPECT_EQ(pac_parse_message(t.data(), &r), 1) << bad;
    pac_reply_free(&r);
  }
}

PacReply authorizationRecord(int dl) {
  PacReply r{};
  r.kind = kPacAuthorize;
  r.generalStatus = 1;
  r.debugLevel = dl;
  r.credCheck = 1;
  r.credStatus = 0x3f;
  r.policyCheck = 1;
  r.policyStatus = 0x9900;
  r.policyIndex = 3;
  r.directoryResult = 0x31;
  r.clientCounter = 12;
  r.clientThread = 0xabc;
  r.serverCounter = 2;
  r.serverThread = 0xdef;
  r.uid = PAC_STRDUP("bob");
  return r;
}

std::string written(const PacReply& r) {
  char block[kPacBlockBuffer];
  pac_write_reply(&r, block);
  for (int i = static_cast<int>(strlen(block)); i < kPacBlockBuffer; ++i) EXPECT_EQ(block[i], 0) << i;
  return block;
}

TEST(PacReplyForms, ByKindAndDebugLevel) {
  const std::string v = "MJ:02|MN:41|MC:A|";
  struct Case {
    int dl;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "BM:05|GS:0001|" + v + "Empty|EM:06|"},
      {1, "BM:05|GS:0001|" + v + "DL:01|QC:Empty|EM:06|"},
      {2, "BM:05|GS:0001|" + v + "DL:02|CC:01|CS:003f|PC:01|PS:990003|QC:Empty|EM:06|"},
      {3, "BM:05|GS:0001|" + v + "DL:03|CC:01|CS:003f|PC:01|PS:990003|QC:Empty|EM:06|"},
      {4, "BM:05|GS:0001|" + v + "DL:04|CC:01|CS:003f|CD:00|PC:01|PS:990003|PD:00|RS:0031|UI:bob|QC:Empty|EM:06|"},
      {7, "BM:05|GS:0001|" + v + "DL:07|CC:01|CS:003f|CD:00|PC:01|PS:990003|PD:00|RS:0031|UI:bob|QC:Empty|EM:06|"},
      {9, "BM:05|GS:0001|" + v +
              "DL:09|CM:0000000c|CT:00000abc|SM:00000002|ST:00000def|CC:01|CS:003f|CD:00|PC:01|PS:990003|PD:00|"
              "RS:0031|UI:bob|DN:Unknown|QC:Empty|EM:06|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dl);
    PacReply r = authorizationRecord(c.dl);
    std::string text = written(r);
    EXPECT_EQ(text, c.text);
    pac_reply_free(&r);
    // The client reads every form to its end.
    PacReply parsed;
    ASSERT_EQ(pac_parse_message(text.data(), &parsed), 0);
    EXPECT_EQ(parsed.kind, 5);
    EXPECT_EQ(parsed.generalStatus, 1);
    EXPECT_EQ(parsed.minor, 0x41);
    if (c.dl >= 1) {  // "Empty" read as hexadecimal
      EXPECT_EQ(parsed.groupRequest, 0xE);
    }
    if (c.dl >= 2) {
      EXPECT_EQ(parsed.policyStatus, 0x990003);
    }
    if (c.dl >= 4) {
      EXPECT_STREQ(parsed.uid, "bob");
    }
    if (c.dl == 9) {
      EXPECT_EQ(parsed.clientThread, 0xabc);
    }
    pac_reply_free(&parsed);
  }

  // Groups: the list's order, each value encoded.
  PacReply g = authorizationRecord(0);
  pac_reply_add_group(&g, "cn=a");
  pac_reply_add_group(&g, "cn=b|x");
  std::string text = written(g);
  EXPECT_EQ(text, "BM:05|GS:0001|" + v + "GL:cn=b%7Cx|GL:cn=a|EM:06|");
  pac_reply_free(&g);
  PacReply parsed;
  ASSERT_EQ(pac_parse_message(text.data(), &parsed), 0);
  ASSERT_NE(parsed.groups.next, nullptr);
  EXPECT_STREQ(static_cast<char*>(parsed.groups.next->data), "cn=a");
  EXPECT_STREQ(static_cast<char*>(parsed.groups.next->next->data), "cn=b|x");
  EXPECT_STREQ(parsed.groupText, "cn=a");
  pac_reply_free(&parsed);

  PacReply other{};
  struct Fixed {
    int kind, gs;
    std::string text;
  };
  for (const Fixed& f : std::vector<Fixed>{{1, 0, "BM:01|GS:0001|" + v + "EM:02|"},
                                           {11, 0, "BM:11|GS:0001|" + v + "EM:12|"},
                                           {7, 0, "BM:07|GS:0000|" + v + "EM:06|"},
                                           {4, 1, "SQ:0000|BM:09|GS:00|" + v + "EM:10|"}}) {
    other.kind = f.kind;
    other.generalStatus = f.gs;
    EXPECT_EQ(written(other), f.text);
  }
  PacReply stats{};
  stats.kind = kPacStatistics;
  stats.generalStatus = 1;
  stats.enabled = 1;
  stats.entries = 5;
  stats.chains = 33;
  stats.minimum = 100;
  stats.maximum = 200;
  stats.lifetime = 300;
  EXPECT_EQ(written(stats), "BM:03|GS:0001|" + v + "EN:01|CR:000005|CP:000033|MN:000100|MX:000200|EX:000300|EM:04|");
  char block[kPacBlockBuffer];
  pac_write_not_ready_reply(block, 2);
  EXPECT_STREQ(block, ("SQ:0002|BM:05|GS:00|" + v + "EM:06|").c_str());
}

TEST(PacReplyForms, EveryReplyFitsItsBlock) {
  pac_set_debug_level(0);
  // Groups that fit go in whole.
  PacReply r = authorizationRecord(9);
  r.dn = PAC_STRDUP(std::string(100, 'd').c_str());
  for (int i = 0; i < 5; ++i) pac_reply_add_group(&r, ("cn=group" + std::to_string(i) + ",o=example").c_str());
  std::string text = written(r);
  EXPECT_LT(text.size(), 512u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(text.find("GL:cn=group" + std::to_string(i) + ",o=example"), std::string::npos);
  PacReply parsed;
  EXPECT_EQ(pac_parse_message(text.data(), &parsed), 0) << text;
  pac_reply_free(&parsed);
  // Groups that do not all fit: none goes, the rest of the reply does.
  for (int i = 5; i < 20; ++i) pac_reply_add_group(&r, ("cn=group" + std::to_string(i) + ",o=example").c_str());
  text = written(r);
  EXPECT_LT(text.size(), 512u);
  EXPECT_EQ(text.find("GL:"), std::string::npos);
  EXPECT_NE(text.find("|DN:" + std::string(100, 'd') + "|QC:Empty|EM:06|"), std::string::npos) << text;
  EXPECT_EQ(pac_parse_message(text.data(), &parsed), 0) << text;
  EXPECT_EQ(parsed.generalStatus, 1);
  pac_reply_free(&parsed);
  pac_reply_free(&r);
  // A user id and DN too long for the block are cut, never within an encoded character.
  r = authorizationRecord(9);
  PAC_FREE(r.uid);
  r.uid = PAC_STRDUP(std::string(300, '|').c_str());
  r.dn = PAC_STRDUP(std::string(300, 'd').c_str());
  text = written(r);
  EXPECT_EQ(text.size(), 511u);
  EXPECT_EQ(pac_parse_message(text.data(), &parsed), 0) << text;
  EXPECT_EQ(std::string(parsed.uid).find_first_not_of('|'), std::string::npos);
  pac_reply_free(&parsed);
  pac_reply_free(&r);
  pac_set_debug_level(1);
}

TEST(PacParser, EdgeCases) {
  struct Case {
    const char* text;
    int result;
    int gs;
  };
  const Case cases[] = {
      {"SQ:0001|BM:05|GS:0001|EM:06|", 1, 53},                // a reply that begins with SQ
      {"BM:05|GS:0001|XX:1|EM:06|", 1, 1},                    // garbled after GS: GS as read
      {"BM:05|XX:1|GS:0001|EM:06|", 1, 53},                   // garbled before GS
      {"BM:05|GS:0001|MJ:02|MN:41|MC:A", 1, 53},              // no EM
      {"BM:05|GS:0001|MJ:02|MN:41|MC:A|Empty|EM:06|", 0, 1},  // DL 0 without groups
      {"BM:03|GS:0001|CP:000002", 1, 1},                      // statistics without EM keep GS
      {"", 1, 53},
      {"BM", 1, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t = c.text;
    PacReply r;
    EXPECT_EQ(pac_parse_message(t.data(), &r), c.result);
    EXPECT_EQ(r.generalStatus, c.gs);
    pac_reply_free(&r);
  }

  // MN is the version after MJ and the minimum after CP.
  std::string stats = "BM:03|GS:0001|MJ:02|MN:41|MC:A|EN:01|CR:000004|CP:000002|MN:000100|MX:000200|EM:04|";
  PacReply r;
  ASSERT_EQ(pac_parse_message(stats.data(), &r), 0);
  EXPECT_EQ(r.minor, 0x41);
  EXPECT_EQ(r.minimum, 100);
  EXPECT_EQ(r.maximum, 200);
  EXPECT_EQ(r.chains, 2);
  EXPECT_EQ(r.entries, 4);
  EXPECT_EQ(r.versionLetter, 'A');

  // The versions read as hexadecimal: 40 reads as 64, 28 as 40.
  for (auto [written, read] : {std::pair{"40", 0x40}, std::pair{"28", 0x28}}) {
    std::string t = std::string("BM:05|MN:") + written + "|EM:06|";
    ASSERT_EQ(pac_parse_message(t.data(), &r), 0);
    EXPECT_EQ(r.minor, read);
  }
}

TEST(PacFraming, MessageEnd) {
  std::string whole = "SQ:0001|BM:01|MJ:02|MN:41|MC:A|EM:00|";
  EXPECT_EQ(pac_message_end(whole.data(), whole.size()), whole.size());
  EXPECT_EQ(pac_message_end(whole.data(), whole.size() - 1), 0u);
  std::string twice = whole + whole;
  EXPECT_EQ(pac_message_end(twice.data(), twice.size()), whole.size());
}

TEST(PacFraming, RequestsAsTheyArrive) {
  const std::string ping = "SQ:0001|BM:01|MJ:02|MN:41|MC:A|EM:00|";
  std::string padded = ping + std::string(512 - ping.size(), '\0');
  std::string two = "SQ:0002|BM:05|UR:" + std::string(600, 'u') + "|EM:00|";
  struct Case {
    std::string bytes;
    int result;
    size_t start, text, end;
  };
  const Case cases[] = {
      {"", kPacFrameIncomplete, 0, 0, 0},
      {"SQ:00", kPacFrameIncomplete, 0, 0, 0},
      {ping.substr(0, 20), kPacFrameIncomplete, 0, 8, 0},
      {ping, kPacFrameComplete, 0, 8, ping.size()},
      // The padding of a block before the next request is skipped.
      {padded + ping, kPacFrameComplete, 0, 8, ping.size()},
      {std::string(512 - ping.size(), '\0') + ping, kPacFrameComplete, 512 - ping.size(), 520 - ping.size(), 512},
      {two.substr(0, 512), kPacFrameIncomplete, 0, 8, 0},
      {two, kPacFrameComplete, 0, 8, two.size()},
      // Without its end field a request ends after its blocks.
      {"SQ:0001|BM:01|" + std::string(600, 'x'), kPacFrameComplete, 0, 8, 512},
      {"XQ:0001|BM:01|EM:00|", kPacFrameBad, 0, 0, 0},
      {"BM:01|EM:00|", kPacFrameBad, 0, 0, 0},
      {"SQ:|BM:01|EM:00|", kPacFrameBad, 0, 0, 0},
      {"SQ:0000|BM:01|EM:00|", kPacFrameBad, 0, 0, 0},
      {"SQ:00x1|BM:01|EM:00|", kPacFrameBad, 0, 0, 0},
      {"SQ:000000000000000000001", kPacFrameBad, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    PacFrame f;
    EXPECT_EQ(pac_frame_request(c.bytes.data(), c.bytes.size(), &f), c.result);
    if (c.result != kPacFrameComplete) continue;
    EXPECT_EQ(f.start, c.start);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.end, c.end);
  }
}

}  // namespace
