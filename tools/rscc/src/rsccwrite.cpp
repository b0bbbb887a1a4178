// Writing the resource file and the named text tables (layouts in rscc.h).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "rscc.h"

namespace {

// The type in double quotes, for error lines. A byte outside 0x20 to 0x7E is written as \xHH, so
// 'A', 'B', 'C', 0 comes out as "ABC\x00".
std::string typeText(const std::array<uint8_t, 4>& t) {
  std::string s = "\"";
  for (uint8_t b : t) {
    if (b >= 0x20 && b < 0x7F) {
      s.push_back(static_cast<char>(b));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      s += buf;
    }
  }
  return s + "\"";
}

std::string where(const RsccPlace& p) { return p.file + ":" + std::to_string(p.line); }

// Type order of the map: the four type bytes read as a little-endian u32.
uint32_t typeKey(const std::array<uint8_t, 4>& t) {
  // Each byte is widened before its shift, since a uint8_t is promoted to a signed int and a high
  // t[3] would not fit there. The last byte weighs most: "STR#" gives 0x23525453 and "HEXA"
  // 0x41584548, so "STR#" sorts first.
  return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
         static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
}

// Overwrites bytes that must already exist up to at + width, most significant first. Bits above
// the width are dropped; 0x0102 with width 2 becomes 01 02.
void putBE(std::vector<uint8_t>& d, size_t at, uint32_t v, int width) {
  for (int i = 0; i < width; ++i)
    d[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// Appends, unlike putBE, least significant byte first: 3 with width 2 becomes 03 00.
void putLE(std::vector<uint8_t>& d, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

namespace {

// The shared lists of one key merged into one resource: every entry once.
void mergeShared(RsccSource& source, std::vector<std::string>& errors) {
  std::map<std::pair<uint32_t, int16_t>, RsccResource> merged;
  std::vector<RsccResource> rest;
  for (RsccResource& r : source.resources) {
    if (!r.shared) {
      // A plain resource is never merged, even when a shared list has its key; that clash is left
      // for the duplicate check in rsccResolve.
      rest.push_back(std::move(r));
      continue;
    }
    auto key = std::make_pair(typeKey(r.type), r.id);
    auto [it, fresh] = merged.emplace(key, RsccResource{});
    RsccResource& m = it->second;
    // The first list of a key lends its place, which later errors about the whole resource point
    // to.
    if (fresh) {
      m.type = r.type;
      m.id = r.id;
      m.place = r.place;
      m.shared = true;
    }
    // One fragment asking for preload or a flag is enough for the merged list.
    m.preload = m.preload || r.preload;
    m.flags |= r.flags;
    for (RsccEntry& e : r.entries) {
      auto same = std::find_if(m.entries.begin(), m.entries.end(),
                               [&](const RsccEntry& x) { return x.number == e.number; });
      // The entry met first is kept. Going on after a duplicate lets one run report all of them.
      if (same != m.entries.end()) {
        errors.push_back(where(e.place) + ": entry " + std::to_string(e.number) + " of " +
                         typeText(r.type) + " " + std::to_string(r.id) + " already defined at " +
                         where(same->place));
        continue;
      }
      m.entries.push_back(std::move(e));
    }
  }
  for (auto& [key, m] : merged) {
    // The first type byte picks the stored form: 'N' for four-byte big-endian numbers, 'S' for
    // texts behind a length byte, anything else for texts ending in NUL.
    const bool isNum = m.type[0] == 'N';
    const bool pascal = m.type[0] == 'S';
    size_t count = 0;
    // The highest entry number, not how many entries there are: 2, 8 and 10 give a count of 10,
    // and the gaps are stored as 0 or as empty texts.
    for (const RsccEntry& e : m.entries) count = std::max(count, e.number);
    // Entries count from 1, so slot 0 is there only to allow indexing by number. The pointers hold
    // because m.entries no longer changes.
    std::vector<const RsccEntry*> byNumber(count + 1, nullptr);
    for (const RsccEntry& e : m.entries) byNumber[e.number] = &e;
    m.data = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    for (size_t n = 1; n <= count; ++n) {
      const RsccEntry* e = byNumber[n];
      if (isNum) {
        uint32_t v = e ? e->value : 0;
        for (int i = 3; i >= 0; --i) m.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        continue;
      }
      std::string t = e ? e->text : std::string();
      if (pascal) m.data.push_back(static_cast<uint8_t>(t.size()));
      m.data.insert(m.data.end(), t.begin(), t.end());
      if (!pascal) m.data.push_back(0);
    }
    rest.push_back(std::move(m));
  }
  // The old elements were moved from above, so the whole vector is replaced. Merged lists now
  // follow the plain resources.
  source.resources = std::move(rest);
}

}  // namespace

// Runs once per source, between parsing and building: the message lists are appended to
// source.resources, so a second call would add them again and report duplicates. True means this
// call added no error, whatever the vector held before.
bool rsccResolve(RsccSource& source, std::vector<std::string>& errors) {
  size_t before = errors.size();
  mergeShared(source, errors);

  // Messages: one code once, then gathered by list.
  std::map<uint16_t, const RsccMessage*> byCode;
  for (const RsccMessage& m : source.messages) {
    auto [it, fresh] = byCode.emplace(m.code, &m);
    if (!fresh)
      errors.push_back(where(m.place) + ": message " + std::to_string(m.code) +
                       " already defined at " + where(it->second->place));
  }
  std::map<uint16_t, std::vector<const RsccMessage*>> lists;
  // Each list covers 32 codes counted from 1024: 1058 gives (1058 - 1024) / 32 = 1, the second
  // list. byCode runs in code order, so the members of a list ascend and its front is the lowest
  // code.
  for (const auto& [code, m] : byCode)
    lists[static_cast<uint16_t>(kRsccFirstMessageList + (code - 1024) / 32)].push_back(m);
  for (const auto& [listId, members] : lists) {
    RsccResource r;
    r.type = {'S', 'T', 'R', '#'};
    r.id = static_cast<int16_t>(listId);
    r.place = members.front()->place;
    std::vector<std::string> entries;
    for (const RsccMessage* m : members) {
      // The remainder serves as a zero-based index because 1024 is a multiple of 32: 1058 % 32 =
      // 2, the third entry. Skipped codes become empty texts, and the list ends at its highest
      // used code.
      size_t n = m->code % 32u;
      if (entries.size() <= n) entries.resize(n + 1);
      entries[n] = m->text;
    }
    r.data.push_back(static_cast<uint8_t>(entries.size() >> 8));
    r.data.push_back(static_cast<uint8_t>(entries.size()));
    for (const std::string& e : entries) {
      r.data.push_back(static_cast<uint8_t>(e.size()));
      r.data.insert(r.data.end(), e.begin(), e.end());
    }
    source.resources.push_back(std::move(r));
  }

  // Filled only after the last push_back, since growth of source.resources would leave these
  // pointers dangling. Merged and message lists are in the vector by now, so they are checked
  // against the plain resources too.
  std::map<std::pair<uint32_t, int16_t>, const RsccResource*> seen;
  for (const RsccResource& r : source.resources) {
    auto [it, fresh] = seen.emplace(std::make_pair(typeKey(r.type), r.id), &r);
    if (!fresh) {
      // Name the hand-written one first when a message list is involved.
      errors.push_back(where(r.place) + ": resource " + typeText(r.type) + " " +
                       std::to_string(r.id) + " already defined at " +
                       where(it->second->place));
    }
  }

  std::map<std::string, const RsccTable*> names;
  for (const RsccTable& t : source.tables) {
    auto [it, fresh] = names.emplace(t.name, &t);
    if (!fresh)
      errors.push_back(where(t.place) + ": table \"" + t.name + "\" already defined at " +
                       where(it->second->place));
  }
  return errors.size() == before;
}

// Expects a source that passed rsccResolve, as equal keys are not looked for here. The result is a
// 48-byte header, 8 bytes per type, 10 per resource, the preload data, then the other data. Every
// failure returns before out is filled, so out is then empty.
bool rsccBuildResourceFile(const RsccSource& source, std::vector<uint8_t>& out,
                           std::vector<std::string>& errors) {
  out.clear();
  if (source.resources.empty()) {
    errors.push_back("no resources to write");
    return false;
  }
  std::vector<const RsccResource*> items;
  for (const RsccResource& r : source.resources) items.push_back(&r);
  // Sorting by type first puts equal types side by side, which the runs below depend on. Ids
  // compare as signed numbers, so -5 comes before 1.
  std::sort(items.begin(), items.end(), [](const RsccResource* a, const RsccResource* b) {
    uint32_t ka = typeKey(a->type), kb = typeKey(b->type);
    if (ka != kb) return ka < kb;
    return a->id < b->id;
  });

  // Types with their first item and count.
  struct TypeRun { size_t first; size_t count; };
  std::vector<TypeRun> types;
  for (size_t i = 0; i < items.size(); ++i) {
    if (types.empty() || typeKey(items[types.back().first]->type) != typeKey(items[i]->type))
      types.push_back({i, 0});
    ++types.back().count;
  }
  // Counts are stored less one in two bytes, so 65536 is the most that fits. The same holds for
  // the resources of one type.
  if (types.size() > 65536) {
    errors.push_back("too many resource types");
    return false;
  }
  for (const TypeRun& t : types)
    if (t.count > 65536) {
      errors.push_back("too many resources of type " + typeText(items[t.first]->type));
      return false;
    }

  // Three types and 20 resources need 48 + 24 + 200 = 272 bytes.
  const size_t mapSize = 48 + 8 * types.size() + 10 * items.size();
  if (mapSize > kRsccMaxMap) {
    errors.push_back("the map needs " + std::to_string(mapSize) + " bytes, more than " +
                     std::to_string(kRsccMaxMap));
    return false;
  }

  // Data offsets: preload items first, then the others, each in map order
  // and padded to an even length.
  std::vector<uint32_t> offset(items.size());
  std::vector<uint8_t> preloadArea, otherArea;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t>& area = pass == 0 ? preloadArea : otherArea;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i]->preload != (pass == 0)) continue;
      // Counted from the start of its own area for now; the size of the preload area is known only
      // after the first pass.
      offset[i] = static_cast<uint32_t>(area.size());
      area.insert(area.end(), items[i]->data.begin(), items[i]->data.end());
      if (area.size() % 2) area.push_back(0);
    }
  }
  if (preloadArea.size() > kRsccMaxPreload) {
    errors.push_back("the preload area needs " + std::to_string(preloadArea.size()) +
                     " bytes, more than " + std::to_string(kRsccMaxPreload));
    return false;
  }
  const size_t dataEnd = preloadArea.size() + otherArea.size();
  // The map stores each data offset in three bytes.
  if (dataEnd > 0xFFFFFF) {
    errors.push_back("the resource data exceed 16 MB");
    return false;
  }
  // The other area follows the preload area in the file, so its offsets move up by that size.
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i]->preload) offset[i] += static_cast<uint32_t>(preloadArea.size());

  // The zero fill matters: header bytes and handle fields that are not set below stay 0.
  out.assign(mapSize, 0);
  out[0] = 'R'; out[1] = 'S'; out[2] = 'R'; out[3] = 'C';
  putBE(out, 4, 3, 2);
  // The map size is also the file position where the data start.
  putBE(out, 14, static_cast<uint32_t>(mapSize), 4);
  putBE(out, 18, static_cast<uint32_t>(dataEnd), 4);
  putBE(out, 22, static_cast<uint32_t>(preloadArea.size()), 4);
  putBE(out, 46, static_cast<uint32_t>(types.size() - 1), 2);
  size_t itemAt = 48 + 8 * types.size();
  for (size_t t = 0; t < types.size(); ++t) {
    size_t at = 48 + 8 * t;
    for (size_t k = 0; k < 4; ++k) out[at + k] = items[types[t].first]->type[k];
    putBE(out, at + 4, static_cast<uint32_t>(types[t].count - 1), 2);
    // The first item of the type, counted from byte 46, where the type count sits, and not from
    // the file start. With two types and three items in the first, the second gets 64 + 30 - 46 =
    // 48.
    putBE(out, at + 6, static_cast<uint32_t>(itemAt + 10 * types[t].first - 46), 2);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    size_t at = itemAt + 10 * i;
    const RsccResource& r = *items[i];
    uint8_t flags = r.flags;
    if (r.preload) flags |= 0x04;
    // r.data does not include the padding byte, so its size still tells an odd length, and the
    // flag records it.
    if (r.data.size() % 2) flags |= 0x80;
    putBE(out, at, static_cast<uint16_t>(r.id), 2);
    out[at + 2] = flags;
    putBE(out, at + 3, offset[i], 3);
    // bytes 6-9: the loaded handle, 0 in the file
  }
  out.insert(out.end(), preloadArea.begin(), preloadArea.end());
  out.insert(out.end(), otherArea.begin(), otherArea.end());
  return true;
}

