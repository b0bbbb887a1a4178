// Configuration files: keyword = value lines and the settings they fill.
//
// A line is "keyword = value"; the keyword is looked up (ASCII case ignored)
// in "CST#" 1793, whose entry n is keyword n.  Lines without '=' and unknown
// keywords are ignored.  Value forms: text, boolean (a word of "CST#" 1795),
// number, enumeration (a word of a "CST#" list), directory.  The start-up
// reads the files in passes; the last value read wins.
//
// Keyword 24's invalid pair (1380) used to be cleared by any later text or
// directory line, so whether a bad file failed depended on line order; it is
// now kept to the end of the parse.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "envint.h"
#include "fil.h"

namespace {

const char kSrc[] = "\\dev\\env\\src\\envcfg.cpp";

// None marks a keyword that is known but ignored. Special values are handled by keyword number in
// the second switch of apply(); the other forms share one piece of code each.
enum class Form : uint8_t { None, Bool, BoolInverted, Text, Dir, DirMustExist, Enum, Number, Special };

// For an Enum row the number is the word's position less one, so a default of 3 stands for the
// fourth word of the list. Rows of other forms leave list at 0.
struct KeywordDef {
    Form form;
    int32_t defaultValue;
    int16_t list;  // enumeration list
};

// Index = keyword number.
const KeywordDef kKeywords[kEnvKeywordCount + 1] = {
    {Form::None, 0, 0},
    /*  1 */ {Form::Bool, 1, 0},
    /*  2 */ {Form::Special, 0, 0},  // shared configuration directory (directory-only pass)
    /*  3 */ {Form::Bool, 1, 0},
    /*  4 */ {Form::Bool, 0, 0},
    /*  5 */ {Form::DirMustExist, 0, 0},
    /*  6 */ {Form::DirMustExist, 0, 0},
    /*  7 */ {Form::Enum, 3, 1798},
    /*  8 */ {Form::Enum, 1, 1799},
    /*  9 */ {Form::Bool, 0, 0},
    /* 10 */ {Form::Text, 0, 0},
    /* 11 */ {Form::Enum, 0, 1800},
    /* 12 */ {Form::Special, 50, 0},
    /* 13 */ {Form::Bool, 0, 0},
    /* 14 */ {Form::BoolInverted, 1, 0},
    /* 15 */ {Form::Special, 0, 0},
    /* 16 */ {Form::Special, 0, 0},  // mail directories root
    /* 17 */ {Form::Text, 0, 0},
    /* 18 */ {Form::Enum, 0, 1801},
    /* 19 */ {Form::Bool, 0, 0},
    /* 20 */ {Form::Bool, 1, 0},
    /* 21 */ {Form::Bool, 1, 0},
    /* 22 */ {Form::Bool, 1, 0},
    /* 23 */ {Form::Special, 0, 0},  // network mail root
    /* 24 */ {Form::Special, 25, 0},
    /* 25 */ {Form::Special, 1, 0},
    /* 26 */ {Form::Dir, 0, 0},
    /* 27 */ {Form::Special, 0, 0},  // the user directory holds the rule database
    /* 28 */ {Form::Bool, 1, 0},
    /* 29 */ {Form::Special, 4, 0},
    /* 30 */ {Form::Bool, 0, 0},
    /* 31 */ {Form::Bool, 1, 0},
    /* 32 */ {Form::Special, 0, 0},
    /* 33 */ {Form::Special, 50, 0},  // the setting of keyword 12
    /* 34 */ {Form::Bool, 0, 0},
    /* 35 */ {Form::Bool, 1, 0},
    /* 36 */ {Form::Text, 0, 0},
    /* 37 */ {Form::Text, 0, 0},
    /* 38 */ {Form::Bool, 0, 0},
    /* 39 */ {Form::Bool, 0, 0},
    /* 40 */ {Form::Text, 0, 0},
    /* 41 */ {Form::Special, 0, 0},  // MHS exchange enabled
    /* 42 */ {Form::Special, 70, 0},  // MHS kind number
    /* 43 */ {Form::Bool, 1, 0},
    /* 44 */ {Form::Bool, 0, 0},
    /* 45 */ {Form::None, 0, 0},
    /* 46 */ {Form::Bool, 0, 0},
    /* 47 */ {Form::Enum, 1, 1806},
    /* 48 */ {Form::Bool, 0, 0},
    /* 49 */ {Form::Bool, 0, 0},
    /* 50 */ {Form::Special, 8859, 0},  // store character set
    /* 51 */ {Form::Bool, 0, 0},
    /* 52 */ {Form::Bool, 0, 0},
    /* 53 */ {Form::None, 0, 0},
    /* 54 */ {Form::Special, 0, 0},  // network message store mode
    /* 55 */ {Form::Bool, 0, 0},
    /* 56 */ {Form::Bool, 0, 0},
    /* 57 */ {Form::Special, 1, 0},  // write-commit mode
    /* 58 */ {Form::Text, 0, 0},
    /* 59 */ {Form::Text, 0, 0},
    /* 60 */ {Form::Text, 0, 0},
    /* 61 */ {Form::Bool, 0, 0},
    /* 62 */ {Form::Text, 0, 0},
    /* 63 */ {Form::Bool, 0, 0},
    /* 64 */ {Form::Bool, 0, 0},
    /* 65 */ {Form::Special, 0, 0},  // log file path
    /* 66 */ {Form::Special, 0, 0},  // log flush switch
    /* 67 */ {Form::Bool, 1, 0},
    /* 68 */ {Form::Bool, 0, 0},
    /* 69 */ {Form::Bool, 0, 0},
    /* 70 */ {Form::Special, 5, 0},
    /* 71 */ {Form::Enum, 2, 1809},
    /* 72 */ {Form::Bool, 0, 0},
    /* 73 */ {Form::Text, 0, 0},
};

// Settings the reset leaves alone: their defaults are their start values.
bool keptByReset(int k) {
    // settingsDefaults(false) skips both the number and the text of these slots. Keyword 50 also
    // has its live value in charSet, which that function likewise sets only at the start.
    return k == 50 || k == 56 || k == 57 || k == 61 || k == 63 || k == 67 || k == 68 || k == 72;
}

// Strips blanks only. Lines that come through envNextLine() have had their tabs turned into blanks
// already. A string of nothing but blanks gives "".
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// Setting slot of a keyword (keyword 33 shares keyword 12's).
envint::Setting& slot(int k) { return envint::g().settings[k == 33 ? 12 : k]; }

}  // namespace

