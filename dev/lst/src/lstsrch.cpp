// List search, sorted insertion, sort and set operations.
//
// Searches report where a missing element would go, so a sorted list stays
// sorted by inserting there.  The typed find reports a miss as the one's
// complement of the insertion point (p as -(p + 1)); lstSearch reports 82
// with the insertion point itself.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "lstint.h"
#include "xfer.h"

namespace {

// Finds, inserts, sorts and combines list elements by working out positions in a locked block and
// leaving insertions and deletions to the list's own routines. A search locks the block, reads
// elements through a view reader and either bisects or scans; both report the insertion point on a
// miss. Sorted insertion runs such a search first, lets its lock go, then inserts at that point,
// so the list must already be in the order the search assumes. Sorting rearranges views and writes
// the block back once. The set operations copy one list's elements out, then search or change the
// other list element by element.
const char kSrc[] = "\\dev\\lst\\src\\lstsrch.cpp";
constexpr StatusCode kNoMemory = 12;
// At or below this count a scan costs little more than a bisection, since reaching element i of a
// variable list means walking over the ones before it anyway.
constexpr uint32_t kLinearLimit = 10;  // lstSearch bisects variable lists above this count

using namespace lstint;

// Compares the common bytes as unsigned values, then lets the shorter run sort first: "ab" comes
// before "abc", and an empty run before any other. memcmp is skipped for zero bytes, so an empty
// run may have a null address.
int rawCompare(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB) {
    uint32_t n = std::min(lengthA, lengthB);
    int c = n ? std::memcmp(a, b, n) : 0;
    if (c) return c;
    return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
}

// Element views of a locked list, for search and sort.
struct View {
    // Points into the list block itself, so a view is valid only while the block stays locked and
    // its elements stay in place.
    const uint8_t* data;
    uint16_t length;
};

// Element number i of a locked list.  Variable lists are walked through a
// table of offsets filled only as far as the probes need.
class Elements {
public:
    explicit Elements(const Locked& l) : l_(l) {}
    // Returns false when the element would reach past the end of the block, which callers turn
    // into kLstBadIndex; running out of memory for the offset table gives false too. The index is
    // not checked against the count, so callers keep it below that.
    bool at(uint32_t i, View* v) {
        uint32_t off = 0;
        if (!l_.h.variable()) {
            // A fixed element's place is computed directly: with size 8, element 2 starts at 13 +
            // 2 * 8 = 29 and the block must hold at least 37 bytes. The 64-bit sum keeps the test
            // from wrapping.
            off = kLstHeaderSize + i * uint32_t(uint16_t(l_.h.size));
            if (uint64_t(off) + uint16_t(l_.h.size) > l_.size) return false;
        } else {
            try {
                if (offsets_.empty()) offsets_.push_back(kLstHeaderSize);
                // Extends the table from the last known offset up to element i, so probes that go
                // back reuse earlier steps. Each step is checked against the block size before its
                // result is stored, because a damaged length prefix could lead outside.
                while (offsets_.size() <= i) {
                    uint32_t last = offsets_.back();
                    uint32_t stored = storedSize(l_, last);
                    if (uint64_t(last) + stored > l_.size) return false;
                    offsets_.push_back(last + stored);
                }
            } catch (const std::bad_alloc&) {
                return false;
            }
            off = offsets_[i];
            // The walk has checked the elements before i; element i's own end is checked here.
            if (uint64_t(off) + storedSize(l_, off) > l_.size) return false;
        }
        uint16_t length = 0;
        v->data = elementData(l_, off, &length);
        v->length = length;
        return true;
    }

private:
    const Locked& l_;
    // Entry i is the offset of element i, starting with 13 for element 0. Entries are never
    // refreshed, so the list must not change while this object is in use.
    std::vector<uint32_t> offsets_;
};

// The bisection shared by the typed find and lstSearch.  cmp(i) compares
// element i with the key in list order (positive: the element sorts after
// the key).  Returns true when found (at *index), else false with the
// insertion point.  A failure to reach an element ends it with *failed set.
template <typename Cmp>
bool bisect(uint32_t count, Cmp cmp, int32_t* index, bool* failed) {
    *failed = false;
    // Returns before count - 1 is formed, which would wrap for an unsigned zero.
    if (count == 0) {
        *index = 0;
        return false;
    }
    // Searching 10 20 30 40 50 for 35 probes 2 (30, too low), 3 (40, too high), 2 again, then
    // closes on 3 and reports insertion point 3. With equal elements, the match found may be any
    // one of them, so callers back up if they need the first.
    uint32_t lo = 0, hi = count - 1, probe = count / 2;
    for (;;) {
        int c = 0;
        if (!cmp(probe, &c)) {
            *failed = true;
            return false;
        }
        if (c == 0) {
            *index = int32_t(probe);
            return true;
        }
        // One candidate is left and it differs from the key, so the key belongs just before or
        // just after it; after the last element this gives count.
        if (hi == lo) {
            *index = int32_t(c > 0 ? probe : probe + 1);
            return false;
        }
        if (c > 0) {
            // With two candidates left the range is closed by hand: halving rounds down to lo, so
            // the lower one could be probed forever. The survivor may be compared a second time,
            // which does no harm.
            if (hi - lo == 1) {
                probe = hi = lo;
            } else {
                hi = probe;
                probe = (probe + lo) / 2;
            }
        } else {
            if (hi - lo == 1) {
                probe = lo = hi;
            } else {
                lo = probe;
                probe = (hi + probe) / 2;
            }
        }
    }
}

// Bisects fixed-size lists in an ordered mode and scans in other cases. An ordered mode presumes
// the list already has that order; *index is set only when the status is 0.
StatusCode findLocked(const Locked& l, uint16_t mode, const uint8_t* key, uint16_t keyLength, int32_t offset,
                      int32_t* index) {
    const uint8_t order = uint8_t(mode & 0xFF);
    const bool ordered = order == kLstAscending || order == kLstDescending;
    Elements elements(l);
    // In list order: positive when the element comes after the key.
    auto cmp = [&](uint32_t i, int* c) {
        View v{};
        if (!elements.at(i, &v)) return false;
        int r = compareTyped(l.h, v.data, v.length, key, keyLength, offset);
        *c = order == kLstDescending ? -r : r;
        return true;
    };
    const uint32_t count = l.h.count;
    // Variable lists are scanned even when ordered, since their elements have to be walked from
    // the front.
    if (!l.h.variable() && ordered) {
        bool failed = false;
        int32_t at = 0;
        bool found = bisect(count, cmp, &at, &failed);
        if (failed) return fail(kSrc, __LINE__, kLstBadIndex);
        // The complement keeps a miss at position 0 apart from a match there: ~0 is -1 and ~3 is
        // -4.
        if (!found) {
            *index = ~at;
            return 0;
        }
        // Backs up to the first of several equal elements, so 5 7 7 7 9 searched for 7 gives index
        // 1, although the bisection lands on 2. With kLstNoDuplicates there is at most one equal
        // element and the step is spared.
        if (!(mode & kLstNoDuplicates)) {
            int c = 0;
            while (at > 0 && cmp(uint32_t(at - 1), &c) && c == 0) --at;
        }
        *index = at;
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        int c = 0;
        if (!cmp(i, &c)) return fail(kSrc, __LINE__, kLstBadIndex);
        if (c == 0) {
            *index = int32_t(i);
            return 0;
        }
        // In an ordered list no match can follow an element that sorts after the key, so this is
        // the insertion point. An unordered scan runs to the end and reports ~count.
        if (ordered && c > 0) {
            *index = ~int32_t(i);
            return 0;
        }
    }
    *index = ~int32_t(count);
    return 0;
}

// With useBisection the list must be in the order of fn; small variable lists are then scanned but
// still stop early. Without it the whole list is scanned for matches, unless firstOnly is set, and
// a miss reports the count as insertion point.
StatusCode searchLocked(const Locked& l, LstCompareFn fn, const void* key, bool useBisection, bool firstOnly,
                        int32_t* index, uint16_t* matchCount) {
    Elements elements(l);
    auto cmp = [&](uint32_t i, int* c) {
        View v{};
        if (!elements.at(i, &v)) return false;
        *c = fn(l.list, v.data, key);
        return true;
    };
    const uint32_t count = l.h.count;
    uint32_t matches = 0;
    int32_t at = 0;
    bool found = false;
    if (useBisection && (!l.h.variable() || count > kLinearLimit)) {
        bool failed = false;
        found = bisect(count, cmp, &at, &failed);
        if (failed) return fail(kSrc, __LINE__, kLstBadIndex);
        if (found) {
            int c = 0;
            int32_t first = at;
            while (first > 0 && cmp(uint32_t(first - 1), &c) && c == 0) --first;
            // The bisection may land inside a run of equal elements, so the run is counted
            // backward and then forward. In 5 7 7 7 9 it lands on 2, backs up to 1 for two
            // matches, and the forward loop adds the one at 3.
            matches = uint32_t(at - first) + 1;
            if (!firstOnly) {
                for (uint32_t i = uint32_t(at) + 1; i < count && cmp(i, &c) && c == 0; ++i) ++matches;
            }
            at = first;
        }
    } else {
        at = int32_t(count);
        for (uint32_t i = 0; i < count; ++i) {
            int c = 0;
            if (!cmp(i, &c)) return fail(kSrc, __LINE__, kLstBadIndex);
            if (c == 0) {
                if (!found) at = int32_t(i);
                found = true;
                ++matches;
                if (firstOnly) break;
            } else if (useBisection && c > 0) {
                if (!found) at = int32_t(i);
                break;
            }
        }
    }
    if (firstOnly && found) matches = 1;
    if (matchCount) *matchCount = uint16_t(std::min<uint32_t>(matches, 0xFFFF));
    *index = at;
    return found ? 0 : kStatusNotFound;
}

}  // namespace

