// Folder operations, and messages moved and copied with their side files.
#include <gtest/gtest.h>

#include <filesystem>

#include "dosfs.h"
#include "msf_test_util.h"
#include "msjmp.h"
#include "xfer.h"

namespace {

// Puts the uid little-endian into the first four bytes of the id, the place where the tests read
// it back with leGetU32; uid 2 becomes 02 00 00 00.
MsgId idOf(uint32_t uid) {
    MsgId id;
    lePutU32(id.bytes.data(), uid);
    return id;
}

// SetUp leaves the store open, so a test that wants to see what reached the disk calls msfTerm and
// msfInit itself before it looks.
class MsfFolders : public MsfDrive {
  protected:
    void SetUp() override {
        MsfDrive::SetUp();
        ASSERT_EQ(msfInit(), 0);
    }
    // The hooks come out before the base class cleans up; otherwise openOne and noteDelete would
    // stay installed for the tests that run next.
    void TearDown() override {
        msfSetLayerHooks(nullptr);
        MsfDrive::TearDown();
    }
    // A failure is recorded but does not end the test, because gtest's ASSERT macros need a
    // function returning void. The caller then goes on with whatever id the reference holds.
    FolderId create(const std::string& name) {
        FolderRef ref;
        EXPECT_EQ(msfCreateFolder(PText(name).b, &ref, nullptr), 0);
        return ref.id;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Stored names are length-prefixed: name[0] is the length and the characters start at
        // name[1], so 05 "Inbox" is taken as five characters from the second byte on.
        for (auto& e : msfFolderList()) out.emplace_back(reinterpret_cast<char*>(e.name + 1), e.name[0]);
        return out;
    }
    // A stored message with attribute 1 = n and one attachment "A.TXT".
    uint32_t withAttachment(FolderId f, int32_t n, const std::string& data) {
        MsfMessage m;
        m.folder = f;
        EXPECT_EQ(msfNewMessageId(f, &m.uid), 0);
        // The flags mark a message that has no file yet and has something to write; the uid was
        // reserved just above, and msfWriteMessage at the end stores the message under it.
        m.flags = kMsfMsgNeverStored | kMsfMsgChanged;
        AttrValue v;
        valSetLong(&v, n);
        msfMsgSet(&m, 1, v);
        // put writes into the host directory behind the test drive, so the same file opens below
        // as T:\src.bin. Each call overwrites it, which does no harm once the attachment has its
        // own copy in a side file.
        put("src.bin", data);
        StreamHandle s = 0;
        EXPECT_EQ(fstrOpen("T:\\src.bin", "r", "r", &s), 0);
        EXPECT_EQ(msfAddAttachment(&m, PText("A.TXT").b, 3, &s), 0);
        fstrClose(&s);
        valSetLong(&v, 1);
        msfMsgSet(&m, 24, v);
        EXPECT_EQ(msfWriteMessage(&m), 0);
        return m.uid;
    }
    // Gives a block that names a message but holds none of its attributes, so the operation under
    // test has to read them. The one use count is the caller's reference. The caller deletes the
    // block and frees whatever attribute values an operation left in it.
    MsgBlock* block(FolderId f, uint32_t uid) {
        auto* b = new MsgBlock;
        b->folder = FolderRef{f, 0};
        b->id = idOf(uid);
        b->useCount = 1;
        return b;
    }
    // Looks at the cached folder and does not open it. The result is empty for a folder without
    // messages and also for one that is not cached, so tests that expect an empty list open the
    // folder beforehand.
    std::vector<uint32_t> listed(FolderId f) {
        std::vector<uint32_t> out;
        if (MsfFolder* c = msfCachedFolder(f))
            for (auto& e : c->messages) out.push_back(e.uid);
        return out;
    }
};

TEST_F(MsfFolders, CreateTwiceGives17) {
    FolderId id = create("Inbox");
    // An index without messages is 282 bytes: 26 bytes, then a 256-byte name field made of a
    // length byte and 255 characters. EmptyAndRename checks the same layout byte by byte.
    EXPECT_EQ(get(msfHexId(id) + ".fdr/index").size(), 282u);
    MsfFolderEntry e;
    ASSERT_EQ(msfGetFolderEntry(id, &e), 0);
    EXPECT_EQ(e.nextUid, 1u);
    EXPECT_EQ(e.changeCount, 1u);
    FolderRef ref;
    EXPECT_EQ(msfCreateFolder(PText("Inbox").b, &ref, nullptr), kMsfExists);
    EXPECT_EQ(names(), std::vector<std::string>{"Inbox"});
    // The refused second creation must not leave a directory behind under the id following the
    // first folder's.
    EXPECT_FALSE(hostExists(msfHexId(id + 1) + ".fdr"));
    EXPECT_EQ(msfCreateFolder(PText("").b, &ref, nullptr), kMsfBadArgument);

    // Through the table: a block for the new folder.
    FolderInfo info;
    // The table version hands back a folder block besides the info. The block belongs to the
    // caller, hence the delete at the end.
    FolderHandle fh = nullptr;
    ASSERT_EQ(msfStoreOps()->CreateFolder(PText("Sent").b, &info, &fh), 0);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->ref.id, info.ref.id);
    EXPECT_EQ(fh->messageCount, 0);
    delete fh;
}

