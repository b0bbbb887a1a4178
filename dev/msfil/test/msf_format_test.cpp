// Stored formats: our files against independently built golden files.
#include "msf_test_util.h"

namespace {

class MsfFormat : public MsfDrive {};

TEST_F(MsfFormat, GoldenFiles) {
    EXPECT_EQ(get("folders"), readFixture("root_new.bin"));
    ASSERT_EQ(msfInit(), 0);
    EXPECT_TRUE(hostExists("deverud"));
    FolderId id = 0;
    ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &id), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(get("folders"), readFixture("root_one.bin"));
    EXPECT_EQ(get("00000001.fdr/index"), readFixture("index_new.bin"));

    // A message with one value of each plain type, attributes in this order.
    MsfMessage m;
    m.folder = id;
    m.uid = 1;
    m.flags = kMsfMsgNeverStored;
    AttrValue v;
    valSetLong(&v, 42); msfMsgSet(&m, 1, v);
    valSetBool(&v, true); msfMsgSet(&m, 20, v);
    valSetTime(&v, kValDateTime, 0x12345678); msfMsgSet(&m, 18, v);
    v = AttrValue{}; v.type = kValAttrRef; v.payload[0] = 7; msfMsgSet(&m, 30, v);
    valSetText(&v, PText("Hi").b); msfMsgSet(&m, 50, v);
    ASSERT_EQ(valSetLongText(&v, "abc", 3), 0); msfMsgSet(&m, 51, v);
    ASSERT_EQ(valSetLongText(&v, "\x01\x02", 2, kValRaw), 0); msfMsgSet(&m, 52, v);
    valSetText(&v, PText("x").b, kValText2); msfMsgSet(&m, 56, v);
    valSetText(&v, PText("a@b").b, kValAddress); msfMsgSet(&m, 57, v);
    valSetEmpty(&v); msfMsgSet(&m, 53, v);
    valSetTime(&v, kValDate, 0x30000000); msfMsgSet(&m, 54, v);
    valSetTime(&v, kValTime, 3600); msfMsgSet(&m, 55, v);
    ASSERT_EQ(msfWriteMessage(&m), 0);
    EXPECT_EQ(get("00000001.fdr/00000001"), readFixture("mesg_types.bin"));

    // Read back: every value as written.
    MsfMessage r;
    r.folder = id;
    r.uid = 1;
    ASSERT_EQ(msfReadMessage(&r), 0);
    ASSERT_EQ(r.attrs.size(), 12u);
    EXPECT_EQ(valLongOf(msfMsgFind(r, 1)->value), 42);
    EXPECT_EQ(msfMsgFind(r, 50)->value.payload[1], 'H');
    EXPECT_EQ(valBytesOf(msfMsgFind(r, 51)->value), std::vector<uint8_t>({'a', 'b', 'c'}));
}

TEST_F(MsfFormat, IdTexts) {
    struct Case { uint32_t id; const char* hex; const char* text; } cases[] = {
        {42, "0000002a", "2A"}, {255, "000000ff", "FF"}, {0xFFFFFFFFu, "ffffffff", "FFFFFFFF"}, {1, "00000001", "1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(msfHexId(c.id), c.hex);
        EXPECT_EQ(msfMsgIdToText(c.id), c.text);
        uint32_t back = 0;
        EXPECT_EQ(msfTextToMsgId(c.text, &back), 0);
        EXPECT_EQ(back, c.id);
    }
    uint32_t u = 0;
    msfTextToMsgId("ff", &u);
    EXPECT_EQ(u, 255u);
    std::string p;
    EXPECT_EQ(msfSideFilePath(42, 42, 3, &p), 0);
    EXPECT_EQ(p, "T:\\0000002a.fdr\\0000002a.003");
    EXPECT_EQ(msfSideFilePath(42, 42, 1000, &p), kMsfBadArgument);
}

TEST_F(MsfFormat, BadRootFiles) {
    struct Case { std::string bytes; StatusCode want; } cases[] = {
        {"", kMsfBadRoot},
        {std::string("\x07\x00ROOT\0\0\0\0\x12\0\0\0\1\0\0\0", 18), kMsfWrongType},
        {std::string("\x06\x00RXXT\0\0\0\0\x12\0\0\0\1\0\0\0", 18), kMsfBadRoot},
        // One record announced, none there.
        {std::string("\x06\x00ROOT\1\0\0\0\x12\0\0\0\1\0\0\0", 18), kMsfBadRoot},
    };
    for (const auto& c : cases) {
        put("folders", c.bytes);
        EXPECT_EQ(msfInit(), c.want);
        EXPECT_FALSE(msfIsOpen());
        EXPECT_FALSE(hostExists("deverud"));
        EXPECT_EQ(get("folders"), c.bytes);  // nothing lost
    }
}

}  // namespace
