// Queue servicing across file servers, and notify objects. Which printers
// service a queue and who is told about a printer is kept both in the
// stored configuration (NWPSRV's bindery data) and in the running print
// server. A print server lives on one file server; for a queue on another
// one the library keeps a mirror there: a print server of the same name,
// marked with the bindery property QRNMASTERSERVER (the real print
// server's file server, 128 bytes zero-filled, segment 1), holding a
// printer with the real printer's number whose configuration block starts
// with the word -1. The lists follow mirrors back to the real printer.
//
// Attributes used: 3 configuration block (mirror mark), 14 notify object,
// 22 printer number, 26 a queue the printer services with its priority,
// 31 (of a queue) a print server that services it.
//
// A file server named by bindery data (the master of a mirror, a print
// server's notify server) is reached only through a connection that is
// logged in already: the library never attaches to it with the user's
// password.
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "pkoxint.h"
#include "pkoxnwint.h"

// The password the running print server is given when it attaches to a
// queue's file server.
#ifndef PKOX_PSERVER_ATTACH_PASSWORD
#define PKOX_PSERVER_ATTACH_PASSWORD ""
#endif

namespace {

// Links printers to queues and notify objects to printers, takes those links away again, and lists
// them, working on the stored configuration and on the running print server side by side. A
// configuring call for a queue fills one QueueJob, whose steps share its two connections, the
// mirror's name and the printer number: existence checks, then mirror, link, unlink and clean-up,
// in that order. The list calls build a linked list of nodes from the stored values, merge in what
// the running print server reports, and hand out one node a call. Stored data goes through Cfg
// requests on a Conn, running data through an Spx opened on that Conn.
constexpr uint16_t kTypePrintServer = 0x0700;
constexpr uint16_t kNoMorePrinters = 0x7760;
constexpr uint16_t kNoMoreValues = 0x7762;
constexpr uint16_t kNumberInUse = 0x8839;
// Stands for a number that could not be read. It travels through the same uint16_t as real
// numbers, so a caller has to compare with it to notice the failure.
constexpr uint16_t kNoPrinterNumber = 0xFFFE;
constexpr char kJobOwner[] = "(Job Owner)";
// Upper bound on what one scan collects. A scan cut off here still has status 0, so its callers
// get the first 1000 entries as a success.
constexpr size_t kScanMax = 1000;

bool sameText(const char* a, const char* b) {
    // Folds A to Z alone, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    // The loop stops at the first terminator, so the names are equal only when both end here: "LP"
    // against "lp1" stops at '1' and gives false.
    return *a == *b;
}

struct Conn {
    // The record serves the configuration requests and the handle serves the bindery calls. The
    // handle also tells whether two names led to the same server.
    PkoxNwConn record{};
    uint16_t handle = 0;
};

// A connection to a server the caller named: logged in on demand.
uint16_t connect(PkoxNcSession* session, const char* server, Conn& c) {
    if (!server) return PKOX_E_NAME_NULL;
    PKOINITNWCONN(session, &c.record);
    if (uint16_t r = PKOSETNWCONNSERVER(&c.record, server)) return r;
    return PKOGETNWCONNCONNECTION(&c.record, &c.handle);
}

// A connection to a server named by bindery data: only an existing one.
uint16_t connectExisting(PkoxNcSession* session, const char* server, Conn& c) {
    PKOINITNWCONN(session, &c.record);
    if (uint16_t r = PKOSETNWCONNSERVER(&c.record, server)) return r;
    // Takes over a login that exists and otherwise fails, where connect() would ask for a new one.
    // Callers that list things skip such a server or keep what they know.
    return nwcExistingConnection(&c.record, &c.handle);
}

// One configuration request through PKOCONFIGNWPRINT.
struct Cfg {
    PkoxPrintConfigRequest q;
    // As used here, kind 0 is a print server, 1 a printer (print server first, printer second) and
    // 2 a queue. Operations 0, 1 and 2 add, delete and look up an object; 3, 4 and 5 start,
    // continue and end a scan of names; 6, 7 and 8 add, delete and change a value; 9, 10 and 11
    // start, continue and end a scan of values.
    Cfg(uint16_t kind, uint16_t operation, const char* first, const char* second, int16_t attribute) {
        // Clears the scan state and both values too, so a fresh request carries nothing over and
        // callers set only the fields they need.
        std::memset(&q, 0, sizeof q);
        q.kind = kind;
        q.operation = operation;
        // A null name becomes an empty one, which is how names() can be called without a print
        // server.
        pkoxCopyOut(q.firstName, sizeof q.firstName, first ? first : "");
        pkoxCopyOut(q.secondName, sizeof q.secondName, second ? second : "");
        q.attribute = attribute;
    }
    uint16_t run(Conn& c) { return PKOCONFIGNWPRINT(&c.record, &q); }
};

// Every value of an attribute: 0 (also for none), or the failing status.
uint16_t values(Conn& c, uint16_t kind, const char* first, const char* second, int16_t attribute,
                std::vector<PkoxPrintAttrValue>& out) {
    out.clear();
    Cfg r(kind, 9, first, second, attribute);
    uint16_t status = r.run(c);
    // A scan that never ends is not followed for ever.
    while (status == 0 && out.size() < kScanMax) {
        out.push_back(r.q.value);
        // The same request object must be sent again, with only the operation changed, because it
        // carries the scan from one call to the next.
        r.q.operation = 10;
        status = r.run(c);
    }
    // A first read that failed opened no scan, so there is nothing to end. Once a value has come
    // back, the scan is ended however the loop stopped.
    if (!out.empty() || status == 0) {
        r.q.operation = 11;
        r.run(c);
    }
    // Running out of values is the normal end and becomes 0. After another failure, out still
    // holds the values read before it.
    return status == kNoMoreValues ? 0 : status;
}

uint16_t names(Conn& c, uint16_t kind, const char* printServer, std::vector<std::string>& out) {
    out.clear();
    Cfg r(kind, 3, printServer, "", 0);
    uint16_t status = r.run(c);
    while (status == 0 && out.size() < kScanMax) {
        // A scan of printers repeats the print server in firstName and puts the printer in
        // secondName; a scan of print servers has its result in firstName.
        out.push_back(kind == 1 ? r.q.secondName : r.q.firstName);
        r.q.operation = 4;
        status = r.run(c);
    }
    if (!out.empty()) {
        r.q.operation = 5;
        r.run(c);
    }
    return status == kNoMorePrinters ? 0 : status;
}

// Sends one value with the given operation. With 7 it deletes, and callers then pass the value
// just as values() read it, so that it names the stored entry with all its fields.
uint16_t addValue(Conn& c, uint16_t kind, const char* first, const char* second, int16_t attribute,
                  const PkoxPrintAttrValue& value, uint16_t operation = 6) {
    Cfg r(kind, operation, first, second, attribute);
    r.q.value = value;
    return r.run(c);
}

PkoxPrintAttrValue textValue(const char* name, uint32_t number1 = 0) {
    // Fields the caller does not set stay zero. number1 holds the priority for a queue value and
    // the first interval for a notify value.
    PkoxPrintAttrValue v{};
    pkoxCopyOut(v.name, sizeof v.name, name);
    v.number1 = number1;
    return v;
}

// The configuration block's first word; 104 when no memory, else the read's status.
uint16_t configWord(Conn& c, const char* printServer, const char* printer, int16_t& word,
                    PkoxPrintAttrValue* block = nullptr) {
    RpcBuffer room;
    if (!room.allocate(1080)) return PKOX_E_NO_MEMORY;
    Cfg r(1, 9, printServer, printer, 3);
    uint16_t status = r.run(c);
    if (status == 0) {
        // Read as a signed word, so the stored bytes FF FF come out as -1, which is what callers
        // compare with. On failure the caller's word is left as it was.
        word = static_cast<int16_t>(nwGet16(r.q.value.data));
        // The whole block is handed out because a later change request has to carry the old value
        // as well as the new one.
        if (block) *block = r.q.value;
        r.q.operation = 11;
        r.run(c);
    }
    return status;
}

// The running print server, through the connection to its file server.
struct Spx {
    PkoxSpxConn record{};
    uint16_t id = 0;
    // Runs on every way out of a scope, also after a failed open(), so the early returns need no
    // clean-up of their own. Copying an Spx would end the same connection twice.
    ~Spx() { PKOENDNWSPXCONN(&record); }
    uint16_t open(Conn& c, const char* printServer) {
        // The connection is set up from the address of the Conn's record, and each Spx in this
        // code lives no longer than its Conn. Keep that order when moving declarations.
        PKOINITNWSPXCONN(&c.record, &record);
        PKOSETNWSPXCONNPRINTSERVER(&record, printServer);
        return PKOGETNWSPXCONNCONNECTION(&record, &id);
    }
};

// Looks at the name alone, without regard to case; numbers and types in the value play no part.
bool listsText(const std::vector<PkoxPrintAttrValue>& vs, const char* name) {
    for (const auto& v : vs)
        if (sameText(v.name, name)) return true;
    return false;
}

uint16_t serverNameOf(Conn& c, char* out) {
    // Callers ignore the status, so the name starts out empty. The buffer must have
    // PKOX_NW_SERVER_SIZE bytes, the length passed on below.
    out[0] = 0;
    return PKOGETNWCONNSERVER(&c.record, out, PKOX_NW_SERVER_SIZE);
}

// The running print server's queues for a printer, each given to `each`
// (server, queue, priority); an `each` that answers true ends the walk.
template <typename Each>
void walkServiced(Conn& c, const char* printServer, uint16_t number, Each each) {
    Spx spx;
    // A print server that cannot be opened gives an empty walk, not an error, so callers see it as
    // servicing nothing.
    if (spx.open(c, printServer) != 0) return;
    // 0xFFFF starts the enumeration; the call updates the sequence, which must then be passed back
    // untouched.
    uint16_t sequence = 0xFFFF, priority = 0;
    char server[PKOX_NW_SERVER_SIZE], queue[PKOX_NW_SERVER_SIZE];
    for (int guard = 0; guard < 1000; ++guard) {
        if (pkox::NWPSComGetQueuesServiced(spx.id, number, &sequence, server, queue, &priority)) break;
        // Forces an end on both names before they are used as C strings, in case a reply fills its
        // buffer.
        server[sizeof server - 1] = queue[sizeof queue - 1] = 0;
        // Chosen at compile time from the callback's return type, so a callback returning nothing
        // sees each queue and one returning bool can stop early.
        if constexpr (std::is_same_v<decltype(each(server, queue, uint8_t{})), bool>) {
            if (each(server, queue, static_cast<uint8_t>(priority))) return;
        } else {
            each(server, queue, static_cast<uint8_t>(priority));
        }
    }
}


}  // namespace

