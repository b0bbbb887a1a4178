// LOGOUT: logs this workstation's user out of the network root.
#include "pko.h"

#include <cstdio>
#include <string>

int main(int argc, char** /*argv*/) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: LOGOUT\n");
        return 2;
    }
    // The name is fetched before adminLogout because the closing message still needs it.
    // kNotLoggedIn from either call ends with exit code 0, so running LOGOUT with nobody logged in
    // is not an error.
    std::string name;
    pko::Result r = pko::PkoGetUserName(name);
    if (r == pko::kOk) r = pko::adminLogout();
    if (r == pko::kNotLoggedIn) {
        std::printf("no user is logged in to the network\n");
        return 0;
    }
    if (r != pko::kOk) {
        std::fprintf(stderr, "LOGOUT: %s\n", pko::resultText(r).c_str());
        return 1;
    }
    std::printf("%s logged out of the network\n", name.c_str());
    return 0;
}
