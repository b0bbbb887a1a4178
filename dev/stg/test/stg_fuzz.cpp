// libFuzzer entry: the first byte picks the reader.
//   0  a settings text file: imported into the system layer, imported by the
//      user (every box answered yes), then exported and imported again
//   1  a settings layer file: five parts (u16 length, bytes), each the
//      content of one of its blobs (profiles, ids, values, keys, key values),
//      put into a fresh layer file and loaded
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "mem.h"
#include "stg.h"
#include "tdb.h"
#include "util_fuzz.h"
#include "win.h"

namespace {

// Names for the generated text to hit: ids below 0x4000 are words of the format and box texts,
// those from 0x4000 are setting names and default texts.
const std::map<uint16_t, std::string>& table() {
    static const std::map<uint16_t, std::string> t = {
        {5, "OMSET.TXT"},      {464, "Message"},           {465, "Text"},       {466, "Type"},
        {467, "Caption"},      {468, "Delete"},            {32752, "Settings"}, {32756, "Import?"},
        {32757, "Settings"},   {32758, "Delete the file?"}, {32759, "Delete"},
        {0x4000, "Signature"}, {0x4001, "Font"},           {0x4002, "Colour"},  {0x4020, "no signature"},
        {0x4030, "kind three"}, {0x4045, "PollEvery"},     {0x4065, "Font"}};
    return t;
}
// An id that is not in the table returns false and leaves out untouched.
bool tableString(uint16_t id, std::string* out) {
    auto it = table().find(id);
    if (it == table().end()) return false;
    *out = it->second;
    return true;
}
const char* userDir() { return "T:\\"; }
void layerPath(uint8_t layer, const char*, char* out, size_t size) {
    std::snprintf(out, size, "T:\\LAYER%u.DB", unsigned(layer));
}

// The fuzzer calls the entry many times in one process; the static initialiser runs this set-up on
// the first call only. The notify sink drops what it gets.
bool ready() {
    static const bool done = [] {
        fuzz::mapScratchDrive('T');
        if (filInit() || memInit()) std::abort();
        logSetEnabled(false);
        tdbTerm();
        if (tdbInit()) std::abort();
        stgSetStringSource(tableString);
        stgSetNotifySink([](uint16_t, uint16_t, uint32_t, bool) {});
        stgSetUserDirSource(userDir);
        stgSetLayerPathSource(layerPath);
        return true;
    }();
    return done;
}

void freeLayers() {
    for (uint8_t l : {kStgUser, kStgAdmin, kStgDir, kStgSystem}) stgFreeLayerLists(l);
}
void newLayers() {
    for (uint8_t l : {kStgUser, kStgAdmin, kStgDir, kStgSystem})
        if (stgNewLayerLists(l)) std::abort();
}

// The values are thrown away; the point is to run the lookups over whatever the input has stored.
// The two fixed ids are read even if the input never set them.
void readBack(uint8_t layer) {
    for (const StgEntry& e : stgLayerEntries(layer)) {
        std::string v;
        stgGet(kStgScopeUser, kStgKindValue, e.id, &v, nullptr);
    }
    for (const StgNamedEntry& e : stgLayerNamedEntries(layer)) (void)e;
    stgGetString(0x4000, 255);
    stgIsLocked(0x4001);
}

void settingsText(const std::string& text) {
    newLayers();
    fuzz::writeHost("IN.TXT", text);
    stgImportTextToLayer("T:\\IN.TXT", kStgSystem);
    readBack(kStgDir);
    win::test::RecordBoxes(std::vector<int16_t>(16, win::IDYES));
    // Written again for the second import, so that both start from the same bytes on disk.
    fuzz::writeHost("IN.TXT", text);
    stgImportText("T:\\IN.TXT");
    win::test::StopRecording();
    readBack(kStgUser);
    if (stgExportText("T:\\OUT.TXT", 0, true, true) == 0) {
        // Both target layers start empty for the second import, so what it stores comes from the
        // exported text alone.
        stgFreeLayerLists(kStgDir);
        stgFreeLayerLists(kStgSystem);
        stgNewLayerLists(kStgDir);
        stgNewLayerLists(kStgSystem);
        stgImportTextToLayer("T:\\OUT.TXT", kStgSystem);
    }
    freeLayers();
}

// Steps that prepare the file must work and abort otherwise; loading the altered file may fail,
// and only a successful load is read back.
void layerFile(const uint8_t* data, size_t size) {
    newLayers();
    // Removes the file of the previous run, so that results depend on this input alone.
    std::remove(fuzz::hostPath("LAYER2.DB").c_str());
    if (stgCreateLayerFile(kStgUser, nullptr, "Default")) std::abort();
    // The blob numbers are records 1-5 of the file's root table.
    TdbFile file = nullptr;
    uint32_t root = 0;
    // The path carries its length in front: 0x0c is 12, the characters of T:\LAYER2.DB.
    static const uint8_t path[] = "\x0c" "T:\\LAYER2.DB";
    if (tdbOpenFile(&file, &root, path, kTdbModeReadWrite, 0, 0, 0)) std::abort();
    TdbTable t = nullptr;
    if (tdbOpenTable(file, root, &t, 0)) std::abort();
    size_t at = 0;
    for (uint32_t r = 1; r <= 5; ++r) {
        uint8_t rec[4] = {};
        uint16_t len = 0;
        if (tdbReadRecord(file, t, r, 4, &len, rec) || len != 4) std::abort();
        const uint32_t blob = uint32_t(rec[0]) | (uint32_t(rec[1]) << 8) | (uint32_t(rec[2]) << 16) | (uint32_t(rec[3]) << 24);
        size_t n = 0;
        if (at + 2 <= size) {
            // The length is little-endian and limited to what is left: bytes 05 00 followed by
            // three bytes give n = 3. With fewer than two bytes left n stays 0 and the blob
            // becomes empty.
            n = std::min<size_t>(size_t(data[at] | (data[at + 1] << 8)), size - at - 2);
            at += 2;
        }
        if (tdbRewriteBlob(file, blob, uint16_t(std::min<size_t>(n, kTdbMaxContent)), data + at)) std::abort();
        // Moves on by the full part even when the blob was cut to kTdbMaxContent, so the next
        // length is read from the right place.
        at += n;
    }
    tdbCloseTable(file, t);
    tdbCloseFile(file);
    // Drops the lists in memory, so that the load below can get its content only from the file.
    freeLayers();
    if (stgLoadLayerFile(kStgUser, nullptr, "Default") == 0) readBack(kStgUser);
    std::vector<std::string> names;
    stgReadProfileList(kStgUser, nullptr, &names);
    freeLayers();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        settingsText(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        layerFile(data + 1, size - 1);
    }
    // Each path through the readers, failed ones included, has to close its files; one left open
    // ends the run here.
    if (filOpenCount() != 0) {
        std::fprintf(stderr, "%d files left open\n", filOpenCount());
        std::abort();
    }
    fuzz::checkHandles(data, size, LLVMFuzzerTestOneInput);
    return 0;
}
