// Folders and messages created, changed, reopened; compaction of the root
// file and of folder indexes.
#include "msf_test_util.h"
#include "xfer.h"

namespace {

// Runs the folder and message store against files on disk and checks both what the API returns and
// the raw bytes left behind. A test usually starts the store, creates a folder, adds or changes
// messages, then closes the folder or the whole store and opens it again, because compaction of an
// index happens on open and compaction of the root file at start-up. The count-limit tests are the
// exception: there a change itself has to trigger the compaction. Header fields are decoded from
// the files directly, so a wrong header shows even while the in-memory folder looks right.
class MsfStore : public MsfDrive {
  protected:
    // Decodes the little-endian header from the index file itself, not from an open folder, so it
    // shows what the last change left on disk. The last field ends at byte 26 (22 plus 4), so a
    // missing or shorter file yields a default-constructed header instead of a read past the end.
    MsfIndexHeader indexHeader(FolderId f) {
        std::string b = get(msfHexId(f) + ".fdr/index");
        MsfIndexHeader h;
        if (b.size() < 26) return h;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
        h.recordCount = leGetU16(p + 6);
        h.baseCount = leGetU16(p + 8);
        h.messageCount = leGetU16(p + 10);
        h.unreadCount = leGetU16(p + 12);
        h.deadBase = leGetU16(p + 14);
        h.markedCount = leGetU16(p + 16);
        h.endOffset = leGetU32(p + 18);
        h.nextUid = leGetU32(p + 22);
        return h;
    }
    // Ends the store and starts it again, so later checks depend on what was stored. An MsfFolder
    // pointer obtained before this call must be fetched again with msfOpenFolder. A failed ASSERT
    // here leaves only this helper, not the calling test.
    void reopen() {
        ASSERT_EQ(msfTerm(), 0);
        ASSERT_EQ(msfInit(), 0);
    }
};

TEST_F(MsfStore, RootCompactedAtStartUpInNameOrder) {
    ASSERT_EQ(msfInit(), 0);
    uint32_t stamp = 0;
    msfGetChangeStamp(&stamp);
    EXPECT_EQ(stamp, 1u);
    FolderId a = 0, b = 0, c = 0;
    ASSERT_EQ(msfCreateFolder(PText("Zeta").b, &a), 0);
    ASSERT_EQ(msfCreateFolder(PText("Alpha").b, &b), 0);
    ASSERT_EQ(msfCreateFolder(PText("Mid").b, &c), 0);
    msfGetChangeStamp(&stamp);
    // The stamp was 1 after start-up and each of the three creations moved it on by one.
    EXPECT_EQ(stamp, 4u);
    reopen();
    std::string r = get("folders");
    // The pointer looks into r, so r has to stay alive and unchanged for as long as p is used.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.data());
    EXPECT_EQ(leGetU16(p + 6), 3);  // record count
    EXPECT_EQ(leGetU16(p + 8), 3);  // base count
    EXPECT_EQ(leGetU32(p + 10), r.size());
    // The three folders took ids 1 to 3, and compaction keeps the counter rather than restarting
    // it.
    EXPECT_EQ(leGetU32(p + 14), 4u);  // next folder id
    auto list = msfFolderList();
    ASSERT_EQ(list.size(), 3u);
    const char* names[] = {"Alpha", "Mid", "Zeta"};
    // Records start right after the 18-byte root header and follow each other without gaps. Adding
    // each recordLength to pos must therefore give the next recordPos, and finally the size of the
    // file.
    uint32_t pos = 18;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(list[i].name + 1), list[i].name[0]), names[i]);
        EXPECT_EQ(list[i].recordPos, pos);
        // Only the lowest byte of the little-endian id is compared, which is enough for ids 1 to
        // 3.
        EXPECT_EQ(p[pos + 1], list[i].folderId);  // id field after the kind byte
        pos += list[i].recordLength;
    }
    EXPECT_EQ(pos, r.size());
    EXPECT_FALSE(hostExists("folders.tmp"));
}

