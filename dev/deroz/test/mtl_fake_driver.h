// A scripted transport driver for tests that send through DEROZ: every
// step of the send pipeline is recorded by name and fails when the script
// says so; the send step notes what it saw of the message and its pending
// copy. Shared by DEROZ's send tests and the synchroniser's Outbox tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "deroz.h"

namespace mtltest {

inline constexpr uint32_t kScriptedNetTime = 600000000;

struct MtlScript {
  std::vector<std::string> calls;
  std::map<std::string, StatusCode> faults;  // by step name
  bool sendNow = true;                        // prepare's send flag
  bool packs = false;                         // transport mode offered
  uint8_t mode = 1, force = 1, infotype = 0;
  bool resolveChanges = false;
  void (*onSend)() = nullptr;  // called at the send step, before it answers
  StatusCode netTime = 0;
  int sends = 0;
  uint8_t flags[3] = {};
  // What the driver saw of the message and its pending copy at the send.
  bool keySeen = false, pendingKeySeen = false, pendingSeen = false;
  std::string subjectSent;
  std::vector<std::string> subjectsSent;
  StatusCode step(const char* name);
};
extern MtlScript gScript;

// The send entry points, and a transport driver whose network is there,
// whose time is kScriptedNetTime (failing with gScript.netTime) and whose
// user is "NET USER".
extern const MtlSendDriver kScriptedSendDriver;
const TransportDriver* scriptedDriver();

}  // namespace mtltest
