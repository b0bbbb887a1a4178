// Directories, product paths, text files and the user-directory search.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dosfs.h"
#include "envint.h"
#include "fil.h"

namespace {

const char kSrc[] = "\\dev\\env\\src\\envdir.cpp";

// The cast is needed because the C character functions are undefined for negative values, which a
// plain char above 127 may have.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Cuts to fit and always ends the text with a zero. A null or zero-sized buffer is skipped, so
// callers can pass optional outputs straight through.
void copyOut(const std::string& s, char* out, size_t size) {
    if (!out || size == 0) return;
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(out, s.data(), n);
    out[n] = 0;
}

}  // namespace

namespace envint {

bool exists(const char* path) { return path && *path && filExists(path); }

// The first byte of a list entry is a directory kind from 1 to 6, and the rest is the file name.
// No separator is added, since envSetDirectory() stores each path with a closing '\\' or ':'. A
// directory that is not set gives the bare name, and a bad entry gives "".
std::string productPath(ProductFileId n) {
    std::string entry;
    if (!envListEntry(kListProductFiles, n, &entry)) return "";
    unsigned kind = static_cast<unsigned char>(entry[0]);
    if (kind < 1 || kind > 6) return "";
    const char* dir = kind == kDirNone ? "" : g().dirs.entry[kind];
    return std::string(dir ? dir : "") + entry.substr(1);
}

}  // namespace envint

using namespace envint;

// This refers to the live state, so later directory changes show through it.
const EnvDirectories& envDirectories() { return g().dirs; }
const char* envUserMailDir() { return g().dirs.entry[kDirUser]; }
const char* envTempDir() { return g().dirs.entry[kDirWork]; }
// No message name is passed, so a missing directory is stored without a check.
StatusCode envSetTempDir(const char* dir) { return envSetDirKind(kDirWork, dir, nullptr); }

// Leading blanks are dropped and the text ends at the next blank: "  C:\\DATA old" becomes
// "C:\\DATA\\". Without messageName the directory is not checked. With it, a missing one is
// reported, but the new path stays stored in *entry.
StatusCode envSetDirectory(const char* text, const char** entry, const char* messageName) {
    if (!entry) return kEnvBadArgument;
    std::string t(text ? text : "");
    // Leaves room for the backslash that may be added, so the result is at most 255 characters.
    if (t.size() > 254) t.resize(254);
    size_t start = t.find_first_not_of(' ');
    t = start == std::string::npos ? "" : t.substr(start);
    size_t blank = t.find(' ');
    if (blank != std::string::npos) t.resize(blank);
    // An empty text becomes "\\", the root of the current drive.
    if (t.empty() || (t.back() != ':' && t.back() != '\\')) t += '\\';
    StatusCode st = envStrDup(t.c_str(), entry);
    if (st == 0 && messageName && !filDirExists(*entry)) return shown(kEnvMissingDir, messageName);
    return st;
}

StatusCode envSetDirKind(DirKind kind, const char* text, const char* messageName) {
    if (kind < 1 || kind > 5) return kEnvBadArgument;
    return envSetDirectory(text, &g().dirs.entry[kind], messageName);
}

void envProductPath(ProductFileId n, char* out, size_t size) { copyOut(productPath(n), out, size); }
std::string envProductPathString(ProductFileId n) { return productPath(n); }

// The list holds a DOS path, which is converted for the host system. False means there is no
// entry, no output string or a failed conversion.
bool envDstRuleFilePath(std::string* path) {
    std::string p = productPath(kPfDstRules);
    if (p.empty() || !path) return false;
    return dos::hostPath(p.c_str(), path) == 0;
}

// ---- text files ---------------------------------------------------------------------------

