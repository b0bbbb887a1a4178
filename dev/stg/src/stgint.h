// Settings store: what its own files share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "omtypes.h"
#include "tdb.h"

bool stgNamedPutLayer(uint8_t layer, const std::string& name, const std::string& text);
void stgNamedDeleteSectionLayer(uint8_t layer, const std::string& section);
void stgSetDirty();
// The change message of a merge (sent, not posted) for a group and its items.
void stgNotifyGroup(uint16_t base, uint32_t mask);
// Replaces a layer's four lists (loaded from its file); ids must ascend.
StatusCode stgSetLayerContents(uint8_t layer, const std::vector<uint16_t>& ids, const std::vector<std::string>& values,
                               const std::vector<std::string>& keys, const std::vector<std::string>& keyValues);

// A layer's open tiny-database file and root table; closing the user
// layer's file remembers its time.
struct StgLayerFile {
  TdbFile file = nullptr;
  TdbTable table = nullptr;
  bool user = false;
  char path[260] = {};
  StgLayerFile() = default;
  StgLayerFile(const StgLayerFile&) = delete;
  StgLayerFile& operator=(const StgLayerFile&) = delete;
  ~StgLayerFile();
};
// Opens the layer's file (nothing to do when f is open): the user file's
// time check, creation when absent, the Retry/Cancel question while it is in
// use, the format mark.
StatusCode stgOpenLayerFile(uint8_t layer, bool write, const char* directory, StgLayerFile* f);
// First record of the profile in an open file (1320 absent; with add it is
// appended with four empty lists).
StatusCode stgFindProfile(StgLayerFile& f, const std::string& profile, bool add, uint32_t* first);
// Replaces one kind's pair of lists of a layer (1318 for unequal lengths).
StatusCode stgSetLayerNumbered(uint8_t layer, const std::vector<uint16_t>& ids, const std::vector<std::string>& values);
StatusCode stgSetLayerNamed(uint8_t layer, const std::vector<std::string>& keys,
                            const std::vector<std::string>& keyValues);
