// Queue servicing across file servers (the mirror print server and
// printer), the servicing lists, and notify objects with "(Job Owner)".

#include <string>

#include "pkox_nwfake_util.h"

namespace {

using pkoxtest::kAnnId;
using pkoxtest::NwSide;

// Holds PS1 with printer LASER twice on FS1: as stored in printServers, and as the running program
// in running. Configuring a queue can change the two independently, and the tests compare both. Q1
// lies on FS1 beside the print server, while Q2 and Q3 lie on FS2 and need a mirror print server
// there.
class PsQueue : public NwSide {
protected:
    void SetUp() override {
        NwSide::SetUp();
        nw::LibPrintServer ps;
        ps.name = "PS1";
        nw::LibPrinter p{"LASER", 2, {}};
        nw::LibPsAttr number, config;
        number.number1 = 2;
        config.data.assign(1072, 0);
        // Attribute 22 carries the printer's number and must agree with the number of the running
        // printer below, which is how the stored and running sides meet.
        p.attrs[22].push_back(number);
        p.attrs[3].push_back(config);
        ps.printers.push_back(p);
        ps.nservers = {"FS1"};
        model_.servers[0].printServers.push_back(ps);
        model_.servers[0].printQueues = {{"Q1", {}}};
        model_.servers[1].printQueues = {{"Q2", {}}, {"Q3", {}}};
        nw::LibRunningPs running;
        running.name = "PS1";
        nw::LibRunningPrinter rp;
        rp.number = 2;
        running.printers.push_back(rp);
        model_.servers[0].running.push_back(running);
        // The model is complete before NetWare is enabled, and the connections come last. FS1 is
        // connected first, which AMasterServerIsReadOnlyThroughAnExistingConnection relies on.
        enable();
        connectAs(0, kAnnId);
        connectAs(1, kAnnId);
    }
    nw::LibServer& fs(size_t i) { return fake().servers[i]; }
    nw::LibRunningPrinter& runningPrinter() { return fs(0).running[0].printers[0]; }
    // Configures a queue for the one printer of the fixture. `configure` concerns the stored
    // definition and `running` the running print server, so 1, 0 means stored but not serviced
    // now.
    uint16_t config(const char* queueServer, const char* queue, uint16_t configure, uint16_t running,
                    uint16_t priority = 3, uint16_t* step = nullptr) {
        // 99 is no expected step, so a call that leaves the step unset is noticed.
        uint16_t s = 99;
        uint16_t r = PKOCONFIGNWQUEUE(&session_, queueServer, queue, "FS1", "PS1", "LASER", priority, configure,
                                      running, &s);
        if (step) *step = s;
        return r;
    }
    struct Entry {
        std::string server, printServer, printer;
        uint16_t number = 0, flags = 0, priority = 0, running = 0, runningPriority = 0;
    };
    // Collects the printers of a queue by calling with type 0 once and then with type 1 until a
    // status other than 0 comes. A real error ends the loop the same way as the end of the list,
    // so an empty result alone does not tell them apart; `status` does.
    std::vector<Entry> servicing(const char* server, const char* queue, uint16_t* status = nullptr) {
        PkoxPrintList list{nullptr};
        std::vector<Entry> out;
        for (uint16_t type = 0;; type = 1) {
            Entry e;
            char a[48], b[48], c[48];
            uint16_t s = PKOLISTNWSERVICINGPRINTERS(&session_, server, queue, type, &list, a, sizeof a, b, sizeof b, c,
                                                    sizeof c, &e.number, &e.flags, &e.priority, &e.running,
                                                    &e.runningPriority);
            if (s) {
                if (status) *status = s;
                break;
            }
            e.server = a;
            e.printServer = b;
            e.printer = c;
            out.push_back(e);
        }
        // Whichever way the loop ended, the library must have freed the nodes and cleared the
        // list.
        EXPECT_EQ(list.first, nullptr);
        return out;
    }
    // Asks the opposite question to servicing(): which queues the printer serves. An Entry is
    // reused for it, with the queue's name in `printer`.
    std::vector<Entry> serviced() {
        PkoxPrintList list{nullptr};
        std::vector<Entry> out;
        for (uint16_t type = 0;; type = 1) {
            Entry e;
            char a[48], b[48];
            if (PKOLISTNWSERVICEDQUEUES(&session_, "FS1", "PS1", "LASER", type, &list, a, sizeof a, b, sizeof b,
                                        &e.number, &e.flags, &e.priority, &e.running, &e.runningPriority))
                break;
            e.server = a;
            e.printer = b;   // the queue
            out.push_back(e);
        }
        return out;
    }
    // Returns a reference into the fake, so a caller can look at the queue's attributes directly.
    // An unknown name is recorded as a failure and the first queue returned, which needs the
    // server to have at least one.
    nw::LibPrintQueue& queueOn(size_t server, const char* name) {
        for (auto& q : fs(server).printQueues)
            if (q.name == name) return q;
        ADD_FAILURE() << name;
        return fs(server).printQueues[0];
    }
};

TEST_F(PsQueue, AQueueOnThePrintServersOwnServerNeedsNoMirror) {
    uint16_t step = 99;
    ASSERT_EQ(config("FS1", "Q1", 1, 1, 3, &step), 0);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(fs(0).printServers.size(), 1u);
    // The link is kept at both ends: attribute 31 of the queue, and attribute 26 of the printer,
    // where number1 is the priority.
    EXPECT_EQ(queueOn(0, "Q1").attrs[31].size(), 1u);
    const auto& queues = fs(0).printServers[0].printers[0].attrs[26];
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].name, "Q1");
    EXPECT_EQ(queues[0].number1, 3u);
    ASSERT_EQ(runningPrinter().queues.size(), 1u);
    EXPECT_EQ(runningPrinter().queues[0].priority, 3);
    EXPECT_TRUE(fs(1).printServers.empty());

    // A new priority changes both sides.
    ASSERT_EQ(config("FS1", "Q1", 1, 1, 5), 0);
    EXPECT_EQ(fs(0).printServers[0].printers[0].attrs[26][0].number1, 5u);
    EXPECT_EQ(runningPrinter().queues[0].priority, 5);

    auto list = servicing("FS1", "Q1");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].server, "FS1");
    EXPECT_EQ(list[0].printer, "LASER");
    EXPECT_EQ(list[0].flags, 3);
    EXPECT_EQ(list[0].priority, 5);
    EXPECT_EQ(list[0].running, 1);
    EXPECT_EQ(list[0].runningPriority, 5);
    auto queues2 = serviced();
    ASSERT_EQ(queues2.size(), 1u);
    EXPECT_EQ(queues2[0].printer, "Q1");
    EXPECT_EQ(queues2[0].flags, 3);

    // Configured, not running.
    ASSERT_EQ(config("FS1", "Q1", 1, 0, 5), 0);
    EXPECT_TRUE(runningPrinter().queues.empty());
    EXPECT_EQ(fs(0).printServers[0].printers[0].attrs[26].size(), 1u);
    ASSERT_EQ(config("FS1", "Q1", 0, 0), 0);
    EXPECT_TRUE(fs(0).printServers[0].printers[0].attrs[26].empty());
    EXPECT_TRUE(queueOn(0, "Q1").attrs[31].empty());
    EXPECT_TRUE(servicing("FS1", "Q1").empty());
}

