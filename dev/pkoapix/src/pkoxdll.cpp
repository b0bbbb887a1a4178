// The shared object's entry and exit: loading it runs LibMain, unloading
// it WEP.
#include "nwfake.h"
#include "pkoapix.h"

namespace {

// For demonstrations the NetWare client's model is switched on from the
// description $OMAIL_NETWARE names, before anything binds to it.
__attribute__((constructor)) void pkoxLoad() {
    nw::libEnableFromEnvironment();
    LibMain(1, 0, 0, "");
}
__attribute__((destructor)) void pkoxUnload() { WEP(0); }

}  // namespace