uint16_t nwpGetPrinterNumber(PkoxNwConn* record, const char* printServer, const char* printer) {
    Conn c;
    // Only the record is copied and the handle stays 0, which is enough because configuration
    // requests go through the record.
    c.record = *record;
    std::vector<PkoxPrintAttrValue> vs;
    // A failed read and a printer without the attribute give the same answer, 0xFFFE.
    if (values(c, 1, printServer, printer, 22, vs) != 0 || vs.empty()) return kNoPrinterNumber;
    return static_cast<uint16_t>(vs[0].number1);
}

uint16_t nwpFindPrinterByNumber(PkoxNwConn* record, const char* printServer, uint16_t number, char* buffer,
                                uint16_t length) {
    // Emptied first, so a caller that ignores the status can test the buffer for an empty name, as
    // PKOCONFIGNWQUEUE does with the mirror.
    pkoxCopyOut(buffer, length, "");
    Conn c;
    c.record = *record;
    std::vector<std::string> printers;
    uint16_t status = names(c, 1, printServer, printers);
    // Each printer costs a value scan of its own, and the first one with the number wins. Names
    // read before a failed listing are still tried.
    for (const auto& p : printers)
        if (nwpGetPrinterNumber(record, printServer, p.c_str()) == number) {
            pkoxCopyOut(buffer, length, p.c_str());
            return 0;
        }
    // A failed listing is reported as such; a complete one without the number gives
    // kNoMorePrinters, so 0 is returned only with a name in the buffer.
    return status ? status : uint16_t{kNoMorePrinters};
}

