// Files and access rights: path resolution, file attributes over the
// transport, and access-rights lists through the network client's
// interrupt and the stand-in's file service (new and old formats, the
// translation between them, the SMB messages sent).

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "dosfs.h"
#include "modreg.h"
#include "pkox_objects_util.h"
#include "realmode.h"

namespace {

using pkoxtest::Peer;

// Checks path resolution, file attributes and access-rights lists on drives F and G, which are
// temporary directories assigned to one file service. Attribute requests travel through the
// transport peer and are read from requests_, while list requests go through interrupt 61h, where
// a spy copies their SMB messages into messages. Both are compared with named vectors from the
// table loaded here. Lists are built and inspected by byte offset, so the helpers and the offsets
// in the tests have to agree with the record's layout. The fixture installs the network client
// first and the spy after it, and the spy passes every request on.
const std::map<std::string, std::string>& smbVectors() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/smb.txt");
        std::string name, hex;
        while (in >> name >> hex) t[name] = pkoxtest::bytesOfHex(hex);
        return t;
    }();
    return table;
}

// An unknown name is reported as a failure and gives an empty string, so the test goes on without
// reading past the table's end.
std::string smbv(const std::string& name) {
    auto it = smbVectors().find(name);
    EXPECT_NE(it, smbVectors().end()) << name;
    return it == smbVectors().end() ? std::string() : it->second;
}

