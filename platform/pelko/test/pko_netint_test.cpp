// The client's software interrupt: request blocks in a memory of the
// test's own, the drive revision and network version settings, and what
// the file service answers to requests it cannot serve.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pko.h"

namespace {

// Each test fills a request block in segment 1, calls serveNetInterrupt with a function value and
// the block's address, and reads the answer from the same block. The areas_ vector stands for four
// segments of 2048 bytes, and memory_ turns a segment, offset and length into a pointer into them,
// or null when the range does not fit. File service requests also pass through exchange(), which
// puts the message smb() builds in segment 2 and takes the reply from segment 3. Words lie low
// byte first throughout.
class NetInt : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pkoniXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(pko::adminCreateRoot(dir_ + "/root"), 0);
        pko::setRootForTest(dir_ + "/root");
        // Drive F is number 6 in the requests below. Drive 7 has no setting, so it serves as the
        // unmapped one. The root must be chosen first, because the setting is stored there.
        ASSERT_EQ(pko::adminSetConfig("drive-F", "FS1:\\VOL"), 0);
        areas_.assign(4, std::vector<uint8_t>(2048));
        memory_ = [this](uint16_t segment, uint16_t offset, size_t length) -> uint8_t* {
            // The order matters: the segment is checked before it is used as an index, and the
            // offset before the subtraction, which would otherwise wrap around. At offset 2000 a
            // length of 48 fits and 49 gives null.
            if (segment >= areas_.size() || offset > areas_[segment].size() || areas_[segment].size() - offset < length)
                return nullptr;
            return areas_[segment].data() + offset;
        };
    }
    void TearDown() override {
        pko::setRootForTest("");
        std::filesystem::remove_all(dir_);
    }
    // Segment 1 the block, 2 the request, 3 the reply.
    uint16_t exchange(uint8_t drive, const std::string& message, uint16_t capacity, std::string* reply = nullptr) {
        std::vector<uint8_t>& b = areas_[1];
        std::fill(b.begin(), b.end(), 0);
        b[0] = 27;
        b[2] = drive;
        b[6] = 2;
        // The length goes in low byte first: a message of 285 bytes gives 29 here and 1 in the
        // next byte.
        b[8] = static_cast<uint8_t>(message.size());
        b[9] = static_cast<uint8_t>(message.size() >> 8);
        b[12] = 3;
        b[14] = static_cast<uint8_t>(capacity);
        b[15] = static_cast<uint8_t>(capacity >> 8);
        // Bytes of an earlier, longer message stay behind this one, so only the length in the
        // block marks its end. The message must fit in 2048 bytes.
        std::memcpy(areas_[2].data(), message.data(), message.size());
        EXPECT_TRUE(pko::serveNetInterrupt(0x0004, 1, 0, memory_));
        // Area 3 is not cleared between exchanges, so these bytes mean something only when the
        // returned status is 0.
        if (reply) reply->assign(reinterpret_cast<const char*>(areas_[3].data()), capacity);
        return static_cast<uint16_t>(b[16] | b[17] << 8);
    }
    static std::string smb(uint8_t sub, const std::vector<uint16_t>& words, const std::string& data) {
        std::string m("\xFFSMB", 4);
        m += static_cast<char>(255);
        // The sub-function lands at offset 6, and the 25 zeros bring the header to 32 bytes. The
        // word count is then at 32, the words start at 33, and the byte count and data follow
        // them.
        m += std::string(1, '\0') + static_cast<char>(sub) + std::string(25, '\0');
        m += static_cast<char>(words.size());
        for (uint16_t w : words) m += std::string{static_cast<char>(w), static_cast<char>(w >> 8)};
        m += std::string{static_cast<char>(data.size()), static_cast<char>(data.size() >> 8)};
        return m + data;
    }
    std::string dir_;
    std::vector<std::vector<uint8_t>> areas_;
    pko::RealMemory memory_;
};

