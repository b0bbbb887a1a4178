// A store kept in memory for the store layer's tests: folders by id and
// name, messages as attribute lists, and counters of what was asked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ms.h"

namespace memstore {

struct Counters {
  int headerReads = 0;
  int wholeReads = 0;
  int summaryFills = 0;
  int writes = 0;
  int deletes = 0;
  int discards = 0;
  int reorders = 0;
  int empties = 0;
  int folderOpens = 0;
  int folderCloses = 0;
  int objectCopies = 0;
  int objectDeletes = 0;
  int inits = 0;
  int terms = 0;
};

Counters& counters();
// Forgets everything and registers the table as the file store.
void reset();
const StoreOps* ops();

// Set-up helpers (outside the layer).
FolderId addFolder(const std::string& name, uint16_t messageCount = 0);
MsgId addMessage(FolderId folder, const std::vector<std::pair<uint16_t, AttrValue>>& attrs);
bool hasMessage(FolderId folder, MsgId id);
// A stored attribute, without the layer (82 when absent).
StatusCode storedAttr(FolderId folder, MsgId id, uint16_t attr, AttrValue* out);
size_t messageCount(FolderId folder);
// Whether any stored value of any message holds the bytes (inline payloads
// and the data of handle values).
bool anyStoredHolds(const std::string& bytes);
std::string folderName(FolderId folder);
void setAttachmentLimit(uint16_t limit);
void setInitStatus(StatusCode st);

// Objects, by message and object number.
void addObject(FolderId folder, MsgId id, uint16_t number);
bool hasObject(FolderId folder, MsgId id, uint16_t number);

MsgId idOf(uint32_t number);
AttrValue text(const char* s);

}  // namespace memstore
