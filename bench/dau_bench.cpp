// QVD import of 10,000 N records into an empty private book.  Ours runs
// dauQvdImport over the file with the directory's flush-after-every-change
// on (the synchroniser's directory-assistance phase leaves it on) and off
// (the administration tool turns it off and lets the cache write at close).
// The anchor adds the same 10,000 names with dirAddName, flush off: the
// least any import must do, without reading the file or its three passes.
//
// Each iteration makes a fresh pair of books in a temporary folder (not
// timed) and closes them at the end (timed: closing writes what the cache
// held back).  Counter: names per iteration.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dau.h"
#include "deroz.h"
#include "dir.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "filver.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "tdb.h"

namespace {

// Times the loading of names into an address book by two routes, one through dauQvdImport and one
// through direct dirAddName calls. startUp does the one-off work for the process: drive T, the
// managers, stub services and the input file. Each iteration then calls freshBooks with the clock
// stopped, picks the flush setting, loads the names and closes with dirTerm. The temporary folder
// and the installed stubs are shared by all three benchmarks.
constexpr int kNames = 10000;

// Zero means success; any other status ends the process, so a step that failed early can't pass
// for a fast result.
void must(StatusCode r, const char* what) {
    if (!r) return;
    std::fprintf(stderr, "dau_bench: %s: status %d\n", what, int(r));
    std::abort();
}

// The folder is made on the first call and the same path returned afterwards. mkdtemp overwrites
// the X's in place, hence the writable string. An empty TMPDIR counts as unset.
std::string& tempRoot() {
    static std::string root = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/daubXXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return root;
}

bool loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
    if (std::string(type, 4) != "CST#" || id != 1792) return false;
    // The literals are split after the prefix byte because a hex escape takes in every hex digit
    // that follows: "\x01ADDR" would read A, D and D as part of the number.
    const std::map<int, std::string> e = {{9, "\x04" "OMT%05u.TMP"},  {10, "\x01" "ADDRBOOK.TDB"},
                                          {11, "\x01" "ADDRNAME.TDB"}, {12, "\x04" "ADDRTEMP.TDB"},
                                          {20, "\x03" "PUBDIR.T??"},   {21, "\x03" "PUBDIR.N??"}};
    *out = {0, 24};
    // Strings are told apart only by their closing zero byte, so a number absent from the map
    // still gets an empty string. Without it entry 20 would slide down to an earlier position.
    for (int n = 1; n <= 24; ++n) {
        auto it = e.find(n);
        if (it != e.end()) out->insert(out->end(), it->second.begin(), it->second.end());
        out->push_back(0);
    }
    return true;
}

uint16_t driverKind() { return 2; }
StatusCode netCheck(const PStrByte*) { return 0; }
StatusCode netLookup(const PStrByte*, PStrByte*) { return kDirNotFound; }

std::string name(int i) {
    char buf[32];
    // 7919 shares no factor with 10,000, so the remainders visit each number once and no name
    // repeats: i = 1, 2, 3 give 07919, 05838, 03757. The largest product, 9999 * 7919, still fits
    // an int.
    std::snprintf(buf, sizeof buf, "Person %05d", (i * 7919) % kNames);
    return buf;
}

void startUp() {
    // The static initialiser runs the lambda on the first call only; later calls find it done.
    static bool up = [] {
        dos::configure(("T=" + tempRoot()).c_str(), "");
        dos::selectDisk('T' - 'A');
        logSetEnabled(false);
        must(filInit(), "filInit");
        must(memInit(), "memInit");
        tdbTerm();
        must(tdbInit(), "tdbInit");
        must(lstInit(), "lstInit");
        // Static, like driver, net and dau below, so that the address handed over stays valid
        // after startUp returns.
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
        dirSetNameServices(&net);
        static DauSeams dau;
        // Drops the import's output, which would otherwise add console time to the result.
        dau.write = [](const char*, size_t) {};
        dauSetSeams(&dau);
        // Random order, as a directory-assistance export is not sorted.
        std::ofstream f(tempRoot() + "/NAMES.QVD", std::ios::binary);
        // Record 1 reads "N,Person 07919,desk 1,p1@corp". The stream closes when the lambda
        // returns, so the file is complete before an import opens it.
        for (int i = 0; i < kNames; ++i) f << "N," << name(i) << ",desk " << i << "," << "p" << i << "@corp\r\n";
        // Registered after tempRoot has built its string, so this handler runs before that string
        // is destroyed. The books are closed before their folder goes.
        std::atexit([] {
            dirTerm();
            std::error_code ec;
            std::filesystem::remove_all(tempRoot(), ec);
        });
        return true;
    }();
    (void)up;
}

// Leaves flushing on, so a caller that wants it off must say so after this call, not before.
void freshBooks() {
    dirTerm();
    dirSetFlushAlways(true);
    must(dirCreate(3, 2048), "dirCreate");
    must(dirInitForUpdate(), "dirInitForUpdate");
}

void importNames(benchmark::State& state, bool flushAlways) {
    startUp();
    // The leading byte is the length: T:\NAMES.QVD has 12 characters.
    static const PStrByte kPath[] = "\x0cT:\\NAMES.QVD";
    for (auto _ : state) {
        state.PauseTiming();
        freshBooks();
        dirSetFlushAlways(flushAlways);
        // Clears what the last iteration left, so that the success count tested below belongs to
        // this import alone.
        dauState() = DauOptions{};
        dauState().options = kDauPrivate | kDauErrorsOnly;
        dauInit(2048);
        state.ResumeTiming();
        must(dauQvdImport(kPath), "dauQvdImport");
        must(dirTerm(), "dirTerm");
        // An import may return zero yet have taken fewer names; the forced status 1 stops the run
        // then.
        if (dauState().successes != kNames) must(1, "names imported");
    }
    state.counters["names"] = kNames;
}

void BM_ImportFlushEveryChange(benchmark::State& state) { importNames(state, true); }
void BM_ImportFlushAtClose(benchmark::State& state) { importNames(state, false); }

// Uses the same names, descriptions and addresses as NAMES.QVD, in the same order. Formatting them
// is inside the timed part.
void BM_AnchorAddNamesDirectly(benchmark::State& state) {
    startUp();
    for (auto _ : state) {
        state.PauseTiming();
        freshBooks();
        dirSetFlushAlways(false);
        state.ResumeTiming();
        for (int i = 0; i < kNames; ++i) {
            DirectoryItem item;
            item.type = kDirTypeName;
            const std::string n = name(i), d = "desk " + std::to_string(i), a = "p" + std::to_string(i) + "@corp";
            // Length byte first, then the text without a terminator: "Person 07919" is stored as
            // 12 followed by its 12 characters.
            item.name[0] = static_cast<PStrByte>(n.size());
            std::memcpy(item.name + 1, n.data(), n.size());
            item.description[0] = static_cast<PStrByte>(d.size());
            std::memcpy(item.description + 1, d.data(), d.size());
            item.address[0] = static_cast<PStrByte>(a.size());
            std::memcpy(item.address + 1, a.data(), a.size());
            EntryId id = 0;
            must(dirAddName(&item, &id), "dirAddName");
        }
        must(dirTerm(), "dirTerm");
    }
    state.counters["names"] = kNames;
}

}  // namespace

BENCHMARK(BM_ImportFlushEveryChange)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ImportFlushAtClose)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorAddNamesDirectly)->Unit(benchmark::kMillisecond)->Iterations(3);