uint16_t nwpGetPrinterConfigWord(PkoxNwConn* record, const char* printServer, const char* printer, uint16_t* word) {
    Conn c;
    c.record = *record;
    int16_t w = 0;
    uint16_t status = configWord(c, printServer, printer, w);
    if (status == 0 && word) *word = static_cast<uint16_t>(w);
    return status;
}

// ------------------------------------------------------------ configuring a queue

namespace {

struct QueueJob {
    PkoxNcSession* session;
    const char* queueServer;
    const char* queue;
    const char* psServer;
    const char* printServer;
    const char* printer;
    uint8_t priority;
    // Two independent switches: 1 adds, 0 removes, and another value leaves that side alone.
    uint16_t configure, running;
    Conn Q, P;
    // The printer's name on the queue's server: the real name when one server holds both, the
    // mirror's name when there are two, and empty while no mirror exists.
    char mirror[PKOX_NW_SERVER_SIZE] = "";
    uint16_t number = kNoPrinterNumber;
    uint16_t* step;

    // Notes the stage that failed and passes the status through, so a step can end with one
    // return. The caller may have given no step pointer.
    uint16_t fail(uint16_t status, uint16_t at) {
        if (step) *step = at;
        return status;
    }
    // Compares handles instead of names, so different spellings that led to the same connection
    // count as one server.
    bool twoServers() const { return Q.handle != P.handle; }

    uint16_t buildMirror() {
        // Looks the print server up before adding it, so a mirror built for another printer is
        // used again.
        if (Cfg(0, 2, printServer, "", 0).run(Q) != 0)
            if (uint16_t r = Cfg(0, 0, printServer, "", 0).run(Q)) return fail(r, 6);
        uint16_t r = pkox::NWCreateProperty(Q.handle, printServer, kTypePrintServer, "QRNMASTERSERVER", 0, 0x31);
        // 0x89ED says the property exists already, which is fine when the mirror server was made
        // earlier; its value is written again below either way.
        if (r != 0 && r != 0x89ED) return fail(r, 6);
        uint8_t master[kNwPropertySize] = {};
        char psName[PKOX_NW_SERVER_SIZE] = "";
        // Uses the name the connection reports, not the caller's spelling, since the lists later
        // read it back to find the master.
        serverNameOf(P, psName);
        std::memcpy(master, psName, std::strlen(psName));
        if ((r = pkox::NWWritePropertyValue(Q.handle, printServer, kTypePrintServer, "QRNMASTERSERVER", 1, master, 0)))
            return fail(r, 6);
        // Reached with an empty name when no printer on the queue's server has this number. The
        // new printer gets the real one's number, which is what joins the two.
        if (!mirror[0]) {
            Cfg add(1, 0, printServer, printer, 0);
            add.q.value.number1 = number;
            // A number already taken gets stage 14 of its own, apart from the other failures of
            // the add at stage 8.
            if ((r = add.run(Q))) return fail(r, r == kNumberInUse ? 14 : 8);
            pkoxCopyOut(mirror, sizeof mirror, printer);
        }
        int16_t word = 0;
        PkoxPrintAttrValue block{};
        if ((r = configWord(Q, printServer, mirror, word, &block))) return fail(r, 9);
        // A block that has the mark is left alone. Otherwise only its first word changes, the rest
        // being copied from the block just read.
        if (word != -1) {
            Cfg modify(1, 8, printServer, mirror, 3);
            modify.q.oldValue = block;
            modify.q.value = block;
            nwPut16(modify.q.value.data, 0xFFFF);
            if ((r = modify.run(Q))) return fail(r, 10);
        }
        // Enters the queue's server in the print server's own list on its home server.
        // PKOLISTNWSERVICEDQUEUES goes through that list to find mirrors, so without this entry
        // their stored queues would be missed.
        if (configure == 1) {
            std::vector<PkoxPrintAttrValue> ns;
            char qName[PKOX_NW_SERVER_SIZE] = "";
            serverNameOf(Q, qName);
            if ((r = values(P, 0, printServer, "", -1, ns))) return fail(r, 11);
            if (!listsText(ns, qName))
                if ((r = addValue(P, 0, printServer, "", -1, textValue(qName)))) return fail(r, 11);
        }
        if (running == 1) {
            Spx spx;
            // A print server that cannot be opened is passed over here; link() opens it again for
            // the same request and reports the failure as stage 13.
            if (spx.open(P, printServer) == 0) {
                r = pkox::NWPSComAttachPServerToNServer(spx.id, queueServer, PKOX_PSERVER_ATTACH_PASSWORD);
                // Status 262 is let through like 0, so the call goes on to link().
                if (r != 0 && r != 262) return fail(r, 1);
            }
        }
        return 0;
    }