namespace lstint {

// A negative offset compares whole elements. Otherwise keyLength bytes are compared from the
// offset on and what follows in the element is ignored. Types other than raw go to the installed
// value table, which gets neither lengths nor offset.
int compareTyped(const Header& h, const uint8_t* element, uint16_t elementLength, const uint8_t* key,
                 uint16_t keyLength, int32_t offset) {
    if (h.type == kLstRawType) {
        if (offset < 0) {
            // The key of a fixed-size list is read for the full element size whatever keyLength
            // says, so the caller's buffer must hold that many bytes.
            uint32_t kl = h.variable() ? keyLength : uint16_t(h.size);
            return rawCompare(element, elementLength, key, kl);
        }
        // An offset past the end is pulled back to it, leaving nothing to compare. With offset 2
        // and key "cd", "abcdef" matches, while "abc" has one byte to offer and sorts before the
        // key.
        uint32_t from = std::min<uint32_t>(uint32_t(offset), elementLength);
        uint32_t part = std::min<uint32_t>(elementLength - from, keyLength);
        int c = part ? std::memcmp(element + from, key, part) : 0;
        if (c) return c;
        return part < keyLength ? -1 : 0;
    }
    return valueOps().compareSameType(h.type, element, key);
}

}  // namespace lstint

StatusCode lstFind(ListHandle list, uint16_t mode, const void* key, uint16_t keyLength, int32_t offset,
                   int32_t* index) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    return findLocked(l, mode, static_cast<const uint8_t*>(key), keyLength, offset, index);
}

