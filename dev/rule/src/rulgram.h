// Written by res/tools/make_rulegrammar.py from res/rulegrammar.txt: do not edit.
// The parser's action numbers (HEXA 256 carries one per rule) and the
// keyword tokens.
#pragma once

#include <cstdint>

enum RulGramAction : uint16_t {
  kActNone = 0,
  kActAddIn = 1,
  kActAddInStart = 2,
  kActArgument = 3,
  kActCall = 4,
  kActComment = 5,
  kActCondEnd = 6,
  kActCondStart = 7,
  kActCount = 8,
  kActDeclare = 9,
  kActElse = 10,
  kActEnd = 11,
  kActForBegin = 12,
  kActForEnd = 13,
  kActIfEnd = 14,
  kActIfStart = 15,
  kActJumpKeep = 16,
  kActLaunch = 17,
  kActLeave = 18,
  kActListNext = 19,
  kActListStart = 20,
  kActLogic = 21,
  kActOp = 22,
  kActOrValue = 23,
  kActPosition = 24,
  kActQuit = 25,
  kActRepeatEnd = 26,
  kActRepeatStart = 27,
  kActValue = 28,
  kActWhileEnd = 29,
  kActWhileStart = 30,
};

inline constexpr uint16_t kRulKeywordCount = 47;
inline constexpr uint16_t kTokAnd = 270;
inline constexpr uint16_t kTokOr = 271;
inline constexpr uint16_t kTokNot = 272;
inline constexpr uint16_t kTokContains = 273;
inline constexpr uint16_t kTokIn = 274;
inline constexpr uint16_t kTokMatch = 275;
inline constexpr uint16_t kTokBetween = 276;
inline constexpr uint16_t kTokTrue = 277;
inline constexpr uint16_t kTokFalse = 278;
inline constexpr uint16_t kTokNull = 279;
inline constexpr uint16_t kTokIf = 280;
inline constexpr uint16_t kTokThen = 281;
inline constexpr uint16_t kTokElse = 282;
inline constexpr uint16_t kTokEnd = 283;
inline constexpr uint16_t kTokWhile = 284;
inline constexpr uint16_t kTokDo = 285;
inline constexpr uint16_t kTokRepeat = 286;
inline constexpr uint16_t kTokUntil = 287;
inline constexpr uint16_t kTokFor = 288;
inline constexpr uint16_t kTokEach = 289;
inline constexpr uint16_t kTokMessage = 290;
inline constexpr uint16_t kTokFolder = 291;
inline constexpr uint16_t kTokReverse = 292;
inline constexpr uint16_t kTokTo = 293;
inline constexpr uint16_t kTokStep = 294;
inline constexpr uint16_t kTokLeave = 295;
inline constexpr uint16_t kTokExit = 296;
inline constexpr uint16_t kTokQuit = 297;
inline constexpr uint16_t kTokLocal = 298;
inline constexpr uint16_t kTokContext = 299;
inline constexpr uint16_t kTokGlobal = 300;
inline constexpr uint16_t kTokClear = 301;
inline constexpr uint16_t kTokAlert = 302;
inline constexpr uint16_t kTokBeep = 303;
inline constexpr uint16_t kTokStatus = 304;
inline constexpr uint16_t kTokWhen = 305;
inline constexpr uint16_t kTokCall = 306;
inline constexpr uint16_t kTokLaunch = 307;
inline constexpr uint16_t kTokKeys = 308;
inline constexpr uint16_t kTokDocument = 309;
inline constexpr uint16_t kTokMinimized = 310;
inline constexpr uint16_t kTokVisible = 311;
inline constexpr uint16_t kTokWait = 312;
inline constexpr uint16_t kTokNowait = 313;
inline constexpr uint16_t kTokMaximized = 314;
inline constexpr uint16_t kTokNormal = 315;
inline constexpr uint16_t kTokPlain = 316;
