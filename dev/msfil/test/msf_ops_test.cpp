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
    FolderRef ref{fi.ref.id, 0};
    delete fh;

    MsgBlock b;
    b.folder = ref;
    ASSERT_EQ(o->NewMessageId(ref, &b.id, 1), 0);
    EXPECT_EQ(leGetU32(b.id.bytes.data()), 1u);
    b.flags = kMsgNew | kMsgChanged;
    AttrValue v;
    valSetLong(&v, 77);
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
    valSetList(&lv, ids);
    valFree(&lv);
    delete open;
    uint32_t size = 9;
    EXPECT_EQ(o->GetAttachmentSize(&r, PText("NONE.TXT").b, &size), kMsfNoSideFile);
    StreamHandle s = 0;
    EXPECT_EQ(o->OpenAttachment(&r, PText("NONE.TXT").b, &s), kStatusNotFound);
    AttachmentInfo ai;
    EXPECT_EQ(o->SetAttachmentInfo(&r, PText("NONE.TXT").b, &ai), kStatusNotFound);
    TimeInterval t = 5;
    EXPECT_EQ(o->GetAttachmentTime(&r, PText("NONE.TXT").b, &t), 0);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(o->SaveAttachment(&r, 0, "T:\\out.txt"), kStatusNotFound);
    EXPECT_FALSE(hostExists("out.txt"));
    // Data in through the producer, out through a stream and a saved file.
    AttachmentInfo in;
    in.dateTime = 400000000;
    int left = 3;  // chunks to deliver
    in.context = reinterpret_cast<uintptr_t>(&left);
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
    EXPECT_EQ(t, 400000000);
    ASSERT_EQ(o->DeleteMessage(ref, r.id), 0);
    for (auto* blk : {&b, &r}) {
        for (auto& a : blk->attrs) valFree(&a.value);
        blk->attrs.clear();
    }
    EXPECT_EQ(o->OpenSearchOrder(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr), kMsjNoSearch);
    EXPECT_EQ(o->AddAttachment, nullptr);  // adding attachments is not offered yet
    EXPECT_EQ(o->Term(), 0);
}

}  // namespace