// Round n lets the n-th write of a creation fail, with a new name each time so that earlier rounds
// cannot answer for it. Once n exceeds the number of writes a creation makes, the creation
// succeeds and the same checks cover the good case.
TEST_F(MsfFolders, CreateFailingAtEveryWriteLeavesNoFolder) {
    int failures = 0;
    for (int n = 1; n <= 20; ++n) {
        std::string name = "F" + std::to_string(n);
        dos::TestFaults faults;
        faults.failWriteAt = n;
        dos::setTestFaults(faults);
        FolderRef ref;
        StatusCode st = msfCreateFolder(PText(name).b, &ref, nullptr);
        // Faults are switched off before the restart, so that the writes of msfTerm and msfInit
        // succeed and the check sees the effect of the one failed write.
        dos::setTestFaults(dos::TestFaults{});
        if (st) ++failures;
        msfTerm();
        ASSERT_EQ(msfInit(), 0);
        FolderId id = 0;
        StatusCode found = msfFindFolderByName(PText(name).b, &id);
        // The status and the disk have to agree both ways: a reported failure means the name is
        // unknown after the restart, and a reported success means it is found and its index opens.
        EXPECT_EQ(found, st ? kStatusNotFound : 0) << "write " << n << " status " << st;
        if (found == 0) {
            EXPECT_EQ(msfOpenFolder(id, nullptr), 0) << "write " << n;
        }
    }
    // Without this the test would pass even if no fault had ever been hit.
    EXPECT_GT(failures, 0);
}

TEST_F(MsfFolders, ListAndFind) {
    // The creation order differs from the sorted order, and the case is mixed on purpose. The
    // expected list is alpha, Mid, Zeta, which ignores case; comparing plain bytes would put "Mid"
    // (0x4D) and "Zeta" (0x5A) before "alpha" (0x61).
    FolderId z = create("Zeta"), a = create("alpha"), m = create("Mid");
    FolderId id = 0;
    struct Case {
        const char* name;
        StatusCode st;
        FolderId id;
    } cases[] = {{"Zeta", 0, z}, {"alpha", 0, a}, {"Mid", 0, m}, {"Nope", kStatusNotFound, 0}, {"", kMsfBadArgument, 0}};
    for (auto& c : cases) {
        EXPECT_EQ(msfFindFolderByName(PText(c.name).b, &id), c.st) << c.name;
        if (!c.st) {
            EXPECT_EQ(id, c.id) << c.name;
        }
    }
    ListHandle l = nullptr;
    ASSERT_EQ(msfListFolders(&l), 0);
    uint16_t n = 0;
    lstCount(l, &n);
    ASSERT_EQ(n, 3);
    std::vector<FolderId> order;
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t b[300] = {};
        uint16_t full = 0;
        ASSERT_EQ(lstGetEx(l, i, b, sizeof b, &full), 0);
        // An element is a fixed part followed by the length-prefixed name, so its full size is the
        // fixed size, one length byte and the name's length; "Mid" adds 1 + 3. The folder id is in
        // bytes 0 to 3, and bytes 4 to 7 are zero.
        EXPECT_EQ(full, kMsfFolderElementFixed + 1 + b[kMsfFolderElementFixed]);
        EXPECT_EQ(leGetU32(b + 4), 0u);
        order.push_back(leGetU32(b));
    }
    EXPECT_EQ(order, (std::vector<FolderId>{a, m, z}));
    AttrValue v;
    // Wrapping the handle in a list value lets valFree release the list.
    valSetList(&v, l);
    valFree(&v);
}

