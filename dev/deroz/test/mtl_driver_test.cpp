// The driver interface: session-level statuses, the options record and the
// forwarders with and without a driver.
#include "mtl_test_util.h"

namespace {

class MtlDriver : public MtlValues {};

TEST_F(MtlDriver, StatusClasses) {
  const StatusCode session[] = {1218, 1214, 1217, 1223, 1224, 1225, 1195, 1150, 1025, 1123, 1169, 12, 28,
                                80,   1254, 1278, 1279, 1298, 1299, 1050, 3341, 3342, 1160, 1416, 1417, 3374};
  for (StatusCode s : session) {
    EXPECT_TRUE(mtlIsSessionStatus(s)) << s;
    EXPECT_FALSE(mtlIsMessageError(s)) << s;
  }
  for (StatusCode s : {StatusCode(1), StatusCode(22), StatusCode(82), StatusCode(1300), StatusCode(3347)})
    EXPECT_TRUE(mtlIsMessageError(s)) << s;
  EXPECT_FALSE(mtlIsMessageError(0));
}

TEST_F(MtlDriver, OptionsRecordLayout) {
  TransportOptions o;
  o.f11 = 0x1234;
  uint8_t b[kMtlOptionsSize];
  mtlOptionsToBytes(o, b);
  const uint8_t expected[kMtlOptionsSize] = {0xE7, 0x03, 80, 0, 3, 2, 0, 9, 0, 63, 0,
                                             0,    0x80, 0,  0, 0, 0, 0x34, 0x12, 1, 0xE8, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(b, b + kMtlOptionsSize), std::vector<uint8_t>(expected, expected + kMtlOptionsSize));
  TransportOptions back;
  back.f1 = 0;
  mtlOptionsFromBytes(b, &back);
  uint8_t again[kMtlOptionsSize];
  mtlOptionsToBytes(back, again);
  EXPECT_EQ(std::vector<uint8_t>(again, again + kMtlOptionsSize), std::vector<uint8_t>(b, b + kMtlOptionsSize));
}

StatusCode scriptedSetup() { return 1218; }
StatusCode scriptedNetLoaded() { return 0; }
uint16_t scriptedKind() { return 2; }
StatusCode scriptedUser(PStrByte* out) {
  if (out) {
    out[0] = 3;
    std::memcpy(out + 1, "BOB", 3);
  }
  return 0;
}
bool scriptedEnvelope(uint16_t attr, uint8_t) { return attr == 77; }

TEST_F(MtlDriver, ForwardersWithAndWithoutADriver) {
  PStrByte name[256] = {};
  uint32_t when = 0;
  EXPECT_EQ(mtlInit(), 0);
  EXPECT_NE(mtlNetLoaded(), 0);
  EXPECT_EQ(mtlGetPlatformCode(), 0);
  EXPECT_EQ(mtlGetUser(name), kMtlNotFound);
  EXPECT_EQ(mtlGetUserIfReady(name), 0);
  EXPECT_EQ(name[0], 0);
  EXPECT_NE(mtlGetNetworkTime(&when), 0);
  EXPECT_FALSE(mtlNewMailHook(2));
  EXPECT_EQ(mtlTermHook(), 0);
  EXPECT_TRUE(mtlIsEnvelopeAttr(9, 1));
  EXPECT_TRUE(mtlIsEnvelopeAttr(36, 0));
  EXPECT_FALSE(mtlIsEnvelopeAttr(8, 0));
  TransportOptions o;
  EXPECT_EQ(mtlGetDefaultOptions(&o), 0);
  EXPECT_EQ(o.lineBreakStyle, 2);

  TransportDriver d{};
  d.mtd_mta_setup = scriptedSetup;
  d.mtd_mtl_net_loaded = scriptedNetLoaded;
  d.pkoDriverKind = scriptedKind;
  d.mtd_mtl_getuser = scriptedUser;
  d.pkoxmitIsEnvelopeAttrHook = scriptedEnvelope;
  mtlSetDriver(&d);
  EXPECT_EQ(mtlInit(), 1218);
  EXPECT_EQ(mtlNetLoaded(), 0);
  EXPECT_EQ(mtlGetPlatformCode(), 2);
  EXPECT_EQ(mtlGetUser(name), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "BOB");
  EXPECT_TRUE(mtlIsEnvelopeAttr(77, 1));
  EXPECT_FALSE(mtlIsEnvelopeAttr(9, 1));
  EXPECT_EQ(mtlTerm(), 0);
}

}  // namespace
