// Summaries from the folder index, the summary cursor, orders and re-sorting.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "msf_test_util.h"
#include "msjmp.h"
#include "xfer.h"

namespace {

// The tests write messages into a new folder and check what the store gives back as summaries,
// positions, orders and re-sorted lists, comparing by the uids that the writes returned. Each test
// first calls open, which puts its own list of summary attributes in gList, starts the store on it
// and creates the folder. Messages then go in through write, and lists of ids come back as plain
// uids through uids or order. The source and the hooks are plain functions without a context
// argument, so the list has to reach listSource through this variable.
std::vector<uint8_t> gList;
StatusCode listSource(std::vector<uint8_t>* out) {
    *out = gList;
    return 0;
}
StatusCode userIsBob(uint8_t* out) {
    // Four bytes are the length byte 3 and the letters b, o, b, so the terminating zero is not
    // copied.
    std::memcpy(out, PText("bob").b, 4);
    return 0;
}
// Stands in for the attribute definitions, and the Orders test leans on its three outcomes: a
// single value type, a list type for 9, and no definition at all for 77.
StatusCode typeOf(uint16_t attr, uint16_t* type) {
    if (attr == 9) {
        *type = kValListBit | kValText;
        return 0;
    }
    if (attr == 1 || attr == 5) {
        *type = kValLong;
        return 0;
    }
    if (attr == 18) {
        *type = kValDateTime;
        return 0;
    }
    if (attr == 6) {
        *type = kValText;
        return 0;
    }
    // This answer also covers attributes the tests do store, such as 20 and 92, so ordering by one
    // of them would first need a type added here.
    return kStatusNotFound;
}

// A code-page conversion on reading: the letters of attribute 6 are
// mirrored (a <-> z), so that the stored and the converted texts sort in
// opposite orders.
StatusCode mirrorLetters(MsgBlock* msg) {
    // Only the letters after the length byte change. In the sort test "apple" becomes "zkkov",
    // "mango" becomes "nzmtl" and "zebra" becomes "avyiz", which turns the ascending sequence
    // round.
    for (auto& a : msg->attrs)
        if (a.attr == 6 && a.value.type == kValText)
            for (uint8_t i = 1; i <= a.value.payload[0]; ++i) {
                uint8_t& c = a.value.payload[i];
                if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>('a' + 'z' - c);
            }
    return 0;
}

// Puts the uid in the first four bytes, low byte first. The fixture's uids reads the same four
// bytes back, so the two must keep the same layout.
MsgId idOf(uint32_t uid) {
    MsgId id;
    lePutU32(id.bytes.data(), uid);
    return id;
}

AttrValue textList(std::vector<std::string> names) {
    ListHandle l = nullptr;
    EXPECT_EQ(lstCreate(kValText, kLstVariable, 0, &l), 0);
    // Inserting at -1 keeps the names in the order given; FlagTable relies on this when it expects
    // "ann" to be the first recipient.
    for (auto& n : names) EXPECT_EQ(lstInsertPStr(l, -1, PText(n).b), 0);
    AttrValue v;
    valSetList(&v, l);
    return v;
}
AttrValue boolean(bool b) {
    AttrValue v;
    valSetBool(&v, b);
    return v;
}
AttrValue number(int32_t n) {
    AttrValue v;
    valSetLong(&v, n);
    return v;
}
// The type parameter lets the same length-prefixed bytes be stored as an address, as attribute 2
// needs in FlagTable.
AttrValue text(const std::string& s, AttrType t = kValText) {
    AttrValue v;
    valSetText(&v, PText(s).b, t);
    return v;
}

class MsfSummary : public MsfDrive {
  protected:
    // Zero until open has created the folder, so write and order are of use only after open.
    FolderId folder = 0;
    void open(std::vector<uint8_t> list) {
        // The list is in place before the source is installed and the store is started, so a call
        // of listSource from then on sees this test's list and not that of an earlier test.
        gList = std::move(list);
        // Replaces the source that the base fixture installed for creating the mailbox, and does
        // so before msfInit.
        msfSetSummarySource(listSource);
        ASSERT_EQ(msfInit(), 0);
        ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &folder), 0);
        MsfLayerHooks h;
        h.userName = userIsBob;
        h.attrType = typeOf;
        msfSetLayerHooks(&h);
    }
    void TearDown() override {
        // The hooks outlive a test object, so they are taken out here, before the base class shuts
        // the store down, and do not carry over to the next test.
        msfSetLayerHooks(nullptr);
        MsfDrive::TearDown();
    }
    // Stores a message with just the attributes given and returns its new uid. Nothing is added
    // for those left out, so write({}) makes an unread message without a date, which the tests
    // find at the front of the folder.
    uint32_t write(std::vector<std::pair<uint16_t, AttrValue>> attrs) {
        MsfMessage m;
        m.folder = folder;
        EXPECT_EQ(msfNewMessageId(folder, &m.uid), 0);
        // Set before the write because the message exists only in memory so far: it has an id but
        // no file yet.
        m.flags = kMsfMsgNeverStored | kMsfMsgChanged;
        for (auto& a : attrs) msfMsgSet(&m, a.first, a.second);
        EXPECT_EQ(msfWriteMessage(&m), 0);
        return m.uid;
    }
    AttrValue date(uint32_t t) {
        AttrValue v;
        valSetTime(&v, kValDateTime, t);
        return v;
    }
    // Turns a list of message ids into uids in list order. The count starts at 0, so a list that
    // cannot be counted gives an empty result.
    std::vector<uint32_t> uids(ListHandle l) {
        uint16_t n = 0;
        lstCount(l, &n);
        std::vector<uint32_t> out;
        for (uint16_t i = 0; i < n; ++i) {
            MsgId id;
            EXPECT_EQ(lstGet(l, i, id.bytes.data()), 0);
            out.push_back(leGetU32(id.bytes.data()));
        }
        return out;
    }
    std::vector<uint32_t> order(uint16_t attr, uint8_t ascending) {
        MsfOrder* o = nullptr;
        EXPECT_EQ(msfOpenOrder(&o, folder, attr, ascending), 0);
        // After a failed open there is nothing to close, and the empty result makes the caller's
        // comparison fail as well.
        if (!o) return {};
        // The uids are copied out while the order is open, since the list is reached through it.
        std::vector<uint32_t> out = uids(o->list);
        EXPECT_EQ(msfCloseOrder(&o), 0);
        return out;
    }
};

