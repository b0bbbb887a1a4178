// A running print server through its connection record, the jobs of a
// queue one per call, the queue's status and the print forms.

#include <string>

#include "pkox_nwfake_util.h"

namespace {

using pkoxtest::kAnnId;
using pkoxtest::NwSide;

// The jobs built by queueOf() and the requests share this id; 0x999 is used where the queue must
// not exist.
constexpr uint32_t kQueueId = 0x00C0FFEE;
// The job states depend on comparing a job's target time with the clock, so the tests run at this
// fixed second. A job due at kNow - 60 is past and one due at kNow + 60 is still to come, whatever
// the day of the run.
constexpr int32_t kNow = 800000000;   // 1995-05-08

// Puts three running print servers on server 0, in an order the tests rely on: running[0] is PS1,
// which answers, running[1] is SILENT, which does not, and running[2] is CLOSED, which refuses to
// be attached to. Tests extend model_ before they call enable() and reach the same data through
// fake() afterwards.
class PsMan : public NwSide {
protected:
    void SetUp() override {
        NwSide::SetUp();
        nw::LibRunningPs ps;
        ps.name = "PS1";
        ps.accessLevel = 3;
        // Byte i holds i + 1, so a value read back tells which byte it came from: a 7 in the
        // answer is info[6].
        for (uint8_t i = 0; i < 20; ++i) ps.info[i] = static_cast<uint8_t>(i + 1);
        nw::LibRunningPrinter p;
        // The requests address the printer by this number, not by its place in the list, which is
        // 0. The values below differ from one another where they can, so that two swapped fields
        // show up in the status tests.
        p.number = 2;
        p.name = "LASER";
        p.status = 4;
        p.online = 1;
        p.problem = 7;
        p.mode = 9;
        p.form = 12;
        p.jobServer = "FS1";
        p.jobQueue = "Q1";
        p.jobDescription = "report";
        p.job = 0x1234;
        p.jobSize = 5000;
        p.copies = 2;
        p.copiesDone = 1;
        p.bytesDone = 2500;
        p.jobForm = 12;
        p.jobState = 6;
        ps.printers.push_back(p);
        model_.servers[0].running.push_back(ps);
        nw::LibRunningPs silent;
        silent.name = "SILENT";
        silent.answers = false;
        model_.servers[0].running.push_back(silent);
        nw::LibRunningPs closed;
        closed.name = "CLOSED";
        closed.attachable = false;
        model_.servers[0].running.push_back(closed);
        model_.servers[0].forms = {{"PLAIN", 0, 66, 80}, {"WIDE", 1, 66, 132}};
        // The lambda needs no capture because kNow is a compile-time constant, so it can be passed
        // as a plain function.
        pkoxSetClockForTest([] { return kNow; });
    }
    void TearDown() override {
        // The clock hook is taken out again, or later tests would go on running at kNow.
        pkoxSetClockForTest(nullptr);
        NwSide::TearDown();
    }
    // Builds a job as the raw record a queue holds, byte offset by byte offset, so the tests check
    // the library's decoding against a layout written independently of it. The offsets must agree
    // with those used in AJobReadAndWrittenBackKeepsItsValues. `target` is the time from which the
    // job may print, and `servicing` is the id of the server working on it, 0 for none.
    nw::LibJob job(uint16_t number, int32_t target, uint16_t control = 0, uint32_t servicing = 0) {
        nw::LibJob j;
        uint8_t* r = j.record.data();
        nwPut32(r + 8, kAnnId);
        nwPut32(r + 12, 0x00000100);
        PKOCONVTIMETTOYYMMDDHHMMSS(target, r + 16);
        // Entry time is an hour before the clock, well apart from the target times in use, so that
        // the two six-byte times cannot be mistaken for each other.
        PKOCONVTIMETTOYYMMDDHHMMSS(kNow - 3600, r + 22);
        nwPut32(r + 28, number);
        // The number is stored twice, as 32 bits here and as 16 bits at 34. The request's position
        // is expected to be 1 for job 1.
        nwPut16(r + 34, number);
        nwPut16(r + 36, control);
        nwPut32(r + 64, servicing);
        std::memcpy(r + 68, "job text", 8);
        // Just the second byte of the pair at 118 is set; it comes back as tabSize 8.
        r[118 + 1] = 8;
        nwPut16(r + 120, 3);
        // Two neighbouring bits are set, which the request shows as separate flags: printFlags 1,
        // 1, 0.
        nwPut16(r + 122, 0x1800);
        std::memcpy(r + 128, "BANNER", 6);
        std::memcpy(r + 150, "ANN", 3);
        std::memcpy(r + 163, "report.txt", 10);
        // The size follows from the number, so a listing can prove that size and job belong
        // together: job 7 has 1007 bytes.
        j.fileSize = 1000u + number;
        return j;
    }
    // Makes jobs numbered from 1, due a minute ago. It works on model_, so it has to run before
    // enable().
    void queueOf(size_t jobs) {
        nw::LibQueue q;
        q.id = kQueueId;
        for (size_t i = 0; i < jobs; ++i) q.jobs.push_back(job(static_cast<uint16_t>(i + 1), kNow - 60));
        // The assignment replaces whatever queues were there, which is why the tests can address
        // this one as queues[0].
        model_.servers[0].queues = {q};
    }
    // Names the print server but does not attach to it; that happens when a call first needs the
    // connection. The record returned keeps a pointer to r_, so r_ must have been set with
    // loggedIn() before the record is used.
    PkoxSpxConn spx(const char* name = "PS1") {
        PkoxSpxConn s;
        PKOINITNWSPXCONN(&r_, &s);
        PKOSETNWSPXCONNPRINTSERVER(&s, name);
        return s;
    }
    PkoxNwConn r_;
};

TEST_F(PsMan, APrintServerConnectionIsMadeOnFirstUseAndEndedByANewName) {
    enable();
    r_ = loggedIn();
    PkoxSpxConn s;
    // The fill stands for stack garbage: initialising must set the fields itself, not count on
    // zeroed memory.
    std::memset(&s, 0x44, sizeof s);
    PKOINITNWSPXCONN(&r_, &s);
    int16_t level = 0;
    PKOGETNWSPXCONNACCESSLEVEL(&s, &level);
    // With no print server named there is nothing to attach to, and the level reads -1, not 0.
    EXPECT_EQ(level, -1);
    PkoxNwConn* back = nullptr;
    PKOGETNWSPXCONNNWCONNECTION(&s, &back);
    EXPECT_EQ(back, &r_);
    // Ending a record that was never attached succeeds, so callers may end one without first
    // testing its id.
    EXPECT_EQ(PKOENDNWSPXCONN(&s), 0);
    // The lower case name still finds PS1: print server names are compared without regard to case.
    PKOSETNWSPXCONNPRINTSERVER(&s, "ps1");
    uint16_t id = 0;
    EXPECT_EQ(PKOGETNWSPXCONNCONNECTION(&s, &id), 0);
    EXPECT_NE(id, 0);
    PKOGETNWSPXCONNACCESSLEVEL(&s, &level);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(fake().spx.size(), 1u);
    PKOSETNWSPXCONNPRINTSERVER(&s, "PS1");   // the same name: kept
    EXPECT_EQ(s.id, id);
    char name[8];
    PKOGETNWSPXCONNPRINTSERVER(&s, name, sizeof name);
    // The first spelling shows that setting an equal name left the whole record alone, its text
    // included.
    EXPECT_STREQ(name, "ps1");
    PKOSETNWSPXCONNPRINTSERVER(&s, "OTHER");
    // A different name closes the old connection at once, not at the next use, and clears id and
    // level. Otherwise the record would name one print server while talking to another.
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(s.accessLevel, 0);
    EXPECT_TRUE(fake().spx.empty());
    PKOGETNWSPXCONNPRINTSERVER(&s, name, sizeof name);
    EXPECT_STREQ(name, "OTHER");

    struct Case { const char* name; uint16_t status; size_t attached; };
    const Case cases[] = {{"NOSUCH", nw::kPsNoSuchObject, 0}, {"CLOSED", nw::kPsNoAnswer, 0},
                          {"SILENT", nw::kPsNoAnswer, 0}};
    // An unknown name has a status of its own, while a refused attach and an unanswered one share
    // kPsNoAnswer. SILENT does accept the attach, so the empty spx list shows that a half-made
    // connection is closed again.
    for (const Case& c : cases) {
        PkoxSpxConn t = spx(c.name);
        // The 9 must be overwritten: a failed call hands back id 0, not the caller's old value.
        id = 9;
        EXPECT_EQ(PKOGETNWSPXCONNCONNECTION(&t, &id), c.status) << c.name;
        EXPECT_EQ(id, 0) << c.name;
        EXPECT_EQ(fake().spx.size(), c.attached) << c.name;
    }
}

TEST_F(PsMan, CommandsReachTheRunningPrintServer) {
    enable();
    r_ = loggedIn();
    PkoxSpxConn s = spx();
    struct Case { uint16_t operation; std::vector<uint16_t> words; uint32_t value; uint16_t status; const char* command; };
    // Gives the words put into the request area and the command that must arrive. The byte
    // arguments use the low byte: 0x0105 arrives as 5 and 0x0103 as 3, the set high byte being
    // dropped. Operation 2 differs: 0x0300 has a low byte of 0 and still arrives as 1. Operation
    // 13 is not known and must be refused without sending a command.
    const Case cases[] = {
        {0, {0x0105}, 0, 0, "AbortPrintJob 2 5"},
        {1, {}, 0, 0, "CancelDownRequest"},
        {2, {0x0300}, 0, 0, "DownPrintServer 1 0"},
        {2, {0}, 0, 0, "DownPrintServer 0 0"},
        {3, {}, 0, 0, "EjectForm 2"},
        {6, {0x0201}, 0, 0, "MarkTopOfForm 2 1"},
        {7, {0x0101, 0x0202}, 70000, 0, "RewindPrintJob 2 1 2 70000 4"},
        {8, {7}, 0, 0, "SetMountedForm 2 7"},
        {9, {}, 0, 0, "StartPrinter 2"},
        {10, {0x0103}, 0, 0, "StopPrinter 2 3"},
        {12, {0x0102}, 0, 0, "ChangeServiceMode 2 2"},
        {13, {}, 0, PKOX_E_PRINT_KIND, nullptr},
    };
    for (const Case& c : cases) {
        PkoxPrintServerRequest q{};
        q.operation = c.operation;
        q.printer = 2;
        for (size_t i = 0; i < c.words.size(); ++i) nwPut16(q.area + 2 * i, c.words[i]);
        // Rewinding takes a 32-bit value between its words, at offset 4, so it cannot come from
        // the word list. 70000 does not fit into 16 bits and would show a truncation.
        if (c.operation == 7) {
            nwPut32(q.area + 4, c.value);
            nwPut16(q.area + 8, 4);
        }
        // Cleared for each case, so the comparison below proves that exactly one command was sent.
        fake().commands.clear();
        EXPECT_EQ(PKOMANAGENWPRINTSERVER(&s, &q), c.status) << c.operation;
        if (c.command) {
            EXPECT_EQ(fake().commands, std::vector<std::string>{c.command}) << c.operation;
        } else {
            EXPECT_TRUE(fake().commands.empty()) << c.operation;
        }
    }
    // A printer the print server does not have.
    PkoxPrintServerRequest q{};
    q.operation = 9;
    q.printer = 5;
    // The print server's own status is passed on unchanged, unlike that of an unknown operation,
    // which is a library error.
    EXPECT_EQ(PKOMANAGENWPRINTSERVER(&s, &q), nw::kPsNoSuchPrinter);
}

// Operation 4 reads the job being printed and operation 5 the printer. Both write their answer
// into the request's area at fixed offsets.
TEST_F(PsMan, StatusesFillTheAreaOrLeaveItZeroed) {
    enable();
    r_ = loggedIn();
    PkoxSpxConn s = spx();
    PkoxPrintServerRequest q{};
    q.operation = 4;
    q.printer = 2;
    EXPECT_EQ(PKOMANAGENWPRINTSERVER(&s, &q), 0);
    EXPECT_EQ(nwGet32(q.area), 0x1234u);
    EXPECT_EQ(nwGet32(q.area + 4), 5000u);
    EXPECT_EQ(nwGet32(q.area + 8), 2500u);
    EXPECT_EQ(nwGet16(q.area + 12), 2);
    EXPECT_EQ(nwGet16(q.area + 14), 1);
    EXPECT_EQ(nwGet16(q.area + 16), 12);
    EXPECT_EQ(nwGet16(q.area + 18), 6);
    // The three texts lie 48 bytes apart: 20, 68 and 116.
    EXPECT_STREQ(reinterpret_cast<char*>(q.area + 20), "FS1");
    EXPECT_STREQ(reinterpret_cast<char*>(q.area + 68), "Q1");
    EXPECT_STREQ(reinterpret_cast<char*>(q.area + 116), "report");

    q = PkoxPrintServerRequest{};
    q.operation = 5;
    q.printer = 2;
    EXPECT_EQ(PKOMANAGENWPRINTSERVER(&s, &q), 0);
    // The order in the area is status, online, problem, mode and form, not the order in which
    // SetUp fills the printer.
    const uint16_t want[] = {4, 1, 7, 9, 12};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nwGet16(q.area + 2 * i), want[i]) << i;
    // The form's name has 13 bytes, from 10 up to 22, and the printer's name follows at 23.
    EXPECT_STREQ(reinterpret_cast<char*>(q.area + 10), "PLAIN");
    EXPECT_STREQ(reinterpret_cast<char*>(q.area + 23), "LASER");

