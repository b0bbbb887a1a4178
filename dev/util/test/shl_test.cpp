// Alerts: texts, captions, styles and answers of the message boxes.
#include <gtest/gtest.h>

#include "log.h"
#include "win.h"

namespace {

// Runs the alert functions against a recorder that takes the place of real message boxes. A test
// queues the answers it needs, calls the alerts, then reads text, caption and style back in call
// order. SetUp and TearDown start and stop the recording around each test.
class ShlTest : public ::testing::Test {
 protected:
  void SetUp() override { win::test::RecordBoxes({}); }
  void TearDown() override { win::test::StopRecording(); }
};

TEST_F(ShlTest, ErrorBoxShowsStatusAndSubCode) {
  struct Case {
    int32_t subCode;
    StatusCode status;
    const char* text;
  };
  const Case cases[] = {
      {0, 22, "shlError: called with status 22\n"},
      {5, 1300, "shlError: called with status 1300 sub code 5\n"},
      {0x10007, 3, "shlError: called with status 3 sub code 7\n"},  // low 16 bits
  };
  for (const Case& c : cases) {
    win::test::RecordBoxes({});
    shlSetSubCode(c.subCode);
    EXPECT_EQ(shlError(c.status), 0);
    ASSERT_EQ(win::test::RecordedBoxes().size(), 1u);
    const auto& b = win::test::RecordedBoxes()[0];
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.caption, "shlAlert");
    EXPECT_EQ(b.style, win::MB_OK | win::MB_ICONASTERISK);
    // The alert uses the sub code up, so a later error without one can't show a stale number.
    EXPECT_EQ(shlSubCode(), 0);
  }
}

TEST_F(ShlTest, MessageBoxKinds) {
  const PStrByte text[] = {5, 'H', 'e', 'l', 'l', 'o'};
  const PStrByte caption[] = {3, 'C', 'a', 'p'};
  // Answers are handed out in call order: Cancel makes the first call false, OK the second true,
  // and the last two calls find none left.
  win::test::RecordBoxes({win::IDCANCEL, win::IDOK});
  EXPECT_FALSE(shlConfirmOkCancel(text, caption));
  EXPECT_TRUE(shlConfirmOkCancel(text, caption));
  EXPECT_EQ(shlAlertOk(nullptr, caption), win::IDOK);  // out of answers: OK, the only button
  shlAlert(text);
  const auto& boxes = win::test::RecordedBoxes();
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].text, "Hello");
  EXPECT_EQ(boxes[0].caption, "Cap");
  EXPECT_EQ(boxes[0].style, win::MB_TASKMODAL | win::MB_ICONHAND | win::MB_OKCANCEL);
  EXPECT_EQ(boxes[2].text, "");
  EXPECT_EQ(boxes[2].style, win::MB_TASKMODAL | win::MB_ICONHAND | win::MB_OK);
  EXPECT_EQ(boxes[3].caption, "shlAlert");
}

TEST_F(ShlTest, ResourceTextsAreEmptyWithoutResources) {
  // The length byte starts at 9, so reading 0 afterwards proves the call wrote an empty string.
  PStrByte s[256] = {9};
  intlGetString(5, s);
  EXPECT_EQ(s[0], 0);
  char t[8] = "x";
  shlGetListText(1, t, sizeof t);
  EXPECT_STREQ(t, "");
}

}  // namespace
