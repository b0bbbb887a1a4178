// QVD: the writers' bytes, the tokenizer's tokens, record letters, and
// random fields written and read back.

#include <functional>
#include <random>

#include "dir_test_util.h"

using namespace dirtest;

namespace {

// Each test gets a drive that DosDrive sets up, and written() is the way most of them look at
// output. It hands the callback a new stream and a column count of 0, closes the stream, then
// reads the file back from the host side. The callback may preset the column to steer where a line
// breaks.
class DirQvd : public DosDrive {
protected:
    void SetUp() override {
        DosDrive::SetUp();
        ASSERT_EQ(filInit(), 0);
        ASSERT_EQ(memInit(), 0);
    }
    // Runs the writes on a fresh stream and gives the file's bytes.
    template <typename Fn>
    std::string written(Fn fn, StatusCode want = 0) {
        std::filesystem::remove(host("OUT.QVD"));
        StreamHandle s = 0;
        EXPECT_EQ(fstrOpen("T:\\OUT.QVD", "w+", nullptr, &s), 0);
        uint16_t column = 0;
        // A callback that is expected to fail still goes through the close and the read, so the
        // caller can check that a refused call has left the file empty.
        EXPECT_EQ(fn(&s, &column), want);
        // The stream buffers its output, so the close has to come before get() or the tail of the
        // text would be missing.
        EXPECT_EQ(fstrClose(&s), 0);
        return get("OUT.QVD");
    }
};

struct Token {
    uint8_t kind;
    std::string text;
    bool operator==(const Token& o) const { return kind == o.kind && text == o.text; }
};
// The cast makes the kind print as a number in failure messages; a uint8_t would print as a
// character.
std::ostream& operator<<(std::ostream& os, const Token& t) { return os << int(t.kind) << ":" << t.text; }

constexpr uint8_t W = kQvdTokenWord, S = kQvdTokenSeparator, E = kQvdTokenEndRecord, Q = kQvdTokenOpenQuote;

std::vector<Token> tokens(const std::string& bytes) {
    // The input holds a bare pointer into bytes, which therefore has to stay alive and unchanged
    // for the whole loop.
    DauQvdInput in;
    in.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
    in.size = bytes.size();
    std::vector<Token> out;
    // The bound turns a tokenizer that stops advancing into a test failure instead of a hang.
    for (int guard = 0; guard < 10000; ++guard) {
        PStrByte t[256];
        // Preset to a value that none of the expected kinds has, so a call that leaves kind unset
        // shows up in the comparison.
        uint8_t kind = 99;
        StatusCode r = dauQvdToken(&in, t, &kind);
        // Another status than end of file is recorded as a failure, and the tokens gathered so far
        // are still returned for the caller's own comparison.
        if (r) {
            EXPECT_EQ(r, kDirEndOfFile);
            EXPECT_EQ(kind, kQvdTokenEndFile);
            return out;
        }
        // The text buffer is not looked at for separators and record ends, so the expected lists
        // can give them an empty text.
        out.push_back({kind, kind == S || kind == E ? "" : str(t)});
    }
    ADD_FAILURE() << "the tokenizer does not come to the end";
    return out;
}

std::string q(const std::string& text) {
    // A length-prefixed string holds one length byte and up to 255 characters, hence 256 bytes on
    // both sides.
    PStrByte in[256], out[256];
    dirQvdQuote(pstr(in, text), out);
    return str(out);
}

}  // namespace

