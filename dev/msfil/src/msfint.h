// Private state shared by the file store's source files.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "msf.h"

struct MsfState {
    bool open = false;
    StreamHandle root = 0;
    bool rootOpen = false;
    std::vector<MsfFolderEntry> folders;  // name order
    uint32_t nextFolderId = 1;
    uint32_t changeStamp = 0;
    std::vector<uint8_t> summary;
    std::map<FolderId, std::unique_ptr<MsfFolder>> openFolders;
};
MsfState& msfState();

// Finds a root entry by id; null when absent.
MsfFolderEntry* msfRootEntry(FolderId id);
// Closes every cached folder block and index stream.
void msfDropFolders();
// True when a value is a true flag (absent, empty or false: false).
bool msfIsTrue(const AttrValue* v);
// Reads one value, dropping CR and LF from type-4 texts.
StatusCode msfReadValue(StreamHandle* s, AttrValue* v);