TEST_F(MsfStore, RootRecordKinds) {
    // Base: none. Changes: add 1 "B", add 2 "A", replace 3 (unknown) "C",
    // delete 9 (unknown), delete 2 (known: its index and directory go).
    auto entry = [](uint8_t kind, uint32_t id, const std::string& name) {
        // Builds one root record: a kind byte, 24 bytes of fixed fields starting with the id, a
        // length byte and the name. A one-letter name gives 1 + 24 + 1 + 1 = 27 bytes.
        std::string s(1, char(kind));
        uint8_t b[24] = {};
        lePutU32(b, id);
        lePutU32(b + 4, 1);
        s.append(reinterpret_cast<char*>(b), 24);
        s += char(name.size());
        s += name;
        return s;
    };
    std::string body = entry(1, 1, "B") + entry(1, 2, "A") + entry(2, 3, "C") + entry(3, 9, "X") + entry(3, 2, "A");
    // The base count at offset 8 stays zero, so all five records are treated as changes. The end
    // offset must match the body: 18 + 5 * 27 = 153.
    std::string head(18, '\0');
    uint8_t* h = reinterpret_cast<uint8_t*>(head.data());
    lePutU16(h, 6);
    std::memcpy(h + 2, "ROOT", 4);
    lePutU16(h + 6, 5);
    lePutU32(h + 10, uint32_t(18 + body.size()));
    // The next id lies above 9, the highest id used in the records.
    lePutU32(h + 14, 10);
    put("folders", head + body);
    std::filesystem::create_directory(host("00000002.fdr"));
    // With a file inside, the directory can only go if the index is deleted before it.
    put("00000002.fdr/index", "x");
    ASSERT_EQ(msfInit(), 0);
    auto list = msfFolderList();
    // Replacing the unknown id 3 works like an add, and deleting the unknown id 9 does nothing, so
    // 1 and 3 remain.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].folderId, 1u);
    EXPECT_EQ(list[1].folderId, 3u);
    EXPECT_FALSE(hostExists("00000002.fdr/index"));
    EXPECT_FALSE(hostExists("00000002.fdr"));
}

TEST_F(MsfStore, NewFolderIdSkipsExistingDirectories) {
    std::filesystem::create_directory(host("00000001.fdr"));
    std::filesystem::create_directory(host("00000002.fdr"));
    ASSERT_EQ(msfInit(), 0);
    FolderId id = 0;
    ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &id), 0);
    // The root file lists no folders, yet ids 1 and 2 are passed over because their directories
    // exist. Reusing one would mix a new folder with leftover files.
    EXPECT_EQ(id, 3u);
}

