// Folder search on a file-store mailbox in a temporary folder, and on the
// same store given a small criteria evaluator of the test's own (so that
// criteria are applied by the store and the evaluation flag cleared):
// results per folder, form filters, criteria operators, skipped messages,
// the search statement, the existence test, writing fields and the
// message-arrival event.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "evt.h"
#include "ms.h"
#include "msf_test_util.h"
#include "msjmp.h"
#include "rule_run_util.h"

using namespace ruletest;

namespace {

// Drives folder searches against a small mailbox: three messages in one folder, one in another,
// and an empty third folder. SetUp copies the file store's operation table, puts the order and
// criteria functions below into the copy and registers it. While gSearchable is false, the
// criteria functions answer 74 and the engine evaluates the condition itself; while it is true,
// the store prunes the list. search() turns a result into subjects through ids_ and folderOf_,
// which add() fills. The logs gOpens, gLeafOps and gCombineOps outlive a test, so SetUp clears
// them and tests reset them between steps.
int gOpens = 0;
// Counts only the request made before, so any other request about the same message leaves the
// number alone. Returning 0 lets the engine carry on.
StatusCode countOpens(const FolderRef*, const MsgId*, uint16_t request) {
  if (request == kRulRequestBefore) ++gOpens;
  return 0;
}

// ---- the test's criteria evaluator --------------------------------------------------------
struct Node {
  // One of the six comparisons in a leaf, or opAnd, opOr or opNot in a join. holds() checks for
  // the joins first and takes whatever is left as a leaf.
  uint16_t op = 0;
  // Set in leaves only; a join keeps the 0 and nothing reads it there.
  uint16_t attr = 0;
  // The node's own copy of the constant compared with, released by freeNode.
  AttrValue value;
  // Both children belong to this node. A leaf has neither, and for opNot holds() reads only a.
  Node* a = nullptr;
  Node* b = nullptr;
};
std::vector<uint16_t> gLeafOps;      // operators of the leaves made
std::vector<uint16_t> gCombineOps;   // operators of the joins asked for
// While false, newCriterion and openSearchOrder refuse with 74, which makes the engine evaluate
// messages one by one. Tests switch it in mid-run, since it is read at each call.
bool gSearchable = false;
bool gGhost = false;                 // the plain order names a removed message first
StoreOps gOps;
// The file store's unchanged table. The replacements must call through this one: gOps.OpenOrder is
// openOrder itself, so going through gOps would recurse without end.
const StoreOps* gFileOps = nullptr;

// Children go first, then the value, then the node. Accepting null ends the recursion at the
// leaves and covers a join without a second child.
void freeNode(Node* n) {
  if (!n) return;
  freeNode(n->a);
  freeNode(n->b);
  valFree(&n->value);
  delete n;
}

// Makes a leaf for "attribute, comparison, constant" and refuses everything else with 74. The
// output is set to null before any check, so a refusal leaves no stale handle behind.
StatusCode newCriterion(uint16_t op, const AttrValue* attribute, const AttrValue* value, CriteriaHandle* out,
                        uint32_t) {
  *out = nullptr;
  if (!gSearchable) return 74;
  // The range test depends on the comparisons being numbered in a row, opEqual 18 to
  // opGreaterEqual 23. With opContains, 24, the criterion is refused.
  if (op < opEqual || op > opGreaterEqual || attribute->type != kValAttrRef) return 74;
  // Logged after the checks, so the list holds accepted leaves only, unlike gCombineOps.
  gLeafOps.push_back(op);
  Node* n = new Node;
  n->op = op;
  n->attr = valGet16(attribute->payload.data());
  valCopy(value, &n->value);
  *out = n;
  return 0;
}

// Joins two criteria, or wraps one for opNot. On success the new node takes over both children; on
// a refusal they stay with the caller.
StatusCode combine(uint16_t op, CriteriaHandle a, CriteriaHandle b, CriteriaHandle* out) {
  *out = nullptr;
  // Logged before the operator is checked, so refused requests show up too. The between test needs
  // this: it expects to see opBetween, which is refused, followed by opAnd.
  gCombineOps.push_back(op);
  if (op != opAnd && op != opOr && op != opNot) return 74;
  Node* n = new Node;
  n->op = op;
  n->a = static_cast<Node*>(a);
  n->b = static_cast<Node*>(b);
  *out = n;
  return 0;
}

StatusCode freeCriteria(CriteriaHandle c) {
  freeNode(static_cast<Node*>(c));
  return 0;
}

// Evaluates the tree for one open message. A leaf reduces to a sign c, as in a three-way
// comparison, which the operator then reads: priority 9 against 5 gives c > 0, so opGreater holds
// and opLessEqual does not.
bool holds(const Node* n, MsgHandle m) {
  if (n->op == opAnd) return holds(n->a, m) && holds(n->b, m);
  if (n->op == opOr) return holds(n->a, m) || holds(n->b, m);
  if (n->op == opNot) return !holds(n->a, m);
  AttrValue stored, v;
  if (msgGet(m, n->attr, &stored) == 0) valCopy(&stored, &v);
  else if (n->value.type == kValBool) valSetBool(&v, false);  // an absent flag is clear
  else valSetEmpty(&v);
  int c = 0;
  // Empty has no order. Two empties count as equal, c = 0; one empty against a value gives c = 1,
  // so opNotEqual holds and opEqual does not.
  if (n->value.type == kValEmpty || v.type == kValEmpty) {
    c = (n->value.type == kValEmpty) == (v.type == kValEmpty) ? 0 : 1;
  } else {
    // valUnify may convert both sides, so it works on a copy; the node's constant has to stay as
    // it was for the next message.
    AttrValue w;
    valCopy(&n->value, &w);
    if (valUnify(&v, &w, kValAllTypes) == 0) c = valCompareSameType(v.type, v.payload.data(), w.payload.data());
    valFree(&w);
  }
  valFree(&v);
  switch (n->op) {
    case opEqual: return c == 0;
    case opNotEqual: return c != 0;
    case opLess: return c < 0;
    case opLessEqual: return c <= 0;
    case opGreater: return c > 0;
    // Only opGreaterEqual can arrive here, because newCriterion admits no other operator.
    default: return c >= 0;
  }
}

// The file store's plain order, with an invented id put at the front when gGhost is set, so that a
// search meets an id without a message before it reaches the real ones.
StatusCode openOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids) {
  StatusCode st = gFileOps->OpenOrder(order, folder, attr, ascending, ids);
  if (st == 0 && gGhost) {
    MsgId ghost;
    ghost.bytes[0] = 0x7E;
    ghost.bytes[5] = 0x42;
    lstInsert(*ids, 0, ghost.bytes.data(), kMsgIdSize);
  }
  return st;
}

