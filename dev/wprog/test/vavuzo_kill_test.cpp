// The whole synchronisation stopped at every change it makes: the built
// RIZADAD runs on a fresh copy of the demo set-up and ends at once at its Nth
// change (a write, rename or delete of the DOS layer, a file the network
// stand-in replaces or removes: one counter, dosfs.h); then it runs to its
// end twice. Both stores must then hold what two whole runs leave on an
// untouched copy: every message once, with its text and attachments, and
// nothing else.
//
// The set-up is scripts/demo.sh --setup-only (this test's own when the
// script cannot make one, or under $OMAIL_KILL_OWN_SETUP). Variables:
//   OMAIL_KILL_POINTS  how many points: a number, a list ("7,40,") or "all"
//                      (every change of a run of up to 2,000 changes; beyond
//                      that every change near a phase boundary and an even
//                      spread of the rest); without it a few points run
//   OMAIL_KILL_SHARD   I/N: this process runs every Nth point from the Ith
//   OMAIL_KILL_KEEP    the folders of failed points are kept
//   OMAIL_KILL_ARGS    the run's arguments instead of the set-up's
//   OMAIL_KILL_BUILD   another build folder whose programs run
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char kUser[] = "ann@demo@omail";
constexpr int kKillStatus = 137;  // dosfs.h: the stop at the Nth change

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// FNV-1a, for short digests of message parts and attachment files.
std::string digest(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char text[40];
  std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(h));
  return text;
}

// ---- running programs ---------------------------------------------------------------------

struct Run {
  fs::path dir;  // the set-up: drive D, current directory
  std::vector<std::pair<std::string, std::string>> extra;  // more variables
};

// The variables of a run on the set-up in dir: its demo.env, one NAME=VALUE
// a line, ${DEMO} standing for the set-up's path.
const char kDemoEnv[] =
    "OMAIL_DRIVES=D=${DEMO};M=${DEMO}/mail;P=${DEMO}/prog\n"
    "OMAIL=M:\\\n"
    "OMAILUSER=ann@demo@omail\n"
    "PELKO_ROOT=${DEMO}/net\n"
    "OMAIL_ANSWERS=${DEMO}/answers.txt\n"
    "WINDIR=${DEMO}\n"
    "OMAIL_DEVICES=LPT1=${DEMO}/lpt1.prn\n";

std::vector<std::pair<std::string, std::string>> demoEnv(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(readFile(dir / "demo.env"));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    for (size_t p; (p = value.find("${DEMO}")) != std::string::npos;) value.replace(p, 7, dir.string());
    out.emplace_back(line.substr(0, eq), value);
  }
  return out;
}

