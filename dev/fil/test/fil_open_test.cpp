// The file table: opening, reading, writing, positions, times and text.

#include <sys/wait.h>

#include <cstring>
#include <sstream>

#include "fil_test_util.h"

namespace {

// Drives the file calls on the fixture's drive and compares the returned status with the reports
// made and with the bytes or files left on the host. DOS faults are injected through
// dos::setTestFaults and stay set until replaced, so a test that needs normal behaviour afterwards
// passes an empty TestFaults. Host copies are read after the file is closed, and filOpenCount
// shows whether a slot was left in use.
TEST_F(FilDrive, ModeAndShareTexts) {
    put("M.DAT", "data");
    struct Case {
        const char* mode;
        const char* share;
        StatusCode status;
        uint16_t access;  // DOS open code recorded in the slot
        bool enciphered;
    };
    // The high digit of the code is the DOS sharing mode and the low one the access. Share text r
    // lets others read (2), w lets them write (3), rw or wr both (4); access is 0 for reading, 1
    // for writing, 2 for both. So R+E with RW gives 0x42. Upper or lower case and the order of the
    // share letters make no difference.
    const Case cases[] = {
        {"r", nullptr, 0, 0x00, false},  {"R", "", 0, 0x00, false},       {"", nullptr, 0, 0x00, false},
        {"e", nullptr, 0, 0x00, true},   {"r+", "r", 0, 0x22, false},     {"R+E", "RW", 0, 0x42, true},
        {"a", "w", 0, 0x31, false},      {"w+", "wr", 0, 0x42, false},    {"c", nullptr, 0, 0x02, false},
        {"rx", nullptr, 22, 0, false},   {"x", nullptr, 22, 0, false},    {"ee", nullptr, 22, 0, false},
        {"r", "x", 22, 0, false},        {"r", "rr", 22, 0, false},       {nullptr, nullptr, 22, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.mode ? c.mode : "(null)") << "/" << (c.share ? c.share : "(null)"));
        // Written anew for each row, because a row such as w+ empties the file.
        put("M.DAT", "data");
        FileNumber n = 0;
        ASSERT_EQ(filOpen("M.DAT", c.mode, c.share, &n), c.status);
        if (c.status) {
            EXPECT_TRUE(lastReport()->logged);  // a bad mode is unexpected: logged
            continue;
        }
        FileTableEntry* e = filNumberToEntry(&n);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->openMode, c.access);
        EXPECT_EQ((e->flags & kFilFlagEnciphered) != 0, c.enciphered);
        EXPECT_EQ(filClose(&n), 0);
    }
    EXPECT_EQ(filOpenCount(), 0);
}

TEST_F(FilDrive, TheTwentyFourthOpenIsRefusedAndTheOthersStayUsable) {
    ASSERT_EQ(filInit(), 0);
    FileNumber n[kFilSlots];
    for (int i = 0; i < kFilSlots; ++i) {
        std::string name = "F" + std::to_string(i);
        ASSERT_EQ(filOpen(name.c_str(), "w+", nullptr, &n[i]), 0) << i;
        // Slots are handed out from the lowest up, so the numbers run from 0xFFFF for slot 0 down
        // to 0xFFE9 for slot 22.
        EXPECT_EQ(n[i], static_cast<FileNumber>(~i));
    }
    FileNumber extra = 0;
    EXPECT_EQ(filOpen("EXTRA", "w", nullptr, &extra), kFilTooManyOpen);
    EXPECT_TRUE(lastReport()->logged);
    EXPECT_FALSE(hostExists("EXTRA"));
    for (int i = 0; i < kFilSlots; ++i) {
        EXPECT_EQ(filWriteExact(&n[i], "ab", 2), 0);
        EXPECT_EQ(filSeek(&n[i], 0, 0), 0);
        char b[2];
        EXPECT_EQ(filReadExact(&n[i], b, 2), 0);
        EXPECT_EQ(filClose(&n[i]), 0);
    }
    EXPECT_EQ(filOpenCount(), 0);
}

