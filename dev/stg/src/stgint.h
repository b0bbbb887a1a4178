// Settings store: what its own files share.
#pragma once

#include <cstdint>
#include <string>

bool stgNamedPutLayer(uint8_t layer, const std::string& name, const std::string& text);
void stgNamedDeleteSectionLayer(uint8_t layer, const std::string& section);
void stgSetDirty();
// The change message of a merge (sent, not posted) for a group and its items.
void stgNotifyGroup(uint16_t base, uint32_t mask);
#include <vector>
#include "omtypes.h"
// Replaces a layer's four lists (loaded from its file); ids must ascend.
StatusCode stgSetLayerContents(uint8_t layer, const std::vector<uint16_t>& ids, const std::vector<std::string>& values,
                               const std::vector<std::string>& keys, const std::vector<std::string>& keyValues);
