// Versioned file sets: choosing, starting and sweeping generations.

#include "filver.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "filsem.h"
#include "log.h"

namespace {
// Finds the current generation of a file set and, on request, builds the next one as a copy.
// filComputeVersions drives the rest: it scans the directory into a table of used numbers, deletes
// incomplete generations, finds the end of the run or asks the .VER file, tests for use and sweeps
// older generations. With create it then writes the .VER file, copies the cousins and copies the
// main file last. The digits go into the caller's path at the end, so a failed create leaves them
// as they were. The in-use test can be replaced through g_inUse.
const char kSrc[] = "\\dev\\filver\\src\\filver.cpp";
const char kTitle[] = "Computing file versions";

FilVerInUseFn g_inUse = nullptr;

StatusCode inUse(bool own, bool reader, const char* path) {
    return g_inUse ? g_inUse(own, reader, path) : filInUse(own, reader, path);
}

// Callers pass their own line number, so that the log points at them and not at this helper.
StatusCode logged(int line, StatusCode status, const char* format, const char* path) {
    logAt(kSrc, line)(1, kTitle, format, path);
    return logErrorAt(kSrc, line)(status, format, path);
}

// A path of a set: "....X??" or "....X07"; its length when usable, else 0.
size_t setPathLength(const char* path) {
    if (!path) return 0;
    size_t n = std::strlen(path);
    // Five characters are the least that hold a stem, the dot and an extension, as in A.T07. The
    // upper bound lets callers copy the path into a kFilPathMax buffer without cutting it.
    if (n < 5 || n >= kFilPathMax || path[n - 4] != '.') return 0;
    return n;
}

// One file of the set: the path with generation g and extension letter c
// (0: the path's own letter).
std::string member(const char* path, int g, char c) {
    std::string s = path;
    size_t n = s.size();
    if (c) s[n - 3] = c;
    s[n - 2] = static_cast<char>('0' + (g % 100) / 10);
    s[n - 1] = static_cast<char>('0' + g % 10);
    return s;
}

// The remainder of a negative number is negative in C++, so 100 is added before the second one: -1
// gives 99, and 100 gives 0.
int mod100(int v) { return ((v % 100) + 100) % 100; }

// Empties one file in place (open "r+" sharing write, cut at 0).
StatusCode truncateFile(const std::string& path) {
    FileNumber n = 0;
    StatusCode st = filOpen(path.c_str(), "r+", "w", &n);
    if (st) return st;
    st = filTruncate(&n);
    StatusCode c = filClose(&n);
    // The file is closed even when the cut failed, and the earlier error is the one returned.
    return st ? st : c;
}

void deleteGeneration(const char* path, const char* cousins, int g) {
    std::string main = member(path, g, 0);
    // The main file goes first. If it cannot be deleted the cousins stay, so the generation is
    // still complete.
    if (filDelete(main.c_str()) == 0) filVerDeleteCousins(main.c_str(), cousins);
}
}  // namespace

void filVerSetInUse(FilVerInUseFn fn) { g_inUse = fn; }

// 107 becomes 07 and -1 becomes 99. A null path or one shorter than two characters comes back
// unchanged.
char* filVerSetGeneration(char* path, int generation) {
    size_t n = path ? std::strlen(path) : 0;
    if (n < 2) return path;
    int g = mod100(generation);
    path[n - 2] = static_cast<char>('0' + g / 10);
    path[n - 1] = static_cast<char>('0' + g % 10);
    return path;
}

StatusCode filVerGetGeneration(const char* name, int* generation) {
    size_t n = name ? std::strlen(name) : 0;
    if (n < 2 || name[n - 2] < '0' || name[n - 2] > '9' || name[n - 1] < '0' || name[n - 1] > '9')
        return logErrorAt(kSrc, __LINE__)(kFilBadArgument, nullptr);
    // A null generation is allowed and turns the call into a plain check for two digits.
    if (generation) *generation = (name[n - 2] - '0') * 10 + (name[n - 1] - '0');
    return 0;
}

StatusCode filVerPath(char* path) {
    size_t n = setPathLength(path);
    if (!n) return logErrorAt(kSrc, __LINE__)(kFilBadPath, nullptr);
    // Three characters replace three, so the old terminator still ends the path. RULES.T07 and
    // RULES.N07 both lead to RULES.VER.
    std::memcpy(path + n - 3, "VER", 3);
    return 0;
}