// Stores the low byte first: 1234h at 0 gives 34h, 12h. The offset is not checked, so at + 1 must
// lie inside the list.
void put16(PkoxRightsList& l, size_t at, uint16_t v) {
    l.bytes[at] = static_cast<uint8_t>(v);
    l.bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Low word first, so the four bytes run from least to most significant.
void put32(PkoxRightsList& l, size_t at, uint32_t v) {
    put16(l, at, static_cast<uint16_t>(v));
    put16(l, at + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const PkoxRightsList& l, size_t at) { return static_cast<uint16_t>(l.bytes[at] | l.bytes[at + 1] << 8); }
// The high word is widened before the shift; as a signed int, a value of 8000h or more would be
// shifted into the sign bit.
uint32_t get32(const PkoxRightsList& l, size_t at) { return get16(l, at) | static_cast<uint32_t>(get16(l, at + 2)) << 16; }

// The list the tests set: rights in the directory halves, one entry for bob.
PkoxRightsList bobList(uint16_t kind) {
    // Starting from zeros leaves the second half of each rights pair, the unused entries and the
    // words at 2 and 540 at 0, which later comparisons rely on.
    PkoxRightsList l{};
    put16(l, 0, kind);
    // Rights come in pairs of 32-bit values, the directory half first: this pair has its directory
    // half at 132 and its file half at 136. The next pairs start at 140, 148 and 160.
    put32(l, 132, 0x11);
    put32(l, 140, 0x12);
    put32(l, 148, 0x13);
    put16(l, 156, 2);
    put16(l, 158, 3);
    put32(l, 160, 0x3F);
    // The number of entries. They start at 170 and take 74 bytes each: two rights halves (8), a
    // type word (2) and a name (64). Five of them end at 170 + 5 * 74 = 540, where the element
    // word follows.
    put16(l, 168, 1);
    put32(l, 170, 0x1F);
    put16(l, 178, 1);
    std::strcpy(reinterpret_cast<char*>(l.bytes + 180), "bob@sales@acme");
    return l;
}

class Rights : public Peer {
protected:
    void SetUp() override {
        Peer::SetUp();
        // An array rather than a pointer to a literal, because mkdtemp writes the final name over
        // the X's.
        char pattern[] = "/tmp/pkoxdrvXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        drives_ = pattern;
        // Parents come before their children, since mkdir creates one level only.
        for (const char* d : {"/f", "/f/SUB", "/f/OTHER", "/g"}) ASSERT_EQ(mkdir((drives_ + d).c_str(), 0755), 0);
        std::ofstream(drives_ + "/f/SUB/FILE.TXT") << "x";
        ASSERT_EQ(dos::configure(("F=" + drives_ + "/f;G=" + drives_ + "/g").c_str(), ""), 0);
        // Both drives are given to the same service, FS1, but on different volumes. Tests that
        // refuse work across drives therefore do so although the service is the same.
        ASSERT_EQ(pko::adminSetConfig("drive-F", "FS1:\\VOL"), 0);
        ASSERT_EQ(pko::adminSetConfig("drive-G", "FS1:\\VOLG"), 0);
        ASSERT_EQ(pko::adminSetConfig("service-fs1", "FS1"), 0);
        // Starts from an empty machine, so that no handler of an earlier test remains in front of
        // the client or the spy.
        dosint::configure(dosint::Machine{});
        modreg::installNetworkClient(0x61);
        // Sees every request of the client's interrupt before the client does.
        spy_ = dosint::addHandler([this](uint8_t n, dosint::RealRegs& r) {
            if (n != 0x61) return false;
            // Counts every call of the interrupt, whatever its function; messages takes only those
            // that carry an SMB message.
            ++requests;
            uint8_t* block = dosint::realSpan(r.es, dosint::lo(r.edx), 18);
            // Function 4 with a block that starts with 27 carries a message. The block holds its
            // offset at 4, its segment at 6 and its length at 8, each as a word with the low byte
            // first.
            if (dosint::lo(r.eax) == 4 && block && block[0] == 27) {
                uint16_t seg = static_cast<uint16_t>(block[6] | block[7] << 8);
                uint16_t off = static_cast<uint16_t>(block[4] | block[5] << 8);
                uint16_t len = static_cast<uint16_t>(block[8] | block[9] << 8);
                const uint8_t* msg = dosint::realSpan(seg, off, len);
                // The bytes are copied, as the caller's real-mode memory may be used again after
                // the call.
                messages.emplace_back(reinterpret_cast<const char*>(msg), len);
            }
            return false;
        });
    }
    void TearDown() override {
        // The spy holds a pointer to this fixture, so the machine is reset before the fixture goes
        // away.
        dosint::configure(dosint::Machine{});
        dos::configure("", "");
        std::filesystem::remove_all(drives_);
        Peer::TearDown();
    }
    std::string drives_;
    int spy_ = 0;
    int requests = 0;
    std::vector<std::string> messages;
};

TEST(PrependRoot, RootAndPathAreJoined) {
    struct Case { const char* root; const char* path; const char* want; };
    // The drive moves from the path to the front of the root, and the parts are joined by a single
    // backslash whether or not they brought their own. A path that is only a drive gives the root
    // with a closing backslash.
    const Case cases[] = {
        {"\\ROOT", "D:\\SUB\\FILE", "D:\\ROOT\\SUB\\FILE"},
        {"", "FILE", "\\FILE"},
        {"\\ROOT\\", "\\FILE", "\\ROOT\\FILE"},
        {"ROOT", "F:", "F:\\ROOT\\"},
        {"", "Z:", "Z:\\"},
    };
    for (const Case& c : cases) {
        char buffer[PKOX_PATH_SIZE];
        EXPECT_EQ(PKOPREPENDROOT(c.root, c.path, buffer), buffer);
        EXPECT_STREQ(buffer, c.want) << c.root << " " << c.path;
    }
    // A result too long for the buffer is refused whole.
    std::string root(200, 'R'), path = "D:\\" + std::string(70, 'P');
    char buffer[PKOX_PATH_SIZE] = "junk";
    PKOPREPENDROOT(root.c_str(), path.c_str(), buffer);
    EXPECT_STREQ(buffer, "");
}

TEST_F(Rights, PathsResolveToTheDrivesServiceDirectoryAndName) {
    struct Case { const char* path; uint16_t status; const char* dir; std::string name; };
    // The name comes back as a length byte, the text and a zero: 8, "FILE.TXT", 0 makes ten bytes.
    // The length is passed to std::string because of the zero inside. The first literal is split
    // because "\x08F" would be read as one longer hex escape. A path without a file part gives the
    // name ".".
    const Case cases[] = {
        {"f:\\sub\\file.txt", 0, "\\VOL\\SUB", std::string("\x08" "FILE.TXT\0", 10)},
        {"F:", 0, "\\VOL", std::string("\x01.\0", 3)},
        {"Z:", 0, "", std::string("\x01.\0", 3)},
        {"Z:\\X", 0, "", std::string("\x01X\0", 3)},
        {"F", PKOX_E_NO_DRIVE, "", ""},
        {"\\SUB", PKOX_E_NO_DRIVE, "", ""},
        {"H:\\X", 8802, "", ""},
    };
    for (const Case& c : cases) {
        PkoxNcSession session{};
        pko::ServiceAddress port{};
        // Set to "-" so that an empty result must have been stored by the call. After a failure
        // the outputs are not compared.
        std::string dir = "-", name = "-";
        EXPECT_EQ(fsvResolvePath(&session, port, c.path, dir, name), c.status) << c.path;
        if (c.status == 0) {
            EXPECT_EQ(dir, c.dir) << c.path;
            EXPECT_EQ(name, c.name) << c.path;
            pko::ServiceAddress server{};
            pko::PkoGetDriveZAddress(server);
            EXPECT_EQ(port, server) << c.path;     // FS1 serves both drives here
        }
    }
}

TEST_F(Rights, FileAttributesGoToTheDrivesFileService) {
    PkoxNcSession session{};
    // An all-zero cache holds no address yet. The first call fills it, and the second is made with
    // it filled.
    uint8_t cache[16] = {};
    PkoxFileAttributes a{};
    answer({{smbv("attr_reply")}});
    EXPECT_EQ(PKOGETFILEATTRIBUTES(&session, cache, "F:\\SUB\\FILE.TXT", &a), 0u);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], smbv("attr_get"));
    EXPECT_STREQ(a.text1, "t1");
    EXPECT_STREQ(a.text3, "t3");
    EXPECT_EQ(a.values[6], 7u);
    // The C array is copied into a std::array to make it comparable with an address.
    EXPECT_NE(pko::ServiceAddress(std::to_array(cache)), pko::ServiceAddress{});   // the cache is filled
    // The service's own result, and no record.
    std::strcpy(a.text1, "kept");
    answer({{smbv("attr_reply_fail")}});
    // The service's result, 1234, is returned as it is, without passing through a status map.
    EXPECT_EQ(PKOGETFILEATTRIBUTES(&session, cache, "F:\\SUB\\FILE.TXT", &a), 1234u);
    EXPECT_STREQ(a.text1, "kept");
    answer({{smbv("attr_set_reply")}});
    // The cache is optional: a null pointer is accepted.
    EXPECT_EQ(PKOSETFILEATTRIBUTES(&session, nullptr, "F:\\SUB\\FILE.TXT", 0x20), 0u);
    EXPECT_EQ(requests_[0], smbv("attr_set"));
    // A path without a drive is refused, because the drive is what selects the service.
    EXPECT_EQ(PKOSETFILEATTRIBUTES(&session, nullptr, "SUB", 0x20), uint32_t{PKOX_E_NO_DRIVE});
    // A directory too long for its field is refused, not cut.
    std::string deep = "F:\\" + std::string(90, 'D') + "\\X";
    EXPECT_EQ(PKOSETFILEATTRIBUTES(&session, nullptr, deep.c_str(), 1), uint32_t{PKOX_E_TOO_LONG});
}

