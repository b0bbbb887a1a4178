// MHS installation files: the setup file, routing file and the MHS tree.
//
// The setup file (product file 56) is keyword = value lines; keyword k of
// "CST#" 1803 names field k of MhsConfig.  It is rewritten in this order:
// 39 (user mode only), 18, 1, 2-17, 19-37, one line each (CR LF):
//
//   texts            "%s = %s"    an empty text gives an empty line
//   16-bit numbers   "%s = %u"
//   field 22         "%s = %lu"   (written as unsigned 32 bits)
//   one character    "%s = %c"    a NUL character gives an empty line
//   booleans         "%s = %s"    entries 2 and 1 of "CST#" 1795 (Yes, No)
//
// The old file is first copied to its backup (product file 57).  The new text
// goes to a temporary file that replaces the old one only once it is
// complete, so a failed write leaves the old file as it was and its backup
// whole (the old backup, or a complete copy of the old file).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "envint.h"
#include "fil.h"

namespace {

// Loads and rewrites the MHS setup file, reads the routing file, and lists or counts entries of
// the MHS tree. One mapping, fieldOf, ties each keyword number to a member of MhsConfig, so the
// reader (splitLine, lookupIn, storeValue) and the writer cannot drift apart. The tree queries
// build their paths from the root held in the record that the shared state owns, so that record
// must be loaded and given its root first. Routing goes straight into the caller's record: list
// defaults first, then the sections that match the network and the host.
const char kSrc[] = "\\dev\\env\\src\\envmhs.cpp";

using namespace envint;

// The kind tells which pointer of Field is valid and how the value is parsed and printed. None
// marks a keyword number without a field; storeValue ignores it.
enum class FieldKind { None, Text, Char, Bool, U16, I32 };

// A view into an MhsConfig, not a copy: a write through the pointer changes the record, and the
// view must not outlive it. The size counts the whole buffer, the place for the final NUL
// included.
struct Field {
    FieldKind kind = FieldKind::None;
    char* text = nullptr;
    size_t size = 0;
    char* ch = nullptr;
    uint8_t* flag = nullptr;
    uint16_t* u16 = nullptr;
    int32_t* i32 = nullptr;
};

// Takes the array by reference so that N comes from the member's own declaration; when a buffer in
// MhsConfig changes its length, the parse limit follows without an edit here.
template <size_t N>
Field text(char (&buf)[N]) {
    Field f;
    f.kind = FieldKind::Text;
    f.text = buf;
    f.size = N;
    return f;
}

// Numbers 1 to 37 and 39 have a field. Number 38 gives kind None: its keyword belongs to the
// domain files, where envReadMhsDomainList looks for it. A new field needs a case here and, to be
// saved, a place in the order built by envWriteMhsConfig.
Field fieldOf(MhsConfig* c, int k) {
    Field f;
    switch (k) {
        case 1: f.kind = FieldKind::Char; f.ch = &c->mode; return f;
        case 2: return text(c->f2);
        case 3: return text(c->f3);
        case 4: return text(c->f4);
        case 5: return text(c->f5);
        case 6: return text(c->f6);
        case 7: return text(c->f7);
        case 8: return text(c->f8);
        case 9: return text(c->f9);
        case 10: return text(c->f10);
        case 11: f.kind = FieldKind::Bool; f.flag = &c->f11; return f;
        case 12: f.kind = FieldKind::Bool; f.flag = &c->f12; return f;
        case 13: return text(c->f13);
        case 14: return text(c->f14);
        case 15: f.kind = FieldKind::U16; f.u16 = &c->f15; return f;
        case 16: f.kind = FieldKind::U16; f.u16 = &c->f16; return f;
        case 17: return text(c->f17);
        case 18: return text(c->f18);
        case 19: return text(c->f19);
        case 20: return text(c->f20);
        case 21: return text(c->f21);
        case 22: f.kind = FieldKind::I32; f.i32 = &c->f22; return f;
        case 23: return text(c->f23);
        case 24: return text(c->f24);
        case 25: return text(c->f25);
        case 26: return text(c->f26);
        case 27: return text(c->f27);
        case 28: return text(c->f28);
        case 29: return text(c->f29);
        case 30: return text(c->f30);
        case 31: return text(c->f31);
        case 32: return text(c->f32);
        case 33: return text(c->f33);
        case 34: return text(c->f34);
        case 35: return text(c->f35);
        case 36: f.kind = FieldKind::U16; f.u16 = &c->f36; return f;
        case 37: f.kind = FieldKind::Char; f.ch = &c->f37; return f;
        case 39: return text(c->f39);
        default: return f;
    }
}

// Strips spaces only, so a tab stays part of the text. A text of nothing but spaces becomes empty.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// Splits a keyword = value line; false without '='.
bool splitLine(const char* line, std::string* key, std::string* value) {
    // The first '=' divides the line, so a value may hold further ones: "a = b=c" gives the key
    // "a" and the value "b=c".
    const char* eq = std::strchr(line, '=');
    if (!eq) return false;
    *key = trim(std::string(line, static_cast<size_t>(eq - line)));
    *value = trim(eq + 1);
    // An empty value is still a success; envReadMhsRouting relies on this to let a line blank out
    // a default.
    return true;
}

// Booleans and numbers are parsed into locals first, so a value that does not parse or is out of
// range leaves the field as it was.
void storeValue(MhsConfig* c, int k, const std::string& value) {
    Field f = fieldOf(c, k);
    int32_t n = 0;
    uint8_t b = 0;
    switch (f.kind) {
        case FieldKind::None: return;
        case FieldKind::Text:
            // Keyword 28 fills two buffers, each cut to its own size; the second is filled only
            // when the first accepted the value.
            if (envParseText(f.size, value.c_str(), f.text) && k == 28) envParseText(sizeof c->f28b, value.c_str(), c->f28b);
            return;
        case FieldKind::Char: envParseChar(value.c_str(), f.ch); return;
        case FieldKind::Bool:
            if (envParseBool(value.c_str(), &b)) *f.flag = b;
            return;
        case FieldKind::U16:
            // The range is tested before the cast: 70000 would otherwise be stored as 4464.
            if (envParseLong(value.c_str(), &n) && n >= 0 && n <= 0xFFFF) *f.u16 = static_cast<uint16_t>(n);
            return;
        case FieldKind::I32: {
            // Written unsigned: a negative number comes back above 2^31.
            if (envParseLong(value.c_str(), &n)) {
                *f.i32 = n;
            } else {
                // Takes back what the writer printed for a negative field: -1 is written as
                // 4294967295 and becomes -1 again here. An unmoved end pointer means that no
                // digits were found, and the upper bound refuses what does not fit in 32 bits.
                char* end = nullptr;
                unsigned long long u = std::strtoull(value.c_str(), &end, 10);
                if (end != value.c_str() && u > 0x7FFFFFFFull && u <= 0xFFFFFFFFull)
                    *f.i32 = static_cast<int32_t>(static_cast<uint32_t>(u));
            }
            return;
        }
    }
}

// Empty when no MHS record is loaded. Callers append "mhs\..." directly, so the root has to carry
// its own final backslash.
std::string mhsRoot() {
    const MhsConfig* c = g().mhsConfig.get();
    return c ? c->root : "";
}

// Collects the names up to their first dot, so "NORTH.MDF" is listed as "NORTH". A search that
// matches nothing still returns true, with an empty list; false means no output list or no root.
bool listNames(const char* pattern, std::vector<std::string>* out) {
    if (!out) return false;
    out->clear();
    std::string root = mhsRoot();
    // With an empty root the pattern would be searched relative to the current directory.
    if (root.empty()) return false;
    FileFindRecord rec;
    for (StatusCode f = filFindFirst((root + pattern).c_str(), 0, &rec); f == 0; f = filFindNext(&rec)) {
        std::string n = rec.name;
        size_t dot = n.find('.');
        out->push_back(dot == std::string::npos ? n : n.substr(0, dot));
    }
    filFindClose(&rec);
    return true;
}

// The path with its extension replaced.
std::string withExtension(std::string path, const char* ext) {
    // A dot counts only after the last backslash: "C:\A.B\FILE" gets its extension appended, where
    // a plain cut at the last dot would damage the directory name. The result stays in the same
    // directory as the original file.
    size_t slash = path.rfind('\\'), dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
    return path + ext;
}

// An empty line is written as a bare CR LF. The length is passed in 16 bits, which the 600-byte
// line buffer of envWriteMhsConfig stays well below.
StatusCode writeLine(FileNumber* f, const std::string& line) {
    std::string t = line + "\r\n";
    return filWriteExact(f, t.data(), static_cast<uint16_t>(t.size()));
}

}  // namespace

