// RIZADAD's download leg alone (-2): the messages of ann's network General
// (10,000 by default: texts of 2 to 4 KB, one in twenty with a 20 KB
// attachment, about 40 MB) exported from the network stand-in and imported
// into an empty laptop store, beside `cp -r` of the same message files and
// `cp -r` followed by `sync`. The programs run as they are built, in child
// processes, on a copy of one set-up made once per run through the
// stand-in's calls; the copy is made outside the timed part. At the end the
// ratios download / `cp -r` are printed.
//
// DLBENCH_MESSAGES=N takes N messages instead (a quick look);
// DLBENCH_KEEP=1 keeps the scratch folder and names it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pko.h"

// Times a RIZADAD child process against cp and sync children that work on the same message files.
// One Setup object, built on the first call of setup() and shared by the benchmarks, holds the
// scratch folder, the copied programs and a template tree. BM_Download copies the template to a
// work folder for each iteration, while copyRun reads the message files straight from the
// template. A set-up failure is carried in Setup::error, which the benchmarks check before they
// run anything. RatioReporter picks the seconds per iteration out of the finished runs, and main
// divides them.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kAnn = "ann@demo@omail";
constexpr const char* kSenders[] = {"bob@demo@omail", "carol@demo@omail"};

// The environment is read again at each call, so the number seeded and the total expected later
// agree only while the variable stays unchanged.
uint32_t messageCount() {
    const char* n = std::getenv("DLBENCH_MESSAGES");
    return n && *n ? uint32_t(std::strtoul(n, nullptr, 10)) : 10000u;
}

