// File store speed: writing messages into one folder beside a Maildir-like
// writer doing the same durable work, and opening a folder of 10,000.
//
// The write benchmarks report the cost per message over the whole run and
// over its first and last tenth (first_us, last_us, in microseconds), so a
// folder whose cost grows with its size shows.  The Maildir-like writer puts
// each message of the same size into a file of its own in tmp/, commits it,
// renames it into new/ and commits that directory.  The second argument 0
// runs both without commits (the DOS layer's commitsIgnored, no fsync in the
// anchor), which leaves what the disk's flushes hide; the store's third
// argument 1 writes into a folder that is open, so its message lists grow too.
//
// Both writers create one file per message, so both pay the file system's
// cost of a new inode.  On ext4 without a journal that cost includes
// stepping over every inode of the group freed in the last seconds, by any
// program, this one's own removal of its folders at exit included: a writer
// that runs within seconds of many removals near its directory (compilers'
// and test runs' files in /tmp, the previous run of this program) pays
// several times over for that alone.  BM_StoreBesideMaildir alternates the
// writers message by message, so both meet the same disk; for the others,
// point TMPDIR at a quiet directory and leave some seconds between runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "msf.h"
#include "procvars.h"
#include "val.h"

namespace {

constexpr int kOpenMessages = 10000;

using Clock = std::chrono::steady_clock;

StatusCode summary(std::vector<uint8_t>* out) {
    *out = {2, 18, 19, 20, 24, 25, 92};
    return 0;
}

// Folders are removed when the program ends, not between runs: a file
// system that keeps recently freed inodes from reuse would otherwise make the
// next run's creations pay for this run's deletions.
std::vector<std::string>& madeDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

void removeMadeDirs() {
    for (const std::string& d : madeDirs()) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
}

std::string freshDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    if (madeDirs().empty()) std::atexit(removeMadeDirs);
    madeDirs().push_back(tmpl);
    return tmpl;
}

struct Mailbox {
    std::string root;
    FolderId folder = 0;
    explicit Mailbox(bool durable = true) {
        root = freshDir("msfb");
        dos::configure(("T=" + root).c_str(), "");
        dos::selectDisk('T' - 'A');
        dos::TestFaults faults;
        faults.commitsIgnored = !durable;
        dos::setTestFaults(faults);
        filInit();
        logSetEnabled(false);
        memInit();
        lstInit();
        valInit();
        procSetMailboxDir("T:\\");
        msfSetSummarySource(summary);
        msfCreateMailbox(1);
        msfInit();
        uint8_t name[6] = {5, 'I', 'n', 'b', 'o', 'x'};
        msfCreateFolder(name, &folder);
    }
    ~Mailbox() {
        msfTerm();
        dos::setTestFaults(dos::TestFaults{});
    }
    // One message of 40 bytes on disk: a date, the read flag and a sender.
    bool write(int n) {
        MsfMessage m;
        m.folder = folder;
        if (msfNewMessageId(folder, &m.uid)) return false;
        m.flags = kMsfMsgNeverStored | kMsfMsgChanged;
        AttrValue v;
        valSetTime(&v, kValDateTime, 400000000 + n);
        msfMsgSet(&m, 18, v);
        valSetBool(&v, n % 3 == 0);
        msfMsgSet(&m, 20, v);
        uint8_t sender[12] = {11, 's', 'e', 'n', 'd', 'e', 'r', '@', 'h', 'o', 's', 't'};
        valSetText(&v, sender);
        msfMsgSet(&m, 2, v);
        return msfWriteMessage(&m) == 0;
    }
    uintmax_t messageSize() const {
        char name[32];
        std::snprintf(name, sizeof name, "/%08x.fdr/%08x", static_cast<unsigned>(folder), 1u);
        std::error_code ec;
        return std::filesystem::file_size(root + name, ec);
    }
};

