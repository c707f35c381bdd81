// DPI 2.0 packets: byte layouts typed from RFC 1592, round trips through
// the parser and the writer, and what both refuse.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "snmpsdk/dpi/dpi_packet.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds bytes from numbers and texts; a text is followed by its zero.
struct B {
  // Bytes gathered so far. Layouts finished with done() start with 0, 0 as room for the length;
  // layouts taken straight from b have their length typed in.
  Bytes b;
  B& n(std::initializer_list<int> v) {
    // The cast keeps the low eight bits, so ids split with >> 8 and & 0xFF, type constants and
    // characters can stand in one list.
    for (int x : v) b.push_back(static_cast<unsigned char>(x));
    return *this;
  }
  B& t(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  B& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Fills in the length field (the first two bytes).
  Bytes done() {
    // Works on a copy and leaves b as it was. The length counts the bytes after the field itself,
    // so 23 bytes carry 21. At least two bytes must have been added, or size() - 2 wraps around.
    Bytes out = b;
    const size_t length = out.size() - 2;
    out[0] = static_cast<unsigned char>(length >> 8);
    out[1] = static_cast<unsigned char>(length);
    return out;
  }
};

// The builders return a pointer without a size, so the size is read from the packet's own length
// field. Null, a refused packet, becomes empty bytes, and a comparison with an expected layout
// then fails instead of reading through null.
Bytes packetBytes(const unsigned char* p) { return p ? Bytes(p, p + DPI_PACKET_LEN(p)) : Bytes(); }

// High byte first: 0x12 and 0x34 give 0x1234. This holds for version 2 packets, as version 1 has
// no id. The pointer must not be null, hence the ASSERT_NE before each call.
int packetId(const unsigned char* p) { return (p[5] << 8) | p[6]; }

// The closing dot is part of the group: mkDPIregister asks for it, and an instance is appended
// straight after it to form an object's full name.
const char* kGroup = "1.3.6.1.4.1.32473.2.1.";

// A GET as an agent sends it: packet id 0x1234, community "public".
Bytes getPacket(std::initializer_list<const char*> instances) {
  // After the length come major version 2, version 2, release 0, the id and the type. The
  // community has a two-byte length, 6, and no closing zero. The group is repeated before each
  // instance, so two instances make two pairs.
  B b;
  b.n({0, 0, 2, 2, 0, 0x12, 0x34, SNMP_DPI_GET, 0, 6}).raw("public");
  for (const char* i : instances) b.t(kGroup).t(i);
  return b.done();
}

// Owns the parsed record and frees it at the end of the scope, so don't copy a Parsed: both copies
// would free the same record. After a refused packet hdr is null and fDPIparse gets that null.
// Some tests pass temporary bytes that are gone after the declaration, so they rely on the record
// not pointing into its input.
struct Parsed {
  explicit Parsed(const Bytes& bytes) : hdr(pDPIpacket(bytes.data(), bytes.size())) {}
  ~Parsed() { fDPIparse(hdr); }
  snmp_dpi_hdr* hdr;
};

TEST(DpiPacket, OpenIsTheTwentyThreeBytesOfItsLayout) {
  const unsigned char* p = mkDPIopen("1.3.6", "x", 10, 0, 0, 0, nullptr);
  ASSERT_NE(p, nullptr);
  const int id = packetId(p);
  // The id depends on how many packets were built before, so it is read back from the packet.
  // Thirteen bytes come before the texts, then 6 for "1.3.6" and 2 for "x" with their zeros, and 2
  // at the end: 23 in all.
  const Bytes expected =
      B{}.n({0, 21, 2, 2, 0, id >> 8, id & 0xFF, SNMP_DPI_OPEN, 0, 10, 0, 0, 0}).t("1.3.6").t("x").n({0, 0}).b;
  EXPECT_EQ(packetBytes(p), expected);
  EXPECT_EQ(packetBytes(p).size(), 23u);
  // Every packet built takes the next packet id.
  const unsigned char* next = mkDPIopen("1.3.6", "x", 10, 0, 0, 0, nullptr);
  ASSERT_NE(next, nullptr);
  // The mask covers the wrap of the two-byte field: after 0xFFFF the test expects 0.
  EXPECT_EQ(packetId(next), (id + 1) & 0xFFFF);
}

TEST(DpiPacket, RegisterUnregisterCloseAndAreYouThereLayouts) {
  // The 7 goes out first, in four bytes, and the 3 after it in two, the reverse of the argument
  // order. Two different numbers make a swap visible.
  const unsigned char* p = mkDPIregister(3, 7, kGroup, 0, 0);
  ASSERT_NE(p, nullptr);
  int id = packetId(p);
  EXPECT_EQ(packetBytes(p),
            B{}.n({0, 0, 2, 2, 0, id >> 8, id & 0xFF, SNMP_DPI_REGISTER, 0, 0, 0, 7, 0, 3, 0, 0}).t(kGroup).done());
  p = mkDPIunregister(5, kGroup);
  ASSERT_NE(p, nullptr);
  id = packetId(p);
  EXPECT_EQ(packetBytes(p), B{}.n({0, 0, 2, 2, 0, id >> 8, id & 0xFF, SNMP_DPI_UNREGISTER, 5}).t(kGroup).done());
  p = mkDPIclose(2);
  ASSERT_NE(p, nullptr);
  id = packetId(p);
  EXPECT_EQ(packetBytes(p), B{}.n({0, 7, 2, 2, 0, id >> 8, id & 0xFF, SNMP_DPI_CLOSE, 2}).b);
  // Nothing follows the type here, so the length is 3 version bytes, 2 of id and 1 of type: 6. The
  // CLOSE above adds one byte and has 7.
  p = mkDPIAreYouThere();
  ASSERT_NE(p, nullptr);
  id = packetId(p);
  EXPECT_EQ(packetBytes(p), B{}.n({0, 6, 2, 2, 0, id >> 8, id & 0xFF, SNMP_DPI_ARE_YOU_THERE}).b);
  // A subtree must end with a dot to be registered.
  EXPECT_EQ(mkDPIregister(3, 0, "1.3.6.1.4.1.32473.2.1", 0, 0), nullptr);
}

TEST(DpiPacket, GetIsParsedAndAnsweredWithItsPacketId) {
  const Bytes get = getPacket({"1.1.1.3.1", "2.4.0"});
  Parsed in(get);
  ASSERT_NE(in.hdr, nullptr);
  EXPECT_EQ(in.hdr->packet_type, SNMP_DPI_GET);
  EXPECT_EQ(in.hdr->packet_id, 0x1234);
  // An ASSERT, because the next check reads six characters by count; the community has no closing
  // zero in the packet to stop at.
  ASSERT_EQ(in.hdr->community_len, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.hdr->community_p), 6), "public");
  snmp_dpi_get_packet* e = in.hdr->data_u.get_p;
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->group_p, kGroup);
  EXPECT_STREQ(e->instance_p, "1.1.1.3.1");
  // The parser joins group and instance; the group's closing dot is the separator, so none is
  // added.
  EXPECT_STREQ(e->object_p, "1.3.6.1.4.1.32473.2.1.1.1.1.3.1");
  ASSERT_NE(e->next_p, nullptr);
  EXPECT_STREQ(e->next_p->instance_p, "2.4.0");
  EXPECT_EQ(e->next_p->next_p, nullptr);
  // Written again, the record gives the same bytes.
  EXPECT_EQ(packetBytes(cDPIpacket(in.hdr)), get);

  // Values are handed over as words in the machine's own order and written high byte first, so
  // this one must appear as 1, 2, 3, 4.
  const uint32_t number = 0x01020304;
  // A null list starts a new one, and passing the list back appends to it. The returned pointer
  // stands for the whole list, and the varbinds are written in the order of the calls.
  snmp_dpi_set_packet* v = mkDPIset_packet(nullptr, kGroup, "1.1.1.3.1", SNMP_TYPE_DisplayString, 2, "ab");
  v = mkDPIset_packet(v, kGroup, "2.4.0", SNMP_TYPE_Counter32, 4, &number);
  ASSERT_NE(v, nullptr);
  // A response takes its id from the request, 0x1234, not from the running packet id. The two
  // zeros become one byte of error code and four bytes of error index.
  const unsigned char* r = mkDPIresponse(in.hdr, 0, 0, v);
  EXPECT_EQ(packetBytes(r), B{}.n({0, 0, 2, 2, 0, 0x12, 0x34, SNMP_DPI_RESPONSE, 0, 0, 0, 0, 0})
                                .t(kGroup)
                                .t("1.1.1.3.1")
                                .n({SNMP_TYPE_DisplayString, 0, 2, 'a', 'b'})
                                .t(kGroup)
                                .t("2.4.0")
                                .n({SNMP_TYPE_Counter32, 0, 4, 1, 2, 3, 4})
                                .done());
  EXPECT_EQ(DPIvarBindsWritten(), 2);
}

