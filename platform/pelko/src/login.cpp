// LOGIN: logs the named user of the network root in on this workstation.
#include "pko.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == 0) {
        std::fprintf(stderr, "usage: LOGIN USER   (USER is item@group@org, or item alone when unique)\n");
        return 2;
    }
    pko::Result r = pko::adminLogin(argv[1]);
    if (r != pko::kOk) {
        std::fprintf(stderr, "LOGIN: %s: %s\n", argv[1], pko::resultText(r).c_str());
        return 1;
    }
    std::string name;
    pko::PkoGetUserName(name);
    std::printf("%s logged in to the network\n", name.c_str());
    return 0;
}
