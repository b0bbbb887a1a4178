// Modal dialog boxes: templates from the program, the initialisation and
// commands their procedure gets, field texts, and the answers of the three
// backends (recorded, scripted, none).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "winuser.h"

namespace {

// Opens modal boxes built from one template, id 7, and checks what their procedure receives and
// what the call returns. The template function is installed in SetUp and must be there before a
// box is shown. Button presses come from a recorded list or an answers file, and when these give
// no usable answer the quiet button, 12, is pressed. The procedure logs its start parameter and
// commands in globals, which the tests compare with the result of the box.
bool templates(win::HINSTANCE, int id, win::DialogTemplate* out) {
  if (id != 7) return false;
  out->caption = "Pick";
  out->width = 100;
  out->height = 40;
  out->quietId = 12;
  out->controls = {{-1, win::DialogItem::Static, "Which one?"},
                   {20, win::DialogItem::Label, "&Name:"},
                   {21, win::DialogItem::ReadOnlyEdit, ""},
                   {10, win::DialogItem::DefaultButton, "&Take"},
                   {11, win::DialogItem::Button, "Take &All"},
                   {12, win::DialogItem::Button, "&Leave"},
                   {13, win::DialogItem::Button, "&Ignored"}};
  return true;
}

std::string gInitParam;
std::vector<int> gCommands;

// Ends on 10, 11 and 12 with their id + 100; 13 is not handled.
bool procedure(win::HWND dialog, uint16_t message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    // The parameter is the pointer that show() passed through DialogBoxParam, copied here so that
    // the tests can check it arrived.
    gInitParam = reinterpret_cast<const char*>(lParam);
    win::SetDlgItemText(dialog, 21, gInitParam.c_str());
    return true;
  }
  if (message == win::WM_COMMAND) {
    // Logged before the decision to end, so a press that leaves the box open is seen as well.
    gCommands.push_back(wParam);
    // The result is the id plus 100, so a value such as 110 can only have come from here and is
    // not a bare button id.
    if (wParam >= 10 && wParam <= 12) win::EndDialog(dialog, wParam + 100);
    return true;
  }
  return false;
}

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    win::test::ResetWindows();
    win::SetDialogTemplates(templates);
    gCommands.clear();
    gInitParam.clear();
  }
  // Every way of answering is switched off again, since these settings outlast the test.
  void TearDown() override {
    win::test::StopRecordingDialogs();
    win::test::ForceScripted(false);
    win::SetDialogTemplates(nullptr);
    ::unsetenv("OMAIL_ANSWERS");
  }
  int show() {
    static const char kParam[] = "first message";
    return win::DialogBoxParam(1, 7, 0, procedure, reinterpret_cast<win::LPARAM>(kParam));
  }
};

TEST_F(Dialogs, RecordedPressesReachTheProcedureUntilItEnds) {
  struct Case {
    std::vector<int16_t> presses;
    int result;
    std::vector<int> commands;
  };
  const Case cases[] = {
      {{10}, 110, {10}},
      {{13, 11}, 111, {13, 11}},  // an unhandled button leaves it open
      {{}, 112, {12}},            // no answer: the quiet button
      {{13}, 112, {13, 12}},
  };
  // Recording starts afresh in each round, so exactly one dialog is expected. For the presses
  // {13}, 13 leaves the box open, the list is then empty and 12 is pressed, giving commands 13, 12
  // and result 112.
  for (const Case& c : cases) {
    gCommands.clear();
    win::test::RecordDialogs(c.presses);
    EXPECT_EQ(show(), c.result);
    EXPECT_EQ(gCommands, c.commands);
    ASSERT_EQ(win::test::RecordedDialogs().size(), 1u);
    const win::test::Dialog& d = win::test::RecordedDialogs()[0];
    EXPECT_EQ(d.caption, "Pick");
    // Of the seven controls just the edit field, 21, is recorded, with the text that the procedure
    // set at initialisation.
    ASSERT_EQ(d.fields.size(), 1u);
    EXPECT_EQ(d.fields[0].first, 21);
    EXPECT_EQ(d.fields[0].second, "first message");
    EXPECT_EQ(d.result, c.result);
  }
  EXPECT_EQ(gInitParam, "first message");
  // The dialog and its controls are gone afterwards.
  EXPECT_EQ(win::FindWindow("#32770", nullptr), 0);
}