TEST_F(MsfStore, MessagesRoundTripAndCounts) {
    ASSERT_EQ(msfInit(), 0);
    FolderId f = 0;
    ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &f), 0);
    uint32_t u1 = newMessage(f, 10, false, 1000);
    uint32_t u2 = newMessage(f, 20, true, 3000);
    uint32_t u3 = newMessage(f, 30, false, 0);
    EXPECT_EQ(u1, 1u);
    EXPECT_EQ(u3, 3u);
    MsfFolderEntry e;
    ASSERT_EQ(msfGetFolderEntry(f, &e), 0);
    EXPECT_EQ(e.messageCount, 3);
    // The third argument of newMessage is the read state, so the messages with values 10 and 30
    // are unread.
    EXPECT_EQ(e.unreadCount, 2);
    EXPECT_EQ(e.nextUid, 4u);
    reopen();
    MsfFolder* fo = nullptr;
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    // Undated first, then newest.
    ASSERT_EQ(fo->messages.size(), 3u);
    EXPECT_EQ(fo->messages[0].uid, u3);
    EXPECT_EQ(fo->messages[1].uid, u2);
    EXPECT_EQ(fo->messages[2].uid, u1);
    // The two unread messages, u1 and u3, make up the attention list.
    EXPECT_EQ(fo->attention.size(), 2u);
    EXPECT_EQ(fo->unreadCount, 2);
    EXPECT_EQ(indexHeader(f).nextUid, 4u);

    // Update: change the long and mark it read.
    {
        MsfMessage m;
        m.folder = f;
        m.uid = u1;
        ASSERT_EQ(msfReadMessage(&m), 0);
        AttrValue v;
        valSetLong(&v, 11);
        msfMsgSet(&m, 1, v);
        valSetBool(&v, true);
        msfMsgSet(&m, kMsfAttrRead, v);
        ASSERT_EQ(msfWriteMessage(&m), 0);
    }
    EXPECT_EQ(longOf(f, u1), 11);
    // fo is still the open folder, so this shows that writing a message also updates the in-memory
    // count: u1 became read and u3 is left.
    EXPECT_EQ(fo->unreadCount, 1);
    // Summary from the index.
    {
        MsfMessage m;
        m.folder = f;
        m.uid = u2;
        ASSERT_EQ(msfReadMessageHeader(&m), 0);
        // A header read is marked as a summary, and attribute 1 is available without reading the
        // full message.
        EXPECT_TRUE(m.flags & kMsfMsgSummary);
        ASSERT_NE(msfMsgFind(m, 1), nullptr);
        EXPECT_EQ(valLongOf(msfMsgFind(m, 1)->value), 20);
    }
    ASSERT_EQ(msfDeleteMessage(u2, f), 0);
    EXPECT_FALSE(hostExists(msgFile(f, u2)));
    reopen();
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    ASSERT_EQ(fo->messages.size(), 2u);
    EXPECT_EQ(fo->unreadCount, 1);
    // u2 was already read, so deleting it leaves the unread count at 1, and u3 is the one entry
    // needing attention.
    EXPECT_EQ(fo->attention.size(), 1u);
    EXPECT_EQ(longOf(f, u1), 11);
    EXPECT_EQ(longOf(f, u3), 30);
}

TEST_F(MsfStore, IndexCompactionThresholds) {
    ASSERT_EQ(msfInit(), 0);
    FolderId f = 0;
    ASSERT_EQ(msfCreateFolder(PText("Box").b, &f), 0);
    // 25 adds: change records without a base; the next open compacts.
    std::vector<uint32_t> uids;
    for (int i = 0; i < 25; ++i) uids.push_back(newMessage(f, i, true, 1000 + i));
    EXPECT_EQ(indexHeader(f).recordCount, 25);
    EXPECT_EQ(indexHeader(f).baseCount, 0);
    ASSERT_EQ(msfCloseFolder(f), 0);
    MsfFolder* fo = nullptr;
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    EXPECT_EQ(indexHeader(f).recordCount, 25);
    EXPECT_EQ(indexHeader(f).baseCount, 25);
    EXPECT_FALSE(hostExists(msfHexId(f) + ".fdr/index.tmp"));
    // 24 deletions of base records: marked dead, no compaction yet.
    for (int i = 0; i < 24; ++i) ASSERT_EQ(msfDeleteMessage(uids[size_t(i)], f), 0);
    // Deleting a base record raises the dead count in the header. With 24 of 25 dead the folder is
    // one short of the threshold, so the open below must leave the count alone.
    EXPECT_EQ(indexHeader(f).deadBase, 24);
    ASSERT_EQ(msfCloseFolder(f), 0);
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    EXPECT_EQ(indexHeader(f).deadBase, 24);
    EXPECT_EQ(fo->messages.size(), 1u);
    // One more dead base record (25) -> compacted on the next open.
    uint32_t last = newMessage(f, 99, true, 5);
    ASSERT_EQ(msfDeleteMessage(uids[24], f), 0);
    // The threshold is reached while the folder is open, but the index is not compacted until it
    // is closed and opened again.
    EXPECT_EQ(indexHeader(f).deadBase, 25);
    ASSERT_EQ(msfCloseFolder(f), 0);
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    EXPECT_EQ(indexHeader(f).deadBase, 0);
    // All 25 base records are dropped, and the message added as a change record is the single
    // record left.
    EXPECT_EQ(indexHeader(f).recordCount, 1);
    ASSERT_EQ(fo->messages.size(), 1u);
    EXPECT_EQ(fo->messages[0].uid, last);
    EXPECT_EQ(longOf(f, last), 99);
}

