/* The backtracking matcher (see regex.h).

   State is the position, the capture slots, and per general repeat a count
   and the position its current iteration started at. Every change to that
   state pushes an undo record; a choice point is a program counter and a
   position. Failing pops records, undoing as it goes, until a choice
   point resumes. Atomic groups and look-arounds push a barrier; closing
   one drops the choice points above it and keeps the undo records, so
   later failure still restores what the group set. */
#include "regex/regex.h"

#include <cstring>
#include <new>

#include "Tal.h"

namespace talre {

// Characters below 128 are settled without a table lookup. From 128 up, only Unicode decimal
// digits count, and only when `ascii` is false.
bool is_digit(uint32_t c, bool ascii) {
    if (c < 128) return c >= '0' && c <= '9';
    return !ascii && _TalUnicode_IsDecimalDigit(c);
}

bool is_space(uint32_t c, bool ascii) {
    if (ascii) return c < 128 && Tal_ISSPACE(c);
    return c < 128 ? _Tal_ascii_whitespace[c] != 0 : _TalUnicode_IsWhitespace(c) != 0;
}

bool is_word(uint32_t c, bool ascii) {
    if (c < 128) return Tal_ISALNUM(c) || c == '_';
    if (ascii) return false;
    return _TalUnicode_IsAlpha(c) || _TalUnicode_IsDecimalDigit(c) || _TalUnicode_IsDigit(c) ||
           _TalUnicode_IsNumeric(c);
}

// Under ASCII rules a character from 128 up comes back unchanged, so case folding never makes it
// equal to another one.
uint32_t to_lower(uint32_t c, bool ascii) {
    if (c < 128) return Tal_TOLOWER(c);
    return ascii ? c : _TalUnicode_ToLowercase(c);
}

uint32_t to_upper(uint32_t c, bool ascii) {
    if (c < 128) return Tal_TOUPPER(c);
    return ascii ? c : _TalUnicode_ToUppercase(c);
}

// Scans the listed ranges, both ends included. Categories, case and negation are left to
// contains_slow.
bool CharClass::contains_raw(uint32_t c) const {
    for (auto [lo, hi] : ranges) {
        if (c >= lo && c <= hi) return true;
    }
    return false;
}

/* Case folding applies to the listed characters, not to categories. */
bool CharClass::contains_slow(uint32_t c) const {
    bool in = contains_raw(c);
    // The tested character is folded, not the ranges: with the range a-z, 'K' (75) is outside, but
    // its lower form 'k' (107) is inside.
    if (!in && icase) in = contains_raw(to_lower(c, ascii)) || contains_raw(to_upper(c, ascii));
    if (!in && cats) {
        in = ((cats & C_DIGIT) && is_digit(c, ascii)) || ((cats & C_NOT_DIGIT) && !is_digit(c, ascii)) ||
             ((cats & C_WORD) && is_word(c, ascii)) || ((cats & C_NOT_WORD) && !is_word(c, ascii)) ||
             ((cats & C_SPACE) && is_space(c, ascii)) || ((cats & C_NOT_SPACE) && !is_space(c, ascii));
    }
    // Negation comes last, so it inverts the union of ranges, folded ranges and categories as a
    // whole.
    return in != negated;
}

// Fills the bitmap that contains() reads for characters below 256, so it must run once ranges,
// categories and flags are final. It only sets bits and clears none. 'a' (97) lands in word 1, bit
// 33.
void CharClass::finish() {
    for (uint32_t c = 0; c < 256; c++) {
        if (contains_slow(c)) low[c >> 6] |= uint64_t(1) << (c & 63);
    }
}

namespace {

// F_SLOT and F_REP are undo records; the other kinds are choice points or barriers. cut() keeps
// just those two, and both OP_NEG_END and the fail loop restore them, so a new undo kind has to be
// handled in all three places.
enum FrameKind : uint32_t {
    F_CHOICE,     /* a: pc, b: pos */
    F_SLOT,       /* a: slot, b: old value, c: old lastindex */
    F_REP,        /* a: repeat, b: old count, c: old mark */
    // Here and in F_ONE_LAZY, `a` holds the pc of the OP_REP_ONE instruction; the repeat's index
    // is read from that instruction. F_LAZY_REP holds the index itself.
    F_ONE_GREEDY, /* a: repeat, b: least position, c: position */
    F_ONE_LAZY,   /* a: repeat, b: count so far, c: position */
    F_LAZY_REP,   /* a: repeat, b: position */
    F_BARRIER,    /* a: LookKind or ~0 for atomic, b: position, c: pc after */
};

struct Frame {
    uint32_t kind;
    uint32_t a;
    ptrdiff_t b;
    ptrdiff_t c;
};

// Lies outside the LookKind values 0 to 3, so one field tells an atomic group from every
// look-around.
constexpr uint32_t kAtomicBarrier = ~0u;
/* The frame stack of the last match on this thread, kept for the next
   one so that its memory is not grown again for every match. A match
   taken while another runs (from a signal handler) finds it empty and
   uses its own. */
thread_local std::vector<Frame> spare_stack;
// A stack that grew beyond 65536 frames is freed with its matcher instead of staying with the
// thread.
constexpr size_t kSpareFrames = 1 << 16;

// Holds the state for one subject and is reused for each start position of a search. It refers to
// the program and the subject without copying them, so both must outlive it.
template <class C> class Matcher {
public:
    Matcher(const Program &prog, const C *s, ptrdiff_t end) : p_(prog), s_(s), end_(end) {
        slots_.assign(2 * (size_t(prog.groups) + 1), -1);
        counts_.assign(prog.repeats.size(), 0);
        marks_.assign(prog.repeats.size(), -1);
        // The borrowed stack may still contain frames from an earlier match; try_at clears it
        // before use.
        stack_.swap(spare_stack);
    }
    ~Matcher() {
        // A nested match may have left its own stack in the spare meanwhile, so the larger of the
        // two is kept.
        if (stack_.capacity() <= kSpareFrames && spare_stack.capacity() < stack_.capacity())
            stack_.swap(spare_stack);
    }
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;

    /* 1 matched, 0 not, -1 error. */
    int try_at(ptrdiff_t at, bool full, ptrdiff_t no_empty_at);

    const std::vector<ptrdiff_t> &slots() const { return slots_; }
    ptrdiff_t lastindex() const { return lastindex_; }

    // Tests one character for both the single-character instructions and the items of OP_REP_ONE.
    // It does no bounds check: the caller must know that the position is below end_.
    bool item(const Inst &in, uint32_t c) const {
        switch (in.op) {
        case OP_CHAR:
            return c == in.a;
        case OP_CHAR_I:
            return c == in.c || c == in.a || c == in.b || fold_equal(c, in.c);
        case OP_ANY:
            return c != '\n';
        case OP_ANY_ALL:
            return true;
        case OP_CLASS:
            return p_.classes[in.a].contains(c);
        default:
            return false;
        }
    }

private:
    const Program &p_;
    const C *s_;
    ptrdiff_t end_;
    std::vector<ptrdiff_t> slots_;
    std::vector<ptrdiff_t> counts_;
    // Where the current iteration of each repeat began, or -1 before the first. A mark equal to
    // the present position means the iteration consumed nothing.
    std::vector<ptrdiff_t> marks_;
    ptrdiff_t lastindex_ = -1;
    std::vector<Frame> stack_;
    // Not reset between attempts, so a search made of many short attempts still polls for signals.
    unsigned long steps_ = 0;

    bool ascii() const { return !(p_.flags & kUnicode); }
    // Both directions are compared because one may miss a pair: the two small sigmas U+03C2 and
    // U+03C3 have different lower forms but share the capital U+03A3.
    bool fold_equal(uint32_t a, uint32_t b) const {
        bool asc = ascii();
        return to_lower(a, asc) == to_lower(b, asc) || to_upper(a, asc) == to_upper(b, asc);
    }
    // Positions outside the subject count as non-word, so a word touching either edge has a
    // boundary there.
    bool word_at(ptrdiff_t i, bool asc) const { return i >= 0 && i < end_ && is_word(s_[i], asc); }
    bool check(const Inst &in, ptrdiff_t pos) const {
        switch (in.a) {
        case A_BOL:
        case A_BEGIN:
            // This is the start of the subject, not of the search: a search from position 3 does
            // not satisfy ^ at 3.
            return pos == 0;
        case A_BOL_LINE:
            return pos == 0 || s_[pos - 1] == '\n';
        case A_EOL:
            // For "ab\n" with end_ 3, positions 2 and 3 both pass. The end is tested first because
            // s_[end_] must not be read.
            return pos == end_ || (pos == end_ - 1 && s_[pos] == '\n');
        case A_EOL_LINE:
            return pos == end_ || s_[pos] == '\n';
        case A_END:
            return pos == end_;
        case A_WORD:
            // On an empty subject neither \b nor \B holds, because both require end_ > 0.
            return end_ > 0 && word_at(pos - 1, in.ascii) != word_at(pos, in.ascii);
        case A_NOT_WORD:
            return end_ > 0 && word_at(pos - 1, in.ascii) == word_at(pos, in.ascii);
        default:
            return false;
        }
    }
    bool push(Frame f) {
        // A false return leads callers to the overflow exit, which raises MemoryError. Failure to
        // grow the vector throws instead and is caught in run().
        if (stack_.size() >= kMaxStack) return false;
        stack_.push_back(f);
        return true;
    }
    bool set_slot(uint32_t slot, ptrdiff_t value) {
        /* With nothing to go back to, failing ends the attempt, which
           resets the state: no undo record is needed. */
        if (!stack_.empty() && !push(Frame{F_SLOT, slot, slots_[slot], lastindex_})) return false;
        slots_[slot] = value;
        // Odd slots close a group: slot 5 sets lastindex_ to 2. Slot 1 belongs to the whole match
        // and is excluded.
        if ((slot & 1) && slot > 1) lastindex_ = slot / 2;
        return true;
    }
    // Must be called before the count or mark changes, since it records the values to return to.
    bool save_rep(uint32_t k) { return stack_.empty() || push(Frame{F_REP, k, counts_[k], marks_[k]}); }
    /* Drops the choice points above the newest barrier and the barrier,
       keeping undo records; the barrier's frame is returned. */
    Frame cut() {
        // A barrier must be on the stack, or the index below it would wrap. The newest one belongs
        // to the group being closed, as inner groups have already removed theirs.
        size_t top = stack_.size();
        size_t b = top;
        while (b > 0 && stack_[b - 1].kind != F_BARRIER) b--;
        Frame barrier = stack_[b - 1];
        size_t out = b - 1;
        // Compacts in place: barrier, choice, slot, greedy, rep becomes slot, rep. The first kept
        // record overwrites the barrier, which is why it was copied out beforehand.
        for (size_t k = b; k < top; k++) {
            uint32_t kind = stack_[k].kind;
            if (kind == F_SLOT || kind == F_REP) stack_[out++] = stack_[k];
        }
        stack_.resize(out);
        return barrier;
    }
    bool backref_matches(uint32_t g, bool icase, ptrdiff_t &pos) const {
        ptrdiff_t from = slots_[2 * g], to = slots_[2 * g + 1];
        // A group that has not taken part fails the reference, while one that matched empty text
        // succeeds without moving. `pos` changes only on success.
        if (from < 0 || to < 0) return false;
        ptrdiff_t len = to - from;
        if (len > end_ - pos) return false;
        for (ptrdiff_t k = 0; k < len; k++) {
            uint32_t a = s_[from + k], b = s_[pos + k];
            if (a != b && !(icase && fold_equal(a, b))) return false;
        }
        pos += len;
        return true;
    }
};

// Interprets the program from pc 0. A case that succeeds sets pc and continues; one that does not
// jumps to `fail`, which pops frames until one supplies a new pc and position.
template <class C> int Matcher<C>::try_at(ptrdiff_t at, bool full, ptrdiff_t no_empty_at) {
    // The reset is needed because changes made while the stack was empty left no undo record.
    // Counts and marks are set by OP_REP_INIT instead.
    std::fill(slots_.begin(), slots_.end(), -1);
    lastindex_ = -1;
    stack_.clear();
    const Inst *code = p_.code.data();
    uint32_t pc = 0;
    ptrdiff_t pos = at;
    for (;;) {
        // Polls once every 1048576 instructions; resumed choices pass here too, so long
        // backtracking stays interruptible.
        if ((++steps_ & 0xfffff) == 0 && TalErr_CheckSignals() < 0) return -1;
        const Inst &in = code[pc];
        switch (in.op) {
        case OP_CHAR:
        case OP_CHAR_I:
        case OP_ANY:
        case OP_ANY_ALL:
        case OP_CLASS:
            if (pos < end_ && item(in, s_[pos])) {
                pos++;
                pc++;
                continue;
            }
            goto fail;
        case OP_SPLIT:
            // The second branch is stored with the current position and runs only if everything
            // after the first one fails.
            if (!push(Frame{F_CHOICE, in.b, pos, 0})) goto overflow;
            pc = in.a;
            continue;
        case OP_JMP:
            pc = in.a;
            continue;
        case OP_SAVE:
            if (!set_slot(in.a, pos)) goto overflow;
            pc++;
            continue;
        case OP_ASSERT:
            if (!check(in, pos)) goto fail;
            pc++;
            continue;
        case OP_BACKREF:
            if (!backref_matches(in.a, in.b != 0, pos)) goto fail;
            pc++;
            continue;
        case OP_REP_INIT:
            // A repeat nested in another is entered again on each outer iteration; going back to
            // an earlier one needs the old count and mark.
            if (!save_rep(in.a)) goto overflow;
            counts_[in.a] = 0;
            marks_[in.a] = -1;
            pc++;
            continue;
        case OP_REP_LOOP: {
            const Repeat &rep = p_.repeats[in.a];
            ptrdiff_t n = counts_[in.a];
            // Without this, an unbounded repeat whose body matches empty text would loop forever
            // in place. Iterations below the minimum are still run even if empty.
            if (n > 0 && marks_[in.a] == pos && n >= ptrdiff_t(rep.min)) {
                pc = rep.exit; /* an empty iteration ends the loop */
                continue;
            }
            // Required iterations push no choice point, since leaving early is not an option.
            if (n < ptrdiff_t(rep.min)) {
                if (!save_rep(in.a)) goto overflow;
                marks_[in.a] = pos;
                pc = rep.body;
                continue;
            }
            if (rep.max != kMaxRepeat && n >= ptrdiff_t(rep.max)) {
                pc = rep.exit;
                continue;
            }
            if (rep.greedy) {
                // The choice goes below the undo record, so failing restores the count and mark
                // before the exit is tried.
                if (!push(Frame{F_CHOICE, rep.exit, pos, 0}) || !save_rep(in.a)) goto overflow;
                marks_[in.a] = pos;
                pc = rep.body;
            } else {
                // The lazy form leaves first; the frame lets a later failure come back and run one
                // more iteration.
                if (!push(Frame{F_LAZY_REP, in.a, pos, 0})) goto overflow;
                pc = rep.exit;
            }
            continue;
        }
        case OP_REP_INC:
            if (!save_rep(in.a)) goto overflow;
            // Counted after the body has matched, so the count is of completed iterations when
            // OP_REP_LOOP decides again.
            counts_[in.a]++;
            pc = in.b;
            continue;
        case OP_REP_ONE: {
            const Repeat &rep = p_.repeats[in.a];
            ptrdiff_t room = end_ - pos;
            // Capping by the characters left keeps the item loops inside the subject. With 5 left,
            // {2,10} gives 5, and {6,} fails at once.
            ptrdiff_t most = rep.max == kMaxRepeat || ptrdiff_t(rep.max) > room ? room : ptrdiff_t(rep.max);
            if (ptrdiff_t(rep.min) > most) goto fail;
            if (rep.greedy || rep.possessive) {
                ptrdiff_t n = 0;
                if (rep.item.op == OP_ANY_ALL) {
                    n = most;
                } else {
                    while (n < most && item(rep.item, s_[pos + n])) n++;
                }
                if (n < ptrdiff_t(rep.min)) goto fail;
                ptrdiff_t least = pos + ptrdiff_t(rep.min);
                pos += n;
                // One frame stands for every shorter length. For a+ on "aaab" it holds least 1 and
                // position 3. A possessive repeat, or one already at its minimum, pushes none.
                if (!rep.possessive && pos > least && !push(Frame{F_ONE_GREEDY, pc, least, pos})) goto overflow;
                pc++;
                continue;
            }
            // Takes just the minimum; the frame pushed below adds one character per later failure.
            ptrdiff_t n = 0;
            while (n < ptrdiff_t(rep.min) && item(rep.item, s_[pos + n])) n++;
            if (n < ptrdiff_t(rep.min)) goto fail;
            pos += n;
            if (n < most && !push(Frame{F_ONE_LAZY, pc, n, pos})) goto overflow;
            pc++;
            continue;
        }
        case OP_ATOMIC:
            if (!push(Frame{F_BARRIER, kAtomicBarrier, pos, 0})) goto overflow;
            pc++;
            continue;
        case OP_LOOK: {
            bool behind = in.a == L_BEHIND || in.a == L_NOT_BEHIND;
            // Too few characters precede this position for the body to fit, so a negative
            // look-behind holds at once and a positive one fails.
            if (behind && pos < ptrdiff_t(in.b)) {
                if (in.a == L_NOT_BEHIND) {
                    pc = in.c;
                    continue;
                }
                goto fail;
            }
            // The position is saved before stepping back, so a look-around consumes nothing
            // however its body moves.
            if (!push(Frame{F_BARRIER, in.a, pos, in.c})) goto overflow;
            if (behind) pos -= in.b;
            pc++;
            continue;
        }
        case OP_CUT: {
            Frame barrier = cut();
            // An atomic group keeps the position its body reached; a look-around returns to where
            // it began.
            if (barrier.a != kAtomicBarrier) pos = barrier.b;
            pc++;
            continue;
        }
        case OP_NEG_END:
            /* Undo everything the body did, then fail past the barrier. */
            while (!stack_.empty()) {
                Frame f = stack_.back();
                stack_.pop_back();
                // Choice points met on the way are discarded. The barrier is removed here too, so
                // the failure that follows cannot take it for a body that did not match.
                if (f.kind == F_BARRIER) break;
                if (f.kind == F_SLOT) {
                    slots_[f.a] = f.b;
                    lastindex_ = f.c;
                } else if (f.kind == F_REP) {
                    counts_[f.a] = f.b;
                    marks_[f.a] = f.c;
                }
            }
            goto fail;
        case OP_COND:
            pc = slots_[2 * in.a + 1] >= 0 && slots_[2 * in.a] >= 0 ? pc + 1 : in.b;
            continue;
        case OP_MATCH:
            // Failing here backtracks rather than ending the attempt: for a|ab on "ab", the first
            // branch stops at 1 and the second then reaches 2.
            if (full && pos != end_) goto fail;
            // Likewise, a refused empty match still lets a longer one from the same start be
            // found.
            if (pos == at && at == no_empty_at) goto fail;
            slots_[0] = at;
            slots_[1] = pos;
            return 1;
        case OP_FAIL:
            goto fail;
        }
    fail:
        for (;;) {
            if (stack_.empty()) return 0;
            Frame f = stack_.back();
            stack_.pop_back();
            switch (f.kind) {
            case F_SLOT:
                slots_[f.a] = f.b;
                lastindex_ = f.c;
                continue;
            case F_REP:
                counts_[f.a] = f.b;
                marks_[f.a] = f.c;
                continue;
            case F_CHOICE:
                pc = f.a;
                pos = f.b;
                break;
            case F_ONE_GREEDY: {
                // The frame's position has already been tried, so at least one character is given
                // back.
                pos = f.c - 1;
                /* Give back to where the next literal could follow. */
                const Inst &next = code[f.a + 1];
                // Skips positions where the following literal cannot match: .*b on "xbyyy" drops
                // from 4 straight to 1. The least position is not tested here, as the next
                // instruction does that itself.
                if (next.op == OP_CHAR) {
                    while (pos > f.b && (pos >= end_ || s_[pos] != next.a)) pos--;
                }
                // A frame was just popped, so pushing directly cannot exceed the limit.
                if (pos > f.b) stack_.push_back(Frame{F_ONE_GREEDY, f.a, f.b, pos});
                pc = f.a + 1;
                break;
            }
            case F_ONE_LAZY: {
                const Repeat &rep = p_.repeats[code[f.a].a];
                ptrdiff_t p = f.c;
                // If the next character does not fit, the repeat has no longer form, and failing
                // goes on to older frames.
                if (p >= end_ || !item(rep.item, s_[p])) continue;
                pos = p + 1;
                ptrdiff_t n = f.b + 1;
                // For {1,3}? the count goes from 1 to 2 with a new frame, then to 3 without one.
                if ((rep.max == kMaxRepeat || n < ptrdiff_t(rep.max)) && pos < end_) {
                    stack_.push_back(Frame{F_ONE_LAZY, f.a, n, pos});
                }
                pc = f.a + 1;
                break;
            }
            case F_LAZY_REP:
                if (!save_rep(f.a)) goto overflow;
                pos = f.b;
                marks_[f.a] = pos;
                pc = p_.repeats[f.a].body;
                break;
            case F_BARRIER:
                // Reaching a barrier means the body has no choices left, and its changes are
                // already undone. That makes a negative look-around hold, so matching resumes
                // after it; other groups fail and popping goes on.
                if (f.a == L_NOT_AHEAD || f.a == L_NOT_BEHIND) {
                    pos = f.b;
                    pc = uint32_t(f.c);
                    break;
                }
                continue;
            }
            // Leaves the popping loop once a case has set pc and pos; the main loop then resumes
            // there.
            break;
        }
    }
overflow:
    TalErr_SetString(TalExc_MemoryError, "regular expression backtracking stack exhausted");
    return -1;
}

/* The next position from `at` where a match may start, or -1. */
template <class C> ptrdiff_t next_start(const Program &prog, const C *s, ptrdiff_t end, ptrdiff_t at) {
    const Inst &first = prog.first;
    if (prog.has_first && first.op == OP_CHAR) {
        // A character wider than the subject's storage cannot occur in it; for one-byte subjects
        // the limit is 255. This also keeps the narrowing below exact.
        if (first.a > uint32_t(C(~C(0)))) return -1;
        C ch = C(first.a);
        size_t lit = prog.literal.size();
        for (;;) {
            if (end - at < ptrdiff_t(lit)) return -1;
            const C *hit;
            if constexpr (sizeof(C) == 1) {
                hit = static_cast<const C *>(memchr(s + at, ch, size_t(end - at)));
            } else {
                hit = nullptr;
                for (const C *q = s + at, *e = s + end; q < e; q++) {
                    if (*q == ch) {
                        hit = q;
                        break;
                    }
                }
            }
            if (hit == nullptr) return -1;
            at = hit - s;
            if (end - at < ptrdiff_t(lit)) return -1;
            bool whole = true;
            // Starts at 1 because the scan has already found the first character.
            for (size_t k = 1; k < lit && whole; k++) whole = s[at + ptrdiff_t(k)] == prog.literal[k];
            if (whole) return at;
            // Moves by one, not by the literal's length, so overlapping starts are seen: "aab" in
            // "aaab" fails at 0 and is found at 1.
            at++;
        }
    }
    // With no filter `at` is returned even when it equals `end`, which lets an empty match be
    // tried there.
    if (!prog.has_set) return at;
    for (; at < end; at++) {
        uint32_t c = s[at];
        if (c < 256 ? (prog.set_low[c >> 6] >> (c & 63)) & 1 : prog.set_high) return at;
    }
    return -1;
}

// Picks the cheapest route for one storage width: a plain text scan, a single attempt, or a loop
// over candidate starts. `result` is written only on a match.
template <class C>
int run_width(const Program &prog, const C *s, ptrdiff_t end, ptrdiff_t pos, Mode mode, ptrdiff_t no_empty_at,
              MatchResult &result) {
    if (mode == Mode::Search && prog.plain_literal) {
        /* Finding the text is the whole match. */
        ptrdiff_t at = pos <= end ? next_start(prog, s, end, pos) : -1;
        if (at < 0) return 0;
        result.slots.assign({at, at + ptrdiff_t(prog.literal.size())});
        result.lastindex = -1;
        return 1;
    }
    Matcher<C> m(prog, s, end);
    int r = 0;
    if (mode != Mode::Search) {
        r = m.try_at(pos, mode == Mode::Full, no_empty_at);
    } else {
        // `end` itself is included, since an empty match may lie there.
        for (ptrdiff_t at = pos; at <= end; at++) {
            if (prog.anchored && at > 0) break;
            at = next_start(prog, s, end, at);
            if (at < 0) break;
            r = m.try_at(at, false, no_empty_at);
            // Stops on an error as well as on a match.
            if (r != 0) break;
        }
    }
    if (r == 1) {
        result.slots = m.slots();
        result.lastindex = m.lastindex();
    }
    return r;
}

}  // namespace

// Chooses the instantiation by width, treating anything but 1 or 2 as 4 bytes. Allocation failure
// inside becomes a MemoryError, so std::bad_alloc does not reach the caller.
int run(const Program &prog, const void *s, int width, ptrdiff_t end, ptrdiff_t pos, Mode mode,
        ptrdiff_t no_empty_at, MatchResult &result) {
    try {
        switch (width) {
        case 1:
            return run_width(prog, static_cast<const uint8_t *>(s), end, pos, mode, no_empty_at, result);
        case 2:
            return run_width(prog, static_cast<const uint16_t *>(s), end, pos, mode, no_empty_at, result);
        default:
            return run_width(prog, static_cast<const uint32_t *>(s), end, pos, mode, no_empty_at, result);
        }
    } catch (const std::bad_alloc &) {
        TalErr_NoMemory();
        return -1;
    }
}

}  // namespace talre
