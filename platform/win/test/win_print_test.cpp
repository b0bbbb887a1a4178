// What printing needs of the stand-in: the key list of a WIN.INI section,
// the text-grid printer with its ports and driver set-up, and the modeless
// dialog with its message dispatch.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dosfs.h"
#include "win.h"
#include "winprofile.h"
#include "winuser.h"

namespace {

// Checks profile key lists, text printing, printer set-up and a modeless dialog, with the Windows
// directory and the printer port placed in a temporary directory. The fixture maps LPT1 to a file
// there, and a device context can be made only for a mapped port. Text is drawn on a grid of
// character cells and a page reaches the file when NEWFRAME ends it, so tests read the file after
// that. Printers, windows and the port mapping are shared by the process and are reset around each
// test.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Printing : public ::testing::Test {
 protected:
  std::string dir_;
  void SetUp() override {
    char tmpl[] = "/tmp/winprintXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    win::test::SetWindowsDirectory(dir_);
    // Only LPT1 gets a file; tests rely on LPT2 staying unmapped.
    const std::string devices = "LPT1=" + dir_ + "/lpt1.out";
    ASSERT_EQ(dos::configure("C=/", devices.c_str()), 0);
    win::test::ResetPrinters();
    win::test::ResetWindows();
  }
  // The port mapping is dropped before the directory is deleted, so nothing points into it
  // afterwards.
  void TearDown() override {
    win::test::ResetPrinters();
    win::test::ResetWindows();
    win::test::SetWindowsDirectory("");
    dos::configure("C=/", "");
    std::filesystem::remove_all(dir_);
  }
  void writeWinIni(const std::string& text) {
    std::ofstream(dir_ + "/WIN.INI", std::ios::binary) << text;
  }
};

TEST_F(Printing, KeyListOfASection) {
  writeWinIni("[devices]\nText=TEXTPRN,LPT1:\nWide Printer=TEXTPRN,LPT2:\ntext=again\n[ports]\nLPT1:=\n");
  // A null key asks for the names of the section's keys, each ended by a NUL, with one more NUL
  // after the last. The answer leaves out that last one: 4 + 1 + 12 + 1 = 18 of 19 bytes. The
  // second "text" repeats a key in other case and is not listed. With size 12 the cut falls after
  // 10 bytes, "Text", NUL and "Wide ".
  struct Case {
    int16_t size;
    int16_t answer;
    std::string bytes;
  } cases[] = {
      {64, 18, std::string("Text\0Wide Printer\0\0", 19)},
      {20, 18, std::string("Text\0Wide Printer\0\0", 19)},
      {12, 10, std::string("Text\0Wide \0\0", 12)},  // cut: size - 2, ended by two NULs
      {2, 0, std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char out[80];
    // Filled with a visible letter, so the NULs compared below must have been written by the call.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(win::GetProfileString("devices", nullptr, "", out, c.size), c.answer);
    EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes);
  }
  char out[16];
  EXPECT_EQ(win::GetProfileString("nothing", nullptr, "", out, sizeof out), 0);
  EXPECT_EQ(out[0], 0);
  // A key still gives its value.
  EXPECT_EQ(win::GetProfileString("devices", "wide printer", "", out, sizeof out), 13);
  // The key was asked for in lower case, so keys match without regard to case; the 13 is the
  // length without the NUL.
  EXPECT_STREQ(out, "TEXTPRN,LPT2:");
}

TEST_F(Printing, PagesGoToThePortsFile) {
  win::test::RecordPrinter();
  win::HDC dc = win::CreateDC("TEXTPRN", "Text", "LPT1:", nullptr);
  ASSERT_NE(dc, win::HDC{});
  win::TEXTMETRIC m;
  ASSERT_TRUE(win::GetTextMetrics(dc, &m));
  EXPECT_EQ(m.tmMaxCharWidth, 8);
  // A cell is 8 wide and 16 high, so a position divided by these gives column and row: (56, 16) is
  // column 7, row 1.
  EXPECT_EQ(m.tmHeight + m.tmExternalLeading, 16);
  EXPECT_EQ(win::Escape(dc, win::STARTDOC, 4, "Mail", nullptr), 1);
  EXPECT_TRUE(win::TextOut(dc, 8, 16, "Hello  ", 7));
  EXPECT_TRUE(win::TextOut(dc, 56, 16, "world", 5));  // column 7, over the blanks
  EXPECT_TRUE(win::TextOut(dc, 16, 48, "third", 5));
  EXPECT_EQ(win::Escape(dc, win::NEWFRAME, 0, nullptr, nullptr), 1);
  EXPECT_TRUE(win::TextOut(dc, 0, 0, "top left", 8));
  EXPECT_EQ(win::Escape(dc, win::NEWFRAME, 0, nullptr, nullptr), 1);
  EXPECT_EQ(win::Escape(dc, win::ENDDOC, 0, nullptr, nullptr), 1);
  EXPECT_TRUE(win::DeleteDC(dc));
  EXPECT_FALSE(win::DeleteDC(dc));
  // "Hello" was drawn at column 1, row 1, yet no blank column or row comes before it. "third", at
  // column 2 and row 3, comes out one space in and after one empty line. Lines end in CR LF,
  // trailing blanks are gone, and a form feed closes each page.
  EXPECT_EQ(readAll(dir_ + "/lpt1.out"), "Hello world\r\n\r\n third\r\n\ftop left\r\n\f");
  const auto& calls = win::test::PrinterCalls();
  // STARTDOC, three texts, NEWFRAME, one text, NEWFRAME and ENDDOC make 8; creating and deleting
  // the context are not recorded.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].escape, win::STARTDOC);
  EXPECT_EQ(calls[0].text, "Mail");
  EXPECT_EQ(calls[1].text, "Hello  ");
  EXPECT_EQ(calls[4].escape, win::NEWFRAME);
}

