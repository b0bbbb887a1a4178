// The RPC engine: request bytes of the primitives and of the error-text
// stubs, the shared receive buffer, reply types, time limits, sessions
// restarted after a restartable failure, and malformed replies.

#include <cstring>
#include <vector>

#include "pkox_test_util.h"

namespace {

using pkoxtest::Network;
using pkoxtest::vec;

// Only the bytes up to out.at count as written. The length is passed explicitly because wire data
// holds zero bytes, and the unused rest of the buffer stays out of the comparison.
std::string written(const RpcOut& out) { return std::string(reinterpret_cast<const char*>(out.data), out.at); }

TEST(RpcMarshal, PrimitivesWriteTheWireBytes) {
    std::string longText;
    for (int i = 0; i < 70; ++i) longText.push_back(static_cast<char>('A' + i % 26));
    struct Case { const char* vector; std::function<size_t(RpcOut&)> write; size_t bytes; };
    const uint8_t block[] = {1, 2, 3};
    ClientIdentity id{{1, 2, 3, 4, 5, 6}, 0x11223344u, 0x55667788u};
    // Text and blocks carry a two-byte length in front, which the returned count includes: 70
    // letters cut to the field of 64 give 66, "abcd" gives 6 and the three-byte block gives 5. The
    // identity has no length, just 6 + 4 + 4 = 14 bytes.
    const Case cases[] = {
        {"str64_70", [&](RpcOut& o) { return rpcPutString(longText.c_str(), o, 64); }, 66},
        {"str64_4", [](RpcOut& o) { return rpcPutString("abcd", o, 64); }, 6},
        {"blk", [&](RpcOut& o) { return rpcPutBlock(block, 3, o); }, 5},
        {"list", [](RpcOut& o) {
             return rpcPutListCount(2, o) + rpcPutU16(o, 1) + rpcPutString("ab", o, 16) + rpcPutU16(o, 0x1234) +
                    rpcPutString("xyz", o, 16);
         }, 16},
        {"id14", [&](RpcOut& o) { return rpcPutClientId(id, o); }, 14},
    };
    for (const Case& c : cases) {
        // The marshal error is shared state that outlives a single call and blocks later writes,
        // so each case has to begin with it cleared.
        rpcResetMarshal();
        uint8_t buf[128] = {};
        RpcOut out{buf, sizeof buf, 0};
        EXPECT_EQ(c.write(out), c.bytes) << c.vector;
        EXPECT_EQ(written(out), vec(c.vector)) << c.vector;
        EXPECT_EQ(rpcMarshalError(), 0) << c.vector;
    }
}

TEST(RpcMarshal, AFieldPastTheBufferIsRefusedAndStopsTheRest) {
    rpcResetMarshal();
    uint8_t buf[8] = {};
    RpcOut out{buf, sizeof buf, 0};
    // The text needs 2 + 8 = 10 bytes and the buffer has 8. The field is refused as a whole:
    // out.at stays 0 below, so not even the length has been counted as written.
    EXPECT_EQ(rpcPutString("abcdefgh", out, 64), 0u);
    EXPECT_EQ(rpcMarshalError(), PKOX_E_TOO_LONG);
    EXPECT_EQ(rpcPutU16(out, 1), 0u);      // nothing more while the error is set
    EXPECT_EQ(out.at, 0u);
    // Clears the error this test provoked on purpose, which would otherwise still be set when the
    // next test marshals something.
    rpcResetMarshal();
}

TEST(RpcMarshal, ReadersRefuseMalformedRepliesAndLeaveOutputsAlone) {
    // A text longer than its field is cut and stepped over whole.
    std::string r = vec("reply_long_then_word");
    rpcResetMarshal();
    // Reading starts at offset 4, past the same four leading bytes that the "text past end" case
    // below removes with substr(4).
    RpcIn in{reinterpret_cast<const uint8_t*>(r.data()), r.size(), 4};
    char text[64];
    // The return value counts what was stepped over, not what was stored: 102 bytes pass by while
    // text receives 63 letters and its terminator. If the position moved only by the stored part,
    // the word read next would come from the middle of the x's instead of being 0xBEEF.
    EXPECT_EQ(rpcGetString(text, in, sizeof text), 2u + 99 + 1);
    EXPECT_EQ(std::string(text), std::string(63, 'x'));
    uint16_t word = 0;
    EXPECT_EQ(rpcGetU16(in, word), 2u);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(rpcMarshalError(), 0);

    struct Case { const char* what; std::string bytes; std::function<size_t(RpcIn&)> read; };
    // The explicit length is needed because the first byte is zero; without it the string would be
    // empty. The bytes are a count of 5, one above the maximum of 4 that the case allows.
    const std::string countAbove = std::string("\x00\x05", 2);
    // Serves two cases. As a block it announces three bytes and holds one; as a 32-bit value it is
    // one byte short of the four needed.
    const std::string pastEnd = std::string("\x00\x03\x01", 3);
    // These outputs start with recognisable values, so the checks after the loop can tell an
    // untouched output from one that was set to zero or partly filled.
    uint16_t count = 99;
    char kept[16] = "kept";
    RpcBuffer block;
    uint32_t value = 7;
    const Case cases[] = {
        {"count above max", countAbove, [&](RpcIn& i) { return rpcGetListCount(i, 4, count); }},
        {"text past end", vec("reply_short").substr(4), [&](RpcIn& i) { return rpcGetString(kept, i, sizeof kept); }},
        {"block past end", pastEnd, [&](RpcIn& i) { return rpcGetBlock(i, block); }},
        {"u32 past end", pastEnd, [&](RpcIn& i) { return rpcGetU32(i, value); }},
    };
    for (const Case& c : cases) {
        rpcResetMarshal();
        RpcIn i{reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 0};
        EXPECT_EQ(c.read(i), 0u) << c.what;
        EXPECT_EQ(rpcMarshalError(), PKOX_E_MALFORMED_REPLY) << c.what;
        // A refused read leaves the position where it was, even when the length or count in front
        // could itself be read.
        EXPECT_EQ(i.at, 0u) << c.what;
    }
    EXPECT_EQ(count, 99);
    EXPECT_STREQ(kept, "kept");
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(value, 7u);
    rpcResetMarshal();
}

// Records what the engine hands the client's receive.
struct Seen {
    // Each receive adds one entry to every list, so the same index in all three describes the same
    // receive, and the list sizes tell how often the engine received.
    std::vector<uint16_t> statuses;
    std::vector<uint16_t> timeLimits;
    std::vector<uint16_t> bufferSizes;
};
// Set from SetUp to TearDown of the Rpc fixture. recordingReceive uses it without a check, so that
// function may be installed as the receive only while this points at a record.
Seen* gSeen = nullptr;
pko::Result recordingReceive(pko::Exchange& x) {
    // The limit and the buffer size are taken before the real receive runs, so they are the values
    // the engine asked for.
    gSeen->timeLimits.push_back(x.timeLimit);
    gSeen->bufferSizes.push_back(x.bufferSize);
    pko::Result r = pko::PkoReceiveMessage(x);
    // A failure of the receive itself takes precedence; the status in the exchange is recorded
    // only when the call returned zero.
    gSeen->statuses.push_back(r ? r : x.status);
    return r;
}

class Rpc : public Network {
protected:
    void SetUp() override {
        Network::SetUp();
        gSeen = &seen_;
        rpcTransport().receive = recordingReceive;
        address_ = {1, 0, 0x51, 0x04, 0x09, 0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0};
    }
    // The real receive goes back in before gSeen is cleared, so no receive can reach
    // recordingReceive with a null record.
    void TearDown() override {
        rpcTransport().receive = pko::PkoReceiveMessage;
        gSeen = nullptr;
        Network::TearDown();
    }
    // The peer answers each request with the next group of replies.
    void answer(std::vector<std::vector<std::string>> groups) {
        // Each request uses up one group, and all messages of that group answer it. Once the
        // groups run out the peer stays silent, which the callers see as status 155. The recorded
        // requests and targets are not cleared here, so they add up over several answer() calls in
        // one test.
        groups_ = std::move(groups);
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
    Seen seen_;
    std::vector<std::vector<std::string>> groups_;
    std::vector<std::string> requests_;
    std::vector<pko::ServiceAddress> targets_;
};

TEST_F(Rpc, ErrorTextRequestsAreTheWireBytesToTheirServices) {
    // The first service rejects with 101, which makes the stub ask the second one. Not every
    // reject does this: with the reject of 2 in a later test the call ends with status 2.
    answer({{vec("reply_reject101")}, {vec("reply_text")}});
    char text[PKOX_ERROR_TEXT_SIZE];
    EXPECT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), 0);
    EXPECT_STREQ(text, "Disk is full");
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], vec("proc200"));
    EXPECT_EQ(requests_[1], vec("proc255"));
    // The error-text service is the server's own service; the directory
    // service is asked at the address as given.
    pko::ServiceAddress server = address_;
    // Only bytes 4 and 5 are replaced, 9 and 0 becoming 7 and 0; the rest of the given address is
    // kept.
    server[4] = 7;
    server[5] = 0;
    EXPECT_EQ(targets_[0], server);
    EXPECT_EQ(targets_[1], address_);
}

