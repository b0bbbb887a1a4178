// Core start-up and shut-down.
//
// coreStartup brings the core services up in a fixed order and counts the
// levels it reached; on the first failure it prints the step's text with
// the status, takes down exactly the levels reached, in reverse order, and
// returns the status. coreShutdown takes down the levels that were reached,
// printing each failure and going on.
//
// The steps of modules that are linked in later are hooks in CoreHooks: each
// module (or the program) fills its entries at start-up. An empty entry
// succeeds and does nothing; the memory manager's entries default to the
// memory manager itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omtypes.h"

// Levels: 0 down, 1..12 up, 13 up and logged in.
inline constexpr int16_t kCoreLevelUp = 12;
inline constexpr int16_t kCoreLevelLoggedIn = 13;

// userName: NUL-terminated buffer of capacity bytes, or null. After a log-in
// it holds the name that was used (left as it was when that does not fit).
// secure goes to the secure-mailbox step; login asks for the log-in step.
StatusCode coreStartup(char* userName, size_t capacity, bool secure, bool login);
void coreShutdown();
// Prints "Error <status>: <message text> <detail>" to the console; returns
// the status unchanged. The detail format is a literal of our code.
StatusCode corePrintError(StatusCode status, const char* format, ...) OM_PRINTF(2, 3);
int16_t coreStartupLevel();

struct CoreHooks {
  // Start-up steps, in their order.
  void (*netDetect)();
  StatusCode (*memInit)();
  StatusCode (*envInitProgramDir)();
  const char* (*programDir)();  // ends in a backslash; "" when unknown
  StatusCode (*filInit)();
  StatusCode (*rscInit)();
  StatusCode (*rscOpenFile)(const char* path, int16_t* fileNumber);
  StatusCode (*intlInit)();
  StatusCode (*mtlInit)();
  StatusCode (*envInit)(const PStrByte* userName, uint16_t flags);
  StatusCode (*envReadConfigFiles)();
  StatusCode (*filSecInit)(bool secure);
  StatusCode (*tdbInit)();
  StatusCode (*lstInit)();
  StatusCode (*nmtInit)(uint16_t loadPredefined);
  StatusCode (*tmInit)();
  StatusCode (*tmLoadDstFile)();
  const char* (*ruleDatabasePath)();  // product path 4
  bool (*filExists)(const char* path);
  StatusCode (*rdbCreate)();
  StatusCode (*rdbOpen)();
  StatusCode (*evtInit)();
  StatusCode (*attrInit)(uint16_t flag);
  StatusCode (*attrBuildTable)();
  StatusCode (*dirInit)();
  StatusCode (*itpInit)();
  StatusCode (*rulInit)();
  // Log-in.
  bool (*configUserName)(PStrByte* name);  // configured name (keyword 17); false when none
  void (*setConfigUserName)(const PStrByte* name);
  StatusCode (*mtlLogin)(PStrByte* name, uint16_t a, uint16_t b, uint16_t flags);
  bool (*mtlIsMessageError)(StatusCode status);
  // Take-downs, by level.
  StatusCode (*mtlLogout)();                           // 13
  StatusCode (*rulShutdown)();                         // 12
  StatusCode (*itpTerm)();                             // 11
  StatusCode (*dirTerm)();                             // 10
  StatusCode (*attrTerm)();                            // 9
  StatusCode (*evtTerm)();                             // 8
  StatusCode (*rdbClose)();                            // 7
  StatusCode (*nmtTerm)();                             // 6
  StatusCode (*lstTerm)();                             // 5
  StatusCode (*tdbTerm)();                             // 4
  StatusCode (*mtlTerm)();                             // 3
  StatusCode (*rscCloseFile)(int16_t fileNumber);      // 2
  StatusCode (*memShutdown)();                         // 1
  // Used by the synchroniser's own bring-up, which switches the store-dependent
  // services between two stores: the environment, secure-mailbox support and
  // international settings going down, and the message store layer.
  StatusCode (*envTerm)();
  StatusCode (*filSecTerm)();
  StatusCode (*intlReset)();
  StatusCode (*msInit)(uint16_t word1, uint16_t word2);
  StatusCode (*msTerm)();
  // Text of a user message (status 1024 and up); false when it has none.
  bool (*messageText)(StatusCode status, char* out, size_t capacity);
  // What the module of a failed start-up step told about the failure for
  // the user (the file and keyword of a bad value, the path of a missing
  // directory); false when nothing. Printed under the failure's text.
  bool (*failureDetail)(StatusCode status, char* out, size_t capacity);
  // Where console output goes (default: standard output).
  void (*console)(const char* text, size_t length);
  // Receives each printed failure whole, as the console showed it, so that
  // the log holds what the user saw (default: nowhere).
  void (*logText)(const char* text);
};

CoreHooks& coreHooks();
// Empties every entry (the memory manager's come back to their defaults).
void coreResetHooks();
