// A message of our own for the packer and unpacker tests: attributes,
// attachments and embedded objects in memory, behind the module's seams.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mtlpack.h"

struct FakeMessage {
  std::map<AttrId, AttrValue> attrs;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> attachments;
  std::map<uint32_t, std::vector<uint8_t>> objects;
  uint32_t nextObject = 1;
  std::string idText = "0123456789ABCDEF";
  std::vector<AttrId> setCalls;  // every attribute written or removed

  FakeMessage() = default;
  FakeMessage(const FakeMessage&) = delete;
  FakeMessage& operator=(const FakeMessage&) = delete;
  ~FakeMessage();
  void set(AttrId id, const AttrValue& v);  // takes ownership of v
  void setText(AttrId id, const std::string& text, AttrType type = kValText);
  void setLong(AttrId id, int32_t n);
  void setBool(AttrId id, bool b);
  bool has(AttrId id) const { return attrs.count(id) != 0; }
  const std::vector<uint8_t>* attachment(const std::string& name) const;
};

// One attribute of the test installation.
struct FakeAttr {
  AttrId id;
  const char* name;
  AttrType type;
  bool packable;
};

// Brings up memory, typed values and the name table, defines the attributes
// and installs the fake seams.
void fakeSetUp(const std::vector<FakeAttr>& attrs);
void fakeTearDown();
// The standard set used by most tests.
const std::vector<FakeAttr>& fakeStandardAttrs();

// Values.
std::string fakeText(const AttrValue& v);
std::vector<uint8_t> fakeBytes(MemHandle h);
AttrValue fakeMulti(const std::string& part1, const std::string& part2, ListHandle objects = nullptr);

// Runs one received file through the unpacker, in network mode and as a
// message's own attachment, and checks that nothing refused was applied.
// Returns an empty text, or what went wrong.
std::string fakeUnpackOne(const uint8_t* data, size_t size);
