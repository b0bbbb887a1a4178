// libFuzzer entry: one message file of the network root per call, in Bob's
// mailbox, read through the mail library as a client would: listed, its
// envelope, fields, parts and status read, then copied, duplicated,
// detached, moved and deleted. A file that does not decode is never
// rewritten by the service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pko.h"
#include "util_fuzz.h"

namespace {

const char kAnn[] = "Ann@Sales@Acme";
const char kBob[] = "Bob@Sales@Acme";
// Serves both as the file name under the mailbox's message directory and as the id passed to the
// calls, so the two cannot drift apart.
const char kId[] = "M00000000001";

// Turns each byte into two lower-case hexadecimal digits, so "bob" gives "626f62". The loop
// variable is unsigned because a negative char would be widened and print as more than the two
// digits the buffer has room for.
std::string hexOf(const std::string& text) {
    std::string out;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Both are set once by the initializer in ready() and only read after that.
std::string gRoot, gMessages;

// Builds the root on the first call only: the static's initializer runs once per process, and
// later calls just return its value. The root therefore outlives a single input, and the entry
// point has to clear the messages itself.
bool ready() {
    static const bool done = [] {
        gRoot = fuzz::hostPath("net");
        pko::resetProcessState();
        pko::setRootForTest(gRoot);
        // A fixed clock keeps times the same from run to run, so an input that fails can be
        // replayed.
        pko::setClockForTest([] { return uint32_t(800000000); });
        if (pko::adminCreateRoot(gRoot) != pko::kOk) std::abort();
        for (const char* u : {kAnn, kBob})
            if (pko::adminAddUser(u, "") != pko::kOk) std::abort();
        // Bob's mailbox comes with his first session.
        uint16_t rev = 0, s = 0;
        if (pko::PkoStartMailSession(kBob, "MAILSVC@Servers@Net", rev, s) != pko::kOk) std::abort();
        pko::PkoEndMailSession(s);
        // The name is spelled in lower case here because the directory is the hexadecimal of the
        // lower-case name; encoding kBob as it stands would give another path.
        gMessages = gRoot + "/mail/" + hexOf("bob@sales@acme") + "/m";
        std::filesystem::create_directories(gMessages);
        return true;
    }();
    return done;
}

// Results are ignored on purpose: a damaged message may make any of these reads fail, and the
// reads need only return. It runs on the input message and again on a detached one.
void readAll(uint16_t s, const char* folder, const std::string& id) {
    pko::ClassicEnvelope env{};
    pko::PkoGetMailEnvelope(s, kBob, folder, id, env);
    std::vector<pko::EnvelopeField> fields(3);
    fields[0].ident = "-0S000E";
    fields[1].ident = "+BS0204";
    fields[2].ident = "-6S0203";
    uint16_t word = 0;
    pko::PkoGetMailEnvelopeFields(s, kBob, folder, id, fields, 3, word);
    std::vector<pko::EnvelopeFieldEntry> all;
    uint16_t count = 0, total = 0;
    pko::PkoListMailEnvelopeFields(s, kBob, folder, id, all, 0, 50, count, total);
    static uint8_t buf[pko::kLargeChunk];
    for (uint16_t part = 0; part <= 11; ++part) {
        uint32_t size = 0;
        pko::PkoGetMailBodyPartSize(s, kBob, folder, id, part, size);
        uint16_t n = 0;
        pko::PkoGetMailBodyPart(s, kBob, folder, id, part, buf, 0, n);
        pko::PkoGetMailBodyPart2(s, kBob, folder, id, part, buf, 1, n);
    }
    uint16_t n = 64;
    pko::PkoGetMailMsgStatus(s, kBob, folder, id, buf, 0, n);
    std::string when;
    pko::PkoGetMailMsgTimeStr(s, kBob, id, when);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    // Only this message in the mailbox.
    for (const auto& e : std::filesystem::directory_iterator(gMessages)) std::filesystem::remove_all(e.path());
    const std::string path = gMessages + "/" + kId;
    // Built with an explicit length, so zero bytes in the input survive; kept for the comparison
    // further down.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzz::writeHost("net/mail/" + hexOf("bob@sales@acme") + "/m/" + kId, bytes);

    uint16_t rev = 0, s = 0;
    // Whatever the message holds, it must not keep Bob's session from opening.
    if (pko::PkoStartMailSession(kBob, "MAILSVC@Servers@Net", rev, s) != pko::kOk) std::abort();
    std::vector<pko::MsgListEntry> list;
    uint16_t count = 0, cont = 0;
    pko::PkoListMailMsgs(s, kBob, "General", list, 0, 25, count, cont, 1);
    std::vector<pko::FolderEntry> folders;
    uint16_t total = 0;
    pko::PkoListMailFolders(s, kBob, folders, 0, 20, count, total);
    uint16_t fresh = 0;
    pko::PkoCountNewMailMsgs(s, kBob, fresh);
    pko::MailboxStats stats;
    pko::PkoGetMailboxStats(s, kBob, "General", stats);
    std::vector<pko::ListColumn> columns(3);
    columns[0].ident = "+BS0204";
    columns[1].ident = "-8S0009";
    columns[1].maxLength = 20;
    columns[2].ident = "*8S0202";
    for (uint16_t listing : {uint16_t(pko::kListAllByDate), uint16_t(pko::kListUnread), uint16_t(pko::kListNew),
                             uint16_t(pko::kListLastPosition)}) {
        // Declared inside the loop so that each listing starts from position 0, not where the one
        // before stopped.
        uint32_t position = 0, all = 0;
        uint16_t returned = 0;
        std::vector<pko::ListResult> results;
        pko::PkoExtListMailMsgs(s, kBob, "General", "", columns, 0, 10, position, listing, returned, all, results);
    }
    readAll(s, "General", kId);

    // A message that does not decode (its reads give 3099) is left as it was.
    pko::ClassicEnvelope env{};
    // Only kDamaged counts as not decoding; any other error leaves this true and skips the rewrite
    // check below.
    const bool decodes = pko::PkoGetMailEnvelope(s, kBob, "General", kId, env) != pko::kDamaged;
    std::string copy, dup, detached, recovered;
    pko::PkoCopyMailMsg(s, kBob, "General", kId, "Wastebasket", copy);
    pko::PkoDuplicateMailMsg(s, kBob, "General", kId, dup);
    pko::PkoDetachMailUndeliv(s, kBob, "General", kId, detached);
    // Only a detach that gave back an id leaves something to read and recover.
    if (!detached.empty()) {
        readAll(s, "General", detached);
        pko::PkoRecoverMailUndeliv(s, kBob, "General", detached, recovered);
    }
    pko::PkoSendMailCertification(s, kBob, "General", kId, 0);
    // Has to come before the move, delete and shred, which may legitimately take the file away.
    if (!decodes && fuzz::readHost(path) != bytes) {
        std::fprintf(stderr, "a message file that does not decode was rewritten\n");
        std::abort();
    }
    pko::PkoMoveMailMsg(s, kBob, "General", kId, "Wastebasket");
    pko::PkoDeleteMailMsg(s, kBob, "Wastebasket", kId);
    pko::PkoShredMailMsg(s, kBob, "General", kId);
    pko::PkoEndMailSession(s);
    pko::resetProcessState();
    // ready() will not set the root again, so it is set here, after the reset, for the next input.
    pko::setRootForTest(gRoot);
    return 0;
}