// Opens the plain order and deletes the ids whose message does not satisfy the criteria. Clearing
// the flag at the end reports that the criteria have been applied, so the engine need not evaluate
// again.
StatusCode openSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                           CriteriaHandle criteria, uint8_t* flag, ListHandle* ids) {
  if (!gSearchable) return 74;
  if (StatusCode st = gFileOps->OpenOrder(order, folder, attr, ascending, ids)) return st;
  FolderRef ref;
  fdrGetId(folder, &ref);
  uint16_t n = 0;
  lstCount(*ids, &n);
  // Runs backwards because deleting entry i shifts only later entries, which are already done. The
  // signed index lets an empty list start at -1 and skip the loop.
  for (int32_t i = int32_t(n) - 1; i >= 0; --i) {
    MsgId id;
    lstGet(*ids, i, id.bytes.data());
    MsgHandle m = nullptr;
    // An id that cannot be opened is left in the list; only a message that was read and did not
    // match is taken out.
    if (msgGetHandle(&m, id, ref) != 0) continue;
    if (!holds(static_cast<Node*>(criteria), m)) lstDelete(*ids, i);
    msgClose(m);
  }
  *flag = 0;
  return 0;
}

// The one message of a folder whose subject says so cannot be read.
StatusCode unreadable(uint16_t, AttrValue* result) {
  AttrValue subject;
  // Attribute 3 is the subject, as add() writes it. The handler reads it from the message the
  // engine is evaluating at that moment.
  if (rulGetCurrentMessageAttr(3, 0, &subject) == 0 && S(subject.payload.data()) == "secret") {
    valFree(&subject);
    valSetEmpty(result);
    return 148;
  }
  valFree(&subject);
  // True for the other messages, so "now() and X" comes down to X for them.
  valSetBool(result, true);
  return 0;
}

