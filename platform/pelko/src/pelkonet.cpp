// pelkonet: the network root's administration tool.
#include "pko.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A macro rather than a constant, because adjacent string literals are joined at compile time: the
// same text closes kUsage and is also passed alone to usageOf when only the set command was
// misused.
#define kSetKeys                                                                         \
    "set keys (one word values):\n"                                                       \
    "  mail-revision N, server-revision N, svr-rev-result N, zone-minutes N, zone-name NAME,\n" \
    "  limit-char C, mail-permission 0|1, import-renames 0|1, mail-service NAME,\n"         \
    "  server-name NAME, ncda-server NAME, naming-server NAME,\n"                            \
    "  drive-revision N, network-version N,\n"                                              \
    "  gateway USER, wastebasket-at-start 0|1, undelivered-status N,\n"                       \
    "  message-zone server|unknown|unnamed,\n"                                              \
    "  time-text normal|unavailable,\n"                                                     \
    "  drive-X SERVICE:ROOT (X a letter A-Z), service-NAME SERVER (blanks of NAME as _),\n" \
    "  class-C SERVER or none (C 0 to 65535)\n"
// Shared in the same way as kSetKeys: once inside kUsage and once as the detail printed for a bad
// fault command.
#define kFaultRules                                                                      \
    "fault rules (CALL a function name such as PkoSendMailMsg, or *):\n"                   \
    "  busy CALL [COUNT]          the next COUNT calls (default 1) are busy\n"              \
    "  fail CALL RESULT [COUNT]   the next COUNT calls give RESULT (0 to 65535)\n"          \
    "  ... after N                (ending a busy or fail rule) N calls pass first\n"       \
    "  lose-session               the next mail call finds its session lost\n"             \
    "  unreachable mail|ncda|server|naming\n"                                              \
    "  missing pkoapi.dll|pkomail.dll NAME   the export table leaves NAME out\n"

const char kUsage[] =
    "usage: pelkonet [-r ROOT] COMMAND [ARGUMENTS]\n"
    "The network root is ROOT, else $PELKO_ROOT.\n"
    "commands:\n"
    "  create [ROOT]                      make a new network root\n"
    "  add-user NAME [DESCRIPTION]        add a user (NAME is item@group@org)\n"
    "  add-list NAME MEMBER...            add or replace a list\n"
    "  add-nick NAME TARGET               add a nickname\n"
    "  add-service NAME [DESCRIPTION]     add a service (NAME is item@group@org)\n"
    "  add-ncda [-i TEXT] CLASS NAME [DESCRIPTION]\n"
    "                                     add a directory-assistance name (CLASS 0-255: 0 users,\n"
    "                                     1 lists, 4 services, 5 nicknames); with -i an inclusion\n"
    "                                     entry that stands for TEXT\n"
    "  add-member LIST MEMBER...          add members to a list\n"
    "  remove-member LIST MEMBER...       take members off a list\n"
    "  remove-list LIST                   remove a list\n"
    "  directory                          list users, lists and nicknames\n"
    "  ncda                               list directory-assistance names\n"
    "  profile USER ENTRY VALUE [TEXT]    set a profile entry\n"
    "  item USER ITEM [HEX]               set (or, without HEX, remove) a stored profile item\n"
    "                                     (ITEM and the bytes in hexadecimal)\n"
    "  password USER                      set USER's network password, read from standard input\n"
    "  rights PATH                        show the access-rights list of a directory (F:\\DIR)\n"
    "  set-rights PATH [NAME=RIGHTS]...   set it: RIGHTS R (read), M (modify) or a hexadecimal\n"
    "                                     number; no entries empty the list\n"
    "  share OWNER [NAME...]              set who may open OWNER's mailbox (at most 5)\n"
    "  deliver FROM TO... [-c CC]... [-s SUBJECT] [-t TEXT | -f FILE] [-a NAME=FILE]...\n"
    "                                     send a message as FROM, with FILE attached as NAME\n"
    "                                     (at most 10 attachments); prints the new ids\n"
    "  deliver-report USER CLASS KIND [STATUS-FIELD [PART0-FILE [STATUS-FILE]]]\n"
    "                                     plant a report (class M, S, U or R, kind 1 or 2)\n"
    "  seed USER FOLDER COUNT [SUBJECT]\n"
    "                                     file COUNT unread messages of USER to USER\n"
    "  make-folder USER FOLDER            add a folder to USER's mailbox\n"
    "  file USER ID FOLDER                file USER's message ID into FOLDER (it is read then)\n"
    "  dump USER                          a stable account of USER's whole mailbox (folders,\n"
    "                                     fields, recipients, body parts with their digests)\n"
    "  show USER [FOLDER]                 show a mailbox\n"
    "  message USER ID                    show one message\n"
    "  status USER ID CHAR                set a message's status character (1 new, 2 read,\n"
    "                                     3 sent, 4 filed)\n"
    "  address-book USER FILE             set USER's network address book (association record\n"
    "                                     20) to the bytes of FILE; an empty file removes it\n"
    "  login USER | logout                log this workstation in or out\n"
    "  set KEY VALUE                      set a service setting (KEY below)\n"
    "  fault RULE...                      add a fault rule (RULE below)\n"
    "  faults | clear-faults              list or remove the fault rules\n"
    "  raise-ready DIR                    create DIR/VAVUZO.SIG, the messages-ready flag\n"
    kSetKeys
    kFaultRules;

