// Launch macros and keystrokes: expanding the macros of a keystroke text,
// the DOS key codes written into the launch file, and typing into a started
// Windows program.
//
// DOS key code (u16): the OEM character for a plain character, the "HEXA"
// 2563 word of a named key, n * 256 + 0xFE for a pause of n seconds.
// Windows key code (u16): low byte the virtual key, high byte flags 0x01
// Shift, 0x02 Ctrl, 0x04 Alt, 0x08 type the low byte as Alt + keypad
// digits, 0x10 pause (low byte = seconds).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "intl.h"
#include "log.h"
#include "prgint.h"
#include "proc.h"
#include "procvars.h"
#include "win.h"
#include "winkbd.h"

using namespace prgint;

namespace {
// Turns a keystroke text into key codes in two ways. For a DOS launch, prgExpandMacros replaces
// the macros, then prgParseKeys appends codes to the shared gKeys buffer, which the caller must
// empty first with prgKeyBufferReset and then reads with prgKeyBuffer. For a Windows program,
// prgSendKeys takes the expanded text, makes one code at a time and hands it to perform, which
// splits it into presses and releases for prgPostKey. That one pumps messages until postRound has
// posted the key or given up. Both ways pair the name list and a code table by index.
const char kSrc[] = "\\dev\\prg\\src\\prgkeys.cpp";

constexpr uint16_t kVkShift = 0x10;
constexpr uint16_t kVkControl = 0x11;
constexpr uint16_t kVkMenu = 0x12;
constexpr uint16_t kVkNumpad0 = 0x60;

// The DOS key buffer: 128 words, at most 127 codes and a terminating 0.
std::array<uint16_t, kPrgKeyMax + 1> gKeys{};
size_t gKeyCount = 0;

// The block is a big-endian count followed by strings that each start with a length byte: 00 01 04
// "{F1}" gives one name. A string running past the end of the block ends the list early, and the
// names read so far still count as success.
bool loadNames(std::vector<std::string>* names) {
  names->clear();
  std::vector<uint8_t> block;
  if (seams().loadResource("STR#", 2563, &block) != 0 || block.size() < 2) return false;
  size_t count = static_cast<size_t>(block[0] << 8 | block[1]);
  size_t at = 2;
  for (size_t i = 0; i < count && at < block.size(); ++i) {
    size_t n = block[at];
    if (at + 1 + n > block.size()) break;
    names->emplace_back(reinterpret_cast<const char*>(&block[at + 1]), n);
    at += 1 + n;
  }
  return true;
}

// True when a begins with b in either case; what follows in a does not matter. The test for the
// end of a comes first, so a shorter text is never read past its 0.
bool equalNoCase(const char* a, const std::string& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (!a[i]) return false;
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A pause token at text: true and its length and seconds (0 when the number
// is bad or the "}" missing).
bool pauseToken(const char* text, size_t* length, int* seconds) {
  if (!equalNoCase(text, "{Wait")) return false;
  const char* p = text + 5;
  const char* close = std::strchr(p, '}');
  *seconds = 0;
  *length = close ? static_cast<size_t>(close - text) + 1 : std::strlen(text);
  if (!close) return true;
  std::string digits(p, close);
  while (!digits.empty() && digits[0] == ' ') digits.erase(0, 1);
  while (!digits.empty() && digits.back() == ' ') digits.pop_back();
  // At most three digits reach stoi, so it cannot overflow, and the range test below then rejects
  // 0 and 256 to 999. "{Wait 5}" gives length 8 and 5 seconds; "{Wait 300}" gives 0 seconds, which
  // both callers report as an error.
  if (digits.empty() || digits.size() > 3) return true;
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return true;
  int n = std::stoi(digits);
  if (n >= 1 && n <= 255) *seconds = n;
  return true;
}

bool push(uint16_t code) {
  // Stops one short of the array's size, so the 0 written after each code always has a place.
  if (gKeyCount >= kPrgKeyMax) return false;
  gKeys[gKeyCount++] = code;
  gKeys[gKeyCount] = 0;
  return true;
}

struct PauseState {
  uint32_t deadline;
};

// The signed difference survives the tick counter's wrap: with the deadline at 0x00000010 and the
// counter at 0xFFFFFFF0 it is -32, so the pause is not yet over. A plain comparison would end it
// at once.
bool pauseOver(void* state) {
  const PauseState* p = static_cast<const PauseState*>(state);
  return static_cast<int32_t>(win::GetTickCount() - p->deadline) >= 0;
}

// Called by the pump until it returns true; state->success then tells the outcome. The first
// rounds only count skip down. After that the key is posted as soon as the program's task owns the
// focus, and the task is looked up again each round while it is still unknown. Only a press waits
// for the focus, up to the deadline.
bool postRound(void* state) {
  PrgPostState* s = static_cast<PrgPostState*>(state);
  if (s->skip > 0) {
    --s->skip;
    return false;
  }
  if (!s->task) s->task = proc::GetInstanceTask(s->instance);
  if (s->task && proc::GetFocusTask() == s->task) {
    s->success = proc::PostKeyMessage(proc::GetFocusWindow(), s->message, s->key, s->lParam);
    return true;
  }
  if (!s->keyDown) {
    s->success = true;  // a release with the focus elsewhere is done
    return true;
  }
  if (static_cast<int32_t>(win::GetTickCount() - s->deadline) >= 0) {
    s->success = false;
    return true;
  }
  return false;
}

// Carries out one Windows key code. The pause flag is tested first, then the keypad flag, because
// in those codes the low byte is not a virtual key.
StatusCode perform(PrgPostState* state, uint16_t code) {
  uint8_t flags = static_cast<uint8_t>(code >> 8);
  uint8_t low = static_cast<uint8_t>(code & 0xFF);
  if (flags & 0x10) {
    PauseState p{win::GetTickCount() + 1000u * low};
    if (vavuzoPumpUntil(pauseOver, 0, state->window, &p) != 0)
      return logErrorAt(kSrc, __LINE__)(kPrgKeyWaitAbnormal, "pause of %u seconds", low);
    return 0;
  }
  if (flags & 0x08) {
    // Code 0x08E4 holds 228: Alt goes down, then 0, 2, 2 and 8 are typed on the keypad, then Alt
    // goes up. The leading 0 makes Windows take the number as an ANSI code; without it the number
    // would mean an OEM character.
    std::string digits = std::to_string(low);
    StatusCode st = prgPostKey(state, kVkMenu, true, true);
    if (!st) st = prgPostKey(state, kVkNumpad0, true, true);
    if (!st) st = prgPostKey(state, kVkNumpad0, false, true);
    for (size_t i = 0; !st && i < digits.size(); ++i) {
      uint16_t k = static_cast<uint16_t>(kVkNumpad0 + (digits[i] - '0'));
      st = prgPostKey(state, k, true, true);
      if (!st) st = prgPostKey(state, k, false, true);
    }
    if (!st) st = prgPostKey(state, kVkMenu, false, true);
    return st;
  }
  bool alt = (flags & 0x04) != 0;
  StatusCode st = 0;
  // The modifiers go down before the key and come up after it in reverse order, so the program
  // sees them held while the key is pressed. 0x0341 gives Shift, Ctrl, key 0x41 down and up, Ctrl
  // up, Shift up.
  if (flags & 0x01) st = prgPostKey(state, kVkShift, true, alt);
  if (!st && (flags & 0x02)) st = prgPostKey(state, kVkControl, true, alt);
  if (!st && alt) st = prgPostKey(state, kVkMenu, true, true);
  if (!st) st = prgPostKey(state, low, true, alt);
  if (!st) st = prgPostKey(state, low, false, alt);
  if (!st && alt) st = prgPostKey(state, kVkMenu, false, true);
  if (!st && (flags & 0x02)) st = prgPostKey(state, kVkControl, false, alt);
  if (!st && (flags & 0x01)) st = prgPostKey(state, kVkShift, false, alt);
  return st;
}

}  // namespace

// Builds the text in result and copies it to out only at the end, so after a failure out holds an
// empty string. path is a Pascal string or null. errorPos receives the offset in text where
// expansion stopped.
StatusCode prgExpandMacros(const char* text, const uint8_t* path, size_t limit, bool keepUnknown, bool allowDelimiters,
                           char* out, size_t* errorPos) {
  if (errorPos) *errorPos = 0;
  if (!out || limit == 0) return kPrgCut;
  out[0] = 0;
  std::string delimiters;
  std::string keywords[10];
  if (!listCString(2566, 68, &delimiters) || delimiters.size() < 2)
    return logErrorAt(kSrc, __LINE__)(kPrgNoResource, "macro delimiters");
  std::vector<uint8_t> block;
  if (!listCString(2564, 1, &keywords[1])) return logErrorAt(kSrc, __LINE__)(kPrgNoResource, "macro keywords");
  // Only the first keyword is required; one that stays empty here is passed over in the search
  // below.
  for (int k = 2; k <= 9; ++k) listCString(2564, k, &keywords[k]);
  const char open = delimiters[0], close = delimiters[1];

  std::string full, dir, name, ext;
  if (path) {
    full.assign(reinterpret_cast<const char*>(path + 1), path[0]);
    size_t sep = full.find_last_of("\\/:");
    dir = sep == std::string::npos ? std::string() : full.substr(0, sep + 1);
    std::string file = sep == std::string::npos ? full : full.substr(sep + 1);
    size_t dot = file.rfind('.');
    name = dot == std::string::npos ? file : file.substr(0, dot);
    ext = dot == std::string::npos ? std::string() : file.substr(dot + 1);
  }

  std::string result;
  std::string t = text ? text : "";
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == open) {
      int matched = 0;
      size_t matchedLength = 0;
      for (int k = 1; k <= 9 && !matched; ++k) {
        // Keywords 8 and 9 stand for the delimiters themselves. When they are not allowed they
        // count as unknown, so keepUnknown decides whether they stay in the text or end the
        // expansion.
        if ((k == 8 || k == 9) && !allowDelimiters) continue;
        const std::string& kw = keywords[k];
        if (kw.empty()) continue;
        size_t n = std::min(kw.size(), t.size() - i);
        if (intlCompareN(reinterpret_cast<const uint8_t*>(t.data() + i), reinterpret_cast<const uint8_t*>(kw.data()), n,
                         n, nullptr) == 0) {
          matched = k;
          matchedLength = n;
        }
      }
      if (matched) {
        std::string part;
        // For "C:\WP\LETTER.DOC" the cases give: 1 the whole path, 3 "C:\WP", 4 "C:\WP\", 5
        // "LETTER.DOC", 6 "DOC" and 7 "LETTER". Case 2 expands to nothing. Case 3 leaves a lone
        // "\" alone, as removing it would lose the root.
        switch (matched) {
          case 1: part = full; break;
          case 2: break;
          case 3:
            part = dir;
            if (part.size() >= 2 && part.back() == '\\') part.pop_back();
            break;
          case 4: part = dir; break;
          case 5: part = name + "." + ext; break;
          case 6: part = ext; break;
          case 7: part = name; break;
          case 8: part = std::string(1, open); break;
          case 9: part = std::string(1, close); break;
        }
        // Without a path case 5 would still leave its "." behind, so the part is emptied here.
        if (!path && matched <= 7) part.clear();
        if (result.size() + part.size() + 1 > limit) {
          if (errorPos) *errorPos = i;
          return kPrgCut;
        }
        result += part;
        // A keyword may end in the closing delimiter itself: look from its
        // last character on.
        size_t j = t.find(close, i + std::max<size_t>(matchedLength, 2) - 1);
        // Characters between the keyword and the closing delimiter are dropped with the macro. The
        // search starts at i + 1 at the earliest, so the opening delimiter is never taken for the
        // closing one.
        if (j == std::string::npos) {
          if (errorPos) *errorPos = i;
          return logErrorAt(kSrc, __LINE__)(kPrgNoClosing, "macro at %u", static_cast<unsigned>(i));
        }
        i = j + 1;
        continue;
      }
      if (!keepUnknown) {
        if (errorPos) *errorPos = i;
        return logErrorAt(kSrc, __LINE__)(kPrgUnknownKeyword, "macro at %u", static_cast<unsigned>(i));
      }
    }
    // Counts this character and the final 0: with a limit of 4, a third character still fits and a
    // fourth is refused.
    if (result.size() + 2 > limit) {
      if (errorPos) *errorPos = i;
      return kPrgCut;
    }
    result += t[i++];
  }
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

void prgKeyBufferReset() {
  gKeyCount = 0;
  gKeys[0] = 0;
}

std::vector<uint16_t> prgKeyBuffer() { return std::vector<uint16_t>(gKeys.begin(), gKeys.begin() + gKeyCount); }

// Appends to gKeys without emptying it, and on an error the codes parsed so far stay there. At
// each position a pause is tried first, then the names in list order, then the single character.
StatusCode prgParseKeys(const char* text, size_t* errorPos) {
  if (errorPos) *errorPos = 0;
  std::vector<std::string> names;
  std::vector<uint16_t> codes;
  if (!loadNames(&names) || !loadWords(2563, &codes))
    return logErrorAt(kSrc, __LINE__)(kPrgNoResource, "DOS key table");
  std::string t = text ? text : "";
  // The conversion keeps one byte per character, so pos means the same place in t and oem. Braced
  // names are matched in the ANSI text without regard to case, others byte for byte in the OEM
  // text.
  std::string oem(t.size(), '\0');
  win::AnsiToOemBuff(t.data(), oem.data(), static_cast<uint16_t>(t.size()));
  size_t pos = 0;
  while (pos < t.size()) {
    size_t length = 0;
    int seconds = 0;
    uint16_t code = 0;
    if (pauseToken(t.c_str() + pos, &length, &seconds)) {
      if (!seconds) {
        if (errorPos) *errorPos = pos;
        return logErrorAt(kSrc, __LINE__)(kPrgBadToken, "pause at %u", static_cast<unsigned>(pos));
      }
      // Five seconds become 5 * 256 + 254 = 0x05FE.
      code = static_cast<uint16_t>(seconds * 256 + 0xFE);
    } else {
      bool found = false;
      for (size_t k = 0; k < names.size() && k < codes.size() && !found; ++k) {
        const std::string& n = names[k];
        if (n.empty() || n.size() > t.size() - pos) continue;
        bool eq = n[0] == '{' ? equalNoCase(t.c_str() + pos, n) : oem.compare(pos, n.size(), n) == 0;
        if (eq) {
          code = codes[k];
          length = n.size();
          found = true;
        }
      }
      if (!found) {
        if (t[pos] == '{') {
          if (errorPos) *errorPos = pos;
          return logErrorAt(kSrc, __LINE__)(kPrgBadToken, "key name at %u", static_cast<unsigned>(pos));
        }
        // The cast through an unsigned byte keeps an OEM character such as 0x84 from being
        // sign-extended to 0xFF84.
        code = static_cast<uint8_t>(oem[pos]);
        length = 1;
      }
    }
    if (!push(code)) {
      if (errorPos) *errorPos = pos;
      return logErrorAt(kSrc, __LINE__)(kPrgCut, "more than %u keys", static_cast<unsigned>(kPrgKeyMax));
    }
    pos += length;
  }
  return 0;
}

// Each code is performed before the next one is read, so an error further on in the text comes
// after the earlier keys have already been typed.
StatusCode prgSendKeys(PrgPostState* state, const char* text) {
  std::vector<std::string> names;
  std::vector<uint16_t> codes;
  if (!loadNames(&names) || !loadWords(2565, &codes))
    return logErrorAt(kSrc, __LINE__)(kPrgNoResource, "Windows key table");
  std::string t = text ? text : "";
  size_t pos = 0;
  while (pos < t.size()) {
    size_t length = 1;
    int seconds = 0;
    uint16_t code = 0;
    if (pauseToken(t.c_str() + pos, &length, &seconds)) {
      if (!seconds) return logErrorAt(kSrc, __LINE__)(kPrgExpandFailed, "pause at %u", static_cast<unsigned>(pos));
      code = static_cast<uint16_t>(0x1000 + seconds);
    } else if (t[pos] == '{') {
      bool found = false;
      // Braced names come first in the list; the first plain name ends them.
      for (size_t k = 0; k < names.size() && k < codes.size(); ++k) {
        const std::string& n = names[k];
        if (n.empty() || n[0] != '{') break;
        if (n.size() <= t.size() - pos && equalNoCase(t.c_str() + pos, n)) {
          code = codes[k];
          length = n.size();
          found = true;
          break;
        }
      }
      if (!found) return logErrorAt(kSrc, __LINE__)(kPrgExpandFailed, "key name at %u", static_cast<unsigned>(pos));
    } else {
      uint8_t c = static_cast<uint8_t>(t[pos]);
      // VkKeyScan returns the virtual key in the low byte and Shift, Ctrl and Alt as bits 1, 2 and
      // 4 in the high byte, the same bits the key code uses; 0x0141 passes through unchanged. -1
      // means the keyboard layout has no key for the character, which is then typed by its number
      // on the keypad.
      int16_t vk = proc::VkKeyScan(c);
      if (vk == -1) code = static_cast<uint16_t>(0x0800 + c);
      else code = static_cast<uint16_t>((vk & 0xFF) | ((vk >> 8) & 0x07) << 8);
    }
    if (StatusCode st = perform(state, code)) return st;
    pos += length;
  }
  return 0;
}

StatusCode prgPostKey(PrgPostState* state, uint16_t key, bool down, bool alt) {
  uint8_t keyboard[256];
  // Posted messages do not change the keyboard state, so it is set by hand first. Otherwise a
  // program translating the key would not see Shift or Ctrl as held.
  proc::GetKeyboardState(keyboard);
  keyboard[key & 0xFF] = down ? static_cast<uint8_t>(keyboard[key & 0xFF] | 0x80)
                              : static_cast<uint8_t>(keyboard[key & 0xFF] & ~0x80);
  proc::SetKeyboardState(keyboard);
  uint16_t scan = proc::MapVirtualKey(key, 0);
  bool sys = key == kVkMenu || alt;
  state->message = down ? (sys ? proc::WM_SYSKEYDOWN : proc::WM_KEYDOWN) : (sys ? proc::WM_SYSKEYUP : proc::WM_KEYUP);
  state->key = key;
  state->keyDown = down;
  // Repeat count 1, the scan code in bits 16 to 23, bit 29 for Alt, and bits 30 and 31 for a
  // release. Releasing scan code 0x1E without Alt gives 0xC01E0001.
  state->lParam = 1u | static_cast<uint32_t>(scan & 0xFF) << 16 | (sys ? 1u << 29 : 0u) | (down ? 0u : 0xC0000000u);
  // A host program has no window to take keys: say so at once instead of
  // waiting out the deadline.
  if (!proc::CanTakeKeys(state->instance))
    return logErrorAt(kSrc, __LINE__)(kPrgKeysInvalid, "the program cannot take keys");
  // Each press and release gets a deadline of its own, so a long text is not limited as a whole.
  state->deadline = win::GetTickCount() + kPrgKeyDeadlineMs;
  state->skip = 2;
  state->success = false;
  if (vavuzoPumpUntil(postRound, 0, state->window, state) != 0)
    return logErrorAt(kSrc, __LINE__)(kPrgKeyWaitAbnormal, "typing a key");
  if (!state->success) return logErrorAt(kSrc, __LINE__)(kPrgKeysInvalid, "key %u not taken", key);
  return 0;
}
