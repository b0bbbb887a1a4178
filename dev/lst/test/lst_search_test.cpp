// List search, sorted insertion, sort and set operations.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakefile.h"
#include "lst.h"
#include "xfer.h"

namespace {

// Builds small lists in memory, runs the list library over them and compares the index, status,
// contents or flag byte it gives with literal expectations. The fixture owns the lists: its
// builders record the handles and TearDown disposes them, so a list the library returns has to be
// handed over too. Free helpers read a list back as plain values, and one comparison routine with
// a call counter serves the tests that supply their own ordering. Steps within a test often work
// on the list the step before left, so their order matters.
class Search : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_MEMORY(); }
    void TearDown() override {
        for (ListHandle l : made_) memDisposeHandle(l);
    }
    ListHandle longs(std::initializer_list<int32_t> values) {
        ListHandle l = make(0);
        for (int32_t v : values) {
            uint8_t b[4];
            lePutU32(b, uint32_t(v));
            // Position -1 appends, so the list keeps the order of the initializer, sorted or not.
            EXPECT_EQ(lstInsert(l, -1, b, 4), 0);
        }
        return l;
    }
    // Raw elements of their own lengths.
    ListHandle words(std::initializer_list<const char*> values) {
        // Size -1 lets each element have its own length; the terminating zero of a word is not
        // stored.
        ListHandle l = make(7, -1);
        for (const char* v : values) EXPECT_EQ(lstInsert(l, -1, v, uint16_t(std::strlen(v))), 0);
        return l;
    }
    ListHandle make(int16_t type, int16_t size = 0) {
        ListHandle l = nullptr;
        EXPECT_EQ(lstCreate(type, size, 0, &l), 0);
        made_.push_back(l);
        return l;
    }
    // Takes over a list that a library call created. Pass each handle once, since TearDown
    // disposes every entry of made_.
    ListHandle keep(ListHandle l) {
        made_.push_back(l);
        return l;
    }
    std::vector<ListHandle> made_;
};

int32_t findLong(ListHandle l, uint16_t mode, int32_t key) {
    uint8_t b[4];
    lePutU32(b, uint32_t(key));
    // A start value that no case expects, so a search that leaves the index unset shows up as a
    // mismatch.
    int32_t at = 12345;
    EXPECT_EQ(lstFind(l, mode, b, 4, -1, &at), 0);
    return at;
}

// Reads into a 4-byte buffer, so it suits only lists whose elements are four bytes long.
std::vector<int32_t> valuesOf(ListHandle l) {
    uint16_t n = 0;
    lstCount(l, &n);
    std::vector<int32_t> v;
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t b[4];
        EXPECT_EQ(lstGet(l, i, b), 0);
        v.push_back(int32_t(leGetU32(b)));
    }
    return v;
}

std::string wordsOf(ListHandle l) {
    uint16_t n = 0;
    lstCount(l, &n);
    std::string s;
    for (uint16_t i = 0; i < n; ++i) {
        // Elements must fit these 64 bytes, because the append below takes as many bytes as the
        // reported length says.
        char buf[64] = {};
        uint16_t full = 0;
        EXPECT_EQ(lstGetEx(l, i, buf, sizeof buf, &full), 0);
        if (i) s += ' ';
        s.append(buf, full);
    }
    return s;
}

// Writes the flag byte at offset 12 of the block directly, which lets a test start from a state of
// its own choosing.
void setFlags(ListHandle l, uint8_t flags) {
    static_cast<uint8_t*>(memLockHandle(l))[12] = flags;
    memUnlockHandle(l);
}

uint8_t flagsOf(ListHandle l) {
    uint8_t f = static_cast<uint8_t*>(memLockHandle(l))[12];
    memUnlockHandle(l);
    return f;
}