TEST_F(Rpc, ALargeReplyGrowsTheReceiveBufferUntilASmallOne) {
    answer({{vec("reply_1600")}, {vec("reply_text")}});
    char text[PKOX_ERROR_TEXT_SIZE];
    EXPECT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), 0);
    EXPECT_STREQ(text, "Big reply");
    // One request leads to two receives. The first, with 1500 bytes, reports 156; the buffer grows
    // to 1600 and the second gets the message. The request is not sent again, since the second
    // group is still there for the next call.
    EXPECT_EQ(seen_.statuses, (std::vector<uint16_t>{156, 0}));
    EXPECT_EQ(seen_.bufferSizes, (std::vector<uint16_t>{1500, 1600}));
    EXPECT_EQ(rpcTransport().receiveSize, 1600);
    EXPECT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), 0);
    EXPECT_STREQ(text, "Disk is full");
    // The next receive still uses the grown buffer. It shrinks to 1500 only after the small reply
    // has been taken from it.
    EXPECT_EQ(seen_.bufferSizes.back(), 1600);
    EXPECT_EQ(rpcTransport().receiveSize, 1500);
}

TEST_F(Rpc, RejectsAndAbortsAreStatusesAndOtherTypesAreSkipped) {
    struct Case { std::vector<std::string> replies; uint16_t result; const char* text; };
    // The text is filled in whatever the result. Failures pair their status with the general
    // sentence around 5000, whereas the two aborts return 0 with a text of their own. In the
    // fourth case the first message is passed over and the second of the same group answers.
    const Case cases[] = {
        {{vec("reply_reject2")}, 2, "System error 5000, see your Administrator"},
        {{vec("reply_abort5001")}, 0, "5000: BAD ERROR CODE"},
        {{vec("reply_abort5029")}, 0, "5000: Translation Not Available"},
        {{vec("reply_type5"), vec("reply_text")}, 0, "Disk is full"},
        {{vec("reply_short")}, PKOX_E_MALFORMED_REPLY, "System error 5000, see your Administrator"},
        {{}, 155, "System error 5000, see your Administrator"},
    };
    for (const Case& c : cases) {
        answer({c.replies});
        char text[PKOX_ERROR_TEXT_SIZE] = "";
        EXPECT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), c.result) << c.text;
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(Rpc, TheReceiveTimeLimitFollowsTheTimeOut) {
    struct Case { int16_t timeout; uint16_t limit; };
    // The limit is the time-out taken as an unsigned word, so -1 arrives as 0xFFFF and positive
    // values arrive unchanged.
    for (const Case& c : {Case{-1, 0xFFFF}, Case{900, 900}, Case{75, 75}}) {
        answer({{vec("reply_text")}});
        RpcBuffer request, reply;
        ASSERT_TRUE(request.allocate(14));
        // Allocating does not set the length that is sent; the caller has to set it.
        request.length = 14;
        seen_.timeLimits.clear();
        EXPECT_EQ(rpcCall(address_.data(), 255, request, c.timeout, 1, 0, reply), 0);
        ASSERT_EQ(seen_.timeLimits.size(), 1u);
        EXPECT_EQ(seen_.timeLimits[0], c.limit) << c.timeout;
        // The reply length covers the whole message, including the bytes in front of the text.
        EXPECT_EQ(reply.length, vec("reply_text").size());
    }
    // Time-out 0 sends and does not wait.
    answer({{vec("reply_text")}});
    RpcBuffer request, reply;
    ASSERT_TRUE(request.allocate(14));
    request.length = 14;
    seen_.timeLimits.clear();
    EXPECT_EQ(rpcCall(address_.data(), 255, request, 0, 1, 0, reply), 0);
    EXPECT_TRUE(seen_.timeLimits.empty());
}

