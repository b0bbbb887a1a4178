// Print-service administration: paper formats, the queue's properties,
// print filters, destinations, a job's start time and its destination's
// status. Each export turns the caller's records into the service's wire
// records and back, makes its calls to the handle's address and hands the
// status through svcMapPrintStatus.
#include <cstring>
#include <string>
#include <vector>

#include "pkoxint.h"

namespace {

// ------------------------------------------------------------ wire records

struct PkoxPaperFormat {
    char name[32] = "";
    uint16_t first = 0, second = 0, third = 0;
};

// `count` stays within 5 on every path: wireNames stops there, getNames gives it as the list's
// limit, and putNames cuts it again before indexing.
struct WireNames {
    uint16_t count = 0;
    char names[5][64] = {};
};

// The fields stand in wire order. Most of them never reach a caller, but PKOSETPSQUEUEPROPERTIES
// sends back what it fetched, so each one has to be read and kept for the round trip.
struct PkoxQueueProperties {
    char name[64] = "";
    uint16_t word1 = 0;
    uint32_t value1 = 0, value2 = 0, value3 = 0, value4 = 0;
    uint16_t word2 = 0;
    uint32_t value5 = 0;
    WireNames lists[4];
    char text[128] = "";
    // This is a counted block that may contain NULs, so it is handled by length and not as text.
    std::string data;
};

struct PkoxPrintFilter {
    uint16_t type = 0;
    char name[32] = "";
    char text[64] = "";
    uint32_t first = 0, second = 0;
    char text2[32] = "";
    uint16_t word1 = 0, word2 = 0;
    char text3[128] = "";
};

struct PkoxPrintDestSummary {
    char name[64] = "";
    uint16_t value = 0;
    char text[128] = "";
    PkoxPaperFormat paper;
};

struct PkoxPrintDestination {
    char name[64] = "";
    PkoxPaperFormat paper;
    // The wire carries 15 settings while the caller's record has 13; the loops that copy between
    // the two stop at 13.
    uint16_t settings[15] = {};
    char text[32] = "";
    char text2[128] = "";
    std::string data;
};

// Only `text1`, `text2`, `value` and `text3` are handed out. The other fields are read because the
// reply has no offsets: leaving one out would shift all that follow.
struct PkoxJobDestStatus {
    uint16_t word1 = 0;
    uint32_t value1 = 0, value2 = 0;
    char name1[64] = "";
    uint32_t value3 = 0;
    char name2[64] = "";
    uint16_t word2 = 0, word3 = 0;
    char short1[32] = "";
    char text1[64] = "";
    char text2[128] = "";
    uint32_t value = 0;
    char text3[32] = "";
};

void putPaper(RpcOut& out, const PkoxPaperFormat& p) {
    rpcPutString(p.name, out, 32);
    rpcPutU16(out, p.first);
    rpcPutU16(out, p.second);
    rpcPutU16(out, p.third);
}
void getPaper(RpcIn& in, PkoxPaperFormat& p) {
    rpcGetString(p.name, in, 32);
    rpcGetU16(in, p.first);
    rpcGetU16(in, p.second);
    rpcGetU16(in, p.third);
}

void putNames(RpcOut& out, const WireNames& n) {
    // The count written must equal the number of strings that follow, so the cut value serves both
    // the count and the loop.
    uint16_t count = n.count > 5 ? 5 : n.count;
    rpcPutListCount(count, out);
    for (uint16_t i = 0; i < count; ++i) rpcPutString(n.names[i], out, 64);
}
void getNames(RpcIn& in, WireNames& n) {
    rpcGetListCount(in, 5, n.count);
    // Unmarshalling errors are kept in shared state, not returned. Testing it on each round ends
    // the loop after a refused count or a broken string.
    for (uint16_t i = 0; i < n.count && !rpcMarshalError(); ++i) rpcGetString(n.names[i], in, 64);
}

void putData(RpcOut& out, const std::string& data) {
    // The block's length is a 16-bit field, and the cast below would turn 65536 bytes into a
    // length of 0. Such data sets the marshalling error instead, and no block is written.
    if (data.size() > 0xFFFF) {
        rpcSetMarshalError(PKOX_E_TOO_LONG);
        return;
    }
    rpcPutBlock(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size()), out);
}
void getData(RpcIn& in, std::string& data) {
    RpcBuffer b;
    rpcGetBlock(in, b);
    // After an error or for an empty block `data` keeps what it had, so callers pass a fresh
    // record.
    if (!rpcMarshalError() && b.length) data.assign(reinterpret_cast<const char*>(b.data()), b.length);
}