// The anchor: one file per message, committed, renamed into place, and its
// directory committed.
struct Maildir {
    std::string root;
    int newDir = -1;
    std::vector<char> body;
    bool durable;
    Maildir(size_t size, bool commits) : body(size, 'm'), durable(commits) {
        root = freshDir("mdir");
        if (::mkdir((root + "/tmp").c_str(), 0700) || ::mkdir((root + "/new").c_str(), 0700)) std::abort();
        newDir = ::open((root + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Maildir() { ::close(newDir); }
    bool write(int n) {
        char name[32];
        std::snprintf(name, sizeof name, "/%08x", static_cast<unsigned>(n + 1));
        std::string tmp = root + "/tmp" + name, dst = root + "/new" + name;
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                  (!durable || ::fsync(fd) == 0);
        ok = ::close(fd) == 0 && ok;
        return ok && ::rename(tmp.c_str(), dst.c_str()) == 0 && (!durable || ::fsync(newDir) == 0);
    }
};

// Writes n messages through w, timing the first and the last tenth.
template <class Writer>
void writeRun(benchmark::State& state, Writer& w, int n) {
    const int tenth = n / 10;
    Clock::time_point start = Clock::now(), firstEnd = start, lastStart = start;
    for (int i = 0; i < n; ++i) {
        if (i == n - tenth) lastStart = Clock::now();
        if (!w.write(i)) {
            state.SkipWithError("write failed");
            return;
        }
        if (i + 1 == tenth) firstEnd = Clock::now();
    }
    Clock::time_point end = Clock::now();
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    state.counters["per_msg_us"] = us(end - start) / n;
    state.counters["first_us"] = us(firstEnd - start) / tenth;
    state.counters["last_us"] = us(end - lastStart) / tenth;
    state.counters["growth"] = us(end - lastStart) / us(firstEnd - start);
}

void BM_StoreWrite(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        {
            Mailbox box(state.range(1) != 0);
            if (state.range(2)) {
                MsfFolder* f = nullptr;
                msfOpenFolder(box.folder, &f);
            }
            state.ResumeTiming();
            writeRun(state, box, n);
            state.PauseTiming();
            state.counters["msg_bytes"] = static_cast<double>(box.messageSize());
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StoreWrite)
    ->ArgNames({"n", "durable", "open"})
    ->Args({1000, 1, 0})
    ->Args({10000, 1, 0})
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_MaildirWrite(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    size_t size = 40;
    {
        Mailbox probe;  // the anchor writes as many bytes as the store's message file holds
        if (probe.write(0) && probe.messageSize() > 0) size = static_cast<size_t>(probe.messageSize());
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            Maildir box(size, state.range(1) != 0);
            state.ResumeTiming();
            writeRun(state, box, n);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["msg_bytes"] = static_cast<double>(size);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MaildirWrite)->ArgsProduct({{1000, 10000}, {1, 0}})->ArgNames({"n", "durable"})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// Both writers in turns, one message each, so that both meet the same disk:
// the ratio of their costs per message (store / anchor) over the run and
// each one's first and last tenth.
void BM_StoreBesideMaildir(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool durable = state.range(1) != 0;
    const int tenth = n / 10;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Mailbox box(durable);
            Maildir dir(40, durable);
            std::vector<double> store(static_cast<size_t>(n)), anchor(static_cast<size_t>(n));
            state.ResumeTiming();
            for (int i = 0; i < n; ++i) {
                Clock::time_point a = Clock::now();
                bool ok = box.write(i);
                Clock::time_point b = Clock::now();
                ok = dir.write(i) && ok;
                Clock::time_point c = Clock::now();
                if (!ok) {
                    state.SkipWithError("write failed");
                    break;
                }
                store[size_t(i)] = std::chrono::duration<double, std::micro>(b - a).count();
                anchor[size_t(i)] = std::chrono::duration<double, std::micro>(c - b).count();
            }
            state.PauseTiming();
            auto sum = [](const std::vector<double>& v, size_t from, size_t to) {
                double t = 0;
                for (size_t k = from; k < to; ++k) t += v[k];
                return t;
            };
            const size_t all = size_t(n), ten = size_t(tenth);
            state.counters["store_us"] = sum(store, 0, all) / n;
            state.counters["maildir_us"] = sum(anchor, 0, all) / n;
            state.counters["ratio"] = sum(store, 0, all) / sum(anchor, 0, all);
            state.counters["store_first_us"] = sum(store, 0, ten) / tenth;
            state.counters["store_last_us"] = sum(store, all - ten, all) / tenth;
            state.counters["store_growth"] = sum(store, all - ten, all) / sum(store, 0, ten);
            state.counters["maildir_growth"] = sum(anchor, all - ten, all) / sum(anchor, 0, ten);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StoreBesideMaildir)
    ->ArgsProduct({{1000, 10000}, {1, 0}})
    ->ArgNames({"n", "durable"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_OpenFolder(benchmark::State& state) {
    Mailbox box;
    for (int i = 0; i < kOpenMessages; ++i) box.write(i);
    msfCloseFolder(box.folder);
    MsfFolder* f = nullptr;
    msfOpenFolder(box.folder, &f);  // compacts once
    for (auto _ : state) {
        msfCloseFolder(box.folder);
        if (msfOpenFolder(box.folder, &f) || f->messages.size() != size_t(kOpenMessages)) state.SkipWithError("open");
    }
}
BENCHMARK(BM_OpenFolder)->Unit(benchmark::kMillisecond);

}  // namespace