// Every DOS error class with the statuses and the split between what is only
// recorded and what is also logged.
TEST_F(FilDrive, ErrorClassesAndTheirReports) {
    put("RO.DAT", "x");
    ::chmod(host("RO.DAT").c_str(), 0444);
    struct Case {
        const char* path;
        const char* mode;
        StatusCode status;
        bool logged;
    };
    const Case cases[] = {
        {"NONE.DAT", "r", kFilMissing, false},
        {"NONE.DAT", "r+", kFilMissing, false},
        {"NODIR\\X.DAT", "r", kFilNoDirectory, false},
        {"NODIR\\X.DAT", "w", kFilNoDirectory, false},
        {"RO.DAT", "r+", kFilRefused, false},  // no write right: refused at the open
        {"RO.DAT", "w", kFilRefused, false},
        {"RO.DAT", "r", 0, false},
        {"LPT1", "w", kFilIoError, true},      // no printer set up: not ready
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " " << c.mode);
        // Cleared per row, so the count below covers this one open alone.
        reports().clear();
        FileNumber n = 0;
        EXPECT_EQ(filOpen(c.path, c.mode, nullptr, &n), c.status);
        // A successful open is expected to leave one report as well, recorded but not logged.
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0].logged, c.logged);
        EXPECT_EQ(reports()[0].src, "\\dev\\fil\\src\\filopen.cpp");
        if (c.status == 0) filClose(&n);
        EXPECT_EQ(filOpenCount(), 0);
    }
    // rfind with start 0 accepts only a prefix. back() is the LPT1 report because that row comes
    // last.
    EXPECT_EQ(reports().back().text.rfind("Error 1167 opening 'LPT1' for 'w'/''", 0), 0u);
    EXPECT_FALSE(hostExists("NONE.DAT"));
    // A failing DOS write is unexpected (1167), logged with the file's name.
    FileNumber n = 0;
    ASSERT_EQ(filOpen("W.DAT", "w", nullptr, &n), 0);
    dos::TestFaults f;
    f.failWriteAt = 1;
    dos::setTestFaults(f);
    reports().clear();
    EXPECT_EQ(filWriteExact(&n, "abc", 3), kFilIoError);
    ASSERT_FALSE(reports().empty());
    EXPECT_TRUE(reports().back().logged);
    EXPECT_EQ(reports().back().title, "Writing to file");
    EXPECT_EQ(reports().back().text, "Error 1167 writing to file 'W.DAT'");
    uint32_t pos = 9;
    EXPECT_EQ(filTell(&n, &pos), 0);
    EXPECT_EQ(pos, 0u);  // a refused write leaves the position
    // filWrite sets the flag before it calls DOS, so a failed write still leaves the file due for
    // a flush.
    EXPECT_NE(filNumberToEntry(&n)->flags & kFilFlagWritten, 0);
    filClose(&n);
    // The emptying write of "w" fails: no slot stays in use.
    dos::setTestFaults(f);
    EXPECT_EQ(filOpen("W.DAT", "w", nullptr, &n), kFilIoError);
    EXPECT_EQ(filOpenCount(), 0);
}

