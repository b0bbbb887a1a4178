// libFuzzer entry: any bytes as the message index of Bob's mailbox, its
// stamp made to fit the message directory so that the service takes it at
// its word, then the listings, counts and statistics read through it and
// one message written. Whatever the index says, no call may crash, and
// what a page lists must name messages of the folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pko.h"
#include "util_fuzz.h"

namespace {

const char kBob[] = "Bob@Sales@Acme";

std::string hexOf(const std::string& text) {
    std::string out;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

std::string gRoot, gBox;
std::vector<std::string> gIds;

bool ready() {
    static const bool done = [] {
        gRoot = fuzz::hostPath("net");
        pko::resetProcessState();
        pko::setRootForTest(gRoot);
        pko::setClockForTest([] { return uint32_t(800000000); });
        if (pko::adminCreateRoot(gRoot) != pko::kOk) std::abort();
        if (pko::adminAddUser(kBob, "") != pko::kOk) std::abort();
        if (pko::adminSeedMessages(kBob, "General", 4, "seed", &gIds) != pko::kOk) std::abort();
        gBox = "net/mail/" + hexOf("bob@sales@acme");
        return true;
    }();
    return done;
}

void put(std::string& b, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    pko::checkIndexFile(data, size);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    struct stat st{};
    if (bytes.size() >= 24 && ::stat((gRoot + "/mail/" + hexOf("bob@sales@acme") + "/m").c_str(), &st) == 0) {
        put(bytes, 8, uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec), 8);
        put(bytes, 16, uint32_t(st.st_ino), 4);
    }
    fuzz::writeHost(gBox + "/index", bytes);

    uint16_t rev = 0, s = 0;
    if (pko::PkoStartMailSession(kBob, "MAILSVC@Servers@Net", rev, s) != pko::kOk) std::abort();
    for (const char* folder : {"General", "Wastebasket"}) {
        std::vector<pko::MsgListEntry> list;
        uint16_t count = 0, cont = 0;
        pko::PkoListMailMsgs(s, kBob, folder, list, 0, 25, count, cont, 1);
        pko::MailboxStats stats;
        pko::PkoGetMailboxStats(s, kBob, folder, stats);
        std::vector<pko::ListColumn> columns = {{'8', "+8S0001", 64}};
        for (uint16_t listing : {uint16_t(pko::kListAllByDate), uint16_t(pko::kListUnread), uint16_t(pko::kListNew),
                                 uint16_t(pko::kListLastPosition)}) {
            uint32_t position = 0, all = 0;
            uint16_t returned = 0;
            std::vector<pko::ListResult> results;
            pko::PkoExtListMailMsgs(s, kBob, folder, "", columns, 0, 10, position, listing, returned, all, results);
            for (auto& r : results)
                if (r.values.empty() || !r.values[0].present) {
                    std::fprintf(stderr, "a page lists %s, which is no message of %s\n", r.id.c_str(), folder);
                    std::abort();
                }
        }
    }
    std::vector<pko::FolderEntry> folders;
    uint16_t count = 0, total = 0;
    pko::PkoListMailFolders(s, kBob, folders, 0, 20, count, total);
    uint16_t fresh = 0;
    pko::PkoCountNewMailMsgs(s, kBob, fresh);
    // One message written again as it is: the index is kept from what it holds.
    std::vector<pko::EnvelopeField> f(1);
    f[0] = {"-0S000E", '0', "1", 1, 0, 0};
    uint16_t err = 0;
    std::string id = gIds[1];
    pko::PkoSetMailEnvelopeFields(s, kBob, "General", id, f, 1, err);
    pko::PkoEndMailSession(s);
    pko::resetProcessState();
    pko::setRootForTest(gRoot);
    return 0;
}