StatusCode envLoadTextFile(const char* path, EnvTextBlock* block) {
    if (!block) return kEnvBadArgument;
    // Emptied first, so the caller never finds old contents in the block after a failure. A
    // missing file is no error: it loads as a lone zero byte, just like an empty file.
    envFreeTextFile(block);
    std::vector<char> bytes;
    if (path && *path && filExists(path)) {
        FileNumber f = 0;
        StatusCode st = filOpen(path, "r", "r", &f);
        if (st) return st;
        uint32_t size = 0;
        st = filSize(&f, &size);
        if (st == 0) {
            try {
                // The extra byte holds the closing zero that lets the block be read as a C string.
                bytes.assign(static_cast<size_t>(size) + 1, 0);
            } catch (const std::bad_alloc&) {
                filClose(&f);
                return logged(kSrc, __LINE__, kEnvNoMemory, "No memory for '%s'", path);
            }
            size_t done = 0;
            while (st == 0 && done < size) {
                // filRead() takes a 16-bit count, so larger files are read in steps of 0x8000:
                // 70000 bytes go as 32768, 32768 and 4464.
                uint16_t want = static_cast<uint16_t>(size - done > 0x8000 ? 0x8000 : size - done);
                uint16_t got = 0;
                st = filRead(&f, bytes.data() + done, want, &got);
                // If the file ends before the size it reported, this stops a loop that would
                // otherwise never finish; the buffer is then cut to what was read.
                if (st == 0 && got == 0) break;
                done += got;
            }
            bytes.resize(done + 1);
            bytes[done] = 0;
        }
        // Closed before the status is tested, so a failed read doesn't leave the file open.
        filClose(&f);
        if (st) return st;
    } else {
        bytes.assign(1, 0);
    }
    block->bytes = std::move(bytes);
    return 0;
}

void envFreeTextFile(EnvTextBlock* block) {
    if (block) {
        block->bytes.clear();
        // clear() alone keeps the capacity; this asks for the memory to be given back.
        block->bytes.shrink_to_fit();
    }
}

// Returns where the next call must start, or null once the text is used up. The last line comes
// back with a pointer to the closing zero, so callers must use the line before they call again.
// Line ends in a row are skipped together, so blank lines between others are not reported.
const char* envNextLine(const char* position, char* line, size_t size) {
    if (line && size) line[0] = 0;
    if (!position || !*position) return nullptr;
    size_t n = 0;
    const char* p = position;
    for (; *p && *p != '\r' && *p != '\n'; ++p) {
        // Characters that don't fit are passed over, not kept for the next call. Tabs become
        // blanks, which the blank-only trimming of the configuration parser relies on.
        if (line && n + 1 < size) line[n++] = *p == '\t' ? ' ' : *p;
    }
    while (*p == '\r' || *p == '\n') ++p;
    if (line && size) line[n] = 0;
    return p;
}

// ---- INI values -------------------------------------------------------------------------------

StatusCode envReadIniValue(const char* file, char separator, const char* key, char* out, size_t size) {
    if (!file || !key || !out || size == 0) return kEnvBadArgument;
    // Set before anything can fail, so a caller that ignores the status still reads an empty
    // string.
    out[0] = 0;
    std::vector<char> buf;
    try {
        buf.assign(4096, 0);
    } catch (const std::bad_alloc&) {
        return logged(kSrc, __LINE__, kEnvNoMemory, "No memory to read '%s'", file);
    }
    if (!filExists(file)) return recorded(kSrc, __LINE__, kStatusNotFound, "%s", file);
    FileNumber f = 0;
    StatusCode st = filOpen(file, "r", nullptr, &f);
    if (st) return st;
    uint16_t got = 0;
    size_t total = 0;
    // At most 4096 bytes are read, and a key further on is not found. The loop is there because
    // one read may return fewer bytes than asked for.
    while (total < buf.size()) {
        st = filRead(&f, buf.data() + total, static_cast<uint16_t>(buf.size() - total), &got);
        if (st || got == 0) break;
        total += got;
    }
    filClose(&f);
    size_t keyLen = std::strlen(key);
    size_t i = 0;
    while (i < total) {
        size_t start = i;
        while (i < total && buf[i] != '\r' && buf[i] != '\n' && i - start < 255) ++i;
        // A line longer than 255 characters is handled in pieces, each searched as a line of its
        // own.
        std::string line(buf.data() + start, i - start);
        if (i < total && buf[i] == '\r') ++i;
        if (i < total && buf[i] == '\n') ++i;
        if (line.empty()) continue;
        size_t sep = line.find(separator);
        if (sep == std::string::npos) continue;
        // The comparison starts at the first character of the line, so a key with blanks before it
        // doesn't match.
        if (!prefixNoCase(line.c_str(), key) || keyLen > line.size()) continue;
        size_t v = sep + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        // A matching line without a value is passed over, and the search goes on to the next
        // match.
        if (v >= line.size()) continue;
        copyOut(line.substr(v), out, size);
        return 0;
    }
    return recorded(kSrc, __LINE__, kStatusNotFound, "'%s' in %s", key, file);
}

