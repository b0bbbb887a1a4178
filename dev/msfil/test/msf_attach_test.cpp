// Attachments: side files shift on add and remove, names match by file
// name, object numbers are reused, received messages name no local files.
#include "msf_test_util.h"

namespace {

// Each test starts with one folder and an empty message that has an id but has not been written
// yet. The helpers compare the attachment records with the files beside the message.
class MsfAttach : public MsfDrive {
  protected:
    FolderId folder = 0;
    MsfMessage m;
    void SetUp() override {
        // The base is set up before msfInit, and taken down after the message has been cleared.
        MsfDrive::SetUp();
        ASSERT_EQ(msfInit(), 0);
        ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &folder), 0);
        m.folder = folder;
        // The id is needed even for an unsaved message, because the names of its side files are
        // built from it.
        ASSERT_EQ(msfNewMessageId(folder, &m.uid), 0);
        m.flags = kMsfMsgNeverStored;
    }
    void TearDown() override {
        msfMsgClear(&m);
        MsfDrive::TearDown();
    }
    std::string sideFile(uint16_t n) {
        char b[8];
        // Three digits with leading zeros: attachment 0 has the ending .000, attachment 12 has
        // .012.
        std::snprintf(b, sizeof b, ".%03u", n);
        return msgFile(folder, m.uid) + b;
    }
    // Writes the data to src.bin and adds it with kind 3, record and data together. Every call
    // overwrites src.bin, so afterwards it holds the data added last.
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
        // Record names carry their length in byte 0 and the text from byte 1.
        for (auto& r : rs) out.emplace_back(reinterpret_cast<char*>(r.name + 1), r.name[0]);
        return out;
    }
};

// Keeps just the length of each chunk, so a test can check how the data was divided, including a
// closing chunk of 0.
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
    // A new attachment takes index 0 and pushes the others up, so the list reads newest first and
    // the file numbers follow it.
    EXPECT_EQ(names(), (std::vector<std::string>{"C.TXT", "B.TXT", "A.TXT"}));
    EXPECT_EQ(get(sideFile(0)), "third");
    EXPECT_EQ(get(sideFile(1)), "second");
    EXPECT_EQ(get(sideFile(2)), "first");
    MsfAttachRecord r;
    // Starts at a value that is not the answer, so the check below shows that the call wrote it.
    uint16_t i = 9;
    ASSERT_EQ(msfGetAttachmentRecord(&m, PText("C:\\ANY\\B.TXT").b, &i, &r), 0);  // by file name
    EXPECT_EQ(i, 1);
    EXPECT_EQ(r.size, 6u);
    // Removing index 0 moves both remaining files down by one, which leaves no file with number 2.
    ASSERT_EQ(msfRemoveAttachment(&m, PText("C.TXT").b), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"B.TXT", "A.TXT"}));
    EXPECT_EQ(get(sideFile(0)), "second");
    EXPECT_EQ(get(sideFile(1)), "first");
    EXPECT_FALSE(hostExists(sideFile(2)));
    EXPECT_EQ(msfRemoveAttachment(&m, PText("NONE").b), kStatusNotFound);

    // The records and names travel with the message file.
    ASSERT_EQ(msfWriteMessage(&m), 0);
    // A separate message object with the same id, so what it lists can only have come from the
    // file.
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
    // The source file is written before the fault is switched on, since it needs the disk as well.
    put("src.bin", "third");
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\src.bin", "r", "r", &s), 0);
    dos::setTestFaults(f);
    EXPECT_NE(msfAddAttachment(&m, PText("C.TXT").b, 3, &s), 0);
    dos::setTestFaults(dos::TestFaults{});
    fstrClose(&s);
    // An add at the front has to shift the existing files. After the failure they must be back
    // under their old numbers, with no third file left over.
    EXPECT_EQ(names(), (std::vector<std::string>{"B.TXT", "A.TXT"}));
    EXPECT_EQ(get(sideFile(0)), "second");
    EXPECT_EQ(get(sideFile(1)), "first");
    EXPECT_FALSE(hostExists(sideFile(2)));
}