    // No job printing, an unknown printer: the area is zeroed.
    fake().servers[0].running[0].printers[0].job = 0;
    for (uint16_t op : {4, 5}) {
        q = PkoxPrintServerRequest{};
        // The pattern makes sure that the zeros found below were written by the failing call and
        // were not there before.
        std::memset(q.area, 0x5A, sizeof q.area);
        q.operation = op;
        // Operation 4 fails on printer 2, which exists but has no job any more; operation 5 fails
        // on printer 8, which does not exist.
        q.printer = op == 4 ? 2 : 8;
        EXPECT_NE(PKOMANAGENWPRINTSERVER(&s, &q), 0) << op;
        for (uint8_t b : q.area) ASSERT_EQ(b, 0) << op;
    }
}

TEST_F(PsMan, PrintServerInformationIsTwoWhenThePrintServerCannotBeAsked) {
    enable();
    r_ = loggedIn();
    struct Case { const char* name; uint16_t status; uint16_t first; bool ended; };
    // The first word is 1 when the print server gave its information and 2 when it could not be
    // asked. A failure also leaves the record without a connection.
    const Case cases[] = {{"PS1", 0, 1, false}, {"CLOSED", 0, 2, true}, {"SILENT", 0, 2, true}};
    for (const Case& c : cases) {
        PkoxSpxConn s = spx(c.name);
        PkoxPrintServerRequest q{};
        q.operation = 11;
        uint16_t status = PKOMANAGENWPRINTSERVER(&s, &q);
        EXPECT_EQ(nwGet16(q.area), c.first) << c.name;
        EXPECT_EQ(s.id == 0, c.ended) << c.name;
        if (std::string(c.name) == "PS1") {
            EXPECT_EQ(status, 0);
            // The information bytes continue unshifted: info[5] is 6, info[6] is 7, info[9] is 10
            // and info[10] is 11. The access level 3 follows at offset 18.
            EXPECT_EQ(nwGet16(q.area + 10), 6);
            EXPECT_EQ(q.area[12], 7);
            EXPECT_EQ(q.area[15], 10);
            EXPECT_EQ(nwGet16(q.area + 16), 11);
            EXPECT_EQ(nwGet16(q.area + 18), 3);
        } else {
            // Not attached at all, or attached and silent.
            EXPECT_TRUE(status == 0 || status == nw::kPsNoAnswer) << c.name;
        }
        PKOENDNWSPXCONN(&s);
    }
    // The silent print server: attached, asked, silent; NWPSRV's status.
    nw::libState().servers[0].running[1].answers = true;
    PkoxSpxConn s = spx("SILENT");
    uint16_t id = 0;
    ASSERT_EQ(PKOGETNWSPXCONNCONNECTION(&s, &id), 0);
    nw::libState().servers[0].running[1].answers = false;
    PkoxPrintServerRequest q{};
    q.operation = 11;
    EXPECT_EQ(PKOMANAGENWPRINTSERVER(&s, &q), nw::kPsNoAnswer);
    EXPECT_EQ(nwGet16(q.area), 2);
    EXPECT_EQ(nwGet16(q.area + 18), 0);
    // The connection is dropped after the unanswered question, so the next use has to attach anew.
    EXPECT_EQ(s.id, 0);
}