// A miss is reported as the complement of the insertion point, which is negative even for position
// 0. Key 25 belongs before the 30 at index 4, so the result is ~4, or -5. An unordered miss points
// past the end: ~3 for three elements.
TEST_F(Search, TypedFindReportsMatchOrInsertionPoint) {
    ListHandle up = longs({10, 20, 20, 20, 30, 40});
    ListHandle down = longs({40, 30, 20, 20, 20, 10});
    ListHandle loose = longs({30, 10, 20});
    struct Case {
        ListHandle list;
        uint16_t mode;
        int32_t key, index;
    } cases[] = {
        {up, kLstAscending, 5, -1},     // before every element: insertion point 0
        {up, kLstAscending, 10, 0},
        {up, kLstAscending, 20, 1},     // the first of three equal elements
        {up, kLstAscending, 25, ~4},
        {up, kLstAscending, 40, 5},
        {up, kLstAscending, 45, -7},    // -(count + 1)
        {up, kLstAscending | kLstNoDuplicates, 20, 3},  // no backing up from the probe
        {down, kLstDescending, 50, -1},
        {down, kLstDescending, 35, ~1},
        {down, kLstDescending, 20, 2},
        {down, kLstDescending, 5, -7},
        {loose, kLstUnordered, 20, 2},
        {loose, kLstUnordered, 25, ~3},
        {make(0), kLstAscending, 1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(findLong(c.list, c.mode, c.key), c.index) << c.key << " mode " << c.mode;
}

// A key that extends an element sorts after it, so "dd" belongs behind both "d" entries, at 3.
// With an offset, only the key's length is compared from that byte on: "02" at 2 finds "ab02", and
// "b0" at 1 finds "ab01". Offset -1 is used with a key as long as the element.
TEST_F(Search, RawKeysWithAndWithoutOffset) {
    ListHandle v = words({"b", "d", "d", "f"});
    struct Case {
        const char* key;
        int32_t index;
    } cases[] = {{"a", -1}, {"d", 1}, {"e", ~3}, {"g", ~4}, {"dd", ~3}};
    for (const auto& c : cases) {
        int32_t at = 0;
        ASSERT_EQ(lstFindElement(v, kLstAscending, c.key, uint16_t(std::strlen(c.key)), &at), 0);
        EXPECT_EQ(at, c.index) << c.key;
    }
    ListHandle fixed = make(7, 4);
    for (const char* e : {"ab01", "ab02", "cd03"}) ASSERT_EQ(lstInsert(fixed, -1, e, 4), 0);
    struct Off {
        const char* key;
        int32_t offset, index;
    } offs[] = {{"cd", 0, 2}, {"02", 2, 1}, {"ab02", -1, 1}, {"zz", 0, ~3}, {"b0", 1, 0}};
    for (const auto& c : offs) {
        int32_t at = 0;
        ASSERT_EQ(lstFind(fixed, kLstUnordered, c.key, uint16_t(std::strlen(c.key)), c.offset, &at), 0);
        EXPECT_EQ(at, c.index) << c.key;
    }
}

// Counts calls of byFirstByte in all tests, so it must be reset just before a search whose count
// is checked.
int gCalls = 0;
// Positive when the element sorts after the key. Only the first byte of either side is read, as
// unsigned, so a key may be a single character or a whole element, and elements differing later
// count as equal.
int byFirstByte(ListHandle, const uint8_t* element, const void* key) {
    ++gCalls;
    return int(element[0]) - int(*static_cast<const uint8_t*>(key));
}

// Bisection is requested both times, but with 10 variable elements the routine is still called
// once for each. The 11-element list must manage with at most 7 calls.
TEST_F(Search, CallerRoutineBisectsVariableListsAboveTen) {
    struct Case {
        int count;
        bool bisects;
    } cases[] = {{10, false}, {11, true}};
    for (const auto& c : cases) {
        ListHandle l = make(7, -1);
        for (int i = 0; i < c.count; ++i) {
            uint8_t e[3] = {uint8_t('a' + i), 'x', 'y'};
            // Lengths cycle through 1, 2 and 3, so an element's place cannot be worked out from
            // one common size.
            ASSERT_EQ(lstInsert(l, -1, e, uint16_t(1 + i % 3)), 0);
        }
        // The key matches the last element, the one a scan from the front reaches only after
        // calling the routine for every element.
        uint8_t key = uint8_t('a' + c.count - 1);
        int32_t at = -5;
        uint16_t matches = 0;
        gCalls = 0;
        ASSERT_EQ(lstSearch(l, byFirstByte, &key, true, true, &at, &matches), 0);
        EXPECT_EQ(at, c.count - 1);
        if (c.bisects)
            EXPECT_LE(gCalls, 7) << c.count;
        else
            EXPECT_EQ(gCalls, c.count);
    }
}

// Here a miss is told by status 82, not by a negative index. Bisecting for 'd' gives its insertion
// point, 5, while a scan gives the element count, 6. For 'b' the index is the first of the run, 1,
// and the match count is 3, or 1 when only the first is wanted.
TEST_F(Search, CallerRoutineMatchesAndMisses) {
    ListHandle l = make(7, 2);
    for (const char* e : {"a0", "b1", "b2", "b3", "c4", "e5"}) ASSERT_EQ(lstInsert(l, -1, e, 2), 0);
    struct Case {
        char key;
        bool bisect, firstOnly;
        StatusCode status;
        int32_t index;
        uint16_t matches;
    } cases[] = {
        {'b', true, false, 0, 1, 3},  {'b', true, true, 0, 1, 1},   {'b', false, false, 0, 1, 3},
        {'d', true, false, 82, 5, 0}, {'d', false, false, 82, 6, 0}, {'d', false, true, 82, 6, 0},
        {'0', true, false, 82, 0, 0}, {'z', true, false, 82, 6, 0},
    };
    for (const auto& c : cases) {
        // Neither start value is an expected result, so both outputs must be written on a miss as
        // well.
        int32_t at = -9;
        uint16_t matches = 99;
        EXPECT_EQ(lstSearch(l, byFirstByte, &c.key, c.bisect, c.firstOnly, &at, &matches), c.status) << c.key;
        EXPECT_EQ(at, c.index) << c.key << c.bisect;
        EXPECT_EQ(matches, c.matches) << c.key << c.bisect;
    }
}

TEST_F(Search, SortedInsertion) {
    ListHandle l = longs({10, 20, 30});
    ASSERT_EQ(lstSetSorted(l, true), 0);
    // The cases share one list and build on each other: 25 lands at 3 only because the case before
    // added a second 20. Reordering them changes the expected contents.
    struct Case {
        uint16_t mode;
        int32_t value, index;
        std::vector<int32_t> after;
    } cases[] = {
        {kLstAscending | kLstNoDuplicates, 20, 1, {10, 20, 30}},  // already there: not added
        {kLstAscending, 20, 1, {10, 20, 20, 30}},                   // before the equal element
        {kLstAscending, 25, 3, {10, 20, 20, 25, 30}},
        {kLstAscending, 99, 5, {10, 20, 20, 25, 30, 99}},
        {kLstAscending, 1, 0, {1, 10, 20, 20, 25, 30, 99}},
    };
    for (const auto& c : cases) {
        uint8_t b[4];
        lePutU32(b, uint32_t(c.value));
        int32_t at = -1;
        ASSERT_EQ(lstInsertSorted(l, c.mode, b, 4, &at), 0);
        EXPECT_EQ(at, c.index) << c.value;
        EXPECT_EQ(valuesOf(l), c.after) << c.value;
    }
    EXPECT_TRUE(lstIsSorted(l));  // left as it was
    ListHandle w = make(7, 2);
    for (const char* e : {"b0", "d1"}) ASSERT_EQ(lstInsertSorted(w, byFirstByte, e, 2, nullptr), 0);
    int32_t at = -1;
    ASSERT_EQ(lstInsertSorted(w, byFirstByte, "c2", 2, &at), 0);
    EXPECT_EQ(at, 1);
    // Equal by first byte to "b0", so it goes in front of it, at 0.
    ASSERT_EQ(lstInsertSorted(w, byFirstByte, "b3", 2, &at), 0);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(wordsOf(w), "b3 b0 c2 d1");
}

TEST_F(Search, SortOrdersAndLeavesSortedListsAlone) {
    ListHandle l = longs({1, 2, 2, 5});
    // Clears the flags first, so the sorted flag seen afterwards can only come from the sort.
    setFlags(l, 0);
    ASSERT_EQ(lstSort(l, kLstAscending), 0);
    EXPECT_EQ(flagsOf(l), kLstSorted);  // one pass, nothing changed
    ASSERT_EQ(lstSort(l, kLstDescending), 0);
    EXPECT_EQ(valuesOf(l), (std::vector<int32_t>{5, 2, 2, 1}));
    EXPECT_EQ(flagsOf(l), kLstSorted | kLstChanged);
    ListHandle m = longs({7, -3, 12, 0, -3, 99, 4});
    // The cast picks the overload that takes an order mode; a bare 0 is also a null pointer
    // constant.
    ASSERT_EQ(lstSort(m, uint16_t(0)), 0);  // any other order byte: ascending
    EXPECT_EQ(valuesOf(m), (std::vector<int32_t>{-3, -3, 0, 4, 7, 12, 99}));
    ListHandle one = longs({3});
    setFlags(one, 0);
    ASSERT_EQ(lstSort(one, kLstAscending), 0);
    EXPECT_EQ(flagsOf(one), kLstSorted);
    // Variable elements keep their own lengths.
    ListHandle w = words({"pear", "fig", "apple", "kiwi", "banana", "fig"});
    ASSERT_EQ(lstSort(w, kLstAscending), 0);
    EXPECT_EQ(wordsOf(w), "apple banana fig fig kiwi pear");
}

// The second byte records each element's original position, which the comparison ignores. The
// fixture file thus pins the exact order of ties, and a sort that orders keys correctly but leaves
// ties differently fails here.
TEST_F(Search, SortOrderOfEqualElements) {
    const int keys[] = {3, 1, 3, 2, 1, 3, 2, 1, 0, 3, 2, 2, 1, 3};
    ListHandle l = make(7, 2);
    for (int i = 0; i < int(std::size(keys)); ++i) {
        uint8_t e[2] = {uint8_t(keys[i]), uint8_t(i)};
        ASSERT_EQ(lstInsert(l, -1, e, 2), 0);
    }
    ASSERT_EQ(lstSort(l, byFirstByte), 0);
    std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/sort_equal.txt");
    std::vector<int> want;
    for (int t; in >> t;) want.push_back(t);
    // An unreadable fixture gives an empty list and stops the test here.
    ASSERT_EQ(want.size(), std::size(keys));
    std::vector<int> got;
    for (uint16_t i = 0; i < std::size(keys); ++i) {
        uint8_t e[2];
        ASSERT_EQ(lstGet(l, i, e), 0);
        got.push_back(e[1]);
    }
    EXPECT_EQ(got, want);
}

TEST_F(Search, SetOperations) {
    ListHandle a = longs({1, 2, 3});
    ListHandle b = longs({2, 4});
    ListHandle other = make(1);
    // Not a real handle; it must not be used before a successful call has replaced it.
    ListHandle out = reinterpret_cast<ListHandle>(1);
    // Lists of different element types, 0 and 1 here, are refused with status 22 and the first
    // list stays unchanged.
    EXPECT_EQ(lstAddList(a, other, 0, &out), 22);
    EXPECT_EQ(valuesOf(a), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(lstRemoveList(a, other, 0, nullptr), 22);
    int16_t rel = 5;
    EXPECT_EQ(lstCompareSets(a, other, 0, &rel), 22);

    ASSERT_EQ(lstAddList(a, b, 0, &out), 0);
    keep(out);
    EXPECT_EQ(valuesOf(out), (std::vector<int32_t>{1, 2, 3, 2, 4}));
    EXPECT_EQ(valuesOf(a), (std::vector<int32_t>{1, 2, 3}));
    // With no output handle the first list itself is changed; the 2 is already there, so only 4 is
    // added.
    ASSERT_EQ(lstAddList(a, b, kLstAscending | kLstNoDuplicates, nullptr), 0);
    EXPECT_EQ(valuesOf(a), (std::vector<int32_t>{1, 2, 3, 4}));
    ListHandle removed = nullptr;
    ASSERT_EQ(lstRemoveList(a, b, kLstAscending, &removed), 0);
    keep(removed);
    // The output holds what is left of {1, 2, 3, 4} without 2 and 4, not the elements taken out.
    EXPECT_EQ(valuesOf(removed), (std::vector<int32_t>{1, 3}));
    ASSERT_EQ(lstRemoveList(a, a, kLstUnordered, nullptr), 0);  // a list removed from itself
    EXPECT_EQ(valuesOf(a), (std::vector<int32_t>{}));

    ListHandle x = longs({1, 2, 3}), y = longs({3, 1}), z = longs({3, 2, 1}), w = longs({1, 5});
    // Result 1 means the first list holds all of the second and more, and 0 means the same
    // elements in whatever order. The rest give -1, both a smaller subset and {1, 2, 3} against
    // {1, 5}.
    struct Case {
        ListHandle a, b;
        uint16_t mode;
        int16_t result;
    } cases[] = {
        {x, y, kLstUnordered, 1},
        {x, z, kLstUnordered, 0},
        {x, w, kLstUnordered, -1},
        {y, x, kLstUnordered, -1},
        {x, y, 0x8000, 1},   // negative mode: counts decide
        {x, z, 0x8000, 0},
    };
    for (const auto& c : cases) {
        int16_t r = 9;
        ASSERT_EQ(lstCompareSets(c.a, c.b, c.mode, &r), 0);
        EXPECT_EQ(r, c.result);
    }
}

}  // namespace