// ---- user directory search ---------------------------------------------------------------------

std::string envDeriveDirName(const char* userName) {
    // Builds at most 8 characters, the length of a DOS name, from the part before any '@'. "One
    // Two Longestname" gives the first character and the last word, "OLongest". Text without a
    // letter or digit gives "".
    std::string name(userName ? userName : "");
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    size_t first = 0;
    while (first < name.size() && !isAlnum(name[first])) ++first;
    if (first >= name.size()) return "";
    // The blank before the last word: scanning backwards, the first blank
    // met after a letter.
    size_t blank = std::string::npos;
    // A last word without letters doesn't count as one: in "First 2" the blank comes before any
    // letter is met, so the name is taken as a whole and gives "First2".
    bool letter = false;
    for (size_t i = name.size(); i-- > 0;) {
        if (isAlpha(name[i])) letter = true;
        else if (name[i] == ' ' && letter) {
            blank = i;
            break;
        }
    }
    std::string out;
    // A blank in front of the first letter or digit does not split the name: " Second" gives
    // "Second".
    if (blank != std::string::npos && blank > first) {
        out += name[first];
        for (size_t i = blank; i < name.size() && out.size() < 8; ++i)
            if (isAlnum(name[i])) out += name[i];
    } else {
        for (size_t i = 0; i < name.size() && out.size() < 8; ++i)
            if (isAlnum(name[i])) out += name[i];
    }
    return out;
}

namespace {

// Shared check of the search and the naming below. An empty base falls back to the mail
// directories root, and each failure has its own status. On success *out ends in '\\' or ':', so a
// name can be added directly.
StatusCode baseFor(const char* base, const char* userName, std::string* out) {
    if (!base || !*base) base = g().dirs.mailDirsRoot;
    if (!base || !*base) return recorded(kSrc, __LINE__, kEnvNoBase, "no base directory");
    if (!filDirExists(base)) return recorded(kSrc, __LINE__, kEnvBaseMissing, "%s", base);
    if (!userName || !*userName) return recorded(kSrc, __LINE__, kEnvNoUserName, "no user name");
    *out = base;
    if (out->back() != '\\' && out->back() != ':') *out += '\\';
    return 0;
}

// One line of an "OMAIL.INI" as the C library's text-mode fgets with 81
// bytes gives it: at most 80 characters, CR before LF dropped.
bool nextIniLine(const std::string& text, size_t* pos, char* line) {
    // The line buffer must hold 81 bytes. A longer line continues in the next call, and the LF is
    // kept at the end, as fgets does.
    if (*pos >= text.size()) return false;
    size_t n = 0;
    while (*pos < text.size() && n < 80) {
        char c = text[*pos];
        if (c == '\r' && *pos + 1 < text.size() && text[*pos + 1] == '\n') {
            ++*pos;
            continue;
        }
        line[n++] = c;
        ++*pos;
        if (c == '\n') break;
    }
    line[n] = 0;
    return true;
}

// NoOwner means that nothing speaks for or against the user, which includes a file that is missing
// or can't be read. The search accepts such a directory in one case only.
enum class Verdict { Rejected, Owned, NoOwner };

Verdict readOwner(const std::string& dir, const char* userName) {
    std::string ini = dir + "\\OMAIL.INI";
    EnvTextBlock block;
    if (envLoadTextFile(ini.c_str(), &block)) return Verdict::NoOwner;
    std::string text = block.text();
    size_t pos = 0;
    char line[96];
    bool owned = false;
    size_t userLen = std::strlen(userName);
    while (nextIniLine(text, &pos, line)) {
        char key[81] = {}, value[81] = {};
        // The value runs to the end of the line, so it may contain blanks. Lines without both a
        // key and a value are skipped.
        if (std::sscanf(line, " %80[^ \t=] = %80[^\n]", key, value) != 2) continue;
        if (equalNoCase(key, "ACTIVE")) {
            if (equalNoCase(value, "N")) return Verdict::Rejected;
        } else if (equalNoCase(key, "OWNER")) {
            // The value must be the user's name, ignoring case, with nothing but blanks, tabs or
            // the line end behind it; a longer name that merely starts the same is refused.
            if (std::strlen(value) < userLen || !prefixNoCase(value, userName)) return Verdict::Rejected;
            for (const char* p = value + userLen; *p; ++p)
                if (*p != ' ' && *p != '\t' && *p != '\n') return Verdict::Rejected;
            // Reading goes on after a match, because a later ACTIVE line with N still rejects the
            // directory.
            owned = true;
        }
    }
    return owned ? Verdict::Owned : Verdict::NoOwner;
}

}  // namespace

