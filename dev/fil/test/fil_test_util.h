// A fresh drive for each test, started file manager, and the reports it made.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos_test_util.h"
#include "fil.h"
#include "filint.h"
#include "log.h"
#include "tm.h"

// Gives each test a mapped drive and a running file manager, and records its reports. SetUp
// installs collect as the report hook, which appends to the one vector that reports() returns, and
// tests read the results there. TearDown removes the hook before it resets the shared state.
struct Report {
    bool logged;
    StatusCode status;
    std::string src, title, text;
};

inline std::vector<Report>& reports() {
    static std::vector<Report> r;
    return r;
}

inline void collect(bool logged, StatusCode status, const char* src, int, const char* title, const char* text) {
    // A std::string must not be built from a null pointer, so null texts become empty.
    reports().push_back({logged, status, src ? src : "", title ? title : "", text ? text : ""});
}

class FilDrive : public DosDrive {
protected:
    char drive = 'T';

    void mapAs(char letter) {
        drive = letter;
        std::string spec = std::string(1, letter) + "=" + root;
        ASSERT_EQ(dos::configure(spec.c_str(), ""), 0);
        // Disks count from 0, so 'C' selects 2; the letter must be upper case.
        dos::selectDisk(static_cast<uint8_t>(letter - 'A'));
    }
    void SetUp() override {
        DosDrive::SetUp();
        dos::setZone(28800);
        tmClearRules();
        ASSERT_EQ(filInit(), 0);
        // Failures are still recorded; the log file stays out of the file table.
        logSetEnabled(false);
        reports().clear();
        filSetReportHook(collect);
    }
    void TearDown() override {
        filSetReportHook(nullptr);
        logClose();
        logSetEnabled(true);
        filSetSecurityKey(0);
        for (auto& e : filint::g().table) e = FileTableEntry{};
        dos::clearZone();
        DosDrive::TearDown();
    }
    // The pointer is valid only until the next report is added.
    const Report* lastReport() const { return reports().empty() ? nullptr : &reports().back(); }
};