// A two-byte count, a four-byte length per text with its NUL counted, then the texts. Numbers are
// little-endian, unlike those of the resource file.
std::vector<uint8_t> rsccBuildTable(const RsccTable& table) {
  std::vector<uint8_t> d;
  putLE(d, static_cast<uint32_t>(table.texts.size()), 2);
  for (const std::string& t : table.texts) putLE(d, static_cast<uint32_t>(t.size() + 1), 4);
  for (const std::string& t : table.texts) {
    d.insert(d.end(), t.begin(), t.end());
    d.push_back(0);
  }
  return d;
}

std::string rsccTablesSource(const RsccSource& source) {
  std::vector<const RsccTable*> tables;
  for (const RsccTable& t : source.tables) tables.push_back(&t);
  // Sorting by name keeps the generated source the same whatever order the fragments gave. Both
  // loops below use this order, which ties each kTable number to its name.
  std::sort(tables.begin(), tables.end(),
            [](const RsccTable* a, const RsccTable* b) { return a->name < b->name; });
  std::ostringstream o;
  o << "// Made by rscc from the res/*.rsrc sources: change those, not this file.\n"
       "// The program's named text tables, each in its stored form.\n"
       "#include \"zavurav.h\"\n\n"
       "namespace {\n";
  for (size_t i = 0; i < tables.size(); ++i) {
    // At least the two count bytes are present, so even a table without texts gives a valid array.
    std::vector<uint8_t> bytes = rsccBuildTable(*tables[i]);
    o << "const uint8_t kTable" << i << "[] = {";
    for (size_t k = 0; k < bytes.size(); ++k) {
      if (k % 16 == 0) o << "\n   ";
      char buf[8];
      std::snprintf(buf, sizeof buf, " 0x%02X,", bytes[k]);
      o << buf;
    }
    o << "\n};\n";
  }
  o << "const ZavuravBuiltinTable kTables[] = {\n";
  for (size_t i = 0; i < tables.size(); ++i)
    o << "    {\"" << tables[i]->name << "\", kTable" << i << ", sizeof kTable" << i << "},\n";
  // The null entry ends the list, and keeps kTables from being empty when there are no tables.
  o << "    {nullptr, nullptr, 0},\n};\n"
       "}  // namespace\n\n"
       "const ZavuravBuiltinTable* zavuravBuiltinTables() { return kTables; }\n";
  return o.str();
}