TEST_F(Dialogs, AQuietButtonTheProcedureIgnoresEndsWithMinusOne) {
  // Never calls EndDialog, so not even the quiet button closes the box; the call must then come
  // back with -1 instead of waiting for ever.
  auto ignoring = [](win::HWND, uint16_t, win::WPARAM, win::LPARAM) { return false; };
  win::test::RecordDialogs({});
  EXPECT_EQ(win::DialogBoxParam(1, 7, 0, ignoring, 0), -1);
}

// An unknown id, a null procedure and no template function each give -1. The empty command list
// shows that the recorded press 10 was not delivered.
TEST_F(Dialogs, NoTemplateOrProcedureCannotBeMade) {
  win::test::RecordDialogs({10});
  EXPECT_EQ(win::DialogBoxParam(1, 8, 0, procedure, 0), -1);
  EXPECT_EQ(win::DialogBoxParam(1, 7, 0, nullptr, 0), -1);
  win::SetDialogTemplates(nullptr);
  EXPECT_EQ(win::DialogBoxParam(1, 7, 0, procedure, 0), -1);
  EXPECT_TRUE(gCommands.empty());
}

TEST_F(Dialogs, ScriptedAnswersByNameIdMarkedOrFirstLetter) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/windlgXXXXXX";
  // mkstemp writes the final name over the X's, so it needs the string's own writable buffer.
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A box's answer between them comes from the same file, in order.
  std::ofstream(path) << "take all\n11\nOK\nL\nt\nbogus\n";
  ::setenv("OMAIL_ANSWERS", path.c_str(), 1);
  win::test::ForceScripted(true);
  // Each box takes one line of the file: "take all" matches the caption without its '&' and
  // regardless of case, then "11" matches by id, and both give 111.
  EXPECT_EQ(show(), 111);
  EXPECT_EQ(show(), 111);
  EXPECT_EQ(win::MessageBox(0, "x", "y", win::MB_OKCANCEL), win::IDOK);
  EXPECT_EQ(show(), 112);  // the marked letter of "&Leave"
  EXPECT_EQ(show(), 110);  // marked letter t of "&Take" before the first letters
  EXPECT_EQ(show(), 112);  // not a button: the quiet one
  // The file is used up, which counts the same as an answer that fits no button.
  EXPECT_EQ(show(), 112);  // none left
  ::unlink(path.c_str());
}

// Uses no fixture, so it clears the windows itself; the controls are plain windows found by parent
// and id.
TEST(DialogText, WindowTextOfEditsAndOthers) {
  win::test::ResetWindows();
  win::WNDCLASS cls;
  cls.lpfnWndProc = win::DefWindowProc;
  cls.lpszClassName = "Plain";
  win::RegisterClass(&cls);
  win::HWND top = win::CreateWindow("Plain", "title", 0, 0, 0, 10, 10, 0, 0, 1, nullptr);
  win::HWND edit = win::CreateWindow("EDIT", nullptr, win::WS_CHILD, 0, 0, 0, 0, top, 5, 1, nullptr);
  win::test::RecordEditOutput();
  EXPECT_TRUE(win::SetDlgItemText(top, 5, "field text"));
  EXPECT_EQ(win::GetEditText(edit), "field text");
  EXPECT_EQ(win::test::RecordedEditOutput(), "");  // not shown as inserted text
  // Room for 5 characters and the NUL, so "field text" is cut to "field" and the count is 5.
  char out[6];
  EXPECT_EQ(win::GetDlgItemText(top, 5, out, sizeof out), 5);
  EXPECT_STREQ(out, "field");
  EXPECT_FALSE(win::SetDlgItemText(top, 6, "none"));
  // A missing control gives 0 and still writes an empty string, so the old "field" does not remain
  // in the buffer.
  EXPECT_EQ(win::GetDlgItemText(top, 6, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(win::SetWindowText(top, "new"));
  EXPECT_EQ(win::FindWindow("Plain", "new"), top);
  win::test::StopRecordingEditOutput();
}

}  // namespace