TEST_F(FilDrive, CreateEmptyAppendAndPositions) {
    FileNumber n = 0;
    EXPECT_EQ(filOpen("NEW.DAT", "r", nullptr, &n), kFilMissing);
    ASSERT_EQ(filOpen("NEW.DAT", "w", nullptr, &n), 0);
    EXPECT_EQ(filPutLine(&n, "first"), 0);
    EXPECT_EQ(filClose(&n), 0);
    EXPECT_EQ(get("NEW.DAT"), "first\r\n");
    ASSERT_EQ(filOpen("NEW.DAT", "a", nullptr, &n), 0);
    uint32_t pos = 0, size = 0;
    EXPECT_EQ(filTell(&n, &pos), 0);
    // "first" plus CR and LF is 7 bytes; the 4 of "more" then make 11.
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(filPutText(&n, "more"), 0);
    EXPECT_EQ(filSize(&n, &size), 0);
    EXPECT_EQ(size, 11u);
    // Zero bytes: nothing written, the file is not marked for a flush.
    FileTableEntry* e = filNumberToEntry(&n);
    // filPutText has written to the file; clearing the flags lets the check below see whether the
    // empty write sets one.
    e->flags = 0;
    uint16_t written = 5;
    EXPECT_EQ(filWrite(&n, "x", 0, &written), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(e->flags & kFilFlagWritten, 0);
    EXPECT_EQ(filClose(&n), 0);
    ASSERT_EQ(filOpen("NEW.DAT", "w", nullptr, &n), 0);  // "w" empties
    EXPECT_EQ(filSize(&n, &size), 0);
    EXPECT_EQ(size, 0u);
    // A failed seek leaves the position unknown until a seek succeeds.
    EXPECT_EQ(filSeek(&n, -5, 0), kFilIoError);
    EXPECT_EQ(filTell(&n, &pos), kFilIoError);
    EXPECT_EQ(reports().back().title, "Getting current file position");
    // Origin 7 is turned down before any DOS call and keeps the position unknown.
    EXPECT_EQ(filSeek(&n, 0, 7), kFilIoError);
    EXPECT_EQ(reports().back().text, "Error seeking 0 bytes relative to UNKNOWN position of file");
    // A seek from the end is not skipped; DOS gives a position back, which ends the unknown state.
    EXPECT_EQ(filSeek(&n, 0, 2), 0);
    EXPECT_EQ(filTell(&n, &pos), 0);
    EXPECT_EQ(filClose(&n), 0);
}

// A seek to the recorded position is not handed to DOS: moving the DOS
// position behind the manager's back shows it.
TEST_F(FilDrive, SeekToTheRecordedPositionMakesNoDosCall) {
    put("P.DAT", "abcdef");
    FileNumber n = 0;
    ASSERT_EQ(filOpen("P.DAT", "r", nullptr, &n), 0);
    ASSERT_EQ(filSeek(&n, 2, 0), 0);
    uint32_t dosPos = 0;
    // DOS now stands at 4 while the slot still records 2, so the next filSeek returns early and
    // the read gets 'e', the byte at index 4.
    ASSERT_EQ(dos::seek(static_cast<uint16_t>(filNumberToHandle(&n)), 4, 0, &dosPos), 0);
    ASSERT_EQ(filSeek(&n, 2, 0), 0);
    char c = 0;
    ASSERT_EQ(filReadExact(&n, &c, 1), 0);
    EXPECT_EQ(c, 'e');
    // The record is 3 after the read, so 1 differs and DOS is called.
    ASSERT_EQ(filSeek(&n, 1, 0), 0);  // a real move goes to DOS
    ASSERT_EQ(filReadExact(&n, &c, 1), 0);
    EXPECT_EQ(c, 'b');
    filClose(&n);
}

TEST_F(FilDrive, ShortWriteOnAFullDisk) {
    FileNumber n = 0;
    ASSERT_EQ(filOpen("FULL.DAT", "w", nullptr, &n), 0);
    dos::TestFaults f;
    f.diskFull = true;
    dos::setTestFaults(f);
    uint16_t w = 9;
    // DOS reports no error here but takes 0 of the 3 bytes, which filWrite turns into
    // kFilShortWrite.
    EXPECT_EQ(filWrite(&n, "abc", 3, &w), kFilShortWrite);
    EXPECT_EQ(w, 0);
    EXPECT_TRUE(reports().back().logged);
    dos::setTestFaults(dos::TestFaults{});
    filClose(&n);
}

TEST_F(FilDrive, CreateRefusedForLackOfRoomAndDevices) {
    dos::TestFaults f;
    f.directoryFull = true;
    dos::setTestFaults(f);
    FileNumber n = 0;
    EXPECT_EQ(filOpen("ROOM.DAT", "w", nullptr, &n), kFilNoResource);
    EXPECT_TRUE(reports().back().logged);
    EXPECT_EQ(filOpen("ROOM.DAT", "c", "rw", &n), kFilNoResource);
    dos::setTestFaults(dos::TestFaults{});
    EXPECT_EQ(filOpenCount(), 0);
    // A character device is switched to raw mode when opened.
    ASSERT_EQ(filOpen("T:\\NUL.OUT", "w", nullptr, &n), 0);
    uint16_t info = filDeviceInfo(static_cast<uint16_t>(filNumberToHandle(&n)));
    EXPECT_EQ(info & (dos::kDevIsDevice | dos::kDevRaw), dos::kDevIsDevice | dos::kDevRaw);
    EXPECT_EQ(filWriteExact(&n, "gone", 4), 0);
    EXPECT_EQ(filFlush(&n), 0);
    EXPECT_EQ(filClose(&n), 0);
    EXPECT_FALSE(hostExists("NUL.OUT"));
    // Present but refused still exists.
    put("HELD.DAT", "h");
    ASSERT_EQ(filOpen("HELD.DAT", "r+", "r", &n), 0);  // others may only read... and we write
    EXPECT_TRUE(filExists("HELD.DAT"));
    filClose(&n);
}

TEST_F(FilDrive, BadNumbersAreLoggedAndGive111) {
    FileNumber bad = 0x1234;
    // The number is checked before the buffer is used, so the null pointers are not reached.
    EXPECT_EQ(filRead(&bad, nullptr, 0, nullptr), kFilBadNumber);
    bool sawInvalid = false;
    // All reports are searched, because filRead adds its own after the note about the number.
    for (const Report& r : reports()) sawInvalid |= r.text == "File number 1234h is invalid";
    EXPECT_TRUE(sawInvalid);
    FileNumber n = 0;
    ASSERT_EQ(filOpen("B.DAT", "w", nullptr, &n), 0);
    ASSERT_EQ(n, 0xFFFF);
    ASSERT_EQ(filOpen("C.DAT", "w", nullptr, &n), 0);
    ASSERT_EQ(n, 0xFFFE);
    filClose(&n);
    reports().clear();
    uint32_t v = 0;
    FileNumber closed = 0xFFFE;
    // Braced initialisers run left to right, so reports()[0] belongs to the filWriteExact call.
    const StatusCode got[] = {filWriteExact(&closed, "x", 1), filSeek(&closed, 0, 0), filTell(&closed, &v),
                              filSize(&closed, &v),           filFlush(&closed),      filClose(&closed)};
    for (StatusCode s : got) EXPECT_EQ(s, kFilBadNumber);
    EXPECT_EQ(reports()[0].text, "File number FFFEh is not open");
    EXPECT_EQ(filNumberToHandle(&closed), -1);
    EXPECT_FALSE(filIsRemoteFile(&closed));
}

TEST_F(FilDrive, EncipheredFiles) {
    // Without a key an "e" file holds its data as it is.
    FileNumber n = 0;
    ASSERT_EQ(filOpen("P.DAT", "we", nullptr, &n), 0);
    ASSERT_EQ(filWriteExact(&n, "plain", 5), 0);
    filClose(&n);
    EXPECT_EQ(get("P.DAT"), "plain");

    filSetSecurityKey(0x12345678);
    // 310 bytes take the file past position 255, so the write at 300 uses a counter that has
    // wrapped to 44.
    std::string blank(310, ' ');
    ASSERT_EQ(filOpen("E.DAT", "w+e", nullptr, &n), 0);
    ASSERT_EQ(filWriteExact(&n, blank.data(), 310), 0);
    char data[] = "0123456789";
    ASSERT_EQ(filSeek(&n, 300, 0), 0);
    ASSERT_EQ(filWriteExact(&n, data, 10), 0);
    EXPECT_STREQ(data, "0123456789");  // the caller's buffer is left alone
    ASSERT_EQ(filSeek(&n, 300, 0), 0);
    char back[11] = {};
    ASSERT_EQ(filReadExact(&n, back, 10), 0);
    EXPECT_STREQ(back, "0123456789");
    // Starting one byte later must pick up the key at counter 45, one turn on.
    ASSERT_EQ(filSeek(&n, 301, 0), 0);
    ASSERT_EQ(filReadExact(&n, back, 3), 0);
    EXPECT_EQ(std::string(back, 3), "123");
    filClose(&n);
    std::string stored = get("E.DAT");
    ASSERT_EQ(stored.size(), 310u);
    EXPECT_NE(stored.substr(300), "0123456789");
    // The same byte stored at the next position looks different.
    uint8_t a = '5', b = '5';
    filCipher(1, 0x12345678, 300 & 0xFF, &a, 1);
    filCipher(1, 0x12345678, 301 & 0xFF, &b, 1);
    EXPECT_NE(a, b);
    // Byte 305 holds data[5], also '5', so the file must match a direct call with counter 49.
    EXPECT_EQ(static_cast<uint8_t>(stored[305]), [] {
        uint8_t c = '5';
        filCipher(1, 0x12345678, 305 & 0xFF, &c, 1);
        return c;
    }());
    // Read with no key: the stored bytes.
    filSetSecurityKey(0);
    ASSERT_EQ(filOpen("E.DAT", "re", nullptr, &n), 0);
    std::string raw(310, 0);
    ASSERT_EQ(filReadExact(&n, raw.data(), 310), 0);
    EXPECT_EQ(raw, stored);
    filClose(&n);
}

TEST_F(FilDrive, CipherRoundTripsFromAnyCounter) {
    uint8_t buf[300], orig[300];
    for (int i = 0; i < 300; ++i) orig[i] = buf[i] = static_cast<uint8_t>(i * 7 + 3);
    for (uint32_t key : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu})
        for (int counter : {0, 1, 2, 3, 4, 255}) {
            // Each pair restores buf, so the next combination starts from the original bytes; 300
            // bytes make the counter wrap.
            filCipher(1, key, static_cast<uint8_t>(counter), buf, 300);
            filCipher(0, key, static_cast<uint8_t>(counter), buf, 300);
            ASSERT_EQ(std::memcmp(buf, orig, 300), 0) << key << " " << counter;
        }
    // Enciphering in two pieces equals enciphering at once: a byte depends only
    // on its position.
    uint8_t whole[20], parts[20];
    for (int i = 0; i < 20; ++i) whole[i] = parts[i] = static_cast<uint8_t>(i);
    filCipher(1, 0xA1B2C3D4, 10, whole, 20);
    filCipher(1, 0xA1B2C3D4, 10, parts, 7);
    // 17 is 10 plus the 7 bytes done. The first piece ends after 2 + 7 = 9 turns, which leave the
    // key as 17 & 3 = 1 turn does.
    filCipher(1, 0xA1B2C3D4, 17, parts + 7, 13);
    EXPECT_EQ(std::memcmp(whole, parts, 20), 0);
}