// The order of these calls is the record's layout. getQueue reads the same sequence, and a change
// to one needs the same change in the other, as with the other put and get pairs here.
void putQueue(RpcOut& out, const PkoxQueueProperties& q) {
    rpcPutString(q.name, out, 64);
    rpcPutU16(out, q.word1);
    rpcPutU32(out, q.value1);
    rpcPutU32(out, q.value2);
    rpcPutU32(out, q.value3);
    rpcPutU32(out, q.value4);
    rpcPutU16(out, q.word2);
    rpcPutU32(out, q.value5);
    for (const WireNames& n : q.lists) putNames(out, n);
    rpcPutString(q.text, out, 128);
    putData(out, q.data);
}
void getQueue(RpcIn& in, PkoxQueueProperties& q) {
    rpcGetString(q.name, in, 64);
    rpcGetU16(in, q.word1);
    rpcGetU32(in, q.value1);
    rpcGetU32(in, q.value2);
    rpcGetU32(in, q.value3);
    rpcGetU32(in, q.value4);
    rpcGetU16(in, q.word2);
    rpcGetU32(in, q.value5);
    for (WireNames& n : q.lists) getNames(in, n);
    rpcGetString(q.text, in, 128);
    getData(in, q.data);
}

void putFilter(RpcOut& out, const PkoxPrintFilter& f) {
    rpcPutU16(out, f.type);
    rpcPutString(f.name, out, 32);
    rpcPutString(f.text, out, 64);
    rpcPutU32(out, f.first);
    rpcPutU32(out, f.second);
    rpcPutString(f.text2, out, 32);
    rpcPutU16(out, f.word1);
    rpcPutU16(out, f.word2);
    rpcPutString(f.text3, out, 128);
}
void getFilter(RpcIn& in, PkoxPrintFilter& f) {
    rpcGetU16(in, f.type);
    rpcGetString(f.name, in, 32);
    rpcGetString(f.text, in, 64);
    rpcGetU32(in, f.first);
    rpcGetU32(in, f.second);
    rpcGetString(f.text2, in, 32);
    rpcGetU16(in, f.word1);
    rpcGetU16(in, f.word2);
    rpcGetString(f.text3, in, 128);
}

void getSummary(RpcIn& in, PkoxPrintDestSummary& d) {
    rpcGetString(d.name, in, 64);
    rpcGetU16(in, d.value);
    rpcGetString(d.text, in, 128);
    getPaper(in, d.paper);
}

void putDestination(RpcOut& out, const PkoxPrintDestination& d) {
    rpcPutString(d.name, out, 64);
    putPaper(out, d.paper);
    for (uint16_t v : d.settings) rpcPutU16(out, v);
    rpcPutString(d.text, out, 32);
    rpcPutString(d.text2, out, 128);
    putData(out, d.data);
}
void getDestination(RpcIn& in, PkoxPrintDestination& d) {
    rpcGetString(d.name, in, 64);
    getPaper(in, d.paper);
    for (uint16_t& v : d.settings) rpcGetU16(in, v);
    rpcGetString(d.text, in, 32);
    rpcGetString(d.text2, in, 128);
    getData(in, d.data);
}

void getJobStatus(RpcIn& in, PkoxJobDestStatus& j) {
    rpcGetU16(in, j.word1);
    rpcGetU32(in, j.value1);
    rpcGetU32(in, j.value2);
    rpcGetString(j.name1, in, 64);
    rpcGetU32(in, j.value3);
    rpcGetString(j.name2, in, 64);
    rpcGetU16(in, j.word2);
    rpcGetU16(in, j.word3);
    rpcGetString(j.short1, in, 32);
    rpcGetString(j.text1, in, 64);
    rpcGetString(j.text2, in, 128);
    rpcGetU32(in, j.value);
    rpcGetString(j.text3, in, 32);
}