    uint16_t link() {
        std::vector<PkoxPrintAttrValue> servicing;
        uint16_t r = values(Q, 2, queue, "", 31, servicing);
        if (r) return fail(r, 12);
        // The queue's side of the link. Added only when absent, so repeated calls make no
        // duplicates, and done also when just the running side was asked for.
        if (!listsText(servicing, printServer))
            if ((r = addValue(Q, 2, queue, "", 31, textValue(printServer)))) return fail(r, 12);
        if (configure == 1) {
            std::vector<PkoxPrintAttrValue> queues;
            if ((r = values(Q, 1, printServer, mirror, 26, queues))) return fail(r, 12);
            // Points into the vector above, so that vector must not change while found is in use.
            const PkoxPrintAttrValue* found = nullptr;
            for (const auto& v : queues)
                if (sameText(v.name, queue)) found = &v;
            if (!found) {
                if ((r = addValue(Q, 1, printServer, mirror, 26, textValue(queue, priority)))) return fail(r, 12);
            } else if (found->number1 != priority) {
                Cfg modify(1, 8, printServer, mirror, 26);
                modify.q.oldValue = *found;
                modify.q.value = textValue(queue, priority);
                if ((r = modify.run(Q))) return fail(r, 1);
            }
        }
        if (running == 1) {
            // Takes the number from the queue server's side, where the mirror has the same number
            // as the real printer.
            uint16_t n = nwpGetPrinterNumber(&Q.record, printServer, mirror);
            Spx spx;
            // Opened through the print server's home server even when the queue lives elsewhere;
            // the queue's server is only named in the request.
            if ((r = spx.open(P, printServer))) return fail(r, 13);
            r = pkox::NWPSComAddQueueToPrinter(spx.id, n, queueServer, queue, priority);
            // Status 779 from the add switches to a priority change for the same printer and
            // queue, so the call can still succeed.
            if (r == 779) r = pkox::NWPSComChangeQueuePriority(spx.id, n, queueServer, queue, priority);
            if (r) return fail(r, 13);
        }
        return 0;
    }

    uint16_t unlink() {
        uint16_t r = 0;
        // Without a printer on the queue's server there is no stored link to take away. Failures
        // in this stored part are not reported; the status returned comes from the running part
        // below.
        if (configure == 0 && mirror[0]) {
            std::vector<PkoxPrintAttrValue> queues;
            values(Q, 1, printServer, mirror, 26, queues);
            for (const auto& v : queues)
                if (sameText(v.name, queue)) addValue(Q, 1, printServer, mirror, 26, v, 7);
            // The print server stays listed while one of its printers here still services the queue.
            std::vector<std::string> printers;
            // This has to follow the deletion above, or the printer's own entry would still count
            // as a use of the queue.
            names(Q, 1, printServer, printers);
            bool listed = false;
            for (const auto& p : printers) {
                values(Q, 1, printServer, p.c_str(), 26, queues);
                if (listsText(queues, queue)) listed = true;
            }
            if (!listed) {
                std::vector<PkoxPrintAttrValue> servicing;
                values(Q, 2, queue, "", 31, servicing);
                for (const auto& v : servicing)
                    if (sameText(v.name, printServer)) addValue(Q, 2, queue, "", 31, v, 7);
            }
        }
        if (running == 0) {
            // With no mirror, the number read from the print server's own file server is used, so
            // a running link can be removed even where nothing is stored.
            uint16_t n = mirror[0] ? nwpGetPrinterNumber(&Q.record, printServer, mirror) : number;
            Spx spx;
            if ((r = spx.open(P, printServer))) return fail(r, 15);
            r = pkox::NWPSComDeleteQueueFromPrinter(spx.id, n, queueServer, queue, 0, 1);
            // Status 778 counts as success here, like 0.
            if (r != 0 && r != 778) return fail(r, 15);
        }
        return 0;
    }

    // Removes the mirror when nothing needs it any more; stops quietly.
    void removeMirror() {
        if (!mirror[0]) return;
        int16_t word = 0;
        // Guards real printers: without the -1 mark, or when the block cannot be read, nothing is
        // deleted.
        if (configWord(Q, printServer, mirror, word) != 0 || word != -1) return;
        Cfg first(1, 9, printServer, mirror, 26);
        // Only a clear "no more values" lets the removal go on. A queue found or a failed read
        // both stop it, after ending a scan that was opened.
        if (first.run(Q) != kNoMoreValues) {
            if (first.q.scan) {
                first.q.operation = 11;
                first.run(Q);
            }
            return;
        }
        bool serviced = false;
        walkServiced(P, printServer, number, [&](const char* server, const char*, uint8_t) {
            // The walk stops at the first queue on this server, so the last value assigned is the
            // answer. Queues on other servers do not keep this mirror alive.
            serviced = sameText(server, queueServer);
            return serviced;
        });
        if (serviced) return;
        if (Cfg(1, 1, printServer, mirror, 0).run(Q) != 0) return;
        // With the printer gone, looks whether the mirror print server has others. It is deleted
        // only on "no more printers", so mirrors of other printers keep it.
        Cfg left(1, 3, printServer, "", 0);
        uint16_t r = left.run(Q);
        if (r == 0) {
            left.q.operation = 5;
            left.run(Q);
        }
        if (r != kNoMorePrinters) return;
        Cfg(0, 1, printServer, "", 0).run(Q);
        {
            Spx spx;
            // The block around this ends the connection before the stored list is changed. A print
            // server that cannot be opened is simply not detached.
            if (spx.open(P, printServer) == 0) pkox::NWPSComDetachPServerFromNServer(spx.id, queueServer, 0, 1);
        }
        char qName[PKOX_NW_SERVER_SIZE] = "";
        serverNameOf(Q, qName);
        // Undoes the entry made in buildMirror(), under the same connection-reported name.
        PkoxPrintAttrValue v = textValue(qName);
        // A failed deletion is tried once more, and the second result is not reported.
        if (addValue(P, 0, printServer, "", -1, v, 7) != 0) addValue(P, 0, printServer, "", -1, v, 7);
    }
};

}  // namespace