TEST_F(NetInt, RevisionAndVersionComeFromTheSettings) {
    struct Case { const char* revision; const char* version; uint16_t wantRevision; uint32_t wantVersion; };
    // The row without settings has to run first: settings stay in the root, so the defaults could
    // not be seen after the second row.
    const Case cases[] = {{nullptr, nullptr, 50, 50100}, {"40", "50099", 40, 50099}};
    for (const Case& c : cases) {
        if (c.revision) { ASSERT_EQ(pko::adminSetConfig("drive-revision", c.revision), 0); }
        if (c.version) { ASSERT_EQ(pko::adminSetConfig("network-version", c.version), 0); }
        std::vector<uint8_t>& b = areas_[1];
        std::fill(b.begin(), b.end(), 0);
        b[0] = 11;
        b[2] = 6;
        EXPECT_TRUE(pko::serveNetInterrupt(0x0004, 1, 0, memory_));
        EXPECT_EQ(b[3] | b[4] << 8, c.wantRevision);
        std::fill(b.begin(), b.end(), 0);
        EXPECT_TRUE(pko::serveNetInterrupt(0x0700, 1, 0, memory_));
        // The version is four bytes from the start of the block: 50100 is 0xC3B4, so b[0] is 0xB4,
        // b[1] is 0xC3 and the other two are 0.
        EXPECT_EQ(static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), c.wantVersion);
    }
    // False means the function itself is not taken. A request that is taken but fails still
    // returns true and reports its error in the block.
    EXPECT_FALSE(pko::serveNetInterrupt(0x0900, 1, 0, memory_));
}

TEST_F(NetInt, RequestsTheServiceCannotServe) {
    // The explicit length of 6 keeps the closing NUL of the path, which a plain literal would
    // lose.
    const std::string read = smb(3, {1}, std::string("\x04\\SUB\0", 6));
    // Failures show in two places: status is the word at 16 of the block, error the word at 7 of
    // the reply header. A request can have status 0 and still carry an error.
    struct Case { const char* what; uint8_t drive; std::string message; uint16_t capacity; uint16_t status; uint16_t error; };
    const Case cases[] = {
        {"a read", 6, read, 600, 0, 0},
        {"no drive", 0, read, 600, 87, 0},
        {"drive past Z", 27, read, 600, 87, 0},
        {"no SMB mark", 6, "\x00" + read.substr(1), 600, 87, 0},
        {"byte count past the message", 6, read.substr(0, read.size() - 2), 600, 87, 0},
        {"reply too small", 6, read, 40, pko::kAreaTooSmall, 0},
        {"old read on a new service", 6, smb(1, {}, std::string("\x04\\SUB\0", 6)), 600, 0, 1},
        {"unknown sub-function", 6, smb(9, {}, std::string("\x04\\SUB\0", 6)), 600, 0, 1},
        {"no path", 6, smb(3, {1}, ""), 600, 0, 87},
        {"drive not mapped", 7, read, 600, 0, pko::kDriveNotMapped},
        {"a path up and out", 6, smb(3, {1}, std::string("\x04\\..\\X\0", 7)), 600, 0, pko::kBadArgument},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(exchange(c.drive, c.message, c.capacity, &reply), c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(reply.substr(0, 4), std::string("\xFFSMB", 4)) << c.what;
            EXPECT_EQ(static_cast<uint8_t>(reply[4]), 255) << c.what;
            EXPECT_EQ(static_cast<uint16_t>(static_cast<uint8_t>(reply[7]) | static_cast<uint8_t>(reply[8]) << 8), c.error)
                << c.what;
        }
    }
    // A block outside the memory is left alone.
    EXPECT_TRUE(pko::serveNetInterrupt(0x0004, 9, 0, memory_));
}

TEST_F(NetInt, AListThatCannotBeStoredNamesItsElement) {
    // A list of one entry whose type is 3.
    std::string list(164, '\0');
    list[152] = 2;      // flags word at 156 of the record: kind 0
    list += '\x01';
    std::string entry(74, '\0');
    entry[8] = 3;
    entry.replace(10, 3, "bob");
    list += entry;
    // The list is 164 + 1 + 74 = 239 bytes, and its length goes before it as a word, after the
    // path and one byte of 1.
    std::string data = std::string("\x04\\SUB\0", 6) + '\x01' +
                       std::string{static_cast<char>(list.size()), static_cast<char>(list.size() >> 8)} + list;
    std::string reply;
    EXPECT_EQ(exchange(6, smb(4, {1}, data), 600, &reply), 0);
    // Three words fill offsets 33 to 38, so offset 36 is the high byte of word 1 and 37 the low
    // byte of word 2.
    ASSERT_EQ(reply[32], 3);
    EXPECT_EQ(static_cast<uint8_t>(reply[36]), 87);    // high byte of word 1
    EXPECT_EQ(reply[37], 3);                          // word 2: entry 0
}

}  // namespace