// Tries the derived name and then ever shorter beginnings of it, down to the empty one, since
// envMakeUserDir() gives up characters at the end to make room for digits. For "OLongest" the
// directory OLONGES0 is found in the second round, with the prefix "OLonges".
StatusCode envFindUserDir(const char* base, const char* userName, size_t size, char* outPath, char* outName13) {
    std::string dir;
    StatusCode st = baseFor(base, userName, &dir);
    if (st) return st;
    std::string derived = envDeriveDirName(userName);
    for (size_t k = derived.size() + 1; k-- > 0;) {
        std::string prefix = derived.substr(0, k);
        std::string pattern = dir + prefix + "*.";
        FileFindRecord rec;
        for (StatusCode f = filFindFirst(pattern.c_str(), kFilAttrDirectory, &rec); f == 0; f = filFindNext(&rec)) {
            // A find with the directory attribute may return ordinary files too.
            if (!(rec.attrib & kFilAttrDirectory)) continue;
            std::string name = rec.name;
            // Only the prefix itself or the prefix followed by a digit can be a name made for this
            // user.
            bool candidate = equalNoCase(name.c_str(), prefix.c_str()) ||
                             (name.size() > k && prefixNoCase(name.c_str(), prefix.c_str()) &&
                              std::isdigit(static_cast<unsigned char>(name[k])));
            if (!candidate) continue;
            Verdict v = readOwner(dir + name, userName);
            // A directory without an owner is accepted only if it has the full derived name; any
            // numbered or shortened name needs a matching OWNER line.
            if (v == Verdict::Owned || (v == Verdict::NoOwner && k == derived.size() &&
                                        equalNoCase(name.c_str(), derived.c_str()))) {
                filFindClose(&rec);
                copyOut(upper(dir + name), outPath, size);
                // 13 bytes hold a DOS name of 8 and 3 characters with its dot and closing zero.
                copyOut(name, outName13, 13);
                return 0;
            }
        }
        filFindClose(&rec);
    }
    return recorded(kSrc, __LINE__, kEnvNoUserDir, "no mail directory for '%s'", userName);
}

// Finds a free name and returns it with its path; the directory itself is not created here. The
// derived name is tried first, then the same name with 0, 1, 2 and so on.
StatusCode envMakeUserDir(const char* base, const char* userName, size_t size, char* outPath, char* outName13) {
    std::string dir;
    StatusCode st = baseFor(base, userName, &dir);
    if (st) return st;
    std::string derived = envDeriveDirName(userName);
    std::string name = derived;
    for (unsigned i = 0; filDirExists((dir + name).c_str()); ++i) {
        // Keeps the number to 8 digits, without which the unsigned subtraction 8 - digits.size()
        // below would wrap.
        if (i >= 100000000u) return logged(kSrc, __LINE__, kEnvCannotEstablish, "no free name for '%s'", userName);
        std::string digits = std::to_string(i);
        // Digits are added while the name fits in 8 characters and otherwise replace its end:
        // "Second" becomes "Second0", and "OLongest" becomes "OLonges0" and later "OLonge10".
        size_t pos = derived.size() < 8 - digits.size() ? derived.size() : 8 - digits.size();
        name = derived.substr(0, pos) + digits;
    }
    copyOut(dir + name, outPath, size);
    copyOut(name, outName13, 13);
    return 0;
}
