// Private to the rule engine base and its tests.
#pragma once

#include <vector>

#include "rule.h"

// Frees a context's for-each loop frames (the interpreter's loops).
void rulLoopFreeAll(void* frames);

namespace rulint {

extern RuleEngineContext* gCurrent;
extern RuleEngineContext* gMain;
extern ListHandle gGlobals;

const RulSeams& seams();
// Logs "<routine>: not built yet" once per routine and run; gives 98.
StatusCode notBuilt(const char* routine);

// The engine message table's string n ("CST#" 280), "" when absent.
void messageString(int16_t n, char* out, size_t capacity);
// A "STR " text (PStr of 256 bytes), empty when absent.
void getString(int16_t id, uint8_t* out);
// Resource bytes (the resource manager).
StatusCode loadResource(const char* type, int16_t id, std::vector<uint8_t>* out);

// Builds a variable list element from a number and a value's bytes.
void packVariable(uint16_t number, const AttrValue& value, uint8_t* element);
void unpackVariable(const uint8_t* element, uint16_t* number, AttrValue* value);

// Test hook: replaces the handler of a slot (null restores the table's).
void setBuiltinOverride(uint16_t slot, RulBuiltinFn fn);
// Test hook: reads the launch switch from the environment again, as at start.
void rereadLaunchSwitch();
// Test hook: the trace's question (text shown, answers offered) answered
// by ask instead of the dialog; null restores the dialog.
using TraceAskFn = int16_t (*)(const uint8_t* text, int answers);
void setTraceAskForTest(TraceAskFn ask);
// Test hook: the DDE time-out back to its start value, the once-logged
// routines forgotten.
void resetForTest();

}  // namespace rulint
