// Shared by the library's tests: a fresh network root per test, the
// library's state at its load values, and the wire vectors of the fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pko.h"
#include "pkoxint.h"

namespace pkoxtest {

inline std::string bytesOfHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline const std::map<std::string, std::string>& wire() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/wire.txt");
        std::string name, hex;
        while (in >> name >> hex) t[name] = bytesOfHex(hex);
        return t;
    }();
    return table;
}

inline std::string vec(const std::string& name) {
    auto it = wire().find(name);
    EXPECT_NE(it, wire().end()) << name;
    return it == wire().end() ? std::string() : it->second;
}

class Network : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pkoxXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(pko::adminCreateRoot(dir_ + "/root"), 0);
        pko::setRootForTest(dir_ + "/root");
        ASSERT_EQ(pko::adminSetConfig("server-name", "FS1"), 0);
        pko::resetProcessState();
        pko::setTransportPeerForTest(nullptr);
        pkoxResetState();
        etxRemoveStringForTest(0);
        pkoxFailAllocations(0);
        PkoxTzNames names{"PST", "PDT"};
        PKOINITTZ(1, 28800, &names);
    }
    void TearDown() override {
        pko::setTransportPeerForTest(nullptr);
        pko::resetProcessState();
        pko::setRootForTest("");
        pkoxResetState();
        etxRemoveStringForTest(0);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

}  // namespace pkoxtest
