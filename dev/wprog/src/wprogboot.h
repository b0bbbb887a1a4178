// RIZADAD's bring-up wiring: the one place where the core modules are
// connected to each other and to the core start-up's steps.
//
// wprogInstallCore fills coreHooks() with the modules linked into the
// program and fills each module's seams with the modules above or beside
// it. Call it once, before coreStartup; calling it again installs the same
// entries (the network client is registered only once per process).
// It also names the program for the log and sends the notices of message
// boxes answered without the user to the log. The console entry
// (CoreHooks::console) is left as it is.
#pragma once

void wprogInstallCore();
// After coreShutdown: gives back the DOS transfer buffer that the network
// calls used. The seams stay filled.
void wprogReleaseCore();