// The caller owns the record. Null means that it could not be allocated; a setup file that does
// not load still gives a record, with initial values and the list defaults.
MhsConfig* envReadMhsConfig() {
    MhsConfig* c = new (std::nothrow) MhsConfig{};
    if (!c) return nullptr;
    std::vector<std::string> keywords;
    loadList(kListMhsKeywords, &keywords);
    EnvTextBlock block;
    if (envLoadTextFile(productPath(kPfMhsConfig).c_str(), &block) == 0) {
        char line[1024];
        for (const char* p = envNextLine(block.text(), line, sizeof line); p; p = envNextLine(p, line, sizeof line)) {
            std::string key, value;
            if (!splitLine(line, &key, &value)) continue;
            int k = lookupIn(keywords, key.c_str());
            // lookupIn returns 0 for an unknown keyword. Number 38 passes this test but is dropped
            // by storeValue, as it has no field.
            if (k >= 1 && k <= 39) storeValue(c, k, value);
        }
    }
    std::string dflt;
    // Fields 20 and 21 share default entry 8. It is applied after the file has been read, so a
    // text from the file wins and an empty one counts as not given.
    if (envListEntry(kListMhsDefaults, 8, &dflt)) {
        if (!c->f20[0]) envParseText(sizeof c->f20, dflt.c_str(), c->f20);
        if (!c->f21[0]) envParseText(sizeof c->f21, dflt.c_str(), c->f21);
    }
    return c;
}

