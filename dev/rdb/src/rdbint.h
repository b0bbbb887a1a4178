// Shared between the files of the rule database.
#pragma once

#include <vector>

#include "rdb.h"

struct RdbDb {
    TdbFile file = nullptr;
    uint32_t rootNumber = 0;
    TdbTable root = nullptr;
    std::vector<uint8_t> index;  // the trigger index
    bool indexValid = false;
};

struct RdbState {
    RdbDb db[3];  // 1 public, 2 private
    uint16_t current = 0;
    bool admin = false;
    uint16_t generation = 0;
    std::vector<uint8_t> buffer;  // the shared record buffer
    RuleSelection context;
};

RdbState& rdbState();
RdbSeams& rdbSeams();  // resolved (defaults filled in)
StatusCode rdbReadItemCode(TdbFile file, TdbTable table, uint32_t pos, MemHandle* code);