// ------------------------------------------------------------ calls

// One call to the print service: the identity first, then `write`.
template <typename Write, typename Read>
uint16_t printCall(const PkoxPrintService* s, uint16_t procedure, uint16_t hint, size_t bufferSize, Write&& write,
                   Read&& read) {
    // This returns the unmapped status. Exports put it through `mapped` once, on their way out.
    return rpcStub(s->address, procedure, 1, 900, hint, bufferSize,
                   [&](RpcOut& out) {
                       rpcPutClientId(s->identity, out);
                       write(out);
                   },
                   read);
}

// This reads the service's revision, so a null service has to be refused before it; that is why
// such a refusal is the one status returned unmapped.
uint16_t mapped(const PkoxPrintService* s, uint16_t status) { return svcMapPrintStatus(s->revision, status); }

void copy(char* dest, size_t size, const char* text) { pkoxCopyOut(dest, size, text); }

PkoxPaperFormat wirePaper(const PkoxPaper& p) {
    PkoxPaperFormat w;
    copy(w.name, sizeof w.name, p.name);
    // The two values cross over: the caller's `b` goes first on the wire and `a` second.
    // PKOGETPAPERFORMATSEX undoes the exchange, so both places must agree.
    w.first = p.b;
    w.second = p.a;
    w.third = 0;
    return w;
}

// A list of names of the caller: up to the first empty one, at most five.
WireNames wireNames(const PkoxPsNames& n) {
    WireNames w;
    // Names after a gap are not sent: "A", "", "C" gives a count of 1. The bound is tested first,
    // so a full list of five never reads a sixth.
    while (w.count < 5 && n.names[w.count][0]) {
        copy(w.names[w.count], 64, n.names[w.count]);
        ++w.count;
    }
    return w;
}

void callerNames(const WireNames& w, PkoxPsNames& n) {
    // All five slots are written, those past the count as empty, so no name from an earlier call
    // remains and wireNames later finds the end of the list.
    for (uint16_t i = 0; i < 5; ++i) copy(n.names[i], 64, i < w.count ? w.names[i] : "");
}

// Adding, changing and deleting a format take the same argument and differ only in the procedure
// number. Even a deletion sends the whole record, not just the name.
uint16_t paperCall(const PkoxPrintService* service, uint16_t procedure, const PkoxPaper* format) {
    if (!service) return PKOX_E_NAME_NULL;
    if (!format) return mapped(service, PKOX_E_NAME_NULL);
    PkoxPaperFormat w = wirePaper(*format);
    return mapped(service, printCall(service, procedure, 0, 66, [&](RpcOut& out) { putPaper(out, w); }, rpcNoReply));
}

}  // namespace

// The mapping must be applied exactly once, since some results are also inputs: 518 becomes 522,
// but a second pass would turn that 522 into 554. Statuses not listed, 0 among them, pass
// unchanged.
uint16_t svcMapPrintStatus(uint32_t /*revision*/, uint16_t status) {
    switch (status) {
    case 518: return 522;
    case 522: case 606: case 610: return 554;
    case 602: return 501;
    case 604: return 553;
    case 608: case 618: case 620: case 624: return 512;
    case 614: return 506;
    case 616: return 505;
    case 622: return 517;
    default: return status;
    }
}

