// Stored files after a history of changes, against golden files built from
// the byte layouts: the root file and a folder index after adds, a
// compaction, a delete and a rename (fixtures/make_log_fixtures.py), and a
// message file that carries an attachment (fixtures/make_attach_fixtures.py).
#include "msf_test_util.h"

namespace {

class MsfStoredBytes : public MsfDrive {};

TEST_F(MsfStoredBytes, RootAndIndexAfterChanges) {
    ASSERT_EQ(msfInit(), 0);
    FolderId id = 0;
    ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &id), 0);
    ASSERT_EQ(id, 1u);
    const uint32_t first = newMessage(id, 7, true, 0x1000);
    const uint32_t second = newMessage(id, 8, false, 0);
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 2u);
    // Opening the folder compacts its index (records but no base yet).
    MsfFolder* f = nullptr;
    ASSERT_EQ(msfOpenFolder(id, &f), 0);
    ASSERT_EQ(msfDeleteMessage(first, id), 0);
    ASSERT_EQ(msfRenameFolder(id, PText("Outbox").b), 0);
    ASSERT_EQ(msfReleaseFolderIndex(-1), 0);
    EXPECT_EQ(get("folders"), readFixture("root_log.bin"));
    EXPECT_EQ(get("00000001.fdr/index"), readFixture("index_log.bin"));

    // Reopened, the store reads the same history back: one message left, unread.
    ASSERT_EQ(msfTerm(), 0);
    ASSERT_EQ(msfInit(), 0);
    MsfFolderEntry e;
    ASSERT_EQ(msfGetFolderEntry(id, &e), 0);
    EXPECT_EQ(e.messageCount, 1u);
    EXPECT_EQ(e.unreadCount, 1u);
    EXPECT_EQ(longOf(id, second), 8);
}

// A message file with an attachment record and its side file, against
// fixtures/make_attach_fixtures.py.
TEST_F(MsfStoredBytes, MessageWithAnAttachment) {
    ASSERT_EQ(msfInit(), 0);
    FolderId id = 0;
    ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &id), 0);
    MsfMessage m;
    m.folder = id;
    ASSERT_EQ(msfNewMessageId(id, &m.uid), 0);
    m.flags = kMsfMsgNeverStored;
    AttrValue v;
    valSetLong(&v, 5);
    msfMsgSet(&m, 1, v);
    put("src.bin", "payload");
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\src.bin", "r", "r", &s), 0);
    ASSERT_EQ(msfAddAttachment(&m, PText("A.TXT").b, 3, &s), 0);
    fstrClose(&s);
    ASSERT_EQ(msfSetAttachmentInfo(&m, PText("A.TXT").b, 0x11223344u), 0);
    ASSERT_EQ(msfWriteMessage(&m), 0);
    EXPECT_EQ(get(msgFile(id, m.uid)), readFixture("mesg_attach.bin"));
    EXPECT_EQ(get(msgFile(id, m.uid) + ".000"), readFixture("mesg_attach.000"));
    msfMsgClear(&m);
}

}  // namespace
