// Built-in dispatch: the table of 108 slots with the argument counts each
// allows, checked before a handler pops anything; the errors reported with
// the built-in's name; the engine's dialogs; and the compiler's keyword
// lookup and error exit.
#include <cstring>
#include <string>

#include "log.h"
#include "prg.h"
#include "rsc.h"
#include "rulddeint.h"
#include "ruleint.h"
#include "rulrunint.h"
#include "rulmsgint.h"
#include "stub.h"
#include "win.h"

namespace {

constexpr uint8_t N = kRulAnyCount;

// The client's built-in 91 reads no arguments and is not served here.
StatusCode rulBiClient91(uint16_t, AttrValue*) { return stubBuiltin91(nullptr); }

RulBuiltinFn gOverride[kRulBuiltinCount] = {};

}  // namespace

// Slots whose handlers are not part of the program yet answer 1295 through
// rulBiUnavailable after their count check.
const RulBuiltinSlot BuiltinTable[kRulBuiltinCount] = {
    {rulBiUnavailable, 0, N},     // 0 the conditional, compiled inline
    {rulBiFoundCount, 0, 0},      // 1
    {rulBiAbs, 1, 1},             // 2 abs
    {rulBiAverage, 1, N},         // 3 average
    {rulBiSign, 1, 1},            // 4 sign
    {rulBiNow, 0, 0},             // 5 now
    {rulBiMax, 1, N},             // 6 max
    {rulBiMin, 1, N},             // 7 min
    {rulBiMessageCount, 1, 1},    // 8 message count
    {rulBiMod, 2, 2},             // 9 mod
    {rulBiSubstring, 2, 3},       // 10 substring
    {rulBiPosition, 2, 3},        // 11 position
    {rulBiNameItem, 0, 1},        // 12 name item
    {rulBiTicks, 0, 0},           // 13 ticks
    {rulBiAsk2, 0, N},            // 14 two-button question (its own check)
    {rulBiAsk3, 0, N},            // 15 three-button question (its own check)
    {rulBiSum, 1, N},             // 16 sum
    {rulBiList, 1, N},            // 17 list
    {rulBiNameShort, 0, 1},       // 18 short name
    {rulBiLength, 1, 1},          // 19 length
    {rulBiLastExitCode, 0, 0},    // 20
    {rulBiMakeDate, 3, 3},        // 21 make date
    {rulBiToDateTime, 1, 1},      // 22 to date-time
    {rulBiToDate, 1, 1},          // 23 to date
    {rulBiToTime, 1, 1},          // 24 to time
    {rulBiYear, 1, 1},            // 25 year
    {rulBiMonth, 1, 1},           // 26 month
    {rulBiDay, 1, 1},             // 27 day
    {rulBiHour, 1, 1},            // 28 hour
    {rulBiMinute, 1, 1},          // 29 minute
    {rulBiSecond, 1, 1},          // 30 second
    {rulBiToday, 0, 0},           // 31 today
    {rulBiChar, 1, 1},            // 32 char
    {rulBiCode, 1, 1},            // 33 code
    {rulBiText, 1, 1},            // 34 text
    {rulBiSqueeze, 1, 1},         // 35 squeeze
    {rulBiNumber, 1, 1},          // 36 number
    {rulBiFolders, 0, 2},         // 37 folders
    {rulBiMessageAt, 0, 2},       // 38 message at
    {rulBiUnreadCount, 1, 1},     // 39 unread count
    {rulBiIsNull, 1, 1},          // 40 is null
    {rulBiIsDate, 1, 1},          // 41 is date
    {rulBiIsTime, 1, 1},          // 42 is time
    {rulBiIsDateTime, 1, 1},      // 43 is date-time
    {rulBiIsList, 1, 1},          // 44 is list
    {rulBiIsNumber, 1, 1},        // 45 is number
    {rulBiIsText, 1, 1},          // 46 is text
    {rulBiNot, 1, 1},             // 47 not
    {rulBiDateAdd, 1, 7},         // 48 date add
    {rulBiCanonicalName, 0, 1},   // 49 canonical name
    {rulBiExpandName, 1, 3},      // 50 expand name
    {rulBiNameKind, 1, 1},        // 51 name kind
    {rulBiRepeat, 2, 2},          // 52 repeat
    {rulBiOneLine, 1, 1},         // 53 one line
    {rulBiMapCase, 1, 1},         // 54 map case
    {rulBiFold, 1, 1},            // 55 fold
    {rulBiItem, 2, N},            // 56 item
    {rulBiCount, 1, 1},           // 57 count
    {rulBiFind, 2, 2},            // 58 find
    {rulBiContains, 2, 2},        // 59 contains
    {rulBiEnv, 1, 2},             // 60 environment
    {rulBiSysInfo, 1, 1},         // 61 system information
    {rulBiTest, 2, 2},            // 62 existence test
    {rulBiNameItem, 0, 1},        // 63 name item
    {rulBiWeekday, 1, 1},         // 64 weekday
    {rulBiEventService, 0, N},    // 65 event service (its own check)
    {rulBiEventTopic, 0, N},      // 66 event topic
    {rulBiEventItem, 0, N},       // 67 event item
    {rulBiEventData, 0, N},       // 68 event data
    {rulBiMessageCount, 1, 1},    // 69 message count
    {rulBiInput2, 0, N},          // 70 two-field input (its own check)
    {rulBiInput, 0, N},           // 71 input (its own check)
    {rulBiUnavailable, 0, N},     // 72
    {rulBiUnavailable, 0, N},     // 73
    {rulBiUnavailable, 0, N},     // 74
    {rulBiUnavailable, 0, N},     // 75
    {rulBiUnavailable, 0, N},     // 76
    {rulBiCurrentMessage, 0, 0},  // 77
    {rulBiCurrentMessage, 0, 0},  // 78
    {rulBiDdeRequest, 0, N},      // 79 DDE request (its own check)
    {rulBiNetworkPresent, 0, 0},  // 80 network present
    {rulBiUnavailable, 0, N},     // 81
    {rulBiFindDirEntries, 3, 3},  // 82 find directory entries
    {rulBiDirEntryDescription, 1, 2},  // 83 directory entry description
    {rulBiIsDirName, 1, 3},       // 84 is directory name
    {rulBiIsListMember, 2, 4},    // 85 is list member
    {rulBiGetSetting, 1, 1},      // 86 get setting
    {rulBiSort, 1, 2},            // 87 sort
    {rulBiSetSetting, 2, 2},      // 88 set setting
    {rulBiSplit, 1, 2},           // 89 split
    {rulBiAddressList, 1, 1},     // 90 address list
    {rulBiClient91, 0, N},        // 91 the client's function
    {rulBiNameGroup, 0, 1},       // 92 name group
    {rulBiNameFull, 0, 1},        // 93 full name
    {rulBiNameShort, 0, 1},       // 94 short name
    {rulBiRound, 1, 2},           // 95 round
    {rulBiTruncate, 1, 2},        // 96 truncate
    {rulBiMhsOutgoingCount, 0, N},  // 97 MHS outgoing count (reads no argument)
    {rulBiResolveName, 1, 1},     // 98 resolve name
    {rulBiGetNameAttr, 3, N},     // 99 get name attribute
    {rulBiSetNameAttr, 4, 4},     // 100 set name attribute
    {rulBiUnavailable, 0, N},     // 101
    {rulBiUnavailable, 0, N},     // 102
    {rulBiUnavailable, 0, N},     // 103
    {rulBiAttachmentSize, 0, N},  // 104 attachment size (only the count's sign counts)
    {rulBiUnavailable, 0, N},     // 105
    {rulBiUnavailable, 0, N},     // 106
    {rulBiPickAddresses, 0, N},   // 107 pick addresses (1: a list is given)
};

