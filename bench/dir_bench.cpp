// List expansion as a send does it: 10 recipients, each a private list that
// starts a chain of ten nested lists (100 lists in all), holding 2,000 or
// 8,000 names between them, each name in one list.  Ours makes the
// recipients' temporary list, expands it with the private book selected and
// reads every address out.  The anchor reads the same 100 lists and N names
// once each with dirReadItemById, the least any expansion must do.
//
// Addresses come in two forms.  "Mail" addresses (u01234@corp, 12 bytes in a
// string list) fit the 32,760-byte string lists at 2,000 names (about 2,700 at
// most); at 8,000 they do not, and the cursor falls back to the flattening
// walk.  "Short" addresses (3 characters, 4 bytes) fit at both sizes, so the
// two sizes show how the string lists' duplicate search grows with the names
// already held.
//
// Counters per iteration: names read out, entry tables opened (both sides),
// and whether the string lists held the expansion (1) or it fell back (0).
// The books are built once per size and form, in a temporary folder, and
// opened for reading as a send opens them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "deroz.h"
#include "dir.h"
#include "dirint.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "filver.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "tdb.h"

namespace {

constexpr int kRecipients = 10;
constexpr int kDepth = 10;
constexpr int kLists = kRecipients * kDepth;

[[noreturn]] void fail(const char* what, StatusCode r) {
    std::fprintf(stderr, "dir_bench: %s: status %d\n", what, int(r));
    std::abort();
}
void must(StatusCode r, const char* what) {
    if (r) fail(what, r);
}

PStrByte* pstr(PStrByte out[256], const std::string& text) {
    size_t n = text.size() > 255 ? 255 : text.size();
    out[0] = static_cast<PStrByte>(n);
    std::memcpy(out + 1, text.data(), n);
    return out;
}

std::string& tempRoot() {
    static std::string root = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dirbXXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return root;
}

// ---- the surroundings a send has -------------------------------------------------------------
// The product paths of the books (resource "CST#" 1792): 10/11 the private
// book in the user's directory, 20/21 the public set in the shared one, 12
// the temporary database in the work directory.
bool loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
    if (std::string(type, 4) != "CST#" || id != 1792) return false;
    const std::map<int, std::string> e = {{10, "\x01" "ADDRBOOK.TDB"}, {11, "\x01" "ADDRNAME.TDB"},
                                          {12, "\x04" "ADDRTEMP.TDB"}, {20, "\x03" "PUBDIR.T??"},
                                          {21, "\x03" "PUBDIR.N??"},   {23, "\x01" "OMAILDIR.JNL"},
                                          {24, "\x04" "DIRJRNL.TMP"}};
    std::vector<uint8_t> d{0, 24};
    for (int n = 1; n <= 24; ++n) {
        auto it = e.find(n);
        if (it != e.end()) d.insert(d.end(), it->second.begin(), it->second.end());
        d.push_back(0);
    }
    *out = d;
    return true;
}

uint16_t driverKind() { return 2; }

// A naming service that accepts every address and whose canonical form is
// the address in lower case; nothing is found on the network.
StatusCode netCheck(const PStrByte*) { return 0; }
StatusCode netLookup(const PStrByte*, PStrByte*) { return kDirNotFound; }
StatusCode netClaim(const PStrByte*, DirectoryEntry*) { return 0; }
void netFix(const PStrByte* name, char* out) {
    size_t n = name[0];
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(std::tolower(name[1 + i]));
    out[n] = '\0';
}
StatusCode netMap(const PStrByte*, PStrByte*, uint8_t*) { return kDirNotFound; }
StatusCode netIsMember(const PStrByte*, const PStrByte*, uint16_t) { return kDirNotFound; }
StatusCode netExpand(const PStrByte*, ListHandle*) { return kDirNotFound; }

