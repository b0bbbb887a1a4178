// The shared object's entry and exit: loading it runs LibMain, unloading
// it WEP.
#include "pkoapix.h"

namespace {

__attribute__((constructor)) void pkoxLoad() { LibMain(1, 0, 0, ""); }
__attribute__((destructor)) void pkoxUnload() { WEP(0); }

}  // namespace
