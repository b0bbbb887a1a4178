// The infotype set as the rule database keeps it: the set named by the
// standard name of infotypes, one rule per infotype variant whose name is
// the registry line and whose items' data blocks form the definition.
#include <cstring>
#include <string>
#include <vector>

#include "itp.h"
#include "mem.h"
#include "rdb.h"

namespace {

std::string gSetName = "Infotypes";

// Runs with the database of the mode selected and puts the old selection
// back. Without that database (no public one yet) the current one is read.
struct Selected {
  RuleSelection saved;
  bool ok = false;
  explicit Selected(bool privateDb) {
    if (rdbCurrent() == 0 || rdbSaveSelection(&saved) != 0) return;
    ok = true;
    const uint16_t wanted = privateDb ? kRdbPrivate : kRdbPublic;
    if (rdbCurrent() != wanted) rdbSelect(wanted);
  }
  ~Selected() {
    if (ok) rdbRestoreSelection(&saved);
  }
};

StatusCode rdbFindInfotypeSet(bool privateDb, uint32_t* setId, uint16_t* ruleCount) {
  *setId = 0;
  *ruleCount = 0;
  Selected sel(privateDb);
  if (!sel.ok) return kItpNotFound;
  PStrByte name[256] = {};
  const size_t n = gSetName.size() > 255 ? 255 : gSetName.size();
  name[0] = PStrByte(n);
  std::memcpy(name + 1, gSetName.data(), n);
  RuleIndexEntry e;
  if (rdbFindSet(name, &e) != 0) return kItpNotFound;  // a missing set counts as no rules
  uint16_t count = 0;
  if (rdbCountEntries(e.tableId, &count) != 0) return kItpNotFound;
  *setId = e.tableId;
  *ruleCount = count;
  return 0;
}

bool gPrivateOps = false;

StatusCode rdbInfotypeRule(uint32_t setId, uint16_t index, std::string* name, uint32_t* ruleId) {
  Selected sel(gPrivateOps);
  RuleIndexEntry e;
  if (StatusCode st = rdbGetRuleEntryAt(setId, index, &e)) return st;
  name->assign(reinterpret_cast<const char*>(e.name + 1), e.name[0]);
  *ruleId = e.tableId;
  return 0;
}

StatusCode rdbInfotypeDefinition(uint32_t ruleId, std::vector<uint8_t>* bytes) {
  bytes->clear();
  Selected sel(gPrivateOps);
  uint16_t items = 0;
  if (StatusCode st = rdbCountEntries(ruleId, &items)) return st;
  for (uint16_t i = 0; i < items; ++i) {
    RuleItem item;
    if (StatusCode st = rdbGetItemAt(ruleId, i, &item)) return st;
    if (item.data) {
      const int32_t size = memGetHandleSizeLong(item.data);
      const uint8_t* p = memLockHandle(item.data);
      if (p && size > 0) bytes->insert(bytes->end(), p, p + size);
      memUnlockHandle(item.data);
    }
    rdbFreeItem(&item);
  }
  return 0;
}

StatusCode findSetTracked(bool privateDb, uint32_t* setId, uint16_t* ruleCount) {
  gPrivateOps = privateDb;
  return rdbFindInfotypeSet(privateDb, setId, ruleCount);
}

const ItpRuleOps kRdbOps{findSetTracked, rdbInfotypeRule, rdbInfotypeDefinition};

}  // namespace

const ItpRuleOps* itpRdbRuleOps() { return &kRdbOps; }
void itpSetInfotypeSetName(const std::string& name) { gSetName = name.empty() ? "Infotypes" : name; }