extern "C" PkoxStatus PKOGETPAPERFORMATSEX(const PkoxPrintService* service, uint16_t* cursor, PkoxPaper* formats,
                                           uint16_t* count) {
    if (!service) return PKOX_E_NAME_NULL;
    if (!cursor || !formats || !count) return mapped(service, PKOX_E_NAME_NULL);
    *count = 0;
    // The whole list, as long as the reply holds it; handed out 16 at a time.
    std::vector<PkoxPaperFormat> list;
    uint16_t status = printCall(service, 166, 0, 26, [](RpcOut&) {}, [&](RpcIn& in) {
        uint16_t n = 0;
        rpcGetListCount(in, 0xFFFF, n);
        std::vector<PkoxPaperFormat> got;
        // The list grows entry by entry instead of being sized from the count, so a reply that
        // claims 65535 formats but holds few stops at the first failed read without a large
        // allocation.
        for (uint16_t i = 0; i < n && !rpcMarshalError(); ++i) {
            got.emplace_back();
            getPaper(in, got.back());
        }
        // The list is taken over only when all of it was read, so a broken reply yields no partial
        // list.
        if (!rpcMarshalError()) list = std::move(got);
    });
    if (status) return mapped(service, status);
    // The cursor is an index into the list, which is fetched anew on each call. With 20 formats
    // the first call gives 16 and sets the cursor to 16; the second gives 4 and sets it to 0,
    // which marks the end. A cursor beyond the list gives no formats and also returns to 0.
    size_t from = *cursor, copied = 0;
    for (size_t i = from; i < list.size() && copied < PKOX_PAPER_PAGE; ++i, ++copied) {
        PkoxPaper& p = formats[copied];
        copy(p.name, sizeof p.name, list[i].name);
        p.a = list[i].second;
        p.b = list[i].first;
        pko::PkoConvertText200(p.name);
    }
    *count = static_cast<uint16_t>(copied);
    *cursor = from + copied < list.size() ? static_cast<uint16_t>(from + copied) : 0;
    return 0;
}

extern "C" PkoxStatus PKOADDPAPERFORMAT(const PkoxPrintService* service, const PkoxPaper* format) {
    return paperCall(service, 167, format);
}

extern "C" PkoxStatus PKOCHANGEPAPERFORMAT(const PkoxPrintService* service, const PkoxPaper* format) {
    return paperCall(service, 169, format);
}

extern "C" PkoxStatus PKODELETEPAPERFORMAT(const PkoxPrintService* service, const PkoxPaper* format) {
    return paperCall(service, 168, format);
}

namespace {

uint16_t fetchQueue(const PkoxPrintService* service, PkoxQueueProperties& q) {
    // Reading into a local record keeps `q` as it was when the call fails.
    PkoxQueueProperties got;
    uint16_t status = printCall(service, 126, 1024, 26, [](RpcOut&) {}, [&](RpcIn& in) { getQueue(in, got); });
    if (status == 0) q = std::move(got);
    return status;
}

}  // namespace

extern "C" PkoxStatus PKOGETPSQUEUEPROPERTIES(const PkoxPrintService* service, uint32_t* value3, uint32_t* value4,
                                              PkoxPsNames* names1, PkoxPsNames* names2) {
    if (!service) return PKOX_E_NAME_NULL;
    PkoxQueueProperties q;
    if (uint16_t status = fetchQueue(service, q)) return mapped(service, status);
    if (value3) *value3 = q.value3;
    if (value4) *value4 = q.value4;
    // Of the four lists only the second and third have a place in this interface. The setter uses
    // the same two indexes, so a caller can change what it got here and pass it back.
    if (names1) callerNames(q.lists[1], *names1);
    if (names2) callerNames(q.lists[2], *names2);
    return 0;
}

extern "C" PkoxStatus PKOSETPSQUEUEPROPERTIES(const PkoxPrintService* service, const uint32_t* value3,
                                              const uint32_t* value4, const PkoxPsNames* names1,
                                              const PkoxPsNames* names2) {
    if (!service) return PKOX_E_NAME_NULL;
    PkoxQueueProperties q;
    // The service takes the record as a whole, so the current one is fetched first and only the
    // parts with a non-null argument are replaced. Without the fetch the fields that the caller
    // cannot see would be sent as 0 or empty.
    if (uint16_t status = fetchQueue(service, q)) return mapped(service, status);
    if (value3) q.value3 = *value3;
    if (value4) q.value4 = *value4;
    // A list is replaced, not merged: names whose first slot is empty give a count of 0 and so
    // send an empty list.
    if (names1) q.lists[1] = wireNames(*names1);
    if (names2) q.lists[2] = wireNames(*names2);
    return mapped(service, printCall(service, 127, 0, 2600, [&](RpcOut& out) { putQueue(out, q); }, rpcNoReply));
}