// The arguments of the run: $OMAIL_KILL_ARGS (separated by blanks), else
// the set-up's demo.args, one a line.
std::vector<std::string> demoArgs(const fs::path& dir) {
  std::vector<std::string> out;
  if (const char* args = std::getenv("OMAIL_KILL_ARGS"); args && *args) {
    std::istringstream words(args);
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  std::istringstream in(readFile(dir / "demo.args"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Runs program with args in dir under the demo's variables (and extra);
// standard input from /dev/null, both outputs appended to out. Answers the
// exit status, or 128 + the signal.
// A tool that works on the laptop store alone runs without the network.
int runIn(const fs::path& dir, const fs::path& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& extra, const fs::path& out,
          bool network = true) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const char* gone : {"OMAIL_KILL_AT", "OMAIL_WRITE_COUNT", "OMAIL_WRITE_TRACE", "OMAIL_KILL_POINTS",
                           "OMAIL_KILL_ARGS", "OMAIL_KILL_SHARD", "OMAIL_KILL_KEEP", "OMAIL_KILL_OWN_SETUP",
                           "OMAIL_KILL_BUILD"})
    vars.erase(gone);
  for (const auto& [k, v] : demoEnv(dir)) vars[k] = v;
  for (const auto& [k, v] : extra) vars[k] = v;
  if (!network) vars.erase("PELKO_ROOT");
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program.filename().string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string path = program.string(), where = dir.string(), log = out.string();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || o < 0 || ::chdir(where.c_str()) != 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(121);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// ---- the set-up -----------------------------------------------------------------------------

struct Variant {
  const char* name;
  bool review;  // "Review Messages: Yes", each box answered by the script
  bool keep;    // "Save Network Messages" and "Save Remote Messages"
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// The built programs: $OMAIL_KILL_BUILD/bin when it is set (a build folder
// whose programs stay as they are while the tree changes), else the build's.
fs::path programDir() {
  if (const char* build = std::getenv("OMAIL_KILL_BUILD"); build && *build) return fs::path(build) / "bin";
  return fs::path(OMAIL_PROGRAM_DIR);
}

// A copy of the program directory: programs linked (no run writes them),
// the rest copied (a run writes its databases there).
void copyPrograms(const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(programDir())) {
    if (!e.is_regular_file()) continue;
    const fs::path target = to / e.path().filename();
    const bool program = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    const std::string ext = e.path().extension().string();
    if (program) {
      std::error_code ec;
      fs::create_hard_link(e.path(), target, ec);
      if (ec) fs::copy_file(e.path(), target);
    } else if (ext == ".RSC") {
      fs::copy_file(e.path(), target);
    }
  }
}

// A tool of the set-up; false (with its output) when it fails.
::testing::AssertionResult tool(const fs::path& dir, const char* program, const std::vector<std::string>& args,
                                bool network = true) {
  const fs::path out = dir / "setup.out";
  const int st = runIn(dir, dir / "prog" / program, args, {}, out, network);
  if (st == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << program << " ended with " << st << ":\n" << readFile(out);
}

// The laptop store's messages, in the export text format the import tool reads.
const char kLaptopMessages[] =
    "Export Date: 12/24/26 10:30 AM\r\n"
    "Export Version: 2.2\r\n"
    "Username: ann\r\n"
    "Rules included: FALSE\r\n"
    "\r\n"
    "\r\n=================  FOLDER \"Outbox\"  (1 of 2)  =================\r\n"
    "Original Folder Uid: 8\r\n"
    "\r\n-----------------  MESSAGE 1 of 1  -----------------\r\n\r\n"
    "Original Message Uid: 1\r\n"
    "To: bob@demo@omail,team@demo@omail\r\n"
    "Subject: Trip report\r\n"
    "Unsent: TRUE\r\n"
    "Created Here: TRUE\r\n"
    "Text: (2 lines follow)\r\n"
    "The trip went well; figures follow on Monday.\r\n"
    "Ann\r\n"
    "\r\n=================  FOLDER \"Projects\"  (2 of 2)  =================\r\n"
    "Original Folder Uid: 9\r\n"
    "\r\n-----------------  MESSAGE 1 of 1  -----------------\r\n\r\n"
    "Original Message Uid: 2\r\n"
    "Subject: Draft plan\r\n"
    "Message Modified: TRUE\r\n"
    "Created Here: TRUE\r\n"
    "Text: (1 line follows)\r\n"
    "First draft of the plan, written on the laptop.\r\n";

// The set-up this test makes itself, after the demo's: the demo's drives and
// files, the network root with ann, bob, carol and the list team, mail for
// ann, and two laptop messages (one to send, one written on the laptop).
::testing::AssertionResult ownSetUp(const fs::path& d) {
  fs::create_directories(d / "mail");
  fs::create_directories(d / "dial");
  copyPrograms(d / "prog");
  writeFile(d / "WIN.INI",
            "[windows]\ndevice=Text Printer,TEXTPRN,LPT1:\nNullPort=None\n[devices]\n"
            "Text Printer=TEXTPRN,LPT1:\n[ports]\nLPT1:=\nFILE:=\n");
  writeFile(d / "mail" / "omail.ini", "PelkoMessageStore=N\r\n");
  writeFile(d / "mail" / "OMAIL.CFG", "UserName=ann\r\n");
  writeFile(d / "mail" / "folders",
            std::string("\x06\x00ROOT\x00\x00\x00\x00\x12\x00\x00\x00\x08\x00\x00\x00", 18));
  writeFile(d / "mail" / "VAVUZO.CFG",
            "Path of Network Message Store: D:\\NET\\\r\n"
            "Path of Remote Message Store: M:\\\r\n"
            "Filter String:\r\n"
            "Get New Mail Folder: General\r\n"
            "Use Filter: No\r\n"
            "Review Messages: No\r\n"
            "Path of PC Dialin Directory: D:\\DIAL\r\n"
            "Retrieve All Unread Messages: No\r\n"
            "Retrieve All Network Folders: Yes\r\n"
            "Retrieve NCDA Pattern:\r\n"
            "Retrieve NCDA Names: Yes\r\n"
            "Retrieve NCDA Aliases: Yes\r\n"
            "Retrieve NCDA Lists: Yes\r\n"
            "Retrieve Only Unread: No\r\n"
            "Output All Remote Folders: Yes\r\n"
            "Save Remote Messages: Yes\r\n"
            "Save Network Messages: Yes\r\n"
            "Attachment Size Threshold: 100000\r\n"
            "Automatic logout after transfers: No\r\n"
            "Windows Vavuzo automatic login: Yes\r\n"
            "Windows Vavuzo automatic logout: Yes\r\n"
            "Use Attachment Limit Threshold: Yes\r\n");
  writeFile(d / "answers.txt", "OK\nOK\nOK\n");
  writeFile(d / "demo.env", kDemoEnv);
  writeFile(d / "demo.args", std::string("-U\n") + kUser + "\n");
  writeFile(d / "empty.qvd", "");
  if (auto r = tool(d, "dizevare", {"-T", "empty.qvd", "-B", "-!", "-U", kUser}, false); !r) return r;
  for (const char* p : {"LOGIN", "LOGOUT"}) fs::copy_file(d / "prog" / p, d / "dial" / (std::string(p) + ".EXE"));
  const std::vector<std::vector<std::string>> net = {
      {"create"},
      {"add-user", kUser, "Ann Demo"},
      {"add-user", "bob@demo@omail", "Bob Demo"},
      {"add-user", "carol@demo@omail", "Carol Demo"},
      {"add-list", "team@demo@omail", kUser, "bob@demo@omail", "carol@demo@omail"},
      {"set", "zone-minutes", "480"},
      {"deliver", "bob@demo@omail", kUser, "-s", "Welcome back", "-t", "Good to have you back, Ann."},
      {"deliver", "carol@demo@omail", kUser, "-s", "Budget figures", "-f", (d / "budget.txt").string()},
      {"deliver", "bob@demo@omail", kUser, "-s", "Site photos", "-f", (d / "photos.txt").string()},
  };
  writeFile(d / "budget.txt", std::string(3000, 'b'));
  writeFile(d / "photos.txt", std::string(150000, 'p'));
  for (const auto& args : net)
    if (auto r = tool(d, "pelkonet", args); !r) return r;
  writeFile(d / "LAPTOP.EXP", kLaptopMessages);
  if (auto r = tool(d, "IMPORT", {"D:\\LAPTOP.EXP", "-U", kUser}, false); !r) return r;
  for (const char* made : {"LAPTOP.EXP", "budget.txt", "photos.txt"}) fs::remove(d / made);
  return ::testing::AssertionSuccess();
}

// The demo script's own set-up, where the script can make one without
// running the synchroniser.
bool demoCanSetUp() {
  const std::string script = readFile(fs::path(OMAIL_SOURCE_DIR) / "scripts" / "demo.sh");
  return script.find("--setup-only") != std::string::npos && std::getenv("OMAIL_KILL_OWN_SETUP") == nullptr;
}
::testing::AssertionResult demoSetUp(const fs::path& d) {
  const fs::path out = d.parent_path() / "demo-setup.out";
  const std::string cmd = "bash '" + (fs::path(OMAIL_SOURCE_DIR) / "scripts" / "demo.sh").string() + "' " +
                          "--setup-only '" + d.string() + "' '" + programDir().parent_path().string() + "' > '" +
                          out.string() + "' 2>&1 < /dev/null";
  const int st = std::system(cmd.c_str());
  if (st == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "demo.sh --setup-only ended with " << st << ":\n" << readFile(out);
}

// Sets a key of VAVUZO.CFG (the line is added when missing).
void setConfig(const fs::path& d, const std::string& key, const std::string& value) {
  const fs::path cfg = d / "mail" / "VAVUZO.CFG";
  std::string text = readFile(cfg), out;
  bool found = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      line = key + ": " + value + "\r";
      found = true;
    }
    out += line + "\n";
  }
  if (!found) out += key + ": " + value + "\r\n";
  writeFile(cfg, out);
}

::testing::AssertionResult makeSetUp(const fs::path& d, const Variant& v) {
  fs::create_directories(d);
  auto r = demoCanSetUp() ? demoSetUp(d) : ownSetUp(d);
  if (!r) return r;
  if (v.review) {
    setConfig(d, "Review Messages", "Yes");
    // Start, the summary, then each review box: get this one; completion.
    std::string answers = "OK\nOK\n";
    for (int i = 0; i < 40; ++i) answers += "Get\n";
    writeFile(d / "answers.txt", answers);
  }
  if (!v.keep) {
    setConfig(d, "Save Network Messages", "No");
    setConfig(d, "Save Remote Messages", "No");
  }
  return r;
}

// A fresh copy of a set-up: programs linked, everything else copied.
void copySetUp(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(target);
    } else if (e.is_regular_file()) {
      const bool program = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      std::error_code ec;
      if (program) fs::create_hard_link(e.path(), target, ec);
      if (!program || ec) fs::copy_file(e.path(), target);
    }
  }
}

// ---- what the stores hold ------------------------------------------------------------------

// A network message file (the stand-in's stored record) reduced to what must
// survive: folder, kind, class, fields other than times and ids, recipients,
// the body parts' digests.
struct Reader {
  const std::string& b;
  size_t at = 0;
  bool bad = false;
  uint32_t u(int n) {
    if (at + static_cast<size_t>(n) > b.size()) {
      bad = true;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    at += static_cast<size_t>(n);
    return v;
  }
  std::string str() {
    const uint32_t n = u(4);
    if (bad || at + n > b.size()) {
      bad = true;
      return {};
    }
    std::string s = b.substr(at, n);
    at += n;
    return s;
  }
};

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string networkMessage(const std::string& bytes, const std::set<std::string>& ids) {
  Reader r{bytes};
  if (bytes.compare(0, 4, "PKOM") != 0) return "damaged message file";
  r.at = 4;
  r.u(2);
  const std::string id = r.str();
  std::ostringstream o;
  o << "folder " << printable(r.str());
  const uint32_t kind = r.u(1), cls = r.u(1), draft = r.u(1);
  r.u(1);
  r.u(4);
  o << " kind " << static_cast<char>(kind) << " class " << static_cast<char>(cls) << (draft ? " draft" : "");
  std::vector<std::string> fields;
  for (uint32_t n = r.u(2), i = 0; i < n && !r.bad; ++i) {
    const std::string ident = r.str();
    const uint32_t type = r.u(1), index = r.u(2);
    std::string value = r.str();
    if (type == 'B') value = "<time>";
    for (const std::string& other : ids)
      for (size_t p; (p = value.find(other)) != std::string::npos;) value.replace(p, other.size(), "<id>");
    fields.push_back(ident + "[" + std::to_string(index) + "] " + static_cast<char>(type) + " " + printable(value));
  }
  // The order of fields and recipients is no part of what the user sees.
  std::sort(fields.begin(), fields.end());
  for (const auto& f : fields) o << "\n    field " << f;
  std::vector<std::string> recipients;
  for (uint32_t n = r.u(2), i = 0; i < n && !r.bad; ++i) {
    const uint32_t k = r.u(1);
    recipients.push_back(std::to_string(k) + " " + printable(r.str()));
  }
  std::sort(recipients.begin(), recipients.end());
  for (const auto& x : recipients) o << "\n    recipient " << x;
  const uint32_t listed = r.u(2);
  r.at += 144 * listed;
  o << "\n    listed parts " << listed;
  for (int i = 0; i < 11 && !r.bad; ++i) {
    if (!r.u(1)) continue;
    // Packed attributes carry the message's own id.
    std::string part = r.str();
    for (const std::string& other : ids)
      for (size_t p; (p = part.find(other)) != std::string::npos;) part.replace(p, other.size(), "<id>");
    o << "\n    part " << i << " " << digest(part);
  }
  if (r.bad) o << "\n    damaged";
  (void)id;
  return o.str();
}

// Each mailbox of the network root: its owner, folders and messages.
std::string networkDump(const fs::path& root) {
  std::ostringstream o;
  std::vector<fs::path> boxes;
  if (fs::exists(root / "mail"))
    for (const auto& e : fs::directory_iterator(root / "mail")) boxes.push_back(e.path());
  std::sort(boxes.begin(), boxes.end());
  for (const auto& box : boxes) {
    o << "mailbox " << readFile(box / "owner");
    o << "folders\n" << readFile(box / "folders");
    std::set<std::string> ids;
    std::vector<fs::path> files;
    if (fs::exists(box / "m"))
      for (const auto& e : fs::directory_iterator(box / "m")) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) continue;  // a dead writer's temporary
        ids.insert(name);
        files.push_back(e.path());
      }
    std::vector<std::string> messages;
    for (const auto& f : files) {
      std::string m = networkMessage(readFile(f), ids);
      // An envelope a stopped run was filling: no listing, folder or count
      // of the service shows it (the stand-in removes envelopes when their
      // session ends, which a stopped process never does).
      if (m.find(" draft\n") != std::string::npos) continue;
      messages.push_back(std::move(m));
    }
    std::sort(messages.begin(), messages.end());
    for (const auto& m : messages) o << "  message " << m << "\n";
  }
  // The workstation's login is left out: a stopped run leaves its user
  // logged in (the stand-in keeps a login in the root, where a real
  // connection would have dropped), and the runs after it then neither log
  // in nor out.
  return o.str();
}

