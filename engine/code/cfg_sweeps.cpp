// The sweeps of code discovery ('CFG'): guesses of code beyond what flow
// reaches from the places the file states. Operand values and pointers in
// the data that point at code, and the rest of the executable regions, are
// walked where a run of instructions from them looks like code; each guess
// is walked on its own (Discovery::Flush) and gives way to code that flow
// reaches later (Discovery::Evict).
#include "engine/code/cfg_internal.h"

#include "engine/core/file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace zefra::cfgbuild {

bool Discovery::LooksLikeCode(Address ea, bool thumb, bool scored)
{
    const CodeContext& context = ContextOf(thumb);
    int score = 0;
    std::uint8_t previous = INSN_INVALID;
    Address a = ea;
    CodeRegion* r = nullptr;
    m_joined = kNone;
    for (int count = 0; count < 64; ++count) {
        if (!r || a - r->start >= r->bytes.size())
            r = RegionOf(a);
        if (!r)
            return false;
        const std::uint8_t s = r->Kind(a);
        if (s == START) {
            m_joined = a;
            return count > 0 && (!scored || score >= 0); // joins known code
        }
        if (s == FAILED || (r->state[a - r->start] & TABLE))
            return false;
        // Inside known code; the walk that follows the run takes the
        // bytes of the place a sweep guessed.
        if (s == INSIDE && (count == 0 || !InsideSwept(*r, a)))
            return false;
        DecodedInstruction d;
        if (!DecodeIn(*r, a, d, context))
            return false;
        if (d.type == INSN_INVALID || (d.type == INSN_PRIVILEGED && !d.padding))
            return false;
        if (d.padding && count == 0)
            return false;
        // Zero fill decodes on most architectures ("add [eax], al" on
        // x86), but it is data.
        const std::uint8_t* bytes = r->bytes.data() + (a - r->start);
        if (d.length <= r->bytes.size() - (a - r->start) &&
            std::all_of(bytes, bytes + d.length, [](std::uint8_t b) { return b == 0; }))
            return false;
        if ((d.isJump || d.isCall) && d.target != kNone) {
            const Address t = MapVa(d.target);
            if (t == kNone || !IsCode(t))
                return false; // a branch out of the code
        }
        if (scored) {
            score += TransitionScore(previous, d.type);
            previous = d.type;
        }
        if (d.controlFlow && !d.fallsThrough)
            return count >= 1 && (!scored || score >= 0);
        a += d.length;
    }
    return !scored || score >= 0;
}

int Discovery::TransitionScore(std::uint8_t from, std::uint8_t to)
{
    if (from == INSN_COMPARE && (to == INSN_CJUMP || to == INSN_MOVE))
        return 3;
    if (from == INSN_PUSH && (to == INSN_PUSH || to == INSN_MOVE || to == INSN_SUB || to == INSN_CALL))
        return 2;
    if ((from == INSN_MOVE || from == INSN_MEMORY) && (to == INSN_MOVE || to == INSN_MEMORY || to == INSN_CALL))
        return 1;
    if (to == INSN_CJUMP && from != INSN_COMPARE && from != INSN_AND && from != INSN_SUB && from != INSN_ADD &&
        from != INSN_XOR && from != INSN_OR && from != INSN_SHR && from != INSN_SHL)
        return -2;
    if (to == INSN_FPU || to == INSN_STRING || to == INSN_OTHER)
        return -1;
    if (to == INSN_SIMD && from != INSN_SIMD && from != INSN_MOVE && from != INSN_MEMORY)
        return -1;
    return 0;
}

bool Discovery::InsideSwept(const CodeRegion& r, Address ea) const
{
    const Address covering = CoveringStart(r, ea);
    return covering != kNone && (r.state[covering - r.start] & SWEPT);
}

