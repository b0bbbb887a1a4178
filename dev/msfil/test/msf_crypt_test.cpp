// Encrypting and decrypting a stored message: the sensitive attributes go
// into "ENCRYPT.OVN", every side file is enciphered, and any failure leaves
// the message as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "cip.h"
#include "deroz.h"
#include "msf_test_util.h"
#include "msfint.h"
#include "msjmp.h"
#include "nmt.h"

namespace {

// These ids are also slots in the name list that noResource hands out, so they must stay between 1
// and 19 and match its map.
constexpr uint16_t kSize = 1, kSubject = 3, kNote = 5;

// ---- the DEROZ side, as the start-up wires it ------------------------------------------
struct VecStream {
    // Borrowed, not owned: the vector must outlive each write made through the stream.
    std::vector<uint8_t>* out;
};
int16_t noGetc(void*) { return -1; }
StatusCode noUngetc(void*) { return 0; }
StatusCode vecWrite(void* ctx, const uint8_t* d, size_t n) {
    auto* v = static_cast<VecStream*>(ctx)->out;
    v->insert(v->end(), d, d + n);
    return 0;
}
// The position is the size of the whole vector. If 40 bytes were there before the current line,
// the first tell gives 40, not 0.
StatusCode vecTell(void* ctx, uint32_t* p) {
    *p = uint32_t(static_cast<VecStream*>(ctx)->out->size());
    return 0;
}
// The stream can only append, so a writer that tried to go back and patch earlier bytes would get
// 22.
StatusCode vecSeek(void*, uint32_t) { return 22; }
const MtlStreamOps kVecOps = {noGetc, noUngetc, vecWrite, vecTell, vecSeek};

// The stream lives for this one call, but each line is appended to the same vector, so repeated
// calls build the bundle up in call order.
StatusCode putLine(const uint8_t* name, const AttrValue* v, std::vector<uint8_t>* out) {
    VecStream vs{out};
    MtlStream s{&kVecOps, &vs};
    return mtlPutLine(&s, name, v);
}

// Gives a pointer into the vector of attributes, or null when the id is absent. Adding an entry or
// clearing the block makes the pointer invalid, so it is looked up afresh each time.
MsgAttrEntry* entryOf(MsgBlock* b, uint16_t id) {
    for (auto& a : b->attrs)
        if (a.attr == id) return &a;
    return nullptr;
}

StatusCode gPutFailure = 0;
// An attribute the message does not have writes no line and still counts as success; only a failed
// name lookup or a failed write stops the caller. A set gPutFailure is returned before anything is
// appended.
StatusCode putAttribute(MsgBlock* b, uint16_t attr, std::vector<uint8_t>* out) {
    if (gPutFailure) return gPutFailure;
    uint8_t name[256] = {};
    if (StatusCode st = nmtGetName(attr, name, nullptr)) return st;
    MsgAttrEntry* e = entryOf(b, attr);
    return e ? putLine(name, &e->value, out) : 0;
}

// Reads the lines back; single-line values become texts again.
StatusCode readTextPart(StreamHandle* stream, MsgBlock* b) {
    mtlScanReset();
    MtlStream s = mtlStreamOf(stream);
    for (;;) {
        uint8_t name[256] = {};
        bool blank = false, colon = false;
        // An empty name ends the text part just as a failed scan does, and neither is reported as
        // an error.
        if (!mtlScanHeaderName(&s, name, &blank, &colon) || name[0] == 0) break;
        if (!colon) continue;
        AttrValue v;
        if (StatusCode st = mtlScanMessage(&s, name, &v)) return st;
        NameId id = 0;
        // A name the table does not know is skipped, not refused. The value just read belongs to
        // this function, so it has to be freed before the loop goes on.
        if (nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id)) {
            valFree(&v);
            continue;
        }
        // The note is exempt because it is stored as long text; turning it into a short text would
        // make it differ from the value set in makeMessage.
        if (id != kNote && valToText(&v)) return 22;
        // An entry that is still in the block is refilled in place, which keeps the order of the
        // attributes; the round-trip test compares that order. The old value is freed first, and
        // the entry then takes over what v holds.
        if (MsgAttrEntry* e = entryOf(b, id)) {
            valFree(&e->value);
            e->value = v;
            e->changed = 1;
        } else {
            b->attrs.push_back(MsgAttrEntry{id, 1, v});
        }
    }
    mtlScanReset();
    return 0;
}