StatusCode lstFindElement(ListHandle list, uint16_t mode, const void* key, uint16_t keyLength, int32_t* index) {
    return lstFind(list, mode, key, keyLength, -1, index);
}

StatusCode lstFindPStr(ListHandle list, uint16_t mode, const uint8_t* pstr, int32_t* index) {
    // The length byte is part of the element data, hence the added 1; a string of 255 characters
    // gives 256 bytes.
    return lstFind(list, mode, pstr, uint16_t(pstr[0] + 1), -1, index);
}

StatusCode lstSearch(ListHandle list, LstCompareFn fn, const void* key, bool useBisection, bool firstOnly,
                     int32_t* index, uint16_t* matchCount) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    return searchLocked(l, fn, key, useBisection, firstOnly, index, matchCount);
}

namespace {

// Sorted insertion once the position is known: before an equal element,
// sorted flag left as it was.
StatusCode insertAt(ListHandle list, int32_t at, const void* data, uint16_t length, int32_t* index) {
    if (StatusCode st = changeElement(list, at, data, length, Change::Insert)) return st;
    if (index) *index = at;
    return 0;
}

}  // namespace

StatusCode lstInsertSorted(ListHandle list, uint16_t mode, const void* data, uint16_t length, int32_t* index) {
    int32_t at = 0;
    if (StatusCode st = lstFind(list, mode, data, length, -1, &at)) return st;
    // An equal element is already there: nothing is inserted, its index is reported and the status
    // is 0, as after an insertion.
    if (at >= 0 && (mode & kLstNoDuplicates)) {
        if (index) *index = at;
        return 0;
    }
    // Undoes the complement of a miss, so -4 inserts at 3. In unordered mode a miss gives the
    // count, which appends.
    return insertAt(list, at >= 0 ? at : ~at, data, length, index);
}