TEST_F(MsfAttach, NewNameListTakesTheDefinedType) {
    // type source, status of the add, type of attribute 9 afterwards
    using Source = MsfAttrTypeSource;
    Source addresses = [](uint16_t, uint16_t* t) -> StatusCode {
        *t = kValListBit | kValAddress;
        return 0;
    };
    Source failing = [](uint16_t, uint16_t*) -> StatusCode { return 1570; };
    // The rows run on the same message. The second finds the text list left by the first and
    // expects it as an address list; the third fails and must leave that type in place.
    struct Case { Source source; StatusCode want; uint16_t type; } cases[] = {
        {nullptr, 0, kValListBit | kValText},
        {addresses, 0, kValListBit | kValAddress},
        {failing, 1570, kValListBit | kValAddress},  // nothing changed
    };
    // Counts successful adds only, going 1, 2, 2 over the three rows. It also serves as the first
    // side file number that must not exist.
    int added = 0;
    for (const auto& c : cases) {
        msfSetAttrTypeSource(c.source);
        put("src.bin", "data");
        StreamHandle s = 0;
        ASSERT_EQ(fstrOpen("T:\\src.bin", "r", "r", &s), 0);
        EXPECT_EQ(msfAddAttachment(&m, PText("N" + std::to_string(added) + ".TXT").b, 3, &s), c.want);
        fstrClose(&s);
        if (c.want == 0) ++added;
        const MsfAttrEntry* a = msfMsgFind(m, kMsfAttrAttachNames);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value.type, c.type);
        EXPECT_EQ(names().size(), size_t(added));
        EXPECT_FALSE(hostExists(sideFile(uint16_t(added))));
    }
    // The type source is shared by all tests, so it is put back.
    msfSetAttrTypeSource(nullptr);
}

TEST_F(MsfAttach, DataForARecordAddedBefore) {
    add("A.TXT", "first");
    // Kind 1: the record alone, size 0, existing data moves up.
    ASSERT_EQ(msfAddAttachment(&m, PText("B.TXT").b, 1, nullptr), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"B.TXT", "A.TXT"}));
    EXPECT_EQ(get(sideFile(1)), "first");
    // The record at index 0 has no file yet, while the older data has already made room for it at
    // number 1.
    EXPECT_FALSE(hostExists(sideFile(0)));
    put("src.bin", "the data of B");
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\src.bin", "r", "r", &s), 0);
    // Kind 2 for a name without a record stores nothing.
    EXPECT_EQ(msfAddAttachment(&m, PText("C.TXT").b, 2, &s), kStatusNotFound);
    EXPECT_FALSE(hostExists(sideFile(0)));
    // The stream refused in the call before is used again here and must still deliver all its
    // data.
    ASSERT_EQ(msfAddAttachment(&m, PText("B.TXT").b, 2, &s), 0);
    fstrClose(&s);
    EXPECT_EQ(get(sideFile(0)), "the data of B");
    EXPECT_EQ(get(sideFile(1)), "first");
    uint32_t size = 0;
    ASSERT_EQ(msfGetAttachmentSize(&m, PText("B.TXT").b, &size), 0);
    // The size of the record, 0 until now, follows the 13 bytes just stored.
    EXPECT_EQ(size, 13u);
    EXPECT_TRUE(m.flags & kMsfMsgChanged);
    EXPECT_EQ(msfAddAttachment(&m, PText("D.TXT").b, 4, &s), kMsfBadArgument);
}

TEST_F(MsfAttach, ReadInChunks) {
    add("BIG.BIN", std::string(2048, 'z'));
    std::vector<uint16_t> chunks;
    uint32_t size = 0;
    ASSERT_EQ(msfReadAttachment(&m, PText("BIG.BIN").b, collect, &chunks, &size), 0);
    EXPECT_EQ(size, 2048u);
    // 2048 bytes give two full chunks of 1024. Because the last one was full, a further call with
    // length 0 marks the end.
    EXPECT_EQ(chunks, (std::vector<uint16_t>{1024, 1024, 0}));
}

