// Starting programs: our stand-in for the Windows calls that start and watch
// other programs (WinExec, LoadModule, ShellExecute, GetModuleUsage, the
// started module's file name), the Windows and system directories, the
// Windows mode flags, and key messages posted to a started program.
//
// Every start is an argument vector handed to the host (posix_spawn); no
// shell ever reads a command line.  A command line is split at blanks, as
// DOS splits a command tail.  Program names are DOS paths of the DOS layer;
// a child inherits the environment, so $OMAIL_DRIVES gives it the same drive
// map (tests that map drives in-process set the variable too).
//
// Start results follow the Windows rule: 32 and above is an instance handle,
// a smaller number says why the start failed (0 out of memory, 2 file not
// found, 3 path not found, 5 access refused, 11 not a program the host can
// run, 31 no program for the document).
//
// A started instance stays in the table until its slot is needed again after
// it ended; its exit code is kept there.  Instance handles of ended programs
// are handed out again, as Windows did, so watchers compare the module file
// name as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace proc {

using HINSTANCE = uint16_t;
using HWND = uint16_t;
using HTASK = uint16_t;

// Start results below 32.
inline constexpr uint16_t kStartNoMemory = 0;
inline constexpr uint16_t kStartFileNotFound = 2;
inline constexpr uint16_t kStartPathNotFound = 3;
inline constexpr uint16_t kStartAccessDenied = 5;
inline constexpr uint16_t kStartBadFormat = 11;
inline constexpr uint16_t kStartNoAssociation = 31;

// Show modes.
inline constexpr uint16_t SW_SHOWNORMAL = 1;
inline constexpr uint16_t SW_SHOWMINNOACTIVE = 7;

// Windows mode flags.
inline constexpr uint32_t WF_STANDARD = 0x0010;
inline constexpr uint32_t WF_ENHANCED = 0x0020;

// Key messages.
inline constexpr uint16_t WM_KEYDOWN = 0x0100;
inline constexpr uint16_t WM_KEYUP = 0x0101;
inline constexpr uint16_t WM_SYSKEYDOWN = 0x0104;
inline constexpr uint16_t WM_SYSKEYUP = 0x0105;

// ---- Starting ------------------------------------------------------------------
// Host-level start: argv[0] is the host path of the program.
uint16_t Spawn(const std::vector<std::string>& argv, uint16_t show, const std::string& moduleName);
// Command line: a DOS program path and blank-separated arguments.  A program
// ending in ".PIF" runs the program named in the file (offset 36, 63 bytes)
// with the file's parameters (offset 453 in enhanced mode, else 165) and the
// rest of the command line.
uint16_t WinExec(const char* commandLine, uint16_t show);
// Parameter block of LoadModule: the command tail (a leading blank, or
// empty) and the show mode.
struct LoadParams {
  const char* commandTail = "";
  uint16_t show = SW_SHOWNORMAL;
};
uint16_t LoadModule(const char* path, const LoadParams* params);
// Opens a document with the program that WIN.INI's [Extensions] section names
// for its extension ("txt=EDIT.EXE ^.txt"); verb and parameters are not used.
uint16_t ShellExecute(HWND owner, const char* verb, const char* file, const char* params, const char* dir,
                      uint16_t show);

// ---- Blocking run ----------------------------------------------------------------
// Starts argv[0], a host path taken as it stands (never searched for; a
// bare name without '/' is refused as not found), with this argument vector
// and the inherited environment, and waits for it to end; an interrupted
// wait is taken up again.  The program runs outside the
// instance table: nothing else watches it.
struct RunResult {
  bool started = false;  // false: the host refused to start it
  int error = 0;         // errno of a refused start
  int exitCode = 0;      // 0-255; 255 for a program ended by a signal
};
RunResult RunAndWait(const std::vector<std::string>& argv);
// Looks a name up in a host directory the way the DOS layer matches names:
// the entry spelled exactly so, else the one entry equal to it ignoring
// (ASCII) case.  0 and the entry's spelling in *spelled, 2 when there is
// none (or no directory is given), 5 when several entries differ from it
// only in case.
uint16_t FindInDirectory(const std::string& hostDir, const std::string& name, std::string* spelled);

