// Message encryption in the file store.
#include "msfint.h"

void msfFillCryptOps(StoreOps*) {}