namespace rulint {
void setBuiltinOverride(uint16_t slot, RulBuiltinFn fn) {
  if (slot < kRulBuiltinCount) gOverride[slot] = fn;
}
}  // namespace rulint

// ---- handlers of this part ----------------------------------------------------------------

StatusCode rulBiUnavailable(uint16_t, AttrValue*) { return kRulUnavailable; }

StatusCode rulBiFoundCount(uint16_t, AttrValue* result) {
  valSetLong(result, rulint::gCurrent ? rulint::gCurrent->foundCount : 0);
  return 0;
}

StatusCode rulBiCurrentMessage(uint16_t, AttrValue* result) {
  RuleEngineContext* c = rulint::gCurrent;
  valSetEmpty(result);
  if (!c || !c->message || msjIsNullId(c->current.id)) return 0;
  *result = AttrValue{};
  result->type = kValMessageRef;
  valPut32(result->payload.data(), c->current.folder.id);
  valPut32(result->payload.data() + 4, c->current.folder.second);
  std::memcpy(result->payload.data() + 8, c->current.id.bytes.data(), kMsgIdSize);
  return 0;
}

StatusCode rulBiLastExitCode(uint16_t, AttrValue* result) {
  valSetLong(result, prgGetExitCode());
  return 0;
}

// ---- dispatch ------------------------------------------------------------------------------------