extern "C" PkoxStatus PKOGETPRINTFILTERS(const PkoxPrintService* service, uint16_t* cursor, PkoxFilter* filters,
                                         uint16_t* count) {
    if (!service) return PKOX_E_NAME_NULL;
    if (!cursor || !filters || !count) return mapped(service, PKOX_E_NAME_NULL);
    *count = 0;
    // The new cursor waits here until the call has succeeded, so after a failure the caller can
    // repeat the request from the same place.
    uint16_t next = 0;
    std::vector<PkoxPrintFilter> list;
    uint16_t status = printCall(
        service, 236, 834, 30,
        [&](RpcOut& out) {
            rpcPutU16(out, 8);
            // This cursor belongs to the service: it is sent as given and replaced by the one in
            // the reply, unlike the paper formats' cursor, which is an index worked out on this
            // side.
            rpcPutU16(out, *cursor);
        },
        [&](RpcIn& in) {
            uint16_t c = 0, n = 0;
            rpcGetU16(in, c);
            // The caller's array holds PKOX_PRINT_FILTERS_MAX: a reply with
            // more is refused before anything is written.
            rpcGetListCount(in, PKOX_PRINT_FILTERS_MAX, n);
            // After a refused count the vector is empty, so `n` is not used as a size and no
            // filter is read.
            std::vector<PkoxPrintFilter> got(rpcMarshalError() ? 0 : n);
            for (PkoxPrintFilter& f : got) getFilter(in, f);
            if (!rpcMarshalError()) {
                next = c;
                list = std::move(got);
            }
        });
    if (status) return mapped(service, status);
    *cursor = next;
    for (size_t i = 0; i < list.size(); ++i) {
        PkoxFilter& f = filters[i];
        f.type = list[i].type;
        copy(f.name, sizeof f.name, list[i].name);
        f.first = list[i].first;
        f.second = list[i].second;
        // The names shift by one: the wire's `text2` is the caller's `text`, and its `text3` the
        // caller's `text2`. The wire's own `text` and its two words are not handed out.
        // PKOADDPRINTFILTER makes the same shift in reverse.
        copy(f.text, 32, list[i].text2);
        copy(f.text2, 64, list[i].text3);
    }
    *count = static_cast<uint16_t>(list.size());
    return 0;
}

extern "C" PkoxStatus PKOADDPRINTFILTER(const PkoxPrintService* service, const PkoxFilter* filter, uint16_t type,
                                        uint16_t length, const uint8_t* data) {
    if (!service) return PKOX_E_NAME_NULL;
    uint16_t flags;
    // The type picks one flag, and 8 is then added to it: type 2 sends 0x4008 and type 3 sends 10.
    // This check comes before the one on `filter`, so an unknown type gives 1 even with a null
    // filter.
    switch (type) {
    case 1: flags = 1; break;
    case 2: flags = 0x4000; break;
    case 3: flags = 2; break;
    case 4: flags = 4; break;
    default: return mapped(service, 1);
    }
    flags |= 8;
    if (!filter) return mapped(service, PKOX_E_NAME_NULL);
    // Only type 3 carries data, so for the other types `data` may be null whatever `length` says.
    // A type 3 filter of length 0 needs no data either and sends an empty block.
    if (type == 3 && length && !data) return mapped(service, PKOX_E_NAME_NULL);
    // Fields not set below go out with their defaults, 0 or empty; among them are `first` and
    // `second`, which the caller's record does have.
    PkoxPrintFilter w;
    w.type = filter->type;
    copy(w.name, sizeof w.name, filter->name);
    copy(w.text2, sizeof w.text2, filter->text);
    copy(w.text3, sizeof w.text3, filter->text2);
    uint16_t blockLength = type == 3 ? length : 0;
    return mapped(service, printCall(service, 237, 0, 1708, [&](RpcOut& out) {
        putFilter(out, w);
        rpcPutU16(out, flags);
        rpcPutBlock(data, blockLength, out);
    }, rpcNoReply));
}