// Adapter for the value module's seam, which wants the bare folder id where fdrFindByName fills a
// whole FolderRef.
StatusCode folderByName(const uint8_t* name, uint32_t* id) {
  FolderRef ref;
  StatusCode st = fdrFindByName(name, &ref);
  *id = ref.id;
  return st;
}

class Search : public MsfDrive {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;
  FolderRef inbox_, other_, empty_;
  // Keyed by subject, so subjects must differ across all folders: a second message with the same
  // subject would replace the first here and could no longer be found by name.
  std::map<std::string, MsgId> ids_;
  std::map<std::string, FolderId> folderOf_;

  // The store table is in place before msInit, and the engine and its seams are up before the
  // first folder or message is made.
  void SetUp() override {
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    gFileOps = msjStoreOps(1);
    // The whole table is copied first and five entries are then replaced, so the remaining
    // operations are still the file store's.
    gOps = *gFileOps;
    gOps.OpenOrder = openOrder;
    gOps.OpenSearchOrder = openSearchOrder;
    gOps.NewSearchCriterion = newCriterion;
    gOps.CombineSearchCriteria = combine;
    gOps.FreeSearchCriteria = freeCriteria;
    ASSERT_EQ(msjRegisterStore(1, &gOps), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    engineUp(false, [](RulSeams& s) { s.clientObjectRequest = countOpens; }, &stack_, &saved_, &file_);
    ValSeams vs;
    vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
    vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
      return rulGetCurrentMessageAttr(id, flag, out);
    };
    vs.folderByName = folderByName;
    valSetSeams(&vs);
    ASSERT_EQ(tmInit(), 0);
    // Types of the attributes used here: 3 subject, 19 form, 20 read flag, 29 priority, 112
    // primary folder name.
    declared() = {{3, kValText}, {19, kValText}, {20, kValBool}, {29, kValLong}, {112, kValText}};
    gOpens = 0;
    gSearchable = false;
    gGhost = false;
    gLeafOps.clear();
    gCombineOps.clear();
    inbox_ = folder("Inbox");
    empty_ = folder("Empty");
    other_ = folder("Other");
    // Each message differs in what conditions test: Inbox priorities are 2, 5 and 9, only "mid" is
    // read, only "low" has no form, and only "high" has no link folder.
    add(inbox_, "low", 2, false, "", "Inbox");
    add(inbox_, "mid", 5, true, "Report", "Other");
    add(inbox_, "high", 9, false, "Note", nullptr);
    add(other_, "far", 7, true, "", nullptr);
  }
  void TearDown() override {
    // Overrides live outside the fixture, so a handler set by one test would otherwise answer in
    // the next.
    for (int slot = 0; slot < kRulBuiltinCount; ++slot) rulint::setBuiltinOverride(uint16_t(slot), nullptr);
    tmTerm();
    engineDown(&saved_);
    msTerm();
    msjRegisterStore(1, nullptr);
    MsfDrive::TearDown();
  }
  FolderRef folder(const char* name) {
    FolderHandle h = nullptr;
    FolderRef ref;
    EXPECT_EQ(fdrCreate(PText(name).b, &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrRelease(h);
    return ref;
  }
  // A message: subject, priority, read flag, form ("" none), link folder.
  void add(FolderRef f, const char* subject, int32_t priority, bool read, const char* form, const char* link) {
    MsgHandle m = nullptr;
    MsgId id;
    ASSERT_EQ(msgCreate(f, &m, &id), 0);
    AttrValue v = text(subject);
    ASSERT_EQ(msgSet(m, 3, &v), 0);
    v = longValue(priority);
    ASSERT_EQ(msgSet(m, 29, &v), 0);
    valSetBool(&v, read);
    ASSERT_EQ(msgSet(m, 20, &v), 0);
    if (form[0]) {
      v = text(form);
      ASSERT_EQ(msgSet(m, 19, &v), 0);
    }
    if (link) {
      v = text(link);
      ASSERT_EQ(msgSet(m, 112, &v), 0);
    }
    // msgRelease writes the id once more, and this later one is what gets recorded for the
    // lookups.
    ASSERT_EQ(msgRelease(m, &id), 0);
    ids_[subject] = id;
    folderOf_[subject] = f.id;
  }
  struct Found {
    StatusCode status = 0;
    uint16_t count = 0;
    std::vector<std::pair<FolderId, std::vector<std::string>>> entries;
    bool endsWithZero = false;
  };
  // Both folder and id must match. An unknown id becomes "?", which spoils the expected list
  // instead of being dropped unseen.
  std::string subjectOf(FolderRef f, const MsgId& id) {
    for (const auto& [name, m] : ids_) {
      if (folderOf_[name] == f.id && msgCompareIds(m, id)) return name;
    }
    return "?";
  }
  Found search(const std::string& condition, FolderRef where = FolderRef{}, const char* form = nullptr) {
    Found out;
    MemHandle text = nullptr;
    EXPECT_EQ(memPtrToHand(condition.data(), &text, int16_t(condition.size())), 0);
    SearchResult* r = nullptr;
    std::vector<uint8_t> name = P(form ? form : "");
    out.status = rulSearchFolders(form ? name.data() : nullptr, where, text, &out.count, &r);
    memDisposeHandle(text);
    if (!r) return out;
    // Goes one past count on purpose: the entries are followed by an all-zero one. Finding it
    // earlier stops the loop and leaves endsWithZero false.
    for (uint16_t i = 0; i <= r->count; ++i) {
      const SearchResultEntry& e = r->entries[i];
      if (e.folder.id == 0 && e.folder.second == 0 && !e.ids) {
        out.endsWithZero = i == r->count;
        break;
      }
      std::vector<std::string> names;
      uint16_t n = 0;
      lstCount(e.ids, &n);
      for (uint16_t k = 0; k < n; ++k) {
        MsgId id;
        lstGet(e.ids, k, id.bytes.data());
        names.push_back(subjectOf(e.folder, id));
      }
      out.entries.push_back({e.folder.id, names});
    }
    rulFreeSearchResult(r);
    return out;
  }
  std::vector<std::string> inInbox(const std::string& condition) {
    Found f = search(condition, inbox_);
    EXPECT_EQ(f.status, 0) << condition;
    EXPECT_TRUE(f.endsWithZero) << condition;
    if (f.entries.empty()) return {};
    // With one folder searched, the total must equal the length of that folder's list.
    EXPECT_EQ(f.count, f.entries[0].second.size()) << condition;
    return f.entries[0].second;
  }
};

using Names = std::vector<std::string>;

// A loop without a loop variable (each message made current) showing each
// message's subject: the operands, begin, next, the body, the jump back
// and the leave instruction.
MemHandle messageLoop(std::vector<uint8_t> operands, uint8_t kind, uint8_t leave) {
  std::vector<uint8_t> b = operands;
  b.insert(b.end(), {opForEachBegin, kind});
  // Positions count from the block start, so 8 is added for the header that programBytes puts in
  // front. With two operand bytes, the begin instruction takes two more and next is 12.
  const size_t next = 8 + b.size();
  b.push_back(opForEachNext);
  const size_t test = 8 + b.size() + 1;
  b.insert(b.end(), {opJumpIfFalse, 0, 0, opAttrRef, 0, 3, opStatus, opJump});
  const size_t back = 8 + b.size();
  // A jump offset is relative to its own offset word and wraps at 16 bits. With next at 12 and the
  // word at 21, -9 is stored as 0xFFF7, and 21 + 0xFFF7 gives 12 again.
  const uint16_t up = uint16_t(next - back);
  b.insert(b.end(), {uint8_t(up >> 8), uint8_t(up & 0xFF)});
  // The forward offset is known only now and is patched into the two zero bytes. In the same
  // example the word is at 14 and the leave instruction at 23, so 9 is stored.
  const uint16_t down = uint16_t(8 + b.size() - test);
  b[test - 8] = uint8_t(down >> 8);
  b[test - 8 + 1] = uint8_t(down & 0xFF);
  b.insert(b.end(), {leave, opEnd});
  return programBytes(b);
}

TEST_F(Search, ConditionsSelectTheirMessages) {
  struct Case {
    const char* condition;
    Names found;
  } cases[] = {
      {"[Priority] > 5", {"high"}},
      {"5 < [Priority]", {"high"}},
      {"[Priority] >= 5", {"mid", "high"}},
      {"5 >= [Priority]", {"low", "mid"}},
      {"[Read]", {"mid"}},
      {"[Read] = FALSE", {"low", "high"}},
      {"not ([Priority] = 5)", {"low", "high"}},
      {"[Priority] between 2 and 5", {"low", "mid"}},
      {"[Priority] > 1 and 1 = 1", {"low", "mid", "high"}},
      {"[Priority] > 8 or [Subject] = \"low\"", {"low", "high"}},
      {"exists(\"attr\", \"Form\")", {"mid", "high"}},
      {"not exists(\"attr\", \"Form\")", {"low"}},
      {"( ( ([Primary Folder Name] != \"Inbox\") or (not exists(\"attr\", \"Primary Folder Name\")) ) and "
       "([Read] = FALSE) )",
       {"high"}},
      {"( ( ([Primary Folder Name] != \"Inbox\") or (not exists(\"attr\", \"Primary Folder Name\")) ) )",
       {"mid", "high"}},
  };
  // Every condition runs twice, evaluated by the engine and offered to the store, and both ways
  // must find the same messages in the same order.
  for (bool searchable : {false, true}) {
    gSearchable = searchable;
    for (const Case& c : cases) {
      gOpens = 0;
      EXPECT_EQ(inInbox(c.condition), c.found) << c.condition << (searchable ? " (store criteria)" : "");
    }
  }
}

TEST_F(Search, TheStoreAppliesWhatItCanAndTheRestIsEvaluated) {
  gSearchable = true;
  gOpens = 0;
  // With the constant on the left the comparison is mirrored before the store sees it: "5 <
  // [Priority]" arrives as opGreater on the attribute. No message is opened by the engine.
  EXPECT_EQ(inInbox("5 < [Priority]"), Names({"high"}));
  EXPECT_EQ(gOpens, 0);
  EXPECT_EQ(gLeafOps, std::vector<uint16_t>({opGreater}));
  // A not after a comparison turns the operator round instead of a join.
  gLeafOps.clear();
  gCombineOps.clear();
  // Not below 5 is the same as 5 or more, so 5 and 9 match and one opGreaterEqual leaf is enough.
  EXPECT_EQ(inInbox("not ([Priority] < 5)"), Names({"mid", "high"}));
  EXPECT_EQ(gLeafOps, std::vector<uint16_t>({opGreaterEqual}));
  EXPECT_TRUE(gCombineOps.empty());
  // Between asks for its own join first, then takes and.
  gCombineOps.clear();
  EXPECT_EQ(inInbox("[Priority] between 5 and 9"), Names({"mid", "high"}));
  EXPECT_EQ(gCombineOps, std::vector<uint16_t>({opBetween, opAnd}));
  // A part the store cannot take: every message is evaluated.
  gOpens = 0;
  EXPECT_EQ(inInbox("[Priority] > 1 and 1 = 1"), Names({"low", "mid", "high"}));
  EXPECT_EQ(gOpens, 3);
}

// Three messages are counted without a single open, so a condition that is constantly true must be
// settled before the messages are visited.
TEST_F(Search, ConstantTrueOpensNoMessage) {
  Found f = search("TRUE", inbox_);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.count, 3);
  EXPECT_EQ(gOpens, 0);
  ASSERT_EQ(f.entries.size(), 1u);
  EXPECT_EQ(f.entries[0].second, Names({"low", "mid", "high"}));
}

TEST_F(Search, EveryFolder) {
  // The default FolderRef stands for all folders. Folders without a match get no entry, so one hit
  // means one entry.
  Found f = search("[Subject] = \"far\"");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.count, 1);
  ASSERT_EQ(f.entries.size(), 1u);
  EXPECT_EQ(f.entries[0].first, other_.id);
  EXPECT_TRUE(f.endsWithZero);
  Found none = search("[Priority] > 100");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.endsWithZero);
  Found all = search("[Read]");
  EXPECT_EQ(all.count, 2);
  EXPECT_EQ(all.entries.size(), 2u);
}

