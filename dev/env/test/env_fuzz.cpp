// libFuzzer entry: the first byte picks the file, the rest is its text, on a
// scratch drive M holding a program directory and an MHS tree.
//   0  a configuration file (OMAIL.CFG keywords), read as the start-up reads
//      it and parsed in each pass
//   1  an "OMAIL.INI" file: its values, and the owner test of a mail directory
//   2  the MHS setup file: read and rewritten until the rewrite is stable
//   3  the MHS routing table
//   4  an MHS domain file
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "rscc.h"
#include "util_fuzz.h"

namespace {

// Runs each fuzz input through one of five readers and aborts when a rewrite is not stable or a
// file stays open, which libFuzzer records as a crash. The work comes in three layers: ready does
// what is needed once per process, start rebuilds the scratch tree and the environment state for
// each input, and LLVMFuzzerTestOneInput then writes the text as a file and calls the readers on
// it. Resources come from the parsed source files through loadResource, and other outside services
// are fixed answers from seams. Inputs therefore share the resources and the drive mapping, but
// not files or settings.
const RsccSource& sources() {
    static const RsccSource src = [] {
        RsccSource s;
        std::vector<std::string> errors;
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(OMAIL_SOURCE_DIR "/res"))
            if (e.path().extension() == ".rsrc") files.push_back(e.path().string());
        // A directory listing has no fixed order; sorting makes the parse order the same in each
        // run.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) rsccParseFile(f, s, errors);
        // Done after the last file, so that references between files can be resolved.
        rsccResolve(s, errors);
        return s;
    }();
    return src;
}

// Hands out a copy of the first resource with this type and number; out is left alone when there
// is none.
bool loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
    for (const auto& r : sources().resources)
        if (std::equal(r.type.begin(), r.type.end(), type) && r.id == id) {
            *out = r.data;
            return true;
        }
    return false;
}

// Fixed answers keep the result of an input independent of the machine's environment, network and
// module path, so that a crash can be replayed. Messages and log calls are swallowed.
EnvSeams seams() {
    EnvSeams s;
    s.loadResource = loadResource;
    s.showError = [](StatusCode, const char*) {};
    s.getEnv = [](const char*) -> const char* { return nullptr; };
    s.platformCode = [] { return 0; };
    s.netGetKinds = []() -> uint16_t { return 0; };
    s.moduleFileName = [](char* out, size_t size) {
        std::snprintf(out, size, "M:\\PROG\\RIZADAD.EXE");
        return true;
    };
    s.report = [](const char*, int, StatusCode, bool, const char*) {};
    s.logSetUserDir = [](const char*) {};
    s.logSetPath = [](const char*) {};
    s.logSetFlushEach = [](bool) {};
    return s;
}

bool ready() {
    // A local static runs its initialiser on the first call only, so the costly set-up is not
    // repeated for each input.
    static const bool done = [] {
        sources();
        fuzz::mapScratchDrive('M');
        if (filInit()) std::abort();
        return true;
    }();
    return done;
}

void start() {
    // Comes first, so that no file of the input before can influence this one.
    fuzz::clearScratch();
    for (const char* d : {"PROG", "MAIL/MHS/SYS", "USERS/ANN"})
        std::filesystem::create_directories(fuzz::hostPath(d));
    static const EnvSeams s = seams();
    // Must precede envInitProgramDir, which takes the module path from the seams and finds M:\PROG
    // there.
    envSetSeams(&s);
    envResetForTest();
    // PROG was just created, so a failure here is a broken set-up and not a finding about the
    // input.
    if (envInitProgramDir()) std::abort();
    envSetDirKind(kDirMailRoot, "M:\\MAIL", nullptr);
}

