// The two libraries' export tables, for the run-time binding that looks
// modules and functions up by name. A "missing" fault rule takes a name out.
#include "pkoint.h"

#include <cctype>

namespace pko {

namespace {

// Builds the list of functions a module offers, pairing each function's spelling with its ordinal
// and its address as an untyped pointer. exportTable picks one of two fixed lists by module name,
// then leaves out the entries that fault rules name, comparing in lower case. The lists are built
// afresh on each call, so the filtering touches no shared table. The cast to void* drops the
// signature, so a caller has to cast an entry back to the function's exact type before calling
// through it.
template <typename F>
void* addr(F* f) { return reinterpret_cast<void*>(f); }

// The lookup name and the address come from the same token, so they can't drift apart:
// PKO_EXPORT(PkoGetTime, 380) becomes {"PkoGetTime", 380, addr(&PkoGetTime)}. The name must stand
// for a single function, since addr can't deduce F from an overloaded one. Renaming a function
// also changes the name it is found under.
#define PKO_EXPORT(name, ordinal) {#name, ordinal, addr(&name)}

// Ordinals repeat in this list: 542 belongs to both PkoStartNcSession and PkoStartNcSessionX, and
// 200 to both PkoConvertText and PkoConvertText200. An ordinal alone therefore doesn't identify an
// entry here, but its name does. The entries with ordinal 0 all share that value.
std::vector<ExportEntry> apiExports() {
    return {
        PKO_EXPORT(PkoCloseSocket, 14),        PKO_EXPORT(PkoSetNcAssocRecord, 35),
        PKO_EXPORT(PkoGetRpcPort, 42),         PKO_EXPORT(PkoGetNcProfile, 43),
        PKO_EXPORT(PkoGetNcAssocRecord, 46),   PKO_EXPORT(PkoTestNcMembership, 47),
        PKO_EXPORT(PkoFormatNcGroup, 48),      PKO_EXPORT(PkoFormatNcName, 49),
        PKO_EXPORT(PkoSetNcProfile, 53),       PKO_EXPORT(PkoGetSvrRev, 58),
        PKO_EXPORT(PkoClientReady, 60),        PKO_EXPORT(PkoOpenNcdaSocket, 80),
        PKO_EXPORT(PkoStartNcdaSession, 81),   PKO_EXPORT(PkoGetNcdaNames, 82),
        PKO_EXPORT(PkoVerifyNcdaName, 85),     PKO_EXPORT(PkoEndNcdaSession, 88),
        PKO_EXPORT(PkoClientCleanup, 163),     PKO_EXPORT(PkoGetUserName, 180),
        PKO_EXPORT(PkoGetDriveZPort, 187),     PKO_EXPORT(PkoConvertText, 200),
        PKO_EXPORT(PkoNetConnectionBack, 301), PKO_EXPORT(PkoFindSvc, 302),
        // The extensions library's forms of the same two ordinals.
        PKO_EXPORT(PkoDefaultSvcAddress, 301), PKO_EXPORT(PkoGetDriveZAddress, 187), PKO_EXPORT(PkoFindSvcAddress, 302),
        PKO_EXPORT(PkoGetNcProfileEntry, 340), PKO_EXPORT(PkoGetSNcListMembers, 419),
        PKO_EXPORT(PkoEndNcSession, 513),      PKO_EXPORT(PkoStartNcSession, 542),
        PKO_EXPORT(PkoGetDriveService, 181),   PKO_EXPORT(PkoRemoveDriveMapping, 183),
        PKO_EXPORT(PkoGetClientIdentity, 184), PKO_EXPORT(PkoGetErrorTextTag, 188),
        PKO_EXPORT(PkoFindServerService, 407), PKO_EXPORT(PkoFindNamedService, 416),
        PKO_EXPORT(PkoTestSNcMembership, 429), PKO_EXPORT(PkoAddressIsEmpty, 503),
        PKO_EXPORT(PkoCopyAddress, 505),       PKO_EXPORT(PkoWhereServiceRuns, 524),
        PKO_EXPORT(PkoSetAddressParts, 534),   PKO_EXPORT(PkoEmptyAddress, 535),
        PKO_EXPORT(PkoReadNcdaAttr, 94),       PKO_EXPORT(PkoDeleteNcAttr, 557),
        PKO_EXPORT(PkoReadNcAttr, 558),        PKO_EXPORT(PkoGetNcAttrShape, 559),
        PKO_EXPORT(PkoWriteNcAttr, 561),       PKO_EXPORT(PkoCheckNcOrg, 50),
        PKO_EXPORT(PkoCheckNcName, 140),
        PKO_EXPORT(PkoOpenSocket, 10),         PKO_EXPORT(PkoReceiveMessage, 11),
        PKO_EXPORT(PkoSendMessage, 12),        PKO_EXPORT(PkoGetProfileItem, 193),
        PKO_EXPORT(PkoGetAccessRightsList, 547), PKO_EXPORT(PkoSetAccessRightsList, 548),
        // The extensions library's forms of the naming-session calls and the
        // four text conversions.
        PKO_EXPORT(PkoStartNcSessionX, 542),   PKO_EXPORT(PkoEndNcSessionX, 513),
        PKO_EXPORT(PkoFindServerServiceX, 407), PKO_EXPORT(PkoFindNamedServiceX, 416),
        PKO_EXPORT(PkoTestSNcMembershipX, 429), PKO_EXPORT(PkoWhereServiceRunsX, 524),
        PKO_EXPORT(PkoConvertText196, 196),    PKO_EXPORT(PkoConvertText198, 198),
        PKO_EXPORT(PkoConvertText199, 199),    PKO_EXPORT(PkoConvertText200, 200),
        // Looked up by name only.
        PKO_EXPORT(PkoConvLatin1ToAscii, 0),   PKO_EXPORT(PkoConvPcmToAscii, 0),
        PKO_EXPORT(PkoEasyFindSvc, 0),         PKO_EXPORT(PkoSetIntl, 0),
        PKO_EXPORT(PkoGetDriveMapping, 0),     PKO_EXPORT(PkoAddNcList, 0),
        PKO_EXPORT(PkoDeleteNcList, 0),        PKO_EXPORT(PkoAddNcMember, 0),
        PKO_EXPORT(PkoDeleteNcMember, 0),      PKO_EXPORT(PkoGetNcListMembers, 0),
        PKO_EXPORT(PkoAddSNcList, 0),          PKO_EXPORT(PkoDeleteSNcList, 0),
        PKO_EXPORT(PkoAddSNcMember, 0),        PKO_EXPORT(PkoDeleteSNcMember, 0),
    };
}

// These ordinals are numbered apart from those in apiExports: 10 is PkoStartMailSession here and
// PkoOpenSocket there, so an ordinal means something only together with its module. Within this
// list each ordinal occurs once.
std::vector<ExportEntry> mailExports() {
    return {
        PKO_EXPORT(PkoStartMailSession, 10),        PKO_EXPORT(PkoStartMailSession2, 11),
        PKO_EXPORT(PkoEndMailSession, 20),          PKO_EXPORT(PkoCreateMailFolder, 30),
        PKO_EXPORT(PkoDeleteMailFolder, 40),        PKO_EXPORT(PkoRenameMailFolder, 50),
        PKO_EXPORT(PkoListMailFolders, 60),         PKO_EXPORT(PkoSetMailFolderName, 62),
        PKO_EXPORT(PkoGetMailFolders, 61),
        PKO_EXPORT(PkoInitNewMailEnvelope, 70),     PKO_EXPORT(PkoInitImportMailEnvelope, 71),
        PKO_EXPORT(PkoDeleteMailMsg, 80),           PKO_EXPORT(PkoShredMailMsg, 85),
        PKO_EXPORT(PkoMoveMailMsg, 100),            PKO_EXPORT(PkoCopyMailMsg, 105),           PKO_EXPORT(PkoDuplicateMailMsg, 150),
        PKO_EXPORT(PkoSendMailMsg, 110),            PKO_EXPORT(PkoSendMailCertification, 115),
        PKO_EXPORT(PkoListMailMsgs, 120),           PKO_EXPORT(PkoCountNewMailMsgs, 130),
        PKO_EXPORT(PkoDetachMailUndeliv, 140),      PKO_EXPORT(PkoRecoverMailUndeliv, 141),
        PKO_EXPORT(PkoGetMailBodyPartSize, 160),    PKO_EXPORT(PkoGetMailBodyPart, 170),
        PKO_EXPORT(PkoGetMailBodyPart2, 171),       PKO_EXPORT(PkoStoreMailBodyPart, 180),
        PKO_EXPORT(PkoStoreMailBodyPart2, 181),     PKO_EXPORT(PkoGetMailBodyPartList, 200),
        PKO_EXPORT(PkoStoreMailBodyPartList, 210),  PKO_EXPORT(PkoGetMailMsgStatus, 225),
        PKO_EXPORT(PkoGetMailEnvelope, 230),        PKO_EXPORT(PkoGetMailEnvelopeFields, 231),
        PKO_EXPORT(PkoSetMailEnvelopeFields, 235),  PKO_EXPORT(PkoListMailEnvelopeFields, 236),
        PKO_EXPORT(PkoStoreMailEnvelope, 240),      PKO_EXPORT(PkoStoreNewMailEnvelope, 245),
        PKO_EXPORT(PkoReleaseMailEnvelope, 250),    PKO_EXPORT(PkoStoreMailRecipient, 260),
        PKO_EXPORT(PkoGetMailRecipient, 270),       PKO_EXPORT(PkoDeleteMailRecipient, 280),
        PKO_EXPORT(PkoGetUserMailInfo, 310),        PKO_EXPORT(PkoGetUserMailInfo2, 315),
        PKO_EXPORT(PkoGetMailboxStats, 360),        PKO_EXPORT(PkoGetTime, 380),
        PKO_EXPORT(PkoGetMailMsgTimeStr, 390),      PKO_EXPORT(PkoIsAnyMailChanges, 400),
        PKO_EXPORT(PkoChangeMailboxSession, 430),   PKO_EXPORT(PkoOpenMailQuery, 440),
        PKO_EXPORT(PkoExtListMailMsgs, 445),        PKO_EXPORT(PkoCloseMailQuery, 450),
        PKO_EXPORT(PkoShareMailSession, 480),       PKO_EXPORT(PkoSetShareMailboxAccess, 485),
        PKO_EXPORT(PkoGetShareMailboxAccess, 490),
    };
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and a plain char above 0x7F may be negative.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::vector<ExportEntry> exportTable(std::string_view module) {
    std::string m = lower(module);
    std::vector<ExportEntry> all;
    // The whole module name has to match once case is gone: "PKOMAIL.DLL" finds the mail list,
    // while "pkomail" without its extension, or a name with a path in front, gets an empty table.
    // That answer is given before the lock is tried.
    if (m == "pkoapi.dll") all = apiExports();
    else if (m == "pkomail.dll") all = mailExports();
    else return {};
    // The fault rules are read under the root's lock; without a root the
    // library exports everything.
    detail::RootLock lock;
    if (lock.status() != kOk) return all;
    // The module goes in already lowered, and each export name is lowered for the test below, so
    // an entry drops out only if the set holds its name in lower case.
    auto missing = detail::faultMissingExports(lock.root(), m);
    std::vector<ExportEntry> out;
    // Kept entries stay in list order, with their ordinals and addresses unchanged.
    for (auto& e : all)
        if (!missing.count(lower(e.name))) out.push_back(e);
    return out;
}

}  // namespace pko
