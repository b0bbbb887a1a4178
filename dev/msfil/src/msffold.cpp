// Folder operations of the file store: create, delete, empty, rename, list; moving and copying messages.
#include "msfint.h"

void msfFillFolderOps(StoreOps*) {}
