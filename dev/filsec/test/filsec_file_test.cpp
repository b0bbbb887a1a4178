// The key, the security file and its entries, secured copies.

#include <sstream>

#include "filsec_test_util.h"

using SecFile = SecDrive;

namespace {
// Plain bytes of a sound security file: a 36-byte header, then entries of one access byte, a name
// and a NUL. Tests patch copies of it, mostly at header byte 4 (version), 6 (check byte) or 8
// (flags).
const std::string kPlain = fixture("security_plain.bin");
}

// Compares keys with stored ones, then checks where the start value comes from; another start
// value gives the same name another key.
TEST_F(SecFile, KeyFromName) {
    std::istringstream lines(fixture("keys.txt"));
    std::string line;
    int cases = 0;
    // Each line holds a name, a tab and the expected key in hexadecimal.
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        std::string name = line.substr(0, tab);
        uint32_t want = static_cast<uint32_t>(std::stoul(line.substr(tab + 1), nullptr, 16));
        EXPECT_EQ(filSecKeyFromName(name.c_str()), want) << name;
        ++cases;
    }
    // A fixture that cannot be read comes back as an empty string, so the loop would check nothing
    // and still pass; the count catches that.
    EXPECT_EQ(cases, 7);
    // Empty and null names give 0, the value filSecurityKey also returns after filSecTerm.
    EXPECT_EQ(filSecKeyFromName(""), 0u);
    EXPECT_EQ(filSecKeyFromName(nullptr), 0u);
    EXPECT_EQ(filSecKeyStart(), kFilSecDefaultKeyStart);

    // The start value is a setting: the environment, else the built-in value.
    const uint32_t builtIn = filSecKeyFromName("Owner");
    world().env = "0x00001234";
    EXPECT_EQ(filSecKeyStart(), 0x1234u);
    EXPECT_NE(filSecKeyFromName("Owner"), builtIn);
    // Text that is not hexadecimal, has no digits after 0x, comes to zero or is too long falls
    // back to the default. 123456789 has nine hexadecimal digits and would not fit in 32 bits.
    for (const char* bad : {"xyz", "123456789", "0", "0x"}) {
        world().env = bad;
        EXPECT_EQ(filSecKeyStart(), kFilSecDefaultKeyStart) << bad;
    }
    world().env = nullptr;
    filSecSetKeyStart(0x1234);
    EXPECT_EQ(filSecKeyStart(), 0x1234u);
    // Zero takes the setting back. The environment is cleared too, so the built-in value counts
    // again and Owner gets its first key.
    filSecSetKeyStart(0);
    EXPECT_EQ(filSecKeyFromName("Owner"), builtIn);
}

// A blank or null name sets nothing, and a second name is refused and leaves the first key and
// user in place until filSecTerm clears both.
TEST_F(SecFile, SetKeyOnce) {
    EXPECT_EQ(filSecSetKey("  "), kFilSecBlankName);
    EXPECT_EQ(filSecSetKey(nullptr), kFilSecBlankName);
    EXPECT_FALSE(filSecKeyIsSet());
    ASSERT_EQ(filSecSetKey("Owner"), 0);
    // Letter case does not change the key, yet filSecKeyUser gives the name back as it was passed
    // in.
    EXPECT_EQ(filSecurityKey(), filSecKeyFromName("OWNER"));
    EXPECT_EQ(filSecSetKey("Other"), kFilSecKeyAlreadySet);
    EXPECT_EQ(filSecurityKey(), filSecKeyFromName("Owner"));
    EXPECT_STREQ(filSecKeyUser(), "Owner");
    filSecTerm();
    EXPECT_EQ(filSecurityKey(), 0u);
    EXPECT_STREQ(filSecKeyUser(), "");
}

