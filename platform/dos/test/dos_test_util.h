// A fresh drive T over a temporary directory for each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "dosfs.h"

// Gives each test an empty temporary host directory mounted as DOS drive T and makes T the current
// drive. Tests reach the same files from two sides: through the DOS calls, and through put, get
// and files, which go straight to the host directory. TearDown removes the directory with all it
// holds.
class DosDrive : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dosXXXXXX";
        // mkdtemp replaces the XXXXXX inside the string's own buffer, so tmpl names the real
        // directory afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ASSERT_EQ(dos::configure(("T=" + root).c_str(), ""), 0);
        dos::selectDisk('T' - 'A');
        dos::setTestFaults(dos::TestFaults{});
    }
    void TearDown() override {
        dos::configure("C=/", "");
        std::error_code ec;
        // Restores the owner's rights on the root in case a test took them away, since remove_all
        // needs them. The error code overloads keep a failure from throwing.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root, ec);
    }
    std::string host(const std::string& rel) const { return root + "/" + rel; }
    void put(const std::string& rel, const std::string& bytes) const {
        std::ofstream(host(rel), std::ios::binary) << bytes;
    }
    std::string get(const std::string& rel) const {
        std::ifstream f(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool hostExists(const std::string& rel) const { return std::filesystem::exists(host(rel)); }
    // Names of the entries directly in the drive's root.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root)) out.insert(e.path().filename().string());
        return out;
    }
};
