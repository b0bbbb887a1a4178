// File store speed: writing 10,000 messages into one folder, and opening
// that folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

constexpr int kMessages = 10000;

StatusCode summary(std::vector<uint8_t>* out) {
    *out = {2, 18, 19, 20, 24, 25, 92};
    return 0;
}

struct Mailbox {
    std::string root;
    FolderId folder = 0;
    Mailbox() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/msfbXXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        dos::configure(("T=" + root).c_str(), "");
        dos::selectDisk('T' - 'A');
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
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void write(int n) {
        MsfMessage m;
        m.folder = folder;
        msfNewMessageId(folder, &m.uid);
        m.flags = kMsfMsgNeverStored | kMsfMsgChanged;
        AttrValue v;
        valSetTime(&v, kValDateTime, 400000000 + n);
        msfMsgSet(&m, 18, v);
        valSetBool(&v, n % 3 == 0);
        msfMsgSet(&m, 20, v);
        uint8_t sender[12] = {11, 's', 'e', 'n', 'd', 'e', 'r', '@', 'h', 'o', 's', 't'};
        valSetText(&v, sender);
        msfMsgSet(&m, 2, v);
        msfWriteMessage(&m);
    }
};

void BM_WriteMessages(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            Mailbox box;
            state.ResumeTiming();
            for (int i = 0; i < kMessages; ++i) box.write(i);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_WriteMessages)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenFolder(benchmark::State& state) {
    Mailbox box;
    for (int i = 0; i < kMessages; ++i) box.write(i);
    msfCloseFolder(box.folder);
    MsfFolder* f = nullptr;
    msfOpenFolder(box.folder, &f);  // compacts once
    for (auto _ : state) {
        msfCloseFolder(box.folder);
        if (msfOpenFolder(box.folder, &f) || f->messages.size() != size_t(kMessages)) state.SkipWithError("open");
    }
}
BENCHMARK(BM_OpenFolder)->Unit(benchmark::kMillisecond);

}  // namespace