TEST_F(MsfFolders, DeleteAndItsErrors) {
    FolderId a = create("A"), b = create("B");
    newMessage(a, 1, false, 100);
    // Index in use: 94 and nothing changes.
    StreamHandle s = 0;
    // An open index stream is what makes the folder count as in use. It has to be released before
    // the second attempt, which then succeeds.
    ASSERT_EQ(msfOpenFolderIndex(a, &s, 1), 0);
    EXPECT_EQ(msfDeleteFolder(a), kMsfInUse);
    msfReleaseFolderIndex(s);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(msfDeleteFolder(a), 0);
    EXPECT_FALSE(hostExists(msfHexId(a) + ".fdr"));
    EXPECT_EQ(names(), std::vector<std::string>{"B"});
    // A directory that cannot be removed: 92.
    std::filesystem::create_directory(host(msfHexId(b) + ".fdr/keep"));
    // The extra subdirectory keeps the directory from being removed, and the call reports that.
    // The folder still leaves the root file: after the restart below no name is listed, so this
    // status does not mean that nothing happened.
    EXPECT_EQ(msfDeleteFolder(b), kMsfNotRemovable);
    // The deletions hold after a restart.
    msfTerm();
    ASSERT_EQ(msfInit(), 0);
    EXPECT_TRUE(names().empty());
}

TEST_F(MsfFolders, EmptyAndRename) {
    FolderId a = create("A");
    uint32_t u1 = newMessage(a, 1, false, 100);
    uint32_t u2 = newMessage(a, 2, true, 200);
    ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
    StreamHandle s = 0;
    ASSERT_EQ(msfOpenFolderIndex(a, &s, 1), 0);
    EXPECT_EQ(msfEmptyFolder(a), kMsfInUse);
    msfReleaseFolderIndex(s);
    ASSERT_EQ(msfEmptyFolder(a), 0);
    EXPECT_FALSE(hostExists(msgFile(a, u1)));
    EXPECT_FALSE(hostExists(msgFile(a, u2)));
    // Emptying cuts the index back to the size of a new folder's index, so no message entries
    // remain after the name field.
    EXPECT_EQ(get(msfHexId(a) + ".fdr/index").size(), 282u);
    MsfFolderEntry e;
    ASSERT_EQ(msfGetFolderEntry(a, &e), 0);
    EXPECT_EQ(e.messageCount, 0);
    EXPECT_TRUE(listed(a).empty());

    uint32_t u3 = newMessage(a, 3, false, 300);
    uint32_t before = e.changeCount;
    // An id that no folder has is refused, while the rename that follows changes the existing
    // folder.
    EXPECT_EQ(msfRenameFolder(a + 50, PText("X").b), kStatusNotFound);
    ASSERT_EQ(msfRenameFolder(a, PText("Renamed").b), 0);
    FolderId id = 0;
    EXPECT_EQ(msfFindFolderByName(PText("A").b, &id), kStatusNotFound);
    ASSERT_EQ(msfFindFolderByName(PText("Renamed").b, &id), 0);
    EXPECT_EQ(id, a);
    std::string index = get(msfHexId(a) + ".fdr/index");
    // The name field starts at offset 26 with its length byte. The folder keeps its id and thus
    // its directory; the new name goes into the index here and into the root file, as the restart
    // below shows.
    EXPECT_EQ(index.substr(26, 8), std::string("\x07Renamed"));
    // A shorter name leaves nothing of the longer one in the name field.
    ASSERT_EQ(msfRenameFolder(a, PText("R").b), 0);
    index = get(msfHexId(a) + ".fdr/index");
    EXPECT_EQ(index.substr(26, 2), std::string("\x01R"));
    // With "R" stored, byte 26 is the length and byte 27 the letter, so the 254 bytes from 28 to
    // 281 must be zero. Without clearing, "enamed" would still be there.
    EXPECT_EQ(index.substr(28, 254), std::string(254, '\0'));
    ASSERT_EQ(msfRenameFolder(a, PText("Renamed").b), 0);
    msfTerm();
    ASSERT_EQ(msfInit(), 0);
    ASSERT_EQ(msfGetFolderEntry(a, &e), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.name + 1), e.name[0]), "Renamed");
    EXPECT_GT(e.changeCount, before);
    EXPECT_EQ(longOf(a, u3), 3);
}

