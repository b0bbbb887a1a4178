// The rule database: files, records, guards, standard contents, matching.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "mem.h"
#include "rdb.h"
#include "tdb.h"

namespace {

// Holds a length-prefixed string: byte 0 is the length and the characters follow. The array has
// room for 255 characters, so s must not be longer. As a temporary argument it lives until the
// call it is passed to has returned.
struct P {
    PStrByte b[256] = {};
    explicit P(const std::string& s) {
        b[0] = static_cast<uint8_t>(s.size());
        std::memcpy(b + 1, s.data(), s.size());
    }
    operator const PStrByte*() const { return b; }
};

// Writes the length byte and the characters only; bytes after them keep what they held. The
// caller's buffer needs s.size() + 1 bytes, and an empty s just sets the length to 0.
void setName(PStrByte* out, const std::string& s) {
    out[0] = static_cast<uint8_t>(s.size());
    std::memcpy(out + 1, s.data(), s.size());
}

std::string str(const PStrByte* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// An empty vector gives a null handle, which is how the tests express an item without data or
// code. The size is passed as int16_t, so content must stay below 32768 bytes. The caller owns the
// handle and mostly frees it through rdbFreeItem or rdbFreeSetHeader.
MemHandle handleOf(const std::vector<uint8_t>& b) {
    MemHandle h = nullptr;
    if (!b.empty()) {
        EXPECT_EQ(memPtrToHand(b.data(), &h, static_cast<int16_t>(b.size())), 0);
    }
    return h;
}

// The counterpart of handleOf: a null handle reads back as an empty vector. The bytes are copied
// while the handle is locked, so the result stays valid after the unlock.
std::vector<uint8_t> bytesOf(MemHandle h) {
    if (!h) return {};
    const uint8_t* p = memLockHandle(h);
    std::vector<uint8_t> b(p, p + memGetHandleSizeLong(h));
    memUnlockHandle(h);
    return b;
}

// Looks beside this source file, so the working directory does not matter. A file that cannot be
// opened yields an empty vector and shows up as a failed comparison in the test that uses it.
std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream f(std::filesystem::path(__FILE__).parent_path() / "fixtures" / name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The defaults give a trigger with folder 0 and empty text, so trig(4) differs from other triggers
// by its type alone.
TriggerValue trig(uint16_t type, uint32_t folder = 0, const std::string& text = "") {
    TriggerValue t;
    t.type = type;
    t.folderId = folder;
    setName(t.text, text);
    return t;
}

// Gives each test its own temporary directory, seen as drive T, with both rule databases placed
// there through the seams. No test therefore finds files left by another.
class RdbDrive : public ::testing::Test {
  protected:
    std::string root;

    // The layers come up from the bottom: drive mapping, files, memory, table database, then the
    // seams that name the rule files. A failed ASSERT stops the setup, and gtest then skips the
    // test body.
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rdbXXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl;
        // root is taken only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ASSERT_EQ(dos::configure(("T=" + root).c_str(), ""), 0);
        dos::selectDisk('T' - 'A');
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
        ASSERT_EQ(memInit(), 0);
        // Ends any table database state left in this process before the fresh start. Its result is
        // ignored because there may be nothing to end.
        tdbTerm();
        ASSERT_EQ(tdbInit(), 0);
        RdbSeams s;
        s.privatePath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\RULES.DB"); };
        s.publicSetPath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\PUBLIC.R??"); };
        rdbSetSeams(&s);
    }
    // Undoes the setup in reverse. The rule database is closed first, since tdbTerm is expected to
    // succeed. The directory goes last, and the error_code form keeps a failed removal from
    // throwing.
    void TearDown() override {
        rdbClose();
        rdbSetSeams(nullptr);
        EXPECT_EQ(tdbTerm(), 0);
        logSetEnabled(true);
        dos::configure("C=/", "");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Creates both files, then closes and reopens so that tests work on databases read back from
    // disk; the private one is current afterwards. An ASSERT that fails here leaves only this
    // helper, and the test body still goes on.
    void createBoth() {
        ASSERT_EQ(rdbCreate(), 0);
        ASSERT_EQ(rdbCreatePublic(), 0);
        ASSERT_EQ(rdbClose(), 0);
        ASSERT_EQ(rdbOpen(), 0);
    }
    // Adds to whichever database is current, at the end unless a position is given. A failure is
    // recorded with the set's name but does not stop the test, so later checks may run with an id
    // that names no set.
    uint32_t addSet(const std::string& name, uint32_t flags, uint16_t pos = kRdbAppend) {
        RuleSetHeader h;
        setName(h.name, name);
        h.flags = flags;
        uint32_t id = 0;
        EXPECT_EQ(rdbAddSet(pos, &h, &id), 0) << name;
        return id;
    }
    uint32_t addRule(uint32_t set, const std::string& name, const TriggerValue& t) {
        RuleRecord r;
        setName(r.name, name);
        r.trigger = t;
        uint32_t id = 0;
        EXPECT_EQ(rdbAddRule(set, &r, &id), 0) << name;
        return id;
    }
    // Returns the status instead of checking it, because some tests expect a refusal. The item's
    // handle is freed here whether or not the insert succeeded, so callers have nothing to
    // release.
    StatusCode addItem(uint32_t rule, const std::string& name, const std::vector<uint8_t>& code, uint16_t pos = kRdbAppend) {
        RuleItem it;
        setName(it.name, name);
        it.code = handleOf(code);
        StatusCode st = rdbInsertItemAt(rule, pos, &it);
        rdbFreeItem(&it);
        return st;
    }
    // A record straight from the current file's table.
    std::vector<uint8_t> raw(TdbFile file, uint32_t table, uint32_t pos) {
        // Reads below the rule layer, so the callers close the rule database and open the file
        // themselves first. In set and rule tables record 0 is the header and entries start at
        // record 1, so position 0 of the rule layer is record 1 here.
        TdbTable t = nullptr;
        EXPECT_EQ(tdbOpenTable(file, table, &t, kTdbTableDuplicates), 0);
        // Room for the largest record expected; the vector is then cut to the length actually
        // read, so comparisons see no padding.
        std::vector<uint8_t> b(4096);
        uint16_t len = 0;
        EXPECT_EQ(tdbReadRecord(file, t, pos, static_cast<uint16_t>(b.size()), &len, b.data()), 0);
        tdbCloseTable(file, t);
        b.resize(len);
        return b;
    }
    // Every set, rule and item as text, to compare whole contents.
    std::string dump() {
        std::string out;
        uint16_t sets = 0;
        EXPECT_EQ(rdbCountSets(&sets), 0);
        // The tableId of each set entry leads to its rules, and the tableId of each rule entry to
        // its items. Ids are part of the text, so content that was deleted and made again under
        // new ids would show as a difference.
        for (uint16_t s = 0; s < sets; ++s) {
            RuleIndexEntry e;
            EXPECT_EQ(rdbGetSetAt(s, &e), 0);
            out += "set " + str(e.name) + " " + std::to_string(e.setFlags) + " id " + std::to_string(e.tableId) + "\n";
            uint16_t rules = 0;
            EXPECT_EQ(rdbCountEntries(e.tableId, &rules), 0);
            for (uint16_t r = 0; r < rules; ++r) {
                RuleIndexEntry re;
                EXPECT_EQ(rdbGetRuleEntryAt(e.tableId, r, &re), 0);
                out += " rule " + str(re.name) + " t" + std::to_string(re.trigger.type) + " id " + std::to_string(re.tableId) + "\n";
                uint16_t items = 0;
                EXPECT_EQ(rdbCountEntries(re.tableId, &items), 0);
                for (uint16_t i = 0; i < items; ++i) {
                    RuleItem it;
                    EXPECT_EQ(rdbGetItemAt(re.tableId, i, &it), 0);
                    out += "  item " + str(it.name) + " data";
                    // Data is written byte by byte but code only by its size, so two dumps can be
                    // equal although code of the same length differs.
                    for (uint8_t b : bytesOf(it.data)) out += " " + std::to_string(b);
                    out += " code " + std::to_string(bytesOf(it.code).size()) + "\n";
                    rdbFreeItem(&it);
                }
            }
        }
        return out;
    }
};

// Follows the open states: nothing there, only the private file, then both. It then checks that
// writes to the public database need the administrative open, and that each database keeps its own
// sets.
TEST_F(RdbDrive, CreateAndOpenBothDatabases) {
    EXPECT_EQ(rdbOpen(), kRdbPrivateMissing);
    ASSERT_EQ(rdbCreate(), 0);
    // With the private file present but no public one the open fails as a whole, and no database
    // is current afterwards.
    EXPECT_EQ(rdbOpen(), kRdbPublicMissing);
    EXPECT_EQ(rdbCurrent(), 0);
    ASSERT_EQ(rdbCreatePublic(), 0);
    EXPECT_EQ(rdbPublicGeneration(), 0);
    // Either case of the name is accepted, since the host file system may distinguish them while
    // the drive layer's names do not.
    EXPECT_TRUE(std::filesystem::exists(root + "/PUBLIC.F00") || std::filesystem::exists(root + "/public.f00"));
    ASSERT_EQ(rdbClose(), 0);
    ASSERT_EQ(rdbOpen(), 0);
    EXPECT_EQ(rdbCurrent(), kRdbPrivate);
    // Starts at a value the call must overwrite, so the 0 below cannot be a leftover.
    uint16_t n = 9;
    ASSERT_EQ(rdbCountSets(&n), 0);
    EXPECT_EQ(n, 0);
    addSet("Mine", 0);
    ASSERT_EQ(rdbSelect(kRdbPublic), 0);
    ASSERT_EQ(rdbCountSets(&n), 0);
    EXPECT_EQ(n, 0);
    RuleSetHeader h;
    setName(h.name, "Shared");
    EXPECT_NE(rdbAddSet(kRdbAppend, &h, nullptr), 0);  // read-only outside administration
    EXPECT_EQ(rdbSelect(3), kRdbBadArgument);
    ASSERT_EQ(rdbClose(), 0);
    ASSERT_EQ(rdbOpenAdmin(), 0);
    ASSERT_EQ(rdbSelect(kRdbPublic), 0);
    EXPECT_EQ(rdbAddSet(kRdbAppend, &h, nullptr), 0);
    ASSERT_EQ(rdbSelect(kRdbPrivate), 0);
    // The one set is "Mine": it survived the close and reopen, and the set just added to the
    // public database did not land here.
    ASSERT_EQ(rdbCountSets(&n), 0);
    EXPECT_EQ(n, 1);
}

// A program stopped at any change while it makes the private database
// leaves either no database or a whole one: the next run opens it or makes
// it again.
TEST_F(RdbDrive, CreationStoppedAtAnyChangeLeavesNoHalfDatabase) {
    // The public database exists before the loop, so the result of rdbOpen depends on the private
    // file alone.
    ASSERT_EQ(rdbCreatePublic(), 0);
    ASSERT_EQ(rdbClose(), 0);
    bool completed = false;
    // Each round lets the child die one change later than the round before. The loop ends at the
    // first n that lets creation finish; 100 is only a cap, and reaching it fails the check after
    // the loop.
    for (int n = 1; n < 100 && !completed; ++n) {
        SCOPED_TRACE(n);
        // Buffered output is written out before the fork, so the child does not inherit a copy
        // that could be printed twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("OMAIL_KILL_AT", std::to_string(n).c_str(), 1);
            // The child inherits the parent's state, so the counter is restarted to make n count
            // from the beginning of rdbCreate. It leaves by _exit, which skips gtest's exit
            // handlers; status 3 marks a creation that returned an error and is refused by the
            // parent's check.
            dos::restartChangeCounter();
            ::_exit(rdbCreate() == 0 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == dos::kKillStatus) << code;
        completed = code == 0;
        const StatusCode opened = rdbOpen();
        if (completed) {
            EXPECT_EQ(opened, 0);
        } else {
            // A stopped creation must look like no database at all, not like a damaged one, and
            // making it again must work on whatever was left behind.
            ASSERT_EQ(opened, kRdbPrivateMissing);
            ASSERT_EQ(rdbCreate(), 0);
            EXPECT_EQ(rdbOpen(), 0);
        }
        ASSERT_EQ(rdbClose(), 0);
        // Removes the finished private file so that the next round starts from nothing; the
        // database has to be closed first.
        std::filesystem::remove(root + "/RULES.DB");
    }
    EXPECT_TRUE(completed);
}

// The same table error maps to a different code for each database: 1252 becomes 1262 for the
// public one (plus 10) and 1266 for the private one (plus 14). Statuses such as 0 and 82 pass
// through unchanged.
TEST_F(RdbDrive, ErrorMappingFollowsTheCurrentDatabase) {
    createBoth();
    struct Case {
        uint16_t db;
        StatusCode in, out;
    } cases[] = {{kRdbPublic, 1252, 1262}, {kRdbPrivate, 1252, 1266}, {kRdbPublic, 1250, 1260},
                 {kRdbPrivate, 1253, 1267}, {kRdbPrivate, 0, 0},      {kRdbPublic, 82, 82}};
    for (const Case& c : cases) {
        ASSERT_EQ(rdbSelect(c.db), 0);
        EXPECT_EQ(rdbMapError(c.in), c.out);
    }
    RuleSelection sel;
    ASSERT_EQ(rdbSaveSelection(&sel), 0);
    // The last case selected the public database, and that is what the saved selection must name.
    EXPECT_EQ(sel.database, kRdbPublic);
    ASSERT_EQ(rdbClose(), 0);
    // With no database open there is nothing to save or restore, and both calls say so.
    EXPECT_EQ(rdbSaveSelection(&sel), kRdbNone);
    EXPECT_EQ(rdbRestoreSelection(&sel), kRdbNone);
}

// Writes a set, a rule and two items through the rule layer, then compares the stored records byte
// for byte with fixtures. A change that breaks this test changes the file format, so existing
// databases would be affected.
TEST_F(RdbDrive, RecordBytes) {
    createBoth();
    RuleSetHeader h;
    setName(h.name, "Mine");
    setName(h.text, "About");
    h.data = handleOf({1, 2});
    h.flags = 5;
    uint32_t set = 0;
    ASSERT_EQ(rdbAddSet(kRdbAppend, &h, &set), 0);
    rdbFreeSetHeader(&h);
    // The folder number has four different bytes, so a wrong byte order in the stored trigger
    // cannot go unnoticed.
    uint32_t rule = addRule(set, "R1", trig(2, 0x0A0B0C0D, "In"));
    RuleItem it;
    setName(it.name, "i1");
    setName(it.text, "tx");
    it.data = handleOf({7});
    it.code = handleOf({0xC0, 0xDE});
    ASSERT_EQ(rdbAddItem(rule, &it), 0);
    rdbFreeItem(&it);
    // At 3000 bytes this code is past the inline limit, so the second item exercises the blob form
    // while the first stays inline.
    std::vector<uint8_t> big(3000, 0x5A);
    ASSERT_EQ(addItem(rule, "i2", big), 0);
    ASSERT_EQ(rdbClose(), 0);

    TdbFile f = nullptr;
    uint32_t rootNum = 0;
    ASSERT_EQ(tdbOpenFile(&f, &rootNum, P("T:\\RULES.DB"), 7, 0, 0, 0), 0);
    // Table numbers are handed out at run time and cannot be part of a fixture. They are added
    // here in little-endian order, before the fixed tail of an entry or after the fixed head of a
    // rule record.
    auto le32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) { return a.insert(a.end(), b.begin(), b.end()), a; };
    EXPECT_EQ(raw(f, rootNum, 1), cat(le32(set), fixture("set_entry_tail.bin")));
    EXPECT_EQ(raw(f, set, 0), fixture("set_header.bin"));
    EXPECT_EQ(raw(f, set, 1), cat(le32(rule), fixture("rule_entry_tail.bin")));
    // A rule record ends with the number of the set it belongs to, the link back from rule to set.
    EXPECT_EQ(raw(f, rule, 0), cat(fixture("rule_record_head.bin"), le32(set)));
    EXPECT_EQ(raw(f, rule, 1), fixture("item_inline.bin"));
    std::vector<uint8_t> blobItem = raw(f, rule, 2);
    std::vector<uint8_t> head = fixture("item_blob_head.bin");
    // The blob form ends with a 4-byte blob number that varies, so only the part before it is
    // compared with the fixture.
    ASSERT_EQ(blobItem.size(), head.size() + 4);
    EXPECT_EQ(std::vector<uint8_t>(blobItem.begin(), blobItem.end() - 4), head);
    // The top byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or
    // more shifted by 24 would not fit.
    uint32_t blob = blobItem[head.size()] | (blobItem[head.size() + 1] << 8) | (blobItem[head.size() + 2] << 16) |
                    (static_cast<uint32_t>(blobItem[head.size() + 3]) << 24);
    MemHandle content = nullptr;
    // The blob holds the code bytes alone, with no header around them. The handle returned belongs
    // to the test, which disposes of it.
    ASSERT_EQ(tdbReadBlob(f, blob, &content), 0);
    EXPECT_EQ(bytesOf(content), big);
    memDisposeHandle(content);
    ASSERT_EQ(tdbCloseFile(f), 0);
}

TEST_F(RdbDrive, CodeMovesToABlobPast2000Bytes) {
    createBoth();
    uint32_t set = addSet("S", 0);
    uint32_t rule = addRule(set, "R", trig(1));
    // Name "a" (1) + text (0) + data (0) + code + 6 above 2000 goes to a blob.
    struct Case {
        // The limit traced: 1 + 1993 + 6 is 2000, not above the limit, so the code stays inline;
        // 1994 makes 2001 and moves to a blob. The later sizes shrink, grow and empty the same
        // item, so both directions of the change are covered.
        size_t code;
        bool blob;
    } cases[] = {{1993, false}, {1994, true}, {1995, true}, {10, false}, {32000, true}, {0, false}};
    // Gives rdbPutItemAt an item at position 0 to replace in every round.
    ASSERT_EQ(addItem(rule, "a", {1}), 0);
    for (const Case& c : cases) {
        RuleItem it;
        setName(it.name, "a");
        std::vector<uint8_t> code(c.code);
        // Multiples of 7 modulo 256 repeat only after 256 bytes, so content that is shifted by a
        // few bytes or cut would not compare equal.
        for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7);
        it.code = handleOf(code);
        ASSERT_EQ(rdbPutItemAt(rule, 0, &it), 0) << c.code;
        rdbFreeItem(&it);
        RuleItem back;
        ASSERT_EQ(rdbGetItemAt(rule, 0, &back), 0);
        EXPECT_EQ(bytesOf(back.code), code) << c.code;
        EXPECT_EQ(str(back.name), "a");
        rdbFreeItem(&back);
        ASSERT_EQ(rdbClose(), 0);
        TdbFile f = nullptr;
        uint32_t r = 0;
        ASSERT_EQ(tdbOpenFile(&f, &r, P("T:\\RULES.DB"), 7, 0, 0, 0), 0);
        std::vector<uint8_t> rec = raw(f, rule, 1);
        ASSERT_EQ(tdbCloseFile(f), 0);
        // Four 0xFF bytes at the start mark a prefixed record, and the byte after them tells its
        // kind.
        bool prefixed = rec.size() >= 6 && rec[0] == 0xFF && rec[1] == 0xFF && rec[2] == 0xFF && rec[3] == 0xFF;
        EXPECT_EQ(prefixed, c.blob) << c.code;
        if (prefixed) {
            EXPECT_EQ(rec[4], kRdbItemInBlob);
        }
        // A blob record has 15 bytes whatever the code's size: 6 of prefix, 2 for the name "a", 1
        // for empty text, 2 for empty data and 4 for the blob number. An inline record has 7 plus
        // the code, so 1993 bytes of code give exactly 2000.
        EXPECT_EQ(rec.size(), c.blob ? 6u + 2 + 1 + 2 + 4 : 2u + 1 + 2 + 2 + c.code) << c.code;
        ASSERT_EQ(rdbOpen(), 0);
    }
    // An item name that would read as the stored prefix is refused.
    RuleItem bad;
    bad.name[0] = 0xFF;
    std::memset(bad.name + 1, 0xFF, 255);
    EXPECT_EQ(rdbAddItem(rule, &bad), kRdbBadItemName);
    // A set header past the record buffer is refused, nothing added.
    RuleSetHeader big;
    setName(big.name, "Big");
    big.data = handleOf(std::vector<uint8_t>(2100, 1));
    EXPECT_EQ(rdbAddSet(kRdbAppend, &big, nullptr), kRdbTooLong);
    rdbFreeSetHeader(&big);
    uint16_t n = 0;
    ASSERT_EQ(rdbCountSets(&n), 0);
    // Only the set "S" made at the start is there.
    EXPECT_EQ(n, 1);
}

TEST_F(RdbDrive, BlobOfAnItemIsDeletedWhenItsCodeShrinks) {
    createBoth();
    uint32_t set = addSet("S", 0);
    uint32_t rule = addRule(set, "R", trig(1));
    ASSERT_EQ(addItem(rule, "a", std::vector<uint8_t>(2001, 3)), 0);
    ASSERT_EQ(rdbClose(), 0);
    // Reads the item's blob number from the closed database, or gives 0 when the record is inline.
    // The result goes through a pointer because ASSERT macros need a function that returns void.
    auto blobOf = [&](uint32_t* blob) {
        TdbFile f = nullptr;
        uint32_t r = 0;
        ASSERT_EQ(tdbOpenFile(&f, &r, P("T:\\RULES.DB"), 7, 0, 0, 0), 0);
        std::vector<uint8_t> rec = raw(f, rule, 1);
        *blob = 0;
        // The number is the last four bytes of the record. An inline record for this item starts
        // with the name's length, 1, and so cannot be taken for the prefix.
        if (rec.size() > 4 && rec[0] == 0xFF) std::memcpy(blob, rec.data() + rec.size() - 4, 4);
        ASSERT_EQ(tdbCloseFile(f), 0);
    };
    uint32_t blob = 0;
    blobOf(&blob);
    ASSERT_NE(blob, 0u);
    ASSERT_EQ(rdbOpen(), 0);
    RuleItem it;
    setName(it.name, "a");
    it.code = handleOf(std::vector<uint8_t>(10, 4));
    ASSERT_EQ(rdbPutItemAt(rule, 0, &it), 0);
    rdbFreeItem(&it);
    ASSERT_EQ(rdbClose(), 0);
    // Starts nonzero so that the 0 expected below must come from blobOf.
    uint32_t after = 1;
    blobOf(&after);
    EXPECT_EQ(after, 0u);
    TdbFile f = nullptr;
    uint32_t r = 0;
    ASSERT_EQ(tdbOpenFile(&f, &r, P("T:\\RULES.DB"), 7, 0, 0, 0), 0);
    MemHandle h = nullptr;
    // It is not enough that the item no longer refers to the blob: the blob itself must be gone,
    // or every shrinking item would leave dead space in the file.
    EXPECT_NE(tdbReadBlob(f, blob, &h), 0);
    if (h) memDisposeHandle(h);
    ASSERT_EQ(tdbCloseFile(f), 0);
}

// Covers the refusals of the rule layer: names already used, empty search names, sets whose flags
// forbid deletion, and deletion of sets or rules that still have contents.
TEST_F(RdbDrive, Guards) {
    createBoth();
    uint32_t a = addSet("A", 0);
    // Positions: -1 appends, 0 goes first.
    uint32_t b = addSet("B", 0, 0);
    RuleIndexEntry e;
    ASSERT_EQ(rdbGetSetAt(0, &e), 0);
    EXPECT_EQ(e.tableId, b);
    RuleSetHeader dup;
    setName(dup.name, "A");
    EXPECT_EQ(rdbAddSet(kRdbAppend, &dup, nullptr), kRdbNameUsed);
    RuleSetHeader empty;
    EXPECT_EQ(rdbAddSet(kRdbAppend, &empty, nullptr), 0);
    EXPECT_EQ(rdbAddSet(kRdbAppend, &empty, nullptr), 0);  // empty names are not checked
    EXPECT_EQ(rdbFindSet(P(""), &e), kRdbBadArgument);
    EXPECT_EQ(rdbFindSet(P("none"), &e), kRdbNotFound);
    ASSERT_EQ(rdbFindSet(P("A"), &e), 0);
    EXPECT_EQ(e.tableId, a);

    // In these cases flag 4 guards a set (5, 0x104) unless 2 or 0x10 is set as well (6, 0x14), and
    // force overrides that guard. Flags 0x100 and 0x8000 refuse deletion, 0x100 even when forced.
    // For 0x104 the guard is the status reported, not the stricter rule.
    struct Case {
        uint32_t flags;
        bool force;
        StatusCode status;
    } cases[] = {
        {5, false, kRdbGuarded},   {5, true, 0},      {6, false, 0},          {0x14, false, 0},
        {0x100, true, kRdbNeverDeleted}, {0x8000, false, kRdbNeverDeleted}, {0x104, false, kRdbGuarded}, {0, false, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case gets its own name, because refused sets stay in the database and a repeated
        // name would be rejected.
        uint32_t s = addSet("G" + std::to_string(i), c.flags);
        EXPECT_EQ(rdbDeleteSetEx(s, false, c.force), c.status) << i;
        ++i;
    }
    // A set with rules and a rule with items need the flag that allows it.
    uint32_t rule = addRule(a, "R", trig(1));
    ASSERT_EQ(addItem(rule, "x", {1}), 0);
    EXPECT_EQ(rdbDeleteSet(a, false), kRdbNotEmpty);
    EXPECT_EQ(rdbDeleteRule(rule, false), kRdbNotEmpty);
    EXPECT_EQ(addItem(rule, "x", {2}), kRdbNameUsed);
    RuleRecord r2;
    setName(r2.name, "R");
    EXPECT_EQ(rdbAddRule(a, &r2, nullptr), kRdbNameUsed);
    // With the flag set, the set goes together with its rule and that rule's item.
    ASSERT_EQ(rdbDeleteSet(a, true), 0);
    EXPECT_EQ(rdbFindSet(P("A"), &e), kRdbNotFound);
}

// Rules are added out of order and must be listed by trigger type first, then by folder, so
// "two-a" with folder 3 precedes "two-b" with folder 9 although it was added later.
TEST_F(RdbDrive, RulesAreListedInTriggerOrder) {
    createBoth();
    uint32_t set = addSet("S", 1);
    addRule(set, "seven", trig(7));
    addRule(set, "one", trig(1));
    addRule(set, "four", trig(4));
    addRule(set, "two-b", trig(2, 9));
    addRule(set, "two-a", trig(2, 3));
    const char* want[] = {"one", "two-a", "two-b", "four", "seven"};
    for (uint16_t i = 0; i < 5; ++i) {
        RuleIndexEntry e;
        ASSERT_EQ(rdbGetRuleEntryAt(set, i, &e), 0);
        EXPECT_EQ(str(e.name), want[i]);
        // The position is the place in the sorted listing, not the order of adding.
        EXPECT_EQ(e.position, i);
    }
    // Changing a trigger moves the rule.
    RuleIndexEntry e;
    ASSERT_EQ(rdbFindRuleByName(set, P("seven"), &e), 0);
    RuleRecord r;
    ASSERT_EQ(rdbGetRule(e.tableId, &r), 0);
    r.trigger = trig(1, 0, "z");
    ASSERT_EQ(rdbUpdateRule(e.tableId, &r), 0);
    rdbFreeRule(&r);
    RuleIndexEntry first;
    ASSERT_EQ(rdbGetRuleEntryAt(set, 0, &first), 0);
    EXPECT_EQ(str(first.name), "seven");  // type 1 with text sorts before the empty one
}

// Standard contents may be asked for repeatedly. The second call must leave the dump identical,
// ids included, so existing contents are kept and not built anew.
TEST_F(RdbDrive, StandardContentsAreMadeOnce) {
    createBoth();
    ASSERT_EQ(rdbCreateDefaults(false), 0);
    std::string once = dump();
    ASSERT_EQ(rdbCreateDefaults(false), 0);
    EXPECT_EQ(dump(), once);
    EXPECT_NE(once.find("item 8 data 1 0 code 0"), std::string::npos) << once;
    EXPECT_NE(once.find("item 5 data 1 0 0 0 1 0 0 0 code 0"), std::string::npos) << once;
    // Three sets: the default set first, then the first and second standard sets.
    uint16_t n = 0;
    ASSERT_EQ(rdbCountSets(&n), 0);
    EXPECT_EQ(n, 3);
    RuleIndexEntry e;
    ASSERT_EQ(rdbGetSetAt(0, &e), 0);
    EXPECT_EQ(e.setFlags, 2u);
    ASSERT_EQ(rdbGetSetAt(1, &e), 0);
    EXPECT_EQ(e.setFlags, 3u);
    ASSERT_EQ(rdbGetSetAt(2, &e), 0);
    EXPECT_EQ(e.setFlags, 5u);
    // Forced, a changed default item is written again with its default content.
    uint32_t set = 0, rule = 0;
    // The set and rule already exist at this point, so the call serves to look up their ids.
    ASSERT_EQ(rdbEnsureDefaultRule(false, &set, &rule), 0);
    RuleItem it;
    setName(it.name, "8");
    it.data = handleOf({9, 9});
    // Item names count from 1 and positions from 0, so the item named "8" is at position 7.
    ASSERT_EQ(rdbPutItemAt(rule, 7, &it), 0);
    rdbFreeItem(&it);
    // Without force an item that is there keeps its changed content; the forced call below is what
    // restores the default.
    ASSERT_EQ(rdbWriteDefaultItems(false), 0);
    EXPECT_NE(dump().find("item 8 data 9 9"), std::string::npos);
    ASSERT_EQ(rdbEnsureDefaultItem(std::vector<uint8_t>{1, 0}.data(), 2, rule, 7, P("8"), true), 0);
    EXPECT_NE(dump().find("item 8 data 1 0 code 0"), std::string::npos);
}

// Builds up one enabled and one disabled set, then checks which items an event reaches, in which
// order, and how changes to a set's flags reach the index.
TEST_F(RdbDrive, MatchingWalksTheIndexInOrder) {
    createBoth();
    uint32_t on = addSet("On", 1);
    uint8_t any = 9;
    // The event carries text while the rules below have none, so a rule with empty text must match
    // any text.
    TriggerValue ev = trig(2, 7, "News");
    ASSERT_EQ(rdbAnyRuleMatches(&ev, true, &any), 0);
    EXPECT_EQ(any, 0);
    const uint8_t* idx = nullptr;
    uint16_t used = 1;
    ASSERT_EQ(rdbBuildTriggerIndex(&idx, &used), 0);
    EXPECT_EQ(used, 0);  // the enabled set has no rules

    uint32_t r1 = addRule(on, "any folder 7", trig(2, 7));
    uint32_t r2 = addRule(on, "other folder", trig(2, 8));
    uint32_t r3 = addRule(on, "timer", trig(4));
    ASSERT_EQ(addItem(r1, "a", {0xA1}), 0);
    ASSERT_EQ(addItem(r1, "b", {}), 0);  // no code: not called
    ASSERT_EQ(addItem(r1, "c", {0xC1}), 0);
    ASSERT_EQ(addItem(r2, "a", {0xB1}), 0);
    ASSERT_EQ(addItem(r3, "a", {0xD1}), 0);
    uint32_t off = addSet("Off", 0);
    uint32_t r4 = addRule(off, "hidden", trig(2, 7));
    ASSERT_EQ(addItem(r4, "a", {0xE1}), 0);

    // Static, because the callback is a plain function pointer and its lambda cannot capture
    // anything. The clear matters when the test is repeated within one process.
    static std::vector<std::string> calls;
    calls.clear();
    auto cb = [](uint16_t w1, uint16_t w2, MemHandle code) -> StatusCode {
        RuleSelection c = rdbRuleContext();
        calls.push_back(std::to_string(w1) + "/" + std::to_string(w2) + ":" + std::to_string(bytesOf(code)[0]) + "@" +
                        std::to_string(c.itemPosition));
        return 0;
    };
    ASSERT_EQ(rdbRunMatchingRules(3, 4, &ev, cb), 0);
    // The two codes are 0xA1 (161) at position 0 and 0xC1 (193) at position 2. The item without
    // code is skipped but still counts as position 1. The other folder, the other type and the
    // disabled set contribute nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"3/4:161@0", "3/4:193@2"}));
    ASSERT_EQ(rdbAnyRuleMatches(&ev, true, &any), 0);
    EXPECT_EQ(any, 1);

    // Disabling the set marks the index stale: its rules are no longer seen.
    RuleSetHeader h;
    ASSERT_EQ(rdbGetSetHeader(on, &h), 0);
    h.flags = 0;
    ASSERT_EQ(rdbUpdateSet(on, &h), 0);
    rdbFreeSetHeader(&h);
    ASSERT_EQ(rdbAnyRuleMatches(&ev, true, &any), 0);
    EXPECT_EQ(any, 0);

    // A stop from the callback ends the walk with its status.
    ASSERT_EQ(rdbGetSetHeader(on, &h), 0);
    h.flags = 1;
    ASSERT_EQ(rdbUpdateSet(on, &h), 0);
    rdbFreeSetHeader(&h);
    // Both matching items would be called if the status were ignored; 77 must come back unchanged.
    EXPECT_EQ(rdbRunMatchingRules(0, 0, &ev, [](uint16_t, uint16_t, MemHandle) -> StatusCode { return 77; }), 77);

    // An enabled set that may never be deleted breaks the index.
    addSet("Bad", 0x101);
    // 0x101 combines enabled (1) with never deleted (0x100). The matching call reports only that
    // the index failed, while building the index directly gives the precise reason.
    EXPECT_EQ(rdbAnyRuleMatches(&ev, true, &any), kRdbIndexFailed);
    EXPECT_EQ(rdbBuildTriggerIndex(&idx, &used), kRdbBadSetFlags);
}

}  // namespace
