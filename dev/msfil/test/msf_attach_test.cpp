// Attachments: side files shift on add and remove, names match by file
// name, object numbers are reused, received messages name no local files.
#include "msf_test_util.h"

namespace {

class MsfAttach : public MsfDrive {
  protected:
    FolderId folder = 0;
    MsfMessage m;
    void SetUp() override {
        MsfDrive::SetUp();
        ASSERT_EQ(msfInit(), 0);
        ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &folder), 0);
        m.folder = folder;
        ASSERT_EQ(msfNewMessageId(folder, &m.uid), 0);
        m.flags = kMsfMsgNeverStored;
    }
    void TearDown() override {
        msfMsgClear(&m);
        MsfDrive::TearDown();
    }
    std::string sideFile(uint16_t n) {
        char b[8];
        std::snprintf(b, sizeof b, ".%03u", n);
        return msgFile(folder, m.uid) + b;
    }
    void add(const std::string& name, const std::string& data) {
        put("src.bin", data);
        StreamHandle s = 0;
        ASSERT_EQ(fstrOpen("T:\\src.bin", "r", "r", &s), 0);
        EXPECT_EQ(msfAddAttachment(&m, PText(name).b, 3, &s), 0);
        fstrClose(&s);
    }
    std::vector<std::string> names() {
        std::vector<MsfAttachRecord> rs;
        EXPECT_EQ(msfListAttachments(&m, &rs), 0);
        std::vector<std::string> out;
        for (auto& r : rs) out.emplace_back(reinterpret_cast<char*>(r.name + 1), r.name[0]);
        return out;
    }
};

StatusCode collect(const uint8_t* b, uint16_t n, void* state) {
    auto* v = static_cast<std::vector<uint16_t>*>(state);
    v->push_back(n);
    (void)b;
    return 0;
}

TEST_F(MsfAttach, SideFilesShiftOnAddAndRemove) {
    add("A.TXT", "first");
    add("B.TXT", "second");
    add("C.TXT", "third");
    EXPECT_EQ(names(), (std::vector<std::string>{"C.TXT", "B.TXT", "A.TXT"}));
    EXPECT_EQ(get(sideFile(0)), "third");
    EXPECT_EQ(get(sideFile(1)), "second");
    EXPECT_EQ(get(sideFile(2)), "first");
    MsfAttachRecord r;
    uint16_t i = 9;
    ASSERT_EQ(msfGetAttachmentRecord(&m, PText("C:\\ANY\\B.TXT").b, &i, &r), 0);  // by file name
    EXPECT_EQ(i, 1);
    EXPECT_EQ(r.size, 6u);
    ASSERT_EQ(msfRemoveAttachment(&m, PText("C.TXT").b), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"B.TXT", "A.TXT"}));
    EXPECT_EQ(get(sideFile(0)), "second");
    EXPECT_EQ(get(sideFile(1)), "first");
    EXPECT_FALSE(hostExists(sideFile(2)));
    EXPECT_EQ(msfRemoveAttachment(&m, PText("NONE").b), kStatusNotFound);

    // The records and names travel with the message file.
    ASSERT_EQ(msfWriteMessage(&m), 0);
    MsfMessage back;
    back.folder = folder;
    back.uid = m.uid;
    ASSERT_EQ(msfReadMessage(&back), 0);
    std::vector<MsfAttachRecord> rs;
    ASSERT_EQ(msfListAttachments(&back, &rs), 0);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].name[1], 'A');
}

TEST_F(MsfAttach, FailedAddLeavesFilesAndLists) {
    add("A.TXT", "first");
    add("B.TXT", "second");
    // Every write fails: the new data cannot be stored.
    dos::TestFaults f;
    f.diskFull = true;
    put("src.bin", "third");
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\src.bin", "r", "r", &s), 0);
    dos::setTestFaults(f);
    EXPECT_NE(msfAddAttachment(&m, PText("C.TXT").b, 3, &s), 0);
    dos::setTestFaults(dos::TestFaults{});
    fstrClose(&s);
    EXPECT_EQ(names(), (std::vector<std::string>{"B.TXT", "A.TXT"}));
    EXPECT_EQ(get(sideFile(0)), "second");
    EXPECT_EQ(get(sideFile(1)), "first");
    EXPECT_FALSE(hostExists(sideFile(2)));
}

TEST_F(MsfAttach, ReadInChunks) {
    add("BIG.BIN", std::string(2048, 'z'));
    std::vector<uint16_t> chunks;
    uint32_t size = 0;
    ASSERT_EQ(msfReadAttachment(&m, PText("BIG.BIN").b, collect, &chunks, &size), 0);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(chunks, (std::vector<uint16_t>{1024, 1024, 0}));
}

TEST_F(MsfAttach, ReceivedMessagesNameNoLocalFiles) {
    put("secret.txt", "x");
    struct Case { const char* name; StatusCode want; } cases[] = {
        {"T:\\secret.txt", kMsfRefused}, {"..\\secret.txt", kMsfRefused}, {"\\secret.txt", kMsfRefused},
        {"a/b", kMsfRefused}, {"secret.txt", kMsfNoSideFile}, {"..", kMsfRefused}};
    for (const auto& c : cases) {
        std::vector<uint16_t> chunks;
        EXPECT_EQ(msfReadAttachment(&m, PText(c.name).b, collect, &chunks, nullptr), c.want) << c.name;
        EXPECT_TRUE(chunks.empty());
    }
    // A message the local user composes may take a file from its path.
    msfSetIsLocalHook([](const MsfMessage*) { return true; });
    std::vector<uint16_t> chunks;
    EXPECT_EQ(msfReadAttachment(&m, PText("T:\\secret.txt").b, collect, &chunks, nullptr), 0);
    EXPECT_EQ(chunks, (std::vector<uint16_t>{1}));
    msfSetIsLocalHook(nullptr);
}

TEST_F(MsfAttach, ObjectNumbersReused) {
    uint16_t n = 0;
    StreamHandle s = 0;
    ASSERT_EQ(msfCreateObject(&m, &n, &s), 0);
    EXPECT_EQ(n, 200);
    uint32_t w = 0;
    ASSERT_EQ(msfWriteObject(&s, reinterpret_cast<const uint8_t*>("obj"), 3, &w), 0);
    fstrClose(&s);
    EXPECT_EQ(valLongOf(msfMsgFind(m, kMsfAttrObjectTop)->value), 200);
    ASSERT_EQ(msfCreateObject(&m, &n, &s), 0);
    EXPECT_EQ(n, 201);
    fstrClose(&s);
    ASSERT_EQ(msfDeleteObject(&m, 200), 0);
    ASSERT_EQ(msfCreateObject(&m, &n, &s), 0);
    EXPECT_EQ(n, 200);
    fstrClose(&s);
    bool exists = false;
    msfObjectExists(&m, 201, &exists);
    EXPECT_TRUE(exists);
    ASSERT_EQ(msfOpenObject(&m, 201, false, &s), 0);
    uint8_t buf[8];
    uint32_t got = 0;
    EXPECT_EQ(msfReadObject(&s, buf, 8, &got), 0);
    EXPECT_EQ(got, 0u);
    fstrClose(&s);
}

}  // namespace