// Operation 0 reads the list and gives its first job, 1 gives the next, and 2 ends the list early.
// The list hangs on the request as q.jobList between the calls, so the same request has to be
// passed throughout.
TEST_F(PsMan, AQueueOf300JobsListsItsFirst250) {
    queueOf(300);
    enable();
    r_ = loggedIn();
    PkoxJobRequest q{};
    q.queueId = kQueueId;
    q.operation = 0;
    std::vector<uint16_t> numbers;
    uint16_t status = PKOMANAGENWPRINTJOBS(&r_, &q);
    EXPECT_EQ(q.jobCount, 250);
    // The first pass handles the job that operation 0 already returned; the step then switches to
    // operation 1. Starting with operation 1 would lose job 1.
    for (; status == 0; q.operation = 1, status = PKOMANAGENWPRINTJOBS(&r_, &q)) {
        numbers.push_back(q.jobNumber);
        ASSERT_EQ(q.fileSize, 1000u + q.jobNumber);
    }
    EXPECT_EQ(status, PKOX_E_NO_MORE_JOBS);
    ASSERT_EQ(numbers.size(), 250u);
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers.back(), 250);
    // Running off the end frees the list, so no operation 2 is needed after it. One more call
    // finds no list and reports the end again.
    EXPECT_EQ(q.jobList, nullptr);
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), PKOX_E_NO_MORE_JOBS);

    // A list ended early is freed; an empty queue gives the end at once.
    q.operation = 0;
    ASSERT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    EXPECT_NE(q.jobList, nullptr);
    q.operation = 0;   // a second start releases the first list
    ASSERT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    q.operation = 2;
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    EXPECT_EQ(q.jobList, nullptr);
    fake().servers[0].queues[0].jobs.clear();
    q.operation = 0;
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), PKOX_E_NO_MORE_JOBS);
    EXPECT_EQ(q.jobList, nullptr);
    pkoxFailAllocations(1);
    // The queue is empty here, yet the result is no memory and not the end of the list: the
    // allocation comes before the jobs are looked at.
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), PKOX_E_NO_MEMORY);
    pkoxFailAllocations(0);
    q.queueId = 0x999;
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), nw::kNwNoSuchQueue);
    EXPECT_EQ(q.jobList, nullptr);
    q.operation = 9;
    // An unknown operation does nothing and succeeds here, whereas PKOMANAGENWPRINTSERVER refuses
    // one.
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
}

