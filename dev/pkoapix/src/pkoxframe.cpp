// The library's frame: entry and exit, PKODONE, the name conversions and
// the export table. The state is the calling program's own: a process has
// one copy of it, as it has one copy of the library.
#include <cstring>

#include "pkoxint.h"

// Keeps the library's process-wide state from load to unload and offers its functions through a
// table of names and ordinals. LibMain records the instance and marks the library as started; WEP
// undoes both and calls pkoxResetState, which puts the state of the other modules back too. Name
// conversion is a lookup: a group and a mode select a function that rewrites the text in place, or
// none.
static_assert(sizeof(PkoxNcSession) == 28, "the caller's session record is 28 bytes");

namespace {

uint16_t gInstance = 0;
// Set by LibMain and cleared by WEP, so a WEP without a load before it, or a second one, resets
// nothing.
bool gStarted = false;

using pko::PkoConvertText196;
using pko::PkoConvertText198;
using pko::PkoConvertText199;
using pko::PkoConvertText200;

}  // namespace

// Rows are groups 1 to 5 and columns are modes 0 to 4. Group 4 with mode 3 reads row 3, column 3
// and runs PkoConvertText198; group 4 with mode 1 finds null and leaves the text alone.
const NameConversion NameConversionTable[5][5] = {
    {PkoConvertText196, PkoConvertText196, PkoConvertText196, PkoConvertText199, nullptr},
    {PkoConvertText196, nullptr, nullptr, PkoConvertText200, nullptr},
    {PkoConvertText196, PkoConvertText198, PkoConvertText198, nullptr, nullptr},
    {PkoConvertText196, nullptr, nullptr, PkoConvertText198, nullptr},
    {PkoConvertText199, PkoConvertText200, PkoConvertText200, nullptr, nullptr},
};

// The range check comes before the table is indexed, as group and mode may come straight from a
// caller's record. The conversion's own result is dropped, so a caller cannot learn whether it
// succeeded.
void pkoxConvertName(int group, uint16_t mode, char* text) {
    if (group < 1 || group > 5 || mode > 4 || !text) return;
    if (NameConversion f = NameConversionTable[group - 1][mode]) f(text);
}

uint16_t pkoxInstance() { return gInstance; }

// Of the transport, the handle and the receive size are reset; its function pointers stay, so an
// entry a test has wrapped remains wrapped.
void pkoxResetState() {
    etxReset();
    tzReset();
    RpcTransport& t = rpcTransport();
    t.handle = -1;
    t.receiveSize = kRpcBaseReceiveSize;
    rpcResetMarshal();
    smbResetInterrupt();
}

// The NetWare client libraries are released here once the library binds them.
uint16_t libExit(uint16_t /*exitCode*/) { return 1; }

extern "C" uint16_t LibMain(uint16_t instance, uint16_t /*dataSegment*/, uint16_t /*heapSize*/,
                            const char* /*commandLine*/) {
    gInstance = instance;
    gStarted = true;
    return 1;
}

// Unloading ends the program's copy of the library: what it held goes back
// to its load values, as a fresh load would find it.
extern "C" uint16_t WEP(uint16_t exitCode) {
    if (gStarted) {
        libExit(exitCode);
        gStarted = false;
        gInstance = 0;
        pkoxResetState();
    }
    return 1;
}

// Forgets the kept handle and passes on the client's cleanup status. Unlike WEP it leaves the time
// zone, the error texts and the instance in place.
extern "C" PkoxStatus PKODONE(void) {
    rpcTransport().handle = -1;
    return pko::PkoClientCleanup();
}

namespace {
// The table holds plain void pointers for functions of many signatures; whoever binds an entry
// must cast it back to its true type before calling it.
template <typename F>
void* entry(F* f) { return reinterpret_cast<void*>(f); }
}  // namespace

// Name and address come from the same token, so they cannot drift apart; the ordinal is typed by
// hand.
#define PKOX_EXPORT(ordinal, name) {ordinal, #name, entry(&name)}

