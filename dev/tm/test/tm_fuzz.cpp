// libFuzzer entry: one daylight-saving rule file per call (or, by the first
// byte, a "DSTR" resource or a date and time text), then the rules it left
// answering for dates across the years.
#include <cstdlib>
#include <string>
#include <vector>

#include "tm.h"

namespace {

std::string gInput;
std::vector<uint8_t> gDstr;

bool rulePath(std::string* path) {
    *path = "dst.txt";
    return true;
}
StatusCode readInput(const std::string&, std::string* bytes) {
    *bytes = gInput;
    return 0;
}
// The module's own copy of its resources, for everything but the rules.
using ResourceFn = StatusCode (*)(const char*, uint16_t, std::vector<uint8_t>*);
ResourceFn builtinResource() {
    static const ResourceFn fn = [] {
        tmSetSeams(nullptr);
        return tmGetSeams()->loadResource;
    }();
    return fn;
}
StatusCode resource(const char* type, uint16_t id, std::vector<uint8_t>* out) {
    const std::string t(type, 4);
    if (t == "DMAP" && id == 128) {
        *out = {0, 1, 0, 1, 0, 200};  // country 1 uses "DSTR" 200
        return 0;
    }
    if (t == "DSTR" && id == 200) {
        *out = gDstr;
        return 0;
    }
    return builtinResource()(type, id, out);
}

TmSeams seams(bool withResources) {
    TmSeams s;
    s.readDate = [](TmSystemDate* d) { *d = TmSystemDate{1996, 7, 15, 1}; };
    s.readTime = [](TmSystemTime* t) { *t = TmSystemTime{12, 0, 0, 0}; };
    s.dstRuleFilePath = rulePath;
    s.readFile = readInput;
    if (withResources) s.loadResource = resource;
    return s;
}

// Whatever rules were loaded answer every date within their bounds.
void exercise() {
    for (int year : {1980, 1996, 2000, 2037, 2100}) {
        for (int month = 1; month <= 12; ++month) {
            for (int day : {1, 15, 28}) {
                DateFields f;
                f.year = static_cast<int16_t>(year);
                f.month = static_cast<int16_t>(month);
                f.day = static_cast<int16_t>(day);
                f.hour = 2;
                int32_t off = tmDstOffset(&f);
                if (off < -128 * 60 || off > 127 * 60) std::abort();
                TimeValue v = 0;
                if (tmFromFields(&f, &v) == 0) {
                    DateFields back;
                    tmToFields(v, &back);
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        // The rule text file.
        TmSeams s = seams(false);
        tmSetSeams(&s);
        tmInit();
        gInput.assign(reinterpret_cast<const char*>(data), size);
        StatusCode st = tmLoadDstFile();
        if (st != 0 && st != kTmBadRuleFile) std::abort();
        exercise();
    } else if (mode == 1) {
        // The rules of the resource file.
        gDstr.assign(data, data + size);
        TmSeams s = seams(true);
        tmSetSeams(&s);
        tmInit();
        exercise();
    } else {
        // Date and time texts as a user types them.
        TmSeams s = seams(false);
        tmSetSeams(&s);
        tmInit();
        DateRecord rec;
        size_t used = 0;
        tmParseDate(data, size, &used, &rec);
        if (used > size) std::abort();
        rec = DateRecord{};
        tmParseTime(data, size, &used, &rec);
        if (used > size) std::abort();
        TimeInterval iv = 0;
        tmValidateFields(&rec, 0, &iv);
    }
    tmTerm();
    tmSetSeams(nullptr);
    return 0;
}
