// The clipboard: text in the process and in the file $OMAIL_CLIPBOARD names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "win.h"

namespace {

// Takes the clipboard through open, empty, set, get and close, and checks which calls are refused
// out of that order. readBlock and block turn memory blocks into strings and back, so the tests
// can compare plain text. ClipFixture gives each of its tests a fresh folder and an empty
// clipboard, first without a file; the sharing test then names one through the environment.
std::string readBlock(win::HGLOBAL h) {
  const uint8_t* p = win::GlobalLock(h);
  if (!p) return "<unlockable>";
  std::string s(reinterpret_cast<const char*>(p));
  win::GlobalUnlock(h);
  return s;
}

win::HGLOBAL block(const char* text) {
  return win::ClipboardTextFromBytes(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

struct ClipFixture : ::testing::Test {
  std::string dir;
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/clipXXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the string's own buffer; dir is set only
    // once that worked.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ::unsetenv("OMAIL_CLIPBOARD");
    win::test::ResetClipboard();
  }
  void TearDown() override {
    win::test::ResetClipboard();
    // The failure switches outlast a test, so they are turned off here even when a test stopped
    // halfway.
    win::test::FailClipboardOpen(false);
    win::test::FailClipboardLock(false);
    ::unsetenv("OMAIL_CLIPBOARD");
    // The file goes first, because rmdir removes only an empty folder.
    std::remove((dir + "/clip.txt").c_str());
    ::rmdir(dir.c_str());
  }
};

TEST_F(ClipFixture, KeepsTextInTheProcess) {
  ASSERT_TRUE(win::OpenClipboard(1));
  // Refused even for the window that holds it open.
  EXPECT_FALSE(win::OpenClipboard(1));  // open once at a time
  EXPECT_EQ(win::GetClipboardData(win::CF_TEXT), 0);
  ASSERT_TRUE(win::EmptyClipboard());
  win::HGLOBAL h = block("one\r\ntwo");
  EXPECT_EQ(win::SetClipboardData(win::CF_TEXT, h), h);
  EXPECT_EQ(win::GetClipboardData(2), 0);  // text only
  ASSERT_TRUE(win::CloseClipboard());
  EXPECT_FALSE(win::CloseClipboard());
  EXPECT_EQ(win::GetClipboardData(win::CF_TEXT), 0);  // closed
  ASSERT_TRUE(win::OpenClipboard(1));
  EXPECT_EQ(readBlock(win::GetClipboardData(win::CF_TEXT)), "one\r\ntwo");
  EXPECT_TRUE(win::EmptyClipboard());
  EXPECT_EQ(win::GetClipboardData(win::CF_TEXT), 0);
  EXPECT_TRUE(win::CloseClipboard());
  EXPECT_FALSE(win::EmptyClipboard());
  EXPECT_EQ(win::SetClipboardData(win::CF_TEXT, 0), 0);
}

TEST_F(ClipFixture, SharesTextWithTheFile) {
  const std::string file = dir + "/clip.txt";
  ::setenv("OMAIL_CLIPBOARD", file.c_str(), 1);
  {
    std::ofstream out(file, std::ios::binary);
    // The length is given because a plain literal would stop at the zero: 9 bytes before it, the
    // zero and 4 after make 14.
    out << std::string("typed\r\nin\0rest", 14);
  }
  ASSERT_TRUE(win::OpenClipboard(1));
  EXPECT_EQ(readBlock(win::GetClipboardData(win::CF_TEXT)), "typed\r\nin");  // up to the zero
  ASSERT_TRUE(win::CloseClipboard());
  {  // an unchanged clipboard leaves the file alone
    std::ifstream in(file, std::ios::binary);
    // Still 14 bytes: had closing written back the text just read, 9 would be left.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).size(), 14u);
  }
  ASSERT_TRUE(win::OpenClipboard(1));
  win::EmptyClipboard();
  win::SetClipboardData(win::CF_TEXT, block("copied"));
  win::CloseClipboard();
  {
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "copied");
  }
  ASSERT_TRUE(win::OpenClipboard(1));
  win::EmptyClipboard();
  // Closing after EmptyClipboard alone empties the file too.
  win::CloseClipboard();
  {
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
  }
}

TEST_F(ClipFixture, SeamsFailOpenAndLock) {
  win::test::FailClipboardOpen(true);
  EXPECT_FALSE(win::OpenClipboard(1));
  win::test::FailClipboardOpen(false);
  ASSERT_TRUE(win::OpenClipboard(1));
  win::EmptyClipboard();
  win::SetClipboardData(win::CF_TEXT, block("x"));
  win::test::FailClipboardLock(true);
  EXPECT_EQ(win::GlobalLock(win::GetClipboardData(win::CF_TEXT)), nullptr);
  win::test::FailClipboardLock(false);
  // A failed lock leaves the block intact, so the same text can be read afterwards.
  EXPECT_EQ(readBlock(win::GetClipboardData(win::CF_TEXT)), "x");
  win::CloseClipboard();
}

TEST(WinVersion, IsThreeTen) {
  const uint32_t v = win::GetVersion();
  // The major version is in the lowest byte, the minor one in the next: a low word of 0x0A03 is
  // 3.10.
  EXPECT_EQ(v & 0xFF, 3u);
  EXPECT_EQ((v >> 8) & 0xFF, 10u);
}

}  // namespace