TEST_F(Rights, AListSetOnADirectoryAndOnAFileReadsBack) {
    PkoxRightsList l = bobList(0);
    EXPECT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB", &l), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], smbv("write_sub_kind0"));
    EXPECT_EQ(get16(l, 2), 0);
    PkoxRightsList got;
    // Filled with 77h, so the comparison of the whole list below also proves that unused entries
    // and file halves were cleared.
    std::memset(&got, 0x77, sizeof got);
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST("F:\\SUB", 0, &got), 0);
    EXPECT_EQ(messages.back(), smbv("read_sub_kind0"));
    // Built afresh instead of comparing with l, which was handed to the setting call and could
    // have been written to.
    PkoxRightsList want = bobList(0);
    EXPECT_EQ(std::memcmp(got.bytes, want.bytes, sizeof got.bytes), 0);

    // A file: the caller's directory halves are its rights, both ways.
    PkoxRightsList f = bobList(1);
    messages.clear();
    EXPECT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB\\FILE.TXT", &f), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], smbv("write_file_kind1"));
    EXPECT_EQ(get16(f, 2), 1);                      // reported as requested
    // The move of the rights into the file halves is made for the message only; 136 in the
    // caller's list is still 0.
    EXPECT_EQ(get32(f, 136), 0u);                   // the caller's list is not changed
    std::memset(&got, 0x77, sizeof got);
    EXPECT_EQ(PKOGETACCESSRIGHTSLISTXLATE("F:\\SUB\\FILE.TXT", 1, &got), 0);
    EXPECT_EQ(get16(got, 0), 1);
    EXPECT_EQ(get16(got, 2), 1);
    // On the way back the file's rights are returned in the directory half, 132, and the file half
    // at 136 is cleared, so the caller sees the same layout as it set.
    EXPECT_EQ(get32(got, 132), 0x11u);
    EXPECT_EQ(get32(got, 136), 0u);
    EXPECT_EQ(get32(got, 170), 0x1Fu);
    EXPECT_EQ(get32(got, 174), 0u);
    EXPECT_EQ(get16(got, 540), 0);
}