bool Discovery::InsideStream(const CodeRegion& r, Address ea)
{
    if (!m_x86 && !m_s390)
        return false;
    // The end of the code found before ea, at most kReach bytes back (the
    // region's start counts as one); without one, the stream that runs from
    // kReach bytes back: x86 code decoded from any place falls into step
    // within a few instructions (an s390 instruction's first byte gives its
    // length).
    constexpr std::size_t kReach = 4096;
    const std::size_t at = static_cast<std::size_t>(ea - r.start);
    const std::size_t lowest = at > kReach ? at - kReach : 0;
    std::size_t from = at;
    while (from > lowest && (r.state[from - 1] & KIND) == UNKNOWN && !(r.state[from - 1] & TABLE))
        --from;
    if (from > 0 && (r.state[from - 1] & KIND) == INSIDE) {
        const Address covering = CoveringStart(r, r.start + from - 1);
        if (covering == kNone)
            return false;
        from = static_cast<std::size_t>(covering - r.start) + LengthAt(r, covering);
    }
    // The sweeps ask about places in address order: the stream decoded for
    // the last one goes on from where it stopped.
    std::size_t pos = from;
    if (m_stream.region == &r && m_stream.from == from && m_stream.pos <= at)
        pos = m_stream.pos;
    m_stream = {&r, from, pos};
    // The instructions that follow from there, x86 zero and filler bytes
    // stepped over as the linear sweep steps over them.
    const CodeContext& context = ContextOf(false);
    while (pos < at) {
        if (m_x86 && (r.bytes[pos] == 0x00 || r.bytes[pos] == 0xCC || r.bytes[pos] == 0x90)) {
            ++pos;
            continue;
        }
        DecodedInstruction d;
        if (!DecodeIn(r, r.start + pos, d, context)) {
            m_stream.region = nullptr;
            return false; // not code: nothing to judge by
        }
        m_stream.pos = pos;
        pos += d.length;
    }
    if (pos == at)
        m_stream.pos = pos;
    return pos > at;
}

void Discovery::Guess(Place p, std::uint8_t source)
{
    m_sweptStart = p.ea;
    // A run that falls into the middle of code found before (not a function
    // start) is a stretch of that code that nothing reaches: code, but no
    // function of its own.
    if (InsideKnown(p.ea) || (m_joined != kNone && !m_starts.count(m_joined)))
        AddCode(p);
    else
        AddStart(p, source, {});
}

void Discovery::CoderefSweep()
{
    // Values in operands that point at decodable code become starts.
    std::vector<Address> candidates;
    candidates.swap(m_coderefs);
    m_coderefsTaken = true;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    m_speculative = true;
    for (Address t : candidates) {
        const Place p = PlaceOf(t);
        CodeRegion* r = RegionOf(p.ea);
        if (r && r->Kind(p.ea) == UNKNOWN && !(r->state[p.ea - r->start] & TABLE) && !InsideStream(*r, p.ea) &&
            LooksLikeCode(p.ea, p.thumb, false)) {
            Guess(p, CFG::FunctionStart::CODEREF);
            Flush();
        }
    }
    m_speculative = false;
}

void Discovery::DatarefSweep(const File& file, unsigned pointerWidth, bool bigEndian)
{
    m_speculative = true;
    const bool hostOrder = bigEndian == (std::endian::native == std::endian::big);
    for (const auto& [start, region] : m_mapping.GetElements()) {
        if (region.GetFileSize() < pointerWidth || region.IsResource())
            continue;
        const std::uint64_t limit = std::min<std::uint64_t>(region.GetFileSize(), 256ull << 20);
        const std::uint8_t* p = file.Read(region.GetOffset(), limit);
        if (!p)
            continue;
        for (std::uint64_t i = 0; i + pointerWidth <= limit; i += pointerWidth) {
            // Every word of the data is read: the common widths and order
            // of the host are one load.
            std::uint64_t v = 0;
            if (hostOrder && pointerWidth == 8) {
                std::memcpy(&v, p + i, 8);
            } else if (hostOrder && pointerWidth == 4) {
                std::uint32_t w;
                std::memcpy(&w, p + i, 4);
                v = w;
            } else {
                for (unsigned k = 0; k < pointerWidth; ++k) {
                    const unsigned shift = bigEndian ? 8 * (pointerWidth - 1 - k) : 8 * k;
                    v |= static_cast<std::uint64_t>(p[i + k]) << shift;
                }
            }
            if (v == 0 || v < m_minVa || v >= m_maxVa)
                continue; // cannot point into the code
            // 32-bit ARM pointers to Thumb code carry the low bit.
            const Address t = MapVa(m_arm ? v & ~std::uint64_t{1} : v);
            if (t == kNone)
                continue;
            const Place target{t, m_arm && (v & 1) != 0};
            CodeRegion* r = RegionOf(target.ea);
            if (!r || !r->executable || r->Kind(target.ea) != UNKNOWN || (r->state[target.ea - r->start] & TABLE) ||
                InsideStream(*r, target.ea))
                continue;
            if (LooksLikeCode(target.ea, target.thumb, true)) {
                Guess(target, CFG::FunctionStart::DATAREF);
                Flush();
            }
        }
    }
    m_speculative = false;
}