// Driver names match in either case and with or without ".drv", and a port may lack its colon. The
// port must be a mapped device: the name of the file behind it is refused.
TEST_F(Printing, DeviceContextsOnlyForKnownDriversAndMappedPorts) {
  struct Case {
    const char* driver;
    const char* port;
    bool made;
  } cases[] = {
      {"TEXTPRN", "LPT1:", true}, {"textprn.drv", "lpt1", true}, {"TEXTPRN", "LPT2:", false},
      {"TEXTPRN", "FILE:", false}, {"TEXTPRN", "lpt1.out", false}, {"OTHER", "LPT1:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " " + c.port);
    win::HDC dc = win::CreateDC(c.driver, "Text", c.port, nullptr);
    EXPECT_EQ(dc != win::HDC{}, c.made);
    win::DeleteDC(dc);
  }
  // The same driver name failed in the table above; registering it is what makes the difference.
  win::test::AddPrinterDriver("OTHER.DRV");
  win::HDC dc = win::CreateDC("OTHER", "Text", "LPT1:", nullptr);
  EXPECT_NE(dc, win::HDC{});
  win::DeleteDC(dc);
  // One failure is ordered and used up by the next call, so the call after it succeeds.
  win::test::FailNextCreateDC(1);
  EXPECT_EQ(win::CreateDC("TEXTPRN", "Text", "LPT1:", nullptr), win::HDC{});
  dc = win::CreateDC("TEXTPRN", "Text", "LPT1:", nullptr);
  EXPECT_NE(dc, win::HDC{});
  win::DeleteDC(dc);
}

int gAborts = 0;
int16_t gAbortError = 0;
// True lets the page go on and false cancels it, so a page is dropped as soon as the spooler
// reports an error.
bool abortNo(win::HDC, int16_t error) {
  ++gAborts;
  gAbortError = error;
  return error == 0;
}

TEST_F(Printing, TheAbortProcedureMayCancelAPage) {
  win::HDC dc = win::CreateDC("TEXTPRN", "Text", "LPT1:", nullptr);
  ASSERT_NE(dc, win::HDC{});
  gAborts = 0;
  // The function itself travels in the data argument, with a count of 0.
  EXPECT_EQ(win::Escape(dc, win::SETABORTPROC, 0, reinterpret_cast<const void*>(abortNo), nullptr), 1);
  win::TextOut(dc, 8, 16, "kept", 4);
  EXPECT_EQ(win::Escape(dc, win::NEWFRAME, 0, nullptr, nullptr), 1);
  win::TextOut(dc, 8, 16, "dropped", 7);
  win::test::SetSpoolerError(win::SP_ERROR);
  // The first page passed with error 0 and was written. This one meets the error set above, the
  // procedure says no, and "dropped" never reaches the file. That makes two calls, one for each
  // page.
  EXPECT_EQ(win::Escape(dc, win::NEWFRAME, 0, nullptr, nullptr), win::SP_APPABORT);
  EXPECT_EQ(gAborts, 2);
  EXPECT_EQ(gAbortError, win::SP_ERROR);
  win::DeleteDC(dc);
  EXPECT_EQ(readAll(dir_ + "/lpt1.out"), "kept\r\n\f");
}

TEST_F(Printing, TheTextPrintersSetUp) {
  // With mode 0 nothing is filled in; the answer is the size a caller must provide.
  EXPECT_EQ(win::TextPrinterExtDeviceMode(0, 0, nullptr, "Text", "LPT1:", nullptr, nullptr, 0),
            int16_t(win::kTextPrinterModeSize));
  // Input and output start with different bytes, so it shows which parts are copied from the
  // input.
  std::vector<uint8_t> in(win::kTextPrinterModeSize, 0x5A), out(win::kTextPrinterModeSize, 0);
  EXPECT_EQ(win::TextPrinterExtDeviceMode(0, 0, out.data(), "Text", "LPT1:", in.data(), nullptr,
                                          win::DM_COPY | win::DM_MODIFY | win::DM_PROMPT),
            win::IDOK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), "Text");
  // The device name takes the first 32 bytes, padded with zeros; from byte 32 on the input is
  // carried over.
  EXPECT_EQ(out[31], 0);
  EXPECT_EQ(out[32], 0x5A);
  EXPECT_EQ(out.back(), 0x5A);
  EXPECT_EQ(win::TextPrinterExtDeviceMode(0, 0, out.data(), "Other", "LPT1:", nullptr, nullptr, win::DM_COPY),
            win::IDOK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), "Other");
  // Without input the rest is cleared, so the 0x5A left by the previous call must be gone.
  EXPECT_EQ(out.back(), 0);
  const uint8_t env[3] = {1, 2, 3};
  EXPECT_EQ(win::SetEnvironment("LPT1:", env, 3), 3);
  uint8_t back[8] = {};
  // Settings are kept by port name, regardless of case. The answer is the stored length, 3, not
  // the buffer's 8, and a port with nothing stored gives 0.
  EXPECT_EQ(win::GetEnvironment("lpt1:", back, sizeof back), 3);
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(win::GetEnvironment("LPT2:", back, sizeof back), 0);
}

