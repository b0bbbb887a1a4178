// Private to the directory administration library and tool.
#pragma once

#include <initializer_list>
#include <string>

#include "dau.h"
#include "tdb.h"

// A table text read as a printf format: each %s takes the next text, each
// numeric conversion the next number; missing arguments read as "" and 0.
std::string dauFormat(const char* format, std::initializer_list<const char*> texts,
                      std::initializer_list<long long> numbers);
void dauPrintText(const std::string& text);
StatusCode dauBrowse(uint16_t op, uint8_t kind, const PStrByte* pattern, DirectoryItem* area, uint16_t pageSize,
                     uint16_t* count, DirectoryItem** first);
StatusCode dauImportAddressBook(uint32_t* successes, uint32_t* failures);

// The import's temporary tables (the import in progress) and one pass.
StatusCode dauTempInsert(TdbTable table, const DauPending& pending, bool wrapNoReuse);
StatusCode dauTempFind(TdbTable table, const PStrByte* name, DauPending* out);
StatusCode dauTempRead(TdbTable table, uint32_t position, DauPending* out);
StatusCode dauTempDelete(TdbTable table, const PStrByte* name);
StatusCode dauApplyRecords(DauQvdInput* input, bool namesPass);
// The tool's run after the tables are loaded; the help (status 22).
StatusCode dadmRun(int count, char** args);
StatusCode dadmShowHelp(bool asked);