TEST_F(MsfAttach, ReceivedMessagesNameNoLocalFiles) {
    put("secret.txt", "x");
    // Names with a drive, a parent step, a leading backslash or a slash are refused. A bare name
    // is allowed but looked for among the side files only, so the existing secret.txt is not
    // found.
    struct Case { const char* name; StatusCode want; } cases[] = {
        {"T:\\secret.txt", kMsfRefused}, {"..\\secret.txt", kMsfRefused}, {"\\secret.txt", kMsfRefused},
        {"a/b", kMsfRefused}, {"secret.txt", kMsfNoSideFile}, {"..", kMsfRefused}};
    for (const auto& c : cases) {
        std::vector<uint16_t> chunks;
        EXPECT_EQ(msfReadAttachment(&m, PText(c.name).b, collect, &chunks, nullptr), c.want) << c.name;
        // The refusal has to come before any data reaches the callback.
        EXPECT_TRUE(chunks.empty());
    }
    // A message the local user composes may take a file from its path.
    msfSetIsLocalHook([](const MsfMessage*) { return true; });
    std::vector<uint16_t> chunks;
    EXPECT_EQ(msfReadAttachment(&m, PText("T:\\secret.txt").b, collect, &chunks, nullptr), 0);
    // One byte is less than a full chunk, so it ends the data by itself and no closing chunk of 0
    // follows.
    EXPECT_EQ(chunks, (std::vector<uint16_t>{1}));
    // The hook is shared state; left in place it would make later tests treat their messages as
    // local.
    msfSetIsLocalHook(nullptr);
}

TEST_F(MsfAttach, ObjectNumbersReused) {
    uint16_t n = 0;
    StreamHandle s = 0;
    ASSERT_EQ(msfCreateObject(&m, &n, &s), 0);
    // Object numbers start at 200, apart from the attachment numbers that count from 0.
    EXPECT_EQ(n, 200);
    uint32_t w = 0;
    ASSERT_EQ(msfWriteObject(&s, reinterpret_cast<const uint8_t*>("obj"), 3, &w), 0);
    fstrClose(&s);
    EXPECT_EQ(valLongOf(msfMsgFind(m, kMsfAttrObjectTop)->value), 200);
    ASSERT_EQ(msfCreateObject(&m, &n, &s), 0);
    EXPECT_EQ(n, 201);
    fstrClose(&s);
    // Leaves a gap below 201. The next object must fill it and take 200 again rather than 202.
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
    // Object 201 was created but never written, so reading it succeeds with 0 bytes.
    EXPECT_EQ(got, 0u);
    fstrClose(&s);
}