TEST_F(MsfSummary, FlagTable) {
    // Holds the attributes behind the flags and the five slots tested below. One left out would
    // lose its flag, as the next test shows.
    open({1, 2, 3, 10, 18, 19, 20, 24, 25, 29, 35, 92});
    struct Case {
        const char* what;
        // A function and not a ready value, so that lists and other values are built only when
        // their case runs, by which time the store is open.
        std::function<std::vector<std::pair<uint16_t, AttrValue>>()> attrs;
        // Attribute 29 shows why two bytes are compared: 2 sets 0x08 in flags, 0 sets 0x01 in
        // flags2, and 1 sets neither. Comparing both also catches a bit that lands in the wrong
        // byte.
        uint8_t flags, flags2;
    } cases[] = {
        {"nothing", [] { return std::vector<std::pair<uint16_t, AttrValue>>{}; }, 0, 0},
        {"receipt", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{10, boolean(true)}}; }, 0x01, 0},
        {"attachments", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{24, number(2)}}; }, 0x02, 0},
        {"no attachments", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{24, number(0)}}; }, 0, 0},
        {"pending", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{25, boolean(true)}}; }, 0x04, 0},
        {"urgent", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{29, number(2)}}; }, 0x08, 0},
        {"normal", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{29, number(1)}}; }, 0, 0},
        {"lowest", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{29, number(0)}}; }, 0, 0x01},
        {"encrypted", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{35, boolean(true)}}; }, 0x10, 0},
        {"encrypted as a number", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{35, number(1)}}; }, 0, 0},
        {"marked", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{92, boolean(true)}}; }, 0x20, 0},
        {"read", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{20, boolean(true)}}; }, 0x40, 0},
        {"one recipient", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{1, textList({"ann"})}}; }, 0, 0},
        {"two recipients",
         [] { return std::vector<std::pair<uint16_t, AttrValue>>{{1, textList({"ann", "cy"})}}; }, 0x80, 0},
        {"from the user", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{2, text("bob", kValAddress)}}; }, 0,
         0x02},
        {"from another", [] { return std::vector<std::pair<uint16_t, AttrValue>>{{2, text("eve", kValAddress)}}; }, 0,
         0},
    };
    for (auto& c : cases) {
        // Each case gets a message of its own, so no flag can be left from the case before, and
        // the lookup by uid must find it among a growing number of entries.
        uint32_t uid = write(c.attrs());
        MessageSummary s;
        ASSERT_EQ(msfGetSummaryById(folder, uid, &s), 0) << c.what;
        EXPECT_EQ(s.flags, c.flags) << c.what;
        EXPECT_EQ(s.flags2, c.flags2) << c.what;
        msfFreeSummary(&s);
    }

    // The slots: first recipient as a text, sender as an address, the rest as stored.
    uint32_t uid = write({{1, textList({"ann", "cy"})}, {2, text("eve", kValAddress)}, {3, text("Hello")},
                          {18, date(1234)}, {19, text("memo")}});
    MessageSummary s;
    ASSERT_EQ(msfGetSummaryById(folder, uid, &s), 0);
    // Slots 0 to 4 take attributes 1, 2, 3, 18 and 19. Attribute 1 is stored as a list of two
    // names, yet its slot holds a plain text with the first one: length byte 3, then "ann".
    EXPECT_EQ(s.fields[0].type, kValText);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s.fields[0].payload[1]), s.fields[0].payload[0]), "ann");
    EXPECT_EQ(s.fields[1].type, kValAddress);
    EXPECT_EQ(s.fields[1].payload[1], 'e');
    EXPECT_EQ(s.fields[2].payload[1], 'H');
    EXPECT_EQ(s.fields[3].type, kValDateTime);
    EXPECT_EQ(valTimeOf(s.fields[3]), 1234);
    EXPECT_EQ(s.fields[4].payload[1], 'm');
    msfFreeSummary(&s);

    // No recipients: the slot stays empty.
    uid = write({});
    ASSERT_EQ(msfGetSummaryById(folder, uid, &s), 0);
    EXPECT_EQ(s.fields[0].type, kValEmpty);
    msfFreeSummary(&s);
    // No message has this uid. The call fails, so there is no summary to free afterwards.
    EXPECT_EQ(msfGetSummaryById(folder, 999, &s), kStatusNotFound);
}