namespace envint {

// Beyond the slots, this also resets fields of State that hold a keyword's value outside its slot,
// such as tdbPageSlots for keyword 24. The mhs fields are not touched here, so keywords 27, 41 and
// 42 keep their live values through a reset.
void settingsDefaults(bool atStart) {
    State& s = g();
    for (int k = 1; k <= kEnvKeywordCount; ++k) {
        if (!atStart && keptByReset(k)) continue;
        s.settings[k].number = kKeywords[k].defaultValue;
        s.settings[k].text = nullptr;
    }
    if (atStart) s.charSet = 8859;
    s.netStoreConfigured = 0;
    s.tdbPageSlots = 25;
    s.tdbLargeSlots = 0;
}

// Unlike the reset, this clears the texts of all keywords, the ones in keptByReset() included, and
// leaves the numbers alone.
void clearTextSettings() {
    for (int k = 1; k <= kEnvKeywordCount; ++k) g().settings[k].text = nullptr;
}

}  // namespace envint

using namespace envint;

// ---- value parsers -------------------------------------------------------------------------

bool envParseText(size_t size, const char* value, char* out) {
    // An empty value counts as no value: the result is false and out stays untouched, which lets
    // callers keep the earlier setting.
    if (!value || !*value || !out || size == 0) return false;
    size_t n = std::strlen(value);
    // A value that is too long is cut and still succeeds: "abcdef" into 4 bytes gives "abc".
    // Callers that care must compare lengths themselves, as storeText() does.
    if (n > size - 1) n = size - 1;
    std::memcpy(out, value, n);
    out[n] = 0;
    return true;
}

// The meaning hangs on the word's position in the list, so the order of the list entries must not
// change: positions 2, 3, 5, 7 and 9 are true, while 1, 4, 6, 8 and 10 are false. An unknown word
// returns false and leaves *out as it was.
bool envParseBool(const char* value, uint8_t* out) {
    std::vector<std::string> words;
    if (!value || !out || !loadList(kListBooleans, &words)) return false;
    int i = lookupIn(words, value);
    if (i < 1 || i > 10) return false;
    *out = (i == 2 || i == 3 || i == 5 || i == 7 || i == 9) ? 1 : 0;
    return true;
}

