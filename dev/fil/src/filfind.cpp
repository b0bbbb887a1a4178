// Directory searches.

#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Runs directory searches whose state lives on the heap behind record->search, made by the first
// search and reused by later ones. Each step goes through report, which copies the match into the
// record or blanks it. The state outlives a failed search, so filFindClose is needed to free it.
const char kSrc[] = "\\dev\\fil\\src\\filfind.cpp";

StatusCode report(FileFindRecord* record, uint16_t err) {
    auto* state = static_cast<dos::FindState*>(record->search);
    if (err) {
        record->name[0] = 0;
        record->attrib = 0;
        // Callers end their loops on 137, whatever stopped the search.
        return recorded(kSrc, __LINE__, kFilNoMatch, nullptr);
    }
    std::memcpy(record->name, state->name, sizeof record->name);
    record->attrib = state->attributes;
    return 0;
}
}  // namespace

StatusCode filFindFirst(const char* pattern, uint16_t attributes, FileFindRecord* record) {
    // The caller must set search to null before the first use.
    if (!record->search) record->search = new dos::FindState;
    auto* state = static_cast<dos::FindState*>(record->search);
    return report(record, dos::findFirst(pattern, attributes, state));
}

StatusCode filFindNext(FileFindRecord* record) {
    if (!record->search) return recorded(kSrc, __LINE__, kFilNoMatch, nullptr);
    return report(record, dos::findNext(static_cast<dos::FindState*>(record->search)));
}

StatusCode filFindClose(FileFindRecord* record) {
    delete static_cast<dos::FindState*>(record->search);
    // Null makes a second close harmless.
    record->search = nullptr;
    return 0;
}