// The name table's predefined attribute names, as the resource file lists them.
StatusCode noResource(const char* type, int16_t, std::vector<uint8_t>* out) {
    // Two resource types get content and others get an empty answer with success. Both lists run
    // over the same 19 slots, so slot n of one describes slot n of the other.
    out->clear();
    std::map<int, std::string> names = {{kSize, "Size"}, {kSubject, "Subject"}, {kNote, "Note"}, {19, "Infotype"}};
    if (std::string(type) == "HEXA")
        for (int n = 1; n <= 19; ++n) out->push_back(names.count(n) ? kNmtAttrName : kNmtNoEntry);
    // The list starts with a two-byte count, high byte first, and then has a length byte and the
    // characters for each name: slot 3 becomes 7 and "Subject".
    if (std::string(type) == "STR#") {
        *out = {0, 19};
        // names[n] yields an empty string for a number the map lacks, so slot 2 is a single zero
        // byte. That placeholder keeps the later names at their right numbers.
        for (int n = 1; n <= 19; ++n) {
            out->push_back(uint8_t(names[n].size()));
            out->insert(out->end(), names[n].begin(), names[n].end());
        }
    }
    return 0;
}
// Nothing has to be given back, because noResource copies its data into the caller's vector.
void noRelease(const char*, int16_t) {}
const NmtResourceOps kNoResources = {noResource, noRelease};

bool sensitive(uint16_t attr) { return attr == kSubject || attr == kNote; }

// The packer attaches "ATTRIBS.OVN" in front, as the store's AddAttachment does.
StatusCode gPackFailure = 0, gBeforeFailure = 0;
// Counts of hook calls, so a test can tell that decryption ran each step exactly once. SetUp
// clears them, since they outlive a single test.
int gUnpacked = 0, gTagged = 0;
// The failure switch is tested before the file is opened, so a failed pack has added no
// attachment. The source file is the one SetUp writes, and the stream is closed whether or not the
// attachment could be added.
StatusCode pack(MsgBlock* b) {
    if (gPackFailure) return gPackFailure;
    StreamHandle s = 0;
    if (StatusCode st = fstrOpen("T:\\pack.src", "r", "r", &s)) return st;
    StatusCode st = 0;
    {
        MsfLent l(b);
        st = msfAddAttachment(&l.m, PText("ATTRIBS.OVN").b, 3, &s);
    }
    fstrClose(&s);
    return st;
}
// The call is counted even when it fails. The attachment must exist, or the hook answers 1279
// instead of passing over its absence.
StatusCode unpack(MsgBlock* b) {
    ++gUnpacked;
    MsfLent l(b);
    return msfAttachmentExists(&l.m, PText("ATTRIBS.OVN").b) ? msfRemoveAttachment(&l.m, PText("ATTRIBS.OVN").b)
                                                              : 1279;
}
StatusCode beforeEncrypt(MsgBlock*) { return gBeforeFailure; }
StatusCode tagCharsetIn(MsgBlock*) {
    ++gTagged;
    return 0;
}

// The last rename of a file's rewrite fails at call n.
int gRenameCalls = 0, gRenameFailAt = 0;
// The counter goes up before the comparison, so the first call is number 1 and a fail position of
// 0 never matches. With 3, the first two renames are really made, the third is refused without
// touching a file, and later ones work again, which leaves undo steps free to rename.
StatusCode failingRename(const char* from, const char* to) {
    if (++gRenameCalls == gRenameFailAt) return kMsfRefused;
    return filRename(from, to);
}
bool composedHere(const MsfMessage*) { return true; }

// ---- the message -------------------------------------------------------------------------
PText key(const std::string& k) { return PText(k); }

