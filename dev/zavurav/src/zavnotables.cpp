// The program without built-in tables (the resource compiler was not part
// of this build).
#include "zavurav.h"

namespace {
const ZavuravBuiltinTable kNone[] = {{nullptr, nullptr, 0}};
}

const ZavuravBuiltinTable* zavuravBuiltinTables() { return kNone; }