// Returns 2, the exit code for a malformed command line, so that callers in main can write "return
// usage(...)". A call that was tried and failed gives 1 through report.
int usage(const std::string& why) {
    std::fprintf(stderr, "pelkonet: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// A damaged file that the call found is named, also when the call went on
// (a damaged counter is repaired on the way).
void reportDamage() {
    std::string damage = pko::lastDamage();
    if (!damage.empty()) std::fprintf(stderr, "pelkonet: %s\n", damage.c_str());
}

// Turns a library result into the exit code, 0 for kOk and 1 for everything else. Damage is
// reported first and does not change the code, so a command that succeeded after finding a damaged
// file prints a line on stderr and still returns 0.
int report(pko::Result r, const std::string& what) {
    reportDamage();
    if (r == pko::kOk) return 0;
    std::fprintf(stderr, "pelkonet: %s: %s\n", what.c_str(), pko::resultText(r).c_str());
    return 1;
}

// A usage error of one command, with the part of the usage text it needs.
int usageOf(const std::string& why, const char* detail) {
    std::fprintf(stderr, "pelkonet: %s\n%s", why.c_str(), detail);
    return 2;
}

// Control bytes of stored texts (a subject, a name) other than tabs and line
// breaks are shown as \xHH, so nothing the network holds reaches the
// terminal as a control sequence.
void printLines(const std::vector<std::string>& lines) {
    for (auto& l : lines) {
        std::string shown;
        // The loop variable must be unsigned. With a signed char, bytes from 0x80 up would be
        // negative, pass the test for less than 0x20 and be escaped; as it stands they are printed
        // unchanged. An escape byte, 0x1B, comes out as the four characters \x1B.
        for (unsigned char c : l) {
            if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                shown += hex;
            } else {
                shown += static_cast<char>(c);
            }
        }
        std::printf("%s\n", shown.c_str());
    }
}

// Accepts 1 to 8 characters that strtoul reads to the very end as base 16, with a value of at most
// max. With max 0xFFFF, "8001" gives 0x8001, while "10000" is refused for its value and "12G" for
// its last character. Use out only after a true result, since a refused value may already have
// been stored there.
bool parseHex(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 16);
    return *end == 0 && out <= max;
}

// Turns pairs of digits into bytes by way of parseHex: "0A1F" becomes the two bytes 0x0A and 0x1F.
// An odd length is refused before anything is read. Empty text gives true with no bytes, so a
// caller that needs at least one byte must check for that itself, and after a false result out may
// hold the pairs that came before the bad one.
bool parseHexBytes(const std::string& text, std::string& out) {
    out.clear();
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned long v;
        if (!parseHex(text.substr(i, 2), 255, v)) return false;
        out += static_cast<char>(v);
    }
    return true;
}

