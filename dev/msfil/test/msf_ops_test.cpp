// The file store through its table of store operations.
#include "msf_test_util.h"
#include "msjmp.h"
#include "xfer.h"

namespace {

class MsfOps : public MsfDrive {};

TEST_F(MsfOps, MessageThroughTheTable) {
    const StoreOps* o = msfStoreOps();
    ASSERT_EQ(o->Init(0, 0), 0);
    StoreInfo info;
    ASSERT_EQ(o->GetStoreInfo(&info), 0);
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.attachmentsPerMessage, 62);
    FolderInfo fi;
    FolderHandle fh = nullptr;
    ASSERT_EQ(o->CreateFolder(PText("Inbox").b, &fi, &fh), 0);
    ASSERT_NE(fh, nullptr);
    // The reference is copied out of the info, so the folder block can be deleted at once while
    // later calls still name the folder.
    FolderRef ref{fi.ref.id, 0};
    delete fh;

    MsgBlock b;
    b.folder = ref;
    ASSERT_EQ(o->NewMessageId(ref, &b.id, 1), 0);
    EXPECT_EQ(leGetU32(b.id.bytes.data()), 1u);
    // New and changed together describe a message that was never stored. A successful write clears
    // both flags and keeps the attributes in the block.
    b.flags = kMsgNew | kMsgChanged;
    AttrValue v;
    valSetLong(&v, 77);
    // The entry is attribute number, changed mark and value: attribute 1, changed, 77.
    b.attrs.push_back(MsgAttrEntry{1, 1, v});
    ASSERT_EQ(o->WriteMessage(&b), 0);
    EXPECT_EQ(b.flags & (kMsgNew | kMsgChanged), 0);
    ASSERT_EQ(b.attrs.size(), 1u);