// A readable picture of the present attributes, handle contents included.
std::string stateOf(MsgBlock* b) {
    std::string out;
    for (const auto& a : b->attrs) {
        AttrType t = a.value.type & kValTypeBits;
        // An emptied entry is left out, so it reads the same as an entry that is not there. A list
        // is shown even if its element type is the empty one.
        if (t == kValEmpty && !(a.value.type & kValListBit)) continue;
        out += "#" + std::to_string(a.attr) + ":" + std::to_string(a.value.type) + "=";
        if (a.value.type & kValListBit) {
            // The payload of a list is only a handle, which may differ after a reload though the
            // content is equal. Printing the elements makes two pictures comparable.
            ListHandle l = valGetHandle(a.value.payload.data());
            uint16_t n = 0;
            lstCount(l, &n);
            for (uint16_t i = 0; i < n; ++i) {
                uint8_t buf[600] = {};
                uint16_t full = 0;
                lstGetEx(l, i, buf, sizeof buf, &full);
                // full is the element's whole length and may exceed the buffer, so it is capped at
                // 600 bytes; a longer element is shown cut off.
                out += "[" + std::string(reinterpret_cast<char*>(buf), std::min<uint16_t>(full, sizeof buf)) + "]";
            }
        } else if (t == kValLongText || t == kValRaw || t == kValMultiText) {
            std::vector<uint8_t> bytes = valBytesOf(a.value);
            out += std::string(bytes.begin(), bytes.end());
        } else {
            out += std::string(reinterpret_cast<const char*>(a.value.payload.data()), valPayloadSize(&a.value));
        }
        out += "\n";
    }
    return out;
}

// The state without the lines of some attributes.
std::string without(const std::string& state, std::initializer_list<uint16_t> ids) {
    std::string out;
    size_t at = 0;
    while (at < state.size()) {
        // Entries are split at a newline followed by '#', not at each newline, because the note
        // "line one\nline two" contains one itself. Test values must therefore not hold a newline
        // directly before a '#'.
        size_t next = state.find("\n#", at);
        next = next == std::string::npos ? state.size() : next + 1;
        std::string line = state.substr(at, next - at);
        bool drop = false;
        // The colon belongs to the comparison: without it, dropping attribute 3 would also drop
        // attribute 34.
        for (uint16_t id : ids) drop = drop || line.rfind("#" + std::to_string(id) + ":", 0) == 0;
        if (!drop) out += line;
        at = next;
    }
    return out;
}

// Copies of a block share the handles in its values, so this is called once per set of values,
// before msg is overwritten. Folder, id and flags are left as they are.
void freeBlock(MsgBlock* b) {
    for (auto& a : b->attrs) valFree(&a.value);
    b->attrs.clear();
}

// Each test starts from one stored, unread message with two plain side files, two sensitive
// attributes and a key text. The helpers go through the store's own calls, and stateOf with
// folderFiles gives the before and after pictures.
class MsfCrypt : public MsfDrive {
  protected:
    FolderId folder = 0;
    MsgBlock msg;
    const std::string bodyA = std::string(600, 'a') + "end";  // crosses a 512-byte block
    MsfCryptHooks hooks;