TEST(DpiPacket, TrapLayout) {
  const uint32_t value = 9;
  snmp_dpi_set_packet* v = mkDPIset_packet(nullptr, kGroup, "2.4.0", SNMP_TYPE_Gauge32, 4, &value);
  // The numbers 6 and 7 take four bytes each. The enterprise text is the last argument but is
  // written before the varbinds.
  const unsigned char* p = mkDPItrap(6, 7, v, "1.3.6.1.4.1.32473");
  ASSERT_NE(p, nullptr);
  const int id = packetId(p);
  EXPECT_EQ(packetBytes(p), B{}.n({0, 0, 2, 2, 0, id >> 8, id & 0xFF, SNMP_DPI_TRAP, 0, 0, 0, 6, 0, 0, 0, 7})
                                .t("1.3.6.1.4.1.32473")
                                .t(kGroup)
                                .t("2.4.0")
                                .n({SNMP_TYPE_Gauge32, 0, 4, 0, 0, 0, 9})
                                .done());
}

// One varbind of each type in a RESPONSE: parsed values keep type, length
// and value, and writing the parsed record gives the same bytes.
TEST(DpiPacket, EveryValueTypeRoundTrips) {
  // This word is 0xFFFFFFFB, and 4000000000 lies above 2147483647 too, so both have the top bit
  // set and a conversion that loses it would show.
  const uint32_t integer = static_cast<uint32_t>(-5);
  const uint32_t counter = 4000000000u;
  // A Counter64 is passed as two 32-bit words, eight bytes together. The words differ, so swapping
  // them on only one of the two ways is noticed.
  const uint32_t counter64[2] = {1, 2};
  const unsigned char ip[4] = {127, 0, 0, 1};
  const unsigned char nsap[1] = {0x47};
  struct Case {
    int type;
    // Given apart from the value, because a value may hold a zero: "a\0c" is three bytes, where
    // strlen would stop after one. The object identifier counts 5 for "1.3.6", without its zero.
    int length;
    const void* value;
  } cases[] = {
      {SNMP_TYPE_OCTET_STRING, 3, "a\0c"},
      {SNMP_TYPE_OBJECT_IDENTIFIER, 5, "1.3.6"},
      {SNMP_TYPE_NULL, 0, nullptr},
      {SNMP_TYPE_IpAddress, 4, ip},
      {SNMP_TYPE_DisplayString, 4, "text"},
      {SNMP_TYPE_BIT_STRING, 1, "\x80"},
      {SNMP_TYPE_NsapAddress, 1, nsap},
      {SNMP_TYPE_Counter64, 8, counter64},
      {SNMP_TYPE_Opaque, 2, "op"},
      {SNMP_TYPE_noSuchObject, 0, nullptr},
      {SNMP_TYPE_noSuchInstance, 0, nullptr},
      {SNMP_TYPE_endOfMibView, 0, nullptr},
      {SNMP_TYPE_Integer32, 4, &integer},
      {SNMP_TYPE_Counter32, 4, &counter},
      {SNMP_TYPE_Gauge32, 4, &counter},
      {SNMP_TYPE_TimeTicks, 4, &counter},
      {SNMP_TYPE_UInteger32, 4, &counter},
  };
  snmp_dpi_set_packet* list = nullptr;
  for (const Case& c : cases) {
    list = mkDPIset_packet(list, kGroup, "1.1", c.type, c.length, c.value);
    ASSERT_NE(list, nullptr) << "type " << c.type;
  }
  // A response needs a parsed request to answer. This GET serves only for that; its one instance
  // has no bearing on the number of varbinds in the list.
  Parsed request(getPacket({"1.1"}));
  ASSERT_NE(request.hdr, nullptr);
  const Bytes response = packetBytes(mkDPIresponse(request.hdr, 0, 0, list));
  ASSERT_FALSE(response.empty());
  Parsed back(response);
  ASSERT_NE(back.hdr, nullptr);
  ASSERT_EQ(back.hdr->packet_type, SNMP_DPI_RESPONSE);
  // The parsed varbinds must be in the order they were added, so both lists are walked side by
  // side. The null check after the loop shows that no extra varbind came out.
  const snmp_dpi_set_packet* v = back.hdr->data_u.resp_p->varBind_p;
  for (const Case& c : cases) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value_type, c.type);
    EXPECT_EQ(v->value_len, c.length);
    // Types of length 0 have a null value in the table, which memcmp must not be given.
    if (c.length) {
      EXPECT_EQ(memcmp(v->value_p, c.value, static_cast<size_t>(c.length)), 0) << "type " << c.type;
    }
    v = v->next_p;
  }
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(packetBytes(cDPIpacket(back.hdr)), response);
}

