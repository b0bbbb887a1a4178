// The client calls of the extensions library.
#include "pko_fixture.h"

namespace {

using namespace pko;

TEST_F(PkoRoot, IdentityFollowsTheLogin) {
    ClientIdentity id;
    EXPECT_EQ(PkoGetClientIdentity(id), 1000) << "nobody logged in";
    ASSERT_EQ(adminLogin(kAnn), kOk);
    ASSERT_EQ(PkoGetClientIdentity(id), kOk);
    ClientIdentity again;
    ASSERT_EQ(PkoGetClientIdentity(again), kOk);
    EXPECT_EQ(id.user, again.user);
    ASSERT_EQ(adminLogin(kBob), kOk);
    ASSERT_EQ(PkoGetClientIdentity(again), kOk);
    EXPECT_NE(id.user, again.user);
}

TEST_F(PkoRoot, DriveServicesAndNamedServices) {
    ASSERT_EQ(adminSetConfig("drive-F", "FS1:/VOL1/USERS"), kOk);
    std::string svc, rootPath;
    ASSERT_EQ(PkoGetDriveService(6, svc, rootPath), kOk);
    EXPECT_EQ(svc, "FS1");
    EXPECT_EQ(rootPath, "/VOL1/USERS");
    EXPECT_EQ(PkoGetDriveService(7, svc, rootPath), 8802);
    EXPECT_EQ(PkoGetDriveService(27, svc, rootPath), kBadArgument);
    ASSERT_EQ(PkoRemoveDriveMapping(6, 0), kOk);
    EXPECT_EQ(PkoGetDriveService(6, svc, rootPath), 8802);

    ASSERT_EQ(adminSetConfig("service-ky@fs1@netware_servers", "FS1"), kOk);
    NcSession nc;
    ASSERT_EQ(PkoStartNcSession(nc), kOk);
    ServiceAddress a{};
    ASSERT_EQ(PkoFindNamedService(nc.handle, "KY@FS1@NetWare Servers", a), kOk);
    EXPECT_EQ(PkoAddressIsEmpty(&a, nullptr), 0);
    uint16_t size = 16;
    std::string server;
    ASSERT_EQ(PkoWhereServiceRuns(size, server, "KY@FS1@NetWare Servers", nc), kOk);
    EXPECT_EQ(server, "FS1");
    EXPECT_EQ(PkoWhereServiceRuns(size, server, "KY@FS2@NetWare Servers", nc), 1013);
    EXPECT_EQ(PkoFindNamedService(nc.handle, "KY@FS2@NetWare Servers", a), kNcNotFound);
}

TEST_F(PkoRoot, AddressParts) {
    ServiceAddress a{}, b{};
    EXPECT_EQ(PkoAddressIsEmpty(&a, nullptr), 1);
    EXPECT_EQ(PkoAddressIsEmpty(nullptr, nullptr), 1);
    uint8_t p1 = 3;
    uint16_t p4 = 23;
    uint32_t p5 = 0x01020304;
    ASSERT_EQ(PkoSetAddressParts(&p1, nullptr, nullptr, &p4, &p5, nullptr, nullptr, a), kOk);
    const uint8_t want[16] = {3, 0, 0, 0, 23, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a.data(), want, 16), 0);
    ASSERT_EQ(PkoCopyAddress(a, b), kOk);
    EXPECT_EQ(a, b);
    ASSERT_EQ(PkoEmptyAddress(b), kOk);
    EXPECT_EQ(PkoAddressIsEmpty(&b, nullptr), 1);
}

TEST_F(PkoRoot, NameAttributesOfTheNamingServiceAndDirectoryAssistance) {
    NcSession nc;
    ASSERT_EQ(PkoStartNcSession(nc), kOk);
    NcAttrId id{7, 9};
    uint32_t type, count, size, u1, u2;
    std::string data;
    EXPECT_EQ(PkoGetNcAttrShape(nc, kAnn, 0, id, type, count, size), kNcAttrAbsent);
    EXPECT_EQ(PkoDeleteNcAttr(nc, kAnn, 0, id), kNcAttrAbsent);
    struct { uint32_t type; uint32_t length; std::string bytes; uint32_t wantCount; } cases[] = {
        {3, 11, std::string("ten chars!\0", 11), 1},
        {4, 3, std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12), 3},
        {2, 2, std::string("\xff\x00", 2), 1},
        {1, 0, "", 1},
    };
    for (auto& c : cases) {
        ASSERT_EQ(PkoWriteNcAttr(nc, kAnn, 0, id, c.type, u1, c.length,
                                 reinterpret_cast<const uint8_t*>(c.bytes.data()), u2), kOk) << c.type;
        ASSERT_EQ(PkoGetNcAttrShape(nc, kAnn, 0, id, type, count, size), kOk);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.wantCount);
        EXPECT_EQ(size, c.bytes.size());
        ASSERT_EQ(PkoReadNcAttr(nc, kAnn, 0, id, type, u1, count, data, u2), kOk);
        EXPECT_EQ(data, c.bytes);
    }
    EXPECT_EQ(PkoWriteNcAttr(nc, "ghost@a@b", 0, id, 3, u1, 1, reinterpret_cast<const uint8_t*>(""), u2), kNcNotFound);
    EXPECT_EQ(PkoWriteNcAttr(nc, kAnn, 0, id, 9, u1, 0, nullptr, u2), 1004);
    ASSERT_EQ(PkoDeleteNcAttr(nc, kAnn, 0, id), kOk);
    EXPECT_EQ(PkoReadNcAttr(nc, kAnn, 0, id, type, u1, count, data, u2), kNcAttrAbsent);

    ASSERT_EQ(adminSetNcdaAttr("Person One", id, 3, std::string("room 4\0", 7)), kOk);
    std::string port, service, server;
    uint16_t sock, word, da;
    ASSERT_EQ(PkoOpenNcdaSocket(port, 1, service, server, 25, 5, sock, word), kOk);
    ASSERT_EQ(PkoStartNcdaSession(port, da), kOk);
    std::string buf;
    NcdaAttrRequest req;
    req.first = 7;
    req.second = 9;
    req.buffer = &buf;
    ASSERT_EQ(PkoReadNcdaAttr(da, "person one", 0, 1, req), kOk);
    EXPECT_EQ(req.type, 3);
    EXPECT_EQ(buf, std::string("room 4\0", 7));
    EXPECT_EQ(PkoReadNcdaAttr(da, "Person Two", 0, 1, req), kNcdaAttrAbsent);
}

}  // namespace
