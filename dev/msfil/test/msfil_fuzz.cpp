// libFuzzer entry: one file of a mailbox on a scratch drive per call; the
// first byte picks which, the other files are those of a sound mailbox with
// the folder "Inbox" (id 1).
//   0  the root file "folders": the store opened, every folder listed and
//      opened, a folder created
//   1  the folder's index: the folder opened, its messages looked up, a
//      message filed into it
//   2  a message file: read whole, its header and its attachments read
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "msf.h"
#include "procvars.h"
#include "util_fuzz.h"
#include "val.h"

namespace {

StatusCode summary(std::vector<uint8_t>* out) {
    *out = {18, 20, 92, 1};
    return 0;
}

std::string fixture(const char* name) { return fuzz::readHost(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name); }

bool ready() {
    static const bool done = [] {
        fuzz::mapScratchDrive('T');
        if (filInit() || memInit() || lstInit() || valInit()) std::abort();
        logSetEnabled(false);
        procSetMailboxDir("T:\\");
        msfSetSummarySource(summary);
        return true;
    }();
    return done;
}

// A sound mailbox with "Inbox" and its empty index.
void soundMailbox() {
    static const std::string root = fixture("root_one.bin");
    static const std::string index = fixture("index_new.bin");
    fuzz::writeHost("folders", root);
    fuzz::writeHost("00000001.fdr/index", index);
}

void fileMessage(FolderId folder) {
    MsfMessage m;
    m.folder = folder;
    if (msfNewMessageId(folder, &m.uid)) return;
    m.flags = kMsfMsgNeverStored | kMsfMsgChanged;
    AttrValue v;
    valSetLong(&v, 7);
    msfMsgSet(&m, 1, v);
    valSetBool(&v, false);
    msfMsgSet(&m, kMsfAttrRead, v);
    valSetTime(&v, kValDateTime, 0x30000000);
    msfMsgSet(&m, kMsfAttrDate, v);
    msfWriteMessage(&m);
}

void readMessage(FolderId folder, uint32_t uid) {
    MsfMessage m;
    m.folder = folder;
    m.uid = uid;
    if (msfReadMessage(&m) == 0) {
        std::vector<MsfAttachRecord> list;
        msfListAttachments(&m, &list);
        msfHasAttachments(&m);
    }
    msfMsgClear(&m);
    MsfMessage h;
    h.folder = folder;
    h.uid = uid;
    msfReadMessageHeader(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::clearScratch();
    soundMailbox();
    if (mode == 0) {
        fuzz::writeHost("folders", bytes);
        if (msfInit() == 0) {
            std::vector<MsfFolderEntry> list = msfFolderList();
            for (size_t k = 0; k < list.size() && k < 8; ++k) {
                MsfFolder* f = nullptr;
                msfOpenFolder(list[k].folderId, &f);
                msfCloseFolder(list[k].folderId);
            }
            FolderId id = 0;
            static const uint8_t name[] = "\x03New";
            if (msfCreateFolder(name, &id) == 0) fileMessage(id);
            uint32_t stamp = 0;
            msfGetChangeStamp(&stamp);
        }
    } else if (mode == 1) {
        fuzz::writeHost("00000001.fdr/index", bytes);
        if (msfInit() == 0) {
            MsfFolder* f = nullptr;
            if (msfOpenFolder(1, &f) == 0 && f) {
                std::vector<MsfMsgElement> messages = f->messages;
                for (size_t k = 0; k < messages.size() && k < 16; ++k) {
                    msfValidateMessage(messages[k].uid, f);
                    readMessage(1, messages[k].uid);
                }
                size_t at = 0;
                msfFindMessageEntry(messages, 1, &at);
            }
            fileMessage(1);
            msfCloseFolder(1);
        }
    } else {
        fuzz::writeHost("00000001.fdr/00000001", bytes);
        if (msfInit() == 0) readMessage(1, 1);
    }
    msfTerm();
    if (filOpenCount() != 0) {
        std::fprintf(stderr, "%d files left open\n", filOpenCount());
        std::abort();
    }
    fuzz::checkHandles(data, size, LLVMFuzzerTestOneInput);
    return 0;
}