extern "C" PkoxStatus PKODELETEPRINTFILTER(const PkoxPrintService* service, const PkoxFilter* filter) {
    if (!service) return PKOX_E_NAME_NULL;
    if (!filter) return mapped(service, PKOX_E_NAME_NULL);
    PkoxPrintFilter w;
    // Type and name are the only parts filled in, but the full record is sent because the
    // procedure's argument has that layout.
    w.type = filter->type;
    copy(w.name, sizeof w.name, filter->name);
    return mapped(service, printCall(service, 238, 0, 306, [&](RpcOut& out) {
        putFilter(out, w);
        rpcPutU16(out, 8);
    }, rpcNoReply));
}

extern "C" PkoxStatus PKOGETPRINTDESTLIST(const PkoxPrintService* service, uint16_t* cursor, PkoxDestSummary* dests,
                                          uint16_t* count) {
    if (!service) return PKOX_E_NAME_NULL;
    if (!cursor || !dests || !count) return mapped(service, PKOX_E_NAME_NULL);
    *count = 0;
    uint16_t next = 0;
    std::vector<PkoxPrintDestSummary> list;
    uint16_t status = printCall(
        service, 148, 3808, 28, [&](RpcOut& out) { rpcPutU16(out, *cursor); },
        [&](RpcIn& in) {
            uint16_t c = 0, n = 0;
            rpcGetU16(in, c);
            // The limit is the size of the caller's array, and it is what keeps the copy loop
            // below within `dests`.
            rpcGetListCount(in, PKOX_PRINT_DESTS_MAX, n);
            std::vector<PkoxPrintDestSummary> got(rpcMarshalError() ? 0 : n);
            for (PkoxPrintDestSummary& d : got) getSummary(in, d);
            if (!rpcMarshalError()) {
                next = c;
                list = std::move(got);
            }
        });
    if (status) return mapped(service, status);
    *cursor = next;
    for (size_t i = 0; i < list.size(); ++i) {
        PkoxDestSummary& d = dests[i];
        copy(d.name, sizeof d.name, list[i].name);
        d.value = list[i].value;
        copy(d.text, sizeof d.text, list[i].text);
        // The caller's summary has room for the paper's name only, so the format's three values
        // are dropped.
        copy(d.paper, sizeof d.paper, list[i].paper.name);
    }
    *count = static_cast<uint16_t>(list.size());
    return 0;
}

extern "C" PkoxStatus PKOGETPRINTDESTINFO(const PkoxPrintService* service, const char* destination,
                                          uint16_t capacity, PkoxDestination* out, uint16_t* dataLength,
                                          uint8_t* data) {
    if (!service) return PKOX_E_NAME_NULL;
    char name[64];
    if (uint16_t r = pkoxCopyName(destination, 63, name)) return mapped(service, r);
    if (!out) return mapped(service, PKOX_E_NAME_NULL);
    PkoxPrintDestination got;
    // This becomes true only when the whole record was read without an error. Until then nothing
    // is copied, and `out` stays as the caller left it.
    bool read = false;
    uint16_t status = printCall(service, 146, 1400, 92, [&](RpcOut& o) { rpcPutString(name, o, 64); },
                                [&](RpcIn& in) {
                                    getDestination(in, got);
                                    read = rpcMarshalError() == 0;
                                });
    if (status || !read) return mapped(service, status);
    copy(out->name, sizeof out->name, got.name);
    copy(out->paper, sizeof out->paper, got.paper.name);
    for (int i = 0; i < 13; ++i) out->settings[i] = got.settings[i];
    copy(out->text, sizeof out->text, got.text);
    copy(out->text2, sizeof out->text2, got.text2);
    // The length reported is the full one, even when less is copied: 500 bytes with a capacity of
    // 200 give 200 bytes and a length of 500, which tells the caller that the data was cut. `data`
    // may be null to ask for the length alone.
    if (dataLength) *dataLength = static_cast<uint16_t>(got.data.size());
    if (data && !got.data.empty()) {
        size_t n = got.data.size() < capacity ? got.data.size() : capacity;
        std::memcpy(data, got.data.data(), n);
    }
    return 0;
}

