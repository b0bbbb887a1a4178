// The directory administration tool as a program: command lines in, the
// exact standard output and the exit code out, on a mail set-up of its own.
// A few entry points are also checked in this process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dau.h"
#include "zavurav.h"

namespace {

namespace fs = std::filesystem;

// Gives an empty string for a table that cannot be loaded, an index past its end or a null text,
// so a missing resource shows up as a failed comparison instead of a crash.
std::string table(const char* name, uint16_t n) {
    uint16_t count = 0;
    const char* const* t = zavuravLoadTable(name, &count);
    return t && n < count && t[n] ? t[n] : "";
}
std::string err(uint16_t n) { return table("OMDIRERR", n); }

// Read while the program starts, before a test runs, so the damaged table installed further down
// cannot affect it.
const std::string kBanner = table("OMDIRHLP", 0);
// success picks only the last line and is independent of the counts: a run that fails before its
// first record expects summary(0, 0, false).
std::string summary(uint32_t ok, uint32_t failed, bool success) {
    return "\n" + std::to_string(ok) + " records successfully processed.\n" + std::to_string(failed) +
           " records unsuccessfully processed.\n\n" + (success ? "Conversion completed successfully.\n" : "Conversion failed.\n");
}

// Each test gets a fresh temporary folder with a mail directory, a program directory and a copy of
// the tool. run starts that copy as a separate process, so files are the only state passed between
// runs.
class DadmRun : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dadmXXXXXX";
        // mkdtemp writes the final name over the X characters in tmpl itself, so root is taken
        // from tmpl afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directories(root + "/mail");
        fs::create_directories(root + "/prog");
        // The program finds its directory by its own path: a copy, not a link.
        fs::copy_file(DIZEVARE, root + "/prog/dizevare");
        fs::copy_file(std::string(OMAIL_PROGRAM_DIR) + "/OMAILUTL.RSC", root + "/prog/OMAILUTL.RSC");
        put("mail/omail.ini", "PelkoMessageStore=N\r\n");
        put("mail/OMAIL.CFG", "UserName=ann\r\n");
        // The length is given because the bytes contain zeros; without it the string would end
        // after the first byte.
        put("mail/folders", std::string("\x06\x00ROOT\x00\x00\x00\x00\x12\x00\x00\x00\x08\x00\x00\x00", 18));
        put("empty.qvd", "");
        put("answers.txt", "");
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void put(const std::string& rel, const std::string& bytes) const {
        // The stream is a temporary: the file is replaced, written and closed by the end of the
        // statement, before the tool is started.
        std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string.
    std::string get(const std::string& rel) const {
        std::ifstream f(root + "/" + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Single quotes keep the shell from touching anything inside. A quote in the text closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    static std::string quote(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    // Runs the tool in the set-up's folder; returns the exit code.
    int run(const std::vector<std::string>& args, std::string* out) const {
        // The environment is set for this one command: drive letters are mapped into the temporary
        // folder, PELKO_ROOT is removed so the caller's value has no effect, and prompts are
        // answered from answers.txt. Relative names in args are resolved against root.
        std::string cmd = "cd " + quote(root) + " && env -u PELKO_ROOT OMAIL_DRIVES=" +
                          quote("D=" + root + ";M=" + root + "/mail;P=" + root + "/prog") +
                          " OMAIL='M:\\' OMAILUSER=ann@demo@omail OMAIL_ANSWERS=" + quote(root + "/answers.txt") +
                          " ./prog/dizevare";
        for (const std::string& a : args) cmd += " " + quote(a);
        // Only standard output is compared, and with empty input the tool cannot wait for the
        // terminal.
        cmd += " </dev/null 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return -1;
        out->clear();
        char buf[4096];
        // Reads to the end of the output before pclose, so the tool is never stopped by a full
        // pipe.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
        const int status = ::pclose(p);
        // An end by signal gives -1, which no real exit code can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The cases share one set-up and run in order, so a book written by one is still there for those
// after it. The last two leave out -! and supply the answer instead: Cancel ends with 137, OK with
// 0.
TEST_F(DadmRun, CommandLines) {
    // Asking for help puts the OMDIRCPY text in front of these two, while a call without arguments
    // puts the banner there; both exit with 22.
    const std::string help = table("OMDIRHLP", 1) + table("OMDIRHLP", 2);
    const std::string toBook = kBanner + "Converting from .QVD ASCII format to OrvaneMail AddressBook\n\n";
    // A reported problem does not always end the run: the stray name prints a Fatal line, yet the
    // conversion completes with code 0. With -S0 the exit code is the only sign of failure.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string answers;
        std::string out;
        int code;
    } cases[] = {
        {"help asked for", {"-?"}, "", table("OMDIRCPY", 0) + help, 22},
        {"help by -H", {"/h"}, "", table("OMDIRCPY", 0) + help, 22},
        {"no arguments", {}, "", kBanner + help, 22},
        {"-T alone has no destination", {"-T"}, "",
         " Fatal: Cannot initialize dau.\n" + err(4) + summary(0, 0, false), 22},
        {"-L3", {"-L3", "-T", "empty.qvd", "-B"}, "",
         " Fatal: Invalid page size specified for -L switch.\n" + summary(0, 0, false), 79},
        {"-L1", {"-L1", "-T", "empty.qvd", "-B", "-!"}, "", toBook + summary(0, 0, true), 0},
        {"-S0 prints nothing", {"-S0", "-T", "empty.qvd", "-B", "-!"}, "", "", 0},
        {"-S0 prints nothing on failure either", {"-S0", "-T"}, "", "", 22},
        {"an unlisted switch is passed over", {"-K", "-T", "empty.qvd", "-B", "-!"}, "", toBook + summary(0, 0, true), 0},
        {"a stray name", {"stray", "-T", "empty.qvd", "-B", "-!"}, "",
         " Fatal: Unrecognized command line option: 'stray'.\n" + toBook + summary(0, 0, true), 0},
        {"a bad owner", {"-Ibogus", "-T", "empty.qvd", "-B"}, "", err(42) + summary(0, 0, false), 22},
        {"a missing value", {"-T", "empty.qvd", "-B", "-U"}, "", err(6) + summary(0, 0, false), 22},
        {"the book's replacement cancelled", {"-T", "empty.qvd", "-B"}, "Cancel\n", toBook + summary(0, 0, false), 137},
        {"the book's replacement confirmed", {"-T", "empty.qvd", "-B"}, "OK\n", toBook + summary(0, 0, true), 0},
    };
    for (const Case& c : cases) {
        // Rewritten for each case, so an answer left from an earlier one cannot confirm a later
        // prompt.
        put("answers.txt", c.answers);
        std::string out;
        EXPECT_EQ(run(c.args, &out), c.code) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// Without -A the change line replaces the file's old content, with -A it follows it. A name with a
// comma is written in quotes, so it stays one field when read back.
TEST_F(DadmRun, DeletesAndRenamesIntoAQvdFile) {
    const std::string head = kBanner;
    struct Case {
        std::vector<std::string> args;
        std::string before, after, out;
    } cases[] = {
        {{"-D", "Smith", "-T", "chg.qvd"}, "old\n", "D,Smith\n", head + "Deleting from .QVD ASCII format\n\n" + summary(1, 0, true)},
        {{"-D", "Smith", "-T", "chg.qvd", "-A"}, "old\n", "old\nD,Smith\n",
         head + "Deleting from .QVD ASCII format\n\n" + summary(1, 0, true)},
        {{"-D", "Sales, North", "-T", "chg.qvd"}, "", "D,\"Sales, North\"\n",
         head + "Deleting from .QVD ASCII format\n\n" + summary(1, 0, true)},
        {{"-R", "Old", "New", "-T", "chg.qvd", "-A"}, "old\n", "old\nR,Old,New\n",
         head + "Replacing member in .QVD ASCII format\n\n" + summary(1, 0, true)},
    };
    for (const Case& c : cases) {
        put("chg.qvd", c.before);
        std::string out;
        EXPECT_EQ(run(c.args, &out), 0) << c.args[1];
        EXPECT_EQ(out, c.out) << c.args[1];
        EXPECT_EQ(get("chg.qvd"), c.after) << c.args[1];
    }
    std::string out;
    // Missing names are refused with code 22: -D needs one, -R needs two, and each has its own
    // message.
    EXPECT_EQ(run({"-D"}, &out), 22);
    EXPECT_EQ(out, err(15) + summary(0, 0, false));
    EXPECT_EQ(run({"-R", "Old"}, &out), 22);
    EXPECT_EQ(out, err(14) + summary(0, 0, false));
}

TEST_F(DadmRun, BookToQvdAndBack) {
    put("in.qvd", "L,Team,the team,\r\nA,Crew,,Team\r\n");
    std::string out;
    ASSERT_EQ(run({"-T", "in.qvd", "-B", "-!"}, &out), 0) << out;
    EXPECT_EQ(out, kBanner + "Converting from .QVD ASCII format to OrvaneMail AddressBook\n\n" + summary(2, 0, true));
    ASSERT_EQ(run({"-B", "-T", "out.qvd"}, &out), 0) << out;
    EXPECT_EQ(out, kBanner + "Converting from OrvaneMail AddressBook to .QVD ASCII format\n\n" + summary(2, 0, true));
    // The entries come out in another order than they went in, alias first, but with the same
    // fields and CR LF endings.
    EXPECT_EQ(get("out.qvd"), "A,Crew,,Team\r\nL,Team,the team,\r\n");
    // Only aliases; then the copy of one QVD file into another.
    ASSERT_EQ(run({"-B", "-T", "alias.qvd", "-Oa"}, &out), 0) << out;
    EXPECT_EQ(get("alias.qvd"), "A,Crew,,Team\r\n");
    ASSERT_EQ(run({"-T", "alias.qvd", "-T", "copy.qvd"}, &out), 0) << out;
    // Copying from file to file ends the record with a bare LF, unlike the export from the book.
    EXPECT_EQ(get("copy.qvd"), "A,Crew,,Team\n");
    // -S2 prints every record's line.
    ASSERT_EQ(run({"-T", "in.qvd", "-B", "-!", "-S2"}, &out), 0) << out;
    // Only this part of the output is searched for, since -S2 prints more around it.
    EXPECT_NE(out.find(" Success: Added list Team\n Success: Added alias Crew\n"), std::string::npos) << out;
    // The journal of a run.
    ASSERT_EQ(run({"-T", "in.qvd", "-B", "-A", "-J", "-S2"}, &out), 0) << out;
    // Without a name after -J the journal goes into the mail directory; a named one, as below,
    // goes where the name points, here the run's own folder.
    EXPECT_TRUE(fs::exists(root + "/mail/OMAILDIR.JNL")) << out;
    // A journal of the run's own, named after -J.
    put("more.qvd", "L,Crew2,,\r\n");
    // -A keeps the existing entries, and the journal holds only the one this run added.
    ASSERT_EQ(run({"-T", "more.qvd", "-B", "-A", "-J", "run.jnl"}, &out), 0) << out;
    EXPECT_EQ(get("run.jnl"), "L,Crew2,,\r\n");
}

// The tables with OMDIRHLP one text short.
bool damaged(const char* name, const uint8_t** data, size_t* size) {
    // Static because the caller receives pointers into it that must stay valid after the return.
    static std::vector<uint8_t> bytes;
    for (const ZavuravBuiltinTable* t = zavuravBuiltinTables(); t && t->name; ++t) {
        if (std::strcmp(t->name, name) != 0) continue;
        if (std::strcmp(name, "OMDIRHLP") == 0) {
            bytes = {2, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0};
            *data = bytes.data();
            *size = bytes.size();
            return true;
        }
        *data = t->data;
        *size = t->size;
        // Every other built-in table is passed through unchanged, so OMDIRHLP is the only
        // difference from a normal run.
        return true;
    }
    return false;
}

// A function with a static string lets the write hook reach the text without capturing anything.
std::string& collected() {
    static std::string s;
    return s;
}

// Runs dadmMain in this process with a replaced resource finder and output hook. The checks use
// EXPECT, so the two resets at the end run even when one fails; otherwise later tests would
// inherit the damaged table and a pointer to a dead seams object.
TEST(Dadm, ADamagedTableCountEndsWithSix) {
    DauSeams seams;
    seams.write = [](const char* text, size_t n) { collected().append(text, n); };
    dauSetSeams(&seams);
    zavuravSetFindResource(damaged);
    // Writable arrays, because the argument list takes char pointers and string literals are
    // const.
    char name[] = "dizevare", a1[] = "-T", a2[] = "x.qvd", a3[] = "-B";
    char* args[] = {name, a1, a2, a3};
    EXPECT_EQ(dadmMain(args, 4), 6);
    EXPECT_EQ(collected(), "Incorrect number of resourced messages, exiting.\n");
    zavuravSetFindResource(nullptr);
    dauSetSeams(nullptr);
}

TEST(Dadm, ExitCodesAndSwitches) {
    struct Code {
        // Statuses above 255 are held at 255. A process keeps only the low eight bits of its exit
        // code, so 1024 passed on unchanged would read as 0, a success.
        int status, code;
    } codes[] = {{0, 0}, {22, 22}, {137, 137}, {255, 255}, {1024, 255}, {1174, 255}};
    for (const Code& c : codes) EXPECT_EQ(dadmExitCode(c.status), c.code) << c.status;
    struct Switch {
        const char* arg;
        StatusCode status;
        char code;
    } switches[] = {{"-b", 0, 'B'}, {"/T", 0, 'T'}, {"-!", 0, '!'}, {"-k", 82, 0}, {"name", 0, 100}, {"-", 82, 0}};
    for (const Switch& s : switches) {
        // Starts at 1, a value no case expects, so the cases with code 0 prove that it was
        // written.
        char code = 1;
        EXPECT_EQ(dadmParseSwitch(s.arg, &code), s.status) << s.arg;
        EXPECT_EQ(code, s.code) << s.arg;
    }
}

}  // namespace