TEST_F(MsfAttach, InfoSizeTimeAndOpen) {
    add("A.TXT", "first");
    add("B.TXT", "second!");
    // 400 days after the start of 1980, a date that cannot be confused with the time of the test
    // run.
    const uint32_t when = kTm1980 + 86400u * 400;
    // The directory part does not matter: the record is found by the file name A.TXT.
    ASSERT_EQ(msfSetAttachmentInfo(&m, PText("C:\\X\\A.TXT").b, when), 0);
    // name, status of size, size, time, status of open, data
    struct Case { const char* name; StatusCode size; uint32_t bytes; uint32_t time; StatusCode open; const char* data; } cases[] = {
        {"A.TXT", 0, 5, when, 0, "first"},
        {"B.TXT", 0, 7, 0xFFFFFFFFu, 0, "second!"},
        {"NONE.TXT", kMsfNoSideFile, 0, 0, kStatusNotFound, nullptr},
        {"T:\\src.bin", kMsfRefused, 0, 0, kStatusNotFound, nullptr},
        {"..\\src.bin", kMsfRefused, 0, 0, kStatusNotFound, nullptr},
    };
    for (const auto& c : cases) {
        // Both start at 99, so the zeros expected for the failing rows must really have been
        // written.
        uint32_t size = 99, time = 99;
        EXPECT_EQ(msfGetAttachmentSize(&m, PText(c.name).b, &size), c.size) << c.name;
        EXPECT_EQ(size, c.bytes) << c.name;
        // Asking for the time succeeds even for missing or refused names, which then give time 0.
        EXPECT_EQ(msfGetAttachmentTime(&m, PText(c.name).b, &time), 0) << c.name;
        if (c.time != 0xFFFFFFFFu) {
            EXPECT_EQ(time, c.time) << c.name;
        }
        StreamHandle s = 0;
        EXPECT_EQ(msfOpenAttachment(&m, PText(c.name).b, &s), c.open) << c.name;
        if (c.open == 0) {
            char buf[32] = {};
            uint16_t got = 0;
            EXPECT_EQ(fstrRead(&s, buf, sizeof buf, &got), 0);
            EXPECT_EQ(std::string(buf, got), c.data);
            EXPECT_EQ(msfCloseAttachment(&s), 0);
        }
    }
    EXPECT_EQ(msfSetAttachmentInfo(&m, PText("NONE.TXT").b, when), kStatusNotFound);
    // A locally composed message may name a file by its path.
    msfSetIsLocalHook([](const MsfMessage*) { return true; });
    uint32_t size = 0;
    EXPECT_EQ(msfGetAttachmentSize(&m, PText("T:\\src.bin").b, &size), 0);
    // The path leads to src.bin itself, which holds the 7 bytes of the last add, "second!".
    EXPECT_EQ(size, 7u);  // the last data added
    msfSetIsLocalHook(nullptr);
}

TEST_F(MsfAttach, SaveThroughATemporaryFile) {
    add("A.TXT", "first");
    add("B.TXT", "second");
    const uint32_t when = kTm1980 + 86400u * 400;
    ASSERT_EQ(msfSetAttachmentInfo(&m, PText("A.TXT").b, when), 0);
    ASSERT_EQ(msfSaveAttachmentByName(&m, PText("A.TXT").b, "T:\\out.txt"), 0);
    EXPECT_EQ(get("out.txt"), "first");
    TimeValue t = 0;
    ASSERT_EQ(filGetPathTime("T:\\out.txt", &t), 0);
    // The saved file carries the time from the attachment's record, not the moment of saving.
    EXPECT_EQ(t, when);
    ASSERT_EQ(msfSaveAttachment(&m, 0, "T:\\out.txt"), 0);  // index 0 of the names: the newest
    EXPECT_EQ(get("out.txt"), "second");

    // Failures leave the target as it was and no temporary file behind.
    struct Case { const char* name; int failWriteAt; bool diskFull; } cases[] = {
        {"NONE.TXT", 0, false}, {"T:\\src.bin", 0, false}, {"A.TXT", 1, false}, {"A.TXT", 0, true}};
    for (const auto& c : cases) {
        dos::TestFaults f;
        f.failWriteAt = c.failWriteAt;
        f.diskFull = c.diskFull;
        dos::setTestFaults(f);
        EXPECT_NE(msfSaveAttachmentByName(&m, PText(c.name).b, "T:\\out.txt"), 0) << c.name;
        dos::setTestFaults(dos::TestFaults{});
        // The target still holds what the save by index put there, so a failed save must not have
        // opened it for writing.
        EXPECT_EQ(get("out.txt"), "second") << c.name;
        EXPECT_FALSE(hostExists("~ATTSAVE.$$$")) << c.name;
    }
    // An index past the last name fails before a target file is created.
    EXPECT_EQ(msfSaveAttachment(&m, 5, "T:\\other.txt"), kStatusNotFound);
    EXPECT_FALSE(hostExists("other.txt"));

    // Removing an attachment takes its name out of the name list too.
    ASSERT_EQ(msfRemoveAttachment(&m, PText("B.TXT").b), 0);
    // With B.TXT gone from the names, index 0 is now A.TXT and index 1 no longer exists.
    ASSERT_EQ(msfSaveAttachment(&m, 0, "T:\\out.txt"), 0);
    EXPECT_EQ(get("out.txt"), "first");
    EXPECT_EQ(msfSaveAttachment(&m, 1, "T:\\out.txt"), kStatusNotFound);
}