TEST_F(MsfSummary, AttributeOutsideTheListGivesNoFlag) {
    open({18, 20, 92});
    // With all three attributes in the list the flags would be 0x01, 0x04 and 0x20, together 0x25.
    // Only 92 is in it, so 0x20 is left.
    uint32_t uid = write({{10, boolean(true)}, {25, boolean(true)}, {92, boolean(true)}});
    MessageSummary s;
    ASSERT_EQ(msfGetSummaryById(folder, uid, &s), 0);
    EXPECT_EQ(s.flags, 0x20);
    msfFreeSummary(&s);
}

TEST_F(MsfSummary, CursorSearchesOnlyOnTheSecondRequest) {
    open({18, 20, 92});
    std::vector<uint32_t> u;
    // The dates fall from one message to the next because later dates stand first in the index, so
    // each new entry goes to the end.
    for (uint32_t d : {300u, 200u, 100u, 50u}) u.push_back(write({{18, date(d)}}));  // index order = write order
    struct Step {
        uint32_t index;
        uint32_t cursor;
        bool forward;
    } steps[] = {{0, 0, false}, {1, 2, true}, {2, 3, true}, {3, 4, true}};
    // The steps share one cursor and must run in this sequence. The first request leaves it at 0
    // and not moving forward; from the second on it stands one past the entry found, so asking for
    // index 1 leaves 2.
    for (auto& st : steps) {
        MessageSummary s;
        ASSERT_EQ(msfGetSummaryById(folder, u[st.index], &s), 0);
        EXPECT_EQ(valTimeOf(s.fields[3]), std::vector<int>({300, 200, 100, 50})[st.index]);
        msfFreeSummary(&s);
        uint32_t at = 0;
        bool fwd = false;
        msfGetSummaryCursor(&at, &fwd);
        EXPECT_EQ(at, st.cursor) << st.index;
        EXPECT_EQ(fwd, st.forward) << st.index;
    }
}