    void SetUp() override {
        MsfDrive::SetUp();
        // The resource source has to be in place before nmtInit, so that the table finds the names
        // in noResource.
        nmtSetResourceOps(&kNoResources);
        ASSERT_EQ(nmtInit(1), 0);
        mtlSetLineWidth(76);
        hooks.sensitive = sensitive;
        hooks.beforeEncrypt = beforeEncrypt;
        hooks.pack = pack;
        hooks.unpack = unpack;
        hooks.putLine = putLine;
        hooks.putAttribute = putAttribute;
        hooks.readTextPart = readTextPart;
        hooks.tagCharsetIn = tagCharsetIn;
        msfSetCryptHooks(&hooks);
        // These switches are globals, so a test that stopped halfway could otherwise pass its
        // failure on to the next one.
        gPutFailure = gPackFailure = gBeforeFailure = 0;
        gUnpacked = gTagged = 0;
        put("pack.src", "PACKED-DATA");
        ASSERT_EQ(msfInit(), 0);
        ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &folder), 0);
        makeMessage(true);
    }
    // The hooks point into this fixture or replace real behaviour, so they are withdrawn here even
    // after a failed assertion. The values are freed first and the base class is torn down last.
    void TearDown() override {
        freeBlock(&msg);
        cipSetRename(nullptr);
        msfSetIsLocalHook(nullptr);
        msfSetCryptHooks(nullptr);
        nmtTerm();
        nmtSetResourceOps(nullptr);
        MsfDrive::TearDown();
    }

    // Takes over the value: the caller must not free v afterwards. A replaced entry keeps its
    // place in the order.
    void set(uint16_t id, const AttrValue& v) {
        if (MsgAttrEntry* e = entryOf(&msg, id)) {
            valFree(&e->value);
            e->value = v;
            return;
        }
        msg.attrs.push_back(MsgAttrEntry{id, 1, v});
    }
    void setText(uint16_t id, const std::string& s) {
        AttrValue v;
        valSetText(&v, PText(s).b);
        set(id, v);
    }
    // A stored message with two attachments and two sensitive attributes.
    void makeMessage(bool withAttachments) {
        // Folder and id come before the attachments, since the side files are named after the
        // message's id.
        msg.folder = FolderRef{folder, 0};
        uint32_t uid = 0;
        ASSERT_EQ(msfNewMessageId(folder, &uid), 0);
        msg.id = msfIdOf(uid);
        msg.flags = kMsgNew | kMsgChanged;
        AttrValue v;
        valSetLong(&v, 7);
        set(kSize, v);
        setText(19, "Memo");
        setText(kSubject, "Quarterly figures");
        // 17 is the length without a terminator: 8 characters, the newline and 8 more.
        ASSERT_EQ(valSetLongText(&v, "line one\nline two", 17), 0);
        set(kNote, v);
        // The message stays unread, which is what makes decryption call tagCharsetIn.
        valSetBool(&v, false);
        set(kMsfAttrRead, v);
        setText(kMsfAttrCryptKey, "Secret");
        if (withAttachments) {
            attach("A.TXT", bodyA);
            attach("B.BIN", std::string("\x01\x02\x03", 3));
        }
        MsfLent l(&msg);
        ASSERT_EQ(msfWriteMessage(&l.m), 0);
    }
    struct Source {
        std::string data;
        size_t at = 0;
    };
    // Hands out the data in pieces and ends with a count of 0 and a success status. With a buffer
    // of 512 bytes, the 603 bytes of bodyA would come as 512, 91 and 0.
    static StatusCode produce(uint8_t* buffer, uint16_t size, uint16_t* count, void* state) {
        auto* s = static_cast<Source*>(state);
        size_t n = std::min<size_t>(size, s->data.size() - s->at);
        std::memcpy(buffer, s->data.data() + s->at, n);
        s->at += n;
        *count = uint16_t(n);
        return 0;
    }
    void attach(const std::string& name, const std::string& data) {
        MsfLent l(&msg);
        Source src{data};
        uint32_t size = 0;
        ASSERT_EQ(msfWriteAttachment(&l.m, PText(name).b, produce, &src, 500000000u, &size), 0);
        // The first attachment finds no name list and creates one; later ones reach the existing
        // list through its handle. The name is appended, so its place in the list matches the
        // number of its side file.
        const MsfAttrEntry* a9 = msfMsgFind(l.m, kMsfAttrAttachNames);
        ListHandle names = nullptr;
        if (a9) {
            names = valGetHandle(a9->value.payload.data());
        } else {
            ASSERT_EQ(lstCreate(kValText, kLstVariable, 0, &names), 0);
            AttrValue v;
            valSetList(&v, names);
            msfMsgSet(&l.m, kMsfAttrAttachNames, v);
        }
        ASSERT_EQ(lstInsertPStr(names, -1, PText(name).b), 0);
    }
    // Every side file enciphered, its record's size that of the file.
    void expectEncrypted() {
        // The mark must be present, as the entry is used without a null check; call this only
        // after a successful encryption.
        EXPECT_TRUE(msfIsTrue(&entryOf(&msg, kMsfAttrEncrypted)->value));
        std::vector<MsfAttachRecord> rs = records();
        for (size_t i = 0; i < rs.size(); ++i) {
            std::string data = get(sideFile(uint16_t(i)));
            EXPECT_EQ(data.rfind("ENCRYPTED: 0001H, 0001H.\x1a", 0), 0u) << i;
            // The size must be that of the enciphered file, marker line included, not that of the
            // plain data.
            EXPECT_EQ(rs[i].size, data.size()) << i;
        }
    }
    std::vector<MsfAttachRecord> records() {
        MsfLent l(&msg);
        std::vector<MsfAttachRecord> rs;
        EXPECT_EQ(msfListAttachments(&l.m, &rs), 0);
        return rs;
    }
    // The number is padded to three digits, so side file 1 ends in ".001". It is a position and
    // not a fixed name: an attachment put in front shifts the others up by one.
    std::string sideFile(uint16_t n) {
        char ext[8];
        std::snprintf(ext, sizeof ext, ".%03u", unsigned(n));
        return msgFile(folder, msfUidOf(msg.id)) + ext;
    }
    // The message's files in its folder, with their contents.
    std::map<std::string, std::string> folderFiles() {
        std::map<std::string, std::string> out;
        // The index is left out, so the comparison covers message and side files. A temporary file
        // left behind would show up as an extra name, and files of earlier messages in the folder
        // are counted too.
        for (const auto& e : std::filesystem::directory_iterator(host(msfHexId(folder) + ".fdr")))
            if (e.path().filename() != "index")
                out[e.path().filename().string()] = get(msfHexId(folder) + ".fdr/" + e.path().filename().string());
        return out;
    }
    StatusCode encrypt(const std::string& k = "Secret") {
        // The temporary key lives until the end of the full expression, so the pointer is good for
        // the call but must not be kept after it.
        return msfStoreOps()->EncryptMessage(&msg, 1, reinterpret_cast<const char*>(key(k).b), 0, 0);
    }
    StatusCode decrypt(const std::string& k = "Secret") {
        return msfStoreOps()->DecryptMessage(&msg, reinterpret_cast<const char*>(key(k).b), 0, 0);
    }
    // An emptied entry and a missing one both give "<absent>". Anything but long text is read as a
    // length byte and characters, so use this only for text attributes.
    std::string textOf(uint16_t id) {
        MsgAttrEntry* e = entryOf(&msg, id);
        if (!e || (e->value.type & kValTypeBits) == kValEmpty) return "<absent>";
        if (e->value.type == kValLongText) {
            std::vector<uint8_t> b = valBytesOf(e->value);
            return std::string(b.begin(), b.end());
        }
        return std::string(reinterpret_cast<const char*>(e->value.payload.data() + 1), e->value.payload[0]);
    }
};

