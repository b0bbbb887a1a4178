// The log writes its file through the file manager once the manager is up.

#include "fil_test_util.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\fil\\test\\fil_log_test.cpp";

TEST_F(FilDrive, TheLogFileGoesThroughTheFileManager) {
    ASSERT_EQ(filInit(), 0);
    ASSERT_EQ(logSetPath("T:\\OMAIL.LOG"), 0);
    logSetEnabled(true);
    logAt(kSrc, __LINE__)(1, "Title", "a line with %s", "text");
    EXPECT_EQ(filOpenCount(), 1);  // the log's own file, in our table
    ASSERT_EQ(logClose(), 0);
    EXPECT_EQ(filOpenCount(), 0);
    std::string text = get("OMAIL.LOG");
    EXPECT_NE(text.find("a line with text"), std::string::npos);
    EXPECT_NE(text.find("fil_log_test"), std::string::npos);
    // A failure the file manager logs reaches the same file.
    ASSERT_EQ(logSetPath("T:\\OMAIL.LOG"), 0);
    FileNumber bad = 0x1234;
    EXPECT_EQ(filTruncate(&bad), kFilBadNumber);
    ASSERT_EQ(logClose(), 0);
    EXPECT_NE(get("OMAIL.LOG").find("File number 1234h is invalid"), std::string::npos);
}

}  // namespace