    MsgBlock r;
    r.folder = ref;
    r.id = b.id;
    ASSERT_EQ(o->ReadMessage(&r), 0);
    ASSERT_EQ(r.attrs.size(), 1u);
    EXPECT_EQ(valLongOf(r.attrs[0].value), 77);
    char text[16];
    ASSERT_EQ(o->MsgIdToText(&r.id, text, sizeof text), 0);
    EXPECT_STREQ(text, "1");
    bool same = false;
    o->CompareMsgIds(b.id, r.id, &same);
    EXPECT_TRUE(same);
    // The folder lists the message; its attachments go through the table.
    FolderHandle open = nullptr;
    ASSERT_EQ(o->OpenFolder(&open, ref), 0);
    ListHandle ids = nullptr;
    ASSERT_EQ(o->GetMessageIdList(open, &ids), 0);
    uint16_t n = 0;
    lstCount(ids, &n);
    ASSERT_EQ(n, 1u);
    MsgId first;
    ASSERT_EQ(lstGet(ids, 0, first.bytes.data()), 0);
    EXPECT_EQ(leGetU32(first.bytes.data()), 1u);
    AttrValue lv;
    // The id list belongs to the caller; as a list value it can be released with valFree.
    valSetList(&lv, ids);
    valFree(&lv);
    delete open;
    uint32_t size = 9;
    // A missing attachment is answered differently from call to call: the size query reports a
    // missing side file, while opening reports that the name was not found.
    EXPECT_EQ(o->GetAttachmentSize(&r, PText("NONE.TXT").b, &size), kMsfNoSideFile);
    StreamHandle s = 0;
    EXPECT_EQ(o->OpenAttachment(&r, PText("NONE.TXT").b, &s), kStatusNotFound);
    AttachmentInfo ai;
    EXPECT_EQ(o->SetAttachmentInfo(&r, PText("NONE.TXT").b, &ai), kStatusNotFound);
    // Starts at 5 so that the check shows the call storing 0. Asking for the time of a missing
    // attachment succeeds, so callers have to tell it from the zero time and not from the status.
    TimeInterval t = 5;
    EXPECT_EQ(o->GetAttachmentTime(&r, PText("NONE.TXT").b, &t), 0);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(o->SaveAttachment(&r, 0, "T:\\out.txt"), kStatusNotFound);
    // The failed save must not leave an empty output file.
    EXPECT_FALSE(hostExists("out.txt"));
    // Data in through the producer, out through a stream and a saved file.
    AttachmentInfo in;
    in.dateTime = 400000000;
    int left = 3;  // chunks to deliver
    in.context = reinterpret_cast<uintptr_t>(&left);
    // The lambda captures nothing, so it converts to a plain function pointer, and its counter
    // travels through the context as an integer. It fills the whole buffer three times and then
    // delivers a count of 0, which ends the data.
    AttachProducerFn producer = [](uintptr_t c, uint8_t* buf, uint16_t size, uint16_t* count) -> StatusCode {
        int* left = reinterpret_cast<int*>(c);
        *count = 0;
        if ((*left)-- > 0) {
            std::memset(buf, 'q', size);
            *count = size;
        }
        return 0;
    };
    ASSERT_EQ(o->WriteAttachment(&r, PText("Q.BIN").b, producer, &in), 0);
    // Three full chunks came to 3072 bytes, so the buffer offered is 1024 bytes, and the total is
    // reported back in the info.
    EXPECT_EQ(in.size, 3072u);
    ASSERT_EQ(o->OpenAttachment(&r, PText("Q.BIN").b, &s), 0);
    char q[4] = {};
    uint16_t got = 0;
    EXPECT_EQ(fstrRead(&s, q, 4, &got), 0);
    EXPECT_EQ(std::string(q, got), "qqqq");
    EXPECT_EQ(o->CloseAttachment(&r, s), 0);
    ASSERT_EQ(o->SaveAttachmentByName(&r, PText("Q.BIN").b, "T:\\out.bin"), 0);
    EXPECT_EQ(get("out.bin"), std::string(3072, 'q'));
    ASSERT_EQ(o->GetAttachmentTime(&r, PText("Q.BIN").b, &t), 0);
    // The time passed in with the data is the one returned, not the time of writing.
    EXPECT_EQ(t, 400000000);
    ASSERT_EQ(o->DeleteMessage(ref, r.id), 0);
    // Both blocks own their attribute values independently of the stored message, so deleting the
    // message does not free them.
    for (auto* blk : {&b, &r}) {
        for (auto& a : blk->attrs) valFree(&a.value);
        blk->attrs.clear();
    }
    // This store offers no search of its own and says so even when all the pointers are null.
    EXPECT_EQ(o->OpenSearchOrder(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr), kMsjNoSearch);
    EXPECT_EQ(o->Term(), 0);
}

// A stand-in for the code-page conversion of read messages: counts its
// calls, changes text attribute 50 and fails when told to.
int gConversions = 0;
StatusCode gConversionStatus = 0;
// The text is changed before the status is returned, so even a failing conversion leaves 'c' in
// the block. payload[1] is the first character, since payload[0] is the length.
StatusCode fakeConverter(MsgBlock* b) {
    ++gConversions;
    for (auto& a : b->attrs)
        if (a.attr == 50 && a.value.type == kValText) a.value.payload[1] = 'c';
    return gConversionStatus;
}