extern "C" PkoxStatus PKOCONFIGNWQUEUE(PkoxNcSession* session, const char* queueServer, const char* queue,
                                       const char* printServerServer, const char* printServer, const char* printer,
                                       uint16_t priority, uint16_t configure, uint16_t running, uint16_t* step) {
    if (!queueServer || !queue || !printServerServer || !printServer || !printer) return PKOX_E_NAME_NULL;
    // The values go to the members by position, so the order here must follow the order of
    // declaration. The priority keeps its low 8 bits: 259 becomes 3.
    QueueJob j{session, queueServer, queue, printServerServer, printServer, printer,
               static_cast<uint8_t>(priority), configure, running, {}, {}, "", kNoPrinterNumber, step};
    if (step) *step = 0;
    if (uint16_t r = connect(session, queueServer, j.Q)) return j.fail(r, 2);
    if (uint16_t r = connect(session, printServerServer, j.P)) return j.fail(r, 2);
    // Must come before the mirror is looked for, because the mirror is found by this number and
    // not by its name.
    j.number = nwpGetPrinterNumber(&j.P.record, printServer, printer);
    if (!j.twoServers()) pkoxCopyOut(j.mirror, sizeof j.mirror, printer);
    else nwpFindPrinterByNumber(&j.Q.record, printServer, j.number, j.mirror, sizeof j.mirror);
    // Everything that adds comes first, with the queue, the print server and the printer checked
    // before anything is written; they fail as stages 3, 4 and 5.
    if (configure == 1 || running == 1) {
        if (uint16_t r = Cfg(2, 2, queue, "", 0).run(j.Q)) return j.fail(r, 3);
        if (uint16_t r = Cfg(0, 2, printServer, "", 0).run(j.P)) return j.fail(r, 4);
        if (uint16_t r = Cfg(1, 2, printServer, printer, 0).run(j.P)) return j.fail(r, 5);
        if (j.twoServers())
            if (uint16_t r = j.buildMirror()) return r;
        if (uint16_t r = j.link()) return r;
    }
    // Both blocks can run in one call. With configure 1 and running 0, the link is stored, then
    // the running print server drops the queue, and the mirror stays because its printer still
    // lists it.
    if (configure == 0 || running == 0) {
        if (uint16_t r = j.unlink()) return r;
        if (j.twoServers()) j.removeMirror();
    }
    if (step) *step = 0;
    return 0;
}

// ------------------------------------------------------------ lists

namespace {

struct ServiceNode {
    // Has to remain the link that append() and freeList() follow. Nodes are raw zeroed memory
    // released with free, so members needing a constructor or destructor do not fit.
    ServiceNode* next;
    // 48 bytes each, the size set() assumes for every field it is given.
    char queueServer[48], queue[48], psServer[48], printServer[48], printer[48], mirror[48];
    // In flags, 2 means the printer lists the queue and 1 means the queue lists the print server;
    // 3 is a link stored on both sides. running is separate and comes from the print server.
    uint16_t number, flags, running;
    uint8_t priority, runningPriority;
};

struct NotifyNode {
    NotifyNode* next;
    char server[48], name[48];
    // first and nextInterval start as the stored intervals and are replaced by the running ones
    // when the print server knows the object. configured and running tell where it was found.
    uint16_t type, first, nextInterval, configured, running;
};

int gNodesBeforeFailure = -1;   // test seam; -1: none fails

template <typename Node>
Node* newNode() {
    if (gNodesBeforeFailure == 0) {
        // Disarms itself after one failure. Set to 2, two nodes are given, the third request gets
        // null, and later ones succeed again.
        gNodesBeforeFailure = -1;
        return nullptr;
    }
    if (gNodesBeforeFailure > 0) --gNodesBeforeFailure;
    return static_cast<Node*>(std::calloc(1, sizeof(Node)));
}

template <typename Node>
void freeList(PkoxPrintList* list) {
    auto* n = static_cast<Node*>(list->first);
    while (n) {
        // The link is read before the node holding it is released.
        Node* next = n->next;
        std::free(n);
        n = next;
    }
    // Leaves an empty list, so freeing it a second time does nothing.
    list->first = nullptr;
}

template <typename Node>
Node* append(PkoxPrintList* list) {
    Node* n = newNode<Node>();
    if (!n) return nullptr;
    // Works on the address of the link, so the first node and later ones are added the same way.
    // Nodes stay in the order found, at the cost of walking the list for each one.
    auto** at = reinterpret_cast<Node**>(&list->first);
    while (*at) at = &(*at)->next;
    *at = n;
    return n;
}

template <typename Node>
Node* takeFirst(PkoxPrintList* list) {
    // The node belongs to the caller from here on and must be freed there.
    auto* n = static_cast<Node*>(list->first);
    if (n) list->first = n->next;
    return n;
}

// Each node of the list in order, until `each` answers true: that node, or null.
template <typename Node, typename Each>
Node* walkNodes(PkoxPrintList* list, Each each) {
    for (auto* n = static_cast<Node*>(list->first); n; n = n->next)
        if (each(*n)) return n;
    return nullptr;
}

void set(char* field, const char* text) { pkoxCopyOut(field, 48, text); }

// A servicing node's numbers, into the caller's words that are given.
void giveService(const ServiceNode& n, uint16_t* number, uint16_t* flags, uint16_t* priority, uint16_t* running,
                 uint16_t* runningPriority) {
    if (number) *number = n.number;
    if (flags) *flags = n.flags;
    if (priority) *priority = n.priority;
    if (running) *running = n.running;
    if (runningPriority) *runningPriority = n.runningPriority;
}

// Common steps of the list exports: 1 for a bad call type, 2 at the end.
template <typename Node, typename Build, typename Give>
uint16_t listCall(uint16_t callType, PkoxPrintList* list, Build build, Give give) {
    if (!list) return PKOX_E_NAME_NULL;
    if (callType == 2) {
        // The caller must have set the list's first pointer to null before its first call, since
        // types 0 and 2 both free whatever it points to.
        freeList<Node>(list);
        return 0;
    }
    if (callType > 2) return 1;
    // Type 0 builds the list and goes on to hand out its first node; type 1 hands out the next.
    // With two nodes, the calls 0, 1, 1 give the first, the second and then status 2.
    if (callType == 0) {
        freeList<Node>(list);
        if (uint16_t r = build()) {
            // A node that could not be taken leaves no half list behind.
            if (r == PKOX_E_NO_MEMORY) freeList<Node>(list);
            return r;
        }
    }
    Node* n = takeFirst<Node>(list);
    if (!n) return 2;
    give(*n);
    // Each node is given out once, and a list read to its end holds no memory, so a closing call
    // of type 2 is then optional.
    std::free(n);
    return 0;
}

// A printer's file server, connected, and the printer's number there: 0,
// or the failing status.
uint16_t openPrinter(PkoxNcSession* session, const char* fileServer, const char* printServer, const char* printer,
                     Conn& F, uint16_t& number) {
    if (!fileServer || !printServer || !printer) return PKOX_E_NAME_NULL;
    if (uint16_t r = connect(session, fileServer, F)) return r;
    // An unreadable number is not a failure here: the status is 0 and number is 0xFFFE.
    number = nwpGetPrinterNumber(&F.record, printServer, printer);
    return 0;
}

// The master file server of a mirror print server, or empty.
std::string masterOf(Conn& c, const char* printServer) {
    uint8_t value[kNwPropertySize] = {};
    uint8_t more = 0, flags = 0;
    // A print server without the property is no mirror, and callers treat the empty name that way.
    if (pkox::NWReadPropertyValue(c.handle, printServer, kTypePrintServer, "QRNMASTERSERVER", 1, value, &more, &flags))
        return {};
    // The value need not end in a zero byte, so the length is bounded; 47 characters and the
    // terminator fill a 48-byte node field.
    return std::string(reinterpret_cast<char*>(value), strnlen(reinterpret_cast<char*>(value), 47));
}

}  // namespace