// State for produceFrom: the data to hand out and how far it has got. It must outlive the call
// that writes the attachment.
struct Source {
    std::string data;
    size_t at = 0;
    StatusCode failAfter = 0;  // a status once the data is used up
};
StatusCode produceFrom(uint8_t* buf, uint16_t size, uint16_t* count, void* state) {
    auto* s = static_cast<Source*>(state);
    size_t n = std::min<size_t>(size, s->data.size() - s->at);
    // The failure comes only after all data has been handed out, so the writer has already stored
    // something it must undo. Without a failure status, a count of 0 tells the writer that the
    // data has ended.
    if (n == 0 && s->failAfter) return s->failAfter;
    std::memcpy(buf, s->data.data() + s->at, n);
    s->at += n;
    *count = static_cast<uint16_t>(n);
    return 0;
}

TEST_F(MsfAttach, WriteAddsOrReplacesAndFailsWhole) {
    add("A.TXT", "first");
    const uint32_t when = kTm1980 + 86400u * 10;
    // name, data, producer failure, write fault, status, records after, side file 0
    struct Case { const char* name; std::string data; StatusCode failAfter; int failWriteAt; bool ok;
                  std::vector<std::string> names; const char* s0; } cases[] = {
        {"B.TXT", std::string(2500, 'b'), 0, 0, true, {"A.TXT", "B.TXT"}, "first"},
        {"A.TXT", "again", 0, 0, true, {"A.TXT", "B.TXT"}, "again"},
        {"C.TXT", "lost", 77, 0, false, {"A.TXT", "B.TXT"}, "again"},
        {"A.TXT", "lost", 0, 1, false, {"A.TXT", "B.TXT"}, "again"},
    };
    for (const auto& c : cases) {
        Source src{c.data, 0, c.failAfter};
        uint32_t size = 0;
        dos::TestFaults f;
        f.failWriteAt = c.failWriteAt;
        dos::setTestFaults(f);
        StatusCode st = msfWriteAttachment(&m, PText(c.name).b, produceFrom, &src, when, &size);
        // Faults are switched off before the checks, which read the files themselves.
        dos::setTestFaults(dos::TestFaults{});
        EXPECT_EQ(st == 0, c.ok) << c.name << " " << st;
        if (c.ok) {
            EXPECT_EQ(size, c.data.size()) << c.name;
        }
        EXPECT_EQ(names(), c.names) << c.name;
        EXPECT_EQ(get(sideFile(0)), c.s0) << c.name;
        // B.TXT stays at number 1 from the first row on, whatever the later rows do to the other
        // names.
        EXPECT_EQ(get(sideFile(1)), std::string(2500, 'b')) << c.name;
        // No file ending in .new may remain beside the message, after a success or a failure.
        EXPECT_FALSE(hostExists(msgFile(folder, m.uid) + ".new")) << c.name;
    }
    uint32_t size = 0, time = 0;
    ASSERT_EQ(msfGetAttachmentSize(&m, PText("B.TXT").b, &size), 0);
    EXPECT_EQ(size, 2500u);
    ASSERT_EQ(msfGetAttachmentTime(&m, PText("A.TXT").b, &time), 0);
    EXPECT_EQ(time, when);
    EXPECT_EQ(msfWriteAttachment(&m, nullptr, produceFrom, nullptr, 0, nullptr), kMsfBadArgument);
}

