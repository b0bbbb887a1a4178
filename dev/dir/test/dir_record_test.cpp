// Stored records of the books, byte for byte against records.bin, which
// fixtures/make_records.py lays out from the record descriptions alone.

#include "dir_test_util.h"

using namespace dirtest;

namespace {

// The file is a row of items: a name with a one-byte length, then the data with a two-byte length,
// low byte first. The bytes 2C 01 mean 300 bytes of data.
std::map<std::string, std::string> golden() {
    std::ifstream f(std::string(OMAIL_TEST_DIR) + "/fixtures/records.bin", std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    std::map<std::string, std::string> out;
    size_t p = 0;
    while (p < b.size()) {
        // Without the cast, a length over 127 could turn negative where char is signed.
        size_t n = uint8_t(b[p]);
        std::string name = b.substr(p + 1, n);
        p += 1 + n;
        size_t len = uint8_t(b[p]) | (uint8_t(b[p + 1]) << 8);
        out[name] = b.substr(p + 2, len);
        p += 2 + len;
    }
    // A file that cannot be opened gives an empty map, and later lookups with [] would quietly
    // give empty strings, so it is reported here.
    EXPECT_FALSE(out.empty());
    return out;
}

std::string recordAt(TdbFile file, TdbTable table, uint32_t pos) {
    uint8_t buf[512];
    uint16_t len = 0;
    // A failed read is recorded but does not stop the test; the caller's comparison still runs.
    EXPECT_EQ(tdbReadRecord(file, table, pos, sizeof buf, &len, buf), 0) << pos;
    return std::string(reinterpret_cast<char*>(buf), len);
}

std::string bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The address text of the fixture script.
std::string addressText(size_t n) {
    std::string s;
    // A dot stands at each tenth position and letters move on by seven between them: ".hov" and so
    // on. An address cut or joined at a wrong place therefore differs from the expected text.
    for (size_t i = 0; i < n; ++i) s += (i % 10) ? char('a' + (i * 7) % 26) : '.';
    return s;
}

class DirRecords : public Books {
protected:
    std::map<std::string, std::string> g = golden();
    void SetUp() override {
        Books::SetUp();
        // The two books get different options before they are created. The member tests below
        // depend on the private book sorting by last name.
        dirSetBookOptions(kDirBookPrivate, 1);
        dirSetBookOptions(kDirBookPublic, 0);
        ASSERT_EQ(dirCreate(3, 2048), 0);
        ASSERT_EQ(dirInitForUpdate(), 0);
    }
};

}  // namespace

TEST_F(DirRecords, RootEntriesAndHeaders) {
    dirint::State& s = dirint::st();
    // Both books start out alike: the root table of each holds the counts record and two empty
    // parts.
    for (auto [file, root] : {std::pair{s.privMain, s.privRoot}, std::pair{s.pubMain, s.pubRoot}}) {
        uint32_t n = 0;
        ASSERT_EQ(tdbGetRecordCount(file, root, &n), 0);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(recordAt(file, root, 0), g["root_counts"]);
        EXPECT_EQ(recordAt(file, root, 1), g["empty_part"]);
        EXPECT_EQ(recordAt(file, root, 2), g["empty_part"]);
    }
    // Record 1 of the private second file's root table names the header blob.
    TdbTable t = nullptr;
    ASSERT_EQ(tdbOpenTable(s.privSecond, s.privSecondRoot, &t, 0), 0);
    std::string ref = recordAt(s.privSecond, t, 1);
    // The reference is decoded as a 32-bit number, low byte first, so its size has to be certain
    // before the four bytes are read.
    ASSERT_EQ(ref.size(), 4u);
    tdbCloseTable(s.privSecond, t);
    uint8_t blob[80];
    uint16_t len = 0;
    ASSERT_EQ(tdbReadBlobInto(s.privSecond, leGetU32(reinterpret_cast<const uint8_t*>(ref.data())), sizeof blob,
                              &len, blob),
              0);
    EXPECT_EQ(bytes(blob, len), g["header_blob"]);

    BookHeader h;
    const uint8_t opts[5] = {1, 1, 1, 3, 0};
    std::memcpy(h.option, opts, 5);
    // Four different bytes, so a wrong byte order cannot go unnoticed.
    h.value = 0x04030201;
    std::memcpy(h.name, "Book", 4);
    uint8_t packed[kDirPackedHeaderSize];
    XferCursor c = xferCursor(packed, sizeof packed);
    ASSERT_EQ(dirPackBookHeader(&c, &h, kXferWrite), 0);
    // The cursor has to end exactly at the packed size: a field left out or added would move it
    // even if the bytes before it agree.
    EXPECT_EQ(c.pos, kDirPackedHeaderSize);
    EXPECT_EQ(bytes(packed, sizeof packed), g["header_packed"]);
    BookHeader back;
    // One function packs and unpacks, depending on the mode. The first cursor stands at the end of
    // the buffer, so reading needs a new one.
    c = xferCursor(packed, sizeof packed);
    ASSERT_EQ(dirPackBookHeader(&c, &back, kXferRead), 0);
    EXPECT_EQ(std::memcmp(&back.option, &h.option, 5), 0);
    EXPECT_EQ(back.value, h.value);
    EXPECT_EQ(std::memcmp(back.name, h.name, 66), 0);
}

TEST_F(DirRecords, NameEntryWithItsAddressParts) {
    dirint::State& s = dirint::st();
    TdbTable t = nullptr;
    uint32_t number = 0;
    ASSERT_EQ(tdbCreateTable(s.privSecond, &t, &number, 0), 0);
    DirectoryItem item;
    item.type = kDirTypeName;
    item.owner = 0x21;
    pstr(item.name, "Ann Smith");
    pstr(item.description, "Sales, North");
    // The same table is written again for each length, up to 255, the longest a length byte can
    // give. Counts, name and description must stay the same while records 3 to 5 follow the
    // address.
    for (size_t n : {100, 200, 201, 255}) {
        pstr(item.address, addressText(n));
        ASSERT_EQ(dirWriteEntryParts(&item, s.privSecond, t, 0, 2), 0);
        EXPECT_EQ(recordAt(s.privSecond, t, 0), g["name_counts"]);
        EXPECT_EQ(recordAt(s.privSecond, t, 1), g["name_part"]);
        EXPECT_EQ(recordAt(s.privSecond, t, 2), g["description_part"]);
        for (int p = 3; p <= 5; ++p)
            EXPECT_EQ(recordAt(s.privSecond, t, p), g["address_" + std::to_string(n) + "_" + std::to_string(p)])
                << n << " part " << p;
        PStrByte back[256];
        ASSERT_EQ(dirReadAddress(s.privSecond, t, back), 0);
        EXPECT_EQ(str(back), addressText(n));
        DirectoryItem read;
        ASSERT_EQ(dirReadEntryParts(&read, s.privSecond, t), 0);
        EXPECT_EQ(read.type, kDirTypeName);
        EXPECT_EQ(read.owner, 0x21);
        EXPECT_EQ(str(read.name), "Ann Smith");
        EXPECT_EQ(str(read.description), "Sales, North");
        EXPECT_EQ(str(read.address), addressText(n));
    }
    uint32_t count = 0;
    ASSERT_EQ(tdbGetRecordCount(s.privSecond, t, &count), 0);
    // One counts record, name, description and three address parts: four rounds of writing have
    // replaced the records, not added to them.
    EXPECT_EQ(count, 6u);

    // Back references whose ids differ only in bits 16-31 are two records,
    // ordered by id, after the parts.
    uint8_t key[kDirBackRefSize];
    uint16_t len = 0;
    // The higher id goes in first, so finding it at position 7 shows that the key sets the order
    // and not the time of the insert.
    for (EntryId id : {0x00020005u, 0x00010005u}) {
        ASSERT_EQ(dirPackIdKey(id, kDirKindBackRef, &len, key), 0);
        ASSERT_EQ(tdbInsertByKey(s.privSecond, t, dirCompareIdKey, key, len), 0);
    }
    EXPECT_EQ(recordAt(s.privSecond, t, 6), g["backref_low"]);
    EXPECT_EQ(recordAt(s.privSecond, t, 7), g["backref_high"]);
    ASSERT_EQ(dirPackIdKey(0x00010005u, kDirKindBackRef, &len, key), 0);
    // The key is already there, so the insert is refused instead of storing the reference twice.
    EXPECT_EQ(tdbInsertByKey(s.privSecond, t, dirCompareIdKey, key, len), kDirPresent);
    tdbCloseTable(s.privSecond, t);
}

TEST_F(DirRecords, ListMembersTemporaryMembersAndKeys) {
    dirint::State& s = dirint::st();
    TdbTable t = nullptr;
    uint32_t number = 0;
    ASSERT_EQ(tdbCreateTable(s.privMain, &t, &number, 0), 0);
    DirectoryItem list;
    list.type = kDirTypeList;
    list.owner = 5;
    pstr(list.name, "Team");
    ASSERT_EQ(dirWriteEntryParts(&list, s.privMain, t, 3, 1), 0);
    EXPECT_EQ(recordAt(s.privMain, t, 0), g["list_counts"]);

    DirectoryItem ann, bob;
    ann.type = bob.type = kDirTypeName;
    ann.owner = 0x21;
    pstr(ann.name, "Ann Smith");
    pstr(bob.name, "Bob Adams");
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    ASSERT_EQ(dirPackRef(&len, &ann, 7, kDirKindMember, rec), 0);
    EXPECT_EQ(bytes(rec, len), g["member_ref"]);
    // Ann goes in before Bob and would also come first by first name, so the order checked below
    // can only come from the last names. Records 0 to 2 belong to the list itself, which puts the
    // first member at 3.
    ASSERT_EQ(tdbInsertByKey(s.privMain, t, dirCompareMemberKey, rec, len), 0);
    ASSERT_EQ(dirPackRef(&len, &bob, kDirPublicNameRef, kDirKindMember, rec), 0);
    EXPECT_EQ(bytes(rec, len), g["member_public_ref"]);
    ASSERT_EQ(tdbInsertByKey(s.privMain, t, dirCompareMemberKey, rec, len), 0);
    // The private book sorts last name first: Adams before Smith.
    EXPECT_EQ(recordAt(s.privMain, t, 3), g["member_public_ref"]);
    EXPECT_EQ(recordAt(s.privMain, t, 4), g["member_ref"]);
    tdbCloseTable(s.privMain, t);

    uint8_t key[kDirNameKeySize];
    PStrByte name[256];
    ASSERT_EQ(dirPackNameKey(pstr(name, "Ann Smith"), kDirKindMember, &len, key), 0);
    EXPECT_EQ(bytes(key, len), g["name_key"]);

    // Members of a temporary list carry their addresses.
    EntryHandle h = nullptr;
    ASSERT_EQ(dirNewHandle(&h), 0);
    // d is a working state filled from the handle. The inserts below change d, and dirStoreHandle
    // has to put it back before the members are read through h.
    DirHandleData d;
    ASSERT_EQ(dirLoadHandle(h, &d), 0);
    DirectoryEntry e;
    e.type = kDirTypeName;
    e.owner = 0x21;
    e.id = 0x80000009;
    pstr(e.name, "Ann Smith");
    pstr(e.address, "ann@sales@north");
    DirectoryEntry n;
    n.type = kDirTypeNetwork;
    pstr(n.name, "net@group@org");
    pstr(n.address, "net@group@org");
    ASSERT_EQ(dirInsertMember(&d, &n, 0), 0);
    ASSERT_EQ(dirInsertMember(&d, &e, 0), 0);
    // The second insert of the same member is refused, and the count checked next must still be 2.
    EXPECT_EQ(dirInsertMember(&d, &e, 0), kDirPresent);
    EXPECT_EQ(d.memberCount, 2u);
    EXPECT_EQ(d.plain, 1);
    // Each stored record's id chooses the book whose sort mode applies: the
    // network name sorts by the private book's last-name-first form, so
    // "net" comes before "Smith Ann".
    EXPECT_EQ(recordAt(d.file, d.table, 1), g["member_temp_network"]);
    EXPECT_EQ(recordAt(d.file, d.table, 2), g["member_temp"]);
    ASSERT_EQ(dirStoreHandle(h, &d), 0);
    DirectoryEntry back;
    // Members are numbered from 0 but stored from record 1 on, so member 1 is the one in record 2.
    ASSERT_EQ(dirGetMember(h, 1, &back), 0);
    EXPECT_EQ(back.id, 0x80000009u);
    EXPECT_EQ(back.bookFlag, 1u);
    EXPECT_EQ(back.owner, 0x21);
    EXPECT_EQ(str(back.address), "ann@sales@north");
    EXPECT_EQ(dirTempTableCount(), 1);
    // Releasing the handle also gives up its temporary table, and both counts must come back to 0.
    EXPECT_EQ(dirRelease(h), 0);
    EXPECT_EQ(dirTempTableCount(), 0);
    EXPECT_EQ(dirOpenHandleCount(), 0);
}

TEST_F(DirRecords, UnpackingRefusesShortAndForeignRecords) {
    struct Case {
        std::string name;
        bool withAddress;
        StatusCode status;
    };
    const Case cases[] = {
        {"member_ref", false, 0},
        {"member_temp", true, 0},
        {"backref_low", false, kTdbMalformed},
        {"name_part", false, kTdbMalformed},
        {"counts_cut", false, 139},
    };
    // g belongs to this test's own fixture object, so the added entry is not seen by other tests.
    g["counts_cut"] = g["member_temp"].substr(0, 12);
    for (const Case& c : cases) {
        std::string b = g[c.name];
        DirectoryEntry e;
        // The cursor points into b, which has to outlive the unpacking.
        XferCursor cur = xferCursor(b.data(), b.size());
        EXPECT_EQ(dirUnpackEntry(c.withAddress, &cur, &e), c.status) << c.name;
    }
    // A member record read as a temporary one runs past its end.
    std::string b = g["member_ref"];
    DirectoryEntry e;
    XferCursor cur = xferCursor(b.data(), b.size());
    // Just the failure is checked here, not which status it gives.
    EXPECT_NE(dirUnpackEntry(true, &cur, &e), 0);
    // A part record is not a member, even when it is long enough.
    b = g["description_part"] + std::string(8, 'x');
    // The assignment may have moved the text of b, so the cursor is made anew. The eight extra
    // bytes make sure that the refusal comes from the kind of record and not from its length.
    cur = xferCursor(b.data(), b.size());
    EXPECT_EQ(dirUnpackEntry(false, &cur, &e), kTdbMalformed);
}