extern "C" PkoxStatus PKOSETPRINTDESTINFO(const PkoxPrintService* service, const PkoxDestination* destination,
                                          uint16_t length, const uint8_t* data) {
    if (!service) return PKOX_E_NAME_NULL;
    // Data may be null only with length 0; the destination then goes out with an empty block.
    if (!destination || (length && !data)) return mapped(service, PKOX_E_NAME_NULL);
    PkoxPrintDestination w;
    copy(w.name, sizeof w.name, destination->name);
    copy(w.paper.name, sizeof w.paper.name, destination->paper);
    // Settings 14 and 15 and the paper format's values have no place in the
    // caller's record: they go as 0.
    for (int i = 0; i < 13; ++i) w.settings[i] = destination->settings[i];
    copy(w.text, sizeof w.text, destination->text);
    copy(w.text2, sizeof w.text2, destination->text2);
    if (length) w.data.assign(reinterpret_cast<const char*>(data), length);
    return mapped(service, printCall(service, 147, 0, 1794, [&](RpcOut& out) {
        // The name travels twice, once as an argument of its own and once as the first field of
        // the record. Both come from `w`, so they cannot differ.
        rpcPutString(w.name, out, 64);
        putDestination(out, w);
    }, rpcNoReply));
}

extern "C" PkoxStatus PKODELETEPRINTDEST(const PkoxPrintService* service, const char* destination) {
    if (!service) return PKOX_E_NAME_NULL;
    char name[64];
    if (uint16_t r = pkoxCopyName(destination, 63, name)) return mapped(service, r);
    return mapped(service, printCall(service, 149, 0, 92, [&](RpcOut& o) { rpcPutString(name, o, 64); }, rpcNoReply));
}

extern "C" PkoxStatus PKOSETPRINTJOBSTARTTIMEALT(const PkoxPrintService* service, uint32_t job, int32_t start) {
    if (!service) return PKOX_E_NAME_NULL;
    // 522 is itself mapped, so the caller sees 554 for job 10001, the same status as for a start a
    // day or more ahead.
    if (job > 10000) return mapped(service, 522);
    // The difference is taken in 64 bits, as two 32-bit times far apart could overflow.
    int64_t d = static_cast<int64_t>(start) - pkoxNow();
    // What is sent is a minute of the day without a date. Keeping the start less than 24 hours
    // ahead means that this minute points to one moment only.
    if (d >= 86400) return mapped(service, 554);
    // This value is sent when the start is now or already past. Real minutes run from 0 to 1439,
    // so it cannot be mistaken for one.
    uint32_t value = 0xFFFFFFFFu;
    if (d > 0) {
        // Minutes of the day in the service's zone: UTC less its offset.
        int64_t t = static_cast<int64_t>(start) - int64_t{service->minuteOffset} * 60;
        // The remainder of a negative time is negative, and adding a day before the second
        // remainder brings it into 0 to 86399. A start at 00:30 UTC with an offset of 300 minutes
        // gives 70200 seconds, sent as 1170, which is 19:30. Odd seconds are dropped.
        int64_t seconds = ((t % 86400) + 86400) % 86400;
        value = static_cast<uint32_t>(seconds / 3600 * 60 + seconds % 3600 / 60);
    }
    return mapped(service, printCall(service, 196, 0, 70, [&](RpcOut& out) {
        rpcPutU32(out, job);
        rpcPutU32(out, value);
        rpcPutString("", out, 32);
        rpcPutU16(out, 1);
    }, rpcNoReply));
}

extern "C" PkoxStatus PKOGETPRINTJOBDESTSTATUS(const PkoxPrintService* service, uint32_t job, PkoxJobStatus* out) {
    if (!service) return PKOX_E_NAME_NULL;
    if (!out) return mapped(service, PKOX_E_NAME_NULL);
    PkoxJobDestStatus got;
    bool read = false;
    uint16_t status = printCall(service, 197, 0, 30, [&](RpcOut& o) { rpcPutU32(o, job); }, [&](RpcIn& in) {
        getJobStatus(in, got);
        // As in PKOGETPRINTDESTINFO, the flag is set after the last field, so a reply that breaks
        // off midway leaves the caller's record untouched.
        read = rpcMarshalError() == 0;
    });
    if (status || !read) return mapped(service, status);
    copy(out->text1, sizeof out->text1, got.text1);
    copy(out->text2, sizeof out->text2, got.text2);
    out->value = got.value;
    copy(out->text3, sizeof out->text3, got.text3);
    return 0;
}
