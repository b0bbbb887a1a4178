// Private parts of the secure-mailbox module.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "filsec.h"
#include "log.h"

namespace secint {

struct State {
    uint8_t secureMode = 0;
    bool keySet = false;
    std::string keyUser;          // the name the key came from
    uint32_t keyStart = 0;        // 0: environment or default
    bool membersLoaded = false;
    std::vector<std::string> members;  // the member list; empty when none
    FilSecSeams seams{};
};
State& st();

// Seams with their defaults applied.
std::string productPath(uint16_t file);
const char* configuredUserName();
bool netStoreMode();
int platformCode();

// Failure reports: recorded only (logTitledError records and logs under a title).
StatusCode recorded(const char* src, int line, StatusCode status);

// The whole security file as filRead returns it.
StatusCode loadFile(FileNumber* number, std::vector<uint8_t>* bytes);

struct Entry {
    uint8_t access = 0;
    std::string name;
};
// Entries after the header; 1310 for a damaged entry (logged under title).
StatusCode parseEntries(const std::vector<uint8_t>& bytes, std::vector<Entry>* entries);

void wipe(std::string* s);

}  // namespace secint
