// libFuzzer entry: any bytes as the delivery record a stopped call left in
// a fresh root (Ann, Bob and Carol). The next call must finish it or set
// it aside, never crash, and leave no record behind when it succeeds.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pko.h"
#include "util_fuzz.h"

namespace {

const char* const kUsers[] = {"Ann@Sales@Acme", "Bob@Sales@Acme", "Carol@Ops@Acme"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string root = fuzz::hostPath("net");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    pko::resetProcessState();
    pko::setRootForTest(root);
    pko::setClockForTest([] { return uint32_t(800000000); });
    if (pko::adminCreateRoot(root) != pko::kOk) std::abort();
    for (const char* u : kUsers)
        if (pko::adminAddUser(u, "") != pko::kOk) std::abort();
    fuzz::writeHost("net/delivery", data, size);

    uint16_t rev = 0, s = 0;
    if (pko::PkoStartMailSession(kUsers[1], "MAILSVC@Servers@Net", rev, s) == pko::kOk) {
        if (std::filesystem::exists(root + "/delivery")) {
            std::fprintf(stderr, "a call succeeded with the delivery record still there\n");
            std::abort();
        }
        std::vector<pko::MsgListEntry> list;
        uint16_t count = 0, cont = 0;
        pko::PkoListMailMsgs(s, kUsers[1], "General", list, 0, 25, count, cont, 1);
        pko::PkoEndMailSession(s);
    }
    pko::resetProcessState();
    return 0;
}