// The hooks are plain functions without a context argument, so the one message that counts as open
// and the list of deletions live in globals, which the test sets up again before use.
MsgBlock gOpen;
std::vector<uint32_t> gDeleted;
// Plays the message layer's cache with a single open message. A hit adds a reference for the
// caller, which noteDelete gives back.
StatusCode openOne(FolderRef, MsgId id, MsgBlock** out) {
    if (id.bytes != gOpen.id.bytes) return kStatusNotFound;
    ++gOpen.useCount;
    *out = &gOpen;
    return 0;
}
// Records the uid, marks the block for deletion at its last release and drops the reference taken
// by openOne. The use count goes from 1 to 2 and back to 1, which leaves the original holder's
// reference in place.
StatusCode noteDelete(MsgBlock* m) {
    gDeleted.push_back(leGetU32(m->id.bytes.data()));
    m->flags |= kMsgDeleteOnRelease;
    --m->useCount;
    return 0;
}

TEST_F(MsfFolders, EmptyMarksOpenMessagesDeleted) {
    FolderId a = create("A");
    newMessage(a, 1, false, 100);
    uint32_t u2 = newMessage(a, 2, true, 200);
    gOpen = MsgBlock{};
    gOpen.id = idOf(u2);
    gOpen.useCount = 1;
    gDeleted.clear();
    MsfLayerHooks h;
    h.cacheFind = openOne;
    h.deleteMessage = noteDelete;
    msfSetLayerHooks(&h);
    ASSERT_EQ(msfEmptyFolder(a), 0);
    // Just the message found by cacheFind goes through the delete hook; the first message is not
    // open and is not reported there.
    EXPECT_EQ(gDeleted, std::vector<uint32_t>{u2});
    EXPECT_EQ(gOpen.useCount, 1);
    EXPECT_TRUE(gOpen.flags & kMsgDeleteOnRelease);
    EXPECT_EQ(msfEmptyFolder(a + 40), 1189);
}

TEST_F(MsfFolders, MoveKeepsSideFilesUnderTheNewUid) {
    FolderId a = create("A"), b = create("B");
    newMessage(b, 9, true, 50);  // the target's uid 1 is taken
    uint32_t u = withAttachment(a, 5, "payload");
    ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
    ASSERT_EQ(msfOpenFolder(b, nullptr), 0);
    MsgBlock* m = block(a, u);
    MsgId moved;
    ASSERT_EQ(msfMoveMessage(m, FolderRef{b, 0}, &moved), 0);
    // The block is given back: its attributes gone, its reference released.
    EXPECT_TRUE(m->attrs.empty());
    EXPECT_EQ(m->useCount, 0);
    // The move gave back the reference and the attributes but not the memory, so the block itself
    // is still the test's to delete.
    delete m;
    uint32_t nu = leGetU32(moved.bytes.data());
    // Uid 1 belongs to the message written into the target first, so the moved one gets 2, and its
    // side file has to follow it from the old uid's name to the new one.
    EXPECT_EQ(nu, 2u);
    EXPECT_FALSE(hostExists(msgFile(a, u)));
    EXPECT_FALSE(hostExists(msgFile(a, u) + ".000"));
    EXPECT_EQ(get(msgFile(b, nu) + ".000"), "payload");
    EXPECT_EQ(longOf(b, nu), 5);
    EXPECT_TRUE(listed(a).empty());
    EXPECT_EQ(listed(b).size(), 2u);
    MsfFolderEntry e;
    ASSERT_EQ(msfGetFolderEntry(a, &e), 0);
    EXPECT_EQ(e.messageCount, 0);
    MsfMessage r;
    r.folder = b;
    r.uid = nu;
    ASSERT_EQ(msfReadMessage(&r), 0);
    std::vector<MsfAttachRecord> rs;
    ASSERT_EQ(msfListAttachments(&r, &rs), 0);
    EXPECT_EQ(rs.size(), 1u);
}