TEST_F(MsfAttach, ObjectFilesBetweenMessages) {
    // Two objects in m, 200 and 202 (201 deleted: skipped).
    for (const char* data : {"o200", "o201", "o202"}) {
        uint16_t n = 0;
        StreamHandle s = 0;
        ASSERT_EQ(msfCreateObject(&m, &n, &s), 0);
        uint32_t w = 0;
        ASSERT_EQ(msfWriteObject(&s, reinterpret_cast<const uint8_t*>(data), 4, &w), 0);
        fstrClose(&s);
    }
    ASSERT_EQ(msfDeleteObject(&m, 201), 0);
    MsfMessage t;
    t.folder = folder;
    ASSERT_EQ(msfNewMessageId(folder, &t.uid), 0);
    // Object numbers have three digits already, so they need no leading zeros.
    auto objectFile = [&](uint32_t uid, uint16_t n) { return msgFile(folder, uid) + "." + std::to_string(n); };

    // A write fault part way leaves the target without any object file.
    dos::TestFaults f;
    // Write 2 belongs to the second object file. The first has been copied by then and must be
    // removed again.
    f.failWriteAt = 2;
    dos::setTestFaults(f);
    EXPECT_NE(msfCopyObjectFiles(&m, folder, t.uid), 0);
    dos::setTestFaults(dos::TestFaults{});
    for (uint16_t n : {200, 201, 202}) EXPECT_FALSE(hostExists(objectFile(t.uid, n))) << n;

    // The same copy succeeds once the fault is gone, which shows that the failed try left nothing
    // in the way.
    ASSERT_EQ(msfCopyObjectFiles(&m, folder, t.uid), 0);
    EXPECT_EQ(get(objectFile(t.uid, 200)), "o200");
    EXPECT_FALSE(hostExists(objectFile(t.uid, 201)));
    EXPECT_EQ(get(objectFile(t.uid, 202)), "o202");
    // A second copy would overwrite: refused, nothing changed.
    EXPECT_EQ(msfCopyObjectFiles(&m, folder, t.uid), kMsfRefused);
    EXPECT_EQ(get(objectFile(m.uid, 200)), "o200");

    // Moving to a third message takes the files away from m.
    uint32_t third = 0;
    ASSERT_EQ(msfNewMessageId(folder, &third), 0);
    ASSERT_EQ(msfMoveObjectFiles(&m, folder, third), 0);
    EXPECT_EQ(get(objectFile(third, 202)), "o202");
    EXPECT_FALSE(hostExists(objectFile(m.uid, 200)));
    EXPECT_FALSE(hostExists(objectFile(m.uid, 202)));

    // One object into t: the lowest free number; a missing one or a write
    // fault leaves t's object numbers as they were.
    ASSERT_EQ(msfDeleteObject(&t, 200), 0);
    uint16_t n = 0;
    EXPECT_EQ(msfCopyObject(&t, folder, third, 201, &n), kStatusNotFound);
    // The target has object files but no top number, because copying the files alone does not
    // touch its attributes. The failed copy must not add one.
    EXPECT_EQ(msfMsgFind(t, kMsfAttrObjectTop), nullptr);
    dos::setTestFaults(f);
    f.failWriteAt = 1;
    dos::setTestFaults(f);
    EXPECT_NE(msfCopyObject(&t, folder, third, 202, &n), 0);
    dos::setTestFaults(dos::TestFaults{});
    EXPECT_EQ(msfMsgFind(t, kMsfAttrObjectTop), nullptr);
    EXPECT_FALSE(hostExists(objectFile(t.uid, 200)));
    ASSERT_EQ(msfCopyObject(&t, folder, third, 202, &n), 0);
    EXPECT_EQ(n, 200);
    // The number changes on the way: object 202 of the third message becomes object 200 here, with
    // its content unchanged.
    EXPECT_EQ(get(objectFile(t.uid, 200)), "o202");
    EXPECT_EQ(valLongOf(msfMsgFind(t, kMsfAttrObjectTop)->value), 200);
}

