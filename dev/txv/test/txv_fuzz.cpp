// libFuzzer entry: one text dump per call, read by a script of reader calls
// taken from the input's first bytes. Every value read that the writer
// accepts must read back as the same value.
//
// Input: u8 n, n script bytes, then the text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dec.h"
#include "fakefile.h"
#include "txv.h"
#include "util_fuzz.h"

namespace {

// Feeds arbitrary text to the reader and checks that values survive writing and reading.
// LLVMFuzzerTestOneInput splits the input into script and text, then runs the script in a cycle
// until the data ends or the step limit is reached. Successfully read values go to roundTrip,
// which aborts the process on a mismatch. ready sets up the managers, messages and keyword list
// once per process, while the files in memory are cleared for each input.
std::vector<uint8_t> strList(std::initializer_list<std::string> words) {
    std::vector<uint8_t> b = {0, uint8_t(words.size())};
    for (const std::string& w : words) {
        b.push_back(uint8_t(w.size()));
        b.insert(b.end(), w.begin(), w.end());
    }
    return b;
}

StatusCode resources(const char* type, int16_t id, std::vector<uint8_t>* out) {
    if (std::memcmp(type, "STR#", 4) != 0) return 67;
    // The order of the texts has to match the entry numbers in txvParseError: the second one,
    // "Unexpected text", serves kTxvBadLine.
    if (id == 3200)
        *out = strList({"Unexpected end of line or data: ^0", "Unexpected text: ^0", "Invalid hexadecimal byte: ^0",
                        "Not a number: ^0", "Invalid value: ^0", "Section not allowed here: ^0", "Invalid value: ^0"});
    else if (id == 4000)
        *out = strList({"the rule name", "the rule text"});
    else
        return 67;
    return 0;
}

MemHandle gKeywords = nullptr;

bool ready() {
    // The initialiser of a static local runs once, so later inputs reuse the same keyword handle.
    static const bool done = [] {
        if (memInit() || valInit()) std::abort();
        txvSetResourceSource(resources);
        fstrSetFileOps(&fake::kOps);
        gKeywords = memNewHandle(0);
        std::vector<uint8_t> k = strList({"END", "RULE", "TEXT", "VALUES", "A-LONGER-WORD"});
        memSetHandleData(k.data(), gKeywords, int16_t(k.size()));
        return true;
    }();
    return done;
}

bool readEnd(StatusCode st) { return st == kTxvDataEnd; }

// The value written with the delimiter and read back again.
void roundTrip(const AttrValue& v, uint8_t delimiter) {
    StreamHandle w = 0;
    if (fstrOpen("W.TXT", "w", nullptr, &w)) std::abort();
    StatusCode put = txvWriteValue(&w, &v, delimiter);
    // The stream is buffered, so it has to be closed before the file is opened again for reading.
    if (fstrClose(&w)) std::abort();
    if (put) return;  // refused whole: nothing to read back
    StreamHandle r = 0;
    if (fstrOpen("W.TXT", "r", nullptr, &r)) std::abort();
    AttrValue back;
    StatusCode got = txvReadValue(&r, &back, delimiter);
    fstrClose(&r);
    if (got != 0 && got != kTxvLineEnd && got != kTxvDataEnd) {
        const auto& w = fake::file("W.TXT");
        std::fprintf(stderr, "written value of type %u reads back with status %d: \"%s\"\n", v.type, got,
                     std::string(w.begin(), w.end()).c_str());
        std::abort();
    }
    // A whole decimal is written without places and reads back as a long.
    if (got == 0 && v.type == kValDecimal && back.type == kValLong) valToDecimal(&back);
    const bool sameType = back.type == v.type;
    if (got == 0 && (!sameType || valCompare(&back, &v) != 0)) {
        const auto& w = fake::file("W.TXT");
        std::fprintf(stderr, "written value reads back as type %u, was %u: \"%s\"\n", back.type, v.type,
                     std::string(w.begin(), w.end()).c_str());
        std::abort();
    }
    valFree(&back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    if (size == 0) return 0;
    // At most 31 script bytes, and never more than the input holds: a first byte of 35 asks for 3,
    // but an input of 3 bytes leaves 2 and an empty text.
    size_t n = std::min<size_t>(data[0] % 32, size - 1);
    std::vector<uint8_t> script(data + 1, data + 1 + n);
    if (script.empty()) script = {7};
    fake::state().disk.clear();
    fake::file("T.TXT").assign(data + 1 + n, data + size);

    StreamHandle s = 0;
    if (fstrOpen("T.TXT", "r", nullptr, &s)) std::abort();
    // The limit is needed because a step may make no progress: txvReadToken puts a line end back
    // and can meet it again at every step.
    for (int step = 0; step < 300; ++step) {
        const uint8_t op = script[size_t(step) % script.size()];
        StatusCode st = 0;
        switch (op % 10) {
            case 0: {
                uint16_t c = 0;
                st = txvGetc(&s, &c);
                // txvGetc reports the end as a character with status 0; without this a script of
                // only this operation would run on to the step limit.
                if (st == 0 && c == kTxvEnd) st = kTxvDataEnd;
                break;
            }
            case 1: st = txvSkipLine(&s); break;
            case 2: {
                uint16_t index = 0;
                st = txvReadSection(&s, gKeywords, &index);
                break;
            }
            case 3: {
                uint8_t out[256];
                // The script byte sets both arguments: 3 gives a 4-byte buffer and stays on the
                // line, 133 gives 134 bytes and crosses lines.
                st = txvReadToken(&s, out, uint16_t(1 + op % 256), op & 0x80);
                break;
            }
            case 4: {
                int32_t v = 0;
                st = txvReadNumber(&s, &v);
                break;
            }
            case 5: {
                decimal::DecimalNumber d;
                st = txvReadDecimal(&s, &d);
                break;
            }
            case 6: {
                uint8_t out[256];
                st = txvReadLine(&s, out, uint16_t(1 + (op * 7) % 256));
                break;
            }
            case 7: {
                AttrValue v;
                const uint8_t delimiter = op & 0x10 ? '\n' : ',';
                st = txvReadValue(&s, &v, delimiter);
                if (st == 0) roundTrip(v, delimiter);
                valFree(&v);
                break;
            }
            case 8: {
                // 18 appends 1 byte to a block of 3, while 38 reads 3 bytes into a new block. A
                // failed read sets h to null, so the dispose below frees only a block that is
                // left.
                MemHandle h = op & 0x10 ? memNewHandle(3) : nullptr;
                st = txvReadHexBytes(&s, &h, op & 0x10 ? 3 : 0, uint16_t(op / 10));
                if (h) memDisposeHandle(h);
                break;
            }
            default: st = txvParseError(&s, kTxvBadLine, 4000, int16_t(op % 3)); break;
        }
        // Other failures do not stop the script, so the reader is also tried from the position
        // where an error left the stream.
        if (readEnd(st)) break;
    }
    fstrClose(&s);
    txvSetErrorText(nullptr);
    fake::state().disk.clear();
    fuzz::checkHandles(data, size, LLVMFuzzerTestOneInput);
    return 0;
}
