// The path forms: UNC, NetWare server paths and their conversions.

#include "net_fixture.h"

namespace {

TEST(NetPaths, UncAndServerForms) {
    struct Case { const char* path; bool unc; bool server; };
    // Slashes may be mixed in a UNC path. The server form needs a name, a separator and then a
    // colon: "C:\MAIL" fails because its colon comes first. A null path belongs to neither form.
    const Case cases[] = {
        {"\\\\srv\\share", true, false}, {"//srv/share", true, false}, {"\\/srv", true, false},
        {"C:\\MAIL", false, false}, {"srv/vol:x", false, true}, {"srv\\vol:", false, true},
        {"\\x", false, false}, {"", false, false}, {nullptr, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(netIsUncPath(c.path), c.unc) << (c.path ? c.path : "(null)");
        EXPECT_EQ(netIsServerPath(c.path), c.server) << (c.path ? c.path : "(null)");
    }
}

TEST(NetPaths, UncServer) {
    struct Case { const char* path; size_t size; bool ok; const char* want; };
    // The size includes the NUL: with 5 bytes "\\server" is cut to "\\se" and still succeeds.
    // Forward slashes are refused here, although netIsUncPath accepts them.
    const Case cases[] = {
        {"\\\\srv\\share\\dir", 64, true, "\\\\srv"}, {"\\\\srv", 64, true, "\\\\srv"},
        {"\\\\server\\x", 5, true, "\\\\se"}, {"//srv/share", 64, false, ""}, {"C:\\", 64, false, ""},
    };
    for (const Case& c : cases) {
        char out[64] = "";
        EXPECT_EQ(netUncServer(c.path, out, c.size), c.ok) << c.path;
        EXPECT_STREQ(out, c.want) << c.path;
    }
}

TEST(NetPaths, SplitServer) {
    struct Case { const char* path; size_t size; const char* rest; const char* server; };
    // The first separator ends the server name, so "srv\a/vol:x" leaves "a/vol:x". A short buffer
    // cuts the name only: with size 4 the server is "ser" and the rest is complete.
    const Case cases[] = {
        {"srv/vol:x", 48, "vol:x", "srv"}, {"srv\\vol:x", 48, "vol:x", "srv"},
        {"server/vol:x", 4, "vol:x", "ser"}, {"/vol:x", 48, nullptr, ""}, {"vol:x/srv", 48, nullptr, ""},
        {"srv/vol", 48, nullptr, ""}, {"srv\\a/vol:x", 48, "a/vol:x", "srv"},
    };
    for (const Case& c : cases) {
        char out[48] = "";
        const char* rest = netSplitServer(c.path, out, c.size);
        if (c.rest) {
            ASSERT_NE(rest, nullptr) << c.path;
            EXPECT_STREQ(rest, c.rest) << c.path;
            // The result must point into the caller's path and not to a copy: for "srv/vol:x" that
            // is 9 - 5 = 4 characters in.
            EXPECT_EQ(rest, c.path + (std::strlen(c.path) - std::strlen(c.rest)));
        } else {
            EXPECT_EQ(rest, nullptr) << c.path;
        }
        EXPECT_STREQ(out, c.server) << c.path;
    }
}

TEST(NetPaths, UncToNetWare) {
    struct Case { const char* unc; bool ok; const char* path; const char* server; };
    // The conversion works in place. Two leading backslashes go and at most two characters, ":\",
    // are added, so the text doesn't grow. "\\srv" fails but has already become "srv:\", so a
    // caller can't count on the old path after a failure.
    const Case cases[] = {
        {"\\\\srv\\vol\\dir", true, "srv\\vol:dir", "srv"},
        {"\\\\srv\\vol\\dir\\sub", true, "srv\\vol:dir\\sub", "srv"},
        {"\\\\srv\\vol", true, "srv\\vol:\\", "srv"},
        {"\\\\srv", false, "srv:\\", ""},
        {"srv\\vol", false, "srv\\vol", ""},
    };
    for (const Case& c : cases) {
        char path[64];
        std::strcpy(path, c.unc);
        char server[48] = "";
        EXPECT_EQ(netUncToNetWare(path, server, sizeof server), c.ok) << c.unc;
        EXPECT_STREQ(path, c.path) << c.unc;
        EXPECT_STREQ(server, c.server) << c.unc;
    }
    char path[16] = "\\\\a\\b";
    EXPECT_TRUE(netUncToNetWare(path, nullptr, 0));
    EXPECT_STREQ(path, "a\\b:\\");
}

TEST(NetPaths, UserPart) {
    struct Case { const char* text; size_t size; const char* want; };
    // The part ends at the first "@". Size 5 just holds "anna" and its NUL, size 3 cuts it to
    // "an", and "@x" gives an empty name that replaces the "?".
    const Case cases[] = {
        {"anna@sales@acme", 5, "anna"}, {"anna@sales@acme", 3, "an"}, {"anna@sales@acme", 64, "anna"},
        {"bob", 64, "bob"}, {"bobby", 3, "bo"}, {"@x", 64, ""},
    };
    for (const Case& c : cases) {
        char out[64] = "?";
        netUserPart(c.text, out, c.size);
        EXPECT_STREQ(out, c.want) << c.text << " " << c.size;
    }
}

}  // namespace