TEST_F(MsfFolders, MoveOfAMessageKnownByItsHeaderTakesItsObjects) {
    FolderId a = create("A"), b = create("B");
    MsfMessage w;
    w.folder = a;
    ASSERT_EQ(msfNewMessageId(a, &w.uid), 0);
    w.flags = kMsfMsgNeverStored | kMsfMsgChanged;
    AttrValue v;
    valSetLong(&v, 3);
    msfMsgSet(&w, 1, v);
    uint16_t n = 0;
    StreamHandle s = 0;
    ASSERT_EQ(msfCreateObject(&w, &n, &s), 0);
    uint32_t written = 0;
    ASSERT_EQ(msfWriteObject(&s, reinterpret_cast<const uint8_t*>("obj"), 3, &written), 0);
    fstrClose(&s);
    ASSERT_EQ(msfWriteMessage(&w), 0);
    ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
    // Nothing of the message is in the block yet: the move reads it.
    MsgBlock* m = block(a, w.uid);
    MsgId moved;
    ASSERT_EQ(msfMoveMessage(m, FolderRef{b, 0}, &moved), 0);
    delete m;
    uint32_t nu = leGetU32(moved.bytes.data());
    // An object's number is the extension of its side file, so object 200 of the moved message is
    // found under the new uid with .200.
    EXPECT_EQ(get(msgFile(b, nu) + ".200"), "obj");
    EXPECT_FALSE(hostExists(msgFile(a, w.uid) + ".200"));
}

TEST_F(MsfFolders, FailedMoveLeavesTheMessageInTheSource) {
    FolderId a = create("A"), b = create("B");
    uint32_t u = withAttachment(a, 5, "payload");
    put(msgFile(b, 1), "in the way");  // where the moved file would go
    ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
    MsgBlock* m = block(a, u);
    MsgId moved;
    // Uid 1 is the first one the empty target hands out, and a file of that name is already there.
    // The move refuses instead of overwriting it, and the source keeps its file, its side file and
    // its index entry.
    EXPECT_EQ(msfMoveMessage(m, FolderRef{b, 0}, &moved), kMsfRefused);
    EXPECT_EQ(longOf(a, u), 5);
    EXPECT_EQ(get(msgFile(a, u) + ".000"), "payload");
    EXPECT_EQ(listed(a), std::vector<uint32_t>{u});
    EXPECT_EQ(msfMoveMessage(m, FolderRef{77, 0}, &moved), 1189);  // no such folder to open
    // After a failed move the attributes read into the block still belong to the caller; a
    // successful move would have emptied the list.
    for (auto& x : m->attrs) valFree(&x.value);
    delete m;
}

TEST_F(MsfFolders, MoveOfAMessageHeldElsewhereCopiesAndDeletes) {
    FolderId a = create("A"), b = create("B");
    uint32_t u = newMessage(a, 4, true, 10);
    MsgBlock* m = block(a, u);
    m->useCount = 2;
    MsgId moved;
    ASSERT_EQ(msfMoveMessage(m, FolderRef{b, 0}, &moved), 0);
    EXPECT_EQ(longOf(b, leGetU32(moved.bytes.data())), 4);
    // The second reference stands for another holder, so the source file cannot go yet. The move
    // copies the message, gives up one reference, from 2 to 1, and marks the block for deletion.
    EXPECT_EQ(m->useCount, 1);
    EXPECT_TRUE(m->flags & kMsgDeleteOnRelease);
    EXPECT_TRUE(hostExists(msgFile(a, u)));  // deleted when the last holder lets go
    for (auto& x : m->attrs) valFree(&x.value);
    delete m;
}

