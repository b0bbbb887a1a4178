// QVD reader: the tokenizer, skipping a record, and record letters.
//
// The tokenizer reads one byte at a time and steps back one byte to push a
// byte back.  CR, LF and CR LF are one line end; a backslash before a line
// end joins the next line, inside or outside quotes.  Bytes the character
// classes call unprintable are dropped; tokens are cut at 255 characters.

#include "dir.h"
#include "intl.h"

namespace {

// Returns 0 to 255 for a byte and a negative value at the end. The wider return type keeps a 0xFF
// byte (255) apart from -1.
int16_t next(DauQvdInput* in) {
    if (in->stream) return fstrGetc(in->stream);
    if (!in->bytes || in->pos >= in->size) return -1;
    return in->bytes[in->pos++];
}

// Call this only after next() delivered a byte: at the end of memory input next() leaves pos
// alone, so a step back would deliver the last byte twice.
void back(DauQvdInput* in) {
    if (in->stream) {
        fstrUngetc(in->stream);
    } else if (in->pos > 0) {
        --in->pos;
    }
}

bool sameLetter(uint8_t c, char upper) { return c == upper || c == upper + ('a' - 'A'); }

}  // namespace

// Leading blanks are skipped, then the first significant byte decides between separator, line end,
// bare word and quoted text. A bare word leaves its delimiter unread for the next call. A quote
// cut off by a line end or the end of input returns 0 with kind kQvdTokenOpenQuote.
StatusCode dauQvdToken(DauQvdInput* input, PStrByte* token, uint8_t* kind) {
    if (!input || !token || !kind) return kDirBadArgument;
    bool inWord = false, inQuote = false, escape = false, blankStored = false;
    token[0] = 0;
    *kind = kQvdTokenOpenQuote;
    auto store = [&](uint8_t c) {
        // token[0] is the length: at length 3 the byte goes to token[4] and the length becomes 4.
        if (token[0] < kPStrMax) token[1 + token[0]++] = c;
    };
    for (;;) {
        int16_t c = next(input);
        if (c < 0) {
            // The pending text is delivered first; the next call reports the end of file.
            if (inWord || inQuote) return 0;
            *kind = kQvdTokenEndFile;
            return kDirEndOfFile;
        }
        if (c == '\r') {
            int16_t n = next(input);
            // After CR LF only the LF is stepped back over later, which still reads as one line
            // end.
            if (n != '\n' && n >= 0) back(input);
            c = '\n';
        }
        switch (c) {
        case '\n':
            if (inQuote) {
                if (escape) {
                    escape = false;
                    continue;
                }
                back(input);
                return 0;
            }
            if (inWord) {
                // A plain line end stays unread so that the next call returns it as the end of the
                // record; an escaped one is consumed, and the next token comes from the following
                // line.
                if (!escape) back(input);
                return 0;
            }
            if (escape) {
                escape = false;
                continue;
            }
            *kind = kQvdTokenEndRecord;
            return 0;
        case ',':
            if (!inWord && !inQuote) {
                *kind = kQvdTokenSeparator;
                return 0;
            }
            if (inWord) {
                back(input);
                return 0;
            }
            escape = blankStored = false;
            store(',');
            continue;
        case '\t':
        case ' ':
            if (inQuote) {
                escape = false;
                // A run in a bare word shrinks to one blank, also before a delimiter: "a  b ,"
                // gives "a b ". Quoted runs keep their length, with tabs turned into blanks.
                store(' ');
            } else if (inWord && !blankStored) {
                blankStored = true;
                escape = false;
                store(' ');
            }
            continue;
        case '\\':
            if (inQuote && escape) {
                escape = blankStored = false;
                store('\\');
            } else {
                escape = true;
                blankStored = false;
            }
            continue;
        case '"':
            if (inWord) continue;
            // An empty pair of quotes therefore yields a word of length 0.
            if (inQuote && !escape) {
                *kind = kQvdTokenWord;
                return 0;
            }
            if (inQuote) {
                escape = blankStored = false;
                store('"');
                continue;
            }
            inQuote = true;
            escape = blankStored = false;
            continue;
        default: {
            const uint8_t b = static_cast<uint8_t>(c);
            escape = blankStored = false;
            if (!intlIsPrintable(&b)) continue;
            store(b);
            if (!inQuote) {
                inWord = true;
                *kind = kQvdTokenWord;
            }
            continue;
        }
        }
    }
}

StatusCode dauQvdSkipRecord(DauQvdInput* input) {
    PStrByte token[256];
    uint8_t kind = 0;
    StatusCode r = 0;
    // Going by tokens keeps quoted commas and joined lines inside the record. If its line end was
    // already read, the following record is skipped.
    do {
        r = dauQvdToken(input, token, &kind);
    } while (r == 0 && kind != kQvdTokenEndRecord);
    return r;
}

uint8_t dauRecordKind(const PStrByte* token) {
    if (!token) return kQvdUnknown;
    if (token[0] == 2 && sameLetter(token[1], 'M')) {
        if (sameLetter(token[2], 'A')) return kQvdAddMember;
        if (sameLetter(token[2], 'D')) return kQvdRemoveMember;
        return kQvdUnknown;
    }
    if (token[0] != 1) return kQvdUnknown;
    switch (token[1]) {
    case 'A': case 'a': return kQvdAlias;
    case 'D': case 'd': return kQvdDelete;
    case 'L': case 'l': return kQvdList;
    case 'N': case 'n': return kQvdName;
    case 'R': case 'r': return kQvdRename;
    default: return kQvdUnknown;
    }
}