TEST_F(DirQvd, Quoting) {
    struct Case {
        std::string text, quoted;
    };
    // A single inner blank or tab does not call for quotes, but a run of white space does, and it
    // shrinks to one blank: "a \tb" becomes a quoted "a b". Commas, double quotes and backslashes
    // also force quotes, the last two with a backslash in front. Text that already begins and ends
    // with a quote is left alone, unless it is one lone quote, which is escaped.
    const Case cases[] = {
        {"Smith", "Smith"},
        {"Sales, North", "\"Sales, North\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"desc   with  runs", "\"desc with runs\""},
        {"\"already, \"quoted\"", "\"already, \"quoted\""},
        {"  padded  ", "padded"},
        {"one blank", "one blank"},
        {"a\tb", "a\tb"},
        {"a \tb", "\"a b\""},
        {"back\\slash", "\"back\\\\slash\""},
        // Line ends are white space: a field never carries one bare.
        {"line\nbreak", "\"line break\""},
        {"lone\rcr", "\"lone cr\""},
        {"crlf\r\nin it", "\"crlf in it\""},
        {"\t\r\n trailing white \t\r\n", "trailing white"},
        {"", ""},
        {"\"", "\"\\\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(q(c.text), c.quoted) << c.text;
        // Quoting must be stable, because the field writers put the quoted form back in the
        // caller's buffer and that buffer may be written again.
        EXPECT_EQ(q(q(c.text)), c.quoted) << "twice: " << c.text;
    }
    // A quoted form past 255 characters keeps its closing quote and never
    // ends on a lone backslash.
    std::string longText(200, 'a');
    // Each of the 55 quotes needs two characters. With the outer quotes and 200 letters, 53 places
    // are left, which hold 26 escaped quotes and one spare place: 1 + 200 + 52 + 1 = 254. Filling
    // the spare place would leave a backslash that escapes the closing quote.
    longText += std::string(55, '"');
    std::string quoted = q(longText);
    EXPECT_EQ(quoted.size(), 254u);
    EXPECT_EQ(quoted.front(), '"');
    EXPECT_EQ(quoted.substr(quoted.size() - 3), "\\\"\"");
    std::string commas(255, ',');
    // Commas need no escape, so 253 of them and the two outer quotes fill all 255 places.
    EXPECT_EQ(q(commas), "\"" + std::string(253, ',') + "\"");

    PStrByte t[256];
    // Only blanks are trimmed here, not all white space: the last blank goes, and the tab before
    // it stops the trim. The result is read through the returned pointer, not from the start of t.
    PStrByte* trimmed = dirTrimBlanks(pstr(t, "  two sides \t "));
    EXPECT_EQ(str(trimmed), "two sides \t");
}

TEST_F(DirQvd, WriterBytes) {
    auto item = [](uint8_t type, const std::string& name, const std::string& desc, const std::string& address) {
        DirectoryItem i;
        i.type = type;
        pstr(i.name, name);
        pstr(i.description, desc);
        pstr(i.address, address);
        return i;
    };
    using Fn = std::function<StatusCode(StreamHandle*, uint16_t*)>;
    struct Case {
        const char* what;
        Fn fn;
        std::string bytes;
        StatusCode status;
    };
    const std::string forty(40, 'x');
    const Case cases[] = {
        {"name", [&](StreamHandle* s, uint16_t* c) {
             DirectoryItem i = item(1, "Sales, North", "desc   x", "sales@north");
             StatusCode r = dirQvdWriteEntry(s, &i, c);
             // N is 1 column, then come the fields with their separators: 1 + 14 for the quoted
             // name, 1 + 8 for the quoted description, 1 + 11 for the address, 37 in all.
             EXPECT_EQ(*c, 37);
             return r ? r : dirQvdEndRecord(s);
         }, "N,\"Sales, North\",\"desc x\",sales@north\r\n", 0},
        {"empty list", [&](StreamHandle* s, uint16_t* c) {
             // The address of a list is not written. The entry ends after the empty description as
             // "L,Team,", and the extra separator opens an empty member list.
             DirectoryItem i = item(2, "Team", "", "ignored");
             StatusCode r = dirQvdWriteEntry(s, &i, c);
             if (!r) r = dirQvdWriteSeparator(s, c);
             return r ? r : dirQvdEndRecord(s);
         }, "L,Team,,\r\n", 0},
        {"list with members", [&](StreamHandle* s, uint16_t* c) {
             // Members are not part of the entry: the caller adds them one by one as further
             // fields of the same record.
             DirectoryItem i = item(2, "Team", "the team", "");
             StatusCode r = dirQvdWriteEntry(s, &i, c);
             PStrByte m[256];
             if (!r) r = dirQvdWriteField(s, pstr(m, "Ann Smith"), c);
             if (!r) r = dirQvdWriteField(s, pstr(m, "Bob \"B\" Adams"), c);
             return r ? r : dirQvdEndRecord(s);
         }, "L,Team,the team,Ann Smith,\"Bob \\\"B\\\" Adams\"\r\n", 0},
        {"aliases", [&](StreamHandle* s, uint16_t* c) {
             // Types 4 and 8 both come out under the letter A, so the record itself does not tell
             // them apart.
             DirectoryItem i = item(4, "Annie", "", "Ann Smith");
             StatusCode r = dirQvdWriteEntry(s, &i, c);
             if (!r) r = dirQvdEndRecord(s);
             i = item(8, "Crew", "all", "Team");
             if (!r) r = dirQvdWriteEntry(s, &i, c);
             return r ? r : dirQvdEndRecord(s);
         }, "A,Annie,,Ann Smith\r\nA,Crew,all,Team\r\n", 0},
        {"bad type", [&](StreamHandle* s, uint16_t* c) {
             // The type is refused before a byte is written, which is why the expected file is
             // empty.
             DirectoryItem i = item(16, "x", "", "");
             return dirQvdWriteEntry(s, &i, c);
         }, "", kDirBadArgument},
        {"changes", [&](StreamHandle* s, uint16_t* c) {
             PStrByte a[256], b[256];
             // A null second name is accepted for change 1 and leaves the field out altogether,
             // with no trailing separator.
             StatusCode r = dirQvdWriteChange(s, pstr(a, "Smith"), nullptr, 1, c);
             if (!r) r = dirQvdEndRecord(s);
             if (!r) r = dirQvdWriteChange(s, pstr(a, "Smith"), pstr(b, "smith@addr"), 1, c);
             if (!r) r = dirQvdEndRecord(s);
             if (!r) r = dirQvdWriteChange(s, pstr(a, "Old, Name"), pstr(b, "New"), 2, c);
             if (!r) r = dirQvdEndRecord(s);
             if (!r) r = dirQvdWriteChange(s, pstr(a, "Member"), pstr(b, "List"), 4, c);
             if (!r) {
                 // The count covers the current record alone, although four records went before it
                 // with the same counter: "MA,Member,List" is 2 + 1 + 6 + 1 + 4.
                 EXPECT_EQ(*c, 14);
             }
             if (!r) r = dirQvdEndRecord(s);
             if (!r) r = dirQvdWriteChange(s, pstr(a, "Member"), pstr(b, "List"), 8, c);
             return r ? r : dirQvdEndRecord(s);
         }, "D,Smith\r\nD,Smith,smith@addr\r\nR,\"Old, Name\",New\r\nMA,Member,List\r\nMD,Member,List\r\n", 0},
        {"bad change", [&](StreamHandle* s, uint16_t* c) {
             PStrByte a[256], b[256];
             // Change 2 needs both names, and 3 is not one of the accepted values 1, 2, 4 and 8.
             // Neither call may leave output behind.
             EXPECT_EQ(dirQvdWriteChange(s, pstr(a, "x"), nullptr, 2, c), kDirBadArgument);
             return dirQvdWriteChange(s, pstr(a, "x"), pstr(b, "y"), 3, c);
         }, "", kDirBadArgument},
        // 1 + 41 columns, then a field that would end past column 78.
        {"continuation", [&](StreamHandle* s, uint16_t* c) {
             DirectoryItem i = item(1, forty, forty, "a");
             StatusCode r = dirQvdWriteEntry(s, &i, c);
             // The separator stays on the first line, ahead of the backslash. After the break the
             // count starts again at 0 and leaves out the two indent blanks, so it is 40 for the
             // description and 2 for ",a".
             EXPECT_EQ(*c, 42);
             return r ? r : dirQvdEndRecord(s);
         }, "N," + forty + ",\\\r\n  " + forty + ",a\r\n", 0},
        {"field at the limit", [&](StreamHandle* s, uint16_t* c) {
             PStrByte f[256];
             *c = 40;
             // After this field the column is 77. The next separator makes it 78, and even an
             // empty field then goes over the limit, so the break comes after that separator.
             StatusCode r = dirQvdWriteField(s, pstr(f, std::string(36, 'y')), c);  // 41 + 36 + 1 = 78
             if (!r) r = dirQvdWriteField(s, pstr(f, ""), c);                     // 78 + 0 + 1 > 78
             return r;
         }, "," + std::string(36, 'y') + ",\\\r\n  ", 0},
        {"a field longer than the line stays whole", [&](StreamHandle* s, uint16_t* c) {
             PStrByte f[256];
             // The break is made even at column 0, as 100 characters do not fit on the fresh line
             // either. The field is not split, and the column ends at 100 without the indent.
             StatusCode r = dirQvdWriteName(s, pstr(f, std::string(100, 'z')), c);
             EXPECT_EQ(*c, 100);
             return r;
         }, "\\\r\n  " + std::string(100, 'z'), 0},
        {"names only", [&](StreamHandle* s, uint16_t* c) {
             PStrByte f[256];
             // A name is written without a leading separator, unlike a field.
             StatusCode r = dirQvdWriteName(s, pstr(f, "Sales, North"), c);
             return r ? r : dirQvdEndRecord(s);
         }, "\"Sales, North\"\r\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.fn, c.status), c.bytes) << c.what;

    // The field and change writers leave the quoted form in the caller's text.
    written([](StreamHandle* s, uint16_t* c) {
        PStrByte f[256];
        pstr(f, "a,b");
        StatusCode r = dirQvdWriteField(s, f, c);
        EXPECT_EQ(str(f), "\"a,b\"");
        return r;
    });
}

TEST_F(DirQvd, ShortWritesFail) {
    dos::TestFaults faults;
    faults.diskFull = true;
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\FULL.QVD", "w+", nullptr, &s), 0);
    // The fault is set after the open, so the open has to succeed and the failure can come only
    // from what follows it.
    dos::setTestFaults(faults);
    uint16_t column = 0;
    StatusCode r = 0;
    DirectoryItem i;
    i.type = kDirTypeName;
    pstr(i.name, std::string(100, 'n'));
    // The stream keeps 4 KB before the file sees a byte.
    for (int n = 0; n < 200 && r == 0; ++n) {
        pstr(i.address, std::string(200, 'a'));
        // A record takes over 300 bytes, so the buffer is full within fourteen rounds and the
        // fault has to show long before the 200th.
        r = dirQvdWriteEntry(&s, &i, &column);
        if (!r) r = dirQvdEndRecord(&s);
    }
    EXPECT_EQ(r, kDirQvdWriteFailed);
    // The faults are set apart from the stream, so they are taken off before the close.
    dos::setTestFaults(dos::TestFaults{});
    fstrClose(&s);
}

TEST_F(DirQvd, Tokens) {
    struct Case {
        std::string bytes;
        std::vector<Token> tokens;
    };
    // Longer than a token can hold: the first 255 characters are kept and the rest is dropped, not
    // handed out as a second word.
    const std::string x300(300, 'x');
    // An empty field gives no word, only two separators in a row or a separator before the record
    // end, while a quoted empty field does give a word with no text. A last record without a line
    // end gives no record end. After a continuation, the indent splits an unquoted word in two, as
    // with ab and cd. The literal after \x01 is split so that the letter b is not read as part of
    // the hex escape.
    const Case cases[] = {
        {"l,Team,,a,b\r\n", {{W, "l"}, {S, ""}, {W, "Team"}, {S, ""}, {S, ""}, {W, "a"}, {S, ""}, {W, "b"}, {E, ""}}},
        {"L,Team,\n", {{W, "L"}, {S, ""}, {W, "Team"}, {S, ""}, {E, ""}}},
        {"L,Team,desc,\r", {{W, "L"}, {S, ""}, {W, "Team"}, {S, ""}, {W, "desc"}, {S, ""}, {E, ""}}},
        {"L,Team,desc", {{W, "L"}, {S, ""}, {W, "Team"}, {S, ""}, {W, "desc"}}},
        {"D,Smith\n", {{W, "D"}, {S, ""}, {W, "Smith"}, {E, ""}}},
        {"D,Smith,\n", {{W, "D"}, {S, ""}, {W, "Smith"}, {S, ""}, {E, ""}}},
        {"D,Smith,addr\n", {{W, "D"}, {S, ""}, {W, "Smith"}, {S, ""}, {W, "addr"}, {E, ""}}},
        // CR, LF and CR LF end records alike.
        {"a\rb\nc\r\nd", {{W, "a"}, {E, ""}, {W, "b"}, {E, ""}, {W, "c"}, {E, ""}, {W, "d"}}},
        {"\r\r\n\n", {{E, ""}, {E, ""}, {E, ""}}},
        // A backslash before a line end joins the next line.
        {"N,\"ab\\\r\ncd\",x\n", {{W, "N"}, {S, ""}, {W, "abcd"}, {S, ""}, {W, "x"}, {E, ""}}},
        {"N,ab\\\n  cd\n", {{W, "N"}, {S, ""}, {W, "ab"}, {W, "cd"}, {E, ""}}},
        {"N,\\\r\n  cd\n", {{W, "N"}, {S, ""}, {W, "cd"}, {E, ""}}},
        {"N,\\\r  cd\r", {{W, "N"}, {S, ""}, {W, "cd"}, {E, ""}}},
        // Blanks around fields go; a run inside one is one blank, also the
        // one before the separator.
        {"N,  a \t  b  ,c", {{W, "N"}, {S, ""}, {W, "a b "}, {S, ""}, {W, "c"}}},
        {" \"  a  \" ", {{W, "  a  "}}},
        {"\"\",\"a\"\"b\"", {{W, ""}, {S, ""}, {W, "a"}, {W, "b"}}},
        {"\"a\\qb\\\\c\\\"d,e\"", {{W, "aqb\\c\"d,e"}}},
        {"a\\b", {{W, "ab"}}},
        {"ab\"cd\"", {{W, "abcd"}}},
        // An open quote ends at the line end as a token of kind 0.
        {"\"abc\nX", {{Q, "abc"}, {E, ""}, {W, "X"}}},
        {"\"abc", {{Q, "abc"}}},
        {"a\x01" "b\x7f" "c", {{W, "abc"}}},
        {x300 + "\n", {{W, x300.substr(0, 255)}, {E, ""}}},
        {"\"" + x300 + "\"", {{W, x300.substr(0, 255)}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens(c.bytes), c.tokens) << c.bytes;
}

TEST_F(DirQvd, RecordsAndComments) {
    struct Kind {
        const char* letter;
        uint8_t kind;
    };
    // Letters match in either case, but the whole token has to match: NN and MAD are unknown. So
    // is #, which leaves it to the caller to recognise comments.
    const Kind kinds[] = {{"N", kQvdName},    {"n", kQvdName},     {"L", kQvdList},         {"A", kQvdAlias},
                          {"a", kQvdAlias},   {"D", kQvdDelete},   {"R", kQvdRename},       {"r", kQvdRename},
                          {"MA", kQvdAddMember}, {"mA", kQvdAddMember}, {"Md", kQvdRemoveMember},
                          {"MX", kQvdUnknown}, {"NN", kQvdUnknown}, {"Q", kQvdUnknown},      {"", kQvdUnknown},
                          {"MAD", kQvdUnknown}, {"#", kQvdUnknown}};
    for (const Kind& k : kinds) {
        PStrByte t[256];
        EXPECT_EQ(dauRecordKind(pstr(t, k.letter)), k.kind) << k.letter;
    }
    // A comment record is skipped whole, quotes and separators included.
    const std::string text = "# a \"comment, with\" quotes, and \"an open one\nN,a,b,c\n#x\rD,Smith";
    DauQvdInput in;
    in.bytes = reinterpret_cast<const uint8_t*>(text.data());
    in.size = text.size();
    PStrByte t[256];
    uint8_t kind = 0;
    ASSERT_EQ(dauQvdToken(&in, t, &kind), 0);
    // t[0] is the length, so t[1] is the first character. A word runs on through single blanks, so
    // the token holds more than the # and is not compared whole.
    EXPECT_EQ(t[1], '#');
    EXPECT_EQ(dauQvdSkipRecord(&in), 0);
    ASSERT_EQ(dauQvdToken(&in, t, &kind), 0);
    EXPECT_EQ(dauRecordKind(t), kQvdName);
    // Skipping starts from wherever the last token ended, here right after the N, and drops the
    // remaining three fields.
    EXPECT_EQ(dauQvdSkipRecord(&in), 0);
    ASSERT_EQ(dauQvdToken(&in, t, &kind), 0);
    EXPECT_EQ(str(t), "#x");
    EXPECT_EQ(dauQvdSkipRecord(&in), 0);
    ASSERT_EQ(dauQvdToken(&in, t, &kind), 0);
    EXPECT_EQ(dauRecordKind(t), kQvdDelete);
    // The last record has no line end, so the skip runs into the end of the input and says so,
    // where the earlier ones returned 0.
    EXPECT_EQ(dauQvdSkipRecord(&in), kDirEndOfFile);
}

TEST_F(DirQvd, ReadingAFileStream) {
    put("IN.QVD", "N,\"Sales, North\",\\\r\n  desc,a\r\nL,Team,\r\n");
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("T:\\IN.QVD", "r", nullptr, &s), 0);
    DauQvdInput in;
    // The input reads from the stream instead of from memory. It keeps the address of the handle,
    // so s must stay open until the last token is read.
    in.stream = &s;
    std::vector<Token> got;
    PStrByte t[256];
    uint8_t kind = 0;
    while (dauQvdToken(&in, t, &kind) == 0) got.push_back({kind, kind == S || kind == E ? "" : str(t)});
    // The indent after the continuation does not show up in "desc", and the tokens are the same as
    // those read from memory.
    EXPECT_EQ(got, (std::vector<Token>{{W, "N"}, {S, ""}, {W, "Sales, North"}, {S, ""}, {W, "desc"}, {S, ""},
                                       {W, "a"}, {E, ""}, {W, "L"}, {S, ""}, {W, "Team"}, {S, ""}, {E, ""}}));
    fstrClose(&s);
}

namespace {
bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What a field reads back as: trimmed, each white-space run one blank.
std::string normal(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && white(s[b])) ++b;
    while (e > b && white(s[e - 1])) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) {
        if (white(s[i])) {
            // The trim has left a first character that is not white, so s[i - 1] never reaches
            // back before b. For "a \t b" the blank is added once and the two characters after it
            // are passed over.
            if (!out.empty() && out.back() == ' ' && white(s[i - 1])) continue;
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}
}  // namespace

TEST_F(DirQvd, RandomFieldsReadBackInTheirNormalForm) {
    // The fixed seed gives the same fields on each run, so a failing round can be repeated.
    std::mt19937 rng(20261227);
    // Blanks are in here five times and the special characters once each, so runs, quotes and
    // escapes turn up often.
    const std::string alphabet = "abcdefghij ,\"\\\t\r\n    xyz#";
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> fields;
        const int count = 1 + int(rng() % 4);
        for (int f = 0; f < count; ++f) {
            // One field in five is long, 200 to 254 characters, to reach the cutting of quoted
            // forms. The x that may be put in front below brings it to 255 at most, which still
            // fits a length-prefixed string.
            size_t len = rng() % 5 == 0 ? 200 + rng() % 55 : rng() % 30;
            std::string s;
            for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
            std::string n = normal(s);
            // A text that begins and ends with a double quote is taken as
            // quoted already and written as it is: not a field of this test.
            if (n.size() >= 2 && n.front() == '"' && n.back() == '"') s = "x" + s;
            fields.push_back(s);
        }
        std::vector<std::string> quoted;
        std::string bytes = written([&](StreamHandle* st, uint16_t* col) {
            *col = 1;
            // The record letter is written by hand, so the column has to be set to 1 to match it.
            uint16_t one = 0;
            StatusCode r = fstrWrite(st, "N", 1, &one);
            for (const std::string& f : fields) {
                PStrByte p[256];
                pstr(p, f);
                if (!r) r = dirQvdWriteField(st, p, col);
                // Taken after the write, when p holds the quoted form in place of the field.
                quoted.push_back(str(p));
            }
            return r ? r : dirQvdEndRecord(st);
        });
        std::vector<Token> got = tokens(bytes);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], (Token{W, "N"}));
        EXPECT_EQ(got.back(), (Token{E, ""}));
        // k walks over the tokens after the record letter: one separator for each field, then at
        // most one word.
        size_t k = 1;
        for (size_t f = 0; f < fields.size(); ++f) {
            ASSERT_LT(k, got.size());
            ASSERT_EQ(got[k].kind, S) << "round " << round << " field " << f;
            ++k;
            std::string read;
            // A field that is empty in its normal form has no word token, and read then stays
            // empty.
            if (got[k].kind == W) read = got[k++].text;
            const std::string want = normal(fields[f]);
            if (quoted[f].size() < 255) {
                EXPECT_EQ(read, want) << "round " << round << " field " << f << ": " << quoted[f];
            } else {
                // Cut to fit: a prefix, at least half of what fits.
                EXPECT_EQ(want.compare(0, read.size(), read), 0) << round;
                // At worst each character needs a backslash: of 255 places two go to the outer
                // quotes, and 253 / 2 leaves room for 126 characters.
                EXPECT_GE(read.size(), std::min<size_t>(want.size(), 126)) << round;
            }
        }
        // k now stands on the record end. A token left over would mean that a field came back in
        // pieces.
        EXPECT_EQ(k + 1, got.size()) << "round " << round << ": each field reads as one";
    }
}