std::vector<win::WPARAM> gCommands;
bool modelessProc(win::HWND dialog, uint16_t message, win::WPARAM wParam, win::LPARAM) {
  if (message == win::WM_COMMAND) {
    gCommands.push_back(wParam);
    // A modeless dialog has no waiting call to return to, so the procedure ends it by destroying
    // its window.
    win::DestroyWindow(dialog);
  }
  return message == win::WM_INITDIALOG;
}

TEST_F(Printing, AModelessDialogTakesItsMessages) {
  gCommands.clear();
  win::HWND dialog = win::CreateDialog(1, 190, 0, modelessProc);
  ASSERT_NE(dialog, 0);
  EXPECT_TRUE(win::SetDlgItemText(dialog, 1, "Printing on Text (LPT1:)"));
  ASSERT_EQ(win::test::ModelessDialogs().size(), 1u);
  EXPECT_EQ(win::test::ModelessDialogs()[0].templateId, 190);
  EXPECT_EQ(win::test::ModelessDialogs()[0].item1, "Printing on Text (LPT1:)");
  win::MSG msg;
  EXPECT_FALSE(win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE));
  EXPECT_TRUE(win::PostMessage(dialog, win::WM_COMMAND, win::WPARAM(win::IDCANCEL), 0));
  // Looking without removing leaves the message queued, so the next call finds the same one.
  EXPECT_TRUE(win::PeekMessage(&msg, 0, 0, 0, win::PM_NOREMOVE));
  ASSERT_TRUE(win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE));
  // For a window that is not the dialog the message is refused and not delivered, which is why a
  // single command is logged below.
  EXPECT_FALSE(win::IsDialogMessage(dialog + 1000, &msg));
  EXPECT_TRUE(win::IsDialogMessage(dialog, &msg));
  ASSERT_EQ(gCommands.size(), 1u);
  EXPECT_EQ(gCommands[0], win::WPARAM(win::IDCANCEL));
  EXPECT_FALSE(win::IsWindow(dialog));
}

TEST_F(Printing, EnablingAndFocus) {
  win::WNDCLASS c;
  c.lpfnWndProc = win::DefWindowProc;
  c.lpszClassName = "Main";
  ASSERT_TRUE(win::RegisterClass(&c));
  win::HWND main = win::CreateWindow("Main", "Main", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(main, 0);
  EXPECT_TRUE(win::IsWindowEnabled(main));
  // The result tells whether the window was disabled before the call: false the first time, true
  // when it is enabled again.
  EXPECT_FALSE(win::EnableWindow(main, false));
  EXPECT_FALSE(win::IsWindowEnabled(main));
  EXPECT_TRUE(win::EnableWindow(main, true));
  EXPECT_TRUE(win::IsWindowEnabled(main));
  EXPECT_FALSE(win::IsWindowEnabled(0));
  // Gives the window that had the focus before, here none.
  EXPECT_EQ(win::SetFocus(main), 0);
  EXPECT_EQ(win::GetFocus(), main);
  win::DestroyWindow(main);
  // Destroying the window that has the focus must clear it, or GetFocus would hand out a dead
  // handle.
  EXPECT_EQ(win::GetFocus(), 0);
}

}  // namespace