TEST(DpiPacket, VersionOnePacketsAreReadAndAnsweredInTheirLayout) {
  // In version 1 the type follows the version bytes at once, and the body is one whole object name
  // with no split into group and instance, which is why object_p is checked.
  Parsed get(B{}.n({0, 0, 2, 1, 0, SNMP_DPI_GET}).t("1.3.6.1.2.1.1.5.0").done());
  ASSERT_NE(get.hdr, nullptr);
  EXPECT_EQ(get.hdr->proto_version, 1);
  EXPECT_STREQ(get.hdr->data_u.get_p->object_p, "1.3.6.1.2.1.1.5.0");
  const unsigned char ip[4] = {10, 0, 0, 1};
  // With a null instance the group argument holds the complete name, and one text is written
  // instead of two.
  snmp_dpi_set_packet* v = mkDPIset_packet(nullptr, "1.3.6.1.2.1.1.5.0", nullptr, SNMP_TYPE_IpAddress, 4, ip);
  // Version 1 has no packet id, no error index, and IpAddress as type 133.
  EXPECT_EQ(packetBytes(mkDPIresponse(get.hdr, 0, 0, v)),
            B{}.n({0, 0, 2, 1, 0, SNMP_DPI_RESPONSE, 0}).t("1.3.6.1.2.1.1.5.0").n({133, 0, 4, 10, 0, 0, 1}).done());
  // Release 1 is taken here, while ParserRefusals has release 2 refused. The body is just the
  // error code 2; the parser supplies error index 1, as the packet has no field for it.
  Parsed refused(B{}.n({0, 0, 2, 1, 1, SNMP_DPI_RESPONSE, 2}).done());
  ASSERT_NE(refused.hdr, nullptr);
  EXPECT_EQ(refused.hdr->data_u.resp_p->error_code, 2);
  EXPECT_EQ(refused.hdr->data_u.resp_p->error_index, 1u);
}

