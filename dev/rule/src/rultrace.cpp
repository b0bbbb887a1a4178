// Launching programs from rules, and tracing: the source line of each
// statement of a traced program shown in the status display, or a question
// at each statement while stepping.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "prg.h"
#include "rulrunint.h"

static const char kSrc[] = "\\dev\\rule\\src\\rultrace.cpp";

namespace {

constexpr int16_t kTexts = 268;  // "STR#": 1 status lead, 8 title, 12/11/13 answers, 21 question
constexpr uint8_t kTraceStep = 0x01, kTraceShow = 0x02, kTraceThirdAnswer = 0x80;
constexpr uint16_t kLineMax = 255;

// The launch switch as the program found it when it started: a rule may
// change the environment afterwards, but not lift an administrator's switch.
bool readLaunchSwitch() {
  const char* v = std::getenv("VIVEZODIZU");
  return v && v[0] == 'Y';
}
bool gLaunchDisabled = readLaunchSwitch();

// An empty flag operand counts as true.
void defaultTrue(AttrValue* flag) {
  if (flag->type == kValEmpty) valSetBool(flag, true);
}

// The launcher reads texts of types 4, 8 (a document) and 9; any other value
// is made a text first.
StatusCode launcherText(AttrValue* v) {
  const AttrType t = AttrType(v->type & kValTypeBits);
  if ((v->type & kValListBit) || (t != kValText && t != kValText2 && t != kValAddress && t != kValEmpty)) {
    StatusCode st = valToText(v);
    if (st == kValCut) st = 0;
    return st;
  }
  return 0;
}

StatusCode disabled() { return logErrorAt(kSrc, __LINE__)(kRulLaunchDisabled, nullptr); }

uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

rulint::TraceAskFn gAsk = nullptr;

}  // namespace

namespace rulint {
void rereadLaunchSwitch() { gLaunchDisabled = readLaunchSwitch(); }
void setTraceAskForTest(TraceAskFn ask) { gAsk = ask; }
}  // namespace rulint

bool rulLaunchDisabled() { return gLaunchDisabled; }

StatusCode rulStmtLaunch(AttrValue* command, AttrValue* keystrokes, AttrValue* confirm, AttrValue* wait,
                         AttrValue* show) {
  if (rulLaunchDisabled()) return disabled();
  defaultTrue(confirm);
  defaultTrue(wait);
  defaultTrue(show);
  if (StatusCode st = launcherText(command)) return st;
  if (StatusCode st = launcherText(keystrokes)) return st;
  return prgLaunch(command, keystrokes, confirm, wait, show);
}

StatusCode rulLaunchWithKeys(MsgHandle message, AttrValue* command, AttrValue* keystrokes, AttrValue* confirm,
                             AttrValue* wait, AttrValue* show) {
  if (rulLaunchDisabled()) return disabled();
  AttrValue noKeys;
  valSetEmpty(&noKeys);
  if (!keystrokes) keystrokes = &noKeys;
  defaultTrue(confirm);
  defaultTrue(wait);
  defaultTrue(show);
  if (StatusCode st = launcherText(command)) return st;
  if (StatusCode st = launcherText(keystrokes)) return st;
  return prgLaunchViaClient(message, command, keystrokes, confirm, wait, show);
}

StatusCode rulStmtLaunchKeys(AttrValue* command, AttrValue* keystrokes, AttrValue* confirm, AttrValue* wait,
                             AttrValue* show) {
  // A disabled launch says so first, with or without a message.
  if (rulLaunchDisabled()) return disabled();
  MsgHandle message = nullptr;
  rulGetCurrentMessage(nullptr, &message);
  if (!message) return kRulNoCurrentMessage;
  return rulLaunchWithKeys(message, command, keystrokes, confirm, wait, show);
}

StatusCode rulStmtLaunchKeys2(AttrValue* command, AttrValue* keystrokes, AttrValue* confirm, AttrValue* wait,
                              AttrValue* show) {
  return rulLaunchWithKeys(nullptr, command, keystrokes, confirm, wait, show);
}

// ---- tracing ------------------------------------------------------------------------------