void envFreeMhsConfig(MhsConfig* record) { delete record; }

StatusCode envCheckMhsConfig(const MhsConfig*) { return 0; }

// The format must take two strings, keyword first. An empty value gives an empty text rather than
// "keyword = ", and out is terminated whenever it has room for a character.
void envFormatSetting(char* out, size_t size, const char* format, const char* keyword, const char* value) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (format && value && *value) std::snprintf(out, size, format, keyword ? keyword : "", value);
}

// Only updates an existing installation: a null record or an absent setup file returns 0 with
// nothing written. The order is keyword check, backup, temporary file, replacement, attributes,
// and each step runs only if the one before it succeeded.
StatusCode envWriteMhsConfig(const MhsConfig* record) {
    if (!record) return 0;
    std::string cfg = productPath(kPfMhsConfig), bak = productPath(kPfMhsBackup);
    if (cfg.empty() || bak.empty()) return logged(kSrc, __LINE__, kEnvResourceMissing, "MHS setup file names missing");
    // Without the keyword texts the file would be rewritten empty: refuse first.
    std::vector<std::string> keywords, words;
    // Entries 1 to 37 are required. Entry 39 may be missing, in which case the loop below leaves
    // its line out.
    if (!loadList(kListMhsKeywords, &keywords) || keywords.size() < 37 || !loadList(kListBooleans, &words) ||
        words.size() < 2)
        return logged(kSrc, __LINE__, kEnvResourceMissing, "MHS keyword texts missing");
    StatusCode st = 0;
    if (filExists(bak.c_str())) filSetAttr(bak.c_str(), 0);
    if (!filExists(cfg.c_str())) return 0;
    // A completed write leaves both files read-only and hidden, so the attributes are cleared
    // before the files are replaced.
    filSetAttr(cfg.c_str(), 0);
    // The backup is made complete beside the old one before it replaces it.
    std::string bakTmp = withExtension(bak, ".$$B");
    if ((st = filCopy(cfg.c_str(), bakTmp.c_str())) || (st = filReplace(bakTmp.c_str(), bak.c_str()))) {
        if (filExists(bakTmp.c_str())) filDelete(bakTmp.c_str());
        return st;
    }

    // The list numbers its entries from 1 but the vector from 0: entry 2 (Yes) is words[1] and
    // entry 1 (No) is words[0].
    const std::string yes = words[1], no = words[0];
    // A copy, because fieldOf hands out writable pointers and the caller's record is const.
    MhsConfig c = *record;
    std::vector<int> order;
    if (c.mode == 'P') order.push_back(39);
    order.push_back(18);
    order.push_back(1);
    for (int k = 2; k <= 17; ++k) order.push_back(k);
    for (int k = 19; k <= 37; ++k) order.push_back(k);

    std::string tmp = withExtension(cfg, ".$$$");
    FileNumber f = 0;
    if ((st = filOpen(tmp.c_str(), "w", "w", &f))) return st;
    for (int k : order) {
        // A number without keyword text gets no line at all, unlike an empty field, which gets a
        // blank one.
        if (static_cast<size_t>(k) > keywords.size() || keywords[static_cast<size_t>(k) - 1].empty()) continue;
        const std::string& kw = keywords[static_cast<size_t>(k) - 1];
        Field fl = fieldOf(&c, k);
        char line[600] = "";
        switch (fl.kind) {
            case FieldKind::None: break;
            case FieldKind::Text:
                if (fl.text[0]) std::snprintf(line, sizeof line, "%s = %s", kw.c_str(), fl.text);
                break;
            case FieldKind::Char:
                if (*fl.ch) std::snprintf(line, sizeof line, "%s = %c", kw.c_str(), *fl.ch);
                break;
            case FieldKind::Bool:
                std::snprintf(line, sizeof line, "%s = %s", kw.c_str(), *fl.flag ? yes.c_str() : no.c_str());
                break;
            case FieldKind::U16: std::snprintf(line, sizeof line, "%s = %u", kw.c_str(), static_cast<unsigned>(*fl.u16)); break;
            case FieldKind::I32:
                std::snprintf(line, sizeof line, "%s = %lu", kw.c_str(),
                              static_cast<unsigned long>(static_cast<uint32_t>(*fl.i32)));
                break;
        }
        // Leaves the loop, not the switch above; st carries the error to the clean-up below.
        if ((st = writeLine(&f, line))) break;
    }
    // Buffered data may fail to reach the disk only at the flush or the close, so both are checked
    // before the old file is replaced.
    if (st == 0) st = filFlush(&f);
    if (st) {
        filClose(&f);
        filDelete(tmp.c_str());
        return st;
    }
    if ((st = filClose(&f))) {
        filDelete(tmp.c_str());
        return st;
    }
    if ((st = filReplace(tmp.c_str(), cfg.c_str()))) {
        filDelete(tmp.c_str());
        return st;
    }
    // The new setup file is already in place here, so an error from this loop concerns the
    // attributes, not the contents.
    for (const std::string& p : {cfg, bak}) {
        if ((st = filSetAttr(p.c_str(), kFilAttrReadOnly | kFilAttrHidden))) {
            g().seams.showError(st, p.c_str());
            return st;
        }
    }
    return 0;
}