// Runs the file store behind the msj dispatch functions instead of calling its table directly.
// Each test starts with an Inbox and the block b, which has a reserved id and is marked new but is
// not written yet.
class MsfOpsStore : public MsfOps {
  protected:
    FolderRef ref;
    MsgBlock b;
    void SetUp() override {
        MsfOps::SetUp();
        // The store has to be registered before msjInit, which opens the stores the dispatch knows
        // about.
        ASSERT_EQ(msfRegisterStore(), 0);
        ASSERT_EQ(msjInit(0, 0), 0);
        FolderInfo fi;
        ASSERT_EQ(msjCreateFolder(PText("Inbox").b, &fi, nullptr), 0);
        ref = fi.ref;
        b.folder = ref;
        ASSERT_EQ(msjNewMessageId(ref, &b.id, 1), 0);
        b.flags = kMsgNew | kMsgChanged;
    }
    void TearDown() override {
        // The converter and its counters are global and would otherwise reach into the next test.
        // The block's values are freed, the dispatch is closed and reset, and finally the file
        // store's registration is removed, before the base class cleans up.
        msfSetReadConverter(nullptr);
        gConversions = 0;
        gConversionStatus = 0;
        clear(&b);
        msjTerm();
        msjReset();
        msjRegisterStore(kStoreFile, nullptr);
        MsfOps::TearDown();
    }
    static void clear(MsgBlock* m) {
        for (auto& a : m->attrs) valFree(&a.value);
        m->attrs.clear();
    }
    static const MsgAttrEntry* find(const MsgBlock& m, uint16_t attr) {
        for (const auto& a : m.attrs)
            if (a.attr == attr) return &a;
        return nullptr;
    }
    // Text attribute 50 "ab" and read flag 20, written as a new message.
    void writeText() {
        AttrValue v;
        valSetText(&v, PText("ab").b);
        b.attrs.push_back(MsgAttrEntry{50, 1, v});
        valSetBool(&v, true);
        b.attrs.push_back(MsgAttrEntry{kMsfAttrRead, 1, v});
        ASSERT_EQ(msjWriteMessage(&b), 0);
    }
    // payload[1] is the first character after the length byte; '?' tells a missing attribute apart
    // from both 'a' and 'c'.
    char firstCharOf50(const MsgBlock& m) {
        const MsgAttrEntry* a = find(m, 50);
        return a ? char(a->value.payload[1]) : '?';
    }
};

TEST_F(MsfOpsStore, ReadsAreConverted) {
    writeText();
    msfSetReadConverter(fakeConverter);
    // read, folder open first, converter status, result, calls, first char
    // of attribute 50 afterwards ('a' as stored, 'c' converted, '?' none).
    enum Read { kWhole, kHeader };
    struct Case { Read read; bool folderOpen; StatusCode conv; StatusCode want; int calls; char first; } cases[] = {
        {kWhole, false, 0, 0, 1, 'c'},
        {kWhole, true, 0, 0, 1, 'c'},
        {kWhole, false, 152, 152, 1, 'c'},
        {kHeader, false, 0, 0, 1, 'c'},      // no folder block: the whole file is read
        {kHeader, true, 0, 0, 0, '?'},       // from the index: attribute 50 is no summary attribute
        {kHeader, false, 152, 152, 1, 'c'},
    };
    for (const auto& c : cases) {
        // Each case starts without a folder block, since the previous one may have left it open,
        // and opens it again just where the case asks for it.
        msfCloseFolder(ref.id);
        if (c.folderOpen) {
            FolderHandle fh = nullptr;
            ASSERT_EQ(msjOpenFolder(&fh, ref), 0);
            // Deleting the handle does not close the folder inside the store; the header case with
            // zero conversions depends on its index still being at hand.
            delete fh;
        }
        gConversions = 0;
        gConversionStatus = c.conv;
        MsgBlock r;
        r.folder = ref;
        r.id = b.id;
        StatusCode st = c.read == kWhole ? msjReadMessage(&r) : msjReadMessageHeader(&r);
        EXPECT_EQ(st, c.want) << c.read << c.folderOpen;
        EXPECT_EQ(gConversions, c.calls) << c.read << c.folderOpen;
        // In the cases with status 152 the block still holds the converted text: the error is
        // passed on, but the attributes that were read are not taken away.
        EXPECT_EQ(firstCharOf50(r), c.first) << c.read << c.folderOpen;
        clear(&r);
    }
    // The message file itself is as written.
    msfSetReadConverter(nullptr);
    MsgBlock raw;
    raw.folder = ref;
    raw.id = b.id;
    // With the converter removed the stored 'a' comes back, so the earlier conversions changed
    // blocks and not the file.
    ASSERT_EQ(msjReadMessage(&raw), 0);
    EXPECT_EQ(firstCharOf50(raw), 'a');
    clear(&raw);
}