TEST_F(MsfAttach, AttachmentsCopiedAndMoved) {
    add("A.TXT", "first");
    add("B.TXT", "second");
    uint16_t n = 0;
    StreamHandle s = 0;
    ASSERT_EQ(msfCreateObject(&m, &n, &s), 0);
    uint32_t w = 0;
    ASSERT_EQ(msfWriteObject(&s, reinterpret_cast<const uint8_t*>("obj"), 3, &w), 0);
    fstrClose(&s);
    // Same naming as sideFile, but for any message. It also fits the object number 200.
    auto fileOf = [&](uint32_t uid, uint16_t i) {
        char b[8];
        std::snprintf(b, sizeof b, ".%03u", i);
        return msgFile(folder, uid) + b;
    };
    MsfMessage t;
    t.folder = folder;
    ASSERT_EQ(msfNewMessageId(folder, &t.uid), 0);

    // A write fault in each file in turn: nothing copied, t unchanged.  Then
    // the copy itself.
    struct Case { int failWriteAt; bool objects; bool ok; } cases[] = {
        {1, true, false}, {2, true, false}, {3, true, false}, {0, true, true}};
    for (const auto& c : cases) {
        dos::TestFaults f;
        f.failWriteAt = c.failWriteAt;
        dos::setTestFaults(f);
        StatusCode st = msfCopyAttachments(c.objects, &t, &m);
        dos::setTestFaults(dos::TestFaults{});
        EXPECT_EQ(st == 0, c.ok) << c.failWriteAt << " " << st;
        // Records and files must agree: either all of them arrived or none did.
        EXPECT_EQ(msfHasAttachments(&t), c.ok) << c.failWriteAt;
        EXPECT_EQ(hostExists(fileOf(t.uid, 0)), c.ok) << c.failWriteAt;
        EXPECT_EQ(hostExists(fileOf(t.uid, 1)), c.ok) << c.failWriteAt;
        EXPECT_EQ(hostExists(fileOf(t.uid, 200)), c.ok) << c.failWriteAt;
    }
    EXPECT_EQ(get(fileOf(t.uid, 1)), "first");
    EXPECT_EQ(valLongOf(msfMsgFind(t, kMsfAttrObjectTop)->value), 200);
    uint32_t size = 0;
    ASSERT_EQ(msfGetAttachmentSize(&t, PText("A.TXT").b, &size), 0);
    EXPECT_EQ(size, 5u);
    // Copying again would overwrite t's files: refused.
    EXPECT_EQ(msfCopyAttachments(false, &t, &m), kMsfRefused);
    EXPECT_EQ(get(fileOf(m.uid, 0)), "second");

    // Moving to a third message takes names, records and files along.
    MsfMessage u;
    u.folder = folder;
    ASSERT_EQ(msfNewMessageId(folder, &u.uid), 0);
    // A refused move must leave the source complete as well, which the next check confirms.
    EXPECT_EQ(msfMoveAttachments(&m, &t), kMsfRefused);  // t holds files already
    EXPECT_EQ(get(fileOf(m.uid, 0)), "second");
    ASSERT_EQ(msfMoveAttachments(&m, &u), 0);
    EXPECT_FALSE(hostExists(fileOf(m.uid, 0)));
    EXPECT_EQ(get(fileOf(u.uid, 0)), "second");
    EXPECT_EQ(get(fileOf(u.uid, 1)), "first");
    ASSERT_EQ(msfSaveAttachment(&u, 1, "T:\\out.txt"), 0);  // names came too
    EXPECT_EQ(get("out.txt"), "first");
    MsfMessage none;
    // A source without attachments is nothing to copy. That succeeds even though the target holds
    // files of its own.
    EXPECT_EQ(msfCopyAttachments(true, &u, &none), 0);
}