// A delete in a folder that is not open opens it first, and that open may
// compact the index: the delta must write the header of the compacted index.
TEST_F(MsfStore, DeleteInAFolderCompactedByItsOpenKeepsTheFolderReadable) {
    ASSERT_EQ(msfInit(), 0);
    FolderId f = 0;
    ASSERT_EQ(msfCreateFolder(PText("Box").b, &f), 0);
    std::vector<uint32_t> uids;
    for (int i = 0; i < 27; ++i) uids.push_back(newMessage(f, i, true, 1000 + i));
    MsfFolder* fo = nullptr;
    // This open turns the 27 change records into base records, so the deletions that follow mark
    // 25 of them dead and make the next open compact.
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    for (int i = 0; i < 25; ++i) ASSERT_EQ(msfDeleteMessage(uids[size_t(i)], f), 0);
    reopen();
    // The folder is closed here. Opening it for the delete first shrinks the index from 27 records
    // to 2, and only then is one of those removed, leaving uids[26].
    ASSERT_EQ(msfDeleteMessage(uids[25], f), 0);
    reopen();
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    ASSERT_EQ(fo->messages.size(), 1u);
    EXPECT_EQ(fo->messages[0].uid, uids[26]);
    EXPECT_EQ(longOf(f, uids[26]), 26);
    EXPECT_EQ(indexHeader(f).messageCount, 1);
}

TEST_F(MsfStore, GrowingSummariesAndChangeRecords) {
    ASSERT_EQ(msfInit(), 0);
    FolderId f = 0;
    ASSERT_EQ(msfCreateFolder(PText("Box").b, &f), 0);
    uint32_t uid = newMessage(f, 1, true, 10);
    MsfFolder* fo = nullptr;
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);  // records without a base: compacted
    ASSERT_EQ(indexHeader(f).baseCount, 1);
    // Attribute 92 of the summary as a text of n characters.
    auto update = [&](size_t n, bool longText) {
        MsfMessage m;
        m.folder = f;
        // The message is read in full before it is changed, so the write keeps its other
        // attributes, such as the long checked by longOf.
        m.uid = uid;
        ASSERT_EQ(msfReadMessage(&m), 0);
        AttrValue v;
        std::string text(n, 'x');
        if (longText) {
            ASSERT_EQ(valSetLongText(&v, text.data(), text.size()), 0);
        } else {
            valSetText(&v, PText(text).b);
        }
        msfMsgSet(&m, kMsfAttrMarked, v);
        ASSERT_EQ(msfWriteMessage(&m), 0);
    };
    // The summary grows by 1 + n bytes over the empty value it had: up to
    // the 25 bytes of slack it stays in place, beyond it is appended.
    struct Case { size_t chars; uint16_t records; } cases[] = {{24, 1}, {23, 1}, {25, 2}};
    for (const auto& c : cases) {
        update(c.chars, false);
        EXPECT_EQ(indexHeader(f).recordCount, c.records) << c.chars;
        EXPECT_EQ(longOf(f, uid), 1) << c.chars;
    }
    // 24 change records after the base are kept at the next open, 25 are not.
    for (int i = 2; i <= 24; ++i) update(size_t(i) * 30, true);  // each 30 bytes more
    // The loop makes 23 updates, each outgrowing the slack of the previous record. Added to the 2
    // records already there that gives 25: one base record and 24 changes.
    EXPECT_EQ(indexHeader(f).recordCount, 25);
    ASSERT_EQ(msfCloseFolder(f), 0);
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    EXPECT_EQ(indexHeader(f).recordCount, 25);
    // This is the 25th change record, which makes the next open fold everything into one base
    // record.
    update(25 * 30, true);
    ASSERT_EQ(msfCloseFolder(f), 0);
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    EXPECT_EQ(indexHeader(f).recordCount, 1);
    EXPECT_EQ(indexHeader(f).baseCount, 1);
    ASSERT_EQ(fo->messages.size(), 1u);
    MsfMessage m;
    m.folder = f;
    m.uid = uid;
    ASSERT_EQ(msfReadMessageHeader(&m), 0);
    ASSERT_NE(msfMsgFind(m, kMsfAttrMarked), nullptr);
    // The newest of the many versions survives compaction: 25 * 30 = 750 bytes, read from the
    // index summary.
    EXPECT_EQ(valBytesOf(msfMsgFind(m, kMsfAttrMarked)->value).size(), 25u * 30);
}