TEST_F(MsfOpsStore, SummaryOnlyMessageIsReadAndConvertedBeforeWriting) {
    writeText();
    FolderHandle fh = nullptr;
    ASSERT_EQ(msjOpenFolder(&fh, ref), 0);
    delete fh;
    msfSetReadConverter(fakeConverter);
    MsgBlock h;
    h.folder = ref;
    h.id = b.id;
    ASSERT_EQ(msjReadMessageHeader(&h), 0);
    // The folder is open, so the header came from the index and nothing has been converted so far.
    EXPECT_EQ(gConversions, 0);
    AttrValue v;
    valSetLong(&v, 5);
    h.attrs.push_back(MsgAttrEntry{1, 1, v});
    h.flags |= kMsgChanged;
    // The block has the summary attributes and one new value. Writing it as it stands would lose
    // attribute 50, so the rest is read from the file first and passes through the converter
    // exactly once.
    ASSERT_EQ(msjWriteMessage(&h), 0);
    EXPECT_EQ(gConversions, 1);
    clear(&h);
    // The file holds the converted text and the new value, one code page.
    msfSetReadConverter(nullptr);
    MsgBlock raw;
    raw.folder = ref;
    raw.id = b.id;
    ASSERT_EQ(msjReadMessage(&raw), 0);
    EXPECT_EQ(firstCharOf50(raw), 'c');
    ASSERT_NE(find(raw, 1), nullptr);
    EXPECT_EQ(valLongOf(find(raw, 1)->value), 5);
    clear(&raw);
    // A failed conversion writes nothing.
    msfSetReadConverter(fakeConverter);
    gConversionStatus = 152;
    MsgBlock h2;
    h2.folder = ref;
    h2.id = b.id;
    ASSERT_EQ(msjReadMessageHeader(&h2), 0);
    // h2 has no change of its own, yet its write must first complete it from the file. The
    // converter's 152 comes back as the result of the write.
    EXPECT_EQ(msjWriteMessage(&h2), 152);
    clear(&h2);
}

struct Collected {
    std::string data;
    int calls = 0;
};
// Receives attachment data piece by piece and appends it to the Collected behind the context.
// Setting taken to count tells the reader that the whole piece was accepted.
StatusCode collectInto(uintptr_t context, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
    auto* c = reinterpret_cast<Collected*>(context);
    c->data.append(reinterpret_cast<const char*>(bytes), count);
    ++c->calls;
    *taken = count;
    return 0;
}

