// The resource compiler: reads the res/*.rsrc text sources (syntax in
// res/README.md) and writes the product resource file and the program's
// named text tables.
//
// Product resource file, all integers big-endian:
//
//   offset  width  field
//   0       4      "RSRC"
//   4       u16    version 3
//   6       8      zero (the reader keeps its file number and chain link here)
//   14      u32    map size M: bytes 0..M-1 are the map
//   18      u32    end of the data area, counted from M
//   22      u32    size of the preload area (data offset 0 onward)
//   26      20     zero
//   46      u16    number of types minus 1
//   48      8 each type entries sorted by the type bytes read as a
//                  little-endian u32: type, u16 items minus 1,
//                  u16 offset of the item list counted from offset 46
//   ...     10 each item entries sorted by signed id within a type:
//                  i16 id, u8 flags, u24 data offset (from M), u32 zero
//   M ...          preload items' data in map order, then the other items'
//                  data in map order; each padded to an even length
//
// Item flags: bit 2 preload, bit 7 odd length (one pad byte follows).
//
// Named text table, little-endian: u16 count, count u32 lengths (each text's
// length with its NUL), then the NUL-terminated texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RsccPlace {
  std::string file;
  int line = 0;
};

// One entry of a shared list, by its number (from 1).
struct RsccEntry {
  size_t number = 0;
  std::string text;     // "STR#", "CST#"
  uint32_t value = 0;   // "NUM#"
  RsccPlace place;
};

struct RsccResource {
  std::array<uint8_t, 4> type{};
  int16_t id = 0;
  bool preload = false;
  uint8_t flags = 0;  // bits 0-6 as written in the source
  std::vector<uint8_t> data;
  RsccPlace place;
  // A shared list: its entries may come from several fragments and are
  // merged by number (rsccResolve), so modules can share one list.
  bool shared = false;
  std::vector<RsccEntry> entries;
};

struct RsccMessage {
  uint16_t code = 0;
  std::string text;
  RsccPlace place;
};

struct RsccTable {
  std::string name;
  std::vector<std::string> texts;
  RsccPlace place;
};

struct RsccSource {
  std::vector<RsccResource> resources;
  std::vector<RsccMessage> messages;
  std::vector<RsccTable> tables;
};

inline constexpr uint32_t kRsccMaxMap = 32760;
inline constexpr uint32_t kRsccMaxPreload = 32760;
inline constexpr uint16_t kRsccFirstMessageList = 512;

// Parses one fragment into `into`. Errors are "file:line: text" lines.
bool rsccParse(const std::string& text, const std::string& fileName, RsccSource& into,
               std::vector<std::string>& errors);

// Reads and parses one fragment file.
bool rsccParseFile(const std::string& path, RsccSource& into, std::vector<std::string>& errors);

// Merges the shared lists, turns the messages into their "STR#" lists and
// checks every list entry, resource
// (type and id), message code and table name for a second definition.
bool rsccResolve(RsccSource& source, std::vector<std::string>& errors);

// Lays out the resource file. Call after rsccResolve.
bool rsccBuildResourceFile(const RsccSource& source, std::vector<uint8_t>& out,
                           std::vector<std::string>& errors);

// The stored bytes of one named text table.
std::vector<uint8_t> rsccBuildTable(const RsccTable& table);

// A C++ source that holds every table's stored bytes under its name, as the
// program's own built-in resources (read by the text-table loader).
std::string rsccTablesSource(const RsccSource& source);

// Runs the command line: rscc [-o FILE.RSC]... [--tables-cpp FILE.cpp]
// [--tables-bin DIR] FRAGMENT.rsrc...  Returns the process exit status.
int rsccMain(int argc, char** argv);
