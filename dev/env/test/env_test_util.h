// A fresh drive M over a temporary tree for each test, the product's own
// resource sources as the resource file, and fakes for the seams.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "rscc.h"

namespace envtest {

// The compiled resource lists of res/*.rsrc, read once.
inline const RsccSource& sources() {
    // Built at the first call and kept, since parsing is the same for each test. Parse errors are
    // therefore reported in the test that happens to ask first.
    static RsccSource src = [] {
        RsccSource s;
        std::vector<std::string> errors;
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(OMAIL_RES_DIR))
            if (e.path().extension() == ".rsrc") files.push_back(e.path().string());
        // Directory order is unspecified; sorting makes the parse order the same on each machine.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) rsccParseFile(f, s, errors);
        rsccResolve(s, errors);
        for (const auto& e : errors) ADD_FAILURE() << e;
        return s;
    }();
    return src;
}

// Lists a test puts in place of the product's (by id).
inline std::map<int16_t, std::vector<std::string>>& overrides() {
    // A static inside an inline function is a single object for all test files. SetUp empties it,
    // so no override reaches the next test.
    static std::map<int16_t, std::vector<std::string>> o;
    return o;
}

// Builds the stored form of a list: a two-byte count, high byte first, then each text with a
// closing NUL. The entries "AB" and "C" give 0, 2, 'A', 'B', 0, 'C', 0.
inline std::vector<uint8_t> cstList(const std::vector<std::string>& entries) {
    std::vector<uint8_t> d{static_cast<uint8_t>(entries.size() >> 8), static_cast<uint8_t>(entries.size())};
    for (const auto& e : entries) {
        d.insert(d.end(), e.begin(), e.end());
        d.push_back(0);
    }
    return d;
}

inline bool loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
    // Exactly four bytes of the type are read, so it needs no closing NUL. An override hides the
    // product's list even when it is empty.
    if (std::string(type, 4) == "CST#" && overrides().count(id)) {
        *out = cstList(overrides()[id]);
        return true;
    }
    for (const auto& r : sources().resources)
        if (std::equal(r.type.begin(), r.type.end(), type) && r.id == id) {
            *out = r.data;
            return true;
        }
    return false;
}

// Replaces entry n (from 1) of the product's list id.
inline void overrideEntry(int16_t id, size_t n, const std::string& text) {
    // The first change copies the product's list into the overrides; later changes to the same
    // list add to that copy.
    if (!overrides().count(id)) {
        std::vector<uint8_t> d;
        loadResource("CST#", id, &d);
        std::vector<std::string> list;
        // Skips the two-byte count; the entries are found by their closing NULs instead.
        size_t pos = 2;
        while (pos < d.size()) {
            size_t end = pos;
            while (d[end]) ++end;
            list.emplace_back(reinterpret_cast<const char*>(d.data()) + pos, end - pos);
            pos = end + 1;
        }
        overrides()[id] = list;
    }
    auto& l = overrides()[id];
    // An entry past the end extends the list with empty texts: n = 5 on a list of three adds two.
    // n must be at least 1, as n - 1 is the index.
    if (l.size() < n) l.resize(n);
    l[n - 1] = text;
}

struct Shown {
    StatusCode code;
    std::string argument;
};
inline std::vector<Shown>& shownBoxes() {
    static std::vector<Shown> s;
    return s;
}
inline std::map<std::string, std::string>& vars() {
    static std::map<std::string, std::string> v;
    return v;
}
inline int& platformCode() {
    static int k = 2;
    return k;
}
inline uint16_t& netKinds() {
    static uint16_t k = 0;
    return k;
}
// -1 means no failure, and n lets n allocations succeed before the rest fail. With 2, two calls
// count down to 0 and the third returns null.
inline int& allocFailAfter() {
    static int n = -1;
    return n;
}

inline void show(StatusCode code, const char* arg) { shownBoxes().push_back({code, arg ? arg : ""}); }
inline const char* getEnv(const char* name) {
    auto it = vars().find(name);
    return it == vars().end() ? nullptr : it->second.c_str();
}
inline int code() { return platformCode(); }
inline uint16_t kinds() { return netKinds(); }
inline bool moduleName(char* out, size_t size) {
    std::snprintf(out, size, "M:\\PROG\\RIZADAD.EXE");
    return true;
}
inline char* alloc(size_t n) {
    if (allocFailAfter() == 0) return nullptr;
    if (allocFailAfter() > 0) --allocFailAfter();
    return new char[n];
}
// Must match the new char[] in alloc.
inline void release(char* p) { delete[] p; }

// Members not set here keep the defaults of EnvSeams. A test changes the returned copy and
// installs it with envSetSeams.
inline EnvSeams testSeams() {
    EnvSeams s;
    s.loadResource = loadResource;
    s.showError = show;
    s.getEnv = getEnv;
    s.platformCode = code;
    s.netGetKinds = kinds;
    s.moduleFileName = moduleName;
    s.allocText = alloc;
    s.freeText = release;
    s.report = [](const char*, int, StatusCode, bool, const char*) {};
    s.logSetUserDir = [](const char*) {};
    return s;
}

// Temporary tree mapped as drive M.
class EnvTree : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/envXXXXXX";
        // mkdtemp replaces the X characters in the string itself, so root can be taken from it
        // only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ::setenv("OMAIL_DRIVES", ("M=" + root).c_str(), 1);
        ASSERT_EQ(dos::configure(("M=" + root).c_str(), ""), 0);
        // Drives count from 0 for A, which makes M number 12.
        dos::selectDisk('M' - 'A');
        dos::setTestFaults(dos::TestFaults{});
        ASSERT_EQ(filInit(), 0);
        overrides().clear();
        shownBoxes().clear();
        vars().clear();
        platformCode() = 2;
        netKinds() = 0;
        allocFailAfter() = -1;
        EnvSeams s = testSeams();
        // The seams are installed before the reset, so that the product's code does not run with
        // those of the previous test.
        envSetSeams(&s);
        envResetForTest();
        mkdir("PROG");
    }
    void TearDown() override {
        // Ends the product's state while drive M is still mapped, since a held lock refers to a
        // file on it.
        envTerm();
        dos::setTestFaults(dos::TestFaults{});
        dos::configure("", "");
        std::error_code ec;
        // The form with an error code does not throw, so a failed clean-up cannot break off the
        // test run.
        std::filesystem::remove_all(root, ec);
    }
    std::string host(const std::string& rel) const { return root + "/" + rel; }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(host(rel)); }
    void write(const std::string& rel, const std::string& text) const {
        // Parent directories are made as needed, so a test can write into a tree it has not built.
        std::filesystem::create_directories(std::filesystem::path(host(rel)).parent_path());
        std::ofstream(host(rel), std::ios::binary) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream f(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool isFile(const std::string& rel) const { return std::filesystem::is_regular_file(host(rel)); }
    bool isDir(const std::string& rel) const { return std::filesystem::is_directory(host(rel)); }
    // Program directory set from the module name M:\PROG\RIZADAD.EXE.
    void programDir() { ASSERT_EQ(envInitProgramDir(), 0); }
};

// Makes a null pointer comparable and printable, and keeps it distinct from an empty text.
inline std::string str(const char* p) { return p ? p : "(null)"; }

}  // namespace envtest