TEST_F(MsfSummary, PositionsAndViews) {
    // The four messages below give the index order m3, m2, m1, m4: the undated one first, then
    // dates 200, 100 and 50. The attention view is m3, m2, m4, because m1 is read and not marked,
    // while m4 is read but marked through attribute 92.
    open({18, 20, 92});
    uint32_t m1 = write({{18, date(100)}, {20, boolean(true)}});
    uint32_t m2 = write({{18, date(200)}});
    uint32_t m3 = write({});
    uint32_t m4 = write({{18, date(50)}, {20, boolean(true)}, {92, boolean(true)}});
    MsfFolder* f = nullptr;
    ASSERT_EQ(msfOpenFolder(folder, &f), 0);

    MessageSummary s;
    uint32_t uid = 0, changes = 0;
    ASSERT_EQ(msfGetSummaryByIndex(folder, kMsfViewAll, 1, &s, &uid, &changes), 0);
    EXPECT_EQ(uid, m2);
    MsfFolderEntry e;
    ASSERT_EQ(msfGetFolderEntry(folder, &e), 0);
    // The change count handed out with a summary is the one in the folder's entry, so a caller can
    // tell later whether the folder has changed since.
    EXPECT_EQ(changes, e.changeCount);
    msfFreeSummary(&s);
    ASSERT_EQ(msfGetSummaryByIndex(folder, kMsfViewAttention, 2, &s, &uid, nullptr), 0);
    EXPECT_EQ(uid, m4);
    msfFreeSummary(&s);
    // Four messages have the indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(msfGetSummaryByIndex(folder, kMsfViewAll, 4, &s, &uid, nullptr), kStatusNotFound);

    struct Case {
        uint16_t view;
        uint32_t uid;
        StatusCode st;
        // Compared only when the lookup succeeds. The same message can have two positions: m4 is 3
        // among all messages and 2 in the attention view.
        uint16_t index;
    } cases[] = {{kMsfViewAll, m3, 0, 0}, {kMsfViewAll, m4, 0, 3},           {kMsfViewAttention, m4, 0, 2},
                 {kMsfViewAttention, m1, kStatusNotFound, 0}, {kMsfViewAll, 77, kStatusNotFound, 0}};
    for (auto& c : cases) {
        uint16_t at = 0;
        EXPECT_EQ(msfGetMessageIndex(folder, c.view, c.uid, &at), c.st) << c.uid;
        if (!c.st) {
            EXPECT_EQ(at, c.index) << c.uid;
        }
    }
    uint32_t index = 0;
    ASSERT_EQ(msfGetLastMessage(folder, &uid, &index), 0);
    EXPECT_EQ(uid, m4);
    EXPECT_EQ(index, 3u);

    ListHandle l = nullptr;
    ASSERT_EQ(msfGetMessageIdList(folder, &l), 0);
    // The id list leaves out m1, the read and unmarked message, and so matches the attention view
    // and not the whole folder.
    EXPECT_EQ(uids(l), (std::vector<uint32_t>{m3, m2, m4}));
    AttrValue v;
    // The list is wrapped in a value so that valFree releases it.
    valSetList(&v, l);
    valFree(&v);
}