TEST_F(Search, FailuresOfTheSearch) {
  FolderRef nowhere;
  nowhere.id = 0x4242;
  Found missing = search("1 = 1", nowhere);
  EXPECT_NE(missing.status, 0);
  Found bad = search("[Priority] >", inbox_);
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(gOpens, 0);
  // A result that is not a boolean ends the search.
  Found text = search("\"abc\"", inbox_);
  EXPECT_EQ(text.status, 79);
}

TEST_F(Search, FormFilters) {
  uint8_t standard[256] = {};
  intlGetStdText(1, standard);
  const std::string stdName = S(standard);
  ASSERT_FALSE(stdName.empty());
  Found memo = search("1 = 1", inbox_, "Report");
  ASSERT_EQ(memo.entries.size(), 1u);
  EXPECT_EQ(memo.entries[0].second, Names({"mid"}));
  // The standard form: messages without a form match too.
  Found plain = search("1 = 1", inbox_, stdName.c_str());
  ASSERT_EQ(plain.entries.size(), 1u);
  // Only "low" was stored without a form, so it alone answers to the standard form's name.
  EXPECT_EQ(plain.entries[0].second, Names({"low"}));
  gSearchable = true;
  Found memoStore = search("[Priority] > 0", inbox_, "Report");
  ASSERT_EQ(memoStore.entries.size(), 1u);
  EXPECT_EQ(memoStore.entries[0].second, Names({"mid"}));
  Found plainStore = search("[Priority] > 0", inbox_, stdName.c_str());
  ASSERT_EQ(plainStore.entries.size(), 1u);
  EXPECT_EQ(plainStore.entries[0].second, Names({"low"}));
}

