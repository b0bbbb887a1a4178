// Parse-file-name into a file control block, and the disk transfer area.

#include <cstring>
#include <string>

#include "dos_test_util.h"

namespace {

TEST_F(DosDrive, ParseFileNameFillsDriveNameAndExtension) {
    struct Case {
        const char* text;
        uint8_t control;
        uint8_t answer;
        uint8_t drive;
        const char* field;  // the 11 name and extension bytes
        const char* rest;   // what is left unparsed
    };
    const Case cases[] = {
        {"t:note.txt", 0, 0, 20, "NOTE    TXT", ""},
        {"  readme", 0, 0, 0, "README     ", ""},
        {"LONGFILENAME.TEXT rest", 0, 0, 0, "LONGFILETEX", " rest"},  // extra characters dropped
        {"*.c", 0, 1, 0, "????????C  ", ""},
        {"a?b.*", 0, 1, 0, "A?B     ???", ""},
        {"q:x.y", 0, 0xFF, 17, "X       Y  ", ""},  // drive Q is not mapped
        {";,x", 0x01, 0, 0, "X          ", ""},   // separators skipped only with bit 0
        {";,x", 0, 0, 0, "           ", ";,x"},
        {"dir\\file", 0, 0, 0, "DIR        ", "\\file"},
        {"", 0x0E, 0, 7, "KEEPNAMEEXT", ""},  // nothing given: bits 1-3 keep all three
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t fcb[dos::kFcbSize] = {};
        fcb[0] = 7;
        std::memcpy(fcb + 1, "KEEPNAMEEXT", 11);
        std::memset(fcb + 12, 0xAA, dos::kFcbSize - 12);
        const char* end = nullptr;
        EXPECT_EQ(dos::parseFileName(c.text, c.control, fcb, &end), c.answer);
        EXPECT_EQ(fcb[0], c.drive);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fcb + 1), 11), c.field);
        EXPECT_STREQ(end, c.rest);
        for (size_t i = 12; i < dos::kFcbSize; ++i) EXPECT_EQ(fcb[i], 0xAA) << i;  // past the name: untouched
    }
}

TEST_F(DosDrive, DiskTransferAreaIsSetAndRestored) {
    void* own = dos::getDta();
    ASSERT_NE(own, nullptr);
    uint8_t area[128];
    dos::setDta(area);
    EXPECT_EQ(dos::getDta(), area);
    dos::setDta(nullptr);
    EXPECT_EQ(dos::getDta(), own);
}

}  // namespace