TEST_F(MsfStore, RootRecordCountNeverWraps) {
    ASSERT_EQ(msfInit(), 0);
    FolderId a = 0;
    ASSERT_EQ(msfCreateFolder(PText("A").b, &a), 0);
    reopen();  // one base record
    // A long session: the count two short of the limit.
    ASSERT_EQ(msfTestPresetRecordCount(0, kMsfCompactAt - 2), 0);
    auto header = [&] {
        std::string r = get("folders");
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r.data());
        return std::vector<uint32_t>{leGetU16(p + 6), leGetU16(p + 8), leGetU32(p + 10), uint32_t(r.size())};
    };
    // name, record count and base count after creating it
    struct Case { const char* name; uint32_t records; uint32_t base; } cases[] = {
        {"B", kMsfCompactAt - 1, 1}, {"C", kMsfCompactAt, 1}, {"D", 4, 3}, {"E", 5, 3}};
    std::vector<FolderId> ids;
    for (const auto& c : cases) {
        FolderId id = 0;
        ASSERT_EQ(msfCreateFolder(PText(c.name).b, &id), 0) << c.name;
        ids.push_back(id);
        auto h = header();
        EXPECT_EQ(h[0], c.records) << c.name;
        EXPECT_EQ(h[1], c.base) << c.name;
        // A compaction that left a stale end offset would make later appends land in the wrong
        // place.
        EXPECT_EQ(h[2], h[3]) << c.name;  // end offset: the file's end
    }
    EXPECT_FALSE(hostExists("folders.tmp"));
    // In-place writes after the compaction land on the moved records.
    newMessage(ids[0], 1, false, 1);
    newMessage(a, 2, false, 2);
    reopen();
    auto list = msfFolderList();
    ASSERT_EQ(list.size(), 5u);
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(list[i].name + 1), list[i].name[0]), names[i]);
        // Folders A and B each received one message after their records had moved. Counts written
        // to the old positions would damage other records or be lost on reopening.
        EXPECT_EQ(list[i].messageCount, i < 2 ? 1 : 0) << names[i];
    }
}

TEST_F(MsfStore, IndexRecordCountNeverWraps) {
    ASSERT_EQ(msfInit(), 0);
    FolderId f = 0;
    ASSERT_EQ(msfCreateFolder(PText("Box").b, &f), 0);
    uint32_t u1 = newMessage(f, 1, true, 10);
    uint32_t u2 = newMessage(f, 2, true, 20);
    MsfFolder* fo = nullptr;
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    // The open above made base records of both messages, so the preset leaves room for exactly one
    // more record.
    ASSERT_EQ(msfTestPresetRecordCount(f, kMsfCompactAt - 1), 0);
    uint32_t u3 = newMessage(f, 3, false, 30);
    EXPECT_EQ(indexHeader(f).recordCount, kMsfCompactAt);
    // The next change compacts first: three base records, then the new one.
    uint32_t u4 = newMessage(f, 4, true, 40);
    MsfIndexHeader h = indexHeader(f);
    EXPECT_EQ(h.recordCount, 4);
    EXPECT_EQ(h.baseCount, 3);
    EXPECT_EQ(h.messageCount, 4);
    // Only u3 was created unread, and its state has to survive the compaction started by adding
    // u4.
    EXPECT_EQ(h.unreadCount, 1);
    EXPECT_EQ(h.endOffset, get(msfHexId(f) + ".fdr/index").size());
    EXPECT_FALSE(hostExists(msfHexId(f) + ".fdr/index.tmp"));
    // An update in place after the compaction.
    {
        MsfMessage m;
        m.folder = f;
        m.uid = u1;
        ASSERT_EQ(msfReadMessage(&m), 0);
        AttrValue v;
        valSetLong(&v, 11);
        msfMsgSet(&m, 1, v);
        ASSERT_EQ(msfWriteMessage(&m), 0);
    }
    // The new long takes no more room than the old one, so the record is rewritten where it now
    // lies and the count stays 4.
    EXPECT_EQ(indexHeader(f).recordCount, 4);
    reopen();
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    ASSERT_EQ(fo->messages.size(), 4u);
    EXPECT_EQ(fo->attention.size(), 1u);
    // Newest first, by the dates 40, 30, 20 and 10.
    const uint32_t order[] = {u4, u3, u2, u1};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fo->messages[i].uid, order[i]);
    EXPECT_EQ(longOf(f, u1), 11);
    EXPECT_EQ(longOf(f, u4), 4);
    // Reading the summary of a moved entry.
    MsfMessage m;
    m.folder = f;
    m.uid = u2;
    ASSERT_EQ(msfReadMessageHeader(&m), 0);
    ASSERT_NE(msfMsgFind(m, 1), nullptr);
    // The summary position must follow the moved record, or another message's value would be
    // returned.
    EXPECT_EQ(valLongOf(msfMsgFind(m, 1)->value), 2);
}