void rulBuiltinName(uint16_t number, uint8_t* out) { intlGetIndString(out, 272, number + 1); }

StatusCode rulCallBuiltin(const uint8_t* operand, AttrValue* result) {
  valSetEmpty(result);
  const uint16_t argc = operand[0];
  const uint16_t number = uint16_t((operand[2] << 8) | operand[3]);
  StatusCode st = 0;
  if (number >= kRulBuiltinCount) {
    st = kRulUnavailable;
  } else {
    const RulBuiltinSlot& slot = BuiltinTable[number];
    if (argc < slot.least || (slot.most != kRulAnyCount && argc > slot.most)) {
      st = kRulWrongArgCount;
    } else {
      RulBuiltinFn fn = gOverride[number] ? gOverride[number] : slot.handler;
      st = fn(argc, result);
    }
  }
  if (st == 0) return 0;
  valFree(result);
  if (st == kRulWrongArgCount || st == kRulBadArgument) {
    uint8_t name[256] = {};
    rulBuiltinName(number, name);
    rulShowBuiltinError(st == kRulWrongArgCount ? kRulWrongCountText : kRulBadArgumentText, name);
    st = kStatusShown;
  }
  rulSetErrorValue(result, st);
  return st;
}

void rulShowBuiltinError(int16_t textId, const uint8_t* name) {
  if (rulint::gCurrent && rulint::gCurrent->quiet == 1) return;
  uint8_t tmpl[256] = {}, text[256] = {};
  rulint::getString(textId, tmpl);
  pstrFormat(text, tmpl, {name});
  char shown[256], caption[256];
  pstrToC(text, shown);
  rulint::messageString(53, caption, sizeof caption);
  RuleEngineContext* was = rulCurrentContext();
  rulUiEnter();
  win::MessageBox(0, shown, caption, uint16_t(win::MB_ICONHAND | win::MB_OK));
  rulUiLeave();
  if (rulCurrentContext() != was) rulSwitchContext(was);
}

// ---- dialogs ----------------------------------------------------------------------------------

namespace {

// Text 29 of "STR#" 268 with the heading and the text, or the text alone.
void dialogText(const uint8_t* heading, const uint8_t* text, uint8_t* out) {
  static const uint8_t kEmpty[1] = {0};
  if (!text) text = kEmpty;
  if (heading && heading[0]) {
    uint8_t tmpl[256] = {};
    intlGetIndString(tmpl, 268, 29);
    pstrFormat(out, tmpl, {heading, text});
  } else {
    std::memcpy(out, text, size_t(text[0]) + 1);
  }
}

// Remembers the current context and switches back to it afterwards; the
// client's dialog sits between rulUiEnter and rulUiLeave.
struct DialogScope {
  RuleEngineContext* was = rulCurrentContext();
  DialogScope() { rulUiEnter(); }
  ~DialogScope() {
    rulUiLeave();
    if (rulCurrentContext() != was) rulSwitchContext(was);
  }
};

bool dialogs() { return rulint::seams().hasDialogs(); }

}  // namespace