int filVerRead(const char* setPath) {
    char ver[kFilPathMax];
    if (!setPathLength(setPath)) return -1;
    std::snprintf(ver, sizeof ver, "%s", setPath);
    filVerPath(ver);
    if (!filExists(ver)) return -1;
    FileNumber n = 0;
    if (filOpen(ver, "r", nullptr, &n)) return -1;
    char text[16] = {};
    uint16_t got = 0;
    StatusCode st = filRead(&n, text, sizeof text - 1, &got);
    filClose(&n);
    // The text must start with a digit; an empty file or one starting with a letter counts as
    // unreadable.
    if (st || got == 0 || text[0] < '0' || text[0] > '9') return -1;
    int v = 0;
    // The digits end at the CR, so "7\r\n" gives 7. The bound on v stops the loop before an int
    // could overflow, at 999999 at most. Values of 100 and up are returned as they are, and
    // filComputeVersions rejects them.
    for (int i = 0; i < got && text[i] >= '0' && text[i] <= '9' && v < 100000; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

StatusCode filVerWrite(const char* setPath, int generation) {
    if (generation < 0 || generation >= 100) return 0;
    char ver[kFilPathMax];
    if (!setPathLength(setPath)) return logErrorAt(kSrc, __LINE__)(kFilBadPath, nullptr);
    std::snprintf(ver, sizeof ver, "%s", setPath);
    filVerPath(ver);
    FileNumber n = 0;
    StatusCode st = filOpen(ver, "w", nullptr, &n);
    if (st) return st;
    char text[8];
    // The longest text is "99\r\n", four characters, so the buffer has room to spare.
    int len = std::snprintf(text, sizeof text, "%d\r\n", generation);
    st = filWriteExact(&n, text, static_cast<uint16_t>(len));
    StatusCode c = filClose(&n);
    // A failed close counts as a failed write, and then the file is deleted below.
    if (!st) st = c;
    // A broken generation file is never left behind.
    if (st) filDelete(ver);
    return st;
}

StatusCode filVerCopyCousin(const char* path, int from, int to) {
    if (!setPathLength(path)) return logErrorAt(kSrc, __LINE__)(kFilBadPath, nullptr);
    // The extension's first letter is kept and the digits are replaced, so this copies main files
    // as well as cousins.
    std::string src = member(path, from, 0), dst = member(path, to, 0);
    FileNumber in = 0, out = 0;
    // The source is opened first: when it is missing, the call returns before a target is created
    // or emptied.
    StatusCode st = filOpen(src.c_str(), "r", "r", &in);
    if (st) return st;
    st = filOpen(dst.c_str(), "w+", "w", &out);
    if (st) {
        filClose(&in);
        return st;
    }
    // The static buffer keeps 16 KB off the stack but is shared by all calls, so two copies must
    // not run at the same time.
    static uint8_t chunk[16384];
    for (;;) {
        uint16_t got = 0;
        st = filRead(&in, chunk, sizeof chunk, &got);
        if (st || got == 0) break;
        st = filWriteExact(&out, chunk, got);
        if (st) break;
    }
    StatusCode c = filClose(&out);
    if (!st) st = c;
    filClose(&in);
    // A partly written target would look like a finished file of the new generation, so it is
    // removed.
    if (st) filDelete(dst.c_str());
    return st;
}

StatusCode filVerCopyGeneration(const char* path, const char* cousins, int from, int to) {
    if (!cousins) return 0;
    for (size_t i = 0; cousins[i]; ++i) {
        std::string cousin = member(path, from, cousins[i]);
        StatusCode st = filVerCopyCousin(cousin.c_str(), from, to);
        if (st == kFilMissing) continue;  // a missing source counts as copied
        if (st) {
            // Takes back the copies made before this one; filVerCopyCousin has already removed its
            // own partial target. If B fails in the list AB, A is deleted.
            for (size_t j = 0; j < i; ++j) filDelete(member(path, to, cousins[j]).c_str());
            return st;
        }
    }
    return 0;
}

bool filVerAllCousinsExist(const char* path, const char* cousins) {
    if (!cousins) return true;
    size_t n = std::strlen(path);
    if (n < 3) return false;
    for (size_t i = 0; cousins[i]; ++i) {
        // The path's digits stay and the first letter changes, so the path must already name a
        // real generation.
        std::string s = path;
        s[n - 3] = cousins[i];
        if (!filExists(s.c_str())) return false;
    }
    return true;
}

StatusCode filVerDeleteCousins(const char* path, const char* cousins) {
    if (!cousins) return 0;
    size_t n = std::strlen(path);
    StatusCode first = 0;
    for (size_t i = 0; n >= 3 && cousins[i]; ++i) {
        std::string s = path;
        s[n - 3] = cousins[i];
        StatusCode st = filDelete(s.c_str());
        // One failure does not stop the loop. The first error is returned, and a missing cousin is
        // not an error.
        if (st && st != kFilMissing && !first) first = st;
    }
    return first;
}

StatusCode filVerTruncateCousins(const char* path, const char* cousins) {
    if (!cousins) return 0;
    size_t n = std::strlen(path);
    StatusCode first = 0;
    for (size_t i = 0; n >= 3 && cousins[i]; ++i) {
        std::string s = path;
        s[n - 3] = cousins[i];
        // The emptied files stay in the directory, so filVerAllCousinsExist still finds the
        // generation complete.
        StatusCode st = truncateFile(s);
        if (st && st != kFilMissing && !first) first = st;
    }
    return first;
}

int filVerNextWithFlag(const bool flags[kFilVerGenerations], int start, bool value) {
    for (int i = 0; i < kFilVerGenerations; ++i) {
        // The start itself is tested first, and any int near the range will do as start, since it
        // is wrapped. With flags 98 and 2 set, a search from 99 passes 0 and 1 and returns 2.
        int g = mod100(start + i);
        if (flags[g] == value) return g;
    }
    return -1;
}

StatusCode filComputeVersions(char* setPath, const char* cousins, bool create) {
    if (!setPathLength(setPath)) return logErrorAt(kSrc, __LINE__)(kFilBadPath, nullptr);
    const char* path = setPath;  // its last two characters change only at the end
    bool used[kFilVerGenerations] = {};
    int count = 0;
    {
        std::string pattern = member(path, 0, 0);
        // The scan pattern gets its question marks here, so the path passed in may also hold
        // digits.
        pattern[pattern.size() - 2] = '?';
        pattern[pattern.size() - 1] = '?';
        FileFindRecord rec;
        for (StatusCode f = filFindFirst(pattern.c_str(), 0, &rec); f == 0; f = filFindNext(&rec)) {
            size_t n = std::strlen(rec.name);
            const char* dot = std::strchr(rec.name, '.');
            // An extension of exactly three characters also guarantees that the name is long
            // enough for the two index reads below.
            if (!dot || std::strlen(dot) != 4) continue;
            int g = 0;
            if (rec.name[n - 2] < '0' || rec.name[n - 2] > '9' || rec.name[n - 1] < '0' || rec.name[n - 1] > '9')
                continue;
            g = (rec.name[n - 2] - '0') * 10 + (rec.name[n - 1] - '0');
            if (!used[g]) ++count;
            used[g] = true;
        }
    }
    // Generations with a cousin missing are broken: they go first.
    for (int g = 0; g < kFilVerGenerations; ++g) {
        if (!used[g] || filVerAllCousinsExist(member(path, g, 0).c_str(), cousins)) continue;
        std::string main = member(path, g, 0);
        // If the main file cannot be deleted the number stays in use, and the cousin check further
        // down can still meet it.
        if (filDelete(main.c_str()) == 0) {
            filVerDeleteCousins(main.c_str(), cousins);
            used[g] = false;
            --count;
        }
    }
    if (count == 0) {
        // The caller gets 00 as the number to begin with. This holds with create too: there is
        // nothing to copy, so the first generation is not made here.
        filVerSetGeneration(setPath, 0);
        return logged(__LINE__, kFilVerNone, "No versions found for '%s'", setPath);
    }
    // The run is found by its gap. With 100 numbers used there is none, and a create at 99 would
    // fill the last one.
    if (count == kFilVerGenerations || (count == kFilVerGenerations - 1 && create)) {
        logAt(kSrc, __LINE__)(1, kTitle, "%u versions already exist for '%s'", 99u, path);
        return logErrorAt(kSrc, __LINE__)(kFilVerTooMany, "%u versions already exist for '%s'", 99u, path);
    }

    // Starting from an unused number makes sure that oldest is the head of a run, not its middle.
    // For 98, 99 and 00: u0 is 1, oldest 98, gap 1 and current 0.
    int u0 = filVerNextWithFlag(used, 0, false);
    int oldest = filVerNextWithFlag(used, u0 + 1, true);
    int gap = filVerNextWithFlag(used, oldest + 1, false);
    int current = mod100(gap - 1);
    bool oneRun = true;
    // A used number between the gap and the oldest means a second run. For 3 and 7 the gap is 4,
    // and 7 is met on the way round to 3.
    for (int g = gap; g != oldest; g = mod100(g + 1))
        if (used[g]) oneRun = false;
    if (!oneRun) {
        // A create writes the .VER file before it copies, so one that stopped halfway leaves a
        // number one too high. With 3 and 7 on disk, 8 therefore still means 7, while 5 fits
        // neither case.
        int t = filVerRead(path);
        if (t >= 0 && t < kFilVerGenerations && used[t]) current = t;
        else if (t >= 0 && t < kFilVerGenerations && used[mod100(t - 1)]) current = mod100(t - 1);
        else return logged(__LINE__, kFilVerHoles, "Holes in sequence for '%s', invalid .VER file", path);
        // With holes the sweep goes round the whole cycle from just after the current generation
        // and skips unused numbers.
        oldest = mod100(current + 1);
    }

    // Only a writer makes the current generation busy.
    StatusCode st = inUse(true, true, member(path, current, 0).c_str());
    if (st == kFilRefused) {
        if (create) return logErrorAt(kSrc, __LINE__)(kFilVerBusy, nullptr);
        int previous = mod100(current - 1);
        // A reader can fall back one generation, provided it exists and has no writer either. The
        // sweep then ends at the previous one, so the busy generation is not touched.
        if (!used[previous] || previous == current || inUse(true, true, member(path, previous, 0).c_str()) != 0)
            return logErrorAt(kSrc, __LINE__)(kFilRefused, nullptr);
        current = previous;
    } else if (st) {
        return st;
    }
    if (!filVerAllCousinsExist(member(path, current, 0).c_str(), cousins))
        return logged(__LINE__, kFilVerCousinsMissing, "One or more cousins missing for '%s'", path);

    // Older generations go once nobody uses them; one still in use keeps
    // those after it, emptied, so that the numbering stays unbroken.
    bool olderInUse = false;
    for (int g = oldest; g != current; g = mod100(g + 1)) {
        if (!used[g]) continue;
        std::string main = member(path, g, 0);
        if (inUse(true, false, main.c_str()) != 0) {
            // A reading call stops at the first generation in use and leaves the later ones as
            // they are. A create goes on, so that it can empty them.
            if (!create) break;
            olderInUse = true;
            continue;
        }
        if (!olderInUse) {
            deleteGeneration(path, cousins, g);
        } else {
            truncateFile(main);
            filVerTruncateCousins(main.c_str(), cousins);
        }
    }

    if (!create) {
        filVerSetGeneration(setPath, current);
        return 0;
    }
    int next = mod100(current + 1);
    std::string nextMain = member(path, next, 0);
    st = inUse(true, false, nextMain.c_str());
    // A missing file is the normal answer here, because the next generation has not been made yet.
    if (st != 0 && st != kFilMissing) return logErrorAt(kSrc, __LINE__)(kFilVerBusy, nullptr);
    // The cousins are copied before the main file: the new generation shows
    // (its main file matches the set's pattern) only once it is complete, so
    // another station never takes it for a broken one and deletes it mid-copy.
    st = filVerWrite(path, next);
    // The .VER file already names the next generation. If a copy fails it stays one ahead, which
    // the test for t - 1 above allows for.
    if (!st) st = filVerCopyGeneration(path, cousins, current, next);
    if (!st) {
        st = filVerCopyCousin(member(path, current, 0).c_str(), current, next);
        // filVerCopyGeneration takes back its own copies when it fails, but here the cousins were
        // finished and the main file failed, so they are deleted now.
        if (st) filVerDeleteCousins(nextMain.c_str(), cousins);
    }
    if (st) {
        filDelete(nextMain.c_str());
        return st;
    }
    filVerSetGeneration(setPath, next);
    return 0;
}
