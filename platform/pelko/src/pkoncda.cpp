// Directory assistance's name pages (ordinal 82): the names of one class
// matching the caller's patterns, a page at a time forwards or backwards,
// with the session keeping where its last page lay.
#include "pkoint.h"

#include <algorithm>
#include <cctype>

namespace pko {

using namespace detail;

namespace {

// The selection of the last first or last page, and the names it handed
// out last: [start, end) of the selection.
struct PagePosition {
    std::vector<NcdaEntry> selection;
    size_t start = 0;
    size_t end = 0;
};
// Slot session - 1 belongs to that session, since session numbers start at 1. The contents must
// outlive a call, because next and previous pages are cut from them without reloading.
PagePosition gPages[kMaxNcdaSockets];

// Matches the whole text without regard to case, going back only to the latest '*'. On a mismatch
// that star takes one more character: with "a*c" and "abcc" it first takes "b", then "bc" because
// a "c" was left over, and the match succeeds.
bool wildMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (t < text.size()) {
        // The '*' test keeps a literal star in the text from using up the pattern's star as an
        // ordinary character.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Parts count from 0 and are split at '@': part 1 of "A@B@C" is "B". A part the name lacks comes
// back empty, which a "*" pattern still matches.
std::string part(std::string_view name, int which) {
    size_t from = 0;
    for (int k = 0; k < which; ++k) {
        const size_t at = name.find('@', from);
        if (at == std::string_view::npos) return {};
        from = at + 1;
    }
    const size_t to = name.find('@', from);
    return std::string(name.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

bool selected(const NcdaEntry& e, uint8_t selector, std::string_view item, std::string_view group,
              std::string_view org) {
    if (e.cls != selector) return false;
    const std::string_view i = item.empty() ? "*" : item;
    const std::string_view g = group.empty() ? "*" : group;
    // An item pattern holding '@' is tried against the full name, otherwise against part 0 alone.
    // The group pattern must match in either case.
    const bool itemOk = i.find('@') != std::string_view::npos ? wildMatch(i, e.name) : wildMatch(i, part(e.name, 0));
    if (!itemOk || !wildMatch(g, part(e.name, 1))) return false;
    // The organisation is compared by key, not as a pattern, so wildcards have no special meaning
    // here.
    return org.empty() || nameKey(part(e.name, 2)) == nameKey(org);
}

}  // namespace

void detail::ncdaForgetPages(uint16_t session) {
    if (session != 0 && session <= kMaxNcdaSockets) gPages[session - 1] = PagePosition{};
}

Result PkoGetNcdaNames(uint16_t session, uint16_t mode, uint8_t selector, uint8_t& inOutCount, std::string_view,
                       std::string_view item, std::string_view group, std::string_view org, std::string_view,
                       NcdaNamesPage& out) {
    out = NcdaNamesPage{};
    // Saved before the count is zeroed, so that every error return reports no names.
    const uint8_t wanted = inOutCount;
    inOutCount = 0;
    noteCall("PkoGetNcdaNames");
    RootLock lock;
    if (lock.status() != kOk) return lock.status();
    const std::string& root = lock.root();
    if (Result fault = faultCheck(root, "PkoGetNcdaNames", "ncda")) return fault;
    if (!ncdaSessionOpen(session)) return kNcdaBadSession;
    if (wanted == 0 || wanted > kNcdaPageNames || mode < kNcdaFirstPage || mode > kNcdaFirstInOrg) return kBadArgument;
    PagePosition& pos = gPages[session - 1];
    // Only these modes apply the patterns. Next and previous pages ignore them and walk the stored
    // selection, which is empty if none was made.
    if (mode == kNcdaFirstPage || mode == kNcdaFirstInOrg || mode == kNcdaLastPage) {
        std::vector<NcdaEntry> all;
        // Loading comes before the reset, so a failed load leaves the session's earlier selection
        // and position usable.
        if (Result r = loadNcda(root, all)) return r;
        pos = PagePosition{};
        for (auto& e : all)
            if (selected(e, selector, item, group, mode == kNcdaFirstInOrg ? org : std::string_view{}))
                pos.selection.push_back(e);
    }
    const size_t size = pos.selection.size();
    size_t from = 0, to = 0;
    switch (mode) {
    case kNcdaFirstPage:
    case kNcdaFirstInOrg:
        to = std::min<size_t>(wanted, size);
        break;
    case kNcdaNextPage:
        from = std::min(pos.end, size);
        to = std::min(from + wanted, size);
        break;
    case kNcdaPreviousPage:
        to = std::min(pos.start, size);
        // With two names wanted, a start of 3 gives [1, 3) and a start of 1 gives the short page
        // [0, 1).
        from = to > wanted ? to - wanted : 0;
        break;
    case kNcdaLastPage:
        to = size;
        from = size > wanted ? size - wanted : 0;
        break;
    }
    // An empty page leaves the position where it was.
    if (to > from) {
        pos.start = from;
        pos.end = to;
    }
    for (size_t k = from; k < to; ++k) {
        auto& n = out.names[out.count++];
        n.name = pos.selection[k].name.substr(0, 69);
        n.description = pos.selection[k].description.substr(0, 655);
    }
    inOutCount = static_cast<uint8_t>(out.count);
    return kOk;
}

}  // namespace pko
