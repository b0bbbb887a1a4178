// A fresh drive T: and machine table for each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dosfs.h"
#include "fil.h"
#include "filsem.h"
#include "log.h"

// Gives a test its own temporary directory, mapped as drive T:, with the table directory sft
// inside it. SetUp maps the drive before it starts the file and semaphore modules, and clears the
// hooks before filSemInit. TearDown puts the global settings back, then removes the directory, so
// state does not leak into the next test.
class SemDrive : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/semXXXXXX";
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        std::filesystem::create_directory(root + "/sft");
        std::string drives = "T=" + root;
        ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
        dos::selectDisk('T' - 'A');
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
        filSemReset();
        filSemSetTableDir((root + "/sft").c_str());
        filSemSetSharingHook(nullptr);
        filSemSetNetWareOps(nullptr);
        filSemInit();
    }
    void TearDown() override {
        filSemReset();
        filSemSetTableDir(nullptr);
        filSemSetSharingHook(nullptr);
        filSemSetNetWareOps(nullptr);
        filSetSemRemoveHook(nullptr);
        logSetEnabled(true);
        dos::configure("C=/", "");
        // With an error code remove_all reports a failure here instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string host(const std::string& rel) const { return root + "/" + rel; }
    void put(const std::string& rel, const std::string& bytes) const {
        std::ofstream(host(rel), std::ios::binary) << bytes;
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(host(rel)); }
};