TEST(DpiPacket, BuildersRefuseWhatTheLayoutCannotCarry) {
  // The first arc of an object identifier is 0, 1 or 2, and the second goes up to 39 unless the
  // first is 2. So 1.40 and 3.1 are refused, while 1.39 and 2.999 pass.
  EXPECT_EQ(mkDPIregister(3, 0, "1.40.1.", 0, 0), nullptr);
  EXPECT_EQ(mkDPIregister(3, 0, "3.1.", 0, 0), nullptr);
  EXPECT_EQ(mkDPIregister(3, 0, "1.3..6.", 0, 0), nullptr);
  EXPECT_EQ(mkDPIregister(3, 0, "", 0, 0), nullptr);
  EXPECT_NE(mkDPIregister(3, 0, "2.999.", 0, 0), nullptr);
  EXPECT_NE(mkDPIregister(3, 0, "1.39.", 0, 0), nullptr);
  // This number has two bytes in the packet, which hold at most 65535.
  EXPECT_EQ(mkDPIregister(65536, 0, kGroup, 0, 0), nullptr);
  // The two lengths mark the limit: 256 characters are refused and 255 pass. The temporary string
  // lives until the call has returned, so c_str() stays valid.
  EXPECT_EQ(mkDPIopen("1.3.6", std::string(256, 'd').c_str(), 10, 0, 0, 0, nullptr), nullptr);
  EXPECT_NE(mkDPIopen("1.3.6", std::string(255, 'd').c_str(), 10, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(mkDPIopen("1.3.6", nullptr, 10, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(mkDPIopen("1.3.6", "x", 65536, 0, 0, 0, nullptr), nullptr);
  // The first number runs from 0 to 6, which leaves out 7 and -1. A second number other than 0 is
  // refused with 3 but accepted with 6, the enterprise-specific trap.
  EXPECT_EQ(mkDPItrap(7, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(mkDPItrap(3, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(mkDPItrap(-1, 0, nullptr, nullptr), nullptr);
  EXPECT_NE(mkDPItrap(6, 1, nullptr, nullptr), nullptr);

  const uint32_t word = 1;
  // The rows cover lengths that don't fit the type, an unknown type, a length without a value and
  // malformed instances. SNMP_TYPE_IpAddress_V1 is refused even with four bytes: callers pass
  // SNMP_TYPE_IpAddress, and the writer picks the number for the version.
  struct {
    int type;
    int length;
    const void* value;
    const char* instance;
  } varbinds[] = {
      {SNMP_TYPE_Integer32, 2, &word, "1"},
      {SNMP_TYPE_OBJECT_IDENTIFIER, 0, nullptr, "1"},
      {SNMP_TYPE_NULL, 5, "xxxxx", "1"},
      {SNMP_TYPE_NsapAddress, 2, "xx", "1"},
      {SNMP_TYPE_Counter64, 4, &word, "1"},
      {SNMP_TYPE_IpAddress, 3, "xxx", "1"},
      {99, 0, nullptr, "1"},
      {SNMP_TYPE_IpAddress_V1, 4, &word, "1"},
      {SNMP_TYPE_DisplayString, 3, nullptr, "1"},
      {SNMP_TYPE_Integer32, 4, &word, "1.x"},
      {SNMP_TYPE_Integer32, 4, &word, ".1"},
  };
  for (const auto& v : varbinds) {
    EXPECT_EQ(mkDPIset_packet(nullptr, kGroup, v.instance, v.type, v.length, v.value), nullptr)
        << "type " << v.type << " length " << v.length << " instance " << v.instance;
  }
}

TEST(DpiPacket, ResponseRefusals) {
  Parsed request(getPacket({"1.1", "1.2"}));
  ASSERT_NE(request.hdr, nullptr);
  const uint32_t word = 1;
  // Makes a new list for each call, because a list handed to mkDPIresponse with arguments in range
  // is not used again by the test.
  auto two = [&] {
    snmp_dpi_set_packet* v = mkDPIset_packet(nullptr, kGroup, "1.1", SNMP_TYPE_Integer32, 4, &word);
    return mkDPIset_packet(v, kGroup, "1.2", SNMP_TYPE_Integer32, 4, &word);
  };
  // An error index past the varbinds written.
  EXPECT_EQ(mkDPIresponse(request.hdr, 5, 3, two()), nullptr);
  // The index counts from 1, so with two varbinds 2 is the last one that fits.
  EXPECT_NE(mkDPIresponse(request.hdr, 5, 2, two()), nullptr);
  // Arguments out of range leave the list with the caller.
  snmp_dpi_set_packet* kept = two();
  // The error code has one byte, so 256 is the first value too large. The same list goes through
  // three refused calls and is then freed once by the test.
  EXPECT_EQ(mkDPIresponse(request.hdr, 256, 0, kept), nullptr);
  EXPECT_EQ(mkDPIresponse(request.hdr, 0, -1, kept), nullptr);
  EXPECT_EQ(mkDPIresponse(nullptr, 0, 0, kept), nullptr);
  fDPIset_packet(kept);
  // Without varbinds any index goes.
  EXPECT_NE(mkDPIresponse(request.hdr, SNMP_ERROR_notWritable, 1, nullptr), nullptr);
}

TEST(DpiPacket, AResponseTooLargeForOnePacketSaysTooBig) {
  Parsed request(getPacket({"1.1"}));
  ASSERT_NE(request.hdr, nullptr);
  // Three such texts make 4500 bytes, before names, types and lengths are added. The builder
  // doesn't return null for this: it answers under the request's id with tooBig, index 0 and no
  // varbinds.
  const std::string text(1500, 't');
  snmp_dpi_set_packet* list = nullptr;
  for (int i = 0; i < 3; ++i) {
    list = mkDPIset_packet(list, kGroup, "1.1", SNMP_TYPE_DisplayString, static_cast<int>(text.size()), text.c_str());
  }
  EXPECT_EQ(packetBytes(mkDPIresponse(request.hdr, 0, 0, list)),
            B{}.n({0, 0, 2, 2, 0, 0x12, 0x34, SNMP_DPI_RESPONSE, SNMP_ERROR_tooBig, 0, 0, 0, 0}).done());
}

TEST(DpiPacket, ParserRefusals) {
  // The length field matches the bytes in each of these cases, so the refusal has to come from
  // what the text names. The first three are the CLOSE accepted at the end of this test with one
  // version byte changed.
  struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"major version 1", B{}.n({0, 0, 1, 2, 0, 0, 1, SNMP_DPI_CLOSE, 0}).done()},
      {"version 2 release 1", B{}.n({0, 0, 2, 2, 1, 0, 1, SNMP_DPI_CLOSE, 0}).done()},
      {"version 3", B{}.n({0, 0, 2, 3, 0, 0, 1, SNMP_DPI_CLOSE, 0}).done()},
      {"version 1 release 2", B{}.n({0, 0, 2, 1, 2, SNMP_DPI_CLOSE, 0}).done()},
      {"GETBULK", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_GETBULK, 0, 0}).t(kGroup).t("1").done()},
      {"type 0", B{}.n({0, 0, 2, 2, 0, 0, 1, 0, 0}).done()},
      {"type 13", B{}.n({0, 0, 2, 2, 0, 0, 1, 13, 0}).done()},
      {"Integer32 of length 2",
       B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_SET, 0, 0}).t(kGroup).t("1").n({SNMP_TYPE_Integer32, 0, 2, 0, 1}).done()},
      {"a text without its zero", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_GET, 0, 0}).raw(kGroup).done()},
      {"an instance without its zero", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_GET, 0, 0}).t(kGroup).raw("1.1").done()},
      {"an empty group", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_GET, 0, 0}).t("").t("1").done()},
      {"an empty body", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_GET, 0, 0}).done()},
      {"a community past the end", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_GET, 0, 9, 'a'}).done()},
      {"a value past the end", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_RESPONSE, 0, 0, 0, 0, 0})
                                   .t(kGroup)
                                   .t("1")
                                   .n({SNMP_TYPE_DisplayString, 0, 9, 'a'})
                                   .done()},
      {"a varbind without its type and length", B{}.n({0, 0, 2, 2, 0, 0, 1, SNMP_DPI_RESPONSE, 0, 0, 0, 0, 0})
                                                    .t(kGroup)
                                                    .t("1")
                                                    .n({SNMP_TYPE_DisplayString, 0})
                                                    .done()},
      {"a short header", B{}.n({0, 4, 2, 2, 0, 0}).b},
  };
  for (const auto& c : cases) {
    Parsed p(c.bytes);
    EXPECT_EQ(p.hdr, nullptr) << c.what;
  }
  // A length field that passes the bytes received.
  Bytes close = B{}.n({0, 7, 2, 2, 0, 0, 1, SNMP_DPI_CLOSE, 0}).b;
  // A length of 8 claims ten bytes where nine were received. Set back to 7, the same bytes are
  // parsed, so the length field alone made the difference.
  close[1] = 8;
  EXPECT_EQ(pDPIpacket(close.data(), close.size()), nullptr);
  close[1] = 7;
  Parsed ok(close);
  EXPECT_NE(ok.hdr, nullptr);
  EXPECT_EQ(pDPIpacket(nullptr, 10), nullptr);
}

}  // namespace
