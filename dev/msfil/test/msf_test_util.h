// A fresh drive T holding an empty mailbox, and the file store opened on it.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos_test_util.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "msf.h"
#include "procvars.h"
#include "val.h"

// Gives store tests a common start: a mailbox newly created on the scratch drive, with helpers to
// file a small message and read one value back. SetUp starts the lower modules, names the mailbox
// directory and creates the mailbox, but leaves msfInit to the test; TearDown ends the store and
// removes the hooks.
inline StatusCode msfTestSummary(std::vector<uint8_t>* out) {
    *out = {18, 20, 92, 1};
    return 0;
}

struct PText {
    uint8_t b[256] = {};
    // The text may have at most 255 bytes, as the length must fit in b[0] and the letters in the
    // rest.
    explicit PText(const std::string& s) {
        b[0] = static_cast<uint8_t>(s.size());
        std::memcpy(b + 1, s.data(), s.size());
    }
};

inline std::string readFixture(const std::string& name) {
    std::ifstream f(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class MsfDrive : public DosDrive {
  protected:
    void SetUp() override {
        DosDrive::SetUp();
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
        ASSERT_EQ(memInit(), 0);
        ASSERT_EQ(lstInit(), 0);
        ASSERT_EQ(valInit(), 0);
        procSetMailboxDir("T:\\");
        // Installed before msfCreateMailbox; a test wanting another list replaces it before
        // msfInit.
        msfSetSummarySource(msfTestSummary);
        ASSERT_EQ(msfCreateMailbox(1), 0);
    }
    void TearDown() override {
        msfTerm();
        msfSetBeforeReplaceHook(nullptr);
        fstrSetFileOps(nullptr);
        DosDrive::TearDown();
    }
    // A folder's message file on the host.
    std::string msgFile(FolderId f, uint32_t uid) { return msfHexId(f) + ".fdr/" + msfHexId(uid); }
    uint32_t newMessage(FolderId f, int32_t n, bool read, uint32_t date) {
        MsfMessage m;
        m.folder = f;
        EXPECT_EQ(msfNewMessageId(f, &m.uid), 0);
        m.flags = kMsfMsgNeverStored | kMsfMsgChanged;
        AttrValue v;
        valSetLong(&v, n);
        msfMsgSet(&m, 1, v);
        valSetBool(&v, read);
        msfMsgSet(&m, kMsfAttrRead, v);
        // A date of 0 stores no date attribute at all, which makes an undated message.
        if (date) {
            valSetTime(&v, kValDateTime, date);
            msfMsgSet(&m, kMsfAttrDate, v);
        }
        EXPECT_EQ(msfWriteMessage(&m), 0);
        return m.uid;
    }
    int32_t longOf(FolderId f, uint32_t uid) {
        MsfMessage m;
        m.folder = f;
        m.uid = uid;
        // The results -1 for an unreadable message and -2 for a missing attribute 1 are ordinary
        // numbers too, so tests should not store them.
        if (msfReadMessage(&m)) return -1;
        const MsfAttrEntry* a = msfMsgFind(m, 1);
        return a ? valLongOf(a->value) : -2;
    }
};