StatusCode lstInsertSorted(ListHandle list, LstCompareFn fn, const void* data, uint16_t length, int32_t* index) {
    int32_t at = 0;
    // The new data serves as the key, so fn must accept element data in both places. Not found is
    // the normal outcome here and still carries the insertion point.
    StatusCode st = lstSearch(list, fn, data, true, true, &at, nullptr);
    if (st && st != kStatusNotFound) return st;
    return insertAt(list, at, data, length, index);
}

StatusCode lstInsertSortedPStr(ListHandle list, uint16_t mode, const uint8_t* pstr, int32_t* index) {
    return lstInsertSorted(list, mode, pstr, uint16_t(pstr[0] + 1), index);
}

// ---- Sort ------------------------------------------------------------------
//
// An in-order list is found by one pass over adjacent pairs and left
// untouched.  Otherwise a quicksort with the first element of each range as
// pivot: i moves up over elements not after the pivot, j moves down over
// elements not before it, out-of-place pairs are swapped, and the pivot
// finally changes place with element j; the smaller part is sorted
// recursively, the larger one in the loop.  The sort runs on a table of the
// elements' places and the block is rebuilt once in the new order, which
// gives the order that swapping the elements one by one gives.

namespace {

// Not stable: equal elements may change their relative order. For 3 1 2 the pivot is 3, i runs off
// the end, j stops at 2, and the swap gives 2 1 3 with the pivot in its final place.
template <typename Cmp>
void quicksort(std::vector<View>& v, int32_t lo, int32_t hi, const Cmp& cmp) {
    while (lo < hi) {
        const View pivot = v[size_t(lo)];
        int32_t i = lo, j = hi + 1;
        for (;;) {
            // Steps before testing, so the pivot at lo is skipped at first and a pair just swapped
            // is not tested again. The bounds stop i at hi + 1 and j at lo.
            do ++i;
            while (i <= hi && cmp(v[size_t(i)], pivot) <= 0);
            do --j;
            while (j > lo && cmp(v[size_t(j)], pivot) >= 0);
            if (i >= j) break;
            std::swap(v[size_t(i)], v[size_t(j)]);
        }
        std::swap(v[size_t(lo)], v[size_t(j)]);
        // Recursing into the smaller part at most halves the range per level, which keeps the
        // depth to about 16 for the largest possible count.
        if (j - lo < hi - j) {
            quicksort(v, lo, j - 1, cmp);
            lo = j + 1;
        } else {
            quicksort(v, j + 1, hi, cmp);
            hi = j - 1;
        }
    }
}

template <typename Cmp>
StatusCode sortWith(ListHandle list, const Cmp& cmp) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    const uint32_t count = l.h.count;
    // Nothing needs moving, so the sorted flag is set without the changed flag; a list found in
    // order below is treated alike.
    if (count < 2) {
        l.h.flags |= kLstSorted;
        l.store();
        return 0;
    }
    std::vector<View> views;
    std::vector<uint8_t> rebuilt;
    try {
        views.reserve(count);
        Elements elements(l);
        for (uint32_t i = 0; i < count; ++i) {
            View v{};
            if (!elements.at(i, &v)) return fail(kSrc, __LINE__, kLstBadIndex);
            views.push_back(v);
        }
        bool inOrder = true;
        for (uint32_t i = 0; i + 1 < count && inOrder; ++i) inOrder = cmp(views[i], views[i + 1]) <= 0;
        if (inOrder) {
            l.h.flags |= kLstSorted;
            l.store();
            return 0;
        }
        quicksort(views, 0, int32_t(count) - 1, cmp);
        // The views still point into the block, so the new order is gathered in a separate buffer.
        // Up to the final copy the list is unchanged, and running out of memory leaves it as it
        // was.
        rebuilt.reserve(l.size - kLstHeaderSize);
        for (const View& v : views) {
            if (l.h.variable()) {
                // Puts back the length prefix that the view leaves out, low byte first: 300
                // becomes 44, 1.
                rebuilt.push_back(uint8_t(v.length));
                rebuilt.push_back(uint8_t(v.length >> 8));
            }
            rebuilt.insert(rebuilt.end(), v.data, v.data + v.length);
        }
    } catch (const std::bad_alloc&) {
        return fail(kSrc, __LINE__, kNoMemory);
    }
    std::memcpy(l.p + kLstHeaderSize, rebuilt.data(), rebuilt.size());
    l.h.flags |= kLstChanged | kLstSorted;
    l.store();
    return 0;
}

}  // namespace