TEST_F(Rpc, OutOfMemoryGivesItsStatus) {
    answer({{vec("reply_text")}});
    char text[PKOX_ERROR_TEXT_SIZE] = "";
    pkoxFailAllocations(1);     // the request buffer
    // The request buffer is obtained before anything is sent, so the peer sees no request when it
    // fails.
    EXPECT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), 104);
    EXPECT_TRUE(requests_.empty());

    // A hint that cannot be met frees the reply and fails.
    answer({{vec("reply_text")}});
    RpcBuffer request, reply;
    ASSERT_TRUE(request.allocate(14));
    request.length = 14;
    // Fixes the starting size below the hint of 1650 passed to the call, so that the hint asks for
    // more than the current buffer.
    rpcTransport().receiveSize = 1500;
    // The failure is armed inside the receive because the earlier allocations of the same call
    // must succeed; armed before rpcCall, it would hit one of those instead.
    auto failingReceive = [](pko::Exchange& x) -> pko::Result {
        pko::Result r = recordingReceive(x);
        pkoxFailAllocations(1);  // the hint's test allocation comes next
        return r;
    };
    rpcTransport().receive = failingReceive;
    EXPECT_EQ(rpcCall(address_.data(), 255, request, 75, 1, 1650, reply), 104);
    EXPECT_EQ(reply.data(), nullptr);
    // Disarms the failure in case it was not used up, so that later allocations work again.
    pkoxFailAllocations(0);
}

