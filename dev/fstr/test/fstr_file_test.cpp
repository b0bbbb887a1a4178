// Streams over the real file manager, in a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "dosfs.h"
#include "fakefile.h"
#include "fstr.h"

namespace {

// Checks the streams against real files on disk. TempDir makes a fresh directory, enters it and
// maps drive T to it; its raw read and write go around the streams, so the test sees exactly what
// has reached the disk. An empty path means that the setup failed, which the test must check
// before it opens anything.
struct TempDir {
    std::string path, old;
    TempDir() {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) old = cwd;
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fstrXXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
        if (!path.empty() && chdir(path.c_str()) != 0) path.clear();
        // Drive T is the temporary directory, and the current drive.
        if (!path.empty() && dos::configure(("T=" + path).c_str(), "") != 0) path.clear();
    }
    ~TempDir() {
        dos::configure("C=/", "");
        // Leaves the directory before removing it; if that fails, the directory stays.
        if (!old.empty() && chdir(old.c_str()) != 0) return;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::vector<uint8_t> read(const char* name) const {
        std::ifstream in(path + "/" + name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void write(const char* name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(path + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
};

TEST(FstrFile, WriteReadAndAppendThroughTheFileManager) {
    REQUIRE_MEMORY();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\DATA.BIN", "w", nullptr, &s), 0);
    uint16_t n = 0;
    ASSERT_EQ(fstrWrite(&s, data.data(), 5000, &n), 0);
    EXPECT_EQ(dir.read("DATA.BIN").size(), 4096u);  // one buffer out, 904 bytes kept
    uint32_t size = 0;
    ASSERT_EQ(fstrSize(&s, &size), 0);
    EXPECT_EQ(size, 5000u);
    // Closing writes out the 904 buffered bytes, so the whole file can be compared only after it.
    ASSERT_EQ(fstrClose(&s), 0);
    EXPECT_EQ(dir.read("DATA.BIN"), data);

    ASSERT_EQ(fstrOpen("T:\\DATA.BIN", "r", nullptr, &s), 0);
    std::vector<uint8_t> back(6000);
    // Asking for more than the file holds is no error: the status is 0 and the count tells how
    // much came.
    ASSERT_EQ(fstrRead(&s, back.data(), 6000, &n), 0);
    EXPECT_EQ(n, 5000);
    back.resize(n);
    EXPECT_EQ(back, data);
    // One byte before the end of 5000 is position 4999, the last byte.
    ASSERT_EQ(fstrSeek(&s, -1, 2), 0);
    EXPECT_EQ(fstrGetc(&s), data.back());
    ASSERT_EQ(fstrClose(&s), 0);

    // The trailing byte 26 is dropped on opening for append, so the new text follows 'b' directly.
    dir.write("LOG.TXT", {'a', 'b', 26});
    ASSERT_EQ(fstrOpen("T:\\LOG.TXT", "a", nullptr, &s), 0);
    ASSERT_EQ(fstrWrite(&s, "cd", 2, &n), 0);
    ASSERT_EQ(fstrClose(&s), 0);
    EXPECT_EQ(dir.read("LOG.TXT"), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));

    EXPECT_EQ(fstrOpen("T:\\MISSING.BIN", "r", nullptr, &s), 82);
    EXPECT_EQ(fstrOpenCount(), 0);
}

}  // namespace
