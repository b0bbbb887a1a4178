// The Windows stand-in: global memory over selectors, the tick count and
// the message-box backends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "win.h"

namespace {

TEST(WinMemory, SelectorsNameBlocks) {
  size_t before = win::test::LiveBlocks();
  win::HGLOBAL h = win::GlobalAlloc(win::GMEM_MOVEABLE, 100);
  ASSERT_NE(h, 0);
  uint8_t* p = win::GlobalLock(h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(win::GlobalSize(h), 100u);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  uint16_t sel = 0;
  uint32_t off = 0;
  // An address inside a block, not just its start, leads back to the block: p + 40 gives the
  // handle as selector and 40 as offset.
  ASSERT_TRUE(win::AddressToSelector(p + 40, &sel, &off));
  EXPECT_EQ(sel, h);
  EXPECT_EQ(off, 40u);
  EXPECT_EQ(win::SelectorToAddress(sel, 40), p + 40);
  // An offset equal to the size still maps, to the end address, so 101 is the first one refused
  // for 100 bytes.
  EXPECT_EQ(win::SelectorToAddress(sel, 101), nullptr);
  // The selector sits in the high word and the handle in the low word; here both are the same
  // number.
  EXPECT_EQ(win::GlobalHandle(sel), (static_cast<uint32_t>(sel) << 16) | h);
  // A resize keeps handle and content; the bytes may move.
  ASSERT_EQ(win::GlobalReAlloc(h, 50000, win::GMEM_MOVEABLE), h);
  uint8_t* q = win::GlobalLock(h);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], i);
  EXPECT_EQ(win::GlobalSize(h), 50000u);
  EXPECT_EQ(win::test::LiveBlocks(), before + 1);
  // Zero means success and the handle itself means failure, so the second free of the same handle
  // returns h.
  EXPECT_EQ(win::GlobalFree(h), 0);
  EXPECT_EQ(win::GlobalFree(h), h);  // not a block any more
  EXPECT_EQ(win::GlobalHandle(sel), 0u);
  EXPECT_EQ(win::GlobalLock(h), nullptr);
  EXPECT_EQ(win::test::LiveBlocks(), before);
  uint8_t local = 0;
  EXPECT_FALSE(win::AddressToSelector(&local, &sel, &off));
}

TEST(WinMemory, InjectedFailures) {
  win::test::FailNextAllocations(2);
  EXPECT_EQ(win::GlobalAlloc(win::GMEM_MOVEABLE, 10), 0);
  EXPECT_EQ(win::GlobalAlloc(win::GMEM_MOVEABLE, 10), 0);
  win::HGLOBAL h = win::GlobalAlloc(win::GMEM_MOVEABLE | win::GMEM_ZEROINIT, 10);
  ASSERT_NE(h, 0);
  uint8_t* p = win::GlobalLock(h);
  p[3] = 7;
  win::test::FailNextAllocations(1);
  // A failed resize returns 0 but leaves the old block valid under h, which therefore still has to
  // be freed below.
  EXPECT_EQ(win::GlobalReAlloc(h, 20, win::GMEM_MOVEABLE), 0);
  EXPECT_EQ(win::GlobalLock(h)[3], 7);  // unchanged
  EXPECT_EQ(win::GlobalSize(h), 10u);
  EXPECT_EQ(win::GlobalAlloc(win::GMEM_MOVEABLE, 0x7FFFFFFF), 0);  // too large
  win::GlobalFree(h);
}

uint32_t gNow = 0;
TEST(WinTick, InjectedClockWraps) {
  win::test::SetClock([] { return gNow; });
  gNow = 0xFFFFFFF0u;
  uint32_t a = win::GetTickCount();
  // 0xFFFFFFF0 + 0x20 wraps to 0x10, and the unsigned difference 0x10 - 0xFFFFFFF0 is again 0x20.
  gNow += 0x20;  // wraps
  uint32_t b = win::GetTickCount();
  EXPECT_EQ(b - a, 0x20u);
  win::test::SetClock(nullptr);
}

TEST(WinBox, RecordingAnswersFromTheTable) {
  win::test::RecordBoxes({win::IDNO});
  EXPECT_EQ(win::MessageBox(0, "Delete?", "Q", win::MB_YESNO), win::IDNO);
  EXPECT_EQ(win::MessageBox(0, "Again?", "Q", win::MB_YESNOCANCEL), win::IDCANCEL);  // table ran out
  ASSERT_EQ(win::test::RecordedBoxes().size(), 2u);
  EXPECT_EQ(win::test::RecordedBoxes()[0].text, "Delete?");
  EXPECT_EQ(win::test::RecordedBoxes()[1].answer, win::IDCANCEL);
  win::test::StopRecording();
}

std::vector<std::string> gNotices;

TEST(WinBox, ScriptedAnswersAndTheQuietDefault) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/winboxXXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp overwrites the X characters in place, hence the writable, NUL-terminated copy of the
  // template.
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  std::string path = std::string(buf.data()) + "/answers";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("yes\n\n  Retry \nOK\n", f);
  std::fclose(f);
  setenv("OMAIL_ANSWERS", path.c_str(), 1);
  win::SetBoxNotice([](const char* n) { gNotices.push_back(n); });
  win::test::ForceScripted(true);
  struct Case {
    uint16_t style;
    int16_t answer;
  };
  // Each box uses up one answer, even one that does not fit: "OK" is spent on the Yes/No box, so
  // the OK/Cancel box after it finds none left.
  const Case cases[] = {
      {win::MB_YESNO, win::IDYES},               // "yes"
      {win::MB_RETRYCANCEL, win::IDRETRY},       // "Retry"
      {win::MB_YESNO, win::IDNO},                // "OK" is no button of it
      {win::MB_OKCANCEL, win::IDCANCEL},         // no answers left
      {win::MB_YESNO, win::IDNO},
      {win::MB_OK, win::IDOK},
      {win::MB_ABORTRETRYIGNORE, win::IDABORT},
  };
  for (const Case& c : cases) EXPECT_EQ(win::MessageBox(0, "text", "Box", c.style), c.answer);
  ASSERT_EQ(gNotices.size(), 7u);
  EXPECT_EQ(gNotices[3], "MessageBox \"Box\": no scripted answer, answered Cancel");
  win::test::ForceScripted(false);
  win::SetBoxNotice(nullptr);
  unsetenv("OMAIL_ANSWERS");
  std::remove(path.c_str());
  rmdir(buf.data());
}

TEST(WinModule, FileName) {
  char out[8];
  win::test::SetModuleFileName("/x/RIZADAD");
  // Eight bytes hold seven characters and the NUL; the returned length leaves the NUL out.
  EXPECT_EQ(win::GetModuleFileName(0, out, sizeof out), 7);  // cut to the buffer
  EXPECT_STREQ(out, "/x/RIZA");
  win::test::SetModuleFileName("");
  char full[512];
  EXPECT_GT(win::GetModuleFileName(0, full, sizeof full), 0);
}

}  // namespace
