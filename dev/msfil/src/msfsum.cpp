// Summaries and message orders of the file store.
#include "msfint.h"

void msfFillSummaryOps(StoreOps*) {}