// One line from standard input, not echoed when it is a terminal.
bool readSecretLine(const std::string& prompt, std::string& out) {
    // The prompt and the echo handling apply only when standard input is a terminal, so a password
    // can also be piped in. The prompt goes to stderr, which keeps it out of redirected output.
    bool tty = ::isatty(0) != 0;
    termios saved{};
    if (tty) {
        std::fprintf(stderr, "%s", prompt.c_str());
        if (::tcgetattr(0, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(0, TCSAFLUSH, &quiet);
        }
    }
    // The outcome is kept in ok instead of being returned here, so the terminal settings are put
    // back on a failed read too. The read fails at end of input with nothing read; an empty line
    // counts as a successful read of an empty string.
    bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (tty) {
        ::tcsetattr(0, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // getline removes only the line feed, so input with CR LF line ends would otherwise leave a
    // carriage return as the last character of the password.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return ok;
}

// Overwrites the characters before clearing, as clear alone only resets the length and leaves the
// bytes in memory. The volatile pointer keeps the compiler from dropping stores whose values are
// never read again.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Reads four bytes with the lowest first, so 15 04 00 00 gives 0x0415. The top byte is widened to
// unsigned before its shift, because a byte of 0x80 or more shifted by 24 as an int would run into
// the sign bit. The caller must make sure that at + 3 lies inside r.
uint32_t get32(const std::vector<uint8_t>& r, size_t at) {
    return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (static_cast<uint32_t>(r[at + 3]) << 24);
}
// The reverse of get32: the lowest byte goes first, so 0x0415 is stored as 15 04 00 00.
void put32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Strips an optional leading -r ROOT, then compares the command word with one block after another;
// each block checks its argument count before touching the arguments, makes its library call and
// returns an exit code. The codes are 0 for success, 1 for a failed call or unreadable file and 2
// for wrong usage. A new command needs its own block that returns, since whatever falls through to
// the end is answered as unknown.
int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (!a.empty() && a[0] == "-r") {
        // The option is recognised only in front of the command. Its two words are erased after
        // use, so that a[0] is the command whether or not a root was given.
        if (a.size() < 2 || a[1].empty()) return usage("option -r needs a value (the network root)");
        pko::setRootForTest(a[1]);
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) return usage("no command given");
    const std::string cmd = a[0];
    // The number of arguments after the command, which makes a[n] the last one. It is unsigned, so
    // n - 1 may be used only once n is known to be at least 1, and it does not follow later
    // changes to a: a block that erases words must lower n itself.
    auto n = a.size() - 1;

    if (cmd == "help" || cmd == "-h" || cmd == "--help") { std::printf("%s", kUsage); return 0; }
    if (cmd == "create") {
        if (n > 1) return usage("create takes at most one root");
        std::string root = n == 1 ? a[1] : pko::rootPath();
        // This catches both an empty argument and the case where neither an argument nor a
        // configured root supplies a path.
        if (root.empty()) return usage("create needs a root (argument or PELKO_ROOT)");
        int rc = report(pko::adminCreateRoot(root), "create " + root);
        if (rc == 0) std::printf("network root %s ready\n", root.c_str());
        return rc;
    }
    if (cmd == "add-user") {
        if (n < 1 || n > 2) return usage("add-user NAME [DESCRIPTION]");
        return report(pko::adminAddUser(a[1], n == 2 ? a[2] : ""), "add-user " + a[1]);
    }
    if (cmd == "add-list") {
        if (n < 2) return usage("add-list NAME MEMBER...");
        return report(pko::adminAddList(a[1], std::vector<std::string>(a.begin() + 2, a.end())), "add-list " + a[1]);
    }
    if (cmd == "add-nick") {
        if (n != 2) return usage("add-nick NAME TARGET");
        return report(pko::adminAddNickname(a[1], a[2]), "add-nick " + a[1]);
    }
    if (cmd == "add-service") {
        if (n < 1 || n > 2) return usage("add-service NAME [DESCRIPTION]");
        return report(pko::adminAddService(a[1], n == 2 ? a[2] : ""), "add-service " + a[1]);
    }
    if (cmd == "add-ncda") {
        std::string includes;
        // With -i the option and its text are cut out and n drops by 2, so the checks below see
        // the same positions either way. For "add-ncda -i TEXT 1 NAME", n goes from 4 to 2 and
        // a[1] becomes the class. Without -i, includes stays empty.
        if (n >= 1 && a[1] == "-i") {
            if (n < 2 || a[2].empty()) return usage("option -i needs a value (the text the entry stands for)");
            includes = a[2];
            a.erase(a.begin() + 1, a.begin() + 3);
            n -= 2;
        }
        if (n < 2 || n > 3) return usage("add-ncda [-i TEXT] CLASS NAME [DESCRIPTION]");
        char* end = nullptr;
        long c = std::strtol(a[1].c_str(), &end, 10);
        // Testing *end refuses trailing characters such as "4x", and the empty check is needed
        // because strtol would give 0 with nothing left over. The range test also makes the cast
        // to uint8_t below lossless.
        if (a[1].empty() || *end != 0 || c < 0 || c > 255) return usage("CLASS must be a number from 0 to 255");
        return report(pko::adminAddNcda(static_cast<uint8_t>(c), a[2], n == 3 ? a[3] : "", includes),
                      "add-ncda " + a[2]);
    }
    if (cmd == "add-member" || cmd == "remove-member") {
        if (n < 2) return usage(cmd + " LIST MEMBER...");
        // Members are handled one call at a time and the loop stops at the first failure. Those
        // before it have already been processed and are not rolled back here; the error line names
        // the member that failed.
        for (size_t i = 2; i < a.size(); ++i) {
            pko::Result r = cmd == "add-member" ? pko::PkoAddNcMember(a[1].c_str(), a[i].c_str())
                                                : pko::PkoDeleteNcMember(a[1].c_str(), a[i].c_str());
            if (int rc = report(r, cmd + " " + a[i])) return rc;
        }
        return 0;
    }
    if (cmd == "remove-list") {
        if (n != 1) return usage("remove-list LIST");
        return report(pko::PkoDeleteNcList(a[1].c_str()), "remove-list " + a[1]);
    }
    if (cmd == "item") {
        if (n < 2 || n > 3) return usage("item USER ITEM [HEX]");
        unsigned long item;
        std::string bytes;
        if (!parseHex(a[2], 0xFFFF, item)) return usage("ITEM is a hexadecimal number up to FFFF");
        // The password item is turned away here so that it is set through the password command,
        // which reads it from standard input and not from the command line.
        if (item == pko::kItemPassword) return usage("item 8001 is the password: use 'password USER'");
        // An empty HEX argument is refused, because empty bytes are what the call below receives
        // when HEX is left out, and that form removes the item. Removal therefore takes a missing
        // argument, not an empty one.
        if (n == 3 && (!parseHexBytes(a[3], bytes) || bytes.empty())) return usage("HEX is pairs of hexadecimal digits");
        return report(pko::adminSetProfileItem(a[1], static_cast<uint16_t>(item), bytes), "item " + a[1]);
    }
    if (cmd == "password") {
        if (n != 1) return usage("password USER   (the password is read from standard input)");
        std::string pw;
        if (!readSecretLine("network password for " + a[1] + ": ", pw)) {
            std::fprintf(stderr, "pelkonet: no password given\n");
            return 1;
        }
        pko::Result r = pko::adminSetNetworkPassword(a[1], pw);
        // The wipe has to come after the call that uses the password and before the returns below,
        // so that each path past this point leaves with the string already cleared.
        wipe(pw);
        // kBadArgument is answered with the password rule itself, which says more than the general
        // result text would.
        if (r == pko::kBadArgument) {
            std::fprintf(stderr, "pelkonet: the password has 1 to 15 printable characters\n");
            return 1;
        }
        return report(r, "password " + a[1]);
    }
    if (cmd == "rights") {
        if (n != 1) return usage("rights PATH");
        std::vector<uint8_t> rec(pko::kRightsListSize);
        if (int rc = report(pko::PkoGetAccessRightsList(a[1].c_str(), rec.data(), static_cast<uint16_t>(rec.size())),
                            "rights " + a[1]))
            return rc;
        // Byte 168 of the record holds the number of entries, and the entries themselves start at
        // byte 170. The set-rights command below writes the same layout, so the offsets in both
        // blocks must change together.
        unsigned count = rec[168];
        std::printf("%s: %u entr%s\n", a[1].c_str(), count, count == 1 ? "y" : "ies");
        for (unsigned i = 0; i < count; ++i) {
            // Within an entry, bytes 0 to 3 are the directory rights, 4 to 7 the file rights, 8
            // and 9 the type with the low byte first, and the name starts at 10. It is printed as
            // a C string, so it ends at its first zero byte.
            size_t at = 170 + pko::kRightsEntrySize * i;
            std::printf("  %-40s directory %04X file %04X type %u\n", reinterpret_cast<const char*>(rec.data() + at + 10),
                        get32(rec, at), get32(rec, at + 4), rec[at + 8] | (rec[at + 9] << 8));
        }
        return 0;
    }
    if (cmd == "set-rights") {
        if (n < 1) return usage("set-rights PATH [NAME=RIGHTS]...");
        // n - 1 is the number of entries, as a[1] is the path. The check above has already ruled
        // out n being 0, which would make this subtraction wrap to a huge number.
        if (n - 1 > pko::kRightsMaxEntries) return usage("a list holds at most 5 entries");
        std::vector<uint8_t> rec(pko::kRightsListSize);
        rec[156] = 2;                                  // a list of kind 0
        for (size_t i = 2; i < a.size(); ++i) {
            // The split is at the last '=', so a name may contain that character itself: "A=B=R"
            // is name "A=B" with rights R. A position of 0 would mean an empty name, and the upper
            // limit keeps names to 63 characters.
            size_t eq = a[i].rfind('=');
            if (eq == 0 || eq == std::string::npos || eq >= 64) return usage("entries are NAME=RIGHTS");
            std::string name = a[i].substr(0, eq), r = a[i].substr(eq + 1);
            unsigned long rights;
            if (r == "R" || r == "r") rights = 0x0415;
            else if (r == "M" || r == "m") rights = 0x041F;
            else if (!parseHex(r, 0xFFFFFFFFul, rights)) return usage("RIGHTS is R, M or a hexadecimal number");
            // The entries begin at a[2], so i - 2 is the entry's index: the first lands at 170 and
            // the next kRightsEntrySize bytes later.
            size_t at = 170 + pko::kRightsEntrySize * (i - 2);
            // One RIGHTS value fills both the directory and the file field, so this command cannot
            // give them different rights. With R, each field holds 0x0415.
            put32(rec, at, static_cast<uint32_t>(rights));
            put32(rec, at + 4, static_cast<uint32_t>(rights));
            // The type follows from the name alone: 4 when it contains a '*' anywhere, otherwise
            // 1. The high byte at offset 9 keeps the zero it was created with.
            rec[at + 8] = name.find('*') != std::string::npos ? 4 : 1;
            // memcpy adds no terminator; the name depends on rec having been created filled with
            // zeros.
            std::memcpy(rec.data() + at + 10, name.data(), name.size());
        }
        rec[168] = static_cast<uint8_t>(n - 1);
        return report(pko::PkoSetAccessRightsList(a[1].c_str(), rec.data()), "set-rights " + a[1]);
    }
    if (cmd == "directory" || cmd == "ncda" || cmd == "faults") {
        if (n != 0) return usage(cmd + " takes no arguments");
        std::vector<std::string> lines;
        pko::Result r = cmd == "directory" ? pko::adminListDirectory(lines)
                        : cmd == "ncda"    ? pko::adminListNcda(lines)
                                           : pko::adminListFaults(lines);
        // Lines are printed before the result is examined, so whatever was collected still appears
        // when the call fails. The listing goes to stdout and the error to stderr.
        printLines(lines);
        return report(r, cmd);
    }
    if (cmd == "profile") {
        if (n < 3 || n > 4) return usage("profile USER ENTRY VALUE [TEXT]");
        return report(pko::adminSetProfileEntry(a[1], a[2], a[3], n == 4 ? a[4] : ""), "profile " + a[1]);
    }
    if (cmd == "share") {
        if (n < 1) return usage("share OWNER [NAME...]");
        return report(pko::adminSetShare(a[1], std::vector<std::string>(a.begin() + 2, a.end())), "share " + a[1]);
    }
    if (cmd == "deliver") {
        if (n < 2) return usage("deliver FROM TO... [-c CC]... [-s SUBJECT] [-t TEXT | -f FILE] [-a NAME=FILE]...");
        std::vector<std::string> to, cc;
        std::vector<pko::AdminAttachment> attachments;
        std::string subject, text;
        bool haveText = false;
        // Recipients and options may be mixed in any order. An option takes the next word whole by
        // advancing i, so a value may itself begin with '-', as in -s "-draft-". -c and -a add up,
        // a repeated -s replaces the earlier subject, and the text may be given only once.
        for (size_t i = 2; i < a.size(); ++i) {
            const std::string& w = a[i];
            if (w == "-c" || w == "-s" || w == "-t" || w == "-f" || w == "-a") {
                if (i + 1 >= a.size()) return usage("option " + w + " needs a value");
                const std::string& v = a[++i];
                if (w == "-a") {
                    // Here the split is at the first '=', unlike in set-rights, so the file's path
                    // may contain one: "a=b=c" attaches the file "b=c" under the name "a". The
                    // last test refuses an empty path.
                    size_t eq = v.find('=');
                    if (eq == 0 || eq == std::string::npos || eq > 127 || eq + 1 == v.size())
                        return usage("attachments are NAME=FILE (NAME 1 to 127 characters)");
                    // Tested before the file is opened, so a surplus attachment is reported as a
                    // usage error without being read. The limit stays one below kMaxBodyParts.
                    if (attachments.size() >= pko::kMaxBodyParts - 1) return usage("at most 10 attachments");
                    std::ifstream f(v.substr(eq + 1), std::ios::binary);
                    if (!f) { std::fprintf(stderr, "pelkonet: cannot read %s\n", v.substr(eq + 1).c_str()); return 1; }
                    attachments.push_back({v.substr(0, eq), std::string(std::istreambuf_iterator<char>(f), {})});
                } else if (w == "-c") cc.push_back(v);
                else if (w == "-s") subject = v;
                else if (haveText) return usage("give the text once (-t or -f)");
                else if (w == "-t") { text = v; haveText = true; }
                else {
                    // Opened in binary so that the bytes reach the message unchanged. A separate
                    // haveText flag is kept because text may rightly be empty: testing
                    // text.empty() would let a second -t or -f through after an empty file.
                    std::ifstream f(v, std::ios::binary);
                    if (!f) { std::fprintf(stderr, "pelkonet: cannot read %s\n", v.c_str()); return 1; }
                    text.assign(std::istreambuf_iterator<char>(f), {});
                    haveText = true;
                }
            } else if (!w.empty() && w[0] == '-') {
                return usage("unknown option " + w);
            } else {
                to.push_back(w);
            }
        }
        if (subject.size() > 64) return usage("the subject has at most 64 characters");
        std::vector<std::string> ids;
        int rc = report(pko::adminDeliver(a[1], to, cc, subject, text, &ids, attachments), "deliver");
        // Ids are printed whatever rc is, so those the call handed back are shown even when it
        // reports a failure.
        for (auto& id : ids) std::printf("%s\n", id.c_str());
        return rc;
    }
    if (cmd == "deliver-report") {
        if (n < 3 || n > 6) return usage("deliver-report USER CLASS KIND [STATUS-FIELD [PART0-FILE [STATUS-FILE]]]");
        if (a[2].size() != 1 || a[3].size() != 1) return usage("CLASS and KIND are one character each");
        std::string texts[2];
        for (size_t i = 0; i < 2; ++i) {
            // The files are optional from the right. The first is a[5] and needs n of at least 5,
            // the second is a[6] and needs 6; with n = 5 the loop reads one file and leaves
            // texts[1] empty.
            if (n < 5 + i) break;
            std::ifstream f(a[5 + i], std::ios::binary);
            if (!f) { std::fprintf(stderr, "pelkonet: cannot read %s\n", a[5 + i].c_str()); return 1; }
            texts[i].assign(std::istreambuf_iterator<char>(f), {});
        }
        std::string id;
        int rc = report(pko::adminDeliverReport(a[1], a[2][0], a[3][0], n >= 4 ? a[4] : "", texts[0], texts[1], &id),
                        "deliver-report");
        if (!id.empty()) std::printf("%s\n", id.c_str());
        return rc;
    }
    if (cmd == "seed") {
        if (n < 3 || n > 4) return usage("seed USER FOLDER COUNT [SUBJECT]");
        char* end = nullptr;
        const unsigned long count = std::strtoul(a[3].c_str(), &end, 10);
        // An overlong number is clamped by strtoul to its largest value and "-1" wraps round to
        // it, so both fail the upper limit instead of seeding a wrong count. The limit also makes
        // the narrowing to uint32_t exact.
        if (a[3].empty() || *end != 0 || count > 100000) return usage("COUNT must be a number from 0 to 100000");
        return report(pko::adminSeedMessages(a[1], a[2], uint32_t(count), n == 4 ? a[4] : "Message", nullptr),
                      "seed " + a[1]);
    }
    if (cmd == "show") {
        if (n < 1 || n > 2) return usage("show USER [FOLDER]");
        std::vector<std::string> lines;
        pko::Result r = pko::adminShowMailbox(a[1], n == 2 ? a[2] : "", lines);
        printLines(lines);
        return report(r, "show " + a[1]);
    }
    if (cmd == "make-folder") {
        if (n != 2) return usage("make-folder USER FOLDER");
        return report(pko::adminMakeFolder(a[1], a[2]), "make-folder " + a[2]);
    }
    if (cmd == "file") {
        if (n != 3) return usage("file USER ID FOLDER");
        return report(pko::adminFileMessage(a[1], a[2], a[3]), "file " + a[2]);
    }
    if (cmd == "dump") {
        if (n != 1) return usage("dump USER");
        std::vector<std::string> lines;
        pko::Result r = pko::adminDumpMailbox(a[1], lines);
        for (auto& l : lines) std::printf("%s\n", l.c_str());
        return report(r, "dump " + a[1]);
    }
    if (cmd == "message") {
        if (n != 2) return usage("message USER ID");
        std::vector<std::string> lines;
        pko::Result r = pko::adminShowMessage(a[1], a[2], lines);
        printLines(lines);
        return report(r, "message " + a[2]);
    }
    if (cmd == "status") {
        if (n != 3 || a[3].size() != 1) return usage("status USER ID CHAR");
        // Only the length is checked here. The character goes to the library as given, and its
        // result decides whether the command succeeds.
        return report(pko::adminSetMessageStatus(a[1], a[2], a[3][0]), "status " + a[2]);
    }
    if (cmd == "address-book") {
        if (n != 2) return usage("address-book USER FILE");
        std::ifstream f(a[2], std::ios::binary);
        // A file that can't be opened has to end the command here: it would otherwise look like an
        // empty one, and an empty file is the way to remove the address book.
        if (!f) { std::fprintf(stderr, "pelkonet: cannot read %s\n", a[2].c_str()); return 1; }
        const std::string bytes(std::istreambuf_iterator<char>(f), {});
        if (bytes.size() > 1024) return usage("an address book has at most 1024 bytes");
        return report(pko::PkoSetNcAssocRecord(20, a[1], 1, bytes), "address-book");
    }
    if (cmd == "login") {
        if (n != 1) return usage("login USER");
        return report(pko::adminLogin(a[1]), "login " + a[1]);
    }
    if (cmd == "logout") {
        if (n != 0) return usage("logout takes no arguments");
        return report(pko::adminLogout(), "logout");
    }
    if (cmd == "set") {
        if (n != 2) return usageOf("usage: pelkonet set KEY VALUE", kSetKeys);
        pko::Result r = pko::adminSetConfig(a[1], a[2]);
        // A refused key or value is answered with the list of keys alone and exit code 2; other
        // failures go through report and give 1.
        if (r == pko::kBadArgument) return usageOf("not a service setting: " + a[1] + " " + a[2], kSetKeys);
        return report(r, "set " + a[1]);
    }
    if (cmd == "fault") {
        if (n < 1) return usageOf("usage: pelkonet fault RULE...", kFaultRules);
        std::string rule;
        // The shell's words are joined again with single blanks, as adminAddFault takes the rule
        // as one string. "fault busy PkoSendMailMsg 3" and the same rule in quotes both give "busy
        // PkoSendMailMsg 3".
        for (size_t i = 1; i < a.size(); ++i) rule += (i > 1 ? " " : "") + a[i];
        pko::Result r = pko::adminAddFault(rule);
        if (r == pko::kBadArgument) return usageOf("not a fault rule: " + rule, kFaultRules);
        return report(r, "fault " + rule);
    }
    if (cmd == "clear-faults") {
        if (n != 0) return usage("clear-faults takes no arguments");
        return report(pko::adminClearFaults(), "clear-faults");
    }
    if (cmd == "raise-ready") {
        if (n != 1) return usage("raise-ready DIR");
        std::string path = a[1] + "/VAVUZO.SIG";
        // Opening the stream for writing is the whole job: it creates the file, or empties one
        // that is already there, and nothing is written to it. The directory must exist, since
        // ofstream does not create one.
        std::ofstream f(path, std::ios::binary);
        if (!f) { std::fprintf(stderr, "pelkonet: cannot create %s\n", path.c_str()); return 1; }
        return 0;
    }
    return usage("unknown command " + cmd);
}