TEST_F(MsfSummary, Orders) {
    open({18, 20, 92});
    uint32_t m1 = write({{18, date(100)}, {1, number(7)}, {5, number(1)}});
    uint32_t m2 = write({{18, date(200)}, {1, number(3)}, {5, number(2)}});
    uint32_t m3 = write({{5, number(3)}});
    uint32_t m4 = write({{18, date(50)}, {1, number(9)}, {5, number(4)}});
    // Opened before the message files are moved away, so the orders that follow can work from the
    // folder already loaded.
    ASSERT_EQ(msfOpenFolder(folder, nullptr), 0);
    // Undated m3 first, then the dates 200, 100 and 50.
    const std::vector<uint32_t> own{m3, m2, m1, m4};

    // The folder's own order reads no message file.
    for (uint32_t u : own) std::filesystem::rename(host(msgFile(folder, u)), host(msgFile(folder, u) + ".away"));
    EXPECT_EQ(order(0, 1), own);
    // Going down by date equals the folder's own order. The undated message stays in front in both
    // directions here, unlike the missing values of attribute 1 below.
    EXPECT_EQ(order(18, 0), own);
    // Date ascending: from the index; the undated message first.
    EXPECT_EQ(order(18, 1), (std::vector<uint32_t>{m3, m4, m1, m2}));
    // A list-valued attribute, or one without a definition, keeps the folder's order.
    EXPECT_EQ(order(9, 1), own);
    // typeOf gives 9 a list type and has no definition for 77. Both orders still succeed, even
    // with the message files away.
    EXPECT_EQ(order(77, 1), own);
    // A message that cannot be read fails the order instead of dropping out of it.
    MsfOrder* o = nullptr;
    // Attribute 1 has a sortable type, and its values have to come from the message files, which
    // are away. The order pointer must stay null, so there is nothing to close.
    EXPECT_EQ(msfOpenOrder(&o, folder, 1, 1), kMsfBadFile);
    EXPECT_EQ(o, nullptr);
    for (uint32_t u : own) std::filesystem::rename(host(msgFile(folder, u) + ".away"), host(msgFile(folder, u)));

    // By a value read from the message files: missing values first going up, last going down.
    EXPECT_EQ(order(1, 1), (std::vector<uint32_t>{m3, m2, m1, m4}));
    // The values are 7 for m1, 3 for m2 and 9 for m4, with none for m3. Going down gives 9, 7, 3
    // and then the missing one.
    EXPECT_EQ(order(1, 0), (std::vector<uint32_t>{m4, m1, m2, m3}));
    EXPECT_EQ(order(5, 0), (std::vector<uint32_t>{m4, m3, m2, m1}));

    // Through the table: the order's summaries in its sequence.
    const StoreOps* ops = msfStoreOps();
    FolderBlock fb;
    // The table takes a folder block and full message ids where the direct calls take a folder id
    // and a uid.
    fb.ref = FolderRef{folder, 0};
    OrderHandle h = nullptr;
    ListHandle ids = nullptr;
    ASSERT_EQ(ops->OpenOrder(&h, &fb, 1, 0, &ids), 0);
    // Read before CloseOrder below, while the order that supplied the ids is still open.
    EXPECT_EQ(uids(ids), (std::vector<uint32_t>{m4, m1, m2, m3}));
    MessageSummary s;
    ASSERT_EQ(ops->GetSummaryByIndex(&fb, h, 1, &s), 0);
    // Index 1 counts within the order and not the folder: there it is m1 with date 100, while
    // index 1 of the folder is m2 with date 200.
    EXPECT_EQ(valTimeOf(s.fields[3]), 100);
    msfFreeSummary(&s);
    uint32_t at = 0;
    ASSERT_EQ(ops->GetMessageIndex(&at, idOf(m2), &fb, h), 0);
    EXPECT_EQ(at, 2u);
    EXPECT_EQ(ops->CloseOrder(h), 0);
}

