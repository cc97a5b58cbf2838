// Stage 4: if, if-else, do-while and endless loops rebuilt where the blocks
// allow it, and gotos to labels where they do not.
#include "engine/code/decompiler/lifter.h"

#include "engine/code/cfg.h"
#include "engine/core/mapping.h"

#include <algorithm>

namespace zefra::decompile {

// Turns ranges of a function's blocks into lines of C-like text, nesting statements where control
// enters a region only at its top and falling back to labelled jumps elsewhere. EmitRange walks
// m_blocks by index and calls itself for loop bodies and branch arms. The Context it passes down
// says which loop encloses the range and where control goes after the range ends, so a jump to
// that place needs no text. Lines collect in m_lines and the addresses that need labels in
// m_gotoTargets, while m_indent and m_ea are shared state that is set before a line is built or
// emitted.
bool FunctionLifter::SingleEntry(std::size_t first, std::size_t last) const
{
    // Block first is exempt, since entering at the top is allowed. For first 3 and last 5, a
    // predecessor 7 of block 4 fails the test, while a predecessor 7 of block 3 does not.
    for (std::size_t k = first + 1; k <= last && k < m_blocks.size(); ++k)
        for (std::size_t p : m_blocks[k].preds)
            if (p < first || p > last)
                return false;
    return true;
}

// Writes one jump in its shortest correct form. The prefix, such as "if (cond) ", goes ahead of it
// on the same line, and ctx must be the context of the place where the line stands, because break
// and continue bind to the innermost loop.
void FunctionLifter::EmitJump(Address target, int indent, const Context& ctx, const Tokens& prefix)
{
    Tokens t = prefix;
    // A loop's exit is kNoAddress when break would land in the wrong place, so that value must
    // never match a target.
    if (ctx.loop && target == ctx.loop->exit && target != kNoAddress) {
        t.push_back(Tok(Kind::KEYWORD, L"break"));
    } else if (ctx.loop && ctx.loop->endless && target == ctx.loop->header) {
        // Only endless loops qualify: in a do-while, continue would go to the condition at the
        // bottom, not to the header, so that jump stays a goto.
        t.push_back(Tok(Kind::KEYWORD, L"continue"));
    } else {
        t.push_back(Tok(Kind::KEYWORD, L"goto"));
        t.push_back(Tok(Kind::SEPARATOR, L" "));
        t.push_back(Tok(Kind::LABEL, L"label_" + Suffix(EaToVa(target)), EaToVa(target)));
        m_gotoTargets.insert(target);
    }
    t.push_back(Tok(Kind::SEPARATOR, L";"));
    m_indent = indent;
    Emit(std::move(t));
}

void FunctionLifter::EmitBlockStatements(std::size_t i, int indent)
{
    m_indent = indent;
    m_pendingBlock = m_blocks[i].start;
    LiftBlock(m_blocks[i]);
    if (m_pendingBlock != kNoAddress) {
        // A block without statements still needs a line for its label.
        m_ea = m_blocks[i].insns.front();
        m_pendingBlock = m_blocks[i].start;
        m_lines.push_back({indent, {}, m_blocks[i].start});
        m_pendingBlock = kNoAddress;
    }
}

// Emits blocks lo up to but not including hi. Control leaving the last block is taken to reach
// ctx.join, so the caller must close the range with text that really leads there.
void FunctionLifter::EmitRange(std::size_t lo, std::size_t hi, int indent, const Context& ctx, int depth)
{
    // Past either limit the blocks come out flat with gotos. Both recursive paths require this
    // flag, so it also bounds the recursion, and the block limit keeps the backward scan for loop
    // tails affordable.
    const bool structure = depth < 48 && m_blocks.size() <= 2000;
    auto open = [&](const std::wstring& keyword, const Expr* cond, int at) {
        Tokens t;
        t.push_back(Tok(Kind::KEYWORD, keyword));
        if (cond) {
            t.push_back(Tok(Kind::SEPARATOR, L" "));
            t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
            t.insert(t.end(), cond->t.begin(), cond->t.end());
            t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
        }
        t.push_back(Tok(Kind::SEPARATOR, L" "));
        t.push_back(Tok(Kind::BRACKET_OPEN, L"{"));
        m_indent = at;
        Emit(std::move(t));
    };
    auto close = [&](int at, Tokens tail = {}) {
        Tokens t;
        t.push_back(DecompiledToken{Kind::BRACKET_CLOSE, L"}", 0, kNoAddress});
        t.insert(t.end(), tail.begin(), tail.end());
        m_indent = at;
        Emit(std::move(t));
    };
    // Where control goes when block i's range position ends.
    auto continuation = [&](std::size_t i) -> Address {
        // A jump to this address can be dropped, because the text already runs on to it.
        return i + 1 < hi ? m_blocks[i + 1].start : ctx.join;
    };

    // The step is left out of the loop header because a structured region advances i past all the
    // blocks it has written.
    for (std::size_t i = lo; i < hi;) {
        const Block& b = m_blocks[i];

        // A loop headed by this block: the last block in range jumping back.
        if (structure && i != ctx.loopHeaderDone) {
            std::size_t tail = SIZE_MAX;
            // Scans from hi - 1 down to i, including i itself for a block that loops on itself.
            // Taking the last match keeps earlier jumps back to the header inside the body.
            for (std::size_t k = hi; k-- > i;) {
                const Block& c = m_blocks[k];
                if ((c.term == Term::JUMP || c.term == Term::COND) && c.target == b.start) {
                    tail = k;
                    break;
                }
            }
            if (tail != SIZE_MAX && SingleEntry(i, tail)) {
                const Block& t = m_blocks[tail];
                Loop loop;
                loop.header = b.start;
                loop.endless = t.term == Term::JUMP;
                loop.exit = t.term == Term::COND ? t.fall : (tail + 1 < m_blocks.size() ? m_blocks[tail + 1].start : kNoAddress);
                // In a do-while, break lands on whatever text follows the loop, so the exit is
                // kept only if the fall-through is the next block in range or, at the range's end,
                // ctx.join.
                if (!loop.endless && !(tail + 1 < hi ? m_blocks[tail + 1].start == t.fall : t.fall == ctx.join))
                    loop.exit = kNoAddress; // the fall-through goes elsewhere: written as a goto below
                Context inner;
                inner.loop = &loop;
                // The end of the body leads back round the loop, so no forward jump may be dropped
                // there as a fall-through.
                inner.join = kNoAddress;
                // The tail's own branch is expressed by the closing brace or the while condition,
                // so it must not be written as a jump too.
                inner.suppressTerm = tail;
                inner.loopHeaderDone = i;
                m_ea = b.insns.front();
                open(loop.endless ? L"while" : L"do", nullptr, indent);
                if (loop.endless) {
                    // "while (true) {": the keyword and its condition.
                    Tokens& line = m_lines.back().tokens;
                    // Inserting after the first token turns "while {" into "while (true) {". This
                    // relies on the opening line being the newest entry in m_lines.
                    line.insert(line.begin() + 1, {Tok(Kind::SEPARATOR, L" "), Tok(Kind::BRACKET_OPEN, L"("),
                                                   Tok(Kind::KEYWORD, L"true"), Tok(Kind::BRACKET_CLOSE, L")")});
                }
                // The header's label line belongs before the loop.
                m_lines.back().blockStart = b.start;
                const std::size_t openLine = m_lines.size() - 1;
                EmitRange(i, tail + 1, indent + 1, inner, depth + 1);
                // The header's first line took the block start: give it to
                // the loop's opening line instead.
                for (std::size_t k = openLine + 1; k < m_lines.size(); ++k)
                    if (m_lines[k].blockStart == b.start)
                        m_lines[k].blockStart = kNoAddress;
                if (loop.endless) {
                    close(indent);
                } else {
                    // The tail branches back when its condition holds, so the condition is used as
                    // it is, not negated.
                    const Expr cond = BranchCondition(t, false);
                    Tokens tail2;
                    tail2.push_back(Tok(Kind::SEPARATOR, L" "));
                    tail2.push_back(Tok(Kind::KEYWORD, L"while"));
                    tail2.push_back(Tok(Kind::SEPARATOR, L" "));
                    tail2.push_back(Tok(Kind::BRACKET_OPEN, L"("));
                    tail2.insert(tail2.end(), cond.t.begin(), cond.t.end());
                    tail2.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
                    tail2.push_back(Tok(Kind::SEPARATOR, L";"));
                    close(indent, tail2);
                    // This line stands after the loop, so it takes the outer ctx: a fall-through
                    // to the enclosing loop's exit becomes a break of that loop.
                    if (loop.exit == kNoAddress && t.fall != continuation(tail))
                        EmitJump(t.fall, indent, ctx, {});
                }
                i = tail + 1;
                continue;
            }
        }

        EmitBlockStatements(i, indent);
        m_ea = b.insns.back();
        if (i == ctx.suppressTerm) {
            ++i;
            continue;
        }
        switch (b.term) {
        case Term::RET: {
            Tokens t{Tok(Kind::KEYWORD, L"return")};
            const ZydisRegister ret = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
            // Without a known function the return type is unknown too, and the register is printed
            // as a value.
            const bool isVoid = m_function && m_function->GetPrototype().GetReturnType().name == L"void";
            if (!isVoid) {
                UseRegister(ret);
                t.push_back(Tok(Kind::SEPARATOR, L" "));
                t.push_back(Tok(Kind::VARIABLE, RegName(ret)));
            }
            t.push_back(Tok(Kind::SEPARATOR, L";"));
            m_indent = indent;
            Emit(std::move(t));
            break;
        }
        case Term::TAILCALL: {
            Decoded d;
            if (Decode(b.insns.back(), d)) {
                Expr callee = CallTarget(d);
                Tokens t{Tok(Kind::KEYWORD, L"return"), Tok(Kind::SEPARATOR, L" ")};
                // The argument registers set before the jump are the
                // callee's, as for a call.
                const Expr call =
                    Call(callee, m_convention == Convention::STACK ? std::vector<Expr>{} : RegisterArguments(d, callee));
                t.insert(t.end(), call.t.begin(), call.t.end());
                t.push_back(Tok(Kind::SEPARATOR, L";"));
                t.push_back(Tok(Kind::COMMENT, L"  /* tail call */"));
                m_indent = indent;
                Emit(std::move(t));
            }
            break;
        }
        case Term::INDIRECT: {
            Decoded d;
            if (Decode(b.insns.back(), d)) {
                Tokens t{Tok(Kind::KEYWORD, L"goto"), Tok(Kind::SEPARATOR, L" ")};
                const Expr target = Unary(L"*", Read(d, 0));
                t.insert(t.end(), target.t.begin(), target.t.end());
                t.push_back(Tok(Kind::SEPARATOR, L";"));
                // The possible targets appear only inside a comment, but they are recorded as goto
                // targets as well so that their labels exist.
                if (!b.tableTargets.empty()) {
                    t.push_back(Tok(Kind::COMMENT, L"  /* one of "));
                    for (std::size_t k = 0; k < b.tableTargets.size(); ++k) {
                        if (k)
                            t.push_back(Tok(Kind::COMMENT, L", "));
                        const std::uint64_t va = EaToVa(b.tableTargets[k]);
                        t.push_back(Tok(Kind::LABEL, L"label_" + Suffix(va), va));
                        m_gotoTargets.insert(b.tableTargets[k]);
                    }
                    t.push_back(Tok(Kind::COMMENT, L" */"));
                }
                m_indent = indent;
                Emit(std::move(t));
            }
            break;
        }
        case Term::STOP:
            break;
        case Term::JUMP:
            // With i = 4, a jump to the start of block 5 writes nothing if 5 is in range. If 4 is
            // the last block, the same holds for a jump to ctx.join.
            if (b.target != continuation(i))
                EmitJump(b.target, indent, ctx, {});
            break;
        case Term::FALL:
            if (b.fall != continuation(i))
                EmitJump(b.fall, indent, ctx, {});
            break;
        case Term::COND: {
            const std::size_t t = IndexOf(b.target);
            const bool fallsOn = b.fall == continuation(i);
            // if (!cond) { blocks i+1 .. t-1 }
            const bool targetIsEnd = t == hi ? b.target == ctx.join : false;
            // The skipped blocks must be non-empty, follow directly and have no entry from
            // outside. With i = 2 and a target at block 5, blocks 3 and 4 become the body under
            // the negated condition. Inside a loop, a branch to the range's end stays a
            // conditional jump, which EmitJump can write as a break.
            if (structure && fallsOn && t != SIZE_MAX && t > i + 1 && (t < hi || targetIsEnd) &&
                SingleEntry(i, t - 1) && !(ctx.loop && t == hi)) {
                const Block& last = m_blocks[t - 1];
                // An else part: the then part ends by jumping over it.
                std::size_t e = SIZE_MAX;
                if (last.term == Term::JUMP && t - 1 != ctx.suppressTerm) {
                    const std::size_t je = IndexOf(last.target);
                    const bool joinEnd = je == hi && last.target == ctx.join && !ctx.loop;
                    if (je != SIZE_MAX && je > t && (je < hi || joinEnd)) {
                        bool ok = true;
                        // SingleEntry does not check the first block of its range, so the else
                        // part's first block is checked here: only the branch itself or blocks
                        // within the else part may lead to it.
                        for (std::size_t p : m_blocks[t].preds)
                            if (p != i && (p < t || p >= je))
                                ok = false;
                        if (ok && SingleEntry(t, je - 1))
                            e = je;
                    }
                }
                const Expr cond = BranchCondition(b, true);
                open(L"if", &cond, indent);
                Context thenCtx = ctx;
                // With an else, the join is the target of the then part's last jump, so that jump
                // equals the continuation and disappears. Without one, it is the branch target,
                // where the text after the brace resumes.
                thenCtx.join = e != SIZE_MAX ? m_blocks[t - 1].target : b.target;
                thenCtx.suppressTerm = SIZE_MAX;
                thenCtx.loopHeaderDone = SIZE_MAX;
                EmitRange(i + 1, t, indent + 1, thenCtx, depth + 1);
                if (e != SIZE_MAX) {
                    m_ea = m_blocks[t].insns.front();
                    Tokens t2{DecompiledToken{Kind::BRACKET_CLOSE, L"}", 0, kNoAddress}, Tok(Kind::SEPARATOR, L" "),
                              Tok(Kind::KEYWORD, L"else"), Tok(Kind::SEPARATOR, L" "), Tok(Kind::BRACKET_OPEN, L"{")};
                    for (auto& tok : t2)
                        tok.address = kNoAddress;
                    m_indent = indent;
                    Emit(std::move(t2));
                    // Both arms meet at the same join, so the else part can reuse the then part's
                    // context.
                    Context elseCtx = thenCtx;
                    EmitRange(t, e, indent + 1, elseCtx, depth + 1);
                    close(indent);
                    i = e;
                } else {
                    close(indent);
                    i = t;
                }
                continue;
            }
            // No structure fits, so the branch becomes a one-line conditional jump, followed by a
            // second jump if the fall-through is not what comes next.
            Tokens prefix{Tok(Kind::KEYWORD, L"if"), Tok(Kind::SEPARATOR, L" "), Tok(Kind::BRACKET_OPEN, L"(")};
            const Expr cond = BranchCondition(b, false);
            prefix.insert(prefix.end(), cond.t.begin(), cond.t.end());
            prefix.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
            prefix.push_back(Tok(Kind::SEPARATOR, L" "));
            if (b.target != kNoAddress)
                EmitJump(b.target, indent, ctx, prefix);
            if (!fallsOn)
                EmitJump(b.fall, indent, ctx, {});
            break;
        }
        }
        // Reached only for blocks written singly; loops and structured ifs have already set i and
        // continued.
        ++i;
    }
}

} // namespace zefra::decompile