TEST_F(Rights, BadListsAreRefusedBeforeAnyMessage) {
    struct Case { const char* what; std::function<void(PkoxRightsList&)> spoil; uint16_t status; };
    // Each case spoils one field of a valid list with a value just past its range: there is room
    // for five entries, and 3 is too high for both kinds and for an entry's type.
    const Case cases[] = {
        {"count 6", [](PkoxRightsList& l) { put16(l, 168, 6); }, PKOX_E_BAD_PATH},
        {"kind 3", [](PkoxRightsList& l) { put16(l, 0, 3); }, PKOX_E_BAD_PATH},
        {"reported kind 3", [](PkoxRightsList& l) { put16(l, 2, 3); }, PKOX_E_BAD_PATH},
        {"value 8", [](PkoxRightsList& l) { put16(l, 158, 8); }, PKOX_E_BAD_PATH},
        {"entry type 3", [](PkoxRightsList& l) { put16(l, 178, 3); }, PKOX_E_BAD_PATH},
    };
    for (const Case& c : cases) {
        PkoxRightsList l = bobList(0);
        c.spoil(l);
        messages.clear();
        EXPECT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB", &l), c.status) << c.what;
        EXPECT_TRUE(messages.empty()) << c.what;
    }
    PkoxRightsList l = bobList(0);
    // 3 + 257 = 260 characters, refused on length alone, as the list is valid.
    std::string longPath = "F:\\" + std::string(257, 'x');
    EXPECT_EQ(PKOSETACCESSRIGHTSLIST(longPath.c_str(), &l), PKOX_E_BAD_PATH);
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST("F:\\SUB", 3, &l), PKOX_E_BAD_PATH);
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST(nullptr, 0, &l), PKOX_E_BAD_PATH);
}

TEST_F(Rights, TheServiceNamesTheElementItRefuses) {
    // An entry without a name passes the library's checks; the service
    // refuses it and names it.
    PkoxRightsList l = bobList(0);
    l.bytes[180] = 0;
    EXPECT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB", &l), 87);
    // The word at 540 holds the element's number plus one, which leaves 0 to mean that no element
    // was refused. Entry 0 is element 3, so 4 is expected.
    EXPECT_EQ(get16(l, 540), 4);                    // entry 0 is element 3
}

