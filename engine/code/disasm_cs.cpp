// Instructions of the architectures other than x86, through capstone.
#include "engine/code/codecontext.h"
#include "engine/core/filetype.h"

#include <capstone/capstone.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace zefra {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

class CapstoneContext : public CodeContext {
public:
    CapstoneContext(cs_arch arch, cs_mode mode, int architecture, unsigned pointerWidth, unsigned alignment,
                    unsigned maxLength)
        : m_architecture(architecture), m_pointerWidth(pointerWidth), m_alignment(alignment), m_maxLength(maxLength)
    {
        if (cs_open(arch, mode, &m_handle) != CS_ERR_OK)
            m_handle = 0;
        else
            cs_option(m_handle, CS_OPT_DETAIL, CS_OPT_ON);
    }
    ~CapstoneContext() override
    {
        if (m_handle)
            cs_close(&m_handle);
    }
    bool IsOpen() const { return m_handle != 0; }

    int GetArchitecture() const override { return m_architecture; }
    unsigned GetPointerWidth() const override { return m_pointerWidth; }
    unsigned GetMaxLength() const override { return m_maxLength; }
    unsigned GetAlignment() const override { return m_alignment; }

    // Decodes one instruction and hands it to f under the handle's lock
    // (capstone handles are not safe for concurrent use).
    template <class F>
    bool With(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, F&& f) const
    {
        if (!m_handle || !bytes || !n)
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        cs_insn* insn = nullptr;
        const std::size_t count = cs_disasm(m_handle, bytes, n, va, 1, &insn);
        if (count == 0)
            return false;
        f(*insn);
        cs_free(insn, count);
        return true;
    }

