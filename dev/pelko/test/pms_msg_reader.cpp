// pmsmsgread: a second process on the same network root that reads one
// message of the network store through the message store layer and prints
// every attribute it holds, one line each: NAME, a tab, "TYPE VALUEHEX".
//
// Usage: pmsmsgread PROGRAMDIR LOGFILE ID [EXTENDED]
// with $PELKO_ROOT the network root (the workstation's user logged in) and
// $OMAIL_DRIVES mapping T: to the drive whose T:\USER holds the user's mail
// directory. EXTENDED 1 keeps the network store's extended mode on whatever
// the session's revision gives (as the writing test did). Exit 0 when the
// message was read, 1 otherwise, with the failing step on stderr.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "attr.h"
#include "deroz.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "modreg.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pelko.h"
#include "pelkoint.h"
#include "pko.h"
#include "pms_msg_e2e.h"
#include "pmsint.h"
#include "rsc.h"
#include "rsc_host_files.h"
#include "tm.h"
#include "val.h"

namespace {

StatusCode registryLookup(const PStrByte* name, uint16_t* attr) {
  NameId id = 0;
  StatusCode st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
  *attr = uint16_t(id);
  return st;
}
StatusCode registryProperty(uint16_t attr, uint16_t property, uint8_t* out) {
  return attrGetProperty(attr, property, out);
}
StatusCode registryName(uint16_t attr, PStrByte out[256], uint16_t* kind) {
  NameKind k = 0;
  StatusCode st = nmtGetName(attr, out, &k);
  *kind = k;
  return st;
}
StatusCode registryType(uint16_t attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
const MtlAttrDefOps kRegistryAttrDefs = {registryLookup, registryProperty, registryName, registryType};

int fail(const char* step, int status) {
  std::fprintf(stderr, "pmsmsgread: %s: %d\n", step, status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pmsmsgread PROGRAMDIR LOGFILE ID [EXTENDED]\n");
    return 2;
  }
  const std::string programDir = argv[1], idText = argv[3];
  const bool extended = argc > 4 && std::string(argv[4]) == "1";
  if (StatusCode st = logSetPath(argv[2])) return fail("log", st);
  if (StatusCode st = memInit()) return fail("memory", st);
  rscSetFileOps(rsctest::hostFileOps());
  rscInit();
  int16_t rsc = -1;
  if (StatusCode st = rscOpenFile((programDir + "/OMAILUTL.RSC").c_str(), &rsc)) return fail("resources", st);
  intlSetResourceOps(nullptr);
  if (StatusCode st = intlInit()) return fail("intl", st);
  tmInit();
  modreg::clearRegistry();
  modreg::installNetworkClient();
  envSetNetStoreMode(false);
  envSetLineWidth(80);
  if (StatusCode st = filInit()) return fail("files", st);
  if (StatusCode st = envSetDirKind(kDirUser, "T:\\USER", nullptr)) return fail("mail directory", st);
  if (StatusCode st = mtd_mta_setup()) return fail("driver", st);
  const PStrByte ann[4] = {3, 'A', 'n', 'n'};
  if (StatusCode st = pkoMtaInit(ann, 0, 0, 0, 0, 0)) return fail("log-in", st);
  if (extended) pkoState().extended = true;
  if (StatusCode st = valInit()) return fail("values", st);
  if (StatusCode st = nmtInit(1)) return fail("name table", st);
  if (StatusCode st = attrInit(0)) return fail("attributes", st);
  std::map<std::string, uint16_t> ids;
  if (StatusCode st = pmse2e::defineSiteAttrs(&ids)) return fail("site attributes", st);
  mtlUseStoreMessages();
  mtlSetAttrDefOps(&kRegistryAttrDefs);
  mtlSetAttrOps(&pmse2e::kPackRules);
  fstrSetBodyPartOps(pmsBodyPartOps());
  const PkoSessionState& s = pkoState();
  if (StatusCode st = pmsFolderDbOpen(s.session, s.mailbox, s.savedLogin)) return fail("folders database", st);
  if (StatusCode st = msjRegisterStore(kStoreNetwork, pelkoint::networkStoreOps())) return fail("store", st);
  msjSetKindSource([](uint16_t* kind) -> StatusCode {
    *kind = kStoreNetwork;
    return 0;
  });
  // Below extended mode the store does not start (1394); its message
  // operations are reached all the same.
  const StatusCode init = msjInit(0, 0);
  if (init && !(init == kPmsNotExtended && !s.extended)) return fail("store start", init);
  if (StatusCode st = fdrTableCreate()) return fail("folder table", st);
  if (StatusCode st = msgTableCreate()) return fail("message table", st);

  MsgId id;
  if (StatusCode st = pmsTextToMsgId(idText.c_str(), &id)) return fail("id", st);
  MsgHandle msg = nullptr;
  if (StatusCode st = msgGetHandle(&msg, id, FolderRef{1, kPmsStoreKind})) return fail("open", st);
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msg)) return fail("read", st);
  AttrNumber attr = 0;
  while (msgFieldListNext(&it, &attr) == 0) {
  }
  for (const auto& [name, line] : pmse2e::dump(msg)) std::printf("%s\t%s\n", name.c_str(), line.c_str());
  std::printf("flags\t%d\n", int(msg->flags & (kMsgChanged | kMsgNew | kMsgAllLoaded)));
  std::printf("slots\t%d scratch %d\n", pmsBodySlotsInUse(), int(pmsScratchInUse()));
  if (StatusCode st = msgRelease(msg, nullptr)) return fail("release", st);
  msgTerm();
  fdrTerm();
  pmsFolderDbClose();
  logClose();
  return 0;
}