TEST_F(PsQueue, AMirrorIsBuiltReusedAndRemoved) {
    ASSERT_EQ(config("FS2", "Q2", 1, 1), 0);
    ASSERT_EQ(fs(1).printServers.size(), 1u);
    // A reference into FS2's list: it must not be used once the mirror has been removed at the end
    // of the test.
    const auto& mirror = fs(1).printServers[0];
    ASSERT_EQ(mirror.printers.size(), 1u);
    EXPECT_EQ(mirror.printers[0].name, "LASER");
    EXPECT_EQ(mirror.printers[0].number, 2);
    // The real printer's configuration is zeros, so this first word tells the mirror's printer
    // from a copy of it.
    EXPECT_EQ(nwGet16(mirror.printers[0].attrs.at(3)[0].data.data()), 0xFFFF);
    // Marked with the real print server's file server.
    nw::LibObject* ps = nullptr;
    // The print server also exists as a bindery object, and the mark is a property of that object.
    // The type is compared too, since a name alone need not be unique.
    for (auto& o : fs(1).objects)
        if (o.name == "PS1" && o.type == 0x0700) ps = &o;
    ASSERT_NE(ps, nullptr);
    const auto& master = ps->properties.at("QRNMASTERSERVER");
    EXPECT_EQ(master.security, 0x31);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(master.segments[0].data())), "FS1");
    // Both sides learn of FS2: the stored print server lists it among its file servers, and the
    // running one is attached to it.
    EXPECT_EQ(fs(0).printServers[0].nservers, (std::vector<std::string>{"FS1", "FS2"}));
    EXPECT_EQ(fs(0).running[0].attached, std::vector<std::string>{"FS2"});
    bool emptyPassword = false;
    // Other commands have been recorded as well, so the list is searched for the attach instead of
    // being compared as a whole.
    for (const auto& c : fake().commands) emptyPassword = emptyPassword || c == "AttachPServerToNServer FS2 ''";
    EXPECT_TRUE(emptyPassword);
    ASSERT_EQ(runningPrinter().queues.size(), 1u);
    EXPECT_EQ(runningPrinter().queues[0].server, "FS2");

    // A second queue of that server reuses the mirror.
    ASSERT_EQ(config("FS2", "Q3", 1, 1), 0);
    EXPECT_EQ(fs(1).printServers.size(), 1u);
    EXPECT_EQ(fs(1).printServers[0].printers.size(), 1u);
    // The second queue becomes another entry of attribute 26 on the same mirror printer; neither
    // print server nor printer is added twice.
    EXPECT_EQ(fs(1).printServers[0].printers[0].attrs[26].size(), 2u);

    // The list follows the mirror back to the real printer.
    auto list = servicing("FS2", "Q2");
    ASSERT_EQ(list.size(), 1u);
    // The queue's own link leads to the mirror on FS2, but the caller is given FS1, read from the
    // mark.
    EXPECT_EQ(list[0].server, "FS1");
    EXPECT_EQ(list[0].printServer, "PS1");
    EXPECT_EQ(list[0].printer, "LASER");
    EXPECT_EQ(list[0].flags, 3);
    EXPECT_EQ(list[0].running, 1);
    auto queues = serviced();
    // In this direction Q2 and Q3 are found although they lie on FS2, not on the server that was
    // asked about.
    EXPECT_EQ(queues.size(), 2u);

    // Removing one queue keeps the mirror; the last one removes it.
    ASSERT_EQ(config("FS2", "Q2", 0, 0), 0);
    EXPECT_EQ(fs(1).printServers.size(), 1u);
    ASSERT_EQ(config("FS2", "Q3", 0, 0), 0);
    EXPECT_TRUE(fs(1).printServers.empty());
    EXPECT_TRUE(fs(0).running[0].attached.empty());
    EXPECT_EQ(fs(0).printServers[0].nservers, std::vector<std::string>{"FS1"});
    EXPECT_TRUE(runningPrinter().queues.empty());
}

