// Administration-library tests: open books with a naming service of the
// test's own, the library's output collected, a scripted directory browser
// and helpers to build books and read QVD files back.
#pragma once

#include <deque>

#include "core.h"
#include "dau.h"
#include "dir_change_util.h"

namespace dautest {

using namespace dirtest;

// One string per test program, since a static inside an inline function is shared by each source
// file that includes it. Text piles up until a test clears it.
inline std::string& output() {
    static std::string out;
    return out;
}
// Appends by length, so the text needs no terminator.
inline void collect(const char* text, size_t length) { output().append(text, length); }

// The directory browser: pages per kind, served in order; a kind's next
// request past its pages gets an empty page, or the failure set for it.
struct Browser {
    std::map<uint8_t, std::deque<std::vector<DirectoryItem>>> pages;
    std::map<uint8_t, StatusCode> failNext;
    std::vector<std::string> calls;  // "op/kind/pattern"
};
inline Browser& browser() {
    static Browser b;
    return b;
}
// Count and first are set before the early returns, so a failed or empty request still leaves the
// caller with zero items. For op 1 a failure set for the kind is checked before the pages and
// leaves them queued.
inline StatusCode browse(uint16_t op, uint8_t kind, const PStrByte* pattern, DirectoryItem* area, uint16_t pageSize,
                         uint16_t* count, DirectoryItem** first) {
    Browser& b = browser();
    b.calls.push_back(std::to_string(op) + "/" + std::to_string(kind) + "/" + str(pattern));
    *count = 0;
    *first = area;
    if (op == 1 && b.failNext.count(kind)) return b.failNext[kind];
    auto& q = b.pages[kind];
    if (q.empty()) return 0;
    std::vector<DirectoryItem> page = q.front();
    q.pop_front();
    // A page longer than pageSize is cut: five items with room for three give three, and the other
    // two are lost with the popped page.
    for (size_t i = 0; i < page.size() && i < pageSize; ++i) area[i] = page[i];
    *count = static_cast<uint16_t>(page.size() < pageSize ? page.size() : pageSize);
    return 0;
}
// A name entry with derived fields: ncda("Ann") has the description "d Ann" and the address
// "Ann@org".
inline DirectoryItem ncda(const std::string& name, const std::string& address = "") {
    DirectoryItem it;
    it.type = 1;
    pstr(it.name, name);
    pstr(it.description, "d " + name);
    pstr(it.address, address.empty() ? name + "@org" : address);
    return it;
}

class Dau : public Changes {
protected:
    // The books are opened first, then the seams and options are put in place, because dauInit
    // comes last and must find them set.
    void SetUp() override {
        Changes::SetUp();
        output().clear();
        browser() = Browser{};
        DauSeams seams;
        seams.write = collect;
        seams.browse = browse;
        dauSetSeams(&seams);
        coreHooks().console = collect;
        dauState() = DauOptions{};
        dauState().options = kDauPrivate | kDauAllMessages;
        dauState().destination = kDauKindBook;
        ASSERT_EQ(dauInit(2048), 0);
    }
    // Undoes SetUp in reverse, with the books closed last.
    void TearDown() override {
        dauSetSeams(nullptr);
        coreHooks().console = nullptr;
        dauState() = DauOptions{};
        Changes::TearDown();
    }
    // Hands out four buffers in turn, so a result lasts until the fourth call after it. Use at
    // most four in one expression.
    static PStrByte* p(const std::string& s) {
        static PStrByte bufs[4][256];
        static int next = 0;
        PStrByte* b = bufs[next++ % 4];
        return pstr(b, s);
    }
    // Adds an entry with the given description; an alias points at target.
    static EntryId add(uint8_t type, const std::string& n, const std::string& description,
                       const std::string& address = "", EntryId target = 0) {
        DirectoryItem it;
        it.type = type;
        pstr(it.name, n);
        pstr(it.description, description);
        pstr(it.address, address);
        EntryId id = 0;
        StatusCode r = 0;
        if (type == kDirTypeName) r = dirAddName(&it, &id);
        if (type == kDirTypeList) r = dirAddList(&it, &id);
        if (type == kDirTypeNameAlias || type == kDirTypeListAlias) r = dirAddAlias(&it, target, &id);
        EXPECT_EQ(r, 0) << n;
        return id;
    }
    // Returns 0 when the name is not found, and the readers below turn the failed read that
    // follows into "?".
    static EntryId find(const std::string& n, uint8_t books = kDirBookPrivate) {
        DirectoryEntry e;
        return dirLookup(p(n), books, &e) == 0 ? e.id : 0;
    }
    static std::string aliasTarget(const std::string& n) {
        DirectoryEntry e;
        if (dirReadAliasTarget(find(n), &e)) return "?";
        return str(e.name);
    }
    static std::string description(const std::string& n) {
        DirectoryItem it;
        if (dirReadItem(find(n), &it)) return "?";
        return str(it.description);
    }
    static std::string address(const std::string& n) {
        DirectoryItem it;
        if (dirReadItem(find(n), &it)) return "?";
        return str(it.address);
    }
    // The private book as QVD text.
    std::string exportBook() {
        const DauOptions keep = dauState();
        dauState().options = kDauPrivate | kDauQuiet;
        dauState().selection = 255;
        EXPECT_EQ(dauBookToQvd(p("T:\\OUT.QVD")), 0);
        dauState() = keep;
        return get("OUT.QVD");
    }
    // Clears the collected output first, so afterwards output() holds this import's messages
    // alone.
    StatusCode import(const std::string& text) {
        put("IN.QVD", text);
        output().clear();
        return dauQvdImport(p("T:\\IN.QVD"));
    }
    // Read in binary to keep line ends as they are. A file that cannot be opened gives an empty
    // string.
    static std::string fixture(const std::string& name) {
        std::ifstream f(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

}  // namespace dautest