StatusCode lstSort(ListHandle list, uint16_t order) {
    int16_t type = 0, size = 0;
    if (StatusCode st = lstInfo(list, &type, &size, nullptr)) return st;
    // Any order other than descending sorts ascending, kLstUnordered included.
    const bool descending = uint8_t(order & 0xFF) == kLstDescending;
    return sortWith(list, [&](const View& a, const View& b) {
        int c = type == kLstRawType ? rawCompare(a.data, a.length, b.data, b.length)
                                    : valueOps().compareSameType(type, a.data, b.data);
        return descending ? -c : c;
    });
}

StatusCode lstSort(ListHandle list, LstCompareFn fn) {
    // fn runs while the block is locked and views point into it, so it must not change the list.
    // It gets no lengths, which matters for variable elements.
    return sortWith(list, [&](const View& a, const View& b) { return fn(list, a.data, b.data); });
}

// ---- Sets --------------------------------------------------------------------

namespace {

StatusCode sameType(ListHandle a, ListHandle b) {
    int16_t ta = 0, tb = 0;
    if (StatusCode st = lstInfo(a, &ta, nullptr, nullptr)) return st;
    if (StatusCode st = lstInfo(b, &tb, nullptr, nullptr)) return st;
    if (ta != tb) return fail(kSrc, __LINE__, kLstBadIndex);
    return 0;
}

// A copy of the elements of b, so that b may be a itself.
StatusCode copyElements(ListHandle b, std::vector<std::vector<uint8_t>>* out) {
    Locked l;
    if (StatusCode st = l.lock(b)) return st;
    Elements elements(l);
    try {
        out->reserve(l.h.count);
        for (uint32_t i = 0; i < l.h.count; ++i) {
            View v{};
            if (!elements.at(i, &v)) return fail(kSrc, __LINE__, kLstBadIndex);
            out->emplace_back(v.data, v.data + v.length);
        }
    } catch (const std::bad_alloc&) {
        return fail(kSrc, __LINE__, kNoMemory);
    }
    return 0;
}

// Without out, a itself is changed and a failure leaves the steps already done in place. With out,
// the work goes into a duplicate of a, which is disposed of on failure and *out set to null.
template <typename Each>
StatusCode onTarget(ListHandle a, ListHandle b, ListHandle* out, const Each& each) {
    if (StatusCode st = sameType(a, b)) return st;
    std::vector<std::vector<uint8_t>> elements;
    // Copying also releases the lock on b before the target is changed, and fixes the number of
    // steps, so adding a list to itself ends.
    if (StatusCode st = copyElements(b, &elements)) return st;
    ListHandle target = a;
    if (out) {
        if (StatusCode st = lstDuplicate(out, a)) return st;
        target = *out;
    }
    StatusCode st = 0;
    for (auto& e : elements) {
        st = each(target, e);
        if (st) break;
    }
    if (st && out) {
        memDisposeHandle(*out);
        *out = nullptr;
    }
    return st;
}

// The sizes come from 16-bit view lengths, so the narrowing loses nothing.
uint16_t length16(const std::vector<uint8_t>& e) { return uint16_t(e.size()); }

}  // namespace