TEST_F(PsQueue, FailingStepsAreReported) {
    struct Case { const char* what; const char* queueServer; const char* queue; const char* printer; uint16_t step; };
    // The step tells the caller which name was at fault: 2 the queue's server, 3 the queue, 4 the
    // print server (tried after the loop) and 5 the printer.
    const Case cases[] = {
        {"no server", "NOSUCH", "Q1", "LASER", 2},
        {"no queue", "FS1", "QX", "LASER", 3},
        {"no printer", "FS1", "Q1", "NONE", 5},
    };
    for (const Case& c : cases) {
        // Starts as 0, the value that means success, so the failing call must set it.
        uint16_t step = 0;
        EXPECT_NE(PKOCONFIGNWQUEUE(&session_, c.queueServer, c.queue, "FS1", "PS1", c.printer, 1, 1, 1, &step), 0)
            << c.what;
        EXPECT_EQ(step, c.step) << c.what;
    }
    uint16_t step = 0;
    EXPECT_NE(PKOCONFIGNWQUEUE(&session_, "FS1", "Q1", "FS1", "PSX", "LASER", 1, 1, 1, &step), 0);
    EXPECT_EQ(step, 4);
    EXPECT_EQ(PKOCONFIGNWQUEUE(&session_, nullptr, "Q1", "FS1", "PS1", "LASER", 1, 1, 1, &step), PKOX_E_NAME_NULL);
}

