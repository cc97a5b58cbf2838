// Strings that code builds from stores of constants (builtstrings.h).
//
// The instructions are read in runs: neighbouring instructions without a
// transfer of control between them, and no more than a few that store
// nothing in a row. In a run, the stores of constants (immediates, or
// registers just loaded with one) are gathered by the register that
// addresses the memory (the stack pointer or frame pointer for the stack,
// any other register or a plain address for a buffer) and by offset; the
// neighbouring bytes the run stores make the text, up to a zero byte, in
// ASCII or UTF-16LE.
#include "engine/code/builtstrings.h"

#include "engine/code/assembly.h"
#include "engine/code/codecontext.h"
#include "engine/core/filetype.h"
#include "engine/core/tasks.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <map>

namespace zefra {

namespace {

// Instructions that store nothing, in a row, that a run may hold.
constexpr int kMaxGap = 4;
// Bytes a built string may span (longer runs are cut into several).
constexpr std::size_t kMaxBytes = 4096;

struct Stored {
    std::uint8_t byte = 0;
    std::size_t insn = 0;   // index of the instruction that stored it
    std::size_t origin = 0; // of the one that made the constant (the same, or a load of a register)
};

// A register holding a constant, and the instruction that put it there.
struct Constant {
    std::uint64_t value = 0;
    std::size_t insn = 0;
};

// The bytes one run stored through one base.
struct Area {
    bool onStack = false;
    std::map<std::int64_t, Stored> bytes;
};

bool Printable(std::uint32_t c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
}

class Finder {
public:
    Finder(const Assembly& assembly, bool stack, bool buffers, std::size_t minChars)
        : m_list(assembly.GetInstructions()), m_context(assembly.GetContext().get()), m_stack(stack),
          m_buffers(buffers), m_minChars(std::max<std::size_t>(minChars, 2))
    {
        m_is64 = assembly.GetArchitecture() == ARCH_AMD64;
        ZydisDecoderInit(&m_decoder, m_is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         m_is64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    }

    // The strings built by the instructions [from, to), in instruction order.
    std::vector<BuiltString> Run(std::size_t from, std::size_t to)
    {
        int gap = 0;
        for (std::size_t i = from; i < to; ++i) {
            const Instruction& insn = m_list[i];
            if (i > 0 && m_list[i - 1].GetEnd() != insn.GetStart())
                Flush();
            if (insn.IsControlFlow() || insn.IsData()) {
                Flush();
                continue;
            }
            if (Store(i))
                gap = 0;
            else if (!m_areas.empty() && ++gap > kMaxGap)
                Flush();
        }
        Flush();
        return std::move(m_out);
    }

private:
    ZydisRegister Family(ZydisRegister r) const
    {
        const ZydisRegister f = ZydisRegisterGetLargestEnclosing(
            m_is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32, r);
        return f == ZYDIS_REGISTER_NONE ? r : f;
    }

    // Reads instruction i; true when it stores a constant (or loads one
    // into a register for a store).
    bool Store(std::size_t i)
    {
        const Instruction& insn = m_list[i];
        // Only moves and memory writes can take part: the others are not
        // decoded (and forget the registers' constants).
        const bool candidate = insn.type == INSN_MEMORY || insn.type == INSN_MOVE;
        if (!candidate) {
            m_values.clear();
            return false;
        }
        // Without an immediate (the code walk found it refers to nothing)
        // an instruction stores only a constant a register holds: with
        // none held, there is nothing to decode it for.
        if (m_values.empty() && (insn.flags & Instruction::NO_REFERENCES))
            return false;
        std::uint8_t buf[ZYDIS_MAX_INSTRUCTION_LENGTH];
        const std::size_t n = m_context ? m_context->ReadAt(insn.GetStart(), buf, std::min<std::uint64_t>(insn.GetSize(), sizeof buf)) : 0;
        ZydisDecodedInstruction d;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!n || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, buf, n, &d, ops)) || d.operand_count_visible < 2) {
            m_values.clear();
            return false;
        }
        const ZydisDecodedOperand& dst = ops[0];
        const ZydisDecodedOperand& src = ops[1];
        if (d.mnemonic == ZYDIS_MNEMONIC_MOV && dst.type == ZYDIS_OPERAND_TYPE_REGISTER &&
            src.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            m_values[Family(dst.reg.value)] = {src.imm.value.u, i};
            return true;
        }
        // Whatever else this instruction writes loses its constant.
        for (unsigned k = 0; k < d.operand_count; ++k)
            if (ops[k].type == ZYDIS_OPERAND_TYPE_REGISTER && (ops[k].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                m_values.erase(Family(ops[k].reg.value));
        if (d.mnemonic != ZYDIS_MNEMONIC_MOV || dst.type != ZYDIS_OPERAND_TYPE_MEMORY ||
            dst.mem.index != ZYDIS_REGISTER_NONE || dst.mem.segment == ZYDIS_REGISTER_FS ||
            dst.mem.segment == ZYDIS_REGISTER_GS)
            return false;
        std::uint64_t value = 0;
        std::size_t origin = i;
        if (src.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            value = src.imm.value.u; // sign-extended to the operand's size
        } else if (src.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            auto it = m_values.find(Family(src.reg.value));
            if (it == m_values.end())
                return false;
            value = it->second.value;
            origin = it->second.insn;
        } else {
            return false;
        }
        const unsigned width = dst.size / 8;
        if (width == 0 || width > 8)
            return false;
        ZydisRegister base = dst.mem.base == ZYDIS_REGISTER_NONE ? ZYDIS_REGISTER_NONE : Family(dst.mem.base);
        std::int64_t offset = dst.mem.disp.has_displacement ? dst.mem.disp.value : 0;
        if (base == ZYDIS_REGISTER_RIP || base == ZYDIS_REGISTER_EIP) {
            ZyanU64 va = 0;
            if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d, &dst, m_context->Ea2Va(insn.GetStart()), &va)))
                return false;
            base = ZYDIS_REGISTER_NONE;
            offset = static_cast<std::int64_t>(va);
        }
        const bool onStack = base == ZYDIS_REGISTER_RSP || base == ZYDIS_REGISTER_RBP || base == ZYDIS_REGISTER_ESP ||
                             base == ZYDIS_REGISTER_EBP;
        if ((onStack && !m_stack) || (!onStack && !m_buffers))
            return false;
        Area& area = m_areas[base];
        area.onStack = onStack;
        for (unsigned k = 0; k < width; ++k)
            area.bytes[offset + k] = {static_cast<std::uint8_t>(value >> (8 * k)), i, origin};
        return true;
    }

    void Flush()
    {
        for (const auto& [base, area] : m_areas)
            Collect(area);
        m_areas.clear();
        m_values.clear();
    }

    // The strings in the neighbouring bytes of one area.
    void Collect(const Area& area)
    {
        auto it = area.bytes.begin();
        while (it != area.bytes.end()) {
            // One stretch of neighbouring bytes.
            std::vector<Stored> stretch;
            std::int64_t at = it->first;
            for (; it != area.bytes.end() && it->first == at && stretch.size() < kMaxBytes; ++it, ++at)
                stretch.push_back(it->second);
            Texts(stretch, area.onStack);
        }
    }

    // The texts of a stretch: runs of printable ASCII characters, or of
    // UTF-16LE units, each up to a zero.
    void Texts(const std::vector<Stored>& s, bool onStack)
    {
        std::size_t i = 0;
        while (i < s.size()) {
            const bool utf16 = i + 1 < s.size() && s[i + 1].byte == 0 && Printable(s[i].byte) &&
                               i + 3 < s.size() && s[i + 3].byte == 0 && Printable(s[i + 2].byte);
            const std::size_t step = utf16 ? 2 : 1;
            std::wstring text;
            std::size_t j = i;
            for (; j + step <= s.size(); j += step) {
                const std::uint32_t c = utf16 ? (s[j].byte | (s[j + 1].byte << 8)) : s[j].byte;
                if (!Printable(c))
                    break;
                text.push_back(static_cast<wchar_t>(c));
            }
            // The terminating zero is part of what the code builds.
            std::size_t end = j;
            if (j + step <= s.size() && s[j].byte == 0 && (!utf16 || s[j + 1].byte == 0))
                end = j + step;
            if (text.size() >= m_minChars)
                Add(s, i, end, std::move(text), utf16, onStack);
            i = std::max(end, i + 1);
        }
    }

    void Add(const std::vector<Stored>& s, std::size_t from, std::size_t to, std::wstring text, bool utf16,
             bool onStack)
    {
        std::size_t first = s[from].insn, last = s[from].insn, stores = 0;
        std::size_t previous = SIZE_MAX;
        for (std::size_t k = from; k < to; ++k) {
            first = std::min({first, s[k].insn, s[k].origin});
            last = std::max(last, s[k].insn);
            stores += s[k].insn != previous;
            previous = s[k].insn;
        }
        // One store of a constant is a number as often as it is text.
        if (stores < 2)
            return;
        BuiltString b;
        b.start = m_list[first].GetStart();
        b.end = m_list[last].GetEnd();
        b.text = std::move(text);
        b.utf16 = utf16;
        b.onStack = onStack;
        m_out.push_back(std::move(b));
    }

    const InstructionList& m_list;
    const CodeContext* m_context;
    bool m_stack, m_buffers;
    std::size_t m_minChars;
    bool m_is64 = false;
    ZydisDecoder m_decoder{};
    std::map<ZydisRegister, Area> m_areas;           // the current run's stores by base
    std::map<ZydisRegister, Constant> m_values;      // registers holding a constant
    std::vector<BuiltString> m_out;
};

} // namespace