TEST_F(Rights, ListBlocksOfReadRepliesAreChecked) {
    struct Case { const char* vector; uint16_t status; uint16_t count; };
    const Case cases[] = {
        {"block_good", 0, 2},
        {"block_164", PKOX_E_BAD_RIGHTS_DATA, 0},
        {"block_count_high", PKOX_E_BAD_RIGHTS_DATA, 0},
        {"block_count_six", PKOX_E_BAD_RIGHTS_DATA, 0},
        {"block_tag2", PKOX_E_BAD_RIGHTS_DATA, 0},
        {"block_long", PKOX_E_BAD_RIGHTS_DATA, 0},
    };
    for (const Case& c : cases) {
        std::string b = smbv(c.vector);
        PkoxRightsList l;
        std::memset(&l, 0x77, sizeof l);
        // The bytes are checked before the list is used: sizes, counts and tags that do not fit
        // give an error, and a count is not believed beyond five entries.
        EXPECT_EQ(fsvReadListBlock(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 1, l), c.status) << c.vector;
        EXPECT_EQ(get16(l, 168), c.count) << c.vector;
        if (c.status) {
            // A refused block leaves a list of zeros with 3 in both kind words. Since 3 is not a
            // valid kind, passing such a list to the setting call would be refused too.
            PkoxRightsList cleared{};
            put16(cleared, 0, 3);
            put16(cleared, 2, 3);
            EXPECT_EQ(std::memcmp(l.bytes, cleared.bytes, sizeof l.bytes), 0) << c.vector;
        } else {
            EXPECT_EQ(get16(l, 0), 1);
            EXPECT_EQ(get16(l, 2), 1);              // flags 4: kind 1
            EXPECT_STREQ(reinterpret_cast<const char*>(l.bytes + 4), "a");
            // The second entry begins at 170 + 74 = 244. The third would begin at 318 and must be
            // cleared, as the count is 2.
            EXPECT_EQ(get32(l, 170 + 74), 11u);
            EXPECT_EQ(l.bytes[170 + 74 * 2], 0);     // past the count: cleared
        }
    }
}

TEST_F(Rights, OldServicesKeepDirectoryListsInOldFlags) {
    // Revision 40 makes the drive's service an old one, which selects the old message format for
    // the calls below.
    ASSERT_EQ(pko::adminSetConfig("drive-revision", "40"), 0);
    // Translation to the old form: flags from both halves.
    PkoxRightsList l{};
    put16(l, 168, 2);
    put32(l, 170, 0x3F);
    std::strcpy(reinterpret_cast<char*>(l.bytes + 180), "ann@sales@acme");
    // Bob's rights are put only in the file half, at 170 + 74 + 4 = 248, while Ann's are only in
    // the directory half. This shows that both halves contribute to the old flags.
    put32(l, 170 + 74 + 4, 0x1F);
    std::strcpy(reinterpret_cast<char*>(l.bytes + 180 + 74), "bob@sales@acme");
    EXPECT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB", &l), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], smbv("old_write_sub"));

    // Reading a file's list reads its directory's; writing it is refused.
    PkoxRightsList got;
    std::memset(&got, 0x77, sizeof got);
    messages.clear();
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST("F:\\SUB\\FILE.TXT", 0, &got), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], smbv("old_read_sub"));
    EXPECT_EQ(get16(got, 168), 2);
    // The old form has one set of flags for both halves, so a list does not return as it was set:
    // Bob's 1Fh, given in one half, is read back in both.
    EXPECT_EQ(get32(got, 160), 0x3Fu);
    EXPECT_EQ(get32(got, 164), 0x3Fu);
    EXPECT_EQ(get32(got, 170), 0x3Fu);              // flags 7
    EXPECT_EQ(get32(got, 174), 0x3Fu);
    EXPECT_EQ(get32(got, 170 + 74), 0x1Fu);         // flags 3
    EXPECT_EQ(get32(got, 170 + 74 + 4), 0x1Fu);
    EXPECT_STREQ(reinterpret_cast<const char*>(got.bytes + 180 + 74), "bob@sales@acme");
    messages.clear();
    // Refused before a message is sent: the old service keeps lists for directories only, and
    // writing the directory's list instead would change the rights of its other files.
    EXPECT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB\\FILE.TXT", &got), PKOX_E_OLD_SERVICE_FILE);
    EXPECT_TRUE(messages.empty());
    // User rights need a new service.
    uint32_t rights = 9;
    EXPECT_EQ(PKOGETUSERACCESSRIGHTS("bob@sales@acme", "F:\\SUB", 0, &rights), PKOX_E_NETWORK_TOO_OLD);
    // The earlier 9 is replaced by 0, so a caller that ignores the status does not go on with old
    // rights.
    EXPECT_EQ(rights, 0u);
}

