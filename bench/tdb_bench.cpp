// Tiny database speed beside SQLite on the same records: 100,000 random
// 4-byte keys (big-endian, so byte order is key order) with 32-byte values
// in one sorted table of 8192-byte blocks.  Each side inserts them in random
// order into a new file, finds every key in another random order, and reads
// every record in key order.
//
// Memory: both sides may keep 16 MiB of blocks in memory (tdbSetCacheBound,
// PRAGMA cache_size); the file is about 7 MB, so both run from memory.
// Durability: neither side syncs (the tiny database writes its blocks at
// close; SQLite runs with synchronous=OFF).  SQLite does all the inserts in
// one transaction, and each round of finds or of the scan in one read
// transaction, so that it neither locks nor checks the file per statement,
// as the tiny database does not.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "mem.h"
#include "tdb.h"

namespace {

// Runs the same three workloads through two small wrappers, Tdb and Lite, which offer matching
// create, insertAll and remove steps. Both take their records from one shared Records object and
// keep their file in one temporary folder. The insert benchmarks also time the creation and
// removal of the file, while find and scan fill the store once before their loops. Errors and
// wrong sizes or counts that are detected abort the process, so they never end up as a figure.
constexpr uint32_t kRecords = 100000;
constexpr uint16_t kValue = 32;
constexpr uint16_t kRecord = 4 + kValue;
constexpr uint16_t kBlockSize = 8192;
constexpr uint32_t kCacheBound = 16u << 20;

// On big-endian bytes memcmp gives numeric order: 0x100 sorts after 0xFF, which little-endian
// bytes would reverse. Only the first 4 bytes are compared, so the function serves whole records
// on insert and bare keys on find. The result is reduced to -1, 0 or 1 because the int from memcmp
// need not fit in 16 bits.
int16_t compareKeys(uint16_t, const void* k, uint16_t, const void* r) {
    int c = std::memcmp(k, r, 4);
    return static_cast<int16_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

struct Records {
    std::vector<uint8_t> bytes;     // kRecords records of kRecord bytes, in insertion order
    std::vector<uint32_t> findOrder;  // indexes into bytes
    Records() {
        // Fixed seeds make the keys and the order of finds the same in every run.
        std::mt19937 rng(42);
        std::unordered_set<uint32_t> seen;
        bytes.resize(size_t(kRecords) * kRecord);
        for (uint32_t i = 0; i < kRecords;) {
            uint32_t key = rng();
            // A repeated key leaves i where it is, so the loop ends with exactly kRecords distinct
            // keys. SQLite's primary key would refuse a duplicate, and the scans check the count.
            if (!seen.insert(key).second) continue;
            uint8_t* r = rec(i);
            r[0] = uint8_t(key >> 24);
            r[1] = uint8_t(key >> 16);
            r[2] = uint8_t(key >> 8);
            r[3] = uint8_t(key);
            // The value bytes count up from the low byte of key * 7: key 10 gives 70, 71 and so on
            // to 101.
            for (uint16_t j = 0; j < kValue; ++j) r[4 + j] = static_cast<uint8_t>(key * 7 + j);
            ++i;
        }
        findOrder.resize(kRecords);
        for (uint32_t i = 0; i < kRecords; ++i) findOrder[i] = i;
        std::shuffle(findOrder.begin(), findOrder.end(), std::mt19937(7));
    }
    // The pointers stay valid because bytes is not resized after the constructor; the
    // SQLITE_STATIC bindings rely on this.
    uint8_t* rec(uint32_t i) { return bytes.data() + size_t(i) * kRecord; }
};

Records& records() {
    static Records r;
    return r;
}

std::string& tempRoot() {
    static std::string root = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tdbbXXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(tempRoot(), ec);
        });
        return tmpl;
    }();
    return root;
}

// ---- the tiny database ----------------------------------------------------------------------
struct Tdb {
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    Tdb() {
        // Runs for the first Tdb only; later objects share the process-wide state it leaves. Drive
        // T is mapped to the temporary folder and selected, so the bare name B.TDB lands there.
        static bool up = [] {
            dos::configure(("T=" + tempRoot()).c_str(), "");
            dos::selectDisk('T' - 'A');
            filInit();
            logSetEnabled(false);
            memInit();
            tdbTerm();
            tdbSetCacheBound(kCacheBound);
            return tdbInit() == 0;
        }();
        if (!up) std::abort();
    }
    void create() {
        // A counted string: the leading 5 is the length of B.TDB. The literal is split because the
        // B would otherwise be read as another hex digit of the escape.
        uint8_t name[] = "\x05" "B.TDB";
        uint32_t rootTable = 0, number = 0;
        if (tdbCreateFile(&file, &rootTable, name, 3, 0, kBlockSize, 0, 0)) std::abort();
        if (tdbCreateTable(file, &table, &number, 0)) std::abort();
    }
    void insertAll() {
        Records& r = records();
        for (uint32_t i = 0; i < kRecords; ++i)
            if (tdbInsertByKey(file, table, compareKeys, r.rec(i), kRecord)) std::abort();
    }
    // The table is closed before its file is removed, after which create can use the same name
    // again.
    void remove() {
        if (tdbCloseTable(file, table) || tdbCloseAndRemoveFile(file)) std::abort();
    }
};