TEST_F(MsfOpsStore, AttachmentsThroughTheDispatch) {
    put("src.bin", "payload");
    put("two.bin", "second data");
    // Kind 3 creates the record and stores the data in one call; the two calls below do the same
    // in separate steps.
    ASSERT_EQ(msjAddAttachment(&b, "T:\\src.bin", 3, PText("A.TXT").b), 0);
    // Kind 1 the record, then kind 2 its data.
    ASSERT_EQ(msjAddAttachment(&b, nullptr, 1, PText("B.TXT").b), 0);
    ASSERT_EQ(msjAddAttachment(&b, "T:\\two.bin", 2, PText("B.TXT").b), 0);
    struct Bad { const char* path; uint16_t kind; const char* name; StatusCode want; } bad[] = {
        {"T:\\src.bin", 4, "C.TXT", kMsfBadArgument},
        {"T:\\src.bin", 0, "C.TXT", kMsfBadArgument},
        {nullptr, 3, "C.TXT", kMsfBadArgument},
        {"T:\\none.bin", 3, "C.TXT", kStatusNotFound},
        {"T:\\src.bin", 2, "C.TXT", kStatusNotFound},  // no record of that name
    };
    // None of these may leave a record behind; the lookup of C.TXT below must still answer false.
    for (const auto& c : bad) EXPECT_EQ(msjAddAttachment(&b, c.path, c.kind, PText(c.name).b), c.want) << c.kind;

    bool yes = false;
    ASSERT_EQ(msjHasAttachments(&b, &yes), 0);
    EXPECT_TRUE(yes);
    // A full path is reduced to its file name before the lookup, so C:\DIR\B.TXT finds B.TXT.
    struct Exists { const char* name; bool want; } exists[] = {{"A.TXT", true}, {"C:\\DIR\\B.TXT", true}, {"C.TXT", false}};
    for (const auto& c : exists) {
        ASSERT_EQ(msjAttachmentExists(&b, PText(c.name).b, &yes), 0);
        EXPECT_EQ(yes, c.want) << c.name;
    }
    ListHandle names = nullptr;
    ASSERT_EQ(msjListAttachments(&b, &names), 0);
    uint16_t n = 0;
    lstCount(names, &n);
    ASSERT_EQ(n, 2);
    std::vector<std::string> got;
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t e[256] = {};
        ASSERT_EQ(lstGet(names, i, e), 0);
        got.emplace_back(reinterpret_cast<char*>(e + 1), e[0]);
    }
    // The attachment added last is listed first.
    EXPECT_EQ(got, (std::vector<std::string>{"B.TXT", "A.TXT"}));
    AttrValue lv;
    valSetList(&lv, names);
    valFree(&lv);

    struct Read { const char* name; StatusCode want; const char* data; } reads[] = {
        {"B.TXT", 0, "second data"}, {"A.TXT", 0, "payload"}, {"C.TXT", kMsfNoSideFile, ""}};
    for (const auto& c : reads) {
        Collected col;
        AttachmentInfo info;
        EXPECT_EQ(msjReadAttachment(&b, PText(c.name).b, collectInto, reinterpret_cast<uintptr_t>(&col), &info), c.want)
            << c.name;
        EXPECT_EQ(col.data, c.data) << c.name;
        // For the missing C.TXT nothing is delivered, and the info holds size 0 and time 0. The
        // separate time query still returns success for it.
        EXPECT_EQ(info.size, std::string(c.data).size()) << c.name;
        TimeInterval t = 0;
        EXPECT_EQ(msjGetAttachmentTime(&b, PText(c.name).b, &t), 0);
        EXPECT_EQ(info.dateTime, c.want ? 0 : t) << c.name;
    }
    ASSERT_EQ(msjRemoveAttachment(&b, PText("B.TXT").b), 0);
    EXPECT_EQ(msjRemoveAttachment(&b, PText("B.TXT").b), kStatusNotFound);
    ASSERT_EQ(msjAttachmentExists(&b, PText("B.TXT").b, &yes), 0);
    EXPECT_FALSE(yes);
    // The remaining attachment's data moved down to the first side file.
    Collected col;
    // The info pointer may be null when just the data is wanted.
    ASSERT_EQ(msjReadAttachment(&b, PText("A.TXT").b, collectInto, reinterpret_cast<uintptr_t>(&col), nullptr), 0);
    EXPECT_EQ(col.data, "payload");
    // Everything survives writing the message.
    ASSERT_EQ(msjWriteMessage(&b), 0);
    MsgBlock r;
    r.folder = ref;
    r.id = b.id;
    ASSERT_EQ(msjReadMessage(&r), 0);
    ASSERT_EQ(msjListAttachments(&r, &names), 0);
    lstCount(names, &n);
    EXPECT_EQ(n, 1);
    valSetList(&lv, names);
    valFree(&lv);
    clear(&r);
}