TEST_F(Search, UnreadableAndRemovedMessagesArePassedOver) {
  add(inbox_, "secret", 4, false, "", nullptr);
  rulint::setBuiltinOverride(5, unreadable);
  // "secret" has priority 4 and would match, but its evaluation ends with 148. The search leaves
  // it out and still reports 0.
  EXPECT_EQ(inInbox("now() and [Priority] > 0"), Names({"low", "mid", "high"}));
  gGhost = true;
  // The ghost id heads the list and must not end the search; "secret" drops out by its priority,
  // as 4 is not above 4.
  EXPECT_EQ(inInbox("[Priority] > 4"), Names({"mid", "high"}));
}

TEST_F(Search, TheSearchStatementMakesTheFoundCurrent) {
  RunResult one;
  runText("search null, \"Inbox\", \"[Priority] = 9\";", &one, 0);
  EXPECT_EQ(one.status, 0);
  RuleEngineContext* c = rulCurrentContext();
  EXPECT_EQ(c->foundCount, 1);
  ASSERT_NE(c->message, nullptr);
  EXPECT_TRUE(msgCompareIds(c->current.id, ids_["high"]));
  RunResult two;
  runText("search null, \"Inbox\", \"[Priority] < 9\";", &two, 0);
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(c->foundCount, 2);
  EXPECT_EQ(c->selectionCount, 2);
  // A message loop walks the selection, then gives the context back.
  statusLines().clear();
  RunResult walk2;
  // Null operands make the loop use the selection left by the second search, priorities 2 and 5.
  runProgram(messageLoop({opNull, opNull}, 0, opEndForEachMessage), 0, &walk2);
  EXPECT_EQ(walk2.status, 0);
  EXPECT_EQ(statusLines(), Names({"low", "mid"}));
  EXPECT_EQ(c->selectionCount, 2);
  rulReleaseCurrentMessage();
}