// The laptop store through the export tool: folders in order, each
// folder's messages sorted, ids and dates left out, attachment files by
// digest.
std::string laptopDump(const fs::path& d, std::string* problem) {
  const fs::path out = d / "DUMP";
  fs::remove_all(out);
  fs::create_directories(out / "ATT");
  const int st = runIn(d, d / "prog" / "EXPORT", {"D:\\DUMP\\STORE.EXP", "-ALL", "-A2", "D:\\DUMP\\ATT", "-U", kUser},
                       {}, out / "export.out", false);
  if (st != 0) *problem = "EXPORT ended with " + std::to_string(st) + ": " + readFile(out / "export.out");
  std::istringstream in(readFile(out / "STORE.EXP"));
  std::ostringstream o;
  std::vector<std::string> messages;
  // A message's attributes in any order: each a block of its line and the
  // lines its "(N lines follow)" counts.
  std::vector<std::string> blocks;
  int following = 0;
  bool inMessage = false;
  auto endMessage = [&] {
    if (inMessage) {
      std::sort(blocks.begin(), blocks.end());
      std::string m;
      for (const auto& b : blocks) m += b;
      messages.push_back(m);
    }
    blocks.clear();
    following = 0;
    inMessage = false;
  };
  auto endFolder = [&] {
    endMessage();
    std::sort(messages.begin(), messages.end());
    for (const auto& m : messages) o << "  message\n" << m;
    messages.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("=================  FOLDER ", 0) == 0) {
      endFolder();
      o << "folder " << line.substr(0, line.find("  (")) << "\n";
      continue;
    }
    if (line.rfind("-----------------  MESSAGE ", 0) == 0) {
      endMessage();
      inMessage = true;
      continue;
    }
    if (inMessage && following > 0) {
      --following;
      if (!blocks.empty()) blocks.back() += "      " + line + "\n";
      continue;
    }
    for (const char* volatileKey : {"Export Date:", "Original Message Uid:", "Original Folder Uid:", "Date:",
                                    "Primary Message Id:", "Attachment Dates:"})
      if (line.rfind(volatileKey, 0) == 0) line.clear();
    if (line.empty()) continue;
    if (const size_t f = line.find(" line"); f != std::string::npos && line.find("follow", f) != std::string::npos) {
      const size_t open = line.rfind('(', f);
      if (open != std::string::npos) following = std::atoi(line.c_str() + open + 1);
    }
    const size_t file = line.find("written to file \"");
    if (file != std::string::npos) {
      const size_t a = file + 17, b = line.find('"', a);
      const std::string name = line.substr(a, b - a);
      line = line.substr(0, file) + digest(readFile(out / "ATT" / name)) + line.substr(b + 1);
    }
    if (inMessage) blocks.push_back("    " + line + "\n");
    else o << "    " << line << "\n";
  }
  endFolder();
  fs::remove_all(out);
  return o.str();
}