TEST_F(MsfFolders, MoveById) {
    FolderId a = create("A"), b = create("B");
    uint32_t u = newMessage(a, 6, false, 10);
    ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
    MsgId moved;
    // The caller passes ids and needs no block of its own; the result is checked as for a move
    // with a block.
    ASSERT_EQ(msfMoveMessageById(FolderRef{a, 0}, idOf(u), FolderRef{b, 0}, &moved), 0);
    EXPECT_EQ(longOf(b, leGetU32(moved.bytes.data())), 6);
    EXPECT_FALSE(hostExists(msgFile(a, u)));
}

TEST_F(MsfFolders, Copy) {
    FolderId a = create("A"), b = create("B");
    uint32_t u = withAttachment(a, 5, "data");
    ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
    // Unchanged: the file and its side files are copied.
    MsgBlock* m = block(a, u);
    MsgId c1;
    ASSERT_EQ(msfCopyMessage(m, FolderRef{b, 0}, &c1), 0);
    uint32_t n1 = leGetU32(c1.bytes.data());
    EXPECT_EQ(longOf(b, n1), 5);
    EXPECT_EQ(get(msgFile(b, n1) + ".000"), "data");
    EXPECT_EQ(get(msgFile(a, u) + ".000"), "data");
    // Unsaved changes go into the copy; the stored source stays as it was.
    for (auto& x : m->attrs)
        if (x.attr == 1) {
            // The block started empty, so attribute 1 is here because the first copy read the
            // message into it. Both the entry and the block are then marked as changed, as an edit
            // would leave them.
            valSetLong(&x.value, 8);
            x.changed = 1;
        }
    m->flags |= kMsgChanged;
    MsgId c2;
    ASSERT_EQ(msfCopyMessage(m, FolderRef{b, 0}, &c2), 0);
    uint32_t n2 = leGetU32(c2.bytes.data());
    EXPECT_EQ(longOf(b, n2), 8);
    // The copy gets 8 while the source file keeps 5. The block must still carry its change flag
    // and its own id, or a later write of it would lose the edit or hit the copy.
    EXPECT_EQ(longOf(a, u), 5);
    EXPECT_TRUE(m->flags & kMsgChanged);
    EXPECT_EQ(m->id.bytes, idOf(u).bytes);
    EXPECT_EQ(get(msgFile(b, n2) + ".000"), "data");
    EXPECT_EQ(listed(b), (std::vector<uint32_t>{n1, n2}));
    MsgId c3;
    EXPECT_EQ(msfCopyMessage(m, FolderRef{77, 0}, &c3), 1189);
    for (auto& x : m->attrs) valFree(&x.value);
    delete m;
}

// Where a message with attribute 1 = n and attachment data d is, read from
// the store as it opens again: 1 source, 2 target, 3 both; 0 lost.
int whereIs(FolderId a, FolderId b, int32_t n, const std::string& d) {
    // Adds up one bit per folder: 1 << 0 for the source and 1 << 1 for the target, so a message
    // found in both gives 3. Whatever cannot be opened or read is skipped and thus counts as lost.
    int where = 0;
    FolderId fs[] = {a, b};
    for (int k = 0; k < 2; ++k) {
        MsfFolder* f = nullptr;
        if (msfOpenFolder(fs[k], &f)) continue;
        for (auto& e : f->messages) {
            MsfMessage m;
            m.folder = fs[k];
            m.uid = e.uid;
            if (msfReadMessage(&m)) continue;
            const MsfAttrEntry* x = msfMsgFind(m, 1);
            std::vector<MsfAttachRecord> rs;
            if (!x || valLongOf(x->value) != n || msfListAttachments(&m, &rs) || rs.size() != 1) continue;
            StreamHandle s = 0;
            if (msfOpenAttachment(&m, PText("A.TXT").b, &s)) continue;
            // The data compared has to fit into these 64 bytes, because a single read is made;
            // "payload" needs seven.
            char buf[64] = {};
            uint16_t got = 0;
            fstrRead(&s, buf, sizeof buf, &got);
            msfCloseAttachment(&s);
            if (std::string(buf, got) == d) where |= 1 << k;
        }
    }
    return where;
}