StatusCode lstAddList(ListHandle a, ListHandle b, uint16_t mode, ListHandle* out) {
    return onTarget(a, b, out, [mode](ListHandle target, std::vector<uint8_t>& e) {
        // Tests the whole mode word: 1 2 plus 2 3 gives 1 2 2 3 with mode 0. With kLstNoDuplicates
        // alone it goes through the search below and gives 1 2 3, missing elements being appended.
        if (mode == 0) return lstInsert(target, -1, e.data(), length16(e));
        return lstInsertSorted(target, mode, e.data(), length16(e), nullptr);
    });
}

StatusCode lstRemoveList(ListHandle a, ListHandle b, uint16_t mode, ListHandle* out) {
    return onTarget(a, b, out, [mode](ListHandle target, std::vector<uint8_t>& e) -> StatusCode {
        int32_t at = 0;
        if (StatusCode st = lstFind(target, mode, e.data(), length16(e), -1, &at)) return st;
        // Elements absent from the target are passed over. Each element of b removes at most one
        // equal element, so 5 5 7 less a single 5 leaves 5 7.
        if (at < 0) return 0;
        return lstDelete(target, at);
    });
}

StatusCode lstCompareSets(ListHandle a, ListHandle b, uint16_t mode, int16_t* result) {
    if (StatusCode st = sameType(a, b)) return st;
    auto allIn = [mode](ListHandle from, ListHandle in, bool* all) -> StatusCode {
        std::vector<std::vector<uint8_t>> elements;
        if (StatusCode st = copyElements(from, &elements)) return st;
        *all = true;
        for (auto& e : elements) {
            int32_t at = 0;
            if (StatusCode st = lstFind(in, mode, e.data(), length16(e), -1, &at)) return st;
            if (at < 0) {
                *all = false;
                break;
            }
        }
        return 0;
    };
    bool all = false;
    if (StatusCode st = allIn(b, a, &all)) return st;
    if (!all) {
        *result = -1;
        return 0;
    }
    // Without the no-duplicates bit the reverse search decides, so repeats do not count: 1 1
    // against 1 gives 0.
    if (!(mode & 0x8000)) {
        if (StatusCode st = allIn(a, b, &all)) return st;
        *result = all ? 0 : 1;
        return 0;
    }
    // When neither list holds duplicates and all of b is in a, comparing the counts is enough and
    // saves the second search: 1 2 3 against 1 2 gives 1.
    uint16_t ca = 0, cb = 0;
    if (StatusCode st = lstCount(a, &ca)) return st;
    if (StatusCode st = lstCount(b, &cb)) return st;
    *result = ca > cb ? 1 : 0;
    return 0;
}
