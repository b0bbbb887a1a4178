// DOS directory search, wildcard names and packed file dates.
//
// A DOS name is matched in its 11-character form: the base padded to 8 and
// the extension to 3 characters with blanks.  In a pattern '*' fills the rest
// of its field with '?', and '?' matches any character, the padding blank
// included.  So "*.*" also matches a name without an extension, "*." only
// such names, and "A?" matches both "A" and "AB".
//
// Packed date and time (local time):
//   date  bits 15-9 year - 1980 | bits 8-5 month | bits 4-0 day
//   time  bits 15-11 hour | bits 10-5 minute | bits 4-0 second / 2

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "dosfsint.h"

namespace dos {
namespace internal {

bool expandName(const char* name, char out[11]) {
    std::memset(out, ' ', 11);
    const char* p = name;
    int pos = 0;
    while (*p && *p != '.') {
        char c = *p++;
        if (c == '*') {
            while (pos < 8) out[pos++] = '?';
            while (*p && *p != '.') ++p;
            break;
        }
        if (pos >= 8) return false;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out[pos++] = c;
    }
    if (*p == '.') {
        ++p;
        pos = 8;
        while (*p) {
            char c = *p++;
            if (c == '*') {
                while (pos < 11) out[pos++] = '?';
                break;
            }
            if (c == '.' || pos >= 11) return false;
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            out[pos++] = c;
        }
        if (*p) return false;
    }
    return true;
}

// Calendar fields of a moment in the layer's local time.
bool localFields(time_t t, struct tm* out) {
    time_t local = 0;
    if (utcToLocal(t, &local)) return ::gmtime_r(&local, out) != nullptr;
    return ::localtime_r(&t, out) != nullptr;
}

bool hostTimeToDos(time_t t, uint16_t* date, uint16_t* time) {
    struct tm f {};
    if (!localFields(t, &f) || f.tm_year < 80) {
        // A moment before 1980 has no DOS form: it shows as the first one.
        *date = (1 << 5) | 1;
        *time = 0;
        return false;
    }
    if (f.tm_year > 207) {
        *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return false;
    }
    return packDateTime(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, date, time);
}

bool dosToHostTime(uint16_t date, uint16_t time, time_t* out) {
    int y, mo, d, h, mi, s;
    unpackDateTime(date, time, &y, &mo, &d, &h, &mi, &s);
    uint16_t checkDate, checkTime;
    if (!packDateTime(y, mo, d, h, mi, s, &checkDate, &checkTime)) return false;
    struct tm f {};
    f.tm_year = y - 1900;
    f.tm_mon = mo - 1;
    f.tm_mday = d;
    f.tm_hour = h;
    f.tm_min = mi;
    f.tm_sec = s;
    if (!localToUtc(::timegm(&f), out)) {
        f.tm_isdst = -1;
        *out = ::mktime(&f);
    }
    return true;
}

}  // namespace internal

bool wildcardMatch(const char* pattern, const char* name) {
    char p[11], n[11];
    if (!internal::expandName(pattern, p) || !internal::expandName(name, n)) return false;
    for (int i = 0; i < 11; ++i)
        if (p[i] != '?' && p[i] != n[i]) return false;
    return true;
}

bool packDateTime(int year, int month, int day, int hour, int minute, int second, uint16_t* date, uint16_t* time) {
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    *date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    *time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    return true;
}

void unpackDateTime(uint16_t date, uint16_t time, int* year, int* month, int* day, int* hour, int* minute,
                    int* second) {
    *year = (date >> 9) + 1980;
    *month = (date >> 5) & 0x0F;
    *day = date & 0x1F;
    *hour = time >> 11;
    *minute = (time >> 5) & 0x3F;
    *second = (time & 0x1F) * 2;
}

namespace {

// Fills the front of the state with the next pending match that still exists.
uint16_t reportNext(FindState* state) {
    while (state->next < state->pending.size()) {
        const std::string& name = state->pending[state->next++];
        std::string host = state->hostDir;
        if (host.back() != '/') host += '/';
        host += name;
        struct stat sb {};
        if (::stat(host.c_str(), &sb) != 0) continue;  // gone since the search began
        std::memset(state->name, 0, sizeof state->name);
        std::memcpy(state->name, name.c_str(), std::min(name.size(), sizeof state->name - 1));
        state->attributes = internal::attributesOf(host, sb);
        state->size = sb.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(sb.st_size);
        internal::hostTimeToDos(sb.st_mtime, &state->date, &state->time);
        return internal::ok();
    }
    return internal::fail(kErrNoMoreFiles);
}

}  // namespace

uint16_t findFirst(const char* pattern, uint16_t attributes, FindState* state) {
    internal::ensureInit();
    state->pending.clear();
    state->next = 0;
    state->hostDir.clear();
    std::memset(state->name, 0, sizeof state->name);
    if (!pattern) return internal::fail(kErrPathNotFound);
    // The directory part is everything up to the last separator or drive colon.
    std::string text = pattern;
    size_t cut = text.find_last_of("\\/");
    std::string dirText, namePattern;
    if (cut != std::string::npos) {
        dirText = text.substr(0, cut + 1);
        namePattern = text.substr(cut + 1);
    } else if (text.size() >= 2 && text[1] == ':') {
        dirText = text.substr(0, 2);
        namePattern = text.substr(2);
    } else {
        namePattern = text;
    }
    if (namePattern.empty()) namePattern = "*.*";
    if (!internal::isValidComponent(namePattern, true)) return internal::fail(kErrPathNotFound);
    internal::Resolved r;
    std::string dirPath = dirText.empty() ? "." : dirText + ".";
    uint16_t e = internal::resolve(dirPath.c_str(), &r);
    if (e) return internal::fail(kErrPathNotFound);
    if (!r.exists || !S_ISDIR(r.st.st_mode)) return internal::fail(kErrPathNotFound);
    DIR* d = ::opendir(r.host.c_str());
    if (!d) return internal::fail(kErrPathNotFound);
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(d)) {
        std::string n = ent->d_name;
        if (n == "." || n == ".." || !internal::isValidComponent(n, false)) continue;
        if (!wildcardMatch(namePattern.c_str(), n.c_str())) continue;
        struct stat sb {};
        std::string host = r.host;
        if (host.back() != '/') host += '/';
        if (::stat((host + n).c_str(), &sb) != 0) continue;
        uint8_t a = internal::attributesOf(host + n, sb);
        // Normal and read-only entries always; hidden, system and
        // directories only when asked for.
        uint8_t special = a & (kAttrHidden | kAttrSystem | kAttrDirectory);
        if ((special & ~attributes) != 0) continue;
        if (!S_ISDIR(sb.st_mode) && !S_ISREG(sb.st_mode)) continue;
        names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    state->pending = std::move(names);
    state->hostDir = r.host;
    return reportNext(state);
}

uint16_t findNext(FindState* state) { return reportNext(state); }

}  // namespace dos