TEST_F(PsMan, AJobsStateComesFromItsFlagsServerAndTime) {
    nw::LibQueue queue;
    queue.id = kQueueId;
    queue.jobs = {job(1, kNow - 60), job(2, kNow + 60), job(3, kNow + 60, 0x20), job(4, kNow - 60, 0, 0x00000777),
                  job(5, 0)};
    model_.servers[0].queues = {queue};
    enable();
    r_ = loggedIn();
    struct Case { uint16_t job; uint16_t state; uint32_t servicing; };
    // Job 1 is due and ready, state 2; job 2 is due in a minute, state 4. Job 3 has the same
    // future time but control 0x20, and the flag wins with state 1. Job 4 has a servicing server
    // and is in state 3. Job 5 has target time 0 and counts as ready, not as waiting.
    const Case cases[] = {{1, 2, 0}, {2, 4, 0}, {3, 1, 0}, {4, 3, 0x777}, {5, 2, 0}};
    for (const Case& c : cases) {
        PkoxJobRequest q{};
        q.queueId = kQueueId;
        q.operation = 3;
        q.jobNumber = c.job;
        EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0) << c.job;
        EXPECT_EQ(q.state, c.state) << c.job;
        EXPECT_EQ(q.servicingServerId, c.servicing) << c.job;
    }
    PkoxJobRequest q{};
    q.queueId = kQueueId;
    q.operation = 3;
    q.jobNumber = 1;
    ASSERT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    EXPECT_EQ(q.clientId, kAnnId);
    EXPECT_EQ(q.targetServerId, 0x100u);
    EXPECT_EQ(q.entryTime, kNow - 3600);
    EXPECT_EQ(q.position, 1);
    EXPECT_STREQ(q.description, "job text");
    EXPECT_EQ(q.tabSize, 8);
    EXPECT_EQ(q.copies, 3);
    EXPECT_EQ(q.printFlags[0], 1);
    EXPECT_EQ(q.printFlags[1], 1);
    EXPECT_EQ(q.printFlags[2], 0);
    EXPECT_STREQ(q.text1, "BANNER");
    EXPECT_STREQ(q.text2, "ANN");
    EXPECT_STREQ(q.text3, "report.txt");
    // A job that is not there: the request from a zeroed record.
    q.jobNumber = 99;
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), nw::kNwNoMoreJobs);
    EXPECT_EQ(q.clientId, 0u);
    EXPECT_STREQ(q.description, "");
}

