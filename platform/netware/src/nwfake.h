// The NetWare client: absent unless a test enables the fake.
//
// Without the fake the machine has no NetWare shell: INT 21h leaves the
// shell's functions' registers as they were (see realmode.h), so callers
// see no shell. fakeEnable hooks INT 21h with a shell that is attached to
// up to eight servers (connection ids 1-8), each with a bindery of objects
// and properties, files with their NetWare information and directory
// handles, and drive mappings. Its shell tables lie in DOS memory.
//
// The fake reads every request exactly as the shell's interface lays it
// out (length word low byte first, numbers inside high byte first) and
// refuses a packet whose length does not match its fields with completion
// code FFh; every E2h/E3h request and every logical-record name it receives
// is kept, so tests compare them byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nw {

struct FakeObject {
    std::string name;  // upper case, at most 47 characters
    uint16_t type = 1; // 1 user, 4 file server
    uint32_t id = 0;
    std::map<std::string, std::vector<uint8_t>> properties;  // segment 1 values (at most 128 bytes)
};

struct FakeFile {
    std::string path;  // as the server sees it: "VOL:DIR\\FILE", upper case
    uint8_t attributes = 0;
    uint8_t extAttributes = 0;
    uint32_t size = 0;
    std::array<uint8_t, 2> creationDate{};
    std::array<uint8_t, 2> lastAccessDate{};
    std::array<uint8_t, 4> lastUpdate{};
    std::array<uint8_t, 4> lastArchive{};
    uint32_t ownerId = 0;
};

struct FakeServer {
    std::string name;  // upper case
    uint8_t version = 3;
    uint8_t subversion = 12;
    uint16_t maxConnections = 250;
    uint16_t connectionsInUse = 1;
    uint16_t maxVolumes = 8;
    uint8_t revision = 0;
    uint8_t sftLevel = 2;
    uint8_t ttsLevel = 1;
    uint16_t peakConnections = 1;
    std::array<uint8_t, 12> address{};          // network 4, node 6, socket 2
    std::vector<FakeObject> objects;
    std::vector<FakeFile> files;
    std::map<uint8_t, std::string> dirHandles;   // handle -> "VOL:DIR"
    std::map<uint32_t, uint32_t> connections;    // connection number -> object id
    std::array<uint8_t, 7> loginTime{};
    bool failServerInfo = false;                 // subfunction 17 answers FFh
};

struct FakeDrive {
    uint8_t flags = 0;       // 1 permanent, 2 temporary, 80h local
    uint8_t connection = 0;  // 1-8
    uint8_t dirHandle = 0;
};

struct Fake {
    std::vector<FakeServer> servers;   // connection id = index + 1
    std::array<FakeDrive, 26> drives{};
    uint8_t stationConnection = 1;     // the station's connection number (DCh)
    uint8_t lockMode = 0;              // 0 compatibility, 1 extended
    bool extendedLocks = true;         // the shell accepts extended lock mode
    uint8_t preferred = 0;
    uint8_t primary = 1;
    std::set<std::string> heldElsewhere;  // record names another station has locked

    // What the fake saw.
    std::vector<std::vector<uint8_t>> requests;   // E2h/E3h requests, with their length word
    std::vector<uint16_t> replyRooms;             // the reply room each request came with
    std::vector<std::string> logged;              // logical records in the station's log
    std::vector<std::string> locked;              // records locked now
    std::vector<uint8_t> preferredHistory;        // every preferred connection set
    std::vector<uint8_t> tablesAsked;             // EFh table numbers asked
};

// Enables the shell with this configuration (replacing an earlier one).
// Needs DOS memory for the shell tables: false when there is none.
bool fakeEnable(const Fake& config);
void fakeDisable();
bool fakeEnabled();
// The live state: tests change servers and read what was seen.
Fake& fakeState();
// Writes the drive and connection tables again after the state was changed.
void fakeRefreshTables();

}  // namespace nw

#include "nwlib.h"