TEST_F(MsfStore, ClearLeavesFreshIndex) {
    ASSERT_EQ(msfInit(), 0);
    FolderId f = 0;
    ASSERT_EQ(msfCreateFolder(PText("Box").b, &f), 0);
    newMessage(f, 1, false, 1);
    newMessage(f, 2, false, 2);
    MsfFolder* fo = nullptr;
    ASSERT_EQ(msfOpenFolder(f, &fo), 0);
    MsfEntryHeader e;
    // A clear concerns the whole folder, so the entry carries no uid and the delta gets no further
    // data.
    e.kind = kMsfClear;
    ASSERT_EQ(msfFolderDelta(f, &e, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(get(msfHexId(f) + ".fdr/index").size(), 282u);
    // The uid counter starts again at 1, so uids are reused. That is why the old message files
    // have to be deleted as well.
    EXPECT_EQ(indexHeader(f).nextUid, 1u);
    // The pointer from before the clear still refers to the open folder, now emptied.
    EXPECT_EQ(fo->messages.size(), 0u);
    EXPECT_FALSE(hostExists(msgFile(f, 1)));
}

// Texts are read back without their line-end characters, whatever their
// length, up to the longest of 255 characters.
TEST_F(MsfStore, TextsOfEveryLengthReadBackWithoutLineEnds) {
    ASSERT_EQ(msfInit(), 0);
    FolderId f = 0;
    ASSERT_EQ(msfCreateFolder(PText("Box").b, &f), 0);
    // The last case is 250 + 2 + 3 = 255 characters when written and 253 when read back, so the
    // length byte has to be lowered along with the text.
    struct Case {
        std::string text, back;
    } cases[] = {
        {"plain", "plain"},
        {"two\r\nlines", "twolines"},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(250, 'y') + "\r\n" + std::string(3, 'z'), std::string(250, 'y') + "zzz"},
    };
    for (const auto& c : cases) {
        MsfMessage m;
        m.folder = f;
        ASSERT_EQ(msfNewMessageId(f, &m.uid), 0);
        m.flags = kMsfMsgNeverStored | kMsfMsgChanged;
        AttrValue v;
        valSetText(&v, PText(c.text).b);
        msfMsgSet(&m, 50, v);
        ASSERT_EQ(msfWriteMessage(&m), 0);
        // Reading into a second message object makes sure the text comes from the store and not
        // from the value set above.
        MsfMessage r;
        r.folder = f;
        r.uid = m.uid;
        ASSERT_EQ(msfReadMessage(&r), 0) << c.text.size();
        const MsfAttrEntry* a = msfMsgFind(r, 50);
        ASSERT_NE(a, nullptr);
        const uint8_t* p = a->value.payload.data();
        // The payload starts with its length byte, and the characters follow it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 1), p[0]), c.back) << c.text.size();
    }
}

}  // namespace