// The mail directory's files other than the run logs: no work file of a
// stopped run may stay behind.
std::string mailFiles(const fs::path& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(d / "mail")) {
    const std::string rel = fs::relative(e.path(), d / "mail").string();
    // The run logs grow with every run; the launcher's program description
    // is written when the run logs in (see networkDump).
    if (rel == "VAVUZO.LOG" || rel == "omail.log" || rel == "WORK/OMLAUNCH.PIF") continue;
    // The folders' files are compared through the export; a message a
    // stopped run was writing may leave a side file no message names, which
    // the store never reads and never hands out again.
    if (rel.find(".fdr/") != std::string::npos) continue;
    names.push_back(rel + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += "  " + n + "\n";
  return out;
}

// ATTACH.LOG with the times of its entries left out ("on 12/27/26 at 4:49 AM").
// eachOnce: every distinct entry once (with review on each run asks about a
// skipped message again and logs it again, so the count follows the runs).
std::string attachLog(const fs::path& d, bool eachOnce) {
  std::string text = readFile(d / "mail" / "ATTACH.LOG");
  for (size_t p = 0; (p = text.find(" on ", p)) != std::string::npos;) {
    const size_t at = text.find(" at ", p + 4), end = at == std::string::npos ? at : text.find('M', at + 4);
    if (at == std::string::npos || end == std::string::npos || at - p > 12 || end - at > 12) {
      p += 4;
      continue;
    }
    text.replace(p, end + 1 - p, " on <date>");
    p += 10;
  }
  if (!eachOnce) return text;
  const std::string head = "Message not downloaded";
  std::vector<std::string> entries;
  for (size_t p = 0; p < text.size();) {
    size_t next = text.find(head, p + 1);
    if (next == std::string::npos) next = text.size();
    const std::string entry = text.substr(p, next - p);
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    p = next;
  }
  std::string out;
  for (const auto& e : entries) out += e;
  return out;
}

std::string storesDump(const fs::path& d, std::string* problem, bool review) {
  return "== network\n" + networkDump(d / "net") + "== laptop\n" + laptopDump(d, problem) + "== mail directory\n" +
         mailFiles(d) + "== ATTACH.LOG\n" + attachLog(d, review);
}

// The first lines where two dumps differ, for the failure text.
std::string difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb, out;
  int line = 0, shown = 0;
  while (shown < 8) {
    const bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) break;
    ++line;
    if (ha && hb && la == lb) continue;
    out += "line " + std::to_string(line) + "\n  want: " + (ha ? la : "<end>") + "\n  got:  " + (hb ? lb : "<end>") + "\n";
    ++shown;
  }
  return out;
}

