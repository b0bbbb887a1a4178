// The request packets of the bindery and directory calls, byte for byte
// against independently built fixtures, and the replies read back.

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "nw_fixture.h"

namespace {

// Each pair of words in the file is a label and its packet in hex. A file that cannot be opened
// gives an empty map, and a repeated label keeps its last packet. The path is relative, so the
// test must run from the directory that holds fixtures.
std::map<std::string, std::vector<uint8_t>> fixtures() {
    std::map<std::string, std::vector<uint8_t>> out;
    std::ifstream in("fixtures/nw_packets.txt");
    std::string label, hex;
    while (in >> label >> hex) {
        std::vector<uint8_t> bytes;
        // Two hex digits make one byte, so "0A10" becomes 0x0A, 0x10. An odd last digit is
        // dropped, and a pair that does not start with a hex digit makes std::stoi throw.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out[label] = bytes;
    }
    return out;
}

// NwMachine starts each test with a fresh transfer buffer and the shell disabled, so a test that
// needs servers must call fakeEnable itself.
class NwPackets : public NwMachine {};

TEST_F(NwPackets, RequestsMatchTheShellLayouts) {
    auto want = fixtures();
    // Eight labels serve the table below and the ninth the long connection form. The count is
    // checked first because want[...] would silently insert an empty packet for a missing label.
    ASSERT_EQ(want.size(), 9u);
    nw::Fake config = twoServers();
    // Handle 3 stands for SYS: on this server, so "DATA\F.DAT" in the scan_file and set_file cases
    // names this file.
    config.servers[0].files.push_back(nw::FakeFile{"SYS:DATA\\F.DAT"});
    ASSERT_TRUE(nw::fakeEnable(config));
    nw::Fake& f = nw::fakeState();
    nwSetPreferredConnection(1);

    const uint8_t created[2] = {0x11, 0x12}, accessed[2] = {0x21, 0x22};
    const uint8_t updated[4] = {0x31, 0x32, 0x33, 0x34}, archived[4] = {0x41, 0x42, 0x43, 0x44};
    struct Case {
        const char* label;
        std::function<uint8_t()> call;
        uint16_t replyRoom;
    };
    uint32_t id = 0;
    char name[48];
    uint16_t type = 0, seq = 0xFFFF;
    // replyRoom is the length word the reply area carries on entry, not the number of bytes that
    // come back. set_file expects no reply data, hence 0.
    const Case cases[] = {
        {"server_info", [&] { return nwGetServerInfo(name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr); }, 128},
        {"object_id", [&] { return nwGetObjectId("ANN", 1, &id); }, 54},
        {"object_name", [&] { return nwGetObjectName(0x00010203, name, &type); }, 54},
        {"connection_info_short", [&] { return nwGetConnectionInfo(5, name, &type, &id, nullptr); }, 62},
        {"scan_file", [&] { seq = 0xFFFF; return nwScanFileInfo(3, "DATA\\F.DAT", 6, &seq, nullptr, nullptr, nullptr,
                                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, 94},
        {"set_file", [&] { return nwSetFileInfo(3, "DATA\\F.DAT", 6, 0x21, 0x10, created, accessed, updated, archived,
                                                0x0A0B0C0D); }, 0},
        {"read_property", [&] { return nwReadPropertyValue("SRV1", 4, "NET_ADDRESS", 1, nullptr, nullptr, nullptr); }, 130},
        {"directory_path", [&] { char p[64]; return nwGetDirectoryPath(7, p, sizeof p); }, 254},
    };
    for (const Case& c : cases) {
        // Both lists are emptied per case so that back() can only belong to this call. The last
        // entry is compared because a call may ask for something else first, as the connection
        // query does with the server information.
        f.requests.clear();
        f.replyRooms.clear();
        EXPECT_EQ(c.call(), 0) << c.label;
        // back() on an empty vector is undefined, so a call that sent nothing has to stop the test
        // here.
        ASSERT_FALSE(f.requests.empty()) << c.label;
        EXPECT_EQ(f.requests.back(), want[c.label]) << c.label;
        EXPECT_EQ(f.replyRooms.back(), c.replyRoom) << c.label;
    }

    // A server with 1000 connections is asked with the long form.
    f.servers[0].maxConnections = 1000;
    // 0x0123 is 291, which does not fit in one byte. The entry holds ANN's object id, which is how
    // her name comes back in the reply.
    f.servers[0].connections[0x0123] = 0x00010203;
    f.requests.clear();
    EXPECT_EQ(nwGetConnectionInfo(0x0123, name, &type, &id, nullptr), 0);
    ASSERT_EQ(f.requests.size(), 2u);  // the server information first
    EXPECT_EQ(f.requests[0], want["server_info"]);
    EXPECT_EQ(f.requests[1], want["connection_info_long"]);
    EXPECT_STREQ(name, "ANN");
}

// The numbers have a different value in each byte, so a wrong byte order shows: 0x0102 read low
// byte first would be 0x0201.
TEST_F(NwPackets, RepliesAreReadHighByteFirst) {
    nw::Fake config = twoServers();
    nw::FakeServer& s = config.servers[0];
    s.version = 4; s.subversion = 11; s.maxConnections = 0x0102; s.connectionsInUse = 0x0304;
    s.maxVolumes = 0x0506; s.revision = 7; s.sftLevel = 8; s.ttsLevel = 9; s.peakConnections = 0x0A0B;
    s.loginTime = {96, 5, 4, 3, 2, 1, 0};
    nw::FakeFile file{"SYS:DATA\\F.DAT", 0x21, 0x10, 0x01020304, {1, 2}, {3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12},
                      0x00010203};
    s.files.push_back(file);
    ASSERT_TRUE(nw::fakeEnable(config));
    nwSetPreferredConnection(1);

    char name[48];
    uint8_t version, subversion, revision, sft, tts;
    uint16_t maxConn, inUse, maxVol, peak;
    ASSERT_EQ(nwGetServerInfo(name, &version, &subversion, &maxConn, &inUse, &maxVol, &revision, &sft, &tts, &peak), 0);
    EXPECT_STREQ(name, "SRV1");
    EXPECT_EQ(version, 4); EXPECT_EQ(subversion, 11);
    EXPECT_EQ(maxConn, 0x0102); EXPECT_EQ(inUse, 0x0304); EXPECT_EQ(maxVol, 0x0506);
    EXPECT_EQ(revision, 7); EXPECT_EQ(sft, 8); EXPECT_EQ(tts, 9); EXPECT_EQ(peak, 0x0A0B);

    uint32_t id = 0;
    uint16_t type = 0;
    // The object is stored as ANN; asking in lower case must find it too.
    ASSERT_EQ(nwGetObjectId("ann", 1, &id), 0);
    EXPECT_EQ(id, 0x00010203u);
    // The fixture numbers a server's own object 0x100 plus its seed, so 0x110 is SRV1, of type 4.
    ASSERT_EQ(nwGetObjectName(0x110, name, &type), 0);
    EXPECT_STREQ(name, "SRV1");
    EXPECT_EQ(type, 4);
    EXPECT_EQ(nwGetObjectName(0x999, name, &type), 0xFC);

    uint8_t login[7];
    // The 0x0102 set above means 258 connections. With 250, connection numbers fit in one byte for
    // this query.
    nw::fakeState().servers[0].maxConnections = 250;
    ASSERT_EQ(nwGetConnectionInfo(5, name, &type, &id, login), 0);
    EXPECT_EQ(std::vector<uint8_t>(login, login + 7), std::vector<uint8_t>({96, 5, 4, 3, 2, 1, 0}));

    uint16_t seq = 0xFFFF;
    char base[14];
    uint8_t attr, ext, created[2], accessed[2], updated[4], archived[4];
    uint32_t size, owner;
    // Handle 0 goes with a path that names its volume, while the request test uses handle 3 with a
    // path relative to it.
    ASSERT_EQ(nwScanFileInfo(0, "SYS:DATA\\F.DAT", 6, &seq, base, &attr, &ext, &size, created, accessed, updated,
                             archived, &owner), 0);
    EXPECT_STREQ(base, "F.DAT");
    // The scan starts from 0xFFFF, and the sequence number of the reply is written back over it.
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(attr, 0x21); EXPECT_EQ(ext, 0x10); EXPECT_EQ(size, 0x01020304u);
    EXPECT_EQ(created[1], 2); EXPECT_EQ(accessed[0], 3); EXPECT_EQ(updated[3], 8); EXPECT_EQ(archived[0], 9);
    EXPECT_EQ(owner, 0x00010203u);

    uint8_t value[128], more = 1, flags = 1;
    ASSERT_EQ(nwReadPropertyValue("SRV1", 4, "NET_ADDRESS", 1, value, &more, &flags), 0);
    EXPECT_EQ(value[0], 0x10);
    // The address is twelve bytes counting up from the seed 0x10, so the last one is 0x10 + 11 =
    // 0x1B.
    EXPECT_EQ(value[11], 0x1B);
    // more was preset to 1, so a 0 here proves that the call wrote it.
    EXPECT_EQ(more, 0);

    char path[8];
    ASSERT_EQ(nwGetDirectoryPath(7, path, sizeof path), 0);
    // Eight bytes hold seven characters of "SYS:PUBLIC\MAIL" and the NUL.
    EXPECT_STREQ(path, "SYS:PUB");  // cut to the buffer
}

TEST_F(NwPackets, OversizedPacketsAreRefusedBeforeAnyCall) {
    ASSERT_TRUE(nw::fakeEnable(twoServers()));
    nw::Fake& f = nw::fakeState();
    struct Case { uint16_t request; uint16_t reply; uint8_t want; };
    // The first two cases are one byte over the request and reply limits; the third sits exactly
    // on both and must go out.
    const Case cases[] = {{511, 0, 253}, {0, 255, 253}, {510, 254, 0xFF}};
    for (const Case& c : cases) {
        f.requests.clear();
        // The two extra bytes hold the length word, which does not count itself. 510 is stored as
        // FEh 01h.
        std::vector<uint8_t> req(c.request + 2, 0), reply(c.reply + 2, 0);
        req[0] = static_cast<uint8_t>(c.request); req[1] = static_cast<uint8_t>(c.request >> 8);
        reply[0] = static_cast<uint8_t>(c.reply); reply[1] = static_cast<uint8_t>(c.reply >> 8);
        EXPECT_EQ(nwBinderyRequest(0xE3, req.data(), reply.data()), c.want) << c.request << " " << c.reply;
        // The status alone would not tell whether the 0xFF case reached the shell, since
        // kNwNoTransferBuffer is also 255. The recorded request does.
        EXPECT_EQ(f.requests.size(), c.want == 253 ? 0u : 1u);
    }
    // A name too long for its length byte is not cut into a shorter request.
    std::string longName(300, 'A');
    f.requests.clear();
    // Cut to eight bits, a length of 300 would become 44 and ask for a different name.
    EXPECT_EQ(nwGetObjectId(longName.c_str(), 1, nullptr), 253);
    EXPECT_TRUE(f.requests.empty());
}

TEST_F(NwPackets, CallsWithoutTheTransferBufferAreRefused) {
    ASSERT_TRUE(nw::fakeEnable(twoServers()));
    // SetUp allocated the buffer, so it is released here, with the shell still enabled, to leave
    // the missing buffer as the only reason for refusal.
    dpmiFreeDosBuffer();
    uint8_t counted[4];
    ASSERT_EQ(nwMakeCountedName(counted, "ABC"), 0);
    EXPECT_EQ(nwLogLogicalRecord(counted, 1, 0), kNwNoTransferBuffer);
    EXPECT_EQ(nwGetServerInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              kNwNoTransferBuffer);
    EXPECT_TRUE(nw::fakeState().requests.empty());
}

}  // namespace