TEST_F(MsfAttach, StoreNewAttachmentsTakesInNamedFiles) {
    EXPECT_EQ(msfStoreNewAttachments(&m), 0);  // no names: nothing to do
    put("one.txt", "data one");
    put("two.txt", "data two!");
    // Replaces just the name list of the message. No records or side files are made, which is the
    // state msfStoreNewAttachments starts from.
    auto setNames = [&](std::vector<std::string> ns) {
        ListHandle l = nullptr;
        ASSERT_EQ(lstCreate(kValText, kLstVariable, 0, &l), 0);
        for (size_t i = 0; i < ns.size(); ++i) ASSERT_EQ(lstInsertPStr(l, int32_t(i), PText(ns[i]).b), 0);
        AttrValue v;
        valSetList(&v, l);
        msfMsgSet(&m, kMsfAttrAttachNames, v);
    };
    // Reads the name attribute itself, whereas names() reads the records. The two differ until the
    // files have been taken in.
    auto nameList = [&] {
        std::vector<std::string> out;
        ListHandle l = valGetHandle(msfMsgFind(m, kMsfAttrAttachNames)->value.payload.data());
        uint16_t n = 0;
        lstCount(l, &n);
        for (uint16_t i = 0; i < n; ++i) {
            uint8_t b[256] = {};
            lstGet(l, i, b);
            out.emplace_back(reinterpret_cast<char*>(b + 1), b[0]);
        }
        return out;
    };
    // Failures: a received message, a missing file, a write fault.
    struct Case { bool local; const char* second; int failWriteAt; StatusCode want; } cases[] = {
        {false, "T:\\two.txt", 0, kMsfRefused}, {true, "T:\\none.txt", 0, kMsfNoSideFile},
        {true, "T:\\two.txt", 2, 0}};  // 0: any failure
    for (const auto& c : cases) {
        // Set anew for every row, so that no row depends on what the one before left behind.
        setNames({"T:\\one.txt", c.second});
        MsfIsLocalFn local = [](const MsfMessage*) { return true; };
        // Without a hook the message counts as received and its paths are refused.
        msfSetIsLocalHook(c.local ? local : nullptr);
        dos::TestFaults f;
        f.failWriteAt = c.failWriteAt;
        dos::setTestFaults(f);
        StatusCode st = msfStoreNewAttachments(&m);
        dos::setTestFaults(dos::TestFaults{});
        if (c.want) {
            EXPECT_EQ(st, c.want) << c.second;
        } else {
            EXPECT_NE(st, 0) << c.second;
        }
        EXPECT_FALSE(msfHasAttachments(&m)) << c.second;
        EXPECT_FALSE(hostExists(sideFile(0))) << c.second;
        // After a failure the names still carry their full paths, so the call can be repeated.
        EXPECT_EQ(nameList(), (std::vector<std::string>{"T:\\one.txt", c.second}));
    }
    setNames({"T:\\one.txt", "T:\\two.txt"});
    msfSetIsLocalHook([](const MsfMessage*) { return true; });
    ASSERT_EQ(msfStoreNewAttachments(&m), 0);
    msfSetIsLocalHook(nullptr);
    // On success the paths are cut down to the file names.
    EXPECT_EQ(nameList(), (std::vector<std::string>{"one.txt", "two.txt"}));
    // The records follow the order of the name list here, unlike single adds, which put the newest
    // first.
    EXPECT_EQ(names(), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(get(sideFile(0)), "data one");
    EXPECT_EQ(get(sideFile(1)), "data two!");
    MsfAttachRecord r;
    ASSERT_EQ(msfGetAttachmentRecord(&m, PText("two.txt").b, nullptr, &r), 0);
    EXPECT_EQ(r.size, 9u);
    // The full path is not lost: the record keeps it as the origin.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.origin + 1), r.origin[0]), "T:\\two.txt");
    // The hook is off again, yet this succeeds. Both names have records by now, so no local file
    // has to be opened.
    EXPECT_EQ(msfStoreNewAttachments(&m), 0);  // nothing new
    EXPECT_EQ(names().size(), 2u);
}

}  // namespace