StatusCode rulStmtSetTrace(AttrValue* value) {
  StatusCode st = valToLong(value);
  if (st) return st;
  RuleEngineContext* c = rulCurrentContext();
  if (!c) return 0;
  c->traceFlags = uint8_t(valLongOf(*value) & 0xFF);
  if (!(c->traceFlags & (kTraceStep | kTraceShow))) rulFreeListing();
  return 0;
}

void rulListingLine(uint16_t offset, const uint8_t* map, size_t mapBytes, const uint8_t* text, size_t textBytes,
                    uint8_t* line) {
  line[0] = 0;
  if (!map || !text) return;
  // The instruction's line is the last one that starts at or before it; it
  // runs to where the next one starts (the end marker holds the text's
  // length, so the last line has an end too).
  size_t found = SIZE_MAX;
  size_t at = 0;
  for (; at + 4 <= mapBytes; at += 4) {
    const uint16_t codeAt = get16(map + at);
    if (int16_t(codeAt) < 0 || codeAt > offset) break;
    found = at;
  }
  if (found == SIZE_MAX || at + 4 > mapBytes) return;
  size_t from = get16(map + found + 2);
  size_t to = get16(map + at + 2);
  if (to > textBytes) to = textBytes;
  if (from >= to) return;
  if (to - from > kLineMax) to = from + kLineMax;
  uint8_t raw[256];
  raw[0] = uint8_t(to - from);
  std::memcpy(raw + 1, text + from, to - from);
  intlSqueezeSpacesP(raw, line);
  size_t count = 0;
  const uint8_t* punctuation = rulPunctuation(&count);
  if (count && line[0] && line[line[0]] == punctuation[0]) --line[0];
}

StatusCode rulTraceLine(uint16_t offset, MemHandle code) {
  RuleEngineContext* c = rulCurrentContext();
  if (!c) return 0;
  if (!c->listingText || !c->listingMap) {
    if (StatusCode st = rulLoadListing(code)) return st;
  }
  uint8_t line[256] = {};
  {
    const uint8_t* text = static_cast<const uint8_t*>(memLockHandle(c->listingText));
    const uint8_t* map = static_cast<const uint8_t*>(memLockHandle(c->listingMap));
    rulListingLine(uint16_t(offset >= kRulHeaderSize ? offset - kRulHeaderSize : 0), map, size_t(memGetHandleSize(c->listingMap)), text,
                   size_t(memGetHandleSize(c->listingText)), line);
    memUnlockHandle(c->listingMap);
    memUnlockHandle(c->listingText);
  }
  if (c->traceFlags & kTraceStep) {
    uint8_t title[256] = {}, tmpl[256] = {}, location[256] = {}, shown[256] = {}, go[256] = {}, stop[256] = {},
            again[256] = {};
    intlGetIndString(title, kTexts, 8);
    intlGetIndString(tmpl, kTexts, 21);
    intlGetIndString(go, kTexts, 12);
    intlGetIndString(stop, kTexts, 11);
    intlGetIndString(again, kTexts, 13);
    rulint::seams().describeLocation(location);
    pstrFormat(shown, tmpl, {location, line});
    int16_t answer = 1;
    if (gAsk) {
      answer = gAsk(shown, (c->traceFlags & kTraceThirdAnswer) ? 3 : 2);
    } else if (c->traceFlags & kTraceThirdAnswer) {
      answer = rulDialogAsk3(title, shown, go, stop, again, 1);
    } else {
      answer = rulDialogAsk2(title, shown, go, stop, 1) ? 1 : 2;
    }
    // The dialog may have made another context current; the trace flags
    // are this one's.
    if (answer == 1) {
      c->traceFlags &= uint8_t(~kTraceStep);
    } else if (answer == 2) {
      c->traceFlags &= uint8_t(~kTraceStep);
      return kRulTraceStopped;
    }
    return 0;
  }
  if (line[0]) {
    uint8_t lead[256] = {}, shown[256] = {};
    intlGetIndString(lead, kTexts, 1);
    const size_t n = std::min<size_t>(lead[0], 255);
    std::memcpy(shown + 1, lead + 1, n);
    const size_t m = std::min<size_t>(line[0], 255 - n);
    std::memcpy(shown + 1 + n, line + 1, m);
    shown[0] = uint8_t(n + m);
    rulint::seams().showStatus(shown);
  }
  return 0;
}