TEST_F(MsfCrypt, EncryptThenDecryptRestoresAttributesAndData) {
    const std::string before = stateOf(&msg);
    const auto filesBefore = folderFiles();
    ASSERT_EQ(encrypt(), 0);

    // Encrypted: the sensitive attributes and the key text are gone, the
    // cipher type and the mark are set, and every side file is enciphered.
    EXPECT_EQ(textOf(kSubject), "<absent>");
    EXPECT_EQ(textOf(kNote), "<absent>");
    EXPECT_EQ(textOf(kMsfAttrCryptKey), "<absent>");
    EXPECT_EQ(textOf(19), "Memo");
    ASSERT_NE(entryOf(&msg, kMsfAttrCipherType), nullptr);
    EXPECT_EQ(valLongOf(entryOf(&msg, kMsfAttrCipherType)->value), 1);
    EXPECT_TRUE(msfIsTrue(&entryOf(&msg, kMsfAttrEncrypted)->value));
    std::vector<MsfAttachRecord> rs = records();
    ASSERT_EQ(rs.size(), 4u);
    // "ATTRIBS.OVN" goes in front and "ENCRYPT.OVN" at the end, so A.TXT moves from side file 0 to
    // 1 and B.BIN from 1 to 2.
    const char* names[] = {"ATTRIBS.OVN", "A.TXT", "B.BIN", "ENCRYPT.OVN"};
    for (size_t i = 0; i < rs.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rs[i].name + 1), rs[i].name[0]), names[i]);
        std::string data = get(sideFile(uint16_t(i)));
        EXPECT_EQ(data.rfind("ENCRYPTED: 0001H, 0001H.\x1a", 0), 0u) << names[i];
        EXPECT_EQ(rs[i].size, data.size()) << names[i];
    }
    // The name must be in the list attribute as well as in the records. \x0b is its length, 11;
    // the literal is split because the E after it would otherwise be read as another hex digit.
    EXPECT_NE(stateOf(&msg).find("[\x0b" "ENCRYPT.OVN]"), std::string::npos);
    EXPECT_EQ(encrypt(), kMsfAlreadyEncrypted);

    // Stored and read again, then decrypted with the key in other letters.
    {
        MsfLent l(&msg);
        ASSERT_EQ(msfWriteMessage(&l.m), 0);
    }
    // Only folder and id are filled in, so decryption has to fetch the attributes from the stored
    // message and cannot lean on what was in memory.
    MsgBlock again;
    again.folder = msg.folder;
    again.id = msg.id;
    freeBlock(&msg);
    msg = again;
    ASSERT_EQ(decrypt("sECRET"), 0);
    EXPECT_EQ(textOf(kSubject), "Quarterly figures");
    EXPECT_EQ(textOf(kNote), "line one\nline two");
    EXPECT_EQ(stateOf(&msg).find("#34:"), std::string::npos);  // the cipher type is gone
    EXPECT_FALSE(msfIsTrue(&entryOf(&msg, kMsfAttrEncrypted)->value));
    EXPECT_EQ(gUnpacked, 1);
    EXPECT_EQ(gTagged, 1);  // unread: its texts converted as received
    rs = records();
    // With both carriers removed, the two original files are back at numbers 0 and 1.
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(get(sideFile(0)), bodyA);
    EXPECT_EQ(get(sideFile(1)), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(rs[0].size, bodyA.size());
    EXPECT_EQ(folderFiles().size(), filesBefore.size());
    // The same attributes in the same order; only the key text and the marks differ.
    EXPECT_EQ(without(stateOf(&msg), {kMsfAttrCryptKey, kMsfAttrEncrypted}), without(before, {kMsfAttrCryptKey}));
    EXPECT_EQ(decrypt(), kMsfNotEncrypted);
}