void startUp() {
    static bool up = [] {
        dos::configure(("T=" + tempRoot()).c_str(), "");
        dos::selectDisk('T' - 'A');
        logSetEnabled(false);
        must(filInit(), "filInit");
        must(memInit(), "memInit");
        tdbTerm();
        must(tdbInit(), "tdbInit");
        must(lstInit(), "lstInit");
        static EnvSeams seams;
        seams.loadResource = loadResource;
        envSetSeams(&seams);
        for (const char* d : {"USER", "SHARED", "WORK"}) std::filesystem::create_directories(tempRoot() + "/" + d);
        must(envSetDirKind(kDirUser, "T:\\USER", nullptr), "user directory");
        must(envSetDirKind(kDirShared, "T:\\SHARED", nullptr), "shared directory");
        must(envSetDirKind(kDirWork, "T:\\WORK", nullptr), "work directory");
        static TransportDriver driver{};
        driver.pkoDriverKind = driverKind;
        mtlSetDriver(&driver);
        filVerSetInUse([](bool, bool, const char*) -> StatusCode { return 0; });
        static DirNameServices net;
        net.addrCheckName = netCheck;
        net.addrLookupName = netLookup;
        net.addrStubZero = netClaim;
        net.pnamFixName = netFix;
        net.addrMapName = netMap;
        net.addrIsListMember = netIsMember;
        net.addrExpandList = netExpand;
        dirSetNameServices(&net);
        dirSetBookOptions(kDirBookPrivate | kDirBookPublic, 0);
        dirSetOptionWord(0);
        // Registered after the memory manager's state exists, so that the
        // books close before it goes.
        std::atexit([] {
            dirTerm();
            std::error_code ec;
            std::filesystem::remove_all(tempRoot(), ec);
        });
        return true;
    }();
    (void)up;
}

// ---- the books ----------------------------------------------------------------------------------
struct Books {
    int names = 0;
    bool shortForm = false;
    std::vector<EntryId> lists, people;  // lists[t * kDepth + k]: chain t, depth k
};

std::string address(int i, bool shortForm) {
    if (!shortForm) {
        char b[32];
        std::snprintf(b, sizeof b, "u%05d@corp", i);
        return b;
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    return {digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36]};
}

std::string listName(int n) {
    char b[32];
    std::snprintf(b, sizeof b, "List %03d", n);
    return b;
}

DirectoryItem item(uint8_t type, const std::string& name, const std::string& addr) {
    DirectoryItem it;
    it.type = type;
    pstr(it.name, name);
    pstr(it.description, "about " + name);
    pstr(it.address, addr);
    return it;
}

// Builds the books for a size and form, replacing any others; the books are
// left open for reading.
const Books& books(int names, bool shortForm) {
    static Books b;
    if (b.names == names && b.shortForm == shortForm) return b;
    startUp();
    dirTerm();
    for (const char* d : {"USER", "SHARED", "WORK"}) {
        std::error_code ec;
        std::filesystem::remove_all(tempRoot() + "/" + d, ec);
        std::filesystem::create_directories(tempRoot() + "/" + d);
    }
    b = Books{};
    must(dirCreate(3, kDirDefaultBookSize), "dirCreate");
    must(dirInitForUpdate(), "dirInitForUpdate");
    dirSetFlushAlways(false);
    for (int n = 0; n < kLists; ++n) {
        DirectoryItem it = item(kDirTypeList, listName(n), "");
        EntryId id = 0;
        must(dirAddList(&it, &id), "dirAddList");
        b.lists.push_back(id);
    }
    for (int t = 0; t < kRecipients; ++t)
        for (int k = 0; k + 1 < kDepth; ++k)
            must(dirLinkEntry(b.lists[t * kDepth + k], b.lists[t * kDepth + k + 1]), "link list");
    for (int i = 0; i < names; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "Person %05d", i);
        DirectoryItem it = item(kDirTypeName, n, address(i, shortForm));
        EntryId id = 0;
        must(dirAddName(&it, &id), "dirAddName");
        must(dirLinkEntry(b.lists[i % kLists], id), "link name");
        b.people.push_back(id);
    }
    dirSetFlushAlways(true);
    must(dirTerm(), "dirTerm");
    // A fresh tiny-database cache, as at start-up: the one the build grew
    // would slow every later table close (each close scans all slots).
    must(tdbTerm(), "tdbTerm");
    must(tdbInit(), "tdbInit");
    must(dirOpen(false), "dirOpen");
    b.names = names;
    b.shortForm = shortForm;
    return b;
}

