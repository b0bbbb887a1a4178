// Private to the international services: the loaded settings and helpers
// shared by the module's files.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "intl.h"

namespace intlint {

struct State {
  bool loaded = false;
  std::array<uint8_t, 1026> chars{};  // the "CHAR" table as stored
  std::vector<uint8_t> record[2];
  std::array<uint8_t, 29> specials{};
  std::array<uint8_t, 2> blank{{' ', 0}};
  std::array<uint8_t, 10> digits{{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}};
  std::array<uint8_t, 2> slot1542{};
  uint16_t language = 0;
  uint16_t userLanguage = 0;
  int16_t country = 1;
  uint8_t keptList = ',';
  uint8_t keptDecimal = '.';
  uint16_t storeCharSet = 0;
};
State& state();

// Maps of the character table (built-in ASCII tables before intlInit).
const uint8_t* caseMap();
const uint8_t* weights();
const uint8_t* classes();
const uint8_t* foldMap();

StatusCode loadResource(const char* type, int16_t id, std::vector<uint8_t>* out);
StatusCode loadMapped(const char* type, int16_t id, std::vector<uint8_t>* out, bool* wasMapped);

// Caches other files of the module drop at intlReset.
void resetTranslation();
void resetPatterns();

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace intlint