    bool InGroup(const cs_insn& insn, std::uint8_t group) const
    {
        if (!insn.detail)
            return false;
        for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i)
            if (insn.detail->groups[i] == group)
                return true;
        return false;
    }

    // The first immediate operand of a branch, when the architecture gives it.
    std::uint64_t BranchTarget(const cs_insn& insn) const
    {
        if (!insn.detail)
            return kNone;
        const cs_detail& d = *insn.detail;
        switch (m_architecture) {
        case ARCH_ARM: case ARCH_ARM_THUMB:
            for (std::uint8_t i = 0; i < d.arm.op_count; ++i)
                if (d.arm.operands[i].type == ARM_OP_IMM)
                    return static_cast<std::uint32_t>(d.arm.operands[i].imm);
            break;
        case ARCH_ARM64:
            for (std::uint8_t i = 0; i < d.arm64.op_count; ++i)
                if (d.arm64.operands[i].type == ARM64_OP_IMM)
                    return static_cast<std::uint64_t>(d.arm64.operands[i].imm);
            break;
        case ARCH_MIPS: case ARCH_MIPS64:
            for (std::uint8_t i = 0; i < d.mips.op_count; ++i)
                if (d.mips.operands[i].type == MIPS_OP_IMM)
                    return static_cast<std::uint64_t>(d.mips.operands[i].imm);
            break;
        case ARCH_PPC: case ARCH_PPC64:
            for (std::uint8_t i = 0; i < d.ppc.op_count; ++i)
                if (d.ppc.operands[i].type == PPC_OP_IMM)
                    return static_cast<std::uint64_t>(d.ppc.operands[i].imm);
            break;
        case ARCH_SPARC: case ARCH_SPARC64:
            for (std::uint8_t i = 0; i < d.sparc.op_count; ++i)
                if (d.sparc.operands[i].type == SPARC_OP_IMM)
                    return static_cast<std::uint64_t>(d.sparc.operands[i].imm);
            break;
        default:
            break;
        }
        return kNone;
    }

    bool Decode(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, DecodedInstruction& out) const override
    {
        out = DecodedInstruction{};
        return With(bytes, n, va, [&](const cs_insn& insn) {
            out.length = static_cast<std::uint8_t>(insn.size);
            const std::string m = insn.mnemonic;
            const bool call = InGroup(insn, CS_GRP_CALL);
            const bool ret = InGroup(insn, CS_GRP_RET) || InGroup(insn, CS_GRP_IRET);
            const bool jump = InGroup(insn, CS_GRP_JUMP);
            out.type = INSN_OTHER;
            if (call) {
                out.type = INSN_CALL;
                out.controlFlow = out.isCall = true;
            } else if (ret) {
                out.type = INSN_RET;
                out.controlFlow = out.isReturn = true;
                out.fallsThrough = false;
            } else if (jump) {
                out.controlFlow = true;
                // Unconditional forms: "b", "j", "jr", "br", "ba", ...
                const bool uncond = m == "b" || m == "j" || m == "jr" || m == "br" || m == "ba" || m == "bx" ||
                                    m == "b.al" || m == "jalr" ? true : false;
                out.type = uncond ? INSN_JUMP : INSN_CJUMP;
                out.fallsThrough = !uncond;
            } else if (InGroup(insn, CS_GRP_INT)) {
                out.type = INSN_PRIVILEGED;
            } else if (m.rfind("add", 0) == 0) {
                out.type = INSN_ADD;
            } else if (m.rfind("sub", 0) == 0) {
                out.type = INSN_SUB;
            } else if (m.rfind("mul", 0) == 0 || m.rfind("mla", 0) == 0) {
                out.type = INSN_MUL;
            } else if (m.rfind("div", 0) == 0 || m.rfind("sdiv", 0) == 0 || m.rfind("udiv", 0) == 0) {
                out.type = INSN_DIV;
            } else if (m.rfind("xor", 0) == 0 || m.rfind("eor", 0) == 0) {
                out.type = INSN_XOR;
            } else if (m.rfind("and", 0) == 0) {
                out.type = INSN_AND;
            } else if (m.rfind("or", 0) == 0) {
                out.type = INSN_OR;
            } else if (m.rfind("cmp", 0) == 0 || m.rfind("tst", 0) == 0) {
                out.type = INSN_COMPARE;
            } else if (m.rfind("ld", 0) == 0 || m.rfind("st", 0) == 0 || m.rfind("lw", 0) == 0 ||
                       m.rfind("sw", 0) == 0) {
                out.type = INSN_MEMORY;
            } else if (m.rfind("mov", 0) == 0 || m == "li" || m == "la") {
                out.type = INSN_MOVE;
            } else if (m == "nop") {
                out.type = INSN_NOP;
                out.padding = true;
            } else if (m == "push") {
                out.type = INSN_PUSH;
            } else if (m == "pop") {
                out.type = INSN_POP;
            }
            if (out.controlFlow && !ret) {
                out.target = BranchTarget(insn);
                out.firstOperand = out.target;
                out.isJump = !call && out.target != kNone;
                if (out.target == kNone)
                    out.indirect = true;
            }
        });
    }

    void Tokenize(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, bool hex,
                  std::vector<Instruction::InstructionToken>& tokens) const override
    {
        DecodedInstruction d;
        const bool isBranch = Decode(bytes, n, va, d) && d.target != kNone;
        const bool ok = With(bytes, n, va, [&](const cs_insn& insn) {
            auto widen = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
            tokens.push_back({TOKEN_MNEMONIC, va, widen(insn.mnemonic)});
            const std::string ops = insn.op_str;
            if (!ops.empty())
                tokens.push_back({TOKEN_SEPARATOR, 0, L" "});
            std::size_t i = 0;
            while (i < ops.size()) {
                const char c = ops[i];
                if (c == ',') {
                    std::size_t j = i + 1;
                    while (j < ops.size() && ops[j] == ' ')
                        ++j;
                    tokens.push_back({TOKEN_SEPARATOR, 0, widen(ops.substr(i, j - i))});
                    i = j;
                } else if (c == '[' || c == '(' || c == '{') {
                    tokens.push_back({TOKEN_OPEN, 0, std::wstring(1, static_cast<wchar_t>(c))});
                    ++i;
                } else if (c == ']' || c == ')' || c == '}') {
                    tokens.push_back({TOKEN_CLOSE, 0, std::wstring(1, static_cast<wchar_t>(c))});
                    ++i;
                } else if (c == '#' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
                    std::size_t j = i;
                    if (ops[j] == '#')
                        ++j;
                    const bool negative = j < ops.size() && ops[j] == '-';
                    if (negative)
                        ++j;
                    std::size_t k = j;
                    while (k < ops.size() && (std::isxdigit(static_cast<unsigned char>(ops[k])) || ops[k] == 'x'))
                        ++k;
                    if (k == j) {
                        tokens.push_back({TOKEN_OPERATOR, 0, std::wstring(1, static_cast<wchar_t>(c))});
                        ++i;
                        continue;
                    }
                    const std::uint64_t magnitude = std::strtoull(ops.substr(j, k - j).c_str(), nullptr, 0);
                    const std::uint64_t v = negative ? 0 - magnitude : magnitude;
                    const bool address = isBranch && v == d.target;
                    std::wstring text = (ops[i] == '#' ? L"#" : L"") +
                                        (negative ? FormatSigned(static_cast<std::int64_t>(v), hex)
                                                  : FormatNumber(v, hex));
                    tokens.push_back({address ? TOKEN_ADDRESS : TOKEN_IMMEDIATE, v, text});
                    i = k;
                } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '$' || c == '%' || c == '_' || c == '.') {
                    std::size_t j = i + 1;
                    while (j < ops.size() && (std::isalnum(static_cast<unsigned char>(ops[j])) || ops[j] == '_' ||
                                              ops[j] == '.' || ops[j] == '$'))
                        ++j;
                    tokens.push_back({TOKEN_REGISTER, 0, widen(ops.substr(i, j - i))});
                    i = j;
                } else if (c == ' ') {
                    tokens.push_back({TOKEN_SEPARATOR, 0, L" "});
                    ++i;
                } else {
                    tokens.push_back({TOKEN_OPERATOR, 0, std::wstring(1, static_cast<wchar_t>(c))});
                    ++i;
                }
            }
        });
        if (!ok)
            tokens.push_back({TOKEN_ERROR, va, L"(bad)"});
    }

    void GetReferences(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                       std::vector<OperandReference>& refs) const override
    {
        DecodedInstruction d;
        if (Decode(bytes, n, va, d) && d.target != kNone)
            refs.push_back({d.target, 0, 4});
    }

    bool GetEncodingParts(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                          std::vector<Instruction::EncodingPart>& parts) const override
    {
        DecodedInstruction d;
        if (!Decode(bytes, n, va, d))
            return false;
        parts.push_back({1, d.length, "instruction word"});
        return true;
    }

    bool GetDetails(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                    std::vector<std::pair<std::string, std::string>>& details) const override
    {
        return With(bytes, n, va, [&](const cs_insn& insn) {
            details.emplace_back("Mnemonic", insn.mnemonic);
            details.emplace_back("Operands", insn.op_str);
            details.emplace_back("Length", std::to_string(insn.size));
            std::string groups;
            if (insn.detail)
                for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i) {
                    const char* g = cs_group_name(m_handle, insn.detail->groups[i]);
                    if (g)
                        groups += (groups.empty() ? "" : ", ") + std::string(g);
                }
            if (!groups.empty())
                details.emplace_back("Groups", groups);
        });
    }