TEST_F(FilDrive, ReadStringStopsAtCtrlZAndDelimiters) {
    // The hex escape ends before m only because m is no hex digit; a following letter from a to f
    // would be taken into it.
    put("S.TXT", std::string("ab\x1Amore"));
    FileNumber n = 0;
    ASSERT_EQ(filOpen("S.TXT", "r", nullptr, &n), 0);
    char buf[32];
    char found = 'x';
    EXPECT_EQ(filReadString(&n, buf, sizeof buf, "\n", &found), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(found, 0);
    // Ctrl-Z is a lasting end: later calls do not step over it to "more".
    for (int i = 0; i < 3; ++i) EXPECT_EQ(filReadString(&n, buf, sizeof buf, "\n", &found), kFilShortRead);
    filClose(&n);

    // Mixes CR LF, a bare LF and a last line with no ending, which must still be returned before
    // kFilShortRead.
    put("L.TXT", "one\r\ntwo,three\nlast");
    ASSERT_EQ(filOpen("L.TXT", "r", nullptr, &n), 0);
    EXPECT_EQ(filGetLine(&n, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(filReadString(&n, buf, sizeof buf, ",\n", &found), 0);
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(found, ',');
    EXPECT_EQ(filGetLine(&n, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "three");
    EXPECT_EQ(filGetLine(&n, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(filGetLine(&n, buf, sizeof buf), kFilShortRead);
    filClose(&n);

    put("LONG.TXT", "abcdefgh\n");
    ASSERT_EQ(filOpen("LONG.TXT", "r", nullptr, &n), 0);
    EXPECT_EQ(filGetLine(&n, buf, 5), kFilStringTooLong);
    EXPECT_EQ(reports().back().text, "String too long");
    filClose(&n);
}

// One fixture line: a time value and the DOS date and time words expected for it.
struct TimeRow {
    TimeValue value;
    unsigned date, time;
};

TEST_F(FilDrive, FileTimesAgreeWithAnIndependentPacker) {
    std::ifstream in(OMAIL_TEST_DIR "/fixtures/fil_times.txt");
    std::vector<TimeRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        TimeRow r{};
        // std::hex comes after the value, so the value is read as decimal and the two words as
        // hex.
        s >> r.value >> std::hex >> r.date >> r.time;
        rows.push_back(r);
    }
    // A missing or empty fixture would otherwise let the loop below pass without testing anything.
    ASSERT_GE(rows.size(), 5u);
    FileNumber n = 0;
    ASSERT_EQ(filOpen("T.DAT", "w", nullptr, &n), 0);
    int h = filNumberToHandle(&n);
    for (const TimeRow& r : rows) {
        SCOPED_TRACE(r.value);
        ASSERT_EQ(filSetTime(&n, r.value), 0);
        uint16_t d = 0, t = 0;
        ASSERT_EQ(dos::getFileTime(static_cast<uint16_t>(h), &d, &t), 0);
        EXPECT_EQ(d, r.date);
        EXPECT_EQ(t, r.time);
        TimeValue back = 0;
        ASSERT_EQ(filGetTime(&n, &back), 0);
        // DOS keeps seconds halved, so an odd value comes back one lower: second 31 is stored as
        // 15 and read as 30.
        EXPECT_EQ(back, r.value & ~1u);
    }
    // 1979 local time is refused and changes nothing.
    uint16_t d0 = 0, t0 = 0, d1 = 0, t1 = 0;
    dos::getFileTime(static_cast<uint16_t>(h), &d0, &t0);
    // 315532800 is the start of 1980 in UTC and 28800 seconds are eight hours, so this is the last
    // second of 1979 in a zone eight hours behind UTC.
    EXPECT_EQ(filSetTime(&n, 315532800 + 28800 - 1), kFilBadArgument);
    dos::getFileTime(static_cast<uint16_t>(h), &d1, &t1);
    EXPECT_EQ(d0, d1);
    EXPECT_EQ(t0, t1);
    filClose(&n);
    TimeValue v = 0;
    EXPECT_EQ(filGetPathTime("T.DAT", &v), 0);
    // The last row's time is still there, so neither the refused call nor the close replaced it.
    EXPECT_EQ(v, rows.back().value & ~1u);
}

TEST_F(FilDrive, FlushCommitsOnlyWrittenFiles) {
    FileNumber n = 0;
    ASSERT_EQ(filOpen("F.DAT", "w", nullptr, &n), 0);
    FileTableEntry* e = filNumberToEntry(&n);
    ASSERT_EQ(filWriteExact(&n, "x", 1), 0);
    EXPECT_NE(e->flags & kFilFlagWritten, 0);
    filSetWriteCommitMode(0);
    EXPECT_EQ(filCommitIfEnabled(&n), 0);
    EXPECT_NE(e->flags & kFilFlagWritten, 0);  // commit mode off: nothing done
    filSetWriteCommitMode(2);
    EXPECT_EQ(filCommitIfEnabled(&n), 0);
    EXPECT_EQ(e->flags & kFilFlagWritten, 0);
    filSetWriteCommitMode(0);
    EXPECT_EQ(filTruncate(&n), 0);
    EXPECT_NE(e->flags & kFilFlagWritten, 0);
    filClose(&n);
}

TEST_F(FilDrive, RemoveClosesAndDeletes) {
    FileNumber n = 0;
    ASSERT_EQ(filOpen("R.DAT", "w", nullptr, &n), 0);
    EXPECT_EQ(filRemove(&n), 0);
    EXPECT_FALSE(hostExists("R.DAT"));
    EXPECT_EQ(filOpenCount(), 0);
}

// A deny-write opener in one process keeps a writer in another process out.
TEST_F(FilDrive, DenyWriteShareRefusesAnotherProcess) {
    put("SHARED.DAT", "s");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Forked before the parent opens the file, so the child does not inherit that open.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        // Blocks until the parent has the file open; exit code 90 marks a failed pipe read, 91
        // further down a wrong sharing result.
        if (::read(go[0], &c, 1) != 1) ::_exit(90);
        FileNumber w = 0, r = 0;
        // The parent lets others read only, so opening for writing is refused while the plain read
        // below is allowed.
        StatusCode writer = filOpen("T:\\SHARED.DAT", "r+", "rw", &w);
        StatusCode reader = filOpen("T:\\SHARED.DAT", "r", "rw", &r);
        ::_exit(writer == kFilRefused && reader == 0 ? 0 : 91);
    }
    FileNumber n = 0;
    ASSERT_EQ(filOpen("SHARED.DAT", "r", "r", &n), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    filClose(&n);
    ::close(go[0]);
    ::close(go[1]);
    // Once closed, the writer gets in.
    ASSERT_EQ(filOpen("SHARED.DAT", "r+", "rw", &n), 0);
    filClose(&n);
}

}  // namespace
