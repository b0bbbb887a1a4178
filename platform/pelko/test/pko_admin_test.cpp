// pelkonet's mailbox tools as the demo and its tests use them: delivery with
// attachments, a new folder, filing a message, and the stable dump.
#include "pko_fixture.h"

#include <algorithm>

namespace {

using namespace pko;

// Builds mailboxes with the admin calls and checks them by two routes: the session mail calls a
// client would use, and the text lines of a mailbox dump. Tests that deliver mail collect the new
// message ids and hand them to the later calls, so a delivery has to succeed before anything else
// in its test makes sense. Refusals are kept in tables of a call's result beside the wanted one,
// with a phrase that names the failing row. The dump serves as the witness for what is stored,
// both that refused calls left nothing and that a changed message looks different.
class PkoAdmin : public PkoRoot {
protected:
    // A failed dump is recorded but does not stop the test, since the fatal ASSERT forms cannot be
    // used in a function that returns a value. The caller then works on whatever lines came back.
    std::vector<std::string> dump(const char* user) {
        std::vector<std::string> lines;
        EXPECT_EQ(adminDumpMailbox(user, lines), kOk);
        return lines;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
    }
};

// The attachments arrive as file parts 1 onward under their names, whole,
// as another client files them, readable through the mail calls.
TEST_F(PkoAdmin, DeliveredAttachmentsAreFileParts) {
    std::string big(5000, '\0');
    // Seven is odd, so the pattern runs through all 256 byte values, zero among them, before it
    // repeats. Code that took the contents for text would cut them short. At 5000 bytes the file
    // also needs more than one 1024-byte read below.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    std::vector<std::string> ids;
    ASSERT_EQ(adminDeliver(kBob, {kAnn}, {}, "Figures", "see attached", &ids,
                           {{"BUDGET.XLS", big}, {"EMPTY.TXT", ""}}),
              kOk);
    ASSERT_EQ(ids.size(), 1u);
    uint16_t s = start(kAnn);
    std::vector<BodyPartInfo> parts;
    uint16_t count = 0;
    ASSERT_EQ(PkoGetMailBodyPartList(s, ids[0], parts, count), kOk);
    // The message text counts as part 0, so two attachments make three parts and c.part can index
    // the list directly.
    ASSERT_EQ(count, 3);
    struct Case { int part; const char* name; const std::string* bytes; };
    const Case cases[] = {{1, "BUDGET.XLS", &big}, {2, "EMPTY.TXT", nullptr}};
    for (const Case& c : cases) {
        const BodyPartInfo& p = parts[c.part];
        EXPECT_EQ(p[0], 1) << c.name;
        EXPECT_EQ(p[1], c.part) << c.name;
        // The type is a 16-bit number, low byte first, here the character '0'. The name starts at
        // byte 6, and byte 134 lies 128 bytes after that start.
        EXPECT_EQ(p[2] | (p[3] << 8), '0') << c.name;
        EXPECT_STREQ(reinterpret_cast<const char*>(p.data() + 6), c.name);
        EXPECT_EQ(p[134], 0) << c.name;
        uint32_t size = 0;
        ASSERT_EQ(PkoGetMailBodyPartSize(s, kAnn, "General", ids[0], uint16_t(c.part), size), kOk);
        const std::string want = c.bytes ? *c.bytes : std::string();
        EXPECT_EQ(size, want.size()) << c.name;
        std::string got;
        // For EMPTY.TXT the size is 0 and the loop body never runs. The break on n == 0 keeps a
        // part that yields fewer bytes than its stated size from looping for ever; the comparison
        // after the loop then reports it.
        for (uint16_t chunk = 0; got.size() < size; ++chunk) {
            uint8_t buf[1024];
            uint16_t n = 0;
            ASSERT_EQ(PkoGetMailBodyPart(s, kAnn, "General", ids[0], uint16_t(c.part), buf, chunk, n), kOk);
            if (n == 0) break;
            got.append(reinterpret_cast<const char*>(buf), n);
        }
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST_F(PkoAdmin, RefusedDeliveriesFileNothing) {
    // Each of the eleven is acceptable by itself, so only their number can be the cause of the
    // refusal.
    const std::vector<AdminAttachment> eleven(11, AdminAttachment{"A.TXT", "x"});
    struct Case { std::vector<AdminAttachment> attachments; Result want; const char* what; };
    // The name with a NUL is built with its length, 3, because a plain literal would end at the
    // NUL and pass as the good name "A".
    const Case cases[] = {
        {{{"", "x"}}, kBadArgument, "an empty name"},
        {{{std::string(128, 'N'), "x"}}, kBadArgument, "a name of 128 characters"},
        {{{std::string("A\0B", 3), "x"}}, kBadArgument, "a name holding a NUL"},
        {eleven, kTooMany, "eleven attachments"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        EXPECT_EQ(adminDeliver(kBob, {kAnn}, {}, "s", "t", &ids, c.attachments), c.want) << c.what;
        EXPECT_TRUE(ids.empty()) << c.what;
    }
    // One dump after all the refusals is enough: a message left by any of them would still be in
    // Ann's mailbox.
    auto lines = dump(kAnn);
    EXPECT_FALSE(has(lines, "  message ")) << "a refused delivery filed a message";
}

// A new folder, a message filed into it (no longer new there), and the
// refusals of both.
TEST_F(PkoAdmin, FoldersAndFiling) {
    ASSERT_EQ(adminMakeFolder(kAnn, "Projects"), kOk);
    std::vector<std::string> ids;
    ASSERT_EQ(adminDeliver(kCarol, {kAnn}, {}, "Kickoff", "Monday", &ids), kOk);
    // The folder was made as "Projects" and is named here in small letters, so filing has to find
    // folders without regard to case.
    ASSERT_EQ(adminFileMessage(kAnn, ids[0], "projects"), kOk);
    std::vector<std::string> shown;
    ASSERT_EQ(adminShowMailbox(kAnn, "Projects", shown), kOk);
    // The first line is a heading, so one message makes two lines and shown[1] is the message.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[1].find("Kickoff"), std::string::npos);
    EXPECT_EQ(shown[1].find("new"), std::string::npos) << shown[1];

    struct Case { Result got; Result want; const char* what; };
    // The calls run in order while this table is being built, before the loop compares anything.
    // They lean on the state above: "PROJECTS" is refused only because "Projects" exists by now.
    const Case cases[] = {
        {adminMakeFolder(kAnn, "PROJECTS"), kFolderExists, "a folder of that name in other letters"},
        {adminMakeFolder(kAnn, ""), kBadArgument, "an empty folder name"},
        {adminMakeFolder(kAnn, "FourteenLetter"), kBadArgument, "a name longer than 13"},
        {adminMakeFolder(kAnn, "Tab\there"), kBadArgument, "a control character"},
        {adminMakeFolder("nobody@nowhere@none", "X"), kNcNotFound, "an unknown user"},
        {adminFileMessage(kAnn, ids[0], "Missing"), kNoFolder, "a folder that is not there"},
        {adminFileMessage(kAnn, "M99999999999", "General"), kNotFound, "a message that is not there"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The dump names every folder, message, field, recipient and part with its
// digest, and is the same however often it is made; a change of a stored
// byte shows in it.
TEST_F(PkoAdmin, DumpIsStableAndShowsChanges) {
    ASSERT_EQ(adminMakeFolder(kAnn, "Projects"), kOk);
    std::vector<std::string> ids;
    ASSERT_EQ(adminDeliver(kBob, {kAnn}, {kCarol}, "Photos", "text", &ids, {{"PHOTOS.ZIP", "abc"}}), kOk);
    const auto first = dump(kAnn);
    // An hour passes on the test clock between the two dumps, so a dump that printed the current
    // time would differ here.
    clock_ += 3600;
    EXPECT_EQ(dump(kAnn), first);
    EXPECT_EQ(first[0], std::string("mailbox ") + kAnn);
    // The subject is expected with \x00 at its end: the stored value includes its closing zero
    // byte, and the dump prints that as an escape.
    for (const char* text : {"folder \"General\"", "folder \"Projects\"", "field +8S0001[1] '8' \"Photos\\x00\"",
                             "to Ann@Sales@Acme", "cc Carol@Ops@Acme", "name \"PHOTOS.ZIP\"",
                             // 64-bit FNV-1a of "abc"
                             "part 1 bytes 3 digest e71fa2190541574b"})
        EXPECT_TRUE(has(first, text)) << text;
    ASSERT_EQ(adminSetMessageStatus(kAnn, ids[0], '2'), kOk);
    EXPECT_NE(dump(kAnn), first);
}

}  // namespace