namespace {

bool writeFile(const std::string& path, const void* data, size_t size) {
  // Written beside the target and renamed over it, so a failed run never
  // leaves a half-written file in the program directory.
  std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closed by hand so that buffered bytes go out now and a late write error shows in f before
    // the rename.
    f.close();
    if (!f) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: rscc [-o FILE.RSC]... [--tables-cpp FILE.cpp] FRAGMENT.rsrc...\n");
  return 2;
}

}  // namespace

// Parses, resolves and builds in memory, then writes. Returns 2 for a bad command line, 1 for
// source or write errors, 0 on success.
int rsccMain(int argc, char** argv) {
  std::vector<std::string> outputs, inputs;
  std::string tablesCpp;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" || a == "--tables-cpp") {
      // Each -o adds one more output, while a repeated --tables-cpp keeps the last path.
      if (i + 1 >= argc) return usage();
      (a == "-o" ? outputs.emplace_back() : tablesCpp) = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "rscc: unknown option '%s'\n", a.c_str());
      return usage();
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty() || (outputs.empty() && tablesCpp.empty())) return usage();

  RsccSource source;
  std::vector<std::string> errors;
  // The order decides which of two duplicates counts as the first, so errors do not depend on the
  // order of the arguments.
  std::sort(inputs.begin(), inputs.end());
  // The result is not needed, as errors tells of a failure. Parsing goes on after a bad file to
  // report the rest as well.
  for (const std::string& in : inputs) rsccParseFile(in, source, errors);
  if (errors.empty()) rsccResolve(source, errors);
  std::vector<uint8_t> rsc;
  // Skipped without -o, so fragments that hold only tables do not fail for want of resources.
  if (errors.empty() && !outputs.empty()) rsccBuildResourceFile(source, rsc, errors);
  if (!errors.empty()) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  for (const std::string& o : outputs)
    if (!writeFile(o, rsc.data(), rsc.size())) {
      std::fprintf(stderr, "rscc: cannot write '%s'\n", o.c_str());
      return 1;
    }
  if (!tablesCpp.empty()) {
    std::string text = rsccTablesSource(source);
    if (!writeFile(tablesCpp, text.data(), text.size())) {
      std::fprintf(stderr, "rscc: cannot write '%s'\n", tablesCpp.c_str());
      return 1;
    }
  }
  return 0;
}