// Function 11's status, and functions 14 and 15: the old-form list over the
// list of ordinals 547 and 548.
TEST_F(NetInt, OldFormRightsListsAndTheDriveStatus) {
    std::vector<uint8_t>& b = areas_[1];
    struct DriveCase { uint8_t drive; uint16_t status; } drives[] = {{6, 0}, {7, 52}, {0, 52}};
    for (const DriveCase& c : drives) {
        // A fill other than zero shows that the status is really written: an untouched field would
        // read 0xEEEE, not 0.
        std::fill(b.begin(), b.end(), 0xEE);
        b[0] = 11;
        b[1] = 0;
        b[2] = c.drive;
        EXPECT_TRUE(pko::serveNetInterrupt(0x0004, 1, 0, memory_));
        EXPECT_EQ(b[5] | b[6] << 8, c.status) << int(c.drive);
    }
    auto block = [&](uint16_t function, uint8_t drive, const char* path) {
        // Everything is cleared, the status and entries of the last call included, so the count
        // and entries must be set after block(). The zeros also end the path.
        std::fill(b.begin(), b.end(), 0);
        b[0] = static_cast<uint8_t>(function);
        b[2] = drive;
        std::memcpy(b.data() + 4, path, std::strlen(path));
    };
    auto status = [&] { return static_cast<uint16_t>(b[400] | b[401] << 8); };
    auto entry = [&](int i, const char* name, uint16_t rights) {
        // Entries are 66 bytes from offset 70, with the rights after 64 bytes of name: entry 1
        // starts at 136 and has its rights at 200. Five entries end at 400, just where the status
        // begins, so a sixth has no room.
        std::memcpy(b.data() + 70 + 66 * i, name, std::strlen(name));
        b[70 + 66 * i + 64] = static_cast<uint8_t>(rights);
    };
    // Written in the old form, read by the library as the new.
    block(15, 6, "\\MAIL\\ANN");
    b[68] = 2;
    entry(0, "Ann@Sales@Acme", 2);
    entry(1, "*@Ops@Acme", 1);
    ASSERT_TRUE(pko::serveNetInterrupt(0x0004, 1, 0, memory_));
    ASSERT_EQ(status(), 0);
    std::vector<uint8_t> rec(pko::kRightsListSize);
    ASSERT_EQ(pko::PkoGetAccessRightsList("F:\\MAIL\\ANN", rec.data(), static_cast<uint16_t>(rec.size())), 0);
    // The new form has its count at 168 and entries of 74 bytes from 170: the rights first, the
    // type at 8, the name at 10. Entry 1 therefore starts at 244. Old rights 2 become 0x041F and 1
    // becomes 0x0415, and the name with the asterisk gets type 4 instead of 1.
    ASSERT_EQ(rec[168], 2);
    EXPECT_EQ(rec[170] | rec[171] << 8, 0x041F);
    EXPECT_EQ(rec[170 + 8], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 180), "Ann@Sales@Acme");
    EXPECT_EQ(rec[244] | rec[245] << 8, 0x0415);
    EXPECT_EQ(rec[244 + 8], 4);
    // And read back in the old form.
    block(14, 6, "\\MAIL\\ANN");
    ASSERT_TRUE(pko::serveNetInterrupt(0x0004, 1, 0, memory_));
    ASSERT_EQ(status(), 0);
    EXPECT_EQ(b[68], 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 70), "Ann@Sales@Acme");
    EXPECT_EQ(b[70 + 64], 2);
    EXPECT_EQ(b[70 + 66 + 64], 1);
    // Requests it refuses, and the fault rules.
    struct Case { const char* what; uint16_t function; uint8_t drive; const char* path; int count; const char* rule; uint16_t status; } cases[] = {
        {"unmapped drive", 14, 7, "\\X", 0, nullptr, 52},
        {"no drive", 14, 0, "\\X", 0, nullptr, 87},
        {"a path up and out", 14, 6, "\\..\\X", 0, nullptr, 3},
        {"six entries", 15, 6, "\\X", 6, nullptr, 87},
        {"an empty name", 15, 6, "\\X", 1, nullptr, 87},
        {"a read fault", 14, 6, "\\X", 0, "fail NetIntGetRights 65", 65},
        {"a write fault", 15, 6, "\\X", 0, "fail NetIntSetRights 5", 5},
    };
    for (const Case& c : cases) {
        // Without this a fault rule of one row would still act in the next.
        ASSERT_EQ(pko::adminClearFaults(), 0);
        if (c.rule) { ASSERT_EQ(pko::adminAddFault(c.rule), 0); }
        block(c.function, c.drive, c.path);
        b[68] = static_cast<uint8_t>(c.count);
        ASSERT_TRUE(pko::serveNetInterrupt(0x0004, 1, 0, memory_));
        EXPECT_EQ(status(), c.status) << c.what;
    }
    ASSERT_EQ(pko::adminClearFaults(), 0);
}