void rulShowErrorText(const uint8_t* text) {
  uint8_t heading[256] = {}, tmpl[256] = {}, location[256] = {}, shown[256] = {};
  intlGetIndString(heading, 268, 9);
  intlGetIndString(tmpl, 268, 20);
  rulint::seams().describeLocation(location);
  static const uint8_t kEmpty[1] = {0};
  pstrFormat(shown, tmpl, {location, text ? text : kEmpty});
  rulDialogMessage(heading, shown, nullptr);
}

void rulDialogMessage(const uint8_t* heading, const uint8_t* text, const uint8_t*) {
  uint8_t shown[256] = {};
  dialogText(heading, text, shown);
  DialogScope scope;
  if (!dialogs()) {
    rulint::seams().showStatus(shown);
    return;
  }
  stubShowMessage(shown);
}

void rulDialogError(const uint8_t* heading, const uint8_t* text, const uint8_t*, uint16_t, StatusCode code) {
  uint8_t shown[256] = {};
  dialogText(heading, text, shown);
  DialogScope scope;
  if (!dialogs()) {
    rulint::seams().showStatus(shown);
    return;
  }
  stubShowErrorDialog(code, shown);
}

bool rulDialogAsk2(const uint8_t* heading, const uint8_t* text, const uint8_t*, const uint8_t*,
                   int16_t defaultChoice) {
  uint8_t shown[256] = {};
  dialogText(heading, text, shown);
  DialogScope scope;
  if (!dialogs()) {
    rulint::seams().showStatus(shown);
    return defaultChoice == 1;
  }
  return stubAskChoice2(heading, shown);
}

int16_t rulDialogAsk3(const uint8_t* heading, const uint8_t* text, const uint8_t*, const uint8_t*, const uint8_t*,
                      int16_t defaultChoice) {
  uint8_t shown[256] = {};
  dialogText(heading, text, shown);
  DialogScope scope;
  if (!dialogs()) {
    rulint::seams().showStatus(shown);
    return defaultChoice;
  }
  return stubAskChoice3(heading, shown);
}

StatusCode rulDialogInput(const uint8_t* title, const uint8_t* prompt, uint8_t* text) {
  DialogScope scope;
  if (!dialogs()) {
    rulint::seams().showStatus(prompt);
    return stubAskText(title, prompt, text, nullptr, nullptr);
  }
  return stubAskText(title, prompt, text, nullptr, nullptr);
}

bool rulDialogInput2(const uint8_t* title, const uint8_t* prompt, uint8_t* first, uint8_t* second) {
  DialogScope scope;
  if (!dialogs()) {
    rulint::seams().showStatus(prompt);
    return true;
  }
  return stubAskText(title, prompt, first, prompt, second) == 0;
}

// ---- resource lists and the compiler's services ---------------------------------------------

StatusCode rulFindResourceString(int16_t resourceId, const uint8_t* text, int16_t* index) {
  *index = int16_t(intlFindIndString(text, resourceId));
  if (*index > 0) return 0;
  StatusCode st = rscLastError();
  return st ? st : kStatusNotFound;
}

void rulThrowCompileError(StatusCode status) {
  intlThrow(status, rulint::gCurrent ? rulint::gCurrent->catchBuffer : nullptr);
}

int16_t rulLookupKeyword(const uint8_t* name) {
  const int index = intlFindIndString(name, 272);
  if (index <= 0 || index > kRulBuiltinCount) return -1;
  const int16_t number = int16_t(index - 1);
  if (RuleEngineContext* c = rulint::gCurrent) {
    const uint8_t level = number >= 89 ? 4 : number >= 65 ? 2 : 0;
    if (level > c->compileLevel) c->compileLevel = level;
  }
  return number;
}