std::vector<BuiltString> FindBuiltStrings(const Assembly& assembly, bool stack, bool buffers, std::size_t minChars,
                                          int threads)
{
    const int arch = assembly.GetArchitecture();
    if ((arch != ARCH_X86 && arch != ARCH_AMD64) || !assembly.GetContext() || (!stack && !buffers))
        return {};
    // Slices that begin at a jump, call or data item: the finder forgets
    // everything there, so each slice reads as it would in one pass.
    const InstructionList& list = assembly.GetInstructions();
    const std::size_t count = threads <= 1 ? 1 : static_cast<std::size_t>(threads) * 4;
    std::vector<std::size_t> bounds{0};
    for (std::size_t k = 1; k < count; ++k) {
        std::size_t at = std::max(bounds.back(), list.size() * k / count);
        while (at < list.size() && !list[at].IsControlFlow() && !list[at].IsData())
            ++at;
        if (at > bounds.back() && at < list.size())
            bounds.push_back(at);
    }
    bounds.push_back(list.size());
    std::vector<std::vector<BuiltString>> found(bounds.size() - 1);
    std::vector<std::exception_ptr> failed(found.size());
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        tasks.push_back([&, k] {
            try {
                found[k] = Finder(assembly, stack, buffers, minChars).Run(bounds[k], bounds[k + 1]);
            } catch (...) {
                failed[k] = std::current_exception();
            }
        });
    RunTasks(std::move(tasks), threads);
    for (const auto& e : failed)
        if (e)
            std::rethrow_exception(e);
    std::vector<BuiltString> out;
    for (auto& part : found)
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    std::sort(out.begin(), out.end(), [](const BuiltString& a, const BuiltString& b) { return a.start < b.start; });
    return out;
}

} // namespace zefra
