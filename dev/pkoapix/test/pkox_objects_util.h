// The object exports' tests: their wire vectors and a peer that records each
// request and answers it with the next group of replies.
#pragma once

#include <cstring>
#include <vector>

#include "pkox_test_util.h"

namespace pkoxtest {

inline const std::map<std::string, std::string>& objects() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/objects.txt");
        std::string name, hex;
        while (in >> name >> hex) t[name] = bytesOfHex(hex);
        return t;
    }();
    return table;
}

inline std::string obj(const std::string& name) {
    auto it = objects().find(name);
    EXPECT_NE(it, objects().end()) << name;
    return it == objects().end() ? std::string() : it->second;
}

// A request with its session key (bytes 12 to 15) blanked.
inline std::string unkeyed(std::string request) {
    for (size_t i = 12; i < 16 && i < request.size(); ++i) request[i] = 0;
    return request;
}

class Peer : public Network {
protected:
    void SetUp() override {
        Network::SetUp();
        setenv("PELKO_STATION", "0", 1);
        ASSERT_EQ(pko::adminAddUser("ann@sales@acme", "Ann"), 0);
        ASSERT_EQ(pko::adminLogin("ann@sales@acme"), 0);
        address_ = {1, 0, 0x51, 0x04, 0x09, 0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0};
    }
    // Each request is answered with the next group of replies (none left:
    // nothing comes back).
    void answer(std::vector<std::vector<std::string>> groups) {
        groups_ = std::move(groups);
        requests_.clear();
        targets_.clear();
        pko::setTransportPeerForTest([this](const pko::ServiceAddress& to, std::string_view request) {
            requests_.emplace_back(request);
            targets_.push_back(to);
            if (groups_.empty()) return std::vector<std::string>{};
            auto g = groups_.front();
            groups_.erase(groups_.begin());
            return g;
        });
    }
    std::array<uint8_t, 16> address_{};
    std::vector<std::vector<std::string>> groups_;
    std::vector<std::string> requests_;
    std::vector<pko::ServiceAddress> targets_;
};

}  // namespace pkoxtest
