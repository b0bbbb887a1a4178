// Stored formats: our files against independently built golden files.
#include "msf_test_util.h"
#include "xfer.h"

namespace {

// The fixture does not open the store, so tests can look at the root file or replace it before
// they call msfInit.
class MsfFormat : public MsfDrive {};

TEST_F(MsfFormat, GoldenFiles) {
    // Compared before msfInit runs: the root file comes from the base class and must already have
    // the form of a store without folders.
    EXPECT_EQ(get("folders"), readFixture("root_new.bin"));
    ASSERT_EQ(msfInit(), 0);
    // This file exists while the store is open; BadRootFiles checks that a refused msfInit leaves
    // none.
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
    // This type is filled by hand: a fresh value, its type, and 7 in the first payload byte.
    // Starting from AttrValue{} keeps bytes of the previous value out of the file, which is
    // compared as a whole.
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
    // Twelve attributes were set, each under its own number, and reading must neither drop nor
    // merge one.
    ASSERT_EQ(r.attrs.size(), 12u);
    EXPECT_EQ(valLongOf(msfMsgFind(r, 1)->value), 42);
    // Short text keeps its length in payload[0], so the first character of "Hi" is in payload[1].
    EXPECT_EQ(msfMsgFind(r, 50)->value.payload[1], 'H');
    EXPECT_EQ(valBytesOf(msfMsgFind(r, 51)->value), std::vector<uint8_t>({'a', 'b', 'c'}));
}

TEST_F(MsfFormat, GoldenListsPartsAndRecords) {
    ASSERT_EQ(msfInit(), 0);
    FolderId id = 0;
    ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &id), 0);
    MsfMessage m;
    m.folder = id;
    m.uid = 1;
    m.flags = kMsfMsgNeverStored;
    AttrValue v;
    ListHandle longs = nullptr, texts = nullptr;
    ASSERT_EQ(lstCreate(kValLong, 0, 0, &longs), 0);
    uint8_t n[4];
    lePutU32(n, 7);
    ASSERT_EQ(lstInsert(longs, -1, n, 4), 0);
    lePutU32(n, 0xFFFFFFFFu);
    ASSERT_EQ(lstInsert(longs, -1, n, 4), 0);
    valSetList(&v, longs); msfMsgSet(&m, 60, v);
    ASSERT_EQ(lstCreate(kValText, kLstVariable, 0, &texts), 0);
    ASSERT_EQ(lstInsertPStr(texts, -1, PText("a").b), 0);
    ASSERT_EQ(lstInsertPStr(texts, -1, PText("bc").b), 0);
    valSetList(&v, texts); msfMsgSet(&m, 61, v);
    ASSERT_EQ(valSetLongText(&v, "xyz", 3), 0);
    // Converts the long text in place, so v carries the multi-text type when it is set as
    // attribute 62.
    ASSERT_EQ(valToMultiText(&v), 0);
    msfMsgSet(&m, 62, v);
    decimal::DecimalNumber d;
    d.places = 2;
    d.mantissa[0] = 12345;
    valSetDecimal(&v, d); msfMsgSet(&m, 63, v);
    v = AttrValue{};
    v.type = kValRecord18;
    // The fields are written at offsets 0, 8, 26 and 28. Bytes 4 to 7 and 12 to 25 are not touched
    // and keep what AttrValue{} gave them.
    lePutU32(v.payload.data(), 0x11111111u);
    lePutU32(v.payload.data() + 8, 0x22222222u);
    lePutU16(v.payload.data() + 26, 0x3333);
    lePutU32(v.payload.data() + 28, 0x44444444u);
    msfMsgSet(&m, 64, v);
    v = AttrValue{}; v.type = kValFolderRef; msfMsgSet(&m, 65, v);
    v = AttrValue{}; v.type = kValMessageRef; msfMsgSet(&m, 66, v);
    ASSERT_EQ(msfWriteMessage(&m), 0);
    EXPECT_EQ(get("00000001.fdr/00000001"), readFixture("mesg_lists.bin"));

    MsfMessage r;
    r.folder = id;
    r.uid = 1;
    ASSERT_EQ(msfReadMessage(&r), 0);
    ASSERT_EQ(r.attrs.size(), 7u);
    // attribute, type read back, element count of a list
    struct Case { uint16_t attr; uint16_t type; uint16_t count; } cases[] = {
        {60, kValListBit | kValLong, 2}, {61, kValListBit | kValText, 2}, {62, kValMultiText, 0},
        {63, kValDecimal, 0}, {64, kValRecord18, 0}, {65, kValFolderRef, 0}, {66, kValMessageRef, 0}};
    for (const auto& c : cases) {
        const MsfAttrEntry* a = msfMsgFind(r, c.attr);
        ASSERT_NE(a, nullptr) << c.attr;
        EXPECT_EQ(a->value.type, c.type) << c.attr;
        // For a list type the payload holds a handle, so the elements are counted through it. The
        // other rows have a count of 0, which is not looked at.
        if (c.type & kValListBit) {
            uint16_t count = 0;
            lstCount(valGetHandle(a->value.payload.data()), &count);
            EXPECT_EQ(count, c.count) << c.attr;
        }
    }
    EXPECT_EQ(valBytesOf(msfMsgFind(r, 62)->value), std::vector<uint8_t>({'x', 'y', 'z'}));
    EXPECT_EQ(valDecimalOf(msfMsgFind(r, 63)->value).mantissa[0], 12345);
    EXPECT_EQ(leGetU32(msfMsgFind(r, 64)->value.payload.data() + 28), 0x44444444u);
}

TEST_F(MsfFormat, IdTexts) {
    // One id has two spellings: eight lower-case digits for file and directory names, and upper
    // case without leading zeros for display. 42 is 2 * 16 + 10, hence 0000002a and 2A. The
    // display form must convert back to the same number.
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
    // Reading accepts lower case too: "ff" is 15 * 16 + 15 = 255.
    msfTextToMsgId("ff", &u);
    EXPECT_EQ(u, 255u);
    std::string p;
    EXPECT_EQ(msfSideFilePath(42, 42, 3, &p), 0);
    EXPECT_EQ(p, "T:\\0000002a.fdr\\0000002a.003");
    // The extension has three decimal digits, 3 giving .003, so 1000 does not fit and is refused.
    EXPECT_EQ(msfSideFilePath(42, 42, 1000, &p), kMsfBadArgument);
}

TEST_F(MsfFormat, BadRootFiles) {
    // The lengths are given explicitly because the bytes contain zeros, at which a string built
    // from a plain literal would end.
    struct Case { std::string bytes; StatusCode want; } cases[] = {
        {"", kMsfBadRoot},
        {std::string("\x07\x00ROOT\0\0\0\0\x12\0\0\0\1\0\0\0", 18), kMsfWrongType},
        {std::string("\x06\x00RXXT\0\0\0\0\x12\0\0\0\1\0\0\0", 18), kMsfBadRoot},
        // One record announced, none there.
        {std::string("\x06\x00ROOT\1\0\0\0\x12\0\0\0\1\0\0\0", 18), kMsfBadRoot},
    };
    for (const auto& c : cases) {
        put("folders", c.bytes);
        // A refused msfInit leaves the store closed, so the loop can put the next file in place
        // without calling msfTerm.
        EXPECT_EQ(msfInit(), c.want);
        EXPECT_FALSE(msfIsOpen());
        EXPECT_FALSE(hostExists("deverud"));
        EXPECT_EQ(get("folders"), c.bytes);  // nothing lost
    }
}

}  // namespace
