// A mailbox's message index: kept by every call that files, changes, moves,
// copies or removes a message, and made again from the message files when it
// is missing, damaged or older than they are.
#include "pko_fixture.h"

#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace pko;
namespace fs = std::filesystem;

// Checks that the index file in Bob's mailbox agrees with the message files it is made from. The
// view method writes folders, listings and counts into one string, and expectKept compares that
// string and the index bytes before and after the index is deleted. Other tests damage the index
// or change message files directly and expect the service to make the index again. This helper
// gives the mailbox's directory name, two lower-case hex digits for each byte, so "bob" becomes
// "626f62".
std::string hexOf(const std::string& text) {
    std::string out;
    char b[3];
    // The loop variable is unsigned because a negative char would print as more than two digits,
    // and b has room for two and the final zero.
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// A file that cannot be opened yields an empty string and no error, so callers that need the file
// must check for that.
std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeBytes(const fs::path& p, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before the next call reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class PkoIndex : public PkoRoot {
protected:
    // The directory is named after the lower-case form of the address, although kBob is written
    // with capitals.
    fs::path box() const { return fs::path(root_) / "mail" / hexOf("bob@sales@acme"); }
    fs::path indexFile() const { return box() / "index"; }

    // What the listings, counts and statistics of Bob's mailbox say.
    std::string view(uint16_t s) {
        std::string out;
        std::vector<FolderEntry> folders;
        uint16_t count = 0, total = 0;
        EXPECT_EQ(PkoListMailFolders(s, kBob, folders, 0, 100, count, total), kOk);
        for (auto& f : folders) {
            // A folder with 40 messages, 39 of them unread, begins its line with "General 40/39:".
            // A later test searches for exactly this text.
            out += f.shortName + " " + std::to_string(f.messages) + "/" + std::to_string(f.unread) + ":";
            // Ids, status and class are written in listing order, so a wrong order shows as well
            // as a missing message.
            for (auto& e : list(s, kBob, f.shortName.c_str())) out += " " + e.id + e.kind + e.msgClass;
            MailboxStats st;
            EXPECT_EQ(PkoGetMailboxStats(s, kBob, f.shortName, st), kOk);
            out += " [" + std::to_string(st.messages) + " " + std::to_string(st.unread) + " " +
                   std::to_string(st.bytes) + "]";
            // The casts give both elements of the braced list the same type, which the loop needs.
            for (uint16_t listing : {uint16_t(kListUnread), uint16_t(kListNew)}) {
                uint32_t word = 0, all = 0;
                uint16_t got = 0;
                std::vector<ListResult> page;
                EXPECT_EQ(PkoExtListMailMsgs(s, kBob, f.shortName, "", {{'8', "+8S0001", 64}}, 0, 200, word, listing,
                                             got, all, page),
                          kOk);
                out += " " + std::to_string(listing) + "=" + std::to_string(all);
                // The subject is cut at its first zero byte by c_str(), so padding or a terminator
                // does not enter the view.
                for (auto& e : page) out += " " + e.id + "(" + e.values[0].bytes.c_str() + ")";
            }
            out += "\n";
        }
        uint16_t fresh = 0;
        EXPECT_EQ(PkoCountNewMailMsgs(s, kBob, fresh), kOk);
        return out + "new " + std::to_string(fresh) + "\n";
    }
    // The view served from the index as it is, and the index itself, equal
    // what a new index made from the message files gives.
    void expectKept(uint16_t s) {
        // The view must be taken while the index is still in place, for it is the one under test.
        const std::string kept = view(s);
        ASSERT_TRUE(fs::exists(indexFile())) << "the index is kept, not left to be made again";
        const std::string bytes = readBytes(indexFile());
        EXPECT_TRUE(checkIndexFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        // With the index gone, the next view has to come from the message files. An entry that a
        // call failed to keep up then shows as a difference.
        fs::remove(indexFile());
        EXPECT_EQ(view(s), kept);
        // The bytes can match because the index lies beside the message directory "m", not in it.
        // Deleting the index leaves the directory stamp in its header unchanged.
        EXPECT_EQ(readBytes(indexFile()), bytes);
    }
    std::string setStatus(uint16_t s, const std::string& folder, const std::string& id, const char* status) {
        std::vector<EnvelopeField> f(1);
        f[0] = {"-0S000E", '0', status, 1, 0, 0};
        uint16_t err = 0;
        // The call gets a copy of the id, so the caller's string stays as it is whatever the call
        // does with its argument.
        std::string copy = id;
        EXPECT_EQ(PkoSetMailEnvelopeFields(s, kBob, folder, copy, f, 1, err), kOk);
        return id;
    }
};

TEST_F(PkoIndex, FollowsEveryCallThatWritesAMessage) {
    uint16_t s = start(kBob);
    ASSERT_EQ(PkoCreateMailFolder(s, kBob, "Projects"), kOk);
    std::vector<std::string> ids;
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // The steps run in this order on one mailbox and build on each other. After "delivered" and
    // "seeded" General holds 4 messages and Projects 5; "moved" makes that 3 and 6, and "copied"
    // brings General back to 4. A step added or taken out can break the list positions used by
    // later ones.
    const Step steps[] = {
        {"delivered", [&] {
             for (int i = 0; i < 4; ++i) {
                 // Each message gets its own minute, so the order by date is the order of
                 // delivery.
                 clock_ += 60;
                 ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "note " + std::to_string(i), "text", &ids), kOk);
             }
         }},
        {"seeded", [&] { ASSERT_EQ(adminSeedMessages(kBob, "Projects", 5, "seed", &ids), kOk); }},
        {"marked read", [&] { setStatus(s, "General", list(s, kBob)[1].id, "2"); }},
        {"dated anew", [&] {
             std::vector<EnvelopeField> f(1);
             // The seconds stand low byte first at the start of the ten bytes, so this date is
             // second 1. The last of the four messages thereby becomes the first, and the next two
             // steps find it at position 0.
             std::string t(10, '\0');
             t[0] = 1;                       // before every other message
             f[0] = {"+BS0204", 'B', t, 1, 0, 0};
             uint16_t err = 0;
             std::string id = list(s, kBob)[3].id;
             ASSERT_EQ(PkoSetMailEnvelopeFields(s, kBob, "General", id, f, 1, err), kOk);
         }},
        {"body grown", [&] {
             const std::string text(3000, 'x');
             ASSERT_EQ(PkoStoreMailBodyPart2(s, kBob, "General", list(s, kBob)[0].id, 1,
                                             reinterpret_cast<const uint8_t*>(text.data()), 3000, 0, 0, 0),
                       kOk);
         }},
        {"moved", [&] { ASSERT_EQ(PkoMoveMailMsg(s, kBob, "General", list(s, kBob)[0].id, "Projects"), kOk); }},
        {"copied", [&] {
             std::string copy;
             ASSERT_EQ(PkoCopyMailMsg(s, kBob, "Projects", list(s, kBob, "Projects")[2].id, "General", copy), kOk);
         }},
        {"duplicated", [&] {
             std::string copy;
             ASSERT_EQ(PkoDuplicateMailMsg(s, kBob, "General", list(s, kBob)[0].id, copy), kOk);
         }},
        {"deleted to the wastebasket",
         [&] { ASSERT_EQ(PkoDeleteMailMsg(s, kBob, "General", list(s, kBob)[1].id), kOk); }},
        {"removed from the wastebasket",
         [&] { ASSERT_EQ(PkoDeleteMailMsg(s, kBob, "Wastebasket", list(s, kBob, "Wastebasket")[0].id), kOk); }},
        {"shredded", [&] { ASSERT_EQ(PkoShredMailMsg(s, kBob, "Projects", list(s, kBob, "Projects")[0].id), kOk); }},
        {"a draft filed", [&] {
             std::string id;
             ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
             ClassicEnvelope env{};
             std::memcpy(env.data() + 128, "draft", 5);
             ASSERT_EQ(PkoStoreMailEnvelope(s, kBob, "Projects", id, env), kOk);
             ASSERT_EQ(PkoReleaseMailEnvelope(s, id), kOk);
         }},
        {"a draft released", [&] {
             std::string id;
             ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
             ASSERT_EQ(PkoReleaseMailEnvelope(s, id), kOk);
         }},
        {"sent to oneself", [&] { send(s, kBob, {{1, kBob}}, "to me", "hello"); }},
        {"folder renamed", [&] { ASSERT_EQ(PkoRenameMailFolder(s, kBob, "Projects", "Archive"), kOk); }},
        {"folder renamed in case", [&] { ASSERT_EQ(PkoRenameMailFolder(s, kBob, "Archive", "ARCHIVE"), kOk); }},
        {"folder deleted", [&] { ASSERT_EQ(PkoDeleteMailFolder(s, kBob, "ARCHIVE"), kOk); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        // An ASSERT inside a step leaves only its lambda. Without this check the loop would go on
        // with a mailbox in an unexpected state.
        if (HasFatalFailure()) return;
        expectKept(s);
    }
}

TEST_F(PkoIndex, AMissingIndexIsMadeFromTheMessageFiles) {
    ASSERT_EQ(adminSeedMessages(kBob, "General", 40, "seed", nullptr), kOk);
    uint16_t s = start(kBob);
    // One message is marked read so that the new index must take the status from the message
    // files: 40 messages, 39 unread.
    setStatus(s, "General", list(s, kBob)[7].id, "2");
    // The two initializers run from left to right, so the view has been served before the index is
    // read.
    const std::string before = view(s), bytes = readBytes(indexFile());
    fs::remove(indexFile());
    EXPECT_EQ(view(s), before);
    EXPECT_EQ(readBytes(indexFile()), bytes) << "written again whole";
    EXPECT_NE(before.find("General 40/39:"), std::string::npos) << before;
}

TEST_F(PkoIndex, ADamagedOrOutdatedIndexIsMadeAgain) {
    ASSERT_EQ(adminSeedMessages(kBob, "General", 12, "seed", nullptr), kOk);
    uint16_t s = start(kBob);
    ASSERT_EQ(PkoCreateMailFolder(s, kBob, "Projects"), kOk);
    // The move gives a second folder a record, so the index holds more than General's messages.
    ASSERT_EQ(PkoMoveMailMsg(s, kBob, "General", list(s, kBob)[4].id, "Projects"), kOk);
    const std::string good = readBytes(indexFile());
    const std::string truth = view(s);
    // Header: "PKOX", version, record size, the message directory's stamp
    // (8 + 4 bytes), the folder count; then per folder its name and records.
    const size_t firstRecord = 24 + 1 + std::string("general").size() + 4;
    // Bytes are overwritten in place and the length stays the same. The first folder's length byte
    // is at 24, its name "general" from 25, its record count at 32 and its first record at 24 + 1
    // + 7 + 4 = 36.
    auto with = [&](size_t at, const std::string& bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each entry breaks one rule of the format. Within a record the id starts at 0, the new mark
    // is at 14, reserved bytes begin at 18 and the date is at 20. The last entry sets the first
    // record's date to 0x7fffffff, later than the records behind it, which breaks the date order.
    const Case cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 7)},
        {"a byte more", good + "x"},
        {"not an index", std::string(good.size(), 'Z')},
        {"other version", with(4, std::string("\x02\x00", 2))},
        {"other record size", with(6, std::string("\x20\x00", 2))},
        {"outdated", with(8, std::string(8, '\0'))},
        {"more folders than it holds", with(20, std::string("\x09\x00\x00\x00", 4))},
        {"a folder name in capitals", with(25, "G")},
        {"a record count past the end", with(24 + 8, std::string("\xff\xff\x00\x00", 4))},
        {"an id with a blank", with(firstRecord + 3, " ")},
        {"an empty id", with(firstRecord, std::string(13, '\0'))},
        {"a new mark of 7", with(firstRecord + 14, "\x07")},
        {"reserved bytes set", with(firstRecord + 18, "\x01")},
        {"out of date order", with(firstRecord + 20, std::string("\xff\xff\xff\x7f", 4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An outdated index reads well; only its stamp says it is old.
        EXPECT_EQ(checkIndexFile(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  std::string(c.name) == "outdated");
        writeBytes(indexFile(), c.bytes);
        EXPECT_EQ(view(s), truth);
        // The message directory was not touched, so the index made again carries the same stamp
        // and equals the first one byte for byte.
        EXPECT_EQ(readBytes(indexFile()), good);
    }
    EXPECT_TRUE(checkIndexFile(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
}

TEST_F(PkoIndex, AMessageFileChangedBehindItsBackIsNoticed) {
    ASSERT_EQ(adminSeedMessages(kBob, "General", 6, "seed", nullptr), kOk);
    uint16_t s = start(kBob);
    auto l = list(s, kBob);
    ASSERT_EQ(l.size(), 6u);
    // A message file put in by hand (another copy of one under a new id) and
    // one removed by hand.
    fs::path m = box() / "m";
    std::string bytes = readBytes(m / l[2].id);
    fs::remove(m / l[5].id);
    std::string other = "M99999999999";
    // The id also stands inside the file and must agree with the new file name. The replacement
    // overwrites as many characters as the new id has, so both ids must be equally long.
    size_t at = bytes.find(l[2].id);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, other.size(), other);
    writeBytes(m / other, bytes);
    // However the directory's clock steps, the index's stamp of it no longer fits.
    std::string idx = readBytes(indexFile());
    idx.replace(8, 8, std::string(8, '\x01'));
    writeBytes(indexFile(), idx);
    auto now = list(s, kBob);
    // One message was removed and one added, so the number is the same and only the ids tell the
    // lists apart.
    ASSERT_EQ(now.size(), 6u);
    EXPECT_EQ(now[3].id, other) << "in date order after the message it copies";
    for (auto& e : now) EXPECT_NE(e.id, l[5].id);
}

TEST_F(PkoIndex, TheIndexFixtureReadsAsTheServiceReadsIt) {
    const std::string bytes = readBytes(fs::path(OMAIL_TEST_DIR) / "fixtures/index/index.bin");
    // readBytes gives an empty string for a file it cannot open, so a missing fixture stops the
    // test here.
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(checkIndexFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(PkoIndex, TwoProcessesFilingAtOnceLeaveOneIndex) {
    const int kEach = 15;
    pid_t kids[2];
    for (int w = 0; w < 2; ++w) {
        kids[w] = ::fork();
        ASSERT_GE(kids[w], 0);
        if (kids[w] == 0) {
            // The child starts with a copy of the parent's process state and must drop it before
            // it works on the root as a process of its own.
            pko::resetProcessState();
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                // Failures are counted and reported through the exit status, because a failed
                // gtest check in the child would not reach the parent's result.
                bad += adminDeliver(w ? kAnn : kCarol, {kBob}, {}, "from " + std::to_string(w), "t", nullptr) != kOk;
                bad += adminSeedMessages(kBob, "General", 2, "seed", nullptr) != kOk;
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
    }
    // The parent lists the mailbox while both children write. The helper checks each answer, so a
    // half-written index that made a listing fail would be noticed.
    uint16_t s = start(kBob);
    for (int round = 0; round < 20; ++round) list(s, kBob);
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
    }
    // Each round delivers one message and seeds two, so 2 writers with 15 rounds leave 2 * 15 * 3
    // = 90 messages.
    EXPECT_EQ(list(s, kBob).size(), size_t(2 * kEach * 3));
    expectKept(s);
}

}  // namespace