TEST(RightsTranslation, OldFlagsAndRightsBothWays) {
    struct ToRights { uint16_t flags; uint32_t rights; };
    // The highest flag decides: 1 gives 15h, 2 adds 0Ah to make 1Fh, and 4 adds 20h to make 3Fh.
    // Flags 5 and 7 therefore equal 4.
    for (const ToRights& c : {ToRights{0, 0}, ToRights{1, 0x15}, ToRights{2, 0x1F}, ToRights{3, 0x1F},
                              ToRights{4, 0x3F}, ToRights{5, 0x3F}, ToRights{7, 0x3F}}) {
        EXPECT_EQ(fsvRightsOfOldFlags(c.flags), c.rights) << c.flags;
    }
    struct ToFlags { uint32_t rights; uint16_t flags; };
    // A single right is enough for its flag: 10h is part of 15h and gives 1, 02h gives 2, 20h
    // gives 4. The two directions are not inverses: flag 2 becomes 1Fh, which turns into 3.
    for (const ToFlags& c : {ToFlags{0x3F, 7}, ToFlags{0x1F, 3}, ToFlags{0x15, 1}, ToFlags{0x10, 1},
                             ToFlags{0x20, 4}, ToFlags{0x02, 2}, ToFlags{0, 0}}) {
        EXPECT_EQ(fsvOldFlagsOfRights(c.rights), c.flags) << c.rights;
    }
}

TEST_F(Rights, UserRightsComeFromTheGoverningElement) {
    PkoxRightsList l = bobList(0);
    ASSERT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB", &l), 0);
    messages.clear();
    uint32_t rights = 0;
    EXPECT_EQ(PKOGETUSERACCESSRIGHTSXLATE("bob@sales@acme", "F:\\SUB", 2, &rights), 0);
    // The call sends two messages, and the request for the user's rights is the second.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], smbv("user_sub_kind2"));
    EXPECT_EQ(rights, 0x1Fu);                        // the entry's directory half
    EXPECT_EQ(PKOGETUSERACCESSRIGHTS("carol@sales@acme", "F:\\SUB", 2, &rights), 0);
    // Carol has no entry, so her rights come from the pair at 148, which bobList sets to 13h.
    EXPECT_EQ(rights, 0x13u);                        // pair 3: everyone else
    EXPECT_EQ(PKOGETUSERACCESSRIGHTS(std::string(64, 'u').c_str(), "F:\\SUB", 2, &rights), PKOX_E_TOO_LONG);

    // A failing user-rights request is the answer, with no rights.
    dosint::addHandler([](uint8_t n, dosint::RealRegs& r) {
        uint8_t* block = dosint::realSpan(r.es, dosint::lo(r.edx), 18);
        if (n != 0x61 || dosint::lo(r.eax) != 4 || !block || block[0] != 27) return false;
        // Reads a far pointer from the block: the offset word at the given position, the segment
        // word after it. The request's pointer is at 4, the reply's at 10.
        auto far = [&](size_t at, size_t len) {
            return dosint::realSpan(static_cast<uint16_t>(block[at + 2] | block[at + 3] << 8),
                                    static_cast<uint16_t>(block[at] | block[at + 1] << 8), len);
        };
        const uint8_t* msg = far(4, 35);
        if (!msg || msg[6] != 6) return false;
        // 41 bytes make a whole reply: a 32-byte header, the word count, three words (6 bytes) and
        // a 2-byte data count. Word 0 is at 33 and word 2 at 37.
        uint8_t* reply = far(10, 41);
        std::memset(reply, 0, 41);
        std::memcpy(reply, "\xFFSMB", 4);
        reply[4] = 255;
        reply[6] = 6;
        reply[32] = 3;
        reply[33] = 77;          // word 0: the service's error
        reply[37] = 4;           // word 2: the element
        block[16] = block[17] = 0;
        return true;
    });
    rights = 9;
    EXPECT_EQ(PKOGETUSERACCESSRIGHTS("bob@sales@acme", "F:\\SUB", 2, &rights), 77);
    EXPECT_EQ(rights, 0u);
}

