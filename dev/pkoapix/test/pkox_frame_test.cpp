// The library as a module: PKOAPIX.DLL loaded with dlopen and through the
// module registry, its exports bound by name and by ordinal, and nothing
// else exported.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "modreg.h"
#include "pkox_test_util.h"

namespace {

using pkoxtest::Network;

// Checks the library from outside, as a program that loads it would see it. The SharedObject tests
// read the dynamic symbols of the built file and bind it with dlopen, where it has data of its
// own, separate from the copy linked into this test. The Module tests go through the registry,
// which hands out the linked copy, and follow its load count from the first LoadLibrary to the
// last FreeLibrary. In both, a replaced error text shows which copy a call has reached.
const std::string kDll = std::string(OMAIL_PROGRAM_DIR) + "/PKOAPIX.DLL";

// The same set is compared with the symbols of the file and with the names in the export table, so
// a new export has to be added here as well as there.
const std::set<std::string> kNames = {
    "WEP", "PKOGETERRORTEXTX", "PKOSETERRORTEXTX", "PKODONE", "PKOGETERRORTEXT", "PKOSETERRORTEXT",
    "PKOCONVDOSDATETIMETOTIMET", "PKOCONVDOSDATETOTIMET", "PKOCONVTIMETTODOSDATETIME",
    "PKOCONVTIMETTODOSDATE", "PKOCONVYYMMDDHHMMSSTOTIMET", "PKOCONVTIMETTOYYMMDDHHMMSS", "PKOINITTZ",
    // directory objects
    "PKOUPDATESNCOBJ", "PKOGETSNCLOCALNAME", "PKORENAMESNCOBJ", "PKOMOVESNCGROUP", "PKOLISTSNCSVRGROUPS",
    "PKOGENERATELOG", "PKOREBUILDNCDA", "PKOGETPROFILEENTRY",
    // server information
    "PKOGETSVRCONFIG", "PKOGETPHYSICALLOCATION", "PKOGETSLOTINFO", "PKODELETESVCONSVR",
    // NetWare servers
    "PKOGETNWSVRPROGRAMS",
    "PKOGETNWSVRSVCS",
    "PKOGETNWUSERINFO",
    "PKOSETNWUSERINFO",
    "PKOGETNWSVRVOLS",
    "PKOGETNWUSERVOLUSAGE",
    "PKOSETNWUSERVOLUSAGE",
    "PKOGETNWPORT",
    // the NetWare side
    "PKOISNWAVAILABLE",
    "PKOINITNWCONN",
    "PKOSETNWCONNSERVER",
    "PKOGETNWCONNSERVER",
    "PKOSETNWCONNCONNECTION",
    "PKOGETNWCONNCONNECTION",
    "PKOGETNWCONNKYPORT",
    "PKOGETNWCONNRESTRICTED",
    "PKOGETNWCONNNCSESSION",
    "PKOLOGINTONWSERVER",
    "PKOLOGOUTNW",
    "PKOGETNWUSERID",
    "PKOGETNWLOCALCONNECTIONINFO",
    "PKOMAPNWIDTONCNAME",
    "PKOMAPNWIDTONWNAME",
    "PKOMAPNWNAMETONWID",
    "PKOMAPNWVOLTONCNAME",
    "PKOMAPNCNAMETONWID",
    "PKOSCANNWBINDERY",
    "PKOISNWOBJECTINSET",
    "PKOGETNWSVRINFO",
    "PKOGETNWSVRVOLINFO",
    "PKOLISTNWNOTIFYOBJECTS",
    "PKOCONFIGNWNOTIFYOBJECT",
    "PKOLISTNWSERVICEDQUEUES",
    "PKOLISTNWSERVICINGPRINTERS",
    "PKOCONFIGNWQUEUE",
    "PKOGETNWPRINTFORM",
    "PKOSETNWPRINTQUEUESTATUS",
    "PKOGETNWPRINTQUEUESTATUS",
    "PKOMANAGENWPRINTJOBS",
    "PKOMANAGENWPRINTSERVER",
    "PKOENDNWSPXCONN",
    "PKOGETNWSPXCONNCONNECTION",
    "PKOGETNWSPXCONNACCESSLEVEL",
    "PKOGETNWSPXCONNNWCONNECTION",
    "PKOGETNWSPXCONNPRINTSERVER",
    "PKOSETNWSPXCONNPRINTSERVER",
    "PKOINITNWSPXCONN",
    "PKOCONFIGNWPRINT",
    "PKOGETNWDRIVEMAPPING",
    "PKOSETNWDRIVEMAPPING",
    "PKODELETENWDRIVEMAPPING",
    "PKOADDNWFILETRUSTEE",
    "PKODELETENWFILETRUSTEE",
    "PKOGETNWFILETRUSTEE",
    "PKOGETNWDIRECTORYINFORMATION",
    "PKOSETNWDIRECTORYINFORMATION",
    "PKOGETNWFILEINFORMATION",
    "PKOSETNWFILEINFORMATION",
    "PKOGETNWUSERACCESSRIGHTS",
    // files and access rights
    "PKOGETACCESSRIGHTSLISTXLATE",
    "PKOGETUSERACCESSRIGHTSXLATE",
    "PKOSETACCESSRIGHTSLISTXLATE",
    "PKOPREPENDROOT",
    "PKOGETFILEATTRIBUTES",
    "PKOSETFILEATTRIBUTES",
    "PKOGETACCESSRIGHTSLIST",
    "PKOSETACCESSRIGHTSLIST",
    "PKODUPLICATEACCESSRIGHTSLIST",
    "PKOGETUSERACCESSRIGHTS",
    // print services
    "PKOGETPAPERFORMATSEX",
    "PKOGETPSQUEUEPROPERTIES",
    "PKOSETPSQUEUEPROPERTIES",
    "PKOADDPAPERFORMAT",
    "PKOCHANGEPAPERFORMAT",
    "PKODELETEPAPERFORMAT",
    "PKOGETPRINTFILTERS",
    "PKODELETEPRINTFILTER",
    "PKOADDPRINTFILTER",
    "PKOGETPRINTDESTLIST",
    "PKOGETPRINTDESTINFO",
    "PKOSETPRINTDESTINFO",
    "PKODELETEPRINTDEST",
    "PKOSETPRINTJOBSTARTTIMEALT",
    "PKOGETPRINTJOBDESTSTATUS",
};

const char* gRow0 = "Alles gut";
// Sets a text for id 2030 only and returns 0 for the other ids, so the replacement runs to its end
// and the other rows keep their texts.
uint16_t firstRowOnly(uint16_t id, const char** text) {
    if (id == 2030) *text = gRow0;
    return 0;
}

TEST(SharedObject, ExportsOnlyThePartsNamesAndTheTable) {
    // nm lists the dynamic symbols that the file itself defines. The quotes keep a path with
    // spaces in one piece for the shell.
    std::string command = "nm -D --defined-only '" + kDll + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> seen;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        // The widths leave one byte for the terminator in each array. Lines that do not have all
        // three fields are skipped.
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) seen.insert(name);
    }
    // A non-zero exit status means that nm failed, and then the collected set says nothing about
    // the exports.
    EXPECT_EQ(pclose(p), 0);
    std::set<std::string> want = kNames;
    // The table is a data symbol and not an entry in itself, so it is added here and left out of
    // kNames.
    want.insert("PkoxExportTable");
    // Version nodes are no symbols of ours.
    for (auto it = seen.begin(); it != seen.end();)
        it = (it->find('@') != std::string::npos || it->rfind("VERS_", 0) == 0) ? seen.erase(it) : std::next(it);
    EXPECT_EQ(seen, want);
}