// Writing builds a new record from the request instead of patching the stored one, so a field the
// request does not carry is lost. A change to either direction of the conversion must keep the two
// in step.
TEST_F(PsMan, AJobReadAndWrittenBackKeepsItsValues) {
    queueOf(3);
    enable();
    r_ = loggedIn();
    PkoxJobRequest q{};
    q.queueId = kQueueId;
    q.operation = 0;
    ASSERT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    q.operation = 3;
    ASSERT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    // A copy, not a reference, since operation 4 changes the stored record.
    const std::vector<uint8_t> before = fake().servers[0].queues[0].jobs[0].record;
    q.operation = 4;
    ASSERT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    const std::vector<uint8_t>& after = fake().servers[0].queues[0].jobs[0].record;
    // The fields the request carries are as they were; the others zero.
    for (size_t at : {12, 28, 34}) EXPECT_EQ(nwGet32(after.data() + at), nwGet32(before.data() + at)) << at;
    EXPECT_TRUE(std::equal(before.begin() + 16, before.begin() + 22, after.begin() + 16));
    EXPECT_TRUE(std::equal(before.begin() + 68, before.end(), after.begin() + 68));
    // The client id was kAnnId before the write and is not sent back.
    EXPECT_EQ(nwGet32(after.data() + 8), 0u);
    // The list started by operation 0 is still held and is freed here, before the request is used
    // for other operations.
    q.operation = 2;
    PKOMANAGENWPRINTJOBS(&r_, &q);

    q.operation = 5;
    q.jobNumber = 3;
    q.position = 1;
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    EXPECT_EQ(fake().servers[0].queues[0].jobs[0].number(), 3);
    // The job number is still 3, so the job just moved to the front is deleted. The second
    // deletion finds it gone.
    q.operation = 6;
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), 0);
    EXPECT_EQ(fake().servers[0].queues[0].jobs.size(), 2u);
    EXPECT_EQ(PKOMANAGENWPRINTJOBS(&r_, &q), nw::kNwNoMoreJobs);
}