// Returns 0 when there is no flavour or no server file. With both flavours set, A's code is the
// one given. When report is true the result is what shown returns, so a caller should test for
// nonzero rather than for a particular code.
StatusCode envMhsServerFilePresent(bool report) {
    const EnvMhsFlags& m = g().mhs;
    if (!m.flavourA && !m.flavourB) return 0;
    std::string path = mhsRoot() + "mhs\\mail\\public\\server00.dat";
    if (!filExists(path.c_str())) return 0;
    StatusCode code = m.flavourA ? kEnvMhsServerA : kEnvMhsServerB;
    return report ? shown(code, path.c_str()) : code;
}

// Counts the files without an extension in the send directory, read-only, hidden and system ones
// included. The count stops at 65535 instead of wrapping to 0, and stays 0 without an MHS record.
StatusCode envCountMhsOutgoing(uint16_t* count) {
    if (!count) return kEnvBadArgument;
    *count = 0;
    if (!g().mhsConfig) return 0;
    std::string pattern = mhsRoot() + "mhs\\mail\\snd\\*.";
    FileFindRecord rec;
    for (StatusCode f = filFindFirst(pattern.c_str(), kFilAttrReadOnly | kFilAttrHidden | kFilAttrSystem, &rec); f == 0;
         f = filFindNext(&rec))
        if (!(rec.attrib & kFilAttrDirectory) && *count < 0xFFFF) ++*count;
    filFindClose(&rec);
    return 0;
}

bool envListMhsDomains(std::vector<std::string>* out) { return listNames("mhs\\sys\\*.mdf", out); }
bool envListMhsNetworks(std::vector<std::string>* out) { return listNames("mhs\\sys\\*.net", out); }
bool envListMhsHosts(std::vector<std::string>* out) { return listNames("mhs\\sys\\*.hst", out); }