// strtoll gives 0 for text without digits as well as for a real zero. Zero is therefore taken only
// when the text is exactly "0", and any other 0 result is refused. Text after the digits is
// ignored, so "12 x" gives 12.
bool envParseLong(const char* value, int32_t* out) {
    if (!value || !out) return false;
    if (std::strcmp(value, "0") == 0) {
        *out = 0;
        return true;
    }
    // strtoll sets errno on overflow but never clears it; an ERANGE left from an earlier call
    // would make a good number fail.
    errno = 0;
    long long v = std::strtoll(value, nullptr, 10);
    // Beyond 32 bits is no number of ours: the setting stays as it was.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX || v == 0) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// A number outside 16 bits is refused, not wrapped: 40000 returns false and leaves *out unchanged.
bool envParseInt(const char* value, int16_t* out) {
    int32_t v = 0;
    if (!out || !envParseLong(value, &v) || v < INT16_MIN || v > INT16_MAX) return false;
    *out = static_cast<int16_t>(v);
    return true;
}

bool envParseChar(const char* value, char* out) {
    if (!value || !*value || !out) return false;
    *out = value[0];
    return true;
}

// The index is counted from 1. False covers both a list that can't be loaded and a word that isn't
// in it, and *index is then unchanged.
bool envLookupWord(const char* text, int16_t listId, int* index) {
    std::vector<std::string> list;
    if (!text || !index || !loadList(listId, &list)) return false;
    int i = lookupIn(list, text);
    if (!i) return false;
    *index = i;
    return true;
}

// Cuts one piece off the front and moves *text past the separator, so the caller must keep the old
// pointer to reach the piece. With "a,b" the first call gives length 1 and leaves "b", the second
// gives length 1 and leaves the end, and the third returns false. Nothing is reported after a
// trailing separator.
bool envSplitAt(const char** text, char separator, size_t* length) {
    if (!text || !*text || !**text) return false;
    const char* p = std::strchr(*text, separator);
    size_t n = p ? static_cast<size_t>(p - *text) : std::strlen(*text);
    if (length) *length = n;
    *text = p ? p + 1 : *text + n;
    return true;
}

// Splits at the first '=', so the value may itself contain one: "x = a=b" gives "a=b". The key is
// not looked at, and a blank value returns false.
bool envParseKeyValue(const char* line, size_t size, char* out) {
    const char* eq = line ? std::strchr(line, '=') : nullptr;
    if (!eq) return false;
    return envParseText(size, trim(eq + 1).c_str(), out);
}

// ---- settings --------------------------------------------------------------------------------

int32_t envSettingNumber(ConfigKeyword k) {
    // The keywords named in the switch live in fields of State rather than in their slots, so they
    // must be read through this function. For keyword 24 it gives the first number of the pair
    // only; envTdbCacheSlots() gives both.
    if (k < 1 || k > kEnvKeywordCount) return 0;
    const State& s = g();
    switch (k) {
        case 27: return s.mhs.userDirHoldsRules;
        case 41: return s.mhs.exchangeEnabled;
        case 42: return s.mhs.kind;
        case 50: return s.charSet;
        case 24: return s.tdbPageSlots;
        default: return slot(k).number;
    }
}

// Values are stored without the range checks that apply() makes, and some fields are narrower than
// the argument (8 bits for keyword 24, 16 for 42 and 50), so the caller must pass one that fits.
// The kindSet and kindConfigured marks are not changed here.
void envSetSettingNumber(ConfigKeyword k, int32_t v) {
    if (k < 1 || k > kEnvKeywordCount) return;
    State& s = g();
    switch (k) {
        case 27: s.mhs.userDirHoldsRules = v != 0; break;
        case 41: s.mhs.exchangeEnabled = v != 0; break;
        case 42: s.mhs.kind = static_cast<uint16_t>(v); break;
        case 50: s.charSet = static_cast<uint16_t>(v); break;
        case 24: s.tdbPageSlots = static_cast<uint8_t>(v); break;
        default: slot(k).number = v;
    }
}

// Null means no text is set. The parser stores the directories of keywords 2, 16 and 23 in dirs,
// not in a slot, so they don't show up here.
const char* envSettingText(ConfigKeyword k) {
    if (k < 1 || k > kEnvKeywordCount) return nullptr;
    return slot(k).text;
}

StatusCode envSetSettingText(ConfigKeyword k, const char* text) {
    if (k < 1 || k > kEnvKeywordCount) return kEnvBadArgument;
    // An empty text is stored as null, so readers need to test for one "not set" state only.
    if (!text || !*text) {
        slot(k).text = nullptr;
        return 0;
    }
    return envStrDup(text, &slot(k).text);
}

// Either pointer may be null. The second number stays 0 until a configuration line gives a valid
// pair.
void envTdbCacheSlots(uint8_t* page, uint8_t* large) {
    if (page) *page = g().tdbPageSlots;
    if (large) *large = g().tdbLargeSlots;
}
// This is what the file asked for. The slot of keyword 54 holds what is in effect, which also
// depends on the network kinds.
uint8_t envNetStoreModeConfigured() { return g().netStoreConfigured; }
uint16_t envStoreCharSet() { return g().charSet; }

// ---- the parser ----------------------------------------------------------------------------------

namespace {

// State of one envParseConfig() call. The bad pair is kept here so that the remaining lines are
// still applied before the parse fails.
struct Parse {
    const std::vector<std::string>* keywords;
    std::string keyword;  // the keyword's text, the name of a missing directory
    bool bad24 = false;
    std::string badLine;  // the first line with a bad keyword-24 pair, as written
};

// An empty value returns 0 and keeps the earlier text, so a line "keyword =" does not clear a
// setting.
StatusCode storeText(int k, const std::string& value) {
    char buf[256];
    if (!envParseText(sizeof buf, value.c_str(), buf)) return 0;
    // The cut is only noted: the result of recorded() is dropped and the parse goes on with the
    // shortened text.
    if (value.size() > 255) recorded(kSrc, __LINE__, 0, "value of keyword %d cut to 255 characters", k);
    return envStrDup(buf, &slot(k).text);
}

// The entry argument decides where the path ends up, a slot or a field of dirs. The keyword's text
// is passed on so that a message about a missing directory can name it.
StatusCode storeDir(int k, const std::string& value, const std::string& keyword, bool mustExist, const char** entry) {
    char buf[256];
    if (!envParseText(sizeof buf, value.c_str(), buf)) return 0;
    (void)k;
    // With mustExist a missing directory is skipped quietly and the earlier value stays. Without
    // it, envSetDirectory() stores the path and then reports the missing directory, and a nonzero
    // status from that stops the parse.
    if (mustExist && !filDirExists(buf)) return 0;
    return envSetDirectory(buf, entry, keyword.c_str());
}

bool numberOf(const std::string& value, int32_t* out) { return envParseLong(value.c_str(), out); }

// Table-driven forms are finished in the first switch, and Special ones fall through to the
// second. A value that can't be read leaves its setting as it was and returns 0; a nonzero status
// can come only from storing a text or a directory. The keyword number indexes the table
// unchecked, so it must be in range.
StatusCode apply(Parse& p, int k, const std::string& value) {
    State& s = g();
    const KeywordDef& def = kKeywords[k];
    uint8_t b = 0;
    int32_t n = 0;
    switch (def.form) {
        case Form::None: return 0;
        case Form::Bool:
            if (envParseBool(value.c_str(), &b)) slot(k).number = b;
            return 0;
        case Form::BoolInverted:
            if (envParseBool(value.c_str(), &b)) slot(k).number = !b;
            return 0;
        case Form::Text: return storeText(k, value);
        case Form::Dir: return storeDir(k, value, p.keyword, false, &slot(k).text);
        case Form::DirMustExist: return storeDir(k, value, p.keyword, true, &slot(k).text);
        case Form::Enum: {
            int i = 0;
            // The lookup counts from 1 and the setting from 0: the first word of the list stores
            // 0.
            if (envLookupWord(value.c_str(), def.list, &i)) slot(k).number = i - 1;
            return 0;
        }
        case Form::Number:
        case Form::Special: break;
    }
    switch (k) {
        case 12:
        case 33:
            // Out-of-range numbers are pulled to the nearest limit: 0 becomes 1 and 150 becomes
            // 99.
            if (numberOf(value, &n)) slot(k).number = n < 1 ? 1 : n > 99 ? 99 : n;
            return 0;
        case 15:
            // Here a number out of range turns into 0 instead of the nearest limit: 70000 stores
            // 0.
            if (numberOf(value, &n)) slot(k).number = (n >= 1 && n <= 65535) ? n : 0;
            return 0;
        case 16:
            // The first value wins for this keyword, so a root that is already set is not replaced
            // by a later line or pass.
            if (s.dirs.mailDirsRoot) return 0;
            return storeDir(k, value, p.keyword, true, &s.dirs.mailDirsRoot);
        case 23:
            // While this flag is set, the value in the file is ignored.
            if (s.mhs.mailRootFromEnv) return 0;
            return storeDir(k, value, p.keyword, false, &s.dirs.entry[kDirMailRoot]);
        case 24: {
            std::string first = value, second;
            // The two numbers may be parted by a comma or by the list separator of the seams,
            // whichever comes first. For "25,10" the cut is at 2, giving "25" and "10".
            size_t cut = value.find_first_of(std::string(",") + s.seams.listSeparator());
            if (cut != std::string::npos) {
                first = trim(value.substr(0, cut));
                second = trim(value.substr(cut + 1));
            }
            if (!numberOf(first, &n) || n < 1 || n > 100) {
                // Only the first bad line is kept for the message; later ones just leave the flag
                // set.
                if (!p.bad24) p.badLine = p.keyword + " = " + value;
                p.bad24 = true;
                return 0;
            }
            // Stored before the second number is checked, so "25,500" sets the page slots to 25
            // and still marks the line as bad. The limit of 100 makes the cast to 8 bits lossless.
            s.tdbPageSlots = static_cast<uint8_t>(n);
            if (cut != std::string::npos) {
                if (!numberOf(second, &n) || n < 1 || n > 100) {
                    if (!p.bad24) p.badLine = p.keyword + " = " + value;
                    p.bad24 = true;
                    return 0;
                }
                s.tdbLargeSlots = static_cast<uint8_t>(n);
            }
            return 0;
        }
        case 25:
            if (!numberOf(value, &n)) return 0;
            // Numbers 0 to 7 replace the low three bits, and 8 to 35 each add one bit, n - 4, so
            // several lines build up one value. From the default 1, "5" gives 5 and then "8" adds
            // bit 4, giving 21. The unsigned shift is needed because 35 reaches bit 31.
            if (n >= 0 && n <= 7) slot(k).number = (slot(k).number & ~7) | n;
            else if (n >= 8 && n <= 35) slot(k).number = static_cast<int32_t>(static_cast<uint32_t>(slot(k).number) | (1u << (n - 4)));
            return 0;
        case 27:
            if (envParseBool(value.c_str(), &b)) s.mhs.userDirHoldsRules = b;
            return 0;
        case 29:
        case 70:
            // Only the low 16 bits are kept: -1 stores 65535.
            if (numberOf(value, &n)) slot(k).number = n & 0xFFFF;
            return 0;
        case 32:
            if (numberOf(value, &n)) slot(k).number = n < 8 ? 8 : n > 60 ? 60 : n;
            return 0;
        case 41:
            if (envParseBool(value.c_str(), &b)) {
                s.mhs.exchangeEnabled = b;
                // Marks that the file gave a valid value at all, so it is set for a "no" as well
                // as for a "yes".
                s.mhs.kindConfigured = true;
            }
            return 0;
        case 42:
            // Any other number is ignored and leaves both the kind and its mark unchanged.
            if (numberOf(value, &n) && (n == 64 || n == 70 || n == 71)) {
                s.mhs.kind = static_cast<uint16_t>(n);
                s.mhs.kindSet = true;
            }
            return 0;
        case 50: {
            std::vector<std::string> sets;
            if (!loadList(kListCharSets, &sets)) return 0;
            // Each entry is a name, a tab and a number. The search ends at the first entry that is
            // empty or has no tab, so entries behind it are not reached. An unknown name keeps the
            // current character set.
            for (const std::string& e : sets) {
                size_t tab = e.find('\t');
                if (e.empty() || tab == std::string::npos) break;
                if (equalNoCase(e.substr(0, tab).c_str(), value.c_str())) {
                    s.charSet = static_cast<uint16_t>(std::strtoul(e.c_str() + tab + 1, nullptr, 10));
                    break;
                }
            }
            return 0;
        }
        case 54:
            if (envParseBool(value.c_str(), &b)) {
                // Both the wish and the effective state are kept: the slot becomes 1 only if the
                // network kinds include bit 0x02 as well.
                s.netStoreConfigured = b;
                slot(k).number = (b && (s.seams.netGetKinds() & 0x02)) ? 1 : 0;
            }
            return 0;
        case 57:
            if (envParseBool(value.c_str(), &b)) {
                // Stores 2 for true and 1 for false, not 1 and 0, and passes the mode to the file
                // layer at once. The table default of 1 is thus the same as "no".
                slot(k).number = b ? 2 : 1;
                filSetWriteCommitMode(static_cast<uint16_t>(slot(k).number));
            }
            return 0;
        case 65: {
            char buf[256];
            // Keywords 65 and 66 go straight to the log functions and leave no value in their
            // slots.
            if (envParseText(sizeof buf, value.c_str(), buf)) s.seams.logSetPath(buf);
            return 0;
        }
        case 66:
            if (envParseBool(value.c_str(), &b)) s.seams.logSetFlushEach(b != 0);
            return 0;
        default: return 0;
    }
}

// firstPass takes precedence if both flags are set. Keywords 16, 23 and 25 are applied again in
// the normal pass, while 50 is read in the first pass only and 2 in the directory-only pass only.
bool inPass(int k, bool firstPass, bool directoryOnly) {
    if (firstPass) return k == 16 || k == 23 || k == 25 || k == 50;
    if (directoryOnly) return k == 2;
    return k != 2 && k != 45 && k != 50 && k != 53;
}

}  // namespace

// A null text counts as an empty configuration and succeeds. Lines are applied in file order, and
// the first nonzero status ends the parse with the earlier lines already in effect.
StatusCode envParseConfig(const char* text, bool firstPass, bool directoryOnly) {
    if (!text) return 0;
    std::vector<std::string> keywords;
    if (!loadList(kListKeywords, &keywords))
        return logged(kSrc, __LINE__, kEnvResourceMissing, "configuration keywords (\"CST#\" 1793) missing");
    Parse p;
    p.keywords = &keywords;
    // Longer lines are cut to 1023 characters; envNextLine() drops the rest instead of returning
    // it as a new line.
    char line[1024];
    for (const char* pos = envNextLine(text, line, sizeof line); pos; pos = envNextLine(pos, line, sizeof line)) {
        const char* eq = std::strchr(line, '=');
        if (!eq) continue;
        std::string keyword = trim(std::string(line, static_cast<size_t>(eq - line)));
        int k = lookupIn(keywords, keyword.c_str());
        // An unknown keyword comes back from the lookup as 0 and is skipped here with those of
        // other passes. This is also the range check that apply() and slot() rely on.
        if (k < 1 || k > kEnvKeywordCount || !inPass(k, firstPass, directoryOnly)) continue;
        std::string value = trim(eq + 1);
        p.keyword = keyword;
        StatusCode st;
        // The shared directory is stored here because apply() has no case for keyword 2 and would
        // ignore it.
        if (k == 2) {
            char buf[256];
            st = envParseText(sizeof buf, value.c_str(), buf)
                     ? envSetDirectory(buf, &g().dirs.entry[kDirShared], keyword.c_str())
                     : 0;
        } else {
            st = apply(p, k, value);
        }
        if (st) return st;
    }
    // Checked after the loop, so every other line has taken effect even when the call returns
    // kEnvBadValue.
    if (p.bad24) {
        // The user must mend the file: say which file, which line, and what it needs.
        const std::string& file = g().parsingFile;
        explain("%s%s%s: not valid; the value must be one or two numbers from 1 to 100, for example 25,10",
                file.c_str(), file.empty() ? "" : ": ", p.badLine.c_str());
        return recorded(kSrc, __LINE__, kEnvBadValue, "%s%s%s: cache slots must be 1 to 100", file.c_str(),
                        file.empty() ? "" : ": ", p.badLine.c_str());
    }
    return 0;
}