TEST_F(MsfFolders, MoveFailingAtEveryWriteLosesNothing) {
    FolderId a = create("A"), b = create("B");
    int failures = 0;
    for (int n = 1; n <= 40; ++n) {
        // The value 100 + n is different in each round, so whereIs cannot take a message left by
        // an earlier round for this one. The message is stored before the faults are set, which
        // keeps its own writes out of the count.
        uint32_t u = withAttachment(a, 100 + n, "payload");
        ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
        MsgBlock* m = block(a, u);
        dos::TestFaults faults;
        faults.failWriteAt = n;
        dos::setTestFaults(faults);
        MsgId moved;
        StatusCode st = msfMoveMessage(m, FolderRef{b, 0}, &moved);
        dos::setTestFaults(dos::TestFaults{});
        // Right for both outcomes: a successful move left the list empty, a failed one may have
        // left values to free.
        for (auto& x : m->attrs) valFree(&x.value);
        delete m;
        if (st) ++failures;
        msfTerm();
        ASSERT_EQ(msfInit(), 0);
        // Whole in the target after a success, whole in the source after a failure.
        EXPECT_EQ(whereIs(a, b, 100 + n, "payload"), st ? 1 : 2) << "write " << n << " status " << st;
    }
    EXPECT_GT(failures, 0);
}

TEST_F(MsfFolders, CopyFailingAtEveryWriteLeavesNoHalfCopy) {
    FolderId a = create("A"), b = create("B");
    int failures = 0;
    for (int n = 1; n <= 40; ++n) {
        uint32_t u = withAttachment(a, 200 + n, "payload");
        ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
        MsgBlock* m = block(a, u);
        dos::TestFaults faults;
        faults.failWriteAt = n;
        dos::setTestFaults(faults);
        MsgId copy;
        StatusCode st = msfCopyMessage(m, FolderRef{b, 0}, &copy);
        dos::setTestFaults(dos::TestFaults{});
        for (auto& x : m->attrs) valFree(&x.value);
        delete m;
        if (st) ++failures;
        msfTerm();
        ASSERT_EQ(msfInit(), 0);
        // A success must leave the message in both folders (3), a failure in the source alone (1).
        EXPECT_EQ(whereIs(a, b, 200 + n, "payload"), st ? 1 : 3) << "write " << n << " status " << st;
        MsfFolder* f = nullptr;
        ASSERT_EQ(msfOpenFolder(b, &f), 0);
        // Copies carry 201 to 240, and longOf gives -1 for a message that does not read, so a
        // listed but incomplete copy from this or an earlier round fails here.
        for (auto& e : f->messages) EXPECT_GT(longOf(b, e.uid), 200) << "write " << n;
    }
    EXPECT_GT(failures, 0);
}

TEST_F(MsfFolders, CopyOnAFullDiskGives1205AndNoCopy) {
    FolderId a = create("A"), b = create("B");
    uint32_t u = withAttachment(a, 5, "payload");
    ASSERT_EQ(msfOpenFolder(a, nullptr), 0);
    ASSERT_EQ(msfOpenFolder(b, nullptr), 0);
    MsgBlock* m = block(a, u);
    dos::TestFaults faults;
    faults.diskFull = true;
    dos::setTestFaults(faults);
    MsgId c;
    EXPECT_EQ(msfCopyMessage(m, FolderRef{b, 0}, &c), kMsfDiskFull);
    dos::setTestFaults(dos::TestFaults{});
    for (auto& x : m->attrs) valFree(&x.value);
    delete m;
    // The target was opened above, so an empty list really means no entry. The restart then
    // repeats the check from the disk.
    EXPECT_TRUE(listed(b).empty());
    msfTerm();
    ASSERT_EQ(msfInit(), 0);
    EXPECT_EQ(whereIs(a, b, 5, "payload"), 1);
}

}  // namespace