void nwpFailNodeForTest(int after) { gNodesBeforeFailure = after; }

extern "C" PkoxStatus PKOLISTNWSERVICINGPRINTERS(PkoxNcSession* session, const char* fileServer, const char* queue,
                                                 uint16_t callType, PkoxPrintList* list, char* printServerServer,
                                                 uint16_t printServerServerLength, char* printServer,
                                                 uint16_t printServerLength, char* printer, uint16_t printerLength,
                                                 uint16_t* number, uint16_t* flags, uint16_t* priority,
                                                 uint16_t* running, uint16_t* runningPriority) {
    auto build = [&]() -> uint16_t {
        if (!fileServer || !queue) return PKOX_E_NAME_NULL;
        Conn F;
        if (uint16_t r = connect(session, fileServer, F)) return r;
        char fName[PKOX_NW_SERVER_SIZE] = "";
        serverNameOf(F, fName);
        std::vector<std::string> servers, printers;
        // Statuses are ignored from here on, so a part that cannot be read leaves its entries out
        // instead of failing the whole list.
        names(F, 0, nullptr, servers);
        std::vector<PkoxPrintAttrValue> servicing;
        values(F, 2, queue, "", 31, servicing);
        for (const auto& ps : servers) {
            names(F, 1, ps.c_str(), printers);
            for (const auto& p : printers) {
                // Each printer gets a node first, whether or not it services the queue, since the
                // running state is only known later. Those that do not qualify are dropped at the
                // end.
                ServiceNode* n = append<ServiceNode>(list);
                if (!n) return PKOX_E_NO_MEMORY;
                set(n->queueServer, fileServer);
                set(n->queue, queue);
                set(n->printServer, ps.c_str());
                set(n->mirror, p.c_str());
                n->number = nwpGetPrinterNumber(&F.record, ps.c_str(), p.c_str());
                set(n->psServer, fName);
                set(n->printer, p.c_str());
                int16_t word = 0;
                std::string master = masterOf(F, ps.c_str());
                // Both signs are needed, the -1 mark on the printer and a master on its print
                // server. Otherwise the printer counts as a real one on this file server.
                if (configWord(F, ps.c_str(), p.c_str(), word) == 0 && word == -1 && !master.empty()) {
                    set(n->psServer, master.c_str());
                    Conn M;
                    // Without a login on the master, the node keeps the mirror's own name as the
                    // printer name.
                    if (connectExisting(session, master.c_str(), M) == 0)
                        nwpFindPrinterByNumber(&M.record, ps.c_str(), n->number, n->printer, 48);
                }
                std::vector<PkoxPrintAttrValue> queues;
                values(F, 1, ps.c_str(), p.c_str(), 26, queues);
                for (const auto& v : queues)
                    if (sameText(v.name, queue)) {
                        // The priority comes from the printer's entry, while the flag of the
                        // queue's side is set below for the print server as a whole.
                        n->flags |= 2;
                        n->priority = static_cast<uint8_t>(v.number1);
                    }
                if (listsText(servicing, ps.c_str())) n->flags |= 1;
            }
        }
        // What the running print servers service now.
        walkNodes<ServiceNode>(list, [&](ServiceNode& n) {
            Conn S;
            bool own = sameText(n.psServer, fName);
            // The file server the caller named may be logged in to on demand; a master found in
            // the bindery may not. A node whose server cannot be reached keeps running at 0.
            if ((own ? connect(session, n.psServer, S) : connectExisting(session, n.psServer, S)) != 0) return false;
            walkServiced(S, n.printServer, n.number, [&](const char* server, const char* q, uint8_t pr) {
                if (sameText(server, n.queueServer) && sameText(q, n.queue)) {
                    n.running = 1;
                    n.runningPriority = pr;
                }
            });
            // Answers false so that the walk goes through the whole list.
            return false;
        });
        // Only the printers configured both ways or servicing it now.
        auto** at = reinterpret_cast<ServiceNode**>(&list->first);
        // at is the address of the link to the current node, so removing the first node needs no
        // special case. It moves on only when a node is kept.
        while (*at) {
            // A printer that lists the queue while the queue does not list its print server has
            // flags 2, and goes unless it is servicing the queue now.
            if ((*at)->flags == 3 || (*at)->running) {
                at = &(*at)->next;
            } else {
                ServiceNode* gone = *at;
                *at = gone->next;
                std::free(gone);
            }
        }
        return 0;
    };
    auto give = [&](const ServiceNode& n) {
        pkoxCopyOut(printServerServer, printServerServerLength, n.psServer);
        pkoxCopyOut(printServer, printServerLength, n.printServer);
        pkoxCopyOut(printer, printerLength, n.printer);
        giveService(n, number, flags, priority, running, runningPriority);
    };
    return listCall<ServiceNode>(callType, list, build, give);
}