private:
    csh m_handle = 0;
    mutable std::mutex m_mutex;
    int m_architecture;
    unsigned m_pointerWidth;
    unsigned m_alignment;
    unsigned m_maxLength;
};

} // namespace

std::shared_ptr<CodeContext> MakeCapstoneContext(int architecture, bool bigEndian)
{
    const cs_mode endian = bigEndian ? CS_MODE_BIG_ENDIAN : CS_MODE_LITTLE_ENDIAN;
    std::shared_ptr<CapstoneContext> c;
    switch (architecture) {
    case ARCH_ARM:
        c = std::make_shared<CapstoneContext>(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_ARM | endian), architecture, 4, 4, 4);
        break;
    case ARCH_ARM_THUMB:
        c = std::make_shared<CapstoneContext>(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | endian), architecture, 4, 2, 4);
        break;
    case ARCH_ARM64:
        c = std::make_shared<CapstoneContext>(CS_ARCH_ARM64, endian, architecture, 8, 4, 4);
        break;
    case ARCH_MIPS:
        c = std::make_shared<CapstoneContext>(CS_ARCH_MIPS, static_cast<cs_mode>(CS_MODE_MIPS32 | endian), architecture, 4, 4, 4);
        break;
    case ARCH_MIPS64:
        c = std::make_shared<CapstoneContext>(CS_ARCH_MIPS, static_cast<cs_mode>(CS_MODE_MIPS64 | endian), architecture, 8, 4, 4);
        break;
    case ARCH_PPC:
        c = std::make_shared<CapstoneContext>(CS_ARCH_PPC, static_cast<cs_mode>(CS_MODE_32 | endian), architecture, 4, 4, 4);
        break;
    case ARCH_PPC64:
        c = std::make_shared<CapstoneContext>(CS_ARCH_PPC, static_cast<cs_mode>(CS_MODE_64 | endian), architecture, 8, 4, 4);
        break;
    case ARCH_SPARC:
        c = std::make_shared<CapstoneContext>(CS_ARCH_SPARC, CS_MODE_BIG_ENDIAN, architecture, 4, 4, 4);
        break;
    case ARCH_SPARC64:
        c = std::make_shared<CapstoneContext>(CS_ARCH_SPARC, static_cast<cs_mode>(CS_MODE_BIG_ENDIAN | CS_MODE_V9), architecture, 8, 4, 4);
        break;
    case ARCH_M68K:
        c = std::make_shared<CapstoneContext>(CS_ARCH_M68K, CS_MODE_BIG_ENDIAN, architecture, 4, 2, 10);
        break;
    case ARCH_S390:
        c = std::make_shared<CapstoneContext>(CS_ARCH_SYSZ, CS_MODE_BIG_ENDIAN, architecture, 8, 2, 6);
        break;
    default:
        return nullptr;
    }
    return c->IsOpen() ? c : nullptr;
}

} // namespace zefra
