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

// takeDosBuffer: the wiring takes the DOS transfer buffer for the network
// calls (the tools); the synchroniser takes it itself at the start of its run.
void wprogInstallCore(bool takeDosBuffer = true);
// After coreShutdown: gives back the DOS transfer buffer when the wiring
// took it. The seams stay filled.
void wprogReleaseCore();