// False means a refused name, no root, no keyword text or a file that does not load. A file
// without a member line gives true and an empty list. Only the first member line is used.
bool envReadMhsDomainList(const char* name, std::vector<std::string>* out) {
    if (!out) return false;
    out->clear();
    // The name is a bare file name: nothing that leaves "mhs\sys".
    if (!name || !*name || std::strpbrk(name, "\\/:") || std::strstr(name, "..")) {
        recorded(kSrc, __LINE__, kEnvBadArgument, "domain name refused: '%s'", name ? name : "");
        return false;
    }
    std::string root = mhsRoot();
    if (root.empty()) return false;
    std::string member;
    if (!envListEntry(kListMhsKeywords, 38, &member)) return false;
    EnvTextBlock block;
    if (envLoadTextFile((root + "mhs\\sys\\" + name + ".mdf").c_str(), &block)) return false;
    char line[1024];
    for (const char* p = envNextLine(block.text(), line, sizeof line); p; p = envNextLine(p, line, sizeof line)) {
        std::string key, value;
        if (!splitLine(line, &key, &value) || !equalNoCase(key.c_str(), member.c_str())) continue;
        size_t start = 0;
        // Pieces are taken as they stand, without trimming, and empty ones are kept: "A,,B" gives
        // "A", "" and "B". The test allows start to equal the size so that "A," also yields its
        // empty last piece.
        while (start <= value.size() && !value.empty()) {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos) comma = value.size();
            out->push_back(value.substr(start, comma - start));
            start = comma + 1;
        }
        return true;
    }
    return true;
}

// On success text[i] is either the value to use or null, where null means that a matching section
// left the keyword out. The pointers lead into the record itself, so a plain copy of it would
// still point at the old buffers.
StatusCode envReadMhsRouting(const char* network, const char* host, MhsRouting* r) {
    if (!r) return kEnvBadArgument;
    *r = MhsRouting{};
    char* bufs[7] = {r->t1, r->t2, r->t3, r->t4, r->t5, r->t6, r->t7};
    const size_t sizes[7] = {sizeof r->t1, sizeof r->t2, sizeof r->t3, sizeof r->t4,
                             sizeof r->t5, sizeof r->t6, sizeof r->t7};
    for (int i = 0; i < 7; ++i) {
        std::string d;
        if (envListEntry(kListMhsDefaults, i + 1, &d)) envParseText(sizes[i], d.c_str(), bufs[i]);
        r->text[i] = bufs[i];
    }
    std::string path = productPath(kPfMhsRouting);
    if (path.empty() || !filExists(path.c_str())) return 0;
    EnvTextBlock block;
    StatusCode st = envLoadTextFile(path.c_str(), &block);
    if (st) return st;
    std::vector<std::string> keywords;
    loadList(kListMhsKeywords, &keywords);
    // For the network "NORTH" the header is "[NORTH.NET]". It is compared as a prefix without
    // regard to case, so anything after the bracket is ignored.
    std::string netHead = std::string("[") + (network ? network : "") + ".NET]";
    std::string hostHead = std::string("[") + (host ? host : "") + ".HST]";
    bool open = false;
    char line[1024];
    for (const char* p = envNextLine(block.text(), line, sizeof line); p; p = envNextLine(p, line, sizeof line)) {
        if (line[0] == '[') {
            // Any header closes the current section, so lines below a foreign network or host are
            // passed over.
            open = false;
            if (network && prefixNoCase(line, netHead.c_str())) {
                open = true;
                // Once a section matches, its defaults no longer apply: the pointers are dropped
                // and come back only for keywords that the section gives.
                r->text[0] = r->text[1] = nullptr;
            } else if (host && prefixNoCase(line, hostHead.c_str())) {
                open = true;
                for (int i = 2; i < 7; ++i) r->text[i] = nullptr;
            }
            continue;
        }
        if (!open) continue;
        std::string key, value;
        if (!splitLine(line, &key, &value)) continue;
        int k = lookupIn(keywords, key.c_str());
        // Keywords 24 to 30 stand for items 0 to 6; keyword 26, for instance, sets item 2.
        if (k < 24 || k > 30) continue;
        int i = k - 24;
        envParseText(sizes[i], value.c_str(), bufs[i]);
        // Blanks the buffer explicitly, so that the default copied in above cannot show through an
        // empty value.
        if (value.empty()) bufs[i][0] = 0;
        r->text[i] = bufs[i];
    }
    return 0;
}
