// Name table: every name the system deals in by number (attribute names,
// rule variable names and the other name kinds of the rule language) gets
// one 16-bit NameId, and an id turns back into its name and kind.
//
// Names are compared in their normalised form: leading blanks dropped, runs
// of blanks collapsed to one, case folded. "Subject", "subject" and
// "  SUBJECT" are one name. Kind 16 names are taken exactly as given.
//
// Ids:
//   dynamic     high byte = sequence 1..127 within the bucket, low byte =
//               bucket 0..255 (byte sum of the normalised name mod 256);
//               bit 15 is never set. Valid until nmtTerm.
//   predefined  1..192, high byte 0 (bit 7 of the high byte ignored): the
//               n-th name of the resource list "STR#" 1536, with its kind in
//               "HEXA" 1536 (0xFF: the number is unused). Stable across runs.
//
// One process-wide table, no locking (one task).
#pragma once

#include <cstdint>
#include <vector>

#include "lst.h"
#include "omtypes.h"

using NameId = uint16_t;
using NameKind = uint8_t;

inline constexpr NameKind kNmtAnyKind = 0;       // lookups only: matches every kind
inline constexpr NameKind kNmtAttrName = 5;      // an AttrId is the NameId of such a name
inline constexpr NameKind kNmtVariableName = 12; // rule-language variable
inline constexpr NameKind kNmtExactName = 16;    // neither normalised nor checked
inline constexpr uint8_t kNmtNoEntry = 0xFF;     // predefined kind list: number unused

// nmtLookup flags.
inline constexpr uint16_t kNmtLookupOnly = 0x0001;
inline constexpr uint16_t kNmtKeepNumber = 0x0002;  // the id word's input becomes the entry's fixed number

inline constexpr uint16_t kNmtMaxPredefined = 192;
inline constexpr uint16_t kNmtBucketLimit = 127;

// Statuses.
inline constexpr StatusCode kNmtBucketFull = 64;
inline constexpr StatusCode kNmtTooManyPredefined = 79;
inline constexpr StatusCode kNmtUnknown = 1073;
inline constexpr StatusCode kNmtBadName = 1098;

// Start-up: creates the buckets and reads the allowed special characters
// ("STR " 1537); with loadPredefined also the predefined names. The
// signature fits the core start-up hook.
StatusCode nmtInit(uint16_t loadPredefined);
// Frees every entry and the predefined map; always 0.
StatusCode nmtTerm();

// Finds `name` of `kind` (0: any) and puts its id in *id (the fixed number
// of a predefined name, else the dynamic id); adds it when absent unless
// kNmtLookupOnly (1073). With storeSpelling the entry takes the caller's
// spelling. On failure *id is 0.
StatusCode nmtLookup(const uint8_t* name, NameKind kind, uint16_t flags, uint8_t storeSpelling, NameId* id);
// Name (PStr buffer of 256 bytes, may be null) and kind (may be null) of an
// id; 1073 and an empty name for 0 or an unknown id.
StatusCode nmtGetName(NameId id, uint8_t* name, NameKind* kind);
// Blanks squeezed, optionally case-folded, then checked: 0 or 1098. `out`
// holds 256 bytes and may be `name`.
StatusCode nmtNormalizeName(const uint8_t* name, uint8_t* out, uint8_t caseFold);
// Converts a list between attribute references (type 3, NameIds) and texts.
// Target 3: each text looked up (lookup only, given kind); any other target:
// each id's name. 0 with *out untouched when the list already has the
// target type; otherwise the caller owns the new list in *out.
StatusCode nmtConvertList(ListHandle list, NameKind kind, uint16_t targetType, ListHandle* out);

// Number of predefined names of kind 5 (the attribute manager checks its
// cache against it).
uint16_t nmtPredefinedAttrCount();

// Seam: where the resources come from. The default is the resource manager
// (rscCopyResource, then rscReleaseResource). Null restores the default.
struct NmtResourceOps {
  StatusCode (*copy)(const char* type, int16_t id, std::vector<uint8_t>* out);
  void (*release)(const char* type, int16_t id);
};
void nmtSetResourceOps(const NmtResourceOps* ops);

