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
    ASSERT_EQ(o->DeleteMessage(ref, r.id), 0);
    for (auto* blk : {&b, &r}) {
        for (auto& a : blk->attrs) valFree(&a.value);
        blk->attrs.clear();
    }
    EXPECT_EQ(o->OpenSearchOrder(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr), kMsjNoSearch);
    EXPECT_EQ(o->AddAttachment, nullptr);  // attachments are not offered yet
    EXPECT_EQ(o->Term(), 0);
}

}  // namespace