TEST_F(MsfCrypt, BundleBytesMatchTheirLayout) {
    ASSERT_EQ(encrypt(), 0);
    std::vector<MsfAttachRecord> rs = records();
    ASSERT_EQ(rs.size(), 4u);
    // Side file 3 is the bundle, after "ATTRIBS.OVN" and the two attachments. The enciphered bytes
    // are compared, so a change in the line format, the order of lines or the cipher shows here.
    EXPECT_EQ(get(sideFile(3)), readFixture("crypt_bundle.bin"));
}

TEST_F(MsfCrypt, WithoutAttachmentsOrSensitiveAttributesBothCarriersAreMade) {
    // SetUp has already made a message with attachments; its values are freed before the block is
    // replaced by a bare one.
    freeBlock(&msg);
    msg = MsgBlock{};
    hooks.sensitive = [](uint16_t) { return false; };
    msfSetCryptHooks(&hooks);
    makeMessage(false);
    ListHandle times = nullptr;  // attachment date-times kept: the bundle's is added
    ASSERT_EQ(lstCreate(kValDateTime, 8, 0, &times), 0);
    AttrValue tv;
    valSetList(&tv, times);
    set(kMsfAttrAttachTimes, tv);
    ASSERT_EQ(encrypt(), 0);
    std::vector<MsfAttachRecord> rs = records();
    ASSERT_EQ(rs.size(), 2u);
    times = valGetHandle(entryOf(&msg, kMsfAttrAttachTimes)->value.payload.data());  // a new list by now
    uint16_t n = 0;
    lstCount(times, &n);
    // The list began empty, so its two entries belong to the two carriers, and index 1 is the
    // bundle's.
    ASSERT_EQ(n, 2u);
    uint8_t t[8] = {};
    ASSERT_EQ(lstGet(times, 1, t), 0);
    EXPECT_EQ(leGetU32(t), rs[1].dateTime);
    for (uint16_t i = 0; i < 2; ++i) EXPECT_EQ(get(sideFile(i)).rfind("ENCRYPTED: ", 0), 0u);
    uint16_t type = 0;
    std::string bundle;
    ASSERT_EQ(msfSideFilePath(folder, msfUidOf(msg.id), 1, &bundle), 0);
    // The file is deciphered in place, so reading the same side file next gives the plain bundle.
    ASSERT_EQ(cipDecryptFile(key("Secret").b, bundle.c_str(), &type, true), 0);
    // With nothing sensitive, the bundle still holds the one line for attribute 19.
    EXPECT_EQ(get(sideFile(1)), "Infotype: Memo\r\n");
    EXPECT_EQ(textOf(kSubject), "Quarterly figures");
}