void BM_TdbInsert(benchmark::State& state) {
    Tdb t;
    for (auto _ : state) {
        t.create();
        t.insertAll();
        t.remove();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

void BM_TdbFind(benchmark::State& state) {
    Tdb t;
    t.create();
    t.insertAll();
    // Blocks may still be in memory only, so they are flushed before the file size is read.
    if (tdbFlush(t.file)) std::abort();
    state.counters["file_MB"] = double(std::filesystem::file_size(tempRoot() + "/B.TDB")) / 1e6;
    Records& r = records();
    uint8_t out[kRecord];
    for (auto _ : state) {
        for (uint32_t i : r.findOrder) {
            uint16_t len = 0;
            // The search passes just the 4 key bytes and gets the whole 36-byte record back; len
            // shows that nothing is missing.
            if (tdbFindByKey(t.file, t.table, compareKeys, r.rec(i), 4, sizeof out, &len, out) || len != kRecord)
                std::abort();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
    t.remove();
}

void BM_TdbScan(benchmark::State& state) {
    Tdb t;
    t.create();
    t.insertAll();
    uint8_t out[kRecord];
    for (auto _ : state) {
        uint32_t count = 0;
        // The count is one above the number inserted and position 0 is not read: with a count of
        // 100,001, p runs from 1 to 100,000.
        if (tdbGetRecordCount(t.file, t.table, &count) || count != kRecords + 1) std::abort();
        for (uint32_t p = 1; p < count; ++p) {
            uint16_t len = 0;
            if (tdbReadRecord(t.file, t.table, p, sizeof out, &len, out) || len != kRecord) std::abort();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
    t.remove();
}

// ---- SQLite --------------------------------------------------------------------------------------
struct Lite {
    sqlite3* db = nullptr;
    std::string path = tempRoot() + "/b.sqlite";
    static void exec(sqlite3* db, const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    void create() {
        // CREATE TABLE would fail on a file left with the table already in it.
        std::filesystem::remove(path);
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
        exec(db, "PRAGMA synchronous=OFF");
        // A negative cache_size is in KiB, not pages: 16 MiB gives -16384.
        exec(db, ("PRAGMA cache_size=-" + std::to_string(kCacheBound / 1024)).c_str());
        // Has to come before the first table, since the page size is fixed once the database has
        // content.
        exec(db, "PRAGMA page_size=8192");
        // WITHOUT ROWID keeps the rows in the primary key's own tree, one sorted table as on the
        // other side, instead of a table plus a separate index.
        exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    }
    void insertAll() {
        Records& r = records();
        sqlite3_stmt* st = nullptr;
        exec(db, "BEGIN");
        if (sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &st, nullptr) != SQLITE_OK) std::abort();
        for (uint32_t i = 0; i < kRecords; ++i) {
            // SQLITE_STATIC makes SQLite read the bytes in place, so they must outlive their use;
            // they belong to the static Records.
            sqlite3_bind_blob(st, 1, r.rec(i), 4, SQLITE_STATIC);
            sqlite3_bind_blob(st, 2, r.rec(i) + 4, kValue, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) std::abort();
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec(db, "COMMIT");
    }
    void remove() {
        // sqlite3_close refuses while a prepared statement is left, so callers finalize theirs
        // first.
        sqlite3_close(db);
        db = nullptr;
        std::filesystem::remove(path);
    }
};

void BM_SqliteInsert(benchmark::State& state) {
    Lite l;
    for (auto _ : state) {
        l.create();
        l.insertAll();
        l.remove();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

void BM_SqliteFind(benchmark::State& state) {
    Lite l;
    l.create();
    l.insertAll();
    state.counters["file_MB"] = double(std::filesystem::file_size(l.path)) / 1e6;
    Records& r = records();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(l.db, "SELECT k, v FROM t WHERE k = ?", -1, &st, nullptr) != SQLITE_OK) std::abort();
    uint8_t out[kRecord];
    for (auto _ : state) {
        Lite::exec(l.db, "BEGIN");
        for (uint32_t i : r.findOrder) {
            sqlite3_bind_blob(st, 1, r.rec(i), 4, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_bytes(st, 1) != kValue) std::abort();
            std::memcpy(out, sqlite3_column_blob(st, 0), 4);
            std::memcpy(out + 4, sqlite3_column_blob(st, 1), kValue);
            benchmark::DoNotOptimize(out);
            // One step finds the row and leaves the statement active; without the reset, binding
            // the next key would fail.
            sqlite3_reset(st);
        }
        Lite::exec(l.db, "COMMIT");
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
    l.remove();
}

void BM_SqliteScan(benchmark::State& state) {
    Lite l;
    l.create();
    l.insertAll();
    sqlite3_stmt* st = nullptr;
    // The table is stored in order of k, so ORDER BY needs no sorting step.
    if (sqlite3_prepare_v2(l.db, "SELECT k, v FROM t ORDER BY k", -1, &st, nullptr) != SQLITE_OK) std::abort();
    uint8_t out[kRecord];
    for (auto _ : state) {
        Lite::exec(l.db, "BEGIN");
        uint32_t n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::memcpy(out, sqlite3_column_blob(st, 0), 4);
            std::memcpy(out + 4, sqlite3_column_blob(st, 1), kValue);
            benchmark::DoNotOptimize(out);
            ++n;
        }
        // The loop above ends on an error as well as on the last row; the count tells the two
        // apart.
        if (n != kRecords) std::abort();
        sqlite3_reset(st);
        Lite::exec(l.db, "COMMIT");
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
    l.remove();
}

BENCHMARK(BM_TdbInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TdbFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TdbScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);

}  // namespace