// ---- Watching ------------------------------------------------------------------
// 1 while the instance's program runs, 0 when it ended or is unknown.
int16_t GetModuleUsage(HINSTANCE instance);
// The DOS path the instance was started from; the length copied (0 unknown).
int16_t GetModuleFileName(HINSTANCE instance, char* out, int16_t capacity);
// True and the program's exit code once it ended (255 for a killed program).
bool GetExitCode(HINSTANCE instance, int* code);
// Lets the processor go once.
void Yield();

// ---- Windows set-up --------------------------------------------------------------
// DOS paths without a final backslash; the length (0 when it does not fit).
// The Windows directory is $WINDIR in DOS form (a DOS path as it stands, a
// host path through the drive map), else the program's own directory; the
// system directory is its SYSTEM subdirectory.
uint16_t GetWindowsDirectory(char* out, uint16_t size);
uint16_t GetSystemDirectory(char* out, uint16_t size);
// WF_ENHANCED unless a test says otherwise.
uint32_t GetWinFlags();
// The DOS form of a host path through the DOS layer's drive map (the longest
// drive root that holds it); empty when no drive holds it.
std::string DosPathOfHost(const std::string& hostPath);

// The words of a command line, split at blanks and tabs (no quoting: a
// command line is never handed to a shell).
std::vector<std::string> SplitBlanks(const std::string& text);

// ---- Keys ------------------------------------------------------------------------
// A started program has no window on this system that could take keys: the
// key sink answers for it.  Without a test sink the focus never belongs to a
// started task and posting is refused.
// Whether a started instance can ever take keys here (a fake program with
// the test sink on); real host programs cannot.
bool CanTakeKeys(HINSTANCE instance);
// The task of an instance (found from its top-level windows); 0 when none.
HTASK GetInstanceTask(HINSTANCE instance);
// The task owning the focus window; 0 when none.
HTASK GetFocusTask();
HWND GetFocusWindow();
// Posts a key message to a window; false when refused.
bool PostKeyMessage(HWND window, uint16_t message, uint16_t key, uint32_t lParam);
// Virtual key and shift state of a character: low byte key, high byte shift
// bits (1 Shift, 2 Ctrl, 4 Alt); -1 when the keyboard has no key for it.
int16_t VkKeyScan(uint8_t ch);
// Scan code of a virtual key (mapping 0).
uint16_t MapVirtualKey(uint16_t key, uint16_t mapping);
// The 256-byte keyboard state.
void GetKeyboardState(uint8_t* state);
void SetKeyboardState(const uint8_t* state);

// ---- Test seams ------------------------------------------------------------------------
namespace test {
// What the last start handed to the host.
struct StartRecord {
  std::vector<std::string> argv;
  uint16_t show = 0;
  std::string moduleName;
};
const StartRecord& LastStart();
// The next start answers code (below 32) instead of starting anything; 32
// and above starts for real as usual.  -1 switches it off.
void FailNextStart(int code);
// Fake Windows programs: LoadModule of this DOS path starts nothing and gives
// an instance that runs until EndFake; keys posted to it are recorded.
void AddFakeProgram(const std::string& dosPath);
void EndFake(HINSTANCE instance, int exitCode);
void ClearFakes();
// Key sink: when on, the focus belongs to the last started instance's task
// after `focusAfter` questions (a negative count: never), and posted keys are
// recorded.
struct PostedKey {
  HWND window;
  uint16_t message;
  uint16_t key;
  uint32_t lParam;
};
void RecordKeys(bool on, int focusAfter = 0);
const std::vector<PostedKey>& PostedKeys();
// Keyboard answers: characters without a key (VkKeyScan -1).
void SetUntypable(const std::string& chars);
// Windows and system directories as DOS paths (empty: the default rule).
void SetWindowsDirectory(const std::string& dosPath);
void SetSystemDirectory(const std::string& dosPath);
void SetWinFlags(uint32_t flags);  // 0: the default
// WIN.INI [Extensions] lines for ShellExecute ("ext", "PROGRAM ^.ext"); empty
// list: read WIN.INI.
void SetAssociations(const std::vector<std::pair<std::string, std::string>>& lines);
// Waits for every real child still running and empties the table.
void Reset();
}  // namespace test

}  // namespace proc