// A child program in `cwd` with the environment plus `extra` (NAME=VALUE;
// an empty value unsets NAME), its output into `out`; its exit status, or
// -1 when it did not run or end normally.
int runProgram(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& extra,
               const fs::path& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        bool replaced = false;
        // Both sides are compared up to and including the '=' of x, so WINDIR=/a displaces an
        // inherited WINDIR=/b but leaves WINDIRS=/c alone.
        for (auto& x : extra) replaced = replaced || v.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env.push_back(v);
    }
    for (auto& x : extra)
        if (x.back() != '=') env.push_back(x);
    // args and envp only point into the strings of argv and env, which must stay unchanged until
    // execve has taken them. Each array needs the null entry at its end.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Empties the stdio buffers before fork duplicates them, so the child holds no pending text of
    // the parent.
    std::fflush(nullptr);
    pid_t kid = ::fork();
    if (kid < 0) return -1;
    if (kid == 0) {
        // A failed redirection, chdir or exec ends the child with 127, which the parent returns
        // like any other exit status; -1 stands for a failed fork or wait, or an end by signal.
        // The output file is opened before the chdir, so a relative path counts from the parent's
        // folder. Descriptors 1 and 2 share one file offset, so the two streams do not overwrite
        // each other.
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(kid, &status, 0) != kid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A file that cannot be opened gives an empty string, so a mailbox folder without an owner file
// simply does not match.
std::string readText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Text of message i: 2 to 4 KB of lines, different for every message, and
// the terminating zero the transport stores.
std::string textOf(uint32_t i) {
    static const char* const kWords[] = {"budget", "figures", "site", "photos", "review", "meeting", "report",
                                         "trip",   "plan",    "draft", "quarter", "notes", "project", "team"};
    // The remainder lies in 0 to 2048, so the size runs from 2048 to 4096 bytes before the final
    // zero. For i = 1, 7919 % 2049 is 1772 and the size 3820.
    const size_t size = 2048 + (size_t(i) * 7919u) % 2049u;
    std::string t = "Message " + std::to_string(i + 1) + "\r\n";
    // The generator is seeded from the message number alone, so message i has the same text in
    // every run; unsigned arithmetic wraps without harm.
    uint32_t x = i * 2654435761u + 1;
    size_t column = 0;
    while (t.size() < size) {
        x = x * 1103515245u + 12345u;
        // The low bits of a generator modulo a power of two repeat with short periods, so the word
        // is picked from the upper half.
        const char* w = kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
        t += w;
        column += std::strlen(w) + 1;
        // column counts each word with its space. A break comes once it passes 64, so a line holds
        // at most 71 characters: 64 plus a seven-letter word.
        if (column > 64) {
            t += "\r\n";
            column = 0;
        } else {
            t += ' ';
        }
    }
    // The loop can overshoot by part of a word or line break; the cut makes the length exact, and
    // the zero then adds one byte.
    t.resize(size);
    t.push_back('\0');
    return t;
}

std::string attachmentOf(uint32_t i) {
    std::string a(20 * 1024, '\0');
    uint32_t x = i + 17;
    for (auto& c : a) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return a;
}

// The drive letters are those envFor maps: D: is the folder a program runs on and M: its mail
// folder, so the same text serves the template and its copies.
const char kConfig[] =
    "Path of Network Message Store: D:\\NETSTORE\\\n"
    "Path of Remote Message Store: M:\\\n"
    "Filter String:\n"
    "Get New Mail Folder: General\n"
    "Use Filter: No\n"
    "Review Messages: No\n"
    "Path of PC Dialin Directory: D:\\DIAL\n"
    "Retrieve All Unread Messages: No\n"
    "Retrieve All Network Folders: Yes\n"
    "Network Folder: General\n"
    "Retrieve NCDA Pattern:\n"
    "Retrieve NCDA Names: No\n"
    "Retrieve NCDA Aliases: No\n"
    "Retrieve NCDA Lists: No\n"
    "Retrieve Only Unread: No\n"
    "Output All Remote Folders: No\n"
    "Remote Folder: Inbox\n"
    "Save Remote Messages: Yes\n"
    "Save Network Messages: Yes\n"
    "Attachment Size Threshold: 100000\n"
    "Automatic logout after transfers: No\n"
    "Windows Vavuzo automatic login: No\n"
    "Windows Vavuzo automatic logout: No\n"
    "Use Attachment Limit Threshold: Yes\n";

// Owns the scratch folder from mkdtemp to the destructor. The constructor stops at the first
// failure and leaves a reason in error; the paths and files of later steps are then missing, so
// nothing may be run while error is set.
struct Setup {
    fs::path dir, prog, tmpl, work;
    fs::path messages;            // the template's network message files
    std::string error;

    // D, M and the network root follow the folder passed in, so the same programs work on the
    // template during set-up and on the copy in the timed runs. P stays on the one program folder
    // they share.
    std::vector<std::string> envFor(const fs::path& at) const {
        return {"OMAIL_DRIVES=D=" + at.string() + ";M=" + (at / "mail").string() + ";P=" + prog.string(),
                "OMAIL=M:\\", "OMAILUSER=" + std::string(kAnn), "PELKO_ROOT=" + (at / "net").string(),
                "OMAIL_ANSWERS=" + (at / "answers.txt").string(), "WINDIR=" + at.string(), "PELKO_STATION="};
    }

    Setup() {
        const char* base = std::getenv("TMPDIR");
        std::string d = std::string(base && *base ? base : "/tmp") + "/dlbenchXXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the writable string and d
        // holds the real name afterwards.
        if (!::mkdtemp(d.data())) {
            error = "no scratch folder";
            return;
        }
        dir = d;
        prog = dir / "prog";
        tmpl = dir / "template";
        work = dir / "run";
        std::error_code ec;
        fs::create_directories(prog);
        fs::create_directories(tmpl / "mail");
        // The programs and resource files, copied: the run writes into its
        // program directory.
        for (auto& e : fs::directory_iterator(OMAIL_PROGRAM_DIR)) {
            const auto name = e.path().filename().string();
            const bool rsc = name.size() > 4 && name.substr(name.size() - 4) == ".RSC";
            // copy_file carries the permission bits over, so the copied programs can still be
            // executed.
            const bool exe = ::access(e.path().c_str(), X_OK) == 0 && e.is_regular_file();
            if (rsc || exe) fs::copy_file(e.path(), prog / name, fs::copy_options::overwrite_existing, ec);
        }
        // The laptop: an empty store, kept locally.
        writeText(tmpl / "mail" / "omail.ini", "PelkoMessageStore=N\r\n");
        writeText(tmpl / "mail" / "OMAIL.CFG", "UserName=ann\r\n");
        // The root file "folders" with no folders, the next folder id 1.
        writeText(tmpl / "mail" / "folders", std::string("\x06\x00ROOT\x00\x00\x00\x00\x12\x00\x00\x00\x01\x00\x00\x00", 18));
        // The network store's directory says it is one, and whose.
        fs::create_directories(tmpl / "NETSTORE");
        writeText(tmpl / "NETSTORE" / "OMAIL.CFG", "UserName=ann\r\nNetworkMessageStore=Y\r\n");
        std::string cfg;
        // Puts a carriage return before each newline, so "No\n" is written as "No\r\n".
        for (const char* p = kConfig; *p; ++p) {
            if (*p == '\n') cfg += '\r';
            cfg += *p;
        }
        writeText(tmpl / "mail" / "VAVUZO.CFG", cfg);
        writeText(tmpl / "answers.txt", "OK\nOK\nOK\nOK\n");
        writeText(tmpl / "empty.qvd", "");
        std::vector<std::string> env = envFor(tmpl);
        env.push_back("PELKO_ROOT=");
        if (runProgram({(prog / "dizevare").string(), "-T", "empty.qvd", "-B", "-!", "-U", kAnn}, tmpl, env,
                       dir / "dizevare.out") != 0) {
            error = "dizevare: " + readText(dir / "dizevare.out");
            return;
        }
        // The network: ann logged in on this workstation, her General filled.
        const std::string root = (tmpl / "net").string();
        pko::setRootForTest(root);
        if (pko::adminCreateRoot(root) || pko::adminAddUser(kAnn, "Ann Demo") ||
            pko::adminAddUser(kSenders[0], "Bob Demo") || pko::adminAddUser(kSenders[1], "Carol Demo") ||
            pko::adminSetConfig("zone-minutes", "480") || pko::adminLogin(kAnn)) {
            error = "network root";
            return;
        }
        const uint32_t n = messageCount();
        // Builds a message from its index alone. Senders alternate, and i = 19, 39, 59 and so on
        // get an attachment, 500 among 10,000 messages; i = 39 names it DATA0001.BIN.
        auto make = [](uint32_t i, pko::SeedMessage& m) {
            m.sender = kSenders[i % 2];
            m.subject = "Figures " + std::to_string(i + 1);
            m.text = textOf(i);
            if (i % 20 == 19) {
                char name[32];
                std::snprintf(name, sizeof name, "DATA%04u.BIN", unsigned(i / 20));
                m.attachments.emplace_back(name, attachmentOf(i));
            }
        };
        if (pko::adminSeedMail(kAnn, "General", n, make, nullptr)) {
            error = "seeding the mailbox";
            return;
        }
        pko::setRootForTest("");
        // The mailbox is found by the start of its owner file, not by its folder name; anything
        // after ann's name, such as a line end, does not matter.
        for (auto& box : fs::directory_iterator(tmpl / "net" / "mail"))
            if (readText(box.path() / "owner").rfind(kAnn, 0) == 0) messages = box.path() / "m";
        if (messages.empty()) error = "no mailbox of ann";
    }
    // Runs at process exit, since the object is a static of setup(). The test for an empty dir
    // covers a set-up that failed before it had a folder.
    ~Setup() {
        if (const char* keep = std::getenv("DLBENCH_KEEP"); keep && *keep == '1') {
            std::printf("scratch folder kept: %s\n", dir.c_str());
            return;
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    // A fresh copy of the set-up to run on.
    bool freshWork() {
        // A file left from the last run that the template also has makes the copy fail, as no
        // overwrite option is given, so the result of the copy is the one that counts.
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::copy(tmpl, work, fs::copy_options::recursive, ec);
        return !ec;
    }
};

// The benchmarks call this before their loops, so building the set-up is not timed.
Setup& setup() {
    static Setup s;
    return s;
}

size_t countFiles(const fs::path& p) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        n += it->is_regular_file();
    return n;
}

void BM_Download(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // The exit status and this total are both checked, so a run that ended normally but exported
    // too little does not pass as a full download.
    const std::string want = "Total number of messages exported: " + std::to_string(messageCount());
    for (auto _ : state) {
        state.PauseTiming();
        if (!s.freshWork()) {
            state.SkipWithError("copy of the set-up");
            return;
        }
        state.ResumeTiming();
        // Process start and end are inside the timed part, as they are for cp in copyRun.
        const int rc = runProgram({(s.prog / "RIZADAD").string(), "-2", "-U", kAnn}, s.work, s.envFor(s.work),
                                  s.dir / "rizadad.out");
        state.PauseTiming();
        const std::string out = readText(s.dir / "rizadad.out");
        if (rc != 0 || out.find(want) == std::string::npos) {
            std::fprintf(stderr, "RIZADAD ended with %d:\n%s\n", rc, out.c_str());
            state.SkipWithError("the download failed");
            return;
        }
        // The timer must be running again when the body ends, because the next pass and the end of
        // the loop both stop it.
        state.ResumeTiming();
    }
    state.counters["messages"] = double(messageCount());
}

void copyRun(benchmark::State& state, bool sync) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const fs::path target = s.dir / "copy";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        // cp -r into an existing folder would put the messages in copy/m instead of making copy
        // itself, so the target has to be gone first.
        fs::remove_all(target, ec);
        state.ResumeTiming();
        int rc = runProgram({"/bin/cp", "-r", s.messages.string(), target.string()}, s.dir, {}, s.dir / "cp.out");
        // sync without arguments flushes the whole system's pending writes, so other activity on
        // the machine shows up in this figure.
        if (rc == 0 && sync) rc = runProgram({"/bin/sync"}, s.dir, {}, s.dir / "cp.out");
        if (rc != 0) {
            state.SkipWithError("cp -r failed");
            return;
        }
    }
    // Counts the copy left by the last pass, so the figure is for one copy and not for the sum of
    // them.
    state.counters["files"] = double(countFiles(target));
}