extern "C" PkoxStatus PKOLISTNWSERVICEDQUEUES(PkoxNcSession* session, const char* fileServer, const char* printServer,
                                              const char* printer, uint16_t callType, PkoxPrintList* list,
                                              char* queueServer, uint16_t queueServerLength, char* queue,
                                              uint16_t queueLength, uint16_t* number, uint16_t* flags,
                                              uint16_t* priority, uint16_t* running, uint16_t* runningPriority) {
    auto build = [&]() -> uint16_t {
        Conn F;
        uint16_t n = 0;
        if (uint16_t r = openPrinter(session, fileServer, printServer, printer, F, n)) return r;
        std::vector<PkoxPrintAttrValue> nservers;
        // The file servers this print server is set up for, kept in its own list; each is searched
        // for stored queues.
        values(F, 0, printServer, "", -1, nservers);
        bool firstServer = true;
        for (const auto& ns : nservers) {
            Conn S;
            bool own = sameText(ns.name, fileServer);
            if ((own ? connect(session, ns.name, S) : connectExisting(session, ns.name, S)) != 0) continue;
            char name[PKOX_NW_SERVER_SIZE] = "";
            // The first server is read under the printer's own name. On later ones the printer is
            // found by number and must bear the mirror mark, so an unrelated printer with the same
            // number is passed over.
            if (firstServer) {
                pkoxCopyOut(name, sizeof name, printer);
            } else {
                int16_t word = 0;
                if (nwpFindPrinterByNumber(&S.record, printServer, n, name, sizeof name) != 0 ||
                    configWord(S, printServer, name, word) != 0 || word != -1)
                    continue;
            }
            firstServer = false;
            std::vector<PkoxPrintAttrValue> queues, servicing;
            values(S, 1, printServer, name, 26, queues);
            for (const auto& v : queues) {
                ServiceNode* node = append<ServiceNode>(list);
                if (!node) return PKOX_E_NO_MEMORY;
                set(node->queueServer, ns.name);
                set(node->queue, v.name);
                node->number = n;
                // The queue was read from the printer's own entries, so that half of the link is
                // certain; 1 is added when the queue names the print server too.
                node->flags = 2;
                node->priority = static_cast<uint8_t>(v.number1);
                values(S, 2, v.name, "", 31, servicing);
                if (listsText(servicing, printServer)) node->flags |= 1;
            }
        }
        uint16_t status = 0;
        walkServiced(F, printServer, n, [&](const char* server, const char* q, uint8_t pr) {
            // This callback returns nothing and cannot stop the walk, so after a failed allocation
            // the remaining queues are just ignored.
            if (status) return;
            // A queue known from the configuration is completed in place, so it appears once with
            // both its stored and its running priority.
            if (ServiceNode* known = walkNodes<ServiceNode>(list, [&](const ServiceNode& x) {
                    return sameText(x.queueServer, server) && sameText(x.queue, q);
                })) {
                known->running = 1;
                known->runningPriority = pr;
                return;
            }
            ServiceNode* node = append<ServiceNode>(list);
            if (!node) {
                status = PKOX_E_NO_MEMORY;
                return;
            }
            set(node->queueServer, server);
            set(node->queue, q);
            // Serviced now but not stored: flags and the stored priority stay 0 from the zeroed
            // node.
            node->number = n;
            node->running = 1;
            node->runningPriority = pr;
        });
        return status;
    };
    auto give = [&](const ServiceNode& n) {
        pkoxCopyOut(queueServer, queueServerLength, n.queueServer);
        pkoxCopyOut(queue, queueLength, n.queue);
        giveService(n, number, flags, priority, running, runningPriority);
    };
    return listCall<ServiceNode>(callType, list, build, give);
}