TEST_F(PsQueue, AMasterServerIsReadOnlyThroughAnExistingConnection) {
    ASSERT_EQ(config("FS2", "Q2", 1, 0), 0);
    // FS1's connection goes: the mirror's master is not attached to again.
    fake().connections.erase(fake().connections.begin());
    // Counted before and after: a listing must not log in to another server just to complete its
    // answer.
    int attaches = calls("NWAttachToFileServer");
    auto list = servicing("FS2", "Q2");
    EXPECT_EQ(calls("NWAttachToFileServer"), attaches);
    ASSERT_EQ(list.size(), 1u);
    // The name comes from the mark on FS2 and so is known without FS1. The running state is
    // reported as 0.
    EXPECT_EQ(list[0].server, "FS1");
    EXPECT_EQ(list[0].running, 0);
}

// The status of a list call tells an absent print server, 2, from a call type that does not exist,
// 1. Outputs the caller does not want may be null.
TEST_F(PsQueue, ListsOnAServerWithoutPrintServersAndBadCallTypes) {
    PkoxPrintList list{nullptr};
    char a[48], b[48], c[48];
    EXPECT_EQ(PKOLISTNWSERVICINGPRINTERS(&session_, "FS2", "Q2", 0, &list, a, sizeof a, b, sizeof b, c, sizeof c,
                                         nullptr, nullptr, nullptr, nullptr, nullptr),
              2);
    EXPECT_EQ(PKOLISTNWSERVICINGPRINTERS(&session_, "FS2", "Q2", 3, &list, a, sizeof a, b, sizeof b, c, sizeof c,
                                         nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(PKOLISTNWNOTIFYOBJECTS(&session_, "FS1", "PS1", "LASER", 7, &list, a, sizeof a, b, sizeof b, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
              1);
    // A node that cannot be taken: no half list, 104.
    ASSERT_EQ(config("FS1", "Q1", 1, 1), 0);
    // The argument is the number of nodes that still succeed. The list has one node, so 0 makes
    // the call fail, and 1 lets it through because a second node is not asked for.
    for (int after : {0, 1}) {
        nwpFailNodeForTest(after);
        EXPECT_EQ(PKOLISTNWSERVICINGPRINTERS(&session_, "FS1", "Q1", 0, &list, a, sizeof a, b, sizeof b, c, sizeof c,
                                             nullptr, nullptr, nullptr, nullptr, nullptr),
                  after == 0 ? PKOX_E_NO_MEMORY : 0)
            << after;
        // Frees the list when the call succeeded; after the failure there is none, and ending it
        // does no harm.
        PKOLISTNWSERVICINGPRINTERS(&session_, "FS1", "Q1", 2, &list, a, sizeof a, b, sizeof b, c, sizeof c, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    }
    // Two objects give a list of two nodes, needed to fail after one has been linked in.
    for (const char* name : {"ANN", "BOB"})
        ASSERT_EQ(PKOCONFIGNWNOTIFYOBJECT(&session_, "FS1", "PS1", "LASER", "FS1", name, 0x0100, 1, 1, 1, 2), 0);
    nwpFailNodeForTest(1);   // the second node of two
    EXPECT_EQ(PKOLISTNWNOTIFYOBJECTS(&session_, "FS1", "PS1", "LASER", 0, &list, a, sizeof a, b, sizeof b, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
              PKOX_E_NO_MEMORY);
    // The first node was already taken when the second failed, and it has to be freed again so
    // that nothing is left to the caller.
    EXPECT_EQ(list.first, nullptr);
    // Switches the failure off; the calls below need their nodes.
    nwpFailNodeForTest(-1);
    // A list ended early is freed by call type 2.
    EXPECT_EQ(PKOLISTNWSERVICEDQUEUES(&session_, "FS1", "PS1", "LASER", 0, &list, a, sizeof a, b, sizeof b, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(PKOLISTNWSERVICEDQUEUES(&session_, "FS1", "PS1", "LASER", 2, &list, a, sizeof a, b, sizeof b, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(list.first, nullptr);
}

TEST_F(PsQueue, NotifyObjectsAndTheJobOwner) {
    struct Step { const char* name; uint16_t type; uint16_t configure, running; };
    // The last number of a step is for the running printer: 1 adds the object, while 2, used for
    // BOB, adds nothing there. BOB is therefore stored but not running.
    const Step steps[] = {{"(job owner)", 0x0100, 1, 1}, {"ANN", 0x0100, 1, 1}, {"BOB", 0x0100, 1, 2}};
    for (const Step& s : steps)
        ASSERT_EQ(PKOCONFIGNWNOTIFYOBJECT(&session_, "FS1", "PS1", "LASER", "FS1", s.name, s.type, 30, 60, s.configure,
                                          s.running),
                  0)
            << s.name;
    const auto& stored = fs(0).printServers[0].printers[0].attrs[14];
    ASSERT_EQ(stored.size(), 3u);
    // "(job owner)" is no object of the bindery, so it is stored without a name and with 0xFFFF in
    // place of the type 0x0100 passed in. Its case does not matter either.
    EXPECT_EQ(stored[0].name, "");
    EXPECT_EQ(stored[0].word, 0xFFFF);
    // The job owner and ANN, in that order, so notify[1] is ANN.
    ASSERT_EQ(runningPrinter().notify.size(), 2u);
    EXPECT_EQ(runningPrinter().notify[1].type, 0x0100);

    struct Row { std::string name; uint16_t type, configured, running; };
    std::vector<Row> rows;
    PkoxPrintList list{nullptr};
    for (uint16_t type = 0;; type = 1) {
        char server[48], name[48];
        Row r;
        uint16_t first = 0, next = 0;
        if (PKOLISTNWNOTIFYOBJECTS(&session_, "FS1", "PS1", "LASER", type, &list, server, sizeof server, name,
                                   sizeof name, &r.type, &first, &next, &r.configured, &r.running))
            break;
        r.name = name;
        EXPECT_STREQ(server, "FS1");
        EXPECT_EQ(first, 30);
        EXPECT_EQ(next, 60);
        rows.push_back(r);
    }
    ASSERT_EQ(rows.size(), 3u);
    // The stored entry without a name is turned back into the fixed spelling, whatever case was
    // used to add it.
    EXPECT_EQ(rows[0].name, "(Job Owner)");
    EXPECT_EQ(rows[0].type, 0xFFFF);
    EXPECT_EQ(rows[0].running, 1);
    EXPECT_EQ(rows[1].name, "ANN");
    EXPECT_EQ(rows[1].running, 1);
    EXPECT_EQ(rows[2].name, "BOB");
    EXPECT_EQ(rows[2].configured, 1);
    EXPECT_EQ(rows[2].running, 0);

    // Removed by that name again, from both sides.
    ASSERT_EQ(PKOCONFIGNWNOTIFYOBJECT(&session_, "FS1", "PS1", "LASER", "FS1", "(Job Owner)", 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(fs(0).printServers[0].printers[0].attrs[14].size(), 2u);
    EXPECT_EQ(runningPrinter().notify.size(), 1u);
    // Removing what is not there is no failure.
    EXPECT_EQ(PKOCONFIGNWNOTIFYOBJECT(&session_, "FS1", "PS1", "LASER", "FS1", "(Job Owner)", 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(PKOCONFIGNWNOTIFYOBJECT(&session_, "FS1", "PS1", "NONE", "FS1", "ANN", 0x0100, 0, 0, 0, 0),
              nw::kPsNoSuchObject);
}

}  // namespace