// Programs may bind by ordinal, so a number must stay with its function, and the gaps, such as 5
// and 6, are not to be closed by renumbering. Searches stop at the null name, so the last row must
// remain last, and they return the first match, so a repeated ordinal would hide the later entry.
extern "C" const PkoxExport PkoxExportTable[] = {
    PKOX_EXPORT(1, WEP),
    PKOX_EXPORT(2, PKOGETACCESSRIGHTSLISTXLATE),
    PKOX_EXPORT(3, PKOGETUSERACCESSRIGHTSXLATE),
    PKOX_EXPORT(4, PKOSETACCESSRIGHTSLISTXLATE),
    PKOX_EXPORT(7, PKOGETERRORTEXTX),
    PKOX_EXPORT(8, PKOSETERRORTEXTX),
    PKOX_EXPORT(9, PKOGETSVRCONFIG),
    PKOX_EXPORT(10, PKOUPDATESNCOBJ),
    PKOX_EXPORT(11, PKOGETSNCLOCALNAME),
    PKOX_EXPORT(12, PKODONE),
    PKOX_EXPORT(13, PKOGETPHYSICALLOCATION),
    PKOX_EXPORT(14, PKOGETSLOTINFO),
    PKOX_EXPORT(15, PKORENAMESNCOBJ),
    PKOX_EXPORT(16, PKOMOVESNCGROUP),
    PKOX_EXPORT(17, PKOLISTSNCSVRGROUPS),
    PKOX_EXPORT(18, PKOPREPENDROOT),
    PKOX_EXPORT(19, PKOGETFILEATTRIBUTES),
    PKOX_EXPORT(20, PKOSETFILEATTRIBUTES),
    PKOX_EXPORT(21, PKOGETNWSVRPROGRAMS),
    PKOX_EXPORT(22, PKOGETNWSVRSVCS),
    PKOX_EXPORT(23, PKOGETNWUSERINFO),
    PKOX_EXPORT(24, PKOSETNWUSERINFO),
    PKOX_EXPORT(25, PKOGETNWSVRVOLS),
    PKOX_EXPORT(26, PKOGETNWUSERVOLUSAGE),
    PKOX_EXPORT(27, PKOSETNWUSERVOLUSAGE),
    PKOX_EXPORT(28, PKOGETNWPORT),
    PKOX_EXPORT(29, PKOGETACCESSRIGHTSLIST),
    PKOX_EXPORT(30, PKOSETACCESSRIGHTSLIST),
    PKOX_EXPORT(31, PKODUPLICATEACCESSRIGHTSLIST),
    PKOX_EXPORT(32, PKOGETUSERACCESSRIGHTS),
    PKOX_EXPORT(33, PKODELETESVCONSVR),
    PKOX_EXPORT(34, PKOGETERRORTEXT),
    PKOX_EXPORT(35, PKOSETERRORTEXT),
    PKOX_EXPORT(36, PKOGENERATELOG),
    PKOX_EXPORT(37, PKOREBUILDNCDA),
    PKOX_EXPORT(40, PKOCONVDOSDATETIMETOTIMET),
    PKOX_EXPORT(41, PKOCONVDOSDATETOTIMET),
    PKOX_EXPORT(42, PKOCONVTIMETTODOSDATETIME),
    PKOX_EXPORT(43, PKOCONVTIMETTODOSDATE),
    PKOX_EXPORT(69, PKOGETPAPERFORMATSEX),
    PKOX_EXPORT(70, PKOGETPSQUEUEPROPERTIES),
    PKOX_EXPORT(71, PKOSETPSQUEUEPROPERTIES),
    PKOX_EXPORT(72, PKOADDPAPERFORMAT),
    PKOX_EXPORT(73, PKOCHANGEPAPERFORMAT),
    PKOX_EXPORT(74, PKODELETEPAPERFORMAT),
    PKOX_EXPORT(75, PKOGETPRINTFILTERS),
    PKOX_EXPORT(76, PKODELETEPRINTFILTER),
    PKOX_EXPORT(77, PKOADDPRINTFILTER),
    PKOX_EXPORT(78, PKOGETPRINTDESTLIST),
    PKOX_EXPORT(79, PKOGETPRINTDESTINFO),
    PKOX_EXPORT(80, PKOSETPRINTDESTINFO),
    PKOX_EXPORT(81, PKODELETEPRINTDEST),
    PKOX_EXPORT(92, PKOCONVYYMMDDHHMMSSTOTIMET),
    PKOX_EXPORT(93, PKOCONVTIMETTOYYMMDDHHMMSS),
    PKOX_EXPORT(94, PKOINITTZ),
    PKOX_EXPORT(96, PKOSETPRINTJOBSTARTTIMEALT),
    PKOX_EXPORT(97, PKOGETPRINTJOBDESTSTATUS),
    PKOX_EXPORT(107, PKOGETPROFILEENTRY),
    {0, nullptr, nullptr},
};