TEST_F(MsfCrypt, WrongKeyChangesNothing) {
    ASSERT_EQ(encrypt(), 0);
    const std::string state = stateOf(&msg);
    const auto files = folderFiles();
    EXPECT_EQ(decrypt("Other"), kCipWrongKey);
    EXPECT_EQ(stateOf(&msg), state);
    EXPECT_EQ(folderFiles(), files);
}

TEST_F(MsfCrypt, RefusalsChangeNothing) {
    const std::string state = stateOf(&msg);
    const auto files = folderFiles();
    struct Case {
        const char* what;
        StatusCode expected;
        std::function<StatusCode()> call;
    } cases[] = {
        {"reserved value", kMsfBadArgument,
         [&] { return msfEncryptMessage(&msg, 1, key("Secret").b, 1, 0); }},
        {"empty key", kMsfBadArgument, [&] { return encrypt(""); }},
        {"unknown cipher type", kMsfBadArgument, [&] { return msfEncryptMessage(&msg, 2, key("Secret").b, 0, 0); }},
        {"not encrypted", kMsfNotEncrypted, [&] { return decrypt(); }},
        {"no line writer", kMsfNoCryptSupport,
         [&] {
             // The hooks are missing only during this call and are back before the results are
             // compared.
             msfSetCryptHooks(nullptr);
             StatusCode st = encrypt();
             msfSetCryptHooks(&hooks);
             return st;
         }},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(stateOf(&msg), state) << c.what;
        EXPECT_EQ(folderFiles(), files) << c.what;
    }
}

TEST_F(MsfCrypt, PlainSideFilesSurviveDecryption) {
    ASSERT_EQ(encrypt(), 0);
    attach("LATE.TXT", "added in the clear");
    ASSERT_EQ(decrypt(), 0);
    std::vector<MsfAttachRecord> rs = records();
    ASSERT_EQ(rs.size(), 3u);
    // Decryption removes the two carriers, so the late file moves from number 4 to 2 with its
    // plain content untouched.
    EXPECT_EQ(get(sideFile(2)), "added in the clear");
    EXPECT_EQ(get(sideFile(0)), bodyA);
}

TEST_F(MsfCrypt, FailedEncryptionLeavesTheMessageAsItWas) {
    const std::string state = stateOf(&msg);
    const auto files = folderFiles();
    // Failures of the helpers at their steps.
    struct Case {
        const char* what;
        StatusCode* slot;
    } cases[] = {{"adapter notice", &gBeforeFailure}, {"packer", &gPackFailure}, {"line writer", &gPutFailure}};
    for (auto& c : cases) {
        *c.slot = 1167;
        // The helper's own status must come back unchanged, not replaced by a general error.
        EXPECT_EQ(encrypt(), 1167) << c.what;
        *c.slot = 0;
        EXPECT_EQ(stateOf(&msg), state) << c.what;
        EXPECT_EQ(folderFiles(), files) << c.what;
    }
    // A write failure at every write in turn.  A failure the run can absorb
    // (an old copy that cannot be overwritten is deleted instead) ends in a
    // complete encryption; the message is then made afresh.
    std::string now = state;
    auto nowFiles = files;
    int failures = 0;
    // n is the write that fails. Once n exceeds the number of writes in a run, encryption succeeds
    // each time; five successes in a row are taken as that point, because a single one may just be
    // an absorbed failure. 300 bounds the loop.
    for (int n = 1, successes = 0; n < 300 && successes < 5; ++n) {
        dos::TestFaults faults;
        faults.failWriteAt = n;
        dos::setTestFaults(faults);
        StatusCode st = encrypt();
        // The fault is lifted before anything is checked or rebuilt, so that only the encryption
        // itself meets it.
        dos::setTestFaults(dos::TestFaults{});
        if (st == 0) {
            ++successes;
            expectEncrypted();
            freeBlock(&msg);
            msg = MsgBlock{};
            makeMessage(true);
            // The new message has its own id, and the files of the finished one stay in the
            // folder, so both pictures have to be taken again.
            now = stateOf(&msg);
            nowFiles = folderFiles();
            continue;
        }
        successes = 0;
        ++failures;
        // Stops at the first difference, because each later round relies on starting from an
        // intact message.
        ASSERT_EQ(stateOf(&msg), now) << "write " << n;
        ASSERT_EQ(folderFiles(), nowFiles) << "write " << n;
    }
    // Guards against an empty pass: if no fault took effect, the loop would end after five
    // successes without having tested a failure.
    EXPECT_GT(failures, 15);
}