TEST_F(Search, FolderLoops) {
  statusLines().clear();
  RunResult r;
  runProgram(messageLoop({opNull, opNull, opFalse}, 1, opEndForEachFolder), 0, &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(statusLines(), Names({"low", "mid", "high", "far"}));
  statusLines().clear();
  RunResult back;
  // The third operand reverses the messages inside each folder, not the folders: "far" stays last.
  runProgram(messageLoop({opNull, opNull, opTrue}, 1, opEndForEachFolder), 0, &back);
  EXPECT_EQ(statusLines(), Names({"high", "mid", "low", "far"}));
  EXPECT_EQ(rulCurrentContext()->message, nullptr);
}

TEST_F(Search, ExistenceTests) {
  put("THERE.TXT", "x");
  // "mid" has a form and a link folder but no reminder date, which decides the attribute cases
  // below.
  RuleMessageIdentity id{inbox_, ids_["mid"]};
  ASSERT_EQ(rulOpenMessageRef(&id), 0);
  struct Case {
    const char* text;
    bool value;
  } cases[] = {
      {"exists(\"folder\", \"Inbox\")", true},   {"exists(\"folder\", \"  Inbox \")", true},
      {"exists(\"folder\", \"Nowhere\")", false}, {"exists(\"file\", \"T:\\\\THERE.TXT\")", true},
      {"exists(\"file\", \"T:\\\\NONE.TXT\")", false}, {"exists(\"any\", \"Other\")", true},
      {"exists(\"any\", \"T:\\\\THERE.TXT\")", true}, {"exists(\"name\", \"Inbox\")", false},
      {"exists(\"whatever\", \"Inbox\")", false}, {"exists(\"attr\", \"Form\")", true},
      {"exists(\"attr\", \"Primary Folder Name\")", true}, {"exists(\"attr\", \"Priority\")", true},
      {"exists(\"attr\", \"Reminder Date\")", false},
  };
  for (const Case& c : cases) {
    RunResult r;
    runText(c.text, &r);
    EXPECT_EQ(r.status, 0) << c.text;
    ASSERT_EQ(r.value.type, kValBool) << c.text;
    EXPECT_EQ(r.value.payload[0] != 0, c.value) << c.text;
  }
  RunResult unknown;
  runText("exists(\"attr\", \"No Such Attribute\")", &unknown);
  EXPECT_EQ(unknown.status, kValUnknownName);
  rulReleaseCurrentMessage();
}

TEST_F(Search, WritingFields) {
  RunResult none;
  runText("write \"[Subject]\", null, \"T:\\\\EMPTY.TXT\", false;", &none, 0);
  EXPECT_EQ(none.status, kRulNoCurrentMessage);
  // The file is created before the current message is asked for, so the failed run still leaves an
  // empty file.
  EXPECT_TRUE(std::filesystem::exists(host("EMPTY.TXT")));
  EXPECT_EQ(get("EMPTY.TXT"), "");
  RuleMessageIdentity id{inbox_, ids_["mid"]};
  ASSERT_EQ(rulOpenMessageRef(&id), 0);
  // The separator is looked up at run time and used in both the field list and the expected line,
  // so the test does not depend on regional settings.
  const std::string sep(1, char(intlListSeparator()));
  RunResult two;
  runText("write \"[Subject]" + sep + "[Priority]\", null, \"T:\\\\OUT.TXT\", false;", &two, 0);
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(get("OUT.TXT"), "\"mid\"" + sep + "5\r\n");
  RunResult more;
  // A true last operand appends: the first line stays and the second follows it.
  runText("write \"[Subject]\", null, \"T:\\\\OUT.TXT\", true;", &more, 0);
  EXPECT_EQ(get("OUT.TXT"), "\"mid\"" + sep + "5\r\n\"mid\"\r\n");
  rulReleaseCurrentMessage();
}

TEST_F(Search, MessageEvents) {
  EvtSeams es;
  es.eventFilePath = [](bool copy, char* out, size_t size) {
    std::snprintf(out, size, "%s", copy ? "T:\\EVENTS.TMP" : "T:\\EVENTS.DAT");
  };
  es.showError = [](StatusCode) {};
  evtSetSeams(&es);
  ASSERT_EQ(evtInit(), 0);
  MsgId id = ids_["low"];
  FolderRef outbox;
  outbox.id = kFolderOutbox;
  EventRecord e;
  const uint16_t arrivals = 1u << 2;
  // Posting for the outbox succeeds but queues nothing, which shows as type word 0 in the next
  // read.
  EXPECT_EQ(rulPostMessageEvent(&id, outbox, true), 0);
  ASSERT_EQ(evtNext(arrivals, true, &e), 0);
  EXPECT_EQ(e.typeWord, 0);  // nothing was posted
  EXPECT_EQ(rulPostMessageEventHook(id.bytes.data(), inbox_.id), 0);
  ASSERT_EQ(evtNext(arrivals, true, &e), 0);
  EXPECT_EQ(e.typeWord & 0xFF, 2);
  EXPECT_EQ(evtGetU32(e, kEvtOffFolder), inbox_.id);
  MsgId got;
  std::memcpy(got.bytes.data(), e.data + kEvtOffMsgId, kMsgIdSize);
  EXPECT_TRUE(msgCompareIds(got, id));
  evtTerm();
  evtSetSeams(nullptr);
}

}  // namespace