bool Discovery::LooksLikeArmWords(const CodeRegion& r, std::size_t at)
{
    // Nearly every 32-bit ARM instruction runs always (condition 0xE) or is
    // of the unconditional space (0xF) in its top four bits; Thumb code
    // seldom puts those in the last byte of eight words in a row. (The
    // instructions of big-endian BE8 images are little-endian too; BE32
    // code fails the test and keeps the set of the code before.)
    constexpr std::size_t kWords = 8;
    if (!m_arm || at % 4 || r.bytes.size() - at < kWords * 4)
        return false;
    std::size_t always = 0;
    for (std::size_t k = 0; k < kWords; ++k) {
        const std::uint8_t top = r.bytes[at + 4 * k + 3] >> 4;
        always += top == 0xE || top == 0xF;
    }
    return always + 1 >= kWords;
}

template <class Freed>
void Discovery::SweepSpan(CodeRegion& r, std::size_t from, std::size_t to, bool thumb, bool scored, Freed&& freed)
{
    std::size_t i = from;
    while (i < to) {
        if ((r.state[i] & KIND) != UNKNOWN || (r.state[i] & TABLE)) {
            // ARM: the instruction set of the code before (compilers
            // keep one set for a whole object).
            if ((r.state[i] & KIND) == START && m_arm)
                thumb = (r.state[i] & THUMB) != 0;
            ++i;
            continue;
        }
        // ARM code among Thumb code (glibc's memcpy variants in ARM
        // state after Thumb functions): its words say so themselves.
        const bool arm = thumb && LooksLikeArmWords(r, i) && LooksLikeCode(r.start + i, false, scored);
        // Skip filler between functions.
        if (!arm && (r.bytes[i] == 0xCC || r.bytes[i] == 0x90 || r.bytes[i] == 0x00)) {
            ++i;
            continue;
        }
        const unsigned step = std::max(1u, ContextOf(thumb).GetAlignment());
        if (i % step) {
            ++i;
            continue;
        }
        const Address ea = r.start + i;
        // Filler of other forms ("lea esi, [esi+0]"...) is stepped over
        // whole: a function never starts on it.
        if (DecodedInstruction d; DecodeIn(r, ea, d, ContextOf(thumb && !arm)) && d.padding) {
            i += d.length;
            continue;
        }
        // The aligned place past what looked like data, or a byte past a
        // guess dropped, may lie inside an instruction of code that nothing
        // reached (x86): no run starts there.
        if (InsideStream(r, ea)) {
            ++i;
            continue;
        }
        if (arm || LooksLikeCode(ea, thumb, scored)) {
            m_freed = kNone;
            m_freedEnd = 0;
            Guess({ea, thumb && !arm}, CFG::FunctionStart::SWEEP);
            Flush();
            if (m_freed >= r.start && m_freed < ea)
                freed(static_cast<std::size_t>(m_freed - r.start),
                      static_cast<std::size_t>(std::min(m_freedEnd, ea) - r.start), m_freedThumb);
            if ((r.state[i] & KIND) == UNKNOWN)
                ++i;
        } else {
            // Data: move to the next aligned place.
            i = (i | 15) + 1;
        }
    }
}

void Discovery::LinearSweep(bool scored)
{
    m_speculative = true;
    for (auto& r : m_regions) {
        if (!r.executable)
            continue;
        // The spans to sweep, each with the instruction set (32-bit
        // ARM) of the code before it: the region, then what code reached
        // by flow left of the guesses before the place guessed last (a
        // bounded number of them).
        struct Span {
            std::size_t from, to;
            bool thumb;
        };
        std::vector<Span> spans = {{0, r.bytes.size(), DefaultThumb()}};
        std::size_t again = 64 + r.bytes.size() / 4096;
        while (!spans.empty()) {
            const Span span = spans.back();
            spans.pop_back();
            SweepSpan(r, span.from, span.to, span.thumb, scored, [&](std::size_t from, std::size_t to, bool thumb) {
                if (again) {
                    --again;
                    spans.push_back({from, to, thumb});
                }
            });
        }
    }
    m_speculative = false;
}

} // namespace zefra::cfgbuild