TEST_F(PsMan, AQueuesStatusFlagsAndCounts) {
    queueOf(4);
    model_.servers[0].queues[0].servers = {0x0A0B0C0D, 0x11};
    enable();
    r_ = loggedIn();
    struct Case { uint32_t status; uint16_t jobs, servers, servicing; };
    // A set status bit forbids something, while a returned flag permits it, so the two run
    // opposite ways. Bit 1 governs the job flag: status 1 gives 0, 1, 1. Bits 2 and 4 together
    // govern the other two: status 6 gives 1, 0, 0.
    const Case cases[] = {{0, 1, 1, 1}, {1, 0, 1, 1}, {6, 1, 0, 0}, {7, 0, 0, 0}};
    for (const Case& c : cases) {
        fake().servers[0].queues[0].status = c.status;
        uint16_t f1 = 9, f2 = 9, f3 = 9, n1 = 0, n2 = 0;
        uint8_t ids[100];
        EXPECT_EQ(PKOGETNWPRINTQUEUESTATUS(&r_, kQueueId, &f1, &f2, &f3, &n1, &n2, ids), 0);
        EXPECT_EQ(f1, c.jobs);
        EXPECT_EQ(f2, c.servers);
        EXPECT_EQ(f3, c.servicing);
        EXPECT_EQ(n1, 4);
        EXPECT_EQ(n2, 2);
        EXPECT_EQ(nwGet32(ids), 0x0A0B0C0Du);
        EXPECT_EQ(nwGet32(ids + 4), 0x11u);
        // The id array is not initialised above, so the 0 after the two servers was written by the
        // call.
        EXPECT_EQ(nwGet32(ids + 8), 0u);
        // Set back from the flags read.
        fake().servers[0].queues[0].status = 0x55;
        EXPECT_EQ(PKOSETNWPRINTQUEUESTATUS(&r_, kQueueId, f1, f2, f3), 0);
        EXPECT_EQ(fake().servers[0].queues[0].status, c.status);
    }
    uint16_t f1 = 9, n1 = 9;
    EXPECT_EQ(PKOGETNWPRINTQUEUESTATUS(&r_, 0x999, &f1, nullptr, nullptr, &n1, nullptr, nullptr), nw::kNwNoSuchQueue);
    // The failed query leaves the outputs as for a status of 0, with jobs permitted, and a count
    // of 0. A caller has to test the return value before it believes the flag.
    EXPECT_EQ(f1, 1);
    EXPECT_EQ(n1, 0);
}

TEST_F(PsMan, PrintFormsAreScannedAndRead) {
    enable();
    r_ = loggedIn();
    // All bits set starts the scan. The call moves the value on itself, so it must be handed back
    // untouched.
    uint32_t scan = 0xFFFFFFFFu;
    struct Step { uint16_t status; const char* name; uint16_t number, width; };
    const Step steps[] = {{0, "PLAIN", 0, 80}, {0, "WIDE", 1, 132}, {nw::kPsNoMoreObjects, "", 0, 0}};
    for (const Step& s : steps) {
        char name[16] = "-";
        uint16_t number = 9, length = 9, width = 9;
        EXPECT_EQ(PKOGETNWPRINTFORM(&r_, &scan, name, sizeof name, &number, &length, &width), s.status);
        EXPECT_STREQ(name, s.name);
        EXPECT_EQ(number, s.number);
        EXPECT_EQ(width, s.width);
    }
}

}  // namespace
