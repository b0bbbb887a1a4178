// Error texts: local texts, replaced rows, the string table, the service's
// answers and the limits of the caller's buffer.

#include <cstring>
#include <string>

#include "pkox_test_util.h"

namespace {

using pkoxtest::Network;
using pkoxtest::vec;

// Asks for the text of a status and checks which source supplies it: the built-in rows, texts set
// through a callback, the string table or the reply of a service. answer() installs the service's
// reply and counts the requests, and text() makes the call with a guarded buffer. Texts set with
// PKOSETERRORTEXTX stay in the library for later calls, so a test replaces the rows first and
// reads them afterwards.
const uint8_t kAddress[16] = {1, 0, 0x51, 0x04, 0x07, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0};

class ErrorText : public Network {
protected:
    // The peer gives the same replies to each request and counts it in asked_. It holds a pointer
    // to the fixture, so it must not be called once the test object is gone.
    void answer(std::vector<std::string> replies) {
        pko::setTransportPeerForTest([this, replies](const pko::ServiceAddress&, std::string_view) {
            ++asked_;
            return replies;
        });
    }
    // The buffer is eight bytes larger than the export may use and filled with '#', so a write
    // past the limit changes the first guard byte. strnlen keeps the read inside the limit even if
    // the terminator is missing.
    std::string text(uint16_t status, uint16_t* result = nullptr) {
        char buf[PKOX_ERROR_TEXT_SIZE + 8];
        std::memset(buf, '#', sizeof buf);
        uint16_t r = PKOGETERRORTEXTX(kAddress, status, buf);
        if (result) *result = r;
        EXPECT_EQ(buf[PKOX_ERROR_TEXT_SIZE], '#') << "wrote past the buffer";
        return std::string(buf, strnlen(buf, PKOX_ERROR_TEXT_SIZE));
    }
    int asked_ = 0;
};

// Callbacks: each sets the texts of a table of ids, or fails on one.
const char* gReplace[8] = {};
// Row ids start at 2030, so 0 matches none and means that no row fails.
uint16_t gFailOn = 0;
// Ids 2030 to 2037 select entries 0 to 7, so 2033 reads entry 3. The failing id returns before
// *out is written.
uint16_t tableCallback(uint16_t id, const char** out) {
    if (id == gFailOn) return 77;
    *out = gReplace[id - 2030];
    return 0;
}

TEST_F(ErrorText, LocalTextsNeedNoService) {
    // The waiting reply would give "Disk is full", so a request sent by mistake would show in the
    // text as well as in the count.
    answer({vec("reply_text")});
    struct Case { uint16_t status; const char* text; };
    const Case cases[] = {
        {0, "No error"},
        {300, "System error 300, see your Administrator"},
        {102, "Software version unavailable"},
        {155, "Service is not responding"},
        {163, "Service is not responding"},
        {157, "Service is not available"},
        {100, "System error 100, see your Administrator"},
        {499, "System error 499, see your Administrator"},
    };
    for (const Case& c : cases) {
        uint16_t r = 99;
        EXPECT_EQ(text(c.status, &r), c.text);
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(asked_, 0);
    pko::resetCallCounts();
    text(0);
    EXPECT_EQ(pko::callCount("PkoGetErrorTextTag"), 0u);   // status 0 asks nothing at all
}

// Only row 2031 gets a new text. Status 6000 shows it behind its own number because the 5029 abort
// leads to that row, while status 0 still shows the built-in text of row 2030.
TEST_F(ErrorText, ReplacingRowsKeepsWhatTheCallbackLeavesNull) {
    for (auto& t : gReplace) t = nullptr;
    gReplace[1] = "Kein Wort";
    gFailOn = 0;
    uint16_t failing = 5;
    EXPECT_EQ(PKOSETERRORTEXTX(tableCallback, &failing), 0);
    EXPECT_EQ(failing, 0);
    answer({vec("reply_abort5029")});
    EXPECT_EQ(text(6000), "6000: Kein Wort");
    EXPECT_EQ(text(0), "No error");
    EXPECT_EQ(PKOSETERRORTEXTX(nullptr, &failing), PKOX_E_NO_CALLBACK);
}

// Rows are replaced in order and not rolled back. Rows 2030 to 2032 are already changed when 2033
// returns 77, and the later rows keep their built-in texts, so status 300 does not show "six 300".
TEST_F(ErrorText, AFailingCallbackStopsAtItsRow) {
    const char* texts[8] = {"zero", "one", "two", "three", "four", "five", "six %d", "seven"};
    for (int i = 0; i < 8; ++i) gReplace[i] = texts[i];
    gFailOn = 2033;
    uint16_t failing = 0;
    EXPECT_EQ(PKOSETERRORTEXTX(tableCallback, &failing), 77);
    EXPECT_EQ(failing, 2033);
    answer({vec("reply_abort5001")});
    struct Case { uint16_t status; const char* text; };
    const Case cases[] = {
        {0, "zero"}, {2031, "one"}, {2032, "two"}, {2033, "Service is not responding"},
        {155, "Service is not responding"}, {300, "System error 300, see your Administrator"},
        {4000, "4000: two"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.status), c.text) << c.status;
}

// The result and the text are separate: without a service, 6000 returns 157 and still gets a
// usable text, while 2037 has a row of its own and returns 0. When the service does answer, its
// text wins over the row, as "Disk is full" does for 2034.
TEST_F(ErrorText, FailuresOfTheServiceFallBackToTheTable) {
    struct Case { std::vector<std::string> replies; uint16_t status; uint16_t result; const char* text; };
    const Case cases[] = {
        {{}, 6000, 157, "System error 6000, see your Administrator"},
        {{}, 2037, 0, "Server down"},
        {{vec("reply_reject2")}, 2034, 0, "Service is not available"},
        {{vec("reply_abort5001")}, 6000, 0, "6000: BAD ERROR CODE"},
        {{vec("reply_text")}, 2034, 0, "Disk is full"},
    };
    for (const Case& c : cases) {
        if (c.replies.empty()) pko::setTransportPeerForTest(nullptr);   // no service: 157
        else answer(c.replies);
        uint16_t r = 99;
        EXPECT_EQ(text(c.status, &r), c.text) << c.status;
        EXPECT_EQ(r, c.result) << c.status;
    }
}

TEST_F(ErrorText, AFailingClientLeavesTheBufferAlone) {
    // The injected fault makes the inner call fail with 1234, which the export must return as it
    // is, without touching the buffer.
    ASSERT_EQ(pko::adminAddFault("fail PkoGetErrorTextTag 1234"), 0);
    char buf[PKOX_ERROR_TEXT_SIZE] = "untouched";
    EXPECT_EQ(PKOGETERRORTEXTX(kAddress, 300, buf), 1234);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(PKOGETERRORTEXTX(kAddress, 5, nullptr), PKOX_E_NAME_NULL);
}

TEST_F(ErrorText, ReplacedTextsAreCutAndTheFormatTakesOnlyTheStatus) {
    std::string longText(200, 'L');
    for (auto& t : gReplace) t = nullptr;
    gReplace[2] = longText.c_str();                       // 2032
    gReplace[6] = "%s%n [%d] %d %x 100%";                 // 2036
    gFailOn = 0;
    uint16_t failing;
    ASSERT_EQ(PKOSETERRORTEXTX(tableCallback, &failing), 0);
    // Only the first %d is replaced by the status. The other percent signs are copied as plain
    // characters, so a replaced text cannot make the formatter read arguments that were not
    // passed.
    EXPECT_EQ(text(300), "%s%n [300] %d %x 100%");
    answer({vec("reply_abort5001")});
    std::string cut = text(65000);
    EXPECT_EQ(cut.size(), 127u);
    // The prefix "65000: " takes 7 of the 127 characters, which leaves 120 for the text.
    EXPECT_EQ(cut, "65000: " + std::string(120, 'L'));
    EXPECT_EQ(text(2032), std::string(127, 'L'));

    // A 127-character format with the status in it is cut at 127 too.
    std::string longFormat = std::string(125, 'F') + "%d";
    gReplace[2] = nullptr;
    gReplace[6] = longFormat.c_str();
    ASSERT_EQ(PKOSETERRORTEXTX(tableCallback, &failing), 0);
    // The format has 125 letters and %d. With 300 filled in it would be 128 characters long, so
    // the last digit is lost and "30" remains.
    EXPECT_EQ(text(300), std::string(125, 'F') + "30");
}

TEST_F(ErrorText, TheStringTableReplacesTheTextsOnFirstUse) {
    const char* p = nullptr;
    EXPECT_EQ(etxLoadStringCallback(2035, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "Software version unavailable");
    // An id without a string is not an error: the callback returns 0 and sets the pointer to null,
    // which tells the caller to keep the row's text.
    EXPECT_EQ(etxLoadStringCallback(2029, &p), 0);
    EXPECT_EQ(p, nullptr);
    etxRemoveStringForTest(2035);
    EXPECT_EQ(etxLoadStringCallback(2035, &p), 0);
    EXPECT_EQ(p, nullptr);
    // Without its string the row keeps its built-in text.
    EXPECT_EQ(text(102), "Software version unavailable");
    EXPECT_EQ(text(0), "No error");
}

TEST_F(ErrorText, NamesAreConvertedByTheirGroupsEntry) {
    // Rows are groups 1 to 5 and columns are modes 0 to 4; null means that the name is left
    // unconverted. Group 2 in mode 3, for example, is expected to use 200.
    const char* expected[5][5] = {
        {"196", "196", "196", "199", nullptr},
        {"196", nullptr, nullptr, "200", nullptr},
        {"196", "198", "198", nullptr, nullptr},
        {"196", nullptr, nullptr, "198", nullptr},
        {"199", "200", "200", nullptr, nullptr},
    };
    for (int g = 1; g <= 5; ++g)
        for (uint16_t m = 0; m <= 5; ++m) {
            pko::resetCallCounts();
            char name[] = "Ann@Sales@Net";
            pkoxConvertName(g, m, name);
            std::string which;
            // The names of all converters that ran are joined, so a second one would give
            // "196198", say, and match no entry.
            for (const char* o : {"196", "198", "199", "200"})
                if (pko::callCount(std::string("PkoConvertText") + o)) which += o;
            const char* want = m <= 4 ? expected[g - 1][m] : nullptr;
            EXPECT_EQ(which, want ? want : "") << g << "/" << m;
        }
}

}  // namespace