uint16_t gStubCalls = 0;
std::vector<uint16_t> gStubResults;
std::vector<std::array<uint8_t, 4>> gKeys;
// Stands in for a generated call: it returns the scripted results in order and 0 once they run
// out. The checks hold the engine to passing the session's own key array, not a copy, and all
// twelve words.
uint16_t testStub(PkoxNcSession* session, const uint8_t* key, const uint16_t* words) {
    EXPECT_EQ(key, session->key);
    EXPECT_EQ(words[11], 12);
    // The bytes are copied because the pointer is the same on every call; after a restart it would
    // show only the newest key.
    gKeys.push_back({key[0], key[1], key[2], key[3]});
    uint16_t r = gStubCalls < gStubResults.size() ? gStubResults[gStubCalls] : 0;
    ++gStubCalls;
    return r;
}

TEST_F(Rpc, RestartableFailuresRestartTheSessionOnce) {
    struct Case { uint16_t noRetry; std::vector<uint16_t> results; uint16_t status; uint16_t calls; size_t starts; size_t ends; };
    // 157 and 163 end the session and allow one new start. In the third case the retry fails with
    // 155, so the second session is ended too and 155 is returned: two starts, two ends. With
    // noRetry set, the session is ended but not replaced, and the caller gets PKOX_E_NO_RETRY.
    // 1033 is an ordinary answer that leaves the session open.
    const Case cases[] = {
        {0, {157, 0}, 0, 2, 2, 1},
        {1, {157}, PKOX_E_NO_RETRY, 1, 1, 1},
        {0, {163, 155}, 155, 2, 2, 2},
        {0, {1033}, 1033, 1, 1, 0},
        {0, {0}, 0, 1, 1, 0},
    };
    const std::array<uint16_t, 12> words{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case& c : cases) {
        // The call counts are shared by the whole process, so they are reset for each case before
        // starts and ends are compared.
        pko::resetCallCounts();
        gStubCalls = 0;
        gStubResults = c.results;
        gKeys.clear();
        PkoxNcSession session{};
        session.mode = 3;
        session.startValue = 0x12345678;
        EXPECT_EQ(rpcSessionCall(c.noRetry, &session, testStub, words), c.status);
        EXPECT_EQ(gStubCalls, c.calls);
        EXPECT_EQ(pko::callCount("PkoStartNcSessionX"), c.starts);
        EXPECT_EQ(pko::callCount("PkoEndNcSessionX"), c.ends);
        if (gKeys.size() == 2) { EXPECT_NE(gKeys[0], gKeys[1]); }    // a new session, a new key
        // The session record as the client filled it.
        if (session.started) {
            EXPECT_EQ(session.mode, 3);
            EXPECT_EQ(session.startValue, 0x12345678u);
            EXPECT_EQ(session.address[0], 1);
            EXPECT_EQ(session.address[4], 7);
        }
    }
    EXPECT_EQ(rpcSessionCall(0, nullptr, testStub, words), PKOX_E_SESSION_NULL);
}

TEST_F(Rpc, TransportFailuresDropTheSharedEndpoint) {
    answer({{vec("reply_text")}});
    char text[PKOX_ERROR_TEXT_SIZE];
    ASSERT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), 0);
    int32_t first = rpcTransport().handle;
    EXPECT_NE(first, -1);
    // The only group was used by the call before, so this request gets no reply. Silence does not
    // mean a broken endpoint, and the handle stays.
    ASSERT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), 155);   // nothing answered: kept
    EXPECT_EQ(rpcTransport().handle, first);
    // Closes the endpoint behind the engine's back. Its stored handle is now stale, and the next
    // call fails once, drops it and leaves -1, from which the call after that opens a new
    // endpoint.
    ASSERT_EQ(pko::PkoCloseSocket(static_cast<uint16_t>(first)), 0);
    EXPECT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), pko::kEndpointClosed);
    EXPECT_EQ(rpcTransport().handle, -1);
    answer({{vec("reply_text")}});
    EXPECT_EQ(PKOGETERRORTEXTX(address_.data(), 5000, text), 0);
    EXPECT_NE(rpcTransport().handle, -1);
    // PKODONE forgets the endpoint; the next call opens another.
    EXPECT_EQ(PKODONE(), 0);
    EXPECT_EQ(rpcTransport().handle, -1);
}

}  // namespace
