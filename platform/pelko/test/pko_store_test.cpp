// The root's own files when they are lost or damaged: the message counter,
// directory.txt and a mailbox's folders file. Nothing already stored may
// be written over, and damage is named.
#include "pko_fixture.h"

#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace pko;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// next call reads them.
void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class PkoStore : public PkoRoot {
protected:
    // Every message file of every mailbox, by path, with its bytes.
    std::map<std::string, std::string> messageFiles() {
        std::map<std::string, std::string> out;
        // Each mailbox is a directory under "mail" and keeps its messages in its own "m"
        // subdirectory.
        for (auto& box : fs::directory_iterator(fs::path(root_) / "mail"))
            for (auto& f : fs::directory_iterator(box.path() / "m")) out[f.path().string()] = readBytes(f.path());
        return out;
    }
    // Sends one message to three mailboxes, which takes three ids. The checks are EXPECT because
    // ASSERT returns without a value and cannot be used in a function that returns one.
    std::vector<std::string> deliver(const std::string& subject) {
        std::vector<std::string> ids;
        EXPECT_EQ(adminDeliver(kAnn, {kBob, kCarol}, {kAnn}, subject, "text of " + subject, &ids), kOk);
        EXPECT_EQ(ids.size(), 3u);
        return ids;
    }
};

TEST_F(PkoStore, ALostOrDamagedCounterNeverOverwritesAMessage) {
    struct Case {
        const char* name;
        bool remove;             // the counter file is deleted
        std::string bytes;       // else its new bytes
        // Set where the counter's text cannot be read as a number in range. A missing file or a
        // believable but outdated number goes unnoted, yet must still not lead to a reused id.
        bool damageNoted;
    };
    // The binary case gives its length because the bytes include a NUL. The old copy is well
    // formed, so the next id cannot be taken from the counter alone: six messages are already
    // stored by then.
    const Case cases[] = {
        {"deleted", true, "", false},
        {"garbage", false, "garbage\n", true},
        {"empty", false, "", true},
        {"binary", false, std::string("\x01\x00\xff", 3), true},
        {"negative", false, "-4\n", true},
        {"too long", false, "123456789012345678901234\n", true},
        {"an old copy", false, "1\n", false},
    };
    deliver("first");
    deliver("second");
    const fs::path counter = fs::path(root_) / "counter";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken afresh for each case, since the mailboxes keep the messages of the cases before: 6
        // files for the first case, 9 for the second, and so on.
        auto before = messageFiles();
        ASSERT_FALSE(before.empty());
        std::string highest;
        // Message files are named by their ids, and ids sort as text in the order they were given
        // out. The highest name over all mailboxes is the mark that new ids must pass.
        for (auto& [path, bytes] : before) highest = std::max(highest, fs::path(path).filename().string());
        if (c.remove)
            fs::remove(counter);
        else
            writeBytes(counter, c.bytes);

        auto ids = deliver(c.name);
        // The old-copy case follows several damaged ones and expects an empty note, so a note left
        // over from an earlier case would fail it.
        std::string damage = lastDamage();
        if (c.damageNoted) {
            EXPECT_NE(damage.find(counter.string()), std::string::npos) << damage;
            EXPECT_NE(damage.find("damaged"), std::string::npos) << damage;
        } else {
            EXPECT_EQ(damage, "");
        }
        // Every earlier message is there, byte for byte; the new ones come after them.
        auto after = messageFiles();
        for (auto& [path, bytes] : before) {
            ASSERT_EQ(after.count(path), 1u) << path;
            EXPECT_EQ(after[path], bytes) << path;
        }
        EXPECT_EQ(after.size(), before.size() + 3);
        for (auto& id : ids) EXPECT_GT(id, highest);
        // The counter is whole again.
        std::string text = readBytes(counter);
        // Dropping the id's first character and reading the rest as a number removes leading
        // zeros. The counter thus holds the last number given out, in plain decimal with a line
        // break.
        EXPECT_EQ(text, std::to_string(std::stoull(ids.back().substr(1))) + "\n");
    }
}