TEST_F(MsfSummary, OrderSortsTheConvertedTexts) {
    open({18, 20, 92});
    uint32_t m1 = write({{18, date(300)}, {6, text("apple")}});
    uint32_t m2 = write({{18, date(200)}, {6, text("mango")}});
    uint32_t m3 = write({{18, date(100)}, {6, text("zebra")}});
    ASSERT_EQ(msfOpenFolder(folder, nullptr), 0);
    // Without a converter the stored texts decide. The dates fall in the same sequence, so this
    // result alone would not tell a text sort from the folder's own order; the reversed one below
    // does.
    EXPECT_EQ(order(6, 1), (std::vector<uint32_t>{m1, m2, m3}));
    msfSetReadConverter(mirrorLetters);
    EXPECT_EQ(order(6, 1), (std::vector<uint32_t>{m3, m2, m1}));
    // Cleared by hand so that messages read in later tests are not mirrored.
    msfSetReadConverter(nullptr);
}

TEST_F(MsfSummary, ReorderAfterADateChange) {
    open({18, 20, 92});
    uint32_t m1 = write({{18, date(100)}, {20, boolean(true)}});
    uint32_t m2 = write({{18, date(200)}});
    uint32_t m3 = write({});
    MsfFolder* f = nullptr;
    ASSERT_EQ(msfOpenFolder(folder, &f), 0);
    // Reads the uids out of the open folder's own vectors, so each call through f shows the lists
    // as the last reorder left them.
    auto list = [&](const std::vector<MsfMsgElement>& v) {
        std::vector<uint32_t> out;
        for (auto& e : v) out.push_back(e.uid);
        return out;
    };
    ASSERT_EQ(list(f->messages), (std::vector<uint32_t>{m3, m2, m1}));

    // A read message dated later moves up; the attention list is not its.
    MsgBlock b1;
    b1.folder = FolderRef{folder, 0};
    b1.id = idOf(m1);
    // Date 300 exists only in this block and is not written to the message file, so the new place
    // must come from the block's attributes.
    b1.attrs.push_back(MsgAttrEntry{18, 1, date(300)});
    b1.attrs.push_back(MsgAttrEntry{20, 0, boolean(true)});
    ASSERT_EQ(msfReorderMessage(&b1), 0);
    // m1 goes from 100 to 300 and so passes m2 with 200, but stays behind m3, which has no date
    // yet.
    EXPECT_EQ(list(f->messages), (std::vector<uint32_t>{m3, m1, m2}));
    EXPECT_EQ(list(f->attention), (std::vector<uint32_t>{m3, m2}));

    // An unread message without a date is given the current one, unmarked as a change.
    MsgBlock b3;
    b3.folder = FolderRef{folder, 0};
    b3.id = idOf(m3);
    // The block has no attributes at all: without 20 the message counts as unread, and without 18
    // a date has to be supplied.
    ASSERT_EQ(msfReorderMessage(&b3), 0);
    ASSERT_EQ(b3.attrs.size(), 1u);
    EXPECT_EQ(b3.attrs[0].attr, 18);
    // The supplied date is added to the caller's block with changed at 0, so it does not look like
    // an edit.
    EXPECT_EQ(b3.attrs[0].changed, 0);
    EXPECT_GT(valTimeOf(b3.attrs[0].value), 300);
    EXPECT_EQ(list(f->messages), (std::vector<uint32_t>{m3, m1, m2}));
    EXPECT_EQ(list(f->attention), (std::vector<uint32_t>{m3, m2}));

    b3.attrs[0].value = date(150);
    ASSERT_EQ(msfReorderMessage(&b3), 0);
    // With 300, 200 and 150 the sequence is m1, m2, m3. The attention list is re-sorted too, and
    // m3 falls behind m2 there.
    EXPECT_EQ(list(f->messages), (std::vector<uint32_t>{m1, m2, m3}));
    EXPECT_EQ(list(f->attention), (std::vector<uint32_t>{m2, m3}));

    MsgBlock other;
    other.folder = FolderRef{folder, 0};
    other.id = idOf(99);
    // The folder has no message with uid 99, and reordering does not add one.
    EXPECT_EQ(msfReorderMessage(&other), kStatusNotFound);
}

}  // namespace
