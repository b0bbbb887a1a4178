// Private to the rule export file's sources and their tests: the one
// transfer (export or import) that runs at a time, and the helpers both
// directions share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rule.h"

namespace rulxfile {

// Record tags: tag n is keyword n + 1 of "STR#" 262.
enum Tag : uint16_t {
  kTagEnd = 0, kTagSetFlags, kTagSetName, kTagData, kTagItem, kTagRuleName, kTagTriggerKind, kTagTriggerText,
  kTagTriggerFolder, kTagScheduleKind, kTagTriggerTime, kTagTriggerMessage, kTagDdeService, kTagDdeTopic,
  kTagDdeItem,
};
inline constexpr uint16_t kTagCount = 15;
inline constexpr int16_t kKeywordList = 262;

enum class State : uint8_t { None, Set, Rule, Item };

// A stored rule of the import's current set as the search for the rule an
// imported one replaces needs it: its index entry's trigger, the folder and
// message of its timer, and its first item's name (read when first asked).
struct StoredRule {
  uint32_t id = 0;
  TriggerValue trigger;
  bool timer = false;
  uint32_t timerFolder = 0;
  uint8_t timerMessage[kEvtMsgIdBytes] = {};
  bool itemRead = false;
  std::string firstItem;
};
struct StoredRules {
  uint32_t setId = 0;  // 0: not read
  std::vector<StoredRule> rules;
};
// The rules of a set, with the timers of the event table.
StatusCode readStoredRules(uint32_t setId, StoredRules* out);
StatusCode findStoredRule(StoredRules* stored, const RuleRecord* rule, const uint8_t* firstItem,
                          bool reminderFolder, uint32_t* found);

struct Transfer {
  uint8_t quiet = 0;
  uint8_t overwrite = 0;
  uint8_t countOnly = 0;
  uint16_t scope = 0;
  uint16_t items = 0;
  uint16_t nextStandard = 0;
  bool streamCall = false;
  StreamHandle* stream = nullptr;
  MemHandle keywords = nullptr;
  MemHandle kinds = nullptr;      // "CST#" 261
  MemHandle schedules = nullptr;  // "CST#" 2554
  RulTransferProgress progress = nullptr;
  // Import.
  State state = State::None;
  uint32_t setId = 0;
  uint32_t ruleId = 0;
  RuleSetHeader set;
  RuleRecord rule;
  RuleItem item;
  uint8_t firstItem[256] = {};
  char messageText[64] = {};
  bool reminderFolder = false;  // the current reminder named its folder
  bool ddeService = false;      // the current rule's tag 12 was read
  uint16_t nameCursor = 0;
  uint8_t savedQuiet = 0;
  // The current set's stored rules, kept in step with the import's changes,
  // so that each imported rule is matched without reading the set again.
  StoredRules stored;
};
Transfer& transfer();

// Loads the keyword list and the kind lists, sets quiet (the context's flag
// too) and resets the counts; rulxEnd releases them and restores the flag.
StatusCode begin(uint8_t quiet);
void end();

// Entry 1 of "STR#" 2568: the first standard set's name.
void firstStandardName(uint8_t* out);
bool isFirstStandard(const uint8_t* name);
void countItem();

// The seams to the message export and import.
uint8_t wasExported(uint32_t folderId, const uint8_t* msgId);
StatusCode resolveMessageRef(uint32_t folderId, const char* text, uint32_t ruleId, RulMessageRef* trigger);

StatusCode importLoop();

}  // namespace rulxfile