// ---- the points ----------------------------------------------------------------------------

struct Trace {
  uint64_t total = 0;
  std::vector<std::string> lines;  // index N-1: the Nth change
};

// Where a change lands: the network root, the mail directory, the program
// directory, elsewhere; a phase boundary is where this changes, or where the
// run log is written.
std::string area(const std::string& traceLine, const fs::path& d) {
  const size_t a = traceLine.find(' '), b = traceLine.find(' ', a + 1);
  const std::string path = b == std::string::npos ? "" : traceLine.substr(b + 1);
  for (const char* sub : {"net", "mail", "prog"}) {
    const std::string prefix = (d / sub).string() + "/";
    if (path.rfind(prefix, 0) == 0) {
      if (std::string(sub) == "mail" && path.find("VAVUZO.LOG") != std::string::npos) return "log";
      return sub;
    }
  }
  return "other";
}

std::vector<uint64_t> choosePoints(const Trace& t, const fs::path& d, const char* setting, uint64_t fallback) {
  uint64_t budget = fallback;
  bool all = false;
  std::set<uint64_t> points;
  if (setting && *setting) {
    // A list of points ("12,40,41") names them.
    if (std::strchr(setting, ',')) {
      std::istringstream in(setting);
      for (std::string n; std::getline(in, n, ',');)
        if (const uint64_t v = std::strtoull(n.c_str(), nullptr, 10); v >= 1 && v <= t.total) points.insert(v);
      return {points.begin(), points.end()};
    }
    if (std::string(setting) == "all") all = true;
    else budget = std::strtoull(setting, nullptr, 10);
  }
  if (all && t.total <= 2000) {
    for (uint64_t n = 1; n <= t.total; ++n) points.insert(n);
    return {points.begin(), points.end()};
  }
  if (all) budget = 2000;
  budget = std::min<uint64_t>(std::max<uint64_t>(budget, 1), t.total);
  // Every change near a phase boundary first (as many as half the budget
  // when it is small), then an even spread of the rest.
  std::vector<uint64_t> boundaries;
  for (size_t i = 1; i < t.lines.size(); ++i)
    if (area(t.lines[i], d) != area(t.lines[i - 1], d)) boundaries.push_back(i + 1);
  const uint64_t near = all ? 3 : 1;
  for (uint64_t b : boundaries) {
    if (!all && points.size() >= budget / 2) break;
    for (uint64_t n = b > near ? b - near : 1; n <= std::min(t.total, b + near); ++n) points.insert(n);
  }
  points.insert(1);
  points.insert(t.total);
  const uint64_t rest = budget > points.size() ? budget - points.size() : 0;
  for (uint64_t k = 1; k <= rest; ++k) points.insert(std::max<uint64_t>(1, k * t.total / (rest + 1)));
  return {points.begin(), points.end()};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultPoints = 4;
#else
constexpr uint64_t kDefaultPoints = 12;
#endif

class Kill : public ::testing::TestWithParam<Variant> {
 protected:
  fs::path root;
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vzkill-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root = templ;
  }
  void TearDown() override {
    if (HasFailure() && std::getenv("OMAIL_KILL_KEEP")) {
      std::printf("[ kill     ] kept %s\n", root.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  int sync(const fs::path& d, const std::vector<std::pair<std::string, std::string>>& extra, const char* what) {
    return runIn(d, d / "prog" / "RIZADAD", demoArgs(d), extra, d / (std::string(what) + ".out"));
  }
};

TEST_P(Kill, EveryMessageOnceAfterAStopAtAnyChange) {
  const Variant v = GetParam();
  const fs::path setup = root / "setup";
  ASSERT_TRUE(makeSetUp(setup, v));

  // Two whole runs on an untouched copy: what every stopped run must come to.
  const fs::path ref = root / "ref";
  copySetUp(setup, ref);
  Trace trace;
  {
    const int st = sync(ref, {{"OMAIL_WRITE_COUNT", (root / "count").string()},
                              {"OMAIL_WRITE_TRACE", (root / "trace").string()}}, "first");
    ASSERT_EQ(st, 0) << readFile(ref / "first.out");
    trace.total = std::strtoull(readFile(root / "count").c_str(), nullptr, 10);
    std::istringstream in(readFile(root / "trace"));
    for (std::string line; std::getline(in, line);) trace.lines.push_back(line);
    ASSERT_EQ(trace.lines.size(), trace.total);
    ASSERT_GT(trace.total, 0u);
    ASSERT_EQ(sync(ref, {}, "second"), 0) << readFile(ref / "second.out");
  }
  std::string problem;
  const std::string want = storesDump(ref, &problem, v.review);
  ASSERT_EQ(problem, "");
  // The whole run: what it must have done.
  for (const char* subject : {"Welcome back", "Trip report", "Draft plan"})
    EXPECT_NE(want.find(subject), std::string::npos) << subject << "\n" << want;
  // A stop after the last change is no stop.
  {
    const fs::path d = root / "after";
    copySetUp(setup, d);
    EXPECT_EQ(sync(d, {{"OMAIL_KILL_AT", std::to_string(trace.total + 1)}}, "run"), 0);
    fs::remove_all(d);
  }
  std::vector<uint64_t> points = choosePoints(trace, ref, std::getenv("OMAIL_KILL_POINTS"), kDefaultPoints);
  const size_t chosen = points.size();
  // $OMAIL_KILL_SHARD=I/N: this process runs every Nth point from the Ith.
  unsigned shard = 0, shards = 1;
  if (const char* text = std::getenv("OMAIL_KILL_SHARD"))
    if (std::sscanf(text, "%u/%u", &shard, &shards) != 2 || shards == 0 || shard >= shards) shard = 0, shards = 1;
  std::vector<uint64_t> mine;
  for (size_t i = shard; i < points.size(); i += shards) mine.push_back(points[i]);
  points.swap(mine);
  std::printf("[ kill     ] %s: %llu changes in a run, %zu points, %zu of them here\n", v.name,
              static_cast<unsigned long long>(trace.total), chosen, points.size());
  std::fflush(stdout);
  int failures = 0;
  for (uint64_t n : points) {
    const fs::path d = root / ("n" + std::to_string(n));
    copySetUp(setup, d);
    const int stopped = sync(d, {{"OMAIL_KILL_AT", std::to_string(n)}}, "stopped");
    const int again = sync(d, {}, "again");
    const int third = sync(d, {}, "third");
    std::string why;
    const std::string got = storesDump(d, &why, v.review);
    const bool ok = stopped == kKillStatus && again == 0 && third == 0 && why.empty() && got == want;
    if (!ok) {
      // The first failures in full, then one line each.
      std::ostringstream detail;
      if (++failures <= 5)
        detail << why << difference(want, got) << "--- the run after the stop:\n"
               << readFile(d / "again.out").substr(0, 3000);
      ADD_FAILURE() << "stopped at change " << n << " of " << trace.total << " (" << trace.lines[n - 1]
                    << "): exit statuses " << stopped << ", " << again << ", " << third << "\n"
                    << detail.str();
    }
    if (ok || !std::getenv("OMAIL_KILL_KEEP")) {
      fs::remove_all(d);
    } else {
      writeFile(d / "want.dump", want);
      writeFile(d / "got.dump", got);
    }
  }
  std::printf("[ kill     ] %s: %zu points run, %d failed\n", v.name, points.size(), failures);
}

INSTANTIATE_TEST_SUITE_P(Sync, Kill,
                         ::testing::Values(Variant{"plain", false, true}, Variant{"review", true, true},
                                           Variant{"moving", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