extern "C" PkoxStatus PKOCONFIGNWNOTIFYOBJECT(PkoxNcSession* session, const char* fileServer, const char* printServer,
                                              const char* printer, const char* objectServer, const char* objectName,
                                              uint16_t objectType, uint16_t first, uint16_t next, uint16_t configure,
                                              uint16_t running) {
    if (!fileServer || !printServer || !printer || !objectServer || !objectName) return PKOX_E_NAME_NULL;
    const char* name = objectName;
    uint16_t type = objectType;
    // The job's owner is no named object, so the label is turned into an empty name with type
    // 0xFFFF, in whatever case it was typed.
    if (sameText(objectName, kJobOwner)) {
        name = "";
        type = 0xFFFF;
    }
    Conn F;
    if (uint16_t r = connect(session, fileServer, F)) return r;
    if (uint16_t r = Cfg(0, 2, printServer, "", 0).run(F)) return r;
    if (uint16_t r = Cfg(1, 2, printServer, printer, 0).run(F)) return r;
    uint16_t status = 0;
    // The stored part applies only to objects on the printer's own file server; for another server
    // it is skipped without an error and the running part still follows.
    if (configure <= 1 && sameText(objectServer, fileServer)) {
        std::vector<PkoxPrintAttrValue> notify;
        status = values(F, 1, printServer, printer, 14, notify);
        // Matching entries are deleted before the new one is added, so a repeated call changes the
        // intervals instead of storing a second entry. The first failure stops further changes.
        for (const auto& v : notify)
            if (status == 0 && sameText(v.name, name) && v.word == type) status = addValue(F, 1, printServer, printer, 14, v, 7);
        if (status == 0 && configure == 1) {
            PkoxPrintAttrValue v = textValue(name, first);
            // The entry holds the type in word, the first interval in number1 and the next one in
            // number2; the list call reads them back from the same places.
            v.word = type;
            v.number2 = next;
            status = addValue(F, 1, printServer, printer, 14, v);
        }
    }
    if (status == 0 && running <= 1) {
        uint16_t n = nwpGetPrinterNumber(&F.record, printServer, printer);
        Spx spx;
        if ((status = spx.open(F, printServer))) return status;
        // The running side is replaced in the same way, by a delete and then an add.
        status = nwxDeleteNotifyObject(spx.id, n, objectServer, name, type);
        // Status 781 from the delete is taken as 0, so the add can follow. With running 0 the call
        // then ends as a success.
        if (status == 781) status = 0;
        if (status == 0 && running == 1) status = nwxAddNotifyObject(spx.id, n, objectServer, name, type, first, next);
    }
    return status;
}

extern "C" PkoxStatus PKOLISTNWNOTIFYOBJECTS(PkoxNcSession* session, const char* fileServer, const char* printServer,
                                             const char* printer, uint16_t callType, PkoxPrintList* list,
                                             char* objectServer, uint16_t objectServerLength, char* objectName,
                                             uint16_t objectNameLength, uint16_t* objectType, uint16_t* first,
                                             uint16_t* next, uint16_t* configured, uint16_t* running) {
    auto build = [&]() -> uint16_t {
        Conn F;
        uint16_t n = 0;
        if (uint16_t r = openPrinter(session, fileServer, printServer, printer, F, n)) return r;
        // Turns the stored form of the job's owner back into its label. Both the empty name and
        // the type 0xFFFF are required.
        auto shown = [](const char* name, uint16_t type) { return !name[0] && type == 0xFFFF ? kJobOwner : name; };
        std::vector<PkoxPrintAttrValue> notify;
        values(F, 1, printServer, printer, 14, notify);
        for (const auto& v : notify) {
            NotifyNode* node = append<NotifyNode>(list);
            if (!node) return PKOX_E_NO_MEMORY;
            set(node->server, fileServer);
            set(node->name, shown(v.name, v.word));
            node->type = v.word;
            node->first = static_cast<uint16_t>(v.number1);
            node->nextInterval = static_cast<uint16_t>(v.number2);
            node->configured = 1;
        }
        Spx spx;
        // When the print server cannot be opened, the stored objects are still a full answer and
        // the call succeeds with running at 0.
        if (spx.open(F, printServer) != 0) return 0;
        // Starts zeroed and is passed back on each call so that the enumeration moves on.
        uint8_t sequence[40] = {};
        char server[PKOX_NW_SERVER_SIZE], name[PKOX_NW_SERVER_SIZE];
        uint16_t type = 0, firstI = 0, nextI = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            if (pkox::NWPSComGetNotifyObject(spx.id, n, sequence, server, name, &type, &firstI, &nextI)) break;
            server[sizeof server - 1] = name[sizeof name - 1] = 0;
            const char* label = shown(name, type);
            // The last node naming that object takes the running values.
            NotifyNode* match = nullptr;
            walkNodes<NotifyNode>(list, [&](NotifyNode& node) {
                if (sameText(node.server, server) && sameText(node.name, label)) match = &node;
                // Answers false to see the whole list, which is why the last match is the one
                // kept.
                return false;
            });
            // An object known only to the running print server gets a node of its own, with
            // configured left at 0.
            if (!match) {
                match = append<NotifyNode>(list);
                if (!match) return PKOX_E_NO_MEMORY;
                set(match->server, server);
                set(match->name, label);
                match->type = type;
            }
            match->running = 1;
            // Running intervals replace the stored ones: an object stored with 5 and 10 but
            // running with 1 and 2 is listed with 1 and 2, and with both marks set.
            match->first = firstI;
            match->nextInterval = nextI;
        }
        return 0;
    };
    auto give = [&](const NotifyNode& n) {
        pkoxCopyOut(objectServer, objectServerLength, n.server);
        pkoxCopyOut(objectName, objectNameLength, n.name);
        // Each number is optional for the caller; a null pointer just means it is not wanted.
        if (objectType) *objectType = n.type;
        if (first) *first = n.first;
        if (next) *next = n.nextInterval;
        if (configured) *configured = n.configured;
        if (running) *running = n.running;
    };
    return listCall<NotifyNode>(callType, list, build, give);
}
