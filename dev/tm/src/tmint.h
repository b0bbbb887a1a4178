// Private state shared by the files of the time module.
#pragma once

#include <string>
#include <vector>

#include "tm.h"

namespace tmint {

struct RuleCache {
    int year = -1;
    int start = -1;  // index into the rule table, -1 when absent
    int end = -1;
    bool northern = false;
    int startDay = 0;  // change days of the two rules in that year
    int endDay = 0;
};

struct State {
    int32_t zoneOffset = kTmDefaultZoneOffset;
    TimeInterval startOfDay = 0;
    bool haveRules = false;
    std::vector<DstRule> rules;
    RuleCache cache;
    // "STR#" 263: words of the time and date parsers, entry 1 first.
    std::vector<std::string> words;
    // International format records 0 and 1, kept from start-up.
    std::vector<uint8_t> record[2];
    bool haveRecords = false;
};

State& state();
const TmSeams& seams();

// Floor modulo for calendar arithmetic on possibly negative values.
inline int64_t floorMod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}
inline int64_t floorDiv(int64_t a, int64_t m) { return (a - floorMod(a, m)) / m; }

// Format record byte (0 beyond the record's end).
uint8_t recByte(int k, size_t offset);
const uint8_t* recBytes(int k, size_t offset, size_t count);  // nullptr when short

void report(const char* src, int line, StatusCode status, const char* detail);

}  // namespace tmint