// Read and rewritten three times: a value cut to its field may lose
// trailing blanks on the first round, after that the rewrite is stable.
void setupFile() {
    const std::string host = fuzz::hostPath("MAIL/MHS/SYS/OMMHS.CFG");
    std::string written[3];
    // Starts as failure, so a round that is never reached is not taken for a successful write.
    StatusCode st[3] = {1, 1, 1};
    for (int round = 0; round < 3; ++round) {
        MhsConfig* c = envReadMhsConfig();
        if (!c) return;
        envCheckMhsConfig(c);
        st[round] = envWriteMhsConfig(c);
        envFreeMhsConfig(c);
        written[round] = fuzz::readHost(host);
        // Clears attributes left on the file, and below on its backup, so that a read-only one
        // cannot block the next round's rewrite.
        filSetAttr("M:\\MAIL\\MHS\\SYS\\OMMHS.CFG", 0);
        filSetAttr("M:\\MAIL\\MHS\\SYS\\OMMHS.BAK", 0);
    }
    // Only the second and third rewrites are compared, and only if both writes succeeded; a failed
    // write leaves nothing meaningful to compare.
    if (st[1] == 0 && st[2] == 0 && written[1] != written[2]) {
        std::fprintf(stderr, "the setup file written from its own rewrite differs:\n[%s]\n[%s]\n", written[1].c_str(),
                     written[2].c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    // An empty input has no mode byte, and size - 1 below would wrap round to a huge length.
    if (size == 0) return 0;
    // The remainder gives each byte value a mode: 7, for example, picks the setup file, mode 2.
    const uint8_t mode = data[0] % 5;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    start();
    switch (mode) {
        case 0: {
            fuzz::writeHost("PROG/OMAIL.CFG", text);
            EnvTextBlock block;
            if (envLoadTextFile("M:\\PROG\\OMAIL.CFG", &block) == 0) {
                // Ends at the first zero byte of the file, as the parser takes a C string.
                const std::string cfg = block.text();
                // The three passes run without a reset between them, so each meets the settings
                // left by the one before.
                envParseConfig(cfg.c_str(), true, false);
                envParseConfig(cfg.c_str(), false, true);
                envParseConfig(cfg.c_str(), false, false);
                // Goes through the numbers 0 to 79 whether or not they name a text setting, so the
                // lookup has to cope with the others.
                for (ConfigKeyword k = 0; k < 80; ++k) envSettingText(k);
                uint8_t page = 0, large = 0;
                envTdbCacheSlots(&page, &large);
                envResetSettings();
            }
            // Outside the condition, so the block is freed even when loading failed.
            envFreeTextFile(&block);
            break;
        }
        case 1: {
            fuzz::writeHost("USERS/ANN/OMAIL.INI", text);
            char out[64];
            for (const char* key : {"OWNER", "ACTIVE", "a", ""})
                envReadIniValue("M:\\USERS\\ANN\\OMAIL.INI", '=', key, out, sizeof out);
            // Two bytes leave room for one character and the terminator, which exercises the cut.
            envReadIniValue("M:\\USERS\\ANN\\OMAIL.INI", ',', "OWNER", out, 2);
            char path[128], name[13];
            // "Ann" derives to a name that fits USERS\ANN, so the search has to judge the owner
            // lines of the fuzzed file.
            envFindUserDir("M:\\USERS", "Ann", sizeof path, path, name);
            break;
        }
        case 2:
            fuzz::writeHost("MAIL/MHS/SYS/OMMHS.CFG", text);
            setupFile();
            break;
        case 3: {
            fuzz::writeHost("MAIL/MHS/SYS/ROUTING.TAB", text);
            MhsRouting r;
            // The same net in two spellings, an unknown one and an empty one, each paired with a
            // known, an unknown and an empty host.
            for (const char* net : {"net1", "NET1", "ZZZ", ""})
                for (const char* host : {"host1", "NONE", ""}) envReadMhsRouting(net, host, &r);
            break;
        }
        default: {
            fuzz::writeHost("MAIL/MHS/SYS/DOM1.MDF", text);
            std::vector<std::string> names;
            // First the one domain file by name, asked for in lower case, then the listing of the
            // domains in the directory.
            envReadMhsDomainList("dom1", &names);
            envListMhsDomains(&names);
            break;
        }
    }
    // Comes before the count, so that files closed by the shutdown are not reported as left open.
    envTerm();
    if (filOpenCount() != 0) {
        std::fprintf(stderr, "%d files left open\n", filOpenCount());
        std::abort();
    }
    return 0;
}
