// Private to the text-table facility.
#pragma once

#include <memory>
#include <string>
#include <vector>

// One loaded table: the stored bytes, kept whole, and the text pointers
// into them.
struct ZavLoadedTable {
  std::vector<uint8_t> block;
  std::vector<const char*> texts;
};

bool zavNameEquals(const char* a, const char* b);
// Keeps the table for the rest of the run; returns its text pointers.
const char* const* zavKeep(std::unique_ptr<ZavLoadedTable> table, uint16_t* count);
void zavReport(const std::string& text);