// Opens enciphered bytes made beforehand, so reading is checked apart from the module's own
// writing. The key must be set before the open, and the owner's name matches in any letter case.
TEST_F(SecFile, ReadsAStoredFile) {
    put("SECURITY.DAT", fixture("security_e.bin"));
    FileNumber n = kFilNoFile;
    uint16_t count = 0;
    EXPECT_EQ(filSecOpen("owner", &count, &n), kFilSecNoKey);
    ASSERT_EQ(filSecSetKey("owner"), 0);
    ASSERT_EQ(filSecOpen("OWNER", &count, &n), 0);
    EXPECT_EQ(count, 4);
    const std::pair<uint8_t, const char*> want[] = {{1, "Owner"}, {3, "Member One"}, {2, "Refused User"}, {4, "Guest"}};
    for (int k = 0; k < 4; ++k) {
        uint8_t access = 0;
        char name[64];
        ASSERT_EQ(filSecReadEntry(&n, k, &access, name, sizeof name), 0);
        EXPECT_EQ(access, want[k].first);
        EXPECT_STREQ(name, want[k].second);
    }
    // Member One needs 11 bytes with its NUL; a buffer that is too small is an error, not a
    // shortened name.
    char small[4];
    EXPECT_EQ(filSecReadEntry(&n, 1, nullptr, small, sizeof small), kFilSecCorrupt);
    // Indexes start at 0, so 4 is one past the last entry. Null outputs are accepted.
    EXPECT_EQ(filSecReadEntry(&n, 4, nullptr, nullptr, 0), kFilSecAbsent);
    int index = -1;
    EXPECT_EQ(filSecFindAccess(&n, 2, &index, nullptr, 0), 0);
    EXPECT_EQ(index, 2);
    // Starts as 9 so that the 0 expected below proves the call stored a value.
    uint16_t flags = 9;
    EXPECT_EQ(filSecReadFlags(&n, &flags), 0);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(filSecClose(&n), 0);
    EXPECT_EQ(get("SECURITY.DAT"), fixture("security_e.bin"));  // closing a sound file changes nothing
}

