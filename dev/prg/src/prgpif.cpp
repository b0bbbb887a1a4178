// The program information file of a DOS launch.
#include <cstring>
#include <string>
#include <vector>

#include "fil.h"
#include "log.h"
#include "prgint.h"
#include "proc.h"

using namespace prgint;

namespace {
// Prepares the PIF through which a DOS program is started. prgWritePif takes its settings from a
// PIF named in the command, from one matching the program's name, or from the template. It moves
// the program and its parameters out into the caller's command line and puts the starter in their
// place. The finished PIF goes to the product path that prgLaunchText then runs.
const char kSrc[] = "\\dev\\prg\\src\\prgpif.cpp";

// Reads a PIF found along the program search: 3202 not found, 3351 short or
// unreadable.
StatusCode readPif(const char* name, std::vector<uint8_t>* pif) {
  char path[kPrgPathMax];
  if (!prgFindProgram(name, path, sizeof path)) return logErrorAt(kSrc, __LINE__)(kPrgPifName, "PIF '%s'", name);
  FileNumber f = kFilNoFile;
  if (filOpen(path, "r", "r", &f) != 0) return logErrorAt(kSrc, __LINE__)(kPrgPifRead, "PIF '%s'", path);
  // The full size is reserved first, so the field offsets stay within the vector.
  pif->assign(kPrgPifSize, 0);
  uint16_t got = 0;
  StatusCode st = filRead(&f, pif->data(), static_cast<uint16_t>(kPrgPifSize), &got);
  filClose(&f);
  // A read can succeed with fewer bytes than asked for; such a file is refused as well.
  if (st != 0 || got < kPrgPifSize) return logErrorAt(kSrc, __LINE__)(kPrgPifRead, "PIF '%s'", path);
  return 0;
}

// Reads up to the first 0 or the field's full size and trims spaces at both ends, so a field of
// blanks gives an empty string.
std::string field(const std::vector<uint8_t>& pif, size_t at, size_t size) {
  size_t n = 0;
  while (n < size && pif[at + n]) ++n;
  std::string t(reinterpret_cast<const char*>(&pif[at]), n);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  size_t b = t.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : t.substr(b);
}

// The padding covers what a shorter text leaves. A text that fills the field gets no 0 after it,
// and a longer one is cut.
void setField(std::vector<uint8_t>& pif, size_t at, size_t size, const std::string& text, uint8_t pad) {
  std::memset(&pif[at], pad, size);
  std::memcpy(&pif[at], text.data(), std::min(text.size(), size));
}
}  // namespace

StatusCode prgWritePif(const char* program, const char* arguments, char* commandLine, size_t size) {
  const PrgSeams& s = seams();
  std::string prog = program ? program : "";
  std::vector<uint8_t> pif;
  std::string forCommand;
  size_t sep = prog.find_last_of("\\/:");
  std::string name = sep == std::string::npos ? prog : prog.substr(sep + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && upper(name.substr(dot)) == ".PIF") {
    // A PIF named by the caller must be readable; the one looked up by name below is optional, and
    // a failure there falls back to the template.
    if (StatusCode st = readPif(prog.c_str(), &pif)) return st;
    forCommand = field(pif, kPrgPifProgram, kPrgPifProgramSize);
  } else {
    // Only a dot in the last path part counts: "C:\WP\WP.EXE" loses 6 - 2 = 4 characters and
    // becomes "C:\WP\WP.PIF", while "EDIT" becomes "EDIT.PIF".
    std::string pifName = prog.substr(0, prog.size() - (dot == std::string::npos ? 0 : name.size() - dot)) + ".PIF";
    if (pifName.size() >= kPrgPathMax) return logErrorAt(kSrc, __LINE__)(kPrgPifName, "PIF name of '%s'", prog.c_str());
    char found[kPrgPathMax];
    bool have = prgFindProgram(pifName.c_str(), found, sizeof found) && readPif(found, &pif) == 0;
    if (!have) {
      if (!s.pifTemplate(&pif) || pif.size() < kPrgPifSize)
        return logInternalErrorAt(kSrc, __LINE__)(kPrgNoTemplate, "PIF template missing");
      pif.resize(kPrgPifSize);
      std::string title = upper(name.substr(0, 29)) + " ";
      setField(pif, kPrgPifTitle, kPrgPifTitleSize, title, ' ');
    }
    forCommand = prog;
  }
  size_t paramsAt = (proc::GetWinFlags() & proc::WF_ENHANCED) ? kPrgPifParamsEnhanced : kPrgPifParamsStandard;
  // Null means that the PIF's own parameters apply, and an empty string means none; prgLaunchText
  // passes null when the command has no arguments.
  std::string args = arguments ? arguments : field(pif, paramsAt, kPrgPifParamsSize);
  std::string line = forCommand + (args.empty() ? "" : " " + args);
  if (!commandLine || line.size() + 1 > size)
    return logErrorAt(kSrc, __LINE__)(kPrgTooLong, "command line of '%s'", prog.c_str());
  std::memcpy(commandLine, line.c_str(), line.size() + 1);
  // The parameters now stand in the command line. They are cleared only after being read above,
  // and the starter gets the launch file as its argument instead.
  setField(pif, paramsAt, kPrgPifParamsSize, "", 0);

  char starter[kPrgPathMax + 128];
  s.productPath(6, starter, sizeof starter);
  if (!*starter || !filExists(starter))
    return logErrorAt(kSrc, __LINE__)(kPrgNoStarter, "DOS starter '%s'", starter);
  // Windows runs the PIF's program with the launch file as its argument:
  // that program must be the starter.
  if (std::strlen(starter) >= kPrgPifProgramSize)
    return logInternalErrorAt(kSrc, __LINE__)(kPrgPifWrite, "starter path '%s' too long for the PIF", starter);
  setField(pif, kPrgPifProgram, kPrgPifProgramSize, starter, 0);

  char target[kPrgPathMax + 128];
  s.productPath(7, target, sizeof target);
  FileNumber f = kFilNoFile;
  // An empty path is reported as a missing file without trying to open it.
  StatusCode st = *target ? filOpen(target, "w", nullptr, &f) : kFilMissing;
  if (st == 0) {
    st = filWriteExact(&f, pif.data(), static_cast<uint16_t>(kPrgPifSize));
    StatusCode c = filClose(&f);
    if (st == 0) st = c;
  }
  if (st != 0) return logInternalErrorAt(kSrc, __LINE__)(kPrgPifWrite, "PIF '%s': %u", target, st);
  return 0;
}