TEST_F(PkoStore, DamagedNamingAndFolderFilesAreNamedAndKept) {
    const fs::path directory = fs::path(root_) / "directory.txt";
    const std::string good = readBytes(directory);
    struct Case {
        const char* name;
        std::string text;        // directory.txt
        bool damaged;
        const char* what;        // in the note
    };
    // The first literal is split after \x7f because E is a hex digit and would be read into the
    // escape. Its length of 8 is given since it ends in NULs. The first and last cases replace the
    // whole file, while the others add one line to a good one.
    const Case cases[] = {
        {"binary bytes", std::string("\x7f" "ELF\x02\x01\x00\x00", 8), true, "line 1"},
        {"a user without a name", good + "user\n", true, "'user' entry"},
        {"a line of prose", good + "some words here\n", true, "line"},
        {"a control byte", good + "user\tx@y@z\tA\x1b[2Jb\n", true, "control"},
        {"a later revision's line", good + "quota\tAnn@Sales@Acme\t100\n", false, ""},
        {"a CR before the line break", "user\tAnn@Sales@Acme\t\r\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(directory, c.text);
        std::vector<std::string> lines;
        Result r = adminListDirectory(lines);
        if (c.damaged) {
            EXPECT_EQ(r, kRootDamaged);
            EXPECT_TRUE(lines.empty());
            std::string damage = lastDamage();
            EXPECT_NE(damage.find(directory.string()), std::string::npos) << damage;
            EXPECT_NE(damage.find(c.what), std::string::npos) << damage;
            // Nothing that changes the directory writes over the damaged file.
            EXPECT_EQ(adminAddUser("Dave@Ops@Acme", ""), kRootDamaged);
            // The refused call must leave the damaged bytes as they were, so that they can still
            // be examined or repaired by hand.
            EXPECT_EQ(readBytes(directory), c.text);
        } else {
            EXPECT_EQ(r, kOk);
            EXPECT_EQ(lastDamage(), "");
        }
        // The checker that works on bytes in memory must reach the same verdict as the listing
        // that reads the file.
        EXPECT_EQ(checkDirectoryText(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), !c.damaged);
    }
    // A later revision's line survives a rewrite of the directory.
    writeBytes(directory, good + "quota\tAnn@Sales@Acme\t100\n");
    ASSERT_EQ(adminAddUser("Dave@Ops@Acme", ""), kOk);
    EXPECT_NE(readBytes(directory).find("quota\tAnn@Sales@Acme\t100\n"), std::string::npos);

    // A mailbox's folders file.
    writeBytes(directory, good);
    std::vector<std::string> lines;
    // The listing works before the damage is done, which ties the later refusal to the folders
    // file.
    ASSERT_EQ(adminShowMailbox(kBob, "", lines), kOk);
    fs::path folders;
    // The mailbox is found by the content of its "owner" file, so the test does not depend on how
    // mailbox directories are named.
    for (auto& box : fs::directory_iterator(fs::path(root_) / "mail"))
        if (readBytes(box.path() / "owner") == std::string(kBob) + "\n") folders = box.path() / "folders";
    ASSERT_FALSE(folders.empty());
    const std::string damagedFolders = "General\tGeneral\n\x01\x02\x03\xff\n";
    writeBytes(folders, damagedFolders);
    EXPECT_EQ(adminShowMailbox(kBob, "", lines), kRootDamaged);
    // The vector was also used for the successful listing, so a failed call has to leave it empty,
    // not holding old lines.
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(lastDamage().find(folders.string() + ": line 2"), std::string::npos) << lastDamage();
    EXPECT_EQ(readBytes(folders), damagedFolders);
    EXPECT_FALSE(checkFoldersText(reinterpret_cast<const uint8_t*>(damagedFolders.data()), damagedFolders.size()));
}

TEST_F(PkoStore, MessageFileReaderTakesAnyBytes) {
    auto ids = deliver("read me");
    std::string bytes;
    for (auto& [path, b] : messageFiles())
        if (fs::path(path).filename() == ids[0]) bytes = b;
    ASSERT_FALSE(bytes.empty());
    auto check = [](const std::string& b) {
        return checkMessageFile(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    };
    EXPECT_TRUE(check(bytes));
    EXPECT_FALSE(check(""));
    // One byte too few and one byte too many are both refused: the contents must account for the
    // file's exact size.
    EXPECT_FALSE(check(bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(check(bytes + "x"));
    // Read low byte first, the four bytes make 0x7FFFFFFF, the largest signed 32-bit value. A
    // reader that added it to an offset before checking could overflow, so the length has to be
    // compared with the bytes that remain.
    std::string huge = bytes;
    huge[6] = '\xff';            // the id's length: far past the end
    huge[7] = '\xff';
    huge[8] = '\xff';
    huge[9] = '\x7f';
    EXPECT_FALSE(check(huge));
    EXPECT_FALSE(checkMessageFile(nullptr, 0));
}

}  // namespace
