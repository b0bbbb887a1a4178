// Private to the MHS exchange and its tests: the MHS installation as the
// exchange sees it, and how its programs are started. Both come from the
// environment and the launcher unless a test sets its own.
#pragma once

#include <cstdint>
#include <string>

#include "rule.h"

struct RulMhsInstallation {
  bool remote = false;       // product file 54 exists
  bool gateway = false;      // product file 64 exists
  bool networkUser = false;  // VUREDIRO begins with Y
  bool hostP = false;        // the configuration's mode is "P"
  bool mailbox = false;      // <MHS directory>\mail\users\<user> exists
  std::string application;   // configured application name
  std::string user;          // MHS user name
  std::string mhsDir;        // the MHS directory (holds "\MHS")
  std::string base;          // drive and directory above MHS\EXE and MHS\MAIL\PUBLIC, ending in "\"
  int16_t wait = -1;         // the default wait value
  std::string mailDir;       // the user's mail directory, ending in "\"
  std::string marker;        // product file 63
  std::string gatewayProgram;  // product file 64
};

struct RulMhsSeams {
  // The installation (default: the environment's start-up findings).
  void (*installation)(RulMhsInstallation* out) = nullptr;
  // Starts a DOS program by its command line (full path first), waiting or
  // not, shown or not; the exit code of a program waited for (default: the
  // launcher, no keystrokes, no confirmation).
  StatusCode (*launch)(const char* command, bool wait, bool show, uint8_t* exitCode) = nullptr;
};
void rulSetMhsSeams(const RulMhsSeams* seams);  // null: the defaults