TEST_F(MsfCrypt, FailedRenameOfAnySideFileLeavesTheMessageAsItWas) {
    const std::string state = stateOf(&msg);
    const auto files = folderFiles();
    cipSetRename(failingRename);
    // At n = 3, two files already have their enciphered content when the third rename is refused,
    // so those two must be put back.
    for (int n = 1; n <= 4; ++n) {  // the four side files in turn
        gRenameCalls = 0;
        gRenameFailAt = n;
        EXPECT_EQ(encrypt(), kMsfRefused) << n;
        EXPECT_EQ(stateOf(&msg), state) << n;
        EXPECT_EQ(folderFiles(), files) << n;
    }
    gRenameFailAt = 0;
    EXPECT_EQ(encrypt(), 0);
}

TEST_F(MsfCrypt, NamedFilesAreTakenInBeforeTheCiphering) {
    msfSetIsLocalHook(composedHere);
    std::filesystem::create_directories(host("OUT"));
    put("OUT/C.DOC", "outside data");
    {
        MsfLent l(&msg);
        const MsfAttrEntry* a9 = msfMsgFind(l.m, kMsfAttrAttachNames);
        ASSERT_NE(a9, nullptr);
        // The list now has a third name, a full path, with no side file behind it yet; the count
        // attribute is set to 3 to agree.
        ASSERT_EQ(lstInsertPStr(valGetHandle(a9->value.payload.data()), -1, PText("T:\\OUT\\C.DOC").b), 0);
    }
    AttrValue v;
    valSetLong(&v, 3);
    set(kMsfAttrAttachCount, v);
    ASSERT_EQ(encrypt(), 0);
    std::vector<MsfAttachRecord> rs = records();
    // The records are "ATTRIBS.OVN", A.TXT, B.BIN, C.DOC and "ENCRYPT.OVN"; the taken-in file
    // keeps only its name without the path.
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rs[3].name + 1), rs[3].name[0]), "C.DOC");
    EXPECT_EQ(get(sideFile(3)).rfind("ENCRYPTED: ", 0), 0u);
    EXPECT_EQ(get("OUT/C.DOC"), "outside data");  // the user's own file stays as it is
    ASSERT_EQ(decrypt(), 0);
    EXPECT_EQ(get(sideFile(2)), "outside data");
}

TEST_F(MsfCrypt, FailedDecryptionLeavesTheMessageEncrypted) {
    ASSERT_EQ(encrypt(), 0);
    std::string state = stateOf(&msg);
    auto files = folderFiles();
    int failures = 0;
    for (int n = 1, successes = 0; n < 300 && successes < 5; ++n) {
        dos::TestFaults faults;
        faults.failWriteAt = n;
        dos::setTestFaults(faults);
        StatusCode st = decrypt();
        dos::setTestFaults(dos::TestFaults{});
        if (st == 0) {
            ++successes;
            EXPECT_EQ(textOf(kSubject), "Quarterly figures") << "write " << n;
            for (size_t i = 0; i < records().size(); ++i)
                EXPECT_NE(get(sideFile(uint16_t(i))).rfind("ENCRYPTED: ", 0), 0u) << "write " << n;
            // A success leaves the message plain, so it is encrypted again, without a fault, and
            // both pictures are renewed for the next round.
            ASSERT_EQ(encrypt(), 0);
            state = stateOf(&msg);
            files = folderFiles();
            continue;
        }
        successes = 0;
        ++failures;
        ASSERT_EQ(stateOf(&msg), state) << "write " << n;
        ASSERT_EQ(folderFiles(), files) << "write " << n;
    }
    EXPECT_GT(failures, 5);
}

}  // namespace