TEST(SharedObject, IsBoundByNameAndThroughItsTable) {
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps the
    // library's symbols out of the lookup for other modules.
    void* h = dlopen(kDll.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto table = static_cast<const PkoxExport*>(dlsym(h, "PkoxExportTable"));
    ASSERT_NE(table, nullptr);
    std::set<std::string> names;
    const PkoxExport* byOrdinal[128] = {};
    // The table ends with an entry whose name is null. Ordinals index the array, so each is
    // checked against its 128 places before the write.
    for (const PkoxExport* e = table; e->name; ++e) {
        names.insert(e->name);
        ASSERT_LT(e->ordinal, 128);
        byOrdinal[e->ordinal] = e;
        // Binding by name must give the same address as the table, or callers by name and by
        // ordinal would reach different code.
        EXPECT_EQ(dlsym(h, e->name), e->entry) << e->name;
    }
    EXPECT_EQ(names, kNames);
    // The paired names share one entry.
    EXPECT_EQ(byOrdinal[7]->entry, byOrdinal[34]->entry);
    EXPECT_EQ(byOrdinal[8]->entry, byOrdinal[35]->entry);
    EXPECT_EQ(byOrdinal[2]->entry, byOrdinal[29]->entry);
    EXPECT_EQ(byOrdinal[3]->entry, byOrdinal[32]->entry);
    EXPECT_EQ(byOrdinal[4]->entry, byOrdinal[30]->entry);

    using Set = PkoxStatus (*)(PkoxErrorTextCallback, uint16_t*);
    using Get = PkoxStatus (*)(const uint8_t*, uint16_t, char*);
    // The text is set by ordinal and read by name, which shows that both routes work on the same
    // data.
    auto set = reinterpret_cast<Set>(byOrdinal[8]->entry);
    auto get = reinterpret_cast<Get>(dlsym(h, "PKOGETERRORTEXT"));
    char text[PKOX_ERROR_TEXT_SIZE];
    // A null address is enough because status 0 is answered without a service.
    ASSERT_EQ(get(nullptr, 0, text), 0);
    EXPECT_STREQ(text, "No error");
    uint16_t failing = 1;
    ASSERT_EQ(set(firstRowOnly, &failing), 0);
    ASSERT_EQ(get(nullptr, 0, text), 0);
    EXPECT_STREQ(text, "Alles gut");
    // The shared object's texts are its own: the linked copy keeps its own.
    ASSERT_EQ(PKOGETERRORTEXTX(nullptr, 0, text), 0);
    EXPECT_STREQ(text, "No error");

    using Init = void (*)(uint16_t, int32_t, const PkoxTzNames*);
    using ToSix = void (*)(int32_t, uint8_t*);
    PkoxTzNames names2{"EST", "EDT"};
    // The offset of 18000 seconds is five hours west of UTC. The time used below is noon UTC in
    // July, so standard time would be 7, and daylight time makes the hour in six[3] 8.
    reinterpret_cast<Init>(byOrdinal[94]->entry)(1, 18000, &names2);
    uint8_t six[6];
    reinterpret_cast<ToSix>(dlsym(h, "PKOCONVTIMETTOYYMMDDHHMMSS"))(804600000, six);
    EXPECT_EQ(six[3], 8);
    EXPECT_EQ(dlclose(h), 0);
}

// Starts each test with an empty registry holding only what pkoxInstall() registers, and empties
// it again before the base class takes down the network.
class Module : public Network {
protected:
    void SetUp() override {
        Network::SetUp();
        modreg::clearRegistry();
        pkoxInstall();
    }
    void TearDown() override {
        modreg::clearRegistry();
        Network::TearDown();
    }
};

TEST_F(Module, LoadLibraryRunsLibMainAndTheLastFreeLibraryWep) {
    EXPECT_EQ(pkoxInstance(), 0);
    uint16_t a = modreg::LoadLibrary("PKOAPIX.DLL");
    // By Windows convention small return values of LoadLibrary are error codes, so a real handle
    // has to lie above 32.
    ASSERT_GT(a, 32);
    EXPECT_EQ(pkoxInstance(), 1);
    // Case and the missing extension make no difference to the lookup. The same handle comes back,
    // but the load is counted again and needs a FreeLibrary of its own.
    uint16_t b = modreg::LoadLibrary("pkoapix");
    EXPECT_EQ(a, b);

    struct Case { const char* name; uint16_t ordinal; void* entry; };
    const Case cases[] = {
        {"PKOGETERRORTEXTX", 7, reinterpret_cast<void*>(&PKOGETERRORTEXTX)},
        {"pkogeterrortext", 34, reinterpret_cast<void*>(&PKOGETERRORTEXTX)},
        {"PKOSETERRORTEXT", 35, reinterpret_cast<void*>(&PKOSETERRORTEXTX)},
        {"PKODONE", 12, reinterpret_cast<void*>(&PKODONE)},
        {"WEP", 1, reinterpret_cast<void*>(&WEP)},
        {"PKOINITTZ", 94, reinterpret_cast<void*>(&PKOINITTZ)},
        {"PKOCONVDOSDATETOTIMET", 41, reinterpret_cast<void*>(&PKOCONVDOSDATETOTIMET)},
    };
    for (const Case& c : cases) {
        // One name is in lower case, so the lookup by name has to ignore case too.
        EXPECT_EQ(modreg::GetProcAddress(a, c.name), c.entry) << c.name;
        EXPECT_EQ(modreg::GetProcAddress(a, c.ordinal), c.entry) << c.ordinal;
    }
    EXPECT_EQ(modreg::GetProcAddress(a, "LibMain"), nullptr);
    // The explicit type selects the lookup by ordinal. Number 6 has no entry, and the result must
    // be null.
    EXPECT_EQ(modreg::GetProcAddress(a, uint16_t{6}), nullptr);

    auto set = reinterpret_cast<PkoxStatus (*)(PkoxErrorTextCallback, uint16_t*)>(modreg::GetProcAddress(a, 8));
    uint16_t failing;
    ASSERT_EQ(set(firstRowOnly, &failing), 0);
    auto get = reinterpret_cast<PkoxStatus (*)(const uint8_t*, uint16_t, char*)>(modreg::GetProcAddress(a, "PKOGETERRORTEXTX"));
    char text[PKOX_ERROR_TEXT_SIZE];
    ASSERT_EQ(get(nullptr, 0, text), 0);
    EXPECT_STREQ(text, "Alles gut");
    // Two loads were made, so the first free only lowers the count and the instance stays 1. The
    // second free brings it to 0 and resets the texts.
    modreg::FreeLibrary(a);
    EXPECT_EQ(pkoxInstance(), 1);
    modreg::FreeLibrary(b);
    // The last free unloads: the next load finds the load values again.
    EXPECT_EQ(pkoxInstance(), 0);
    // The registry gave out the addresses of the linked functions, so this direct call sees the
    // module's data, unlike in the dlopen test.
    ASSERT_EQ(PKOGETERRORTEXTX(nullptr, 0, text), 0);
    EXPECT_STREQ(text, "No error");
}

}  // namespace
