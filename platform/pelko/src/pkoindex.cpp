// A mailbox's message index (ROOT/mail/<owner>/index): for every folder its
// filed messages in date order, with what listings, folder counts and
// mailbox statistics need, so that they read one file instead of every
// message. Every call that writes a message file keeps it, under the root's
// lock; a missing, damaged or outdated index is made again from the message
// files. README.md in this folder gives the layout.
#include "pkoint.h"

#include <algorithm>
#include <map>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pko::detail {

namespace {

constexpr char kMagic[] = "PKOX";
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 4 + 2 + 2 + 8 + 4 + 4;
constexpr size_t kFolderNameMax = 255;

std::string indexPath(const std::string& root, std::string_view owner) {
    return mailboxDir(root, owner) + "/index";
}
std::string messagesDir(const std::string& root, std::string_view owner) {
    return mailboxDir(root, owner) + "/m";
}

uint64_t nanos(const struct timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The message directory's change time: any file made, replaced or removed
// there moves it on.
IndexStamp dirStamp(const std::string& root, std::string_view owner) {
    struct stat st{};
    if (::stat(messagesDir(root, owner).c_str(), &st) != 0) return {};
    return {nanos(st.st_mtim), static_cast<uint32_t>(st.st_ino)};
}

bool fileStamp(const std::string& path, uint32_t& size, uint64_t& changed) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    size = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    changed = nanos(st.st_mtim);
    return true;
}

std::string folderKey(std::string_view folder) {
    std::string k(folder);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

bool before(const IndexEntry& a, const IndexEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return std::memcmp(a.id.data(), b.id.data(), a.id.size()) < 0;
}

void put16(std::string& o, uint16_t v) { o += static_cast<char>(v & 0xFF); o += static_cast<char>(v >> 8); }
void put32(std::string& o, uint32_t v) { put16(o, v & 0xFFFF); put16(o, static_cast<uint16_t>(v >> 16)); }
void put64(std::string& o, uint64_t v) { put32(o, static_cast<uint32_t>(v)); put32(o, static_cast<uint32_t>(v >> 32)); }
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
uint64_t get64(const unsigned char* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// The batch of the call in progress (see IndexBatch).
struct Batch {
    bool active = false;
    bool loaded = false;
    bool failed = false;
    std::string root, owner;
    MailIndex index;
};
thread_local Batch tBatch;

bool inBatch(const std::string& root, std::string_view owner) {
    return tBatch.active && tBatch.root == root && nameKey(tBatch.owner) == nameKey(owner);
}

// The index this thread last read or wrote, with its bytes: while the file
// holds the same bytes, a listing need not decode it again.
struct Cache {
    bool valid = false;
    std::string path, bytes;
    MailIndex index;
};
thread_local Cache tCache;
// Moves on whenever the cache above changes, so that what was made from it
// (the id map below) is known to be of the same index.
thread_local uint64_t tCacheVersion = 0;

// The positions of one folder's ids in the cached index.
struct IdMap {
    bool valid = false;
    uint64_t version = 0;
    std::string path, folder;
    std::map<std::string, size_t, std::less<>> at;
};
thread_local IdMap tIds;

// The whole file, read at its size.
bool readWhole(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0 && st.st_size < (1ll << 31);
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += static_cast<size_t>(n);
        }
        // A file that grew meanwhile is read again by the next call.
        char extra;
        if (ok && ::read(fd, &extra, 1) != 0) ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace

namespace {

// Writes the index and keeps it as the cached one: a copy, or `idx` itself
// moved when the caller has no more use for it.
Result storeIndex(const std::string& root, std::string_view owner, MailIndex& idx, bool move) {
    idx.stamp = dirStamp(root, owner);
    const std::string path = indexPath(root, owner);
    tCache.valid = false;
    ++tCacheVersion;
    std::string bytes = encodeIndex(idx);
    // No fsync: an index lost or torn with the machine does not read as one
    // of the message directory as it is, and is made again from the files.
    if (Result r = writeFileAtomic(path, bytes, 0644, false)) return r;
    tCache.path = path;
    tCache.bytes = std::move(bytes);
    if (move) tCache.index = std::move(idx);
    else tCache.index = idx;
    tCache.valid = true;
    return kOk;
}

}  // namespace

Result saveIndex(const std::string& root, std::string_view owner, MailIndex& idx) {
    return storeIndex(root, owner, idx, false);
}

void dropIndex(const std::string& root, std::string_view owner) {
    tCache.valid = false;
    ++tCacheVersion;
    removeFile(indexPath(root, owner));
}

std::string_view IndexEntry::idText() const {
    size_t n = 0;
    while (n < id.size() && id[n] != 0) ++n;
    return std::string_view(id.data(), n);
}

IndexEntry indexEntryOf(const Message& m) {
    IndexEntry e;
    std::memcpy(e.id.data(), m.id.data(), std::min(m.id.size(), e.id.size()));
    if (const Field* f = m.field("-0S000E"); f && !f->value.empty()) e.status = f->value[0];
    e.kind = m.kind;
    e.msgClass = m.msgClass;
    // The new mark: what listing 98 shows, an unread ordinary message.
    e.fresh = (e.status == '1' && m.kind == '1') ? 1 : 0;
    if (const Field* f = m.field("+BS0204")) e.time = decodeNetTime(f->value).seconds;
    else e.time = m.arrived;
    uint64_t bytes = 0;
    for (auto& p : m.parts) if (p) bytes += p->size();
    e.bytes = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    return e;
}

namespace {

// Little-endian stores into a record being filled.
void at32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void at64(char* p, uint64_t v) {
    at32(p, static_cast<uint32_t>(v));
    at32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

std::string encodeIndex(const MailIndex& idx) {
    std::string o;
    size_t n = 0;
    for (auto& [k, v] : idx.folders) n += v.size();
    o.reserve(kHeaderSize + n * kIndexRecordSize + idx.folders.size() * 32);
    o.append(kMagic, 4);
    put16(o, kVersion);
    put16(o, static_cast<uint16_t>(kIndexRecordSize));
    put64(o, idx.stamp.changed);
    put32(o, static_cast<uint32_t>(idx.stamp.inode));
    put32(o, static_cast<uint32_t>(idx.folders.size()));
    for (auto& [key, entries] : idx.folders) {
        o += static_cast<char>(key.size());
        o += key;
        put32(o, static_cast<uint32_t>(entries.size()));
        // The records are filled in place: a mailbox's index is written
        // whole after every change of a message.
        size_t at = o.size();
        o.resize(at + entries.size() * kIndexRecordSize);
        for (const IndexEntry& e : entries) {
            char* r = o.data() + at;
            std::memcpy(r, e.id.data(), e.id.size());
            r[13] = e.status;
            r[14] = static_cast<char>(e.fresh);
            r[15] = e.kind;
            r[16] = e.msgClass;
            r[17] = r[18] = r[19] = 0;
            at32(r + 20, e.time);
            at32(r + 24, e.bytes);
            at32(r + 28, e.fileSize);
            at64(r + 32, e.fileChanged);
            at += kIndexRecordSize;
        }
    }
    return o;
}

bool decodeIndex(std::string_view bytes, MailIndex& out) {
    out = MailIndex{};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < kHeaderSize || std::memcmp(p, kMagic, 4) != 0) return false;
    if (get16(p + 4) != kVersion || get16(p + 6) != kIndexRecordSize) return false;
    out.stamp.changed = get64(p + 8);
    out.stamp.inode = get32(p + 16);
    const uint32_t folders = get32(p + 20);
    size_t at = kHeaderSize;
    for (uint32_t f = 0; f < folders; ++f) {
        if (size - at < 1) return false;
        const size_t len = p[at++];
        if (len == 0 || size - at < len + 4) return false;
        std::string key(bytes.substr(at, len));
        at += len;
        for (unsigned char c : key)
            if (c < 0x20 || c == 0x7f || std::tolower(c) != c) return false;
        const uint32_t n = get32(p + at);
        at += 4;
        if (n > (size - at) / kIndexRecordSize) return false;
        auto [slot, fresh] = out.folders.try_emplace(std::move(key));
        if (!fresh) return false;                      // a folder named twice
        std::vector<IndexEntry>& list = slot->second;
        list.resize(n);
        for (uint32_t i = 0; i < n; ++i, at += kIndexRecordSize) {
            const unsigned char* r = p + at;
            IndexEntry& e = list[i];
            std::memcpy(e.id.data(), r, e.id.size());
            // An id: letters and digits, then NULs to the end of its field.
            size_t idLen = 0;
            while (idLen < e.id.size() && r[idLen] != 0) {
                if (!std::isalnum(r[idLen])) return false;
                ++idLen;
            }
            if (idLen == 0) return false;
            for (size_t k = idLen; k < e.id.size(); ++k) if (r[k] != 0) return false;
            e.status = static_cast<char>(r[13]);
            e.fresh = r[14];
            e.kind = static_cast<char>(r[15]);
            e.msgClass = static_cast<char>(r[16]);
            if (e.fresh > 1 || r[17] || r[18] || r[19]) return false;
            e.time = get32(r + 20);
            e.bytes = get32(r + 24);
            e.fileSize = get32(r + 28);
            e.fileChanged = get64(r + 32);
            if (i > 0 && !before(list[i - 1], e)) return false;     // out of order, or twice
        }
    }
    return at == size;
}

Result rebuildIndex(const std::string& root, std::string_view owner, MailIndex& out) {
    out = MailIndex{};
    const std::string dir = messagesDir(root, owner) + "/";
    for (auto& name : listDir(messagesDir(root, owner))) {
        Message m;
        if (loadMessage(root, owner, name, m) != kOk || m.draft || m.id != name) continue;
        IndexEntry e = indexEntryOf(m);
        if (!fileStamp(dir + name, e.fileSize, e.fileChanged)) continue;
        out.folders[folderKey(m.folder)].push_back(e);
    }
    for (auto& [k, v] : out.folders) std::sort(v.begin(), v.end(), before);
    if (inBatch(root, owner)) {
        // The batch goes on from what the files say and writes it at its end.
        if (!tBatch.loaded) dropIndex(root, owner);
        tBatch.index = out;
        tBatch.loaded = true;
        return kOk;
    }
    return saveIndex(root, owner, out);
}

Result loadIndex(const std::string& root, std::string_view owner, MailIndex& out) {
    if (inBatch(root, owner) && tBatch.loaded) {
        out = tBatch.index;
        return kOk;
    }
    const std::string path = indexPath(root, owner);
    const IndexStamp dir = dirStamp(root, owner);
    std::string text;
    if (readWhole(path, text)) {
        if (tCache.valid && tCache.path == path && tCache.index.stamp == dir && tCache.bytes == text) {
            out = tCache.index;
            return kOk;
        }
        if (decodeIndex(text, out) && out.stamp == dir) {
            ++tCacheVersion;
            tCache.path = path;
            tCache.bytes = std::move(text);
            tCache.index = out;
            tCache.valid = true;
            return kOk;
        }
    }
    // Missing, damaged or older than the message files: made again from them.
    Result r = rebuildIndex(root, owner, out);
    if (r == kRootDamaged) return kOk;               // an index that cannot be written is made next time
    return r;
}

const std::vector<IndexEntry>* indexFolder(const MailIndex& idx, std::string_view folder) {
    auto it = idx.folders.find(folderKey(folder));
    return it == idx.folders.end() ? nullptr : &it->second;
}

std::vector<IndexEntry>& indexFolderFor(MailIndex& idx, std::string_view folder) {
    return idx.folders[folderKey(folder)];
}

void sortIndexFolder(std::vector<IndexEntry>& entries) { std::sort(entries.begin(), entries.end(), before); }

bool indexFindId(const std::string& root, std::string_view owner, std::string_view folder,
                 const std::vector<IndexEntry>& entries, std::string_view id, size_t& pos) {
    const std::string path = indexPath(root, owner);
    if (tCache.valid && tCache.path == path) {
        const std::string key = folderKey(folder);
        if (!tIds.valid || tIds.version != tCacheVersion || tIds.path != path || tIds.folder != key) {
            tIds = IdMap{};
            if (const auto* v = indexFolder(tCache.index, folder))
                for (size_t i = 0; i < v->size(); ++i) tIds.at.emplace(std::string((*v)[i].idText()), i);
            tIds.valid = true;
            tIds.version = tCacheVersion;
            tIds.path = path;
            tIds.folder = key;
        }
        // The caller's entries are a copy of some index: a position counts
        // only where they hold the id.
        auto it = tIds.at.find(id);
        if (it != tIds.at.end() && it->second < entries.size() && entries[it->second].idText() == id) {
            pos = it->second;
            return true;
        }
    }
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].idText() == id) {
            pos = i;
            return true;
        }
    return false;
}

bool indexEntryCurrent(const std::string& root, std::string_view owner, const IndexEntry& e) {
    uint32_t size = 0;
    uint64_t changed = 0;
    return fileStamp(messagesDir(root, owner) + "/" + std::string(e.idText()), size, changed) &&
           size == e.fileSize && changed == e.fileChanged;
}

IndexChange::IndexChange(const std::string& root, std::string_view owner) : root_(root), owner_(owner) {
    if (inBatch(root, owner)) {
        if (!tBatch.loaded) {
            loadIndex(root, owner, tBatch.index);
            tBatch.loaded = true;
            dropIndex(root, owner);
        }
        return;
    }
    // The cached index, when it is the file's, moves here: the file goes next.
    const std::string path = indexPath(root, owner);
    std::string text;
    if (tCache.valid && tCache.path == path && readWhole(path, text) && tCache.bytes == text &&
        tCache.index.stamp == dirStamp(root, owner))
        index_ = std::move(tCache.index);
    else
        loadIndex(root, owner, index_);
    // Gone while the message files change: a call that stops half way
    // leaves no index that disagrees with them.
    dropIndex(root, owner);
}

void IndexChange::done(std::string_view id, const Message* now) {
    MailIndex& idx = inBatch(root_, owner_) ? tBatch.index : index_;
    for (auto it = idx.folders.begin(); it != idx.folders.end();) {
        auto& v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const IndexEntry& e) { return e.idText() == id; }), v.end());
        it = v.empty() ? idx.folders.erase(it) : std::next(it);
    }
    if (now && !now->draft) {
        IndexEntry e = indexEntryOf(*now);
        if (fileStamp(messagesDir(root_, owner_) + "/" + now->id, e.fileSize, e.fileChanged)) {
            auto& v = idx.folders[folderKey(now->folder)];
            v.insert(std::upper_bound(v.begin(), v.end(), e, before), e);
        } else {
            failed();
            return;
        }
    }
    if (!inBatch(root_, owner_)) storeIndex(root_, owner_, idx, true);
}

void IndexChange::failed() {
    // The index stays away; the next call makes it from the message files.
    if (inBatch(root_, owner_)) tBatch.failed = true;
}

IndexBatch::IndexBatch(const std::string& root, std::string_view owner) {
    if (tBatch.active) return;                  // inside another batch: that one writes
    mine_ = true;
    tBatch = Batch{};
    tBatch.active = true;
    tBatch.root = root;
    tBatch.owner = std::string(owner);
}

IndexBatch::~IndexBatch() {
    if (!mine_) return;
    Batch b = std::move(tBatch);
    tBatch = Batch{};
    if (b.loaded && !b.failed) saveIndex(b.root, b.owner, b.index);
}

}  // namespace pko::detail

namespace pko {

bool checkIndexFile(const uint8_t* data, size_t size) {
    detail::MailIndex idx;
    if (!detail::decodeIndex(std::string_view(reinterpret_cast<const char*>(data), data ? size : 0), idx)) return false;
    // What the service writes of an index it read must read again the same.
    const std::string again = detail::encodeIndex(idx);
    detail::MailIndex idx2;
    if (!detail::decodeIndex(again, idx2) || detail::encodeIndex(idx2) != again) std::abort();
    return true;
}

}  // namespace pko
