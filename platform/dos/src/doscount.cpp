// The change counter of dosfs.h: one count per process of every change made
// on a disk, with the test's stop at the Nth change and its trace.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dosfs.h"

namespace dos {
namespace {

// Counts the disk changes of the process and can end it at a chosen one. The first countChange
// takes its settings from the environment, and later calls add to the count and, when asked, to a
// trace file. The count and settings share one static Counter, which writeCount reads at a normal
// exit.
struct Counter {
    bool read = false;
    uint64_t seen = 0;
    uint64_t killAt = 0;  // 0: never
    std::string countFile;
    std::FILE* trace = nullptr;
};

Counter& counter() {
    static Counter c;
    return c;
}

void writeCount() {
    Counter& c = counter();
    if (c.trace) {
        std::fclose(c.trace);
        c.trace = nullptr;
    }
    if (c.countFile.empty()) return;
    if (std::FILE* f = std::fopen(c.countFile.c_str(), "w")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(c.seen));
        std::fclose(f);
    }
}

void readSettings(Counter& c) {
    c.read = true;
    if (const char* at = std::getenv("OMAIL_KILL_AT")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(at, &end, 10);
        if (end != at && *end == 0) c.killAt = n;
    }
    if (const char* file = std::getenv("OMAIL_WRITE_TRACE"); file && *file) c.trace = std::fopen(file, "a");
    if (const char* file = std::getenv("OMAIL_WRITE_COUNT"); file && *file) c.countFile = file;
    if (c.trace || !c.countFile.empty()) std::atexit(writeCount);
    ::unsetenv("OMAIL_KILL_AT");
    ::unsetenv("OMAIL_WRITE_COUNT");
    ::unsetenv("OMAIL_WRITE_TRACE");
}

}  // namespace

void countChange(const char* what, const char* hostPath, int fd) {
    Counter& c = counter();
    if (!c.read) readSettings(c);
    ++c.seen;
    if (c.trace) {
        std::string path = hostPath ? hostPath : "";
        if (!hostPath && fd >= 0) {
            char link[64], target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = ::readlink(link, target, sizeof target - 1);
            if (n > 0) path.assign(target, static_cast<size_t>(n));
        }
        std::fprintf(c.trace, "%llu %s %s\n", static_cast<unsigned long long>(c.seen), what, path.c_str());
        std::fflush(c.trace);
    }
    // The calls in dosfs.cpp count a change before they make it, so killAt 3 ends the process with
    // the third change not made. _exit skips the atexit handlers, so such a run writes no count
    // file, but its trace lines are flushed already.
    if (c.killAt != 0 && c.seen == c.killAt) ::_exit(kKillStatus);
}

uint64_t changesCounted() { return counter().seen; }

// Sets read back to false, so the next countChange looks at the environment again; the old
// settings were removed from there when they were read.
void restartChangeCounter() {
    Counter& c = counter();
    if (c.trace) std::fclose(c.trace);
    c = Counter{};
}

}  // namespace dos