TEST_F(Rights, DuplicatesStayOnOneDriveAndFilesGoToFiles) {
    PkoxRightsList l = bobList(0);
    ASSERT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB", &l), 0);
    messages.clear();
    requests = 0;
    // Different drives are refused although FS1 serves both. The interrupt count, which includes
    // calls without a message, shows that this is decided from the paths alone.
    EXPECT_EQ(PKODUPLICATEACCESSRIGHTSLIST("F:\\SUB", "G:\\"), PKOX_E_OTHER_DRIVE);
    EXPECT_EQ(requests, 0);                          // before any request
    // A file's list cannot go to a directory; the status is the same as for two drives. Only
    // messages are checked here, not other interrupt calls.
    EXPECT_EQ(PKODUPLICATEACCESSRIGHTSLIST("F:\\SUB\\FILE.TXT", "F:\\OTHER"), PKOX_E_OTHER_DRIVE);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(PKODUPLICATEACCESSRIGHTSLIST("f:\\sub", "f:\\other"), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], smbv("duplicate"));
    PkoxRightsList got{};
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST("F:\\OTHER", 0, &got), 0);
    EXPECT_EQ(get32(got, 170), 0x1Fu);
}

TEST_F(Rights, NetworkSoftwareAndTheInterrupt) {
    PkoxRightsList l = bobList(0);
    // 50099 is the last version refused and 50100 the first accepted.
    ASSERT_EQ(pko::adminSetConfig("network-version", "50099"), 0);
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST("F:\\SUB", 0, &l), PKOX_E_NETWORK_TOO_OLD);
    EXPECT_EQ(PKOSETACCESSRIGHTSLIST("F:\\SUB", &l), PKOX_E_NETWORK_TOO_OLD);
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(pko::adminSetConfig("network-version", "50100"), 0);
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST("F:\\SUB", 0, &l), 0);

    // No client: nothing found, nothing kept, and requests give 1.
    dosint::configure(dosint::Machine{});
    // The interrupt found earlier is cached. Without this reset the library would keep using 61h
    // after the client is gone.
    smbResetInterrupt();
    EXPECT_EQ(PKOGETACCESSRIGHTSLIST("F:\\SUB", 0, &l), PKOX_E_NETWORK_TOO_OLD);
    SmbMessage request, reply;
    smbInit(request, 255, 3, 1);
    EXPECT_EQ(smbExchange('F', &request, &reply, 0, 10, 0), PKOX_E_NO_INTERRUPT);
    EXPECT_EQ(smbCachedInterrupt(), 0);
    EXPECT_EQ(fsvGetServiceRevision(6), 0);
    // A client answering on an interrupt above 66h counts as none.
    modreg::installNetworkClient(0x67);
    EXPECT_EQ(smbExchange('F', &request, &reply, 0, 10, 0), PKOX_E_NO_INTERRUPT);
    // Forgets the result of the last search, so that the client installed next at 61h is looked
    // for anew.
    smbResetInterrupt();
    dosint::configure(dosint::Machine{});
    modreg::installNetworkClient(0x61);
    EXPECT_EQ(fsvGetServiceRevision(6), 50);
    EXPECT_EQ(smbCachedInterrupt(), 0x61);
}

TEST_F(Rights, RepliesAreChecked) {
    SmbMessage request;
    smbInit(request, 255, 3, 1);
    struct Case { const char* what; std::function<void(SmbMessage&)> spoil; uint16_t status; };
    // The reply is valid until a case changes it. The error code is a word at 7 with the low byte
    // first, so 34h, 12h comes back as 1234h. The word count directly after the header must be the
    // expected 0, and the data count behind it may not reach past the message's end.
    const Case cases[] = {
        {"good", [](SmbMessage&) {}, 0},
        {"no mark", [](SmbMessage& m) { m.bytes[1] = 'X'; }, PKOX_E_MALFORMED_REPLY},
        {"other command", [](SmbMessage& m) { m.bytes[4] = 1; }, PKOX_E_MALFORMED_REPLY},
        {"error code", [](SmbMessage& m) { m.bytes[7] = 0x34; m.bytes[8] = 0x12; }, 0x1234},
        {"word count", [](SmbMessage& m) { m.bytes[kSmbHeader] = 1; }, PKOX_E_MALFORMED_REPLY},
        {"bytes past the end", [](SmbMessage& m) { m.bytes[kSmbHeader + 1] = 9; }, PKOX_E_MALFORMED_REPLY},
    };
    for (const Case& c : cases) {
        SmbMessage reply;
        smbInit(reply, 255, 3, 0);
        c.spoil(reply);
        EXPECT_EQ(smbCheckReply(&request, reply, 0), c.status) << c.what;
    }
}

}  // namespace
