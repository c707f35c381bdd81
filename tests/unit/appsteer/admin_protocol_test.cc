// The administration protocol's header conversions.
#include <gtest/gtest.h>

#include <string>

#include "plugins/appsteer/admin_protocol.h"

namespace {

TEST(AdminHeaders, ControlHeadersUnpack) {
  struct Case {
    const char* header;
    int rc;
    int opcode;
    int cflag;
    int payload;
  } cases[] = {
      {"00000000", 0, 0, 0, 0},   {"04010003", 0, 4, 1, 3},
      {"05000003", 0, 5, 0, 0},  // no payload bit: the length is not read
      {"09010511", 0, 9, 1, 511}, {"10000000", -3, 0, 0, 0},
      {"0000000", -2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    VTAControlHeader p{-1, -1, -1};
    int length = static_cast<int>(std::string(c.header).size());
    EXPECT_EQ(unpackVTACtrlPktHeader(c.header, length, &p), c.rc) << c.header;
    if (c.rc == 0) {
      EXPECT_EQ(p.opcode, c.opcode) << c.header;
      EXPECT_EQ(p.cflag, c.cflag) << c.header;
      EXPECT_EQ(p.payloadLength, c.payload) << c.header;
    }
  }
  EXPECT_EQ(unpackVTACtrlPktHeader("00000000", 8, nullptr), -1);
  // Characters are not checked: each adds its value minus "0".
  EXPECT_EQ(vtaDecimalValue("0:", 2), 10);
}

TEST(AdminHeaders, ResponseHeadersPack) {
  char b[9] = "";
  EXPECT_EQ(packVTARespPktHeader(b, 8, 0, 0, 29), 0);
  EXPECT_STREQ(b, "00000029");
  EXPECT_EQ(packVTARespPktHeader(b, 8, 1, 12, 123456), 0);
  EXPECT_STREQ(b, "01123456");  // a value wider than its field keeps its lowest digits
  EXPECT_EQ(packVTARespPktHeader(b, 7, 0, 0, 0), -2);
  EXPECT_EQ(packVTARespPktHeader(b, 8, 0, -1, 0), -2);
  EXPECT_EQ(packVTARespPktHeader(nullptr, 8, 0, 0, 0), -1);
}

}  // namespace
