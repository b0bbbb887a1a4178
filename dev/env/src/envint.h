// Private state of the environment module, shared by its source files.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "env.h"

namespace envint {

// Product files this module uses itself.
enum : ProductFileId {
    kPfRules = 4,
    kPfFolders = 15,
    kPfUserCfg = 16,
    kPfSharedCfg = 17,
    kPfStaleTemp = 25,
    kPfProgramCfg = 43,
    kPfWork = 45,
    kPfSharedDefault = 46,
    kPfUsersDefault = 47,
    kPfMhsDefault = 48,
    kPfMhsUsers = 49,
    kPfMhs50 = 50,
    kPfMhs51 = 51,
    kPfMhs53 = 53,
    kPfMhsFlavourA = 54,
    kPfMhsConfig = 56,
    kPfMhsBackup = 57,
    kPfDstRules = 59,
    kPfMhsRouting = 60,
    kPfMarker61 = 61,
    kPfMhsDone = 63,
    kPfMhsFlavourB = 64,
};

// Resource lists.
enum : int16_t {
    kListProductFiles = 1792,
    kListKeywords = 1793,
    kListBooleans = 1795,
    kListCharSets = 1802,
    kListMhsKeywords = 1803,
    kListMhsDefaults = 1807,
};

// The configuration settings, by keyword number.
struct Setting {
    int32_t number = 0;
    const char* text = nullptr;  // tracked
};

struct State {
    EnvSeams seams;  // resolved
    std::vector<char*> pool;      // remembered copies, at most kEnvPoolSize
    std::vector<char*> overflow;  // copies made past the pool's limit
    EnvDirectories dirs;
    Setting settings[kEnvKeywordCount + 1];
    uint8_t netStoreConfigured = 0;  // keyword 54 as read
    uint8_t tdbPageSlots = 25;
    uint8_t tdbLargeSlots = 0;
    uint16_t charSet = 8859;
    // The four loaded configuration texts.
    EnvTextBlock programCfg, sharedCfg, userCfg, extraCfg;
    std::string extraCfgPath;  // empty: none
    std::string userDirOverride;
    const char* userName = nullptr;  // the user name setting; addresses are settings 36 and 37
    const char* mhsMailbox = nullptr;
    const char* path50 = nullptr;
    const char* path51 = nullptr;
    char lockPath[128] = {};
    EnvMhsFlags mhs;
    std::unique_ptr<MhsConfig> mhsConfig;
    bool initialised = false;
    // For the user: what the last start-up call found wrong (envFailureDetail).
    std::string failureDetail;
    // The configuration file being parsed ("" when the text has no file).
    std::string parsingFile;
    // The program's Linux path as the default module file name last saw it.
    std::string moduleHostPath;
};

State& g();
void resolveSeams();

// Failure reports: recorded only, or also logged.
StatusCode recorded(const char* src, int line, StatusCode status, const char* format, ...) OM_PRINTF(4, 5);
StatusCode logged(const char* src, int line, StatusCode status, const char* format, ...) OM_PRINTF(4, 5);
// Keeps the first explanation of a start-up failure for the user (printf form).
void explain(const char* format, ...) OM_PRINTF(1, 2);
// Parses a loaded configuration file, naming it for the explanations.
StatusCode parseFile(const EnvTextBlock& block, const std::string& path, bool firstPass, bool directoryOnly);

// Shows message code with its argument and returns 105.
StatusCode shown(StatusCode code, const char* argument);

// Settings back to their defaults.  atStart false is the reset: it keeps the
// keywords whose defaults are their start values.
void settingsDefaults(bool atStart);
void clearTextSettings();

// Frees every remembered tracked string.
void freePool();
void freeOverflow();

// Every entry of a "CST#" list (empty entries included); false when missing or damaged.
bool loadList(int16_t listId, std::vector<std::string>* out);
// 1-based index of text in the list (ASCII case ignored, up to the first empty entry); 0 when absent.
int lookupIn(const std::vector<std::string>& list, const char* text);

bool exists(const char* path);  // a file or directory
std::string productPath(ProductFileId n);
std::string upper(std::string s);
bool equalNoCase(const char* a, const char* b);
bool prefixNoCase(const char* text, const char* prefix);  // ASCII letters only
const char* env(const char* name);

}  // namespace envint