// Builds the list from nothing and expects the stored fixture byte for byte, then edits it and
// checks the plain bytes. Entry -1 appends, an index replaces, and an index with a null name
// deletes.
TEST_F(SecFile, CreateAndEditRoundTrip) {
    ASSERT_EQ(filSecSetKey("Owner"), 0);
    FileNumber n = kFilNoFile;
    ASSERT_EQ(filSecCreate(&n, 0, "Owner"), 0);
    uint16_t count = 0;
    ASSERT_EQ(filSecReplaceEntry(&n, -1, "Member One", 3, &count), 0);
    ASSERT_EQ(filSecReplaceEntry(&n, -1, "Refused User", 2, &count), 0);
    ASSERT_EQ(filSecReplaceEntry(&n, -1, "Guest", 4, &count), 0);
    // The owner entry made by filSecCreate plus the three appended.
    EXPECT_EQ(count, 4);
    ASSERT_EQ(filSecClose(&n), 0);
    EXPECT_EQ(get("SECURITY.DAT"), fixture("security_e.bin"));
    // The companion file of a rewrite must not outlive the close.
    EXPECT_FALSE(exists("SECURITY.NEW"));

    ASSERT_EQ(filSecOpen("Owner", &count, &n), 0);
    struct Case {
        int entry;
        const char* name;
        uint8_t access;
        StatusCode status;
    };
    // A refusal must leave the list alone: the next append gives 5, which is the four old entries
    // plus one. Access 1 is refused here because the list already has its owner.
    const Case refused[] = {
        {-1, "member one", 3, kFilSecListed},   // the same user in other letter case
        {-1, "Second Owner", 1, kFilSecBadOwner},
        {-1, "Nobody", 5, kFilSecBadArgument},
        {-1, "Nobody", 0, kFilSecBadArgument},
        {7, "Nobody", 3, kFilSecAbsent},
    };
    for (const Case& c : refused) EXPECT_EQ(filSecReplaceEntry(&n, c.entry, c.name, c.access, &count), c.status) << c.name;
    EXPECT_EQ(filSecReplaceEntry(&n, -1, "Member One", 4, &count), 0);  // access 4 may repeat a name
    EXPECT_EQ(count, 5);
    // Replacing entry 2 of the first four keeps the others and their order.
    ASSERT_EQ(filSecReplaceEntry(&n, 2, "Third", 3, &count), 0);
    // Entry 4 is the second Member One, appended last, so the count goes from 5 back to 4.
    ASSERT_EQ(filSecReplaceEntry(&n, 4, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 4);
    const char* names[] = {"Owner", "Member One", "Third", "Guest"};
    for (int k = 0; k < 4; ++k) {
        char name[64];
        ASSERT_EQ(filSecReadEntry(&n, k, nullptr, name, sizeof name), 0);
        EXPECT_STREQ(name, names[k]);
    }
    ASSERT_EQ(filSecClose(&n), 0);
    // Of the first 36 bytes only the check byte may differ, as the entries changed the sum. The
    // entries take 7 + 12 + 7 + 7 = 33 bytes; the length is passed because the text contains NULs.
    EXPECT_EQ(getDeciphered("T:\\SECURITY.DAT"),
              withCheckByte(kPlain.substr(0, 36) + std::string("\1Owner\0\3Member One\0\3Third\0\4Guest\0", 33)));
}

// Each damaged file must give its own status, leave no file open and keep its bytes. Patched
// copies get a fresh check byte, since otherwise the sum would fail first and hide the fault under
// test.
TEST_F(SecFile, DamagedFiles) {
    ASSERT_EQ(filSecSetKey("Owner"), 0);
    std::string offByOne = kPlain;
    // The check byte brings the sum of all bytes to a multiple of 256; raising it by one leaves a
    // remainder of 1.
    offByOne[6] = static_cast<char>(offByOne[6] + 1);
    std::string magic = kPlain;
    magic[2] = 0x00;
    std::string version = kPlain;
    version[4] = 2;
    std::string twoOwners = kPlain;
    // Offset 43 is the second entry's access byte: 36 bytes of header, then 7 for the first entry
    // (access, Owner, NUL).
    twoOwners[36 + 7] = 1;  // Member One becomes an owner too
    std::string badAccess = kPlain;
    badAccess[36 + 7] = 5;
    struct Case {
        const char* what;
        std::string bytes;
        const char* own;
        StatusCode status;
    };
    // The cut copy loses just the NUL after the last name. The header-only copy has a right sum
    // but no owner entry. Four bytes do not even reach the check byte at offset 6.
    const Case cases[] = {
        {"check byte off by one", offByOne, "Owner", kFilSecCorrupt},
        {"second magic word", withCheckByte(magic), "Owner", kFilSecNotSecurityFile},
        {"version 2", withCheckByte(version), "Owner", kFilSecBadVersion},
        {"two owners", withCheckByte(twoOwners), "Owner", kFilSecBadOwner},
        {"owner is not the key user", kPlain, "Member One", kFilSecBadOwner},
        {"access byte 5", withCheckByte(badAccess), "Owner", kFilSecCorrupt},
        {"cut in an entry", withCheckByte(kPlain.substr(0, kPlain.size() - 1)), "Owner", kFilSecCorrupt},
        {"header only", withCheckByte(kPlain.substr(0, 36)), "Owner", kFilSecBadOwner},
        {"too short", kPlain.substr(0, 4), "Owner", kFilSecCorrupt},
        {"empty", "", "Owner", kFilSecCorrupt},
    };
    // The key stays Owner's throughout; own changes only the name the open expects as the file's
    // owner.
    for (const Case& c : cases) {
        putEnciphered("T:\\SECURITY.DAT", c.bytes);
        FileNumber n = kFilNoFile;
        EXPECT_EQ(filSecOpen(c.own, nullptr, &n), c.status) << c.what;
        EXPECT_EQ(n, kFilNoFile) << c.what;
        EXPECT_EQ(filOpenCount(), 0) << c.what;
        EXPECT_EQ(getDeciphered("T:\\SECURITY.DAT"), c.bytes) << c.what;  // left as it was
    }
}

TEST_F(SecFile, OpenRecoversAndClearsStates) {
    ASSERT_EQ(filSecSetKey("Owner"), 0);
    FileNumber n = kFilNoFile;
    // Neither the security file nor its companion exists yet.
    EXPECT_EQ(filSecOpen("Owner", nullptr, &n), kFilSecNoFile);
    // An interrupted rewrite: only the companion is there.
    putEnciphered("T:\\SECURITY.NEW", kPlain);
    uint16_t count = 0;
    ASSERT_EQ(filSecOpen("Owner", &count, &n), 0);
    EXPECT_TRUE(exists("SECURITY.DAT"));
    EXPECT_FALSE(exists("SECURITY.NEW"));
    ASSERT_EQ(filSecClose(&n), 0);

    // States in flags bits 1-4: the first access-4 entry goes, the bits are cleared.
    std::string states = kPlain;
    // 0x03 is bits 0 and 1. Bit 1 is a state, so Guest goes, four entries become three and the bit
    // is cleared; bit 0 is not one and stays, which leaves flags at 1.
    states[8] = 0x03;
    putEnciphered("T:\\SECURITY.DAT", withCheckByte(states));
    ASSERT_EQ(filSecOpen("Owner", &count, &n), 0);
    EXPECT_EQ(count, 3);
    uint16_t flags = 0;
    EXPECT_EQ(filSecReadFlags(&n, &flags), 0);
    EXPECT_EQ(flags, 1);
    // Dropping an entry and clearing a flag both change the sum, so this holds only if the check
    // byte was renewed.
    EXPECT_EQ(filSecCheckSum(&n), 0);
    ASSERT_EQ(filSecClose(&n), 0);

    // Bit 3 refuses the open; the file stays open for the caller.
    std::string refuse = kPlain;
    refuse[8] = 0x08;
    putEnciphered("T:\\SECURITY.DAT", withCheckByte(refuse));
    EXPECT_EQ(filSecOpen("Owner", &count, &n), kFilSecRefused);
    // On this status the number is valid and the caller has to close it. filSecOpenShared below
    // gives the same status but closes the file itself.
    EXPECT_NE(n, kFilNoFile);
    EXPECT_EQ(filSecClose(&n), 0);
    EXPECT_EQ(filSecOpenShared("Owner", &count, &n), kFilSecRefused);
    EXPECT_EQ(n, kFilNoFile);
    EXPECT_EQ(filOpenCount(), 0);
}

// In network store mode callers see one list made from two sources: the owner, then the members
// from the rights seam, then the file's other entries.
TEST_F(SecFile, NetworkStoreMembers) {
    ASSERT_EQ(filSecSetKey("Owner"), 0);
    world().netStore = true;
    world().rights = {"Alice", "Bob"};
    putEnciphered("T:\\SECURITY.DAT", kPlain);
    FileNumber n = kFilNoFile;
    uint16_t count = 0;
    ASSERT_EQ(filSecOpen("Owner", &count, &n), 0);
    // The file's member entry was purged; members come from the list.
    EXPECT_EQ(count, 3 + 2);
    const struct {
        int index;
        uint8_t access;
        const char* name;
    } want[] = {{0, 1, "Owner"}, {1, 3, "Alice"}, {2, 3, "Bob"}, {3, 2, "Refused User"}, {4, 4, "Guest"}};
    for (const auto& w : want) {
        uint8_t access = 0;
        char name[64];
        ASSERT_EQ(filSecGetEntry(&n, w.index, &access, name, sizeof name), 0) << w.index;
        EXPECT_EQ(access, w.access);
        EXPECT_STREQ(name, w.name);
    }
    int index = 0;
    uint8_t access = 0;
    EXPECT_EQ(filSecFindUser(&n, "bob", &index, &access), 0);
    EXPECT_EQ(index, 2);
    // After the purge Guest is entry 2 of the file; the two members placed ahead of it move it to
    // 4.
    EXPECT_EQ(filSecFindUser(&n, "guest", &index, &access), 0);
    EXPECT_EQ(index, 4);
    EXPECT_EQ(filSecFindUser(&n, "nobody", &index, &access), kFilSecAbsent);
    // Access 3 goes to the rights list: 3 entries in the file and 3 members make 6.
    EXPECT_EQ(filSecAddEntry(&n, "Carol", 3, &count), 0);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(world().rights, (std::vector<std::string>{"Alice", "Bob", "Carol"}));
    EXPECT_EQ(filSecAddEntry(&n, "alice", 3, &count), kFilSecListed);
    // Index 1 is the first member, Alice, so the deletion acts on the rights list.
    EXPECT_EQ(filSecDeleteEntry(&n, 1, &count), 0);
    EXPECT_EQ(world().rights, (std::vector<std::string>{"Bob", "Carol"}));
    EXPECT_EQ(filSecMemberSet(0, "Dave", 2, &count), kFilSecBadArgument);
    ASSERT_EQ(filSecClose(&n), 0);
    // Without a file: the configured user is entry 0.
    world().configured = "Owner";
    EXPECT_EQ(filSecGetEntry(nullptr, 0, &access, nullptr, 0), 0);
    EXPECT_EQ(access, 1);
    FileNumber none = kFilNoFile;
    EXPECT_EQ(filSecAddEntry(&none, "Eve", 2, &count), kFilSecNothingToAdd);
}

TEST_F(SecFile, SecuredCopies) {
    // 40021 bytes: more than a signed 16-bit count can hold, but within the 65000 that
    // getDeciphered reads.
    const std::string plain = std::string(40000, 'q') + "end of the plain text";
    put("PLAIN.DAT", plain);
    ASSERT_EQ(filSetAttr("T:\\PLAIN.DAT", kFilAttrReadOnly | kFilAttrArchive), 0);
    ASSERT_EQ(filSecSetKey("Owner"), 0);
    ASSERT_EQ(filSecCopy(true, "T:\\PLAIN.DAT", "T:\\SECURED.DAT"), 0);
    EXPECT_NE(get("SECURED.DAT"), plain);
    EXPECT_EQ(getDeciphered("T:\\SECURED.DAT"), plain.substr(0, 65000));
    uint16_t attr = 0;
    ASSERT_EQ(filGetAttr("T:\\SECURED.DAT", &attr), 0);
    // The copy keeps read-only but not the archive bit.
    EXPECT_EQ(attr & (kFilAttrReadOnly | kFilAttrArchive), kFilAttrReadOnly);
    TimeValue a = 0, b = 0;
    EXPECT_EQ(filGetPathTime("T:\\PLAIN.DAT", &a), 0);
    EXPECT_EQ(filGetPathTime("T:\\SECURED.DAT", &b), 0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(filSetAttr("T:\\SECURED.DAT", 0), 0);
    // With false the copy deciphers, under the same key, and must give back the plain text.
    ASSERT_EQ(filSecCopy(false, "T:\\SECURED.DAT", "T:\\BACK.DAT"), 0);
    EXPECT_EQ(get("BACK.DAT"), plain);

    FileNumber in = 0, out = 0;
    ASSERT_EQ(filOpen("T:\\BACK.DAT", "r", nullptr, &in), 0);
    ASSERT_EQ(filOpen("T:\\OUT.DAT", "w", nullptr, &out), 0);
    // The input now stands at byte 3, and copying is refused unless it begins at the start.
    ASSERT_EQ(filSeek(&in, 3, 0), 0);
    EXPECT_EQ(filSecCopyData(true, &in, &out), kFilSecNotAtStart);
    filClose(&in);
    filClose(&out);
}