TEST_F(MsfOpsStore, ObjectsThroughTheDispatch) {
    StreamHandle s = 0;
    uint16_t number = 0;
    // The message has no file yet, but its reserved id is enough to name the object's side file.
    // The first object gets number 200, and the block gains the kMsfAttrObjectTop attribute.
    ASSERT_EQ(msjCreateObject(&b, &s, &number), 0);
    EXPECT_EQ(number, 200);
    ASSERT_NE(find(b, kMsfAttrObjectTop), nullptr);
    uint32_t done = 0;
    ASSERT_EQ(msjWriteObject(&b, s, 0, 5, reinterpret_cast<const uint8_t*>("hello"), &done), 0);
    EXPECT_EQ(done, 5u);
    // The arguments after the stream are offset and count: five bytes at 0, then one at 5, make
    // the six bytes of "hello!".
    ASSERT_EQ(msjWriteObject(&b, s, 5, 1, reinterpret_cast<const uint8_t*>("!"), &done), 0);
    uint32_t size = 0;
    ASSERT_EQ(msjGetObjectSize(&b, s, &size), 0);
    EXPECT_EQ(size, 6u);
    ASSERT_EQ(msjCloseObject(&b, s), 0);

    // The attribute is in the upper 16 bits and the object number in the lower 16, so this is 77 *
    // 65536 + 200 = 5046472.
    const uint32_t ref200 = (uint32_t(77) << 16) | 200;  // attribute 77, object 200
    ASSERT_EQ(msjOpenObject(&b, ref200, 0, &s), 0);
    uint8_t buf[8] = {};
    ASSERT_EQ(msjReadObject(&b, s, 1, 3, buf, &done), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), done), "ell");
    // From offset 4 just two of the six bytes are left, so asking for eight succeeds with done =
    // 2. A short read is no error; callers have to use the returned count.
    ASSERT_EQ(msjReadObject(&b, s, 4, 8, buf, &done), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), done), "o!");
    ASSERT_EQ(msjCloseObject(&b, s), 0);
    // Opened for writing: emptied.
    ASSERT_EQ(msjOpenObject(&b, ref200, 1, &s), 0);
    ASSERT_EQ(msjGetObjectSize(&b, s, &size), 0);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(msjCloseObject(&b, s), 0);

    // number, exists status, flag; numbers outside the object range are
    // attachment side files and no objects.
    put("src.bin", "att");
    ASSERT_EQ(msjAddAttachment(&b, "T:\\src.bin", 3, PText("A.TXT").b), 0);
    struct Case { uint16_t number; StatusCode st; uint8_t flag; } cases[] = {
        {200, 0, 1}, {201, 0, 0}, {0, kMsfBadArgument, 0}, {300, kMsfBadArgument, 0}};
    for (const auto& c : cases) {
        // The 9 shows that the call sets the flag even when it refuses the number, as it does for
        // 0 and 300.
        uint8_t flag = 9;
        EXPECT_EQ(msjObjectExists(&b, 77, c.number, &flag), c.st) << c.number;
        EXPECT_EQ(flag, c.flag) << c.number;
    }
    EXPECT_EQ(msjDeleteObject(&b, 77, 0), kMsfBadArgument);
    // Reference 0 means number 0, which is the side file of attachment A.TXT. Opening that for
    // writing would empty it, so the call must refuse; the next check confirms that "att" is still
    // there.
    EXPECT_EQ(msjOpenObject(&b, 0, 1, &s), kMsfBadArgument);
    EXPECT_EQ(get(msgFile(ref.id, leGetU32(b.id.bytes.data())) + ".000"), "att");
    ASSERT_EQ(msjDeleteObject(&b, 77, 200), 0);
    uint8_t flag = 9;
    ASSERT_EQ(msjObjectExists(&b, 77, 200, &flag), 0);
    EXPECT_EQ(flag, 0);
    // The freed number is handed out again.
    ASSERT_EQ(msjCreateObject(&b, &s, &number), 0);
    EXPECT_EQ(number, 200);
    ASSERT_EQ(msjCloseObject(&b, s), 0);
}

}  // namespace
