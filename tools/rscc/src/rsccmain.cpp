// The resource compiler's program entry.
#include "rscc.h"

int main(int argc, char** argv) { return rsccMain(argc, argv); }