void BM_CopyR(benchmark::State& state) { copyRun(state, false); }
void BM_CopyRSync(benchmark::State& state) { copyRun(state, true); }

// The work is done in child processes, whose CPU time is not that of the benchmark's own thread,
// so real time is the measure.
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CopyR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyRSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Seconds per iteration. A value stays 0 when its benchmark failed or was filtered out, and
    // main then prints no ratio that needs it.
    double download = 0, copy = 0, copySync = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            // The accumulated time covers all iterations of the run: three copies in 1.5 s give
            // 0.5 s.
            const double seconds = r.real_accumulated_time / double(r.iterations);
            const std::string name = r.benchmark_name();
            // Names are matched by prefix because the library appends parts such as the iteration
            // count. BM_CopyRSync is tested before BM_CopyR, which is a prefix of it.
            if (name.rfind("BM_Download", 0) == 0) download = seconds;
            else if (name.rfind("BM_CopyRSync", 0) == 0) copySync = seconds;
            else if (name.rfind("BM_CopyR", 0) == 0) copy = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.download > 0 && reporter.copy > 0)
        std::printf("download / cp -r: %.1f (%.2f s / %.3f s)\n", reporter.download / reporter.copy, reporter.download,
                    reporter.copy);
    if (reporter.download > 0 && reporter.copySync > 0)
        std::printf("download / (cp -r, sync): %.1f (%.2f s / %.3f s)\n", reporter.download / reporter.copySync,
                    reporter.download, reporter.copySync);
    benchmark::Shutdown();
    return 0;
}
