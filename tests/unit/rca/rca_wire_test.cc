// The cache array's records: messages built over entries and records and
// parsed back, the checks on received records, the limits on what a sender
// can make a member hold, and the parser on random records.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "server/rca/rca_wire.h"

namespace {

// Parses every record of a built message, checking each first.
HTRCAParsedMessage* parseAll(const HTRCAMessageGroup* g) {
  HTRCAParsedMessage* m = HTRCA_newParsedMessage();
  for (unsigned i = 0; i < HTRCA_recordCount(g); ++i) {
    const unsigned char* r = HTRCA_record(g, i);
    EXPECT_EQ(HTRCA_validateRecord(r), 1) << "record " << i;
    EXPECT_EQ(HTRCA_parseHeaders(m, r), i + 1 < HTRCA_recordCount(g) ? 1 : 0) << "record " << i;
  }
  return m;
}

TEST(RcaWire, ARecordIsLaidOutByteForByte) {
  HTRCAMessageGroup* g = HTRCA_newMessageGroup();
  HTRCA_beginRecord(g, HT_RCA_OP_OH_HI, 0x01020304);
  const unsigned char id[4] = {0xde, 0xad, 0xbe, 0xef};
  HTRCA_addStringHeader(g, HT_RCA_H_REQUESTER_ID, id, 4);
  HTRCA_addIntHeader(g, HT_RCA_H_EPHEMERAL_PORT, 40000);
  ASSERT_EQ(HTRCA_recordCount(g), 1u);
  const unsigned char* r = HTRCA_record(g, 0);
  const unsigned char head[] = {1, 0, 0x2A, 2, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(r, head, sizeof head), 0);
  const unsigned char entries[] = {3, 0, 0, 4, 0xde, 0xad, 0xbe, 0xef, 22, 0, 0, 4, 0, 0, 0x9c, 0x40};
  EXPECT_EQ(memcmp(r + 15, entries, sizeof entries), 0);
  for (int i = 15 + sizeof entries; i < HT_RCA_RECORD; ++i) ASSERT_EQ(r[i], 0) << i;
  HTRCAParsedMessage* m = parseAll(g);
  EXPECT_EQ(m->opcode, 1u);
  EXPECT_EQ(m->messageId, 0x01020304u);
  EXPECT_EQ(memcmp(m->requesterId, id, 4), 0);
  EXPECT_EQ(ntohs(m->ephemeralPort), 40000);
  EXPECT_EQ(m->headerCount, 2u);
  HTRCA_freeParsedMessage(m);
  HTRCA_freeMessageGroup(g);
}

TEST(RcaWire, LongTextsSpanEntriesAndRecordsAndComeBackWhole) {
  HTRCAMessageGroup* g = HTRCA_newMessageGroup();
  for (size_t length : {size_t{300}, size_t{1000}, size_t{241}, size_t{0}}) {
    SCOPED_TRACE(length);
    std::string url;
    for (size_t i = 0; i < length; ++i) url += static_cast<char>('a' + i % 26);
    if (length > 2) url[length / 2] = '\0';  // the bytes count, not the terminator
    HTRCA_resetMessageGroup(g);
    HTRCA_beginRecord(g, HT_RCA_OP_LOOKUP, 77);
    HTRCA_addIntHeader(g, HT_RCA_H_CACHE_TASK, 3);
    HTRCA_addStringHeader(g, HT_RCA_H_URL, url.data(), url.size());
    HTRCA_addIntHeader(g, HT_RCA_H_SIZE, 0xA1B2C3D4);
    HTRCA_setMessageId(g, 78);
    HTRCAParsedMessage* m = parseAll(g);
    EXPECT_EQ(m->messageId, 78u);
    ASSERT_EQ(m->urlLength, url.size());
    EXPECT_EQ(std::string(m->url ? m->url : "", m->urlLength), url);
    EXPECT_EQ(m->cacheTask, 3u);
    EXPECT_EQ(m->size, 0xA1B2C3D4u);
    if (length >= 300) {
      EXPECT_GT(HTRCA_recordCount(g), 1u);
    }
    // Every record but the last says another follows.
    for (unsigned i = 0; i < HTRCA_recordCount(g); ++i) {
      EXPECT_EQ(HTRCA_record(g, i)[4], i + 1 < HTRCA_recordCount(g) ? 1 : 0);
    }
    HTRCA_freeParsedMessage(m);
  }
  HTRCA_freeMessageGroup(g);
}

TEST(RcaWire, IntegersFillARecordToItsLastByte) {
  // 30 entries of 8 bytes fill a record up to 15 + 240 bytes; the 31st
  // does not fit the one byte left and opens the next record.
  HTRCAMessageGroup* g = HTRCA_newMessageGroup();
  HTRCA_beginRecord(g, HT_RCA_OP_LOOKUP_RESPONSE, 5);
  for (uint32_t i = 0; i < 31; ++i) HTRCA_addIntHeader(g, HT_RCA_H_SENT_TIME, 0x10000000u + i);
  ASSERT_EQ(HTRCA_recordCount(g), 2u);
  EXPECT_EQ(HTRCA_record(g, 0)[3], 30);
  EXPECT_EQ(HTRCA_readU32(HTRCA_record(g, 0) + 15 + 29 * 8 + 4), 0x10000000u + 29);
  EXPECT_EQ(HTRCA_record(g, 1)[3], 1);
  HTRCAParsedMessage* m = parseAll(g);
  EXPECT_EQ(m->sentTime, 0x10000000u + 30);
  EXPECT_EQ(m->headerCount, 31u);
  HTRCA_freeParsedMessage(m);
  HTRCA_freeMessageGroup(g);
}

TEST(RcaWire, InvalidRecords) {
  HTRCAMessageGroup* g = HTRCA_newMessageGroup();
  HTRCA_beginRecord(g, HT_RCA_OP_OOP, 1);
  HTRCA_addIntHeader(g, HT_RCA_H_NOP, 0);
  unsigned char good[HT_RCA_RECORD];
  memcpy(good, HTRCA_record(g, 0), sizeof good);
  HTRCA_freeMessageGroup(g);
  ASSERT_EQ(HTRCA_validateRecord(good), 1);
  struct {
    const char* what;
    int at;
    unsigned char value;
  } const cases[] = {
      {"opcode 0", 0, 0},
      {"minor opcode 1", 1, 1},
      {"another magic number", 2, 0x2B},
      {"no entries", 3, 0},
      {"continuation 2", 4, 2},
      {"an entry running past the record", 15 + 3, 255},
      {"more entries than the record holds", 3, 255},
  };
  for (const auto& c : cases) {
    unsigned char r[HT_RCA_RECORD];
    memcpy(r, good, sizeof r);
    r[c.at] = c.value;
    EXPECT_EQ(HTRCA_validateRecord(r), 0) << c.what;
  }
  // An entry that ends exactly at the record's end is valid.
  unsigned char r[HT_RCA_RECORD] = {HT_RCA_OP_LOOKUP, 0, HT_RCA_MAGIC, 1, 0};
  r[15] = HT_RCA_H_URL;
  r[18] = HT_RCA_RECORD - 15 - 4;
  EXPECT_EQ(HTRCA_validateRecord(r), 1);
}

TEST(RcaWire, SendersCannotMakeAMemberHoldWithoutBound) {
  unsigned char r[HT_RCA_RECORD] = {HT_RCA_OP_LOOKUP, 0, HT_RCA_MAGIC, 1, 1};
  r[15] = HT_RCA_H_URL;
  r[18] = 200;
  HTRCAParsedMessage* m = HTRCA_newParsedMessage();
  // 8 KiB of URL is taken; more ends the message.
  int rc = 1;
  unsigned records = 0;
  while (rc == 1 && records < 100) {
    rc = HTRCA_parseHeaders(m, r);
    ++records;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(records, HT_RCA_MAX_TEXT / 200 + 1);
  // Records without text: more than 80 end the message too.
  HTRCA_resetParsedMessage(m);
  r[15] = HT_RCA_H_NOP;
  r[18] = 0;
  records = 0;
  rc = 1;
  while (rc == 1 && records < 100) {
    rc = HTRCA_parseHeaders(m, r);
    ++records;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(records, unsigned{HT_RCA_MAX_RECORDS} + 1);
  HTRCA_freeParsedMessage(m);
}

TEST(RcaWire, ParsedMessagesReuseTheirBuffersAndCopy) {
  HTRCAMessageGroup* g = HTRCA_newMessageGroup();
  HTRCA_beginRecord(g, HT_RCA_OP_INVALIDATE, 9);
  const std::string url = "http://example.com/" + std::string(400, 'u');
  HTRCA_addStringHeader(g, HT_RCA_H_URL, url.data(), url.size());
  HTRCA_addStringHeader(g, HT_RCA_H_TRANSLATED, "http://t/", 9);
  HTRCAParsedMessage* from = parseAll(g);
  HTRCAParsedMessage* copy = HTRCA_newParsedMessage();
  HTRCA_copyParsedMessage(copy, from, 1);
  EXPECT_EQ(std::string(copy->url, copy->urlLength), url);
  EXPECT_STREQ(copy->translated, "http://t/");
  EXPECT_NE(copy->url, from->url);
  HTRCAParsedMessage* moved = HTRCA_newParsedMessage();
  HTRCA_copyParsedMessage(moved, from, 2);
  EXPECT_EQ(std::string(moved->url, moved->urlLength), url);
  EXPECT_EQ(from->url, nullptr);
  // A reset keeps the buffers in the pool for the next message.
  HTRCA_resetParsedMessage(moved);
  EXPECT_EQ(moved->url, nullptr);
  EXPECT_EQ(moved->urlLength, 0u);
  size_t capacity = 0;
  char* again = HTRCA_getStorageFor(moved, 300, &capacity);
  EXPECT_GE(capacity, 300u);
  HTRCA_returnStorage(moved, again, capacity);
  for (HTRCAParsedMessage* m : {from, copy, moved}) HTRCA_freeParsedMessage(m);
  HTRCA_freeMessageGroup(g);
}

TEST(RcaWire, RandomRecordsNeverReadPastTheirEnd) {
  std::mt19937 random(20261227);
  HTRCAParsedMessage* m = HTRCA_newParsedMessage();
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    // Each record in a buffer of its own size, so that AddressSanitizer
    // sees any read past it.
    std::vector<unsigned char> r(HT_RCA_RECORD);
    for (unsigned char& b : r) b = static_cast<unsigned char>(random());
    if (round % 2) {
      // Half of them with a plausible header, so that the entries are read.
      r[1] = 0;
      r[2] = HT_RCA_MAGIC;
      r[3] = static_cast<unsigned char>(1 + random() % 8);
      r[4] = static_cast<unsigned char>(random() % 2);
      for (int e = 0, at = 15; e < r[3] && at + 4 <= HT_RCA_RECORD; ++e) {
        r[at + 1] = random() % 4 == 0 ? 1 : 0;
        r[at + 3] = static_cast<unsigned char>(random() % 40);
        at += 4 + r[at + 3];
      }
    }
    if (HTRCA_validateRecord(r.data())) ++valid;
    // The parser stays inside the record whether or not it was checked.
    if (HTRCA_parseHeaders(m, r.data()) != 1 || m->records > 40) HTRCA_resetParsedMessage(m);
    ASSERT_LE(m->urlLength, size_t{HT_RCA_MAX_TEXT});
  }
  EXPECT_GT(valid, 1000);
  HTRCA_freeParsedMessage(m);
}

TEST(RcaWire, Names) {
  EXPECT_STREQ(HTRCA_opcodeName(3), "Dive! Dive! Dive!");
  EXPECT_STREQ(HTRCA_opcodeName(13), "Not Modified-Response");
  EXPECT_STREQ(HTRCA_opcodeName(200), "INVALID");
  EXPECT_STREQ(HTRCA_headerName(28), "proxyPort");
  EXPECT_STREQ(HTRCA_headerName(29), "???");
}

}  // namespace