struct Pass {
    uint32_t names = 0;
    uint8_t stringLists = 0;
};

// What a send does with the recipients.
Pass expandOnce() {
    ListHandle l = nullptr;
    must(lstCreate(9, kLstVariable, 0, &l), "lstCreate");
    for (int t = 0; t < kRecipients; ++t) {
        PStrByte p[256];
        must(lstInsertPStr(l, -1, pstr(p, listName(t * kDepth))), "lstInsertPStr");
    }
    EntryHandle h = nullptr;
    must(dirTempListFromAddresses(l, &h), "dirTempListFromAddresses");
    memDisposeHandle(l);
    ExpandCursor c;
    must(dirExpandOpen(h, kDirBookPrivate, &c), "dirExpandOpen");
    must(dirExpandSeek(&c, 0), "dirExpandSeek");
    Pass p;
    p.stringLists = c.expanded;
    PStrByte name[256];
    uint8_t recipient = 0;
    StatusCode r;
    while ((r = dirExpandName(&c, name, &recipient)) == 0) {
        benchmark::DoNotOptimize(name);
        ++p.names;
    }
    if (r != kDirEndOfFile) fail("dirExpandName", r);
    must(dirExpandFree(&c), "dirExpandFree");
    return p;
}

void setCounters(benchmark::State& state, double names, uint32_t opens) {
    state.counters["names"] = names;
    state.counters["tables_opened"] = double(opens) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(names));
}

void BM_Expand(benchmark::State& state) {
    const Books& b = books(int(state.range(0)), state.range(1) != 0);
    Pass first = expandOnce();
    if (first.names != uint32_t(b.names)) {
        std::fprintf(stderr, "dir_bench: %u names expanded of %d\n", first.names, b.names);
        std::abort();
    }
    const uint32_t before = dirint::st().tableOpens;
    for (auto _ : state) {
        Pass p = expandOnce();
        benchmark::DoNotOptimize(p);
    }
    setCounters(state, first.names, dirint::st().tableOpens - before);
    state.counters["string_lists"] = first.stringLists;
    if (dirOpenHandleCount() != 0 || dirTempTableCount() != 0) fail("handles or temporary tables left", 0);
}

void BM_ReadById(benchmark::State& state) {
    const Books& b = books(int(state.range(0)), state.range(1) != 0);
    std::vector<EntryId> ids = b.lists;
    ids.insert(ids.end(), b.people.begin(), b.people.end());
    const uint32_t before = dirint::st().tableOpens;
    DirectoryItem it;
    for (auto _ : state) {
        for (EntryId id : ids) {
            must(dirReadItemById(id, &it), "dirReadItemById");
            benchmark::DoNotOptimize(it);
        }
    }
    setCounters(state, double(b.people.size()), dirint::st().tableOpens - before);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"names", "short"});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Expand)->Args({2000, 0})->Apply(sizes);
BENCHMARK(BM_ReadById)->Args({2000, 0})->Apply(sizes);
BENCHMARK(BM_Expand)->Args({8000, 0})->Apply(sizes);
BENCHMARK(BM_ReadById)->Args({8000, 0})->Apply(sizes);
BENCHMARK(BM_Expand)->Args({2000, 1})->Apply(sizes);
BENCHMARK(BM_ReadById)->Args({2000, 1})->Apply(sizes);
BENCHMARK(BM_Expand)->Args({8000, 1})->Apply(sizes);
BENCHMARK(BM_ReadById)->Args({8000, 1})->Apply(sizes);

}  // namespace
