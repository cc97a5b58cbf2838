// The written function: its declaration line with the parameters and the
// local variables the stages found, and the indentation of its lines.
#include "engine/code/decompiler/lifter.h"

#include "engine/code/cfg.h"
#include "engine/core/mapping.h"

#include <algorithm>

namespace zefra::decompile {

// Appends four spaces per level as a single SEPARATOR token, so indent 2 gives one token of eight
// spaces. The test comes before the cast to size_t, which would turn a negative indent into a huge
// length; zero and negative levels add nothing.
void FunctionLifter::Line_(Tokens& out, int indent) const
{
    if (indent > 0)
        out.push_back({Kind::SEPARATOR, std::wstring(static_cast<std::size_t>(indent) * 4, L' '), 0, kNoAddress});
}

// Run calls this after the blocks have been emitted, because the declarations come from
// m_stackVars and m_registerVars, which must be filled by then. It leaves the body's brace open;
// Run writes the closing one after the lines.
void FunctionLifter::WriteHeader(Tokens& out)
{
    auto eol = [&] { out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress}); };
    auto tok = [&](Kind kind, std::wstring text, std::uint64_t value = 0) {
        out.push_back({kind, std::move(text), value, kNoAddress});
    };
    const std::wstring word = m_64 ? L"uint64_t" : L"uint32_t";
    std::wstring ret = word;
    std::vector<std::pair<std::wstring, std::wstring>> params; // type, name
    std::set<std::wstring> paramNames;
    if (m_function) {
        const FunctionPrototype& p = m_function->GetPrototype();
        if (!p.GetReturnType().name.empty())
            ret = p.GetReturnType().name;
        for (const auto& param : p.GetParameters())
            params.push_back({param.type.name.empty() ? word : param.type.name, param.name});
    }
    // A prototype without parameters counts as unknown here, so the parameters are then derived
    // from the code.
    if (params.empty()) {
        if (m_convention == Convention::STACK) {
            // Offset 0 holds the return address, so 32-bit stack arguments start at offset 4.
            for (const auto& [name, var] : m_stackVars)
                if (var.first >= 4 && name.rfind(L"arg_", 0) == 0)
                    params.push_back({IntType(var.second ? var.second : 4, false), name});
            // The map iterates by name, and as text arg_10 comes before arg_4; sorting by offset
            // restores the order of the arguments.
            std::sort(params.begin(), params.end(), [&](const auto& a, const auto& b) {
                return m_stackVars[a.second].first < m_stackVars[b.second].first;
            });
        } else {
            // Argument registers the entry run reads before writing them.
            std::size_t count = 0;
            const ZydisRegister* regs = ArgumentRegisters(count);
            const std::size_t used = RegisterParameters(m_start);
            for (std::size_t k = 0; k < used; ++k)
                params.push_back({word, RegName(regs[k])});
        }
    }
    tok(Kind::TYPE, ret);
    tok(Kind::SEPARATOR, L" ");
    const std::uint64_t va = EaToVa(m_start);
    tok(Kind::ADDRESS, m_function ? m_function->GetName() : NameOf(m_start), va);
    // This patches the ADDRESS token just pushed, so nothing may be appended between the two
    // statements. A nameless function at 0x401000 becomes sub_401000.
    if (out.back().text.empty())
        out.back().text = L"sub_" + Suffix(va);
    tok(Kind::BRACKET_OPEN, L"(");
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i)
            tok(Kind::SEPARATOR, L", ");
        tok(Kind::TYPE, params[i].first);
        tok(Kind::SEPARATOR, L" ");
        tok(Kind::VARIABLE, params[i].second);
        paramNames.insert(params[i].second);
    }
    tok(Kind::BRACKET_CLOSE, L")");
    eol();
    tok(Kind::BRACKET_OPEN, L"{");
    eol();
    // Declarations: stack variables from the top of the frame down, then
    // the registers the body uses.
    std::vector<std::pair<std::int64_t, std::wstring>> locals;
    for (const auto& [name, var] : m_stackVars)
        if (!paramNames.count(name))
            locals.push_back({var.first, name});
    // Pairs compare by offset first, so a slot at -16 is declared before one at -8.
    std::sort(locals.begin(), locals.end());
    for (const auto& [offset, name] : locals) {
        Line_(out, 1);
        const unsigned bytes = m_stackVars[name].second;
        tok(Kind::TYPE, IntType(bytes ? bytes : (m_64 ? 8 : 4), false));
        tok(Kind::SEPARATOR, L" ");
        tok(Kind::VARIABLE, name);
        tok(Kind::SEPARATOR, L";");
        eol();
    }
    const std::wstring sp = RegName(m_64 ? ZYDIS_REGISTER_RSP : ZYDIS_REGISTER_ESP);
    for (const auto& [name, bytes] : m_registerVars) {
        // Parameters are already declared in the signature, and the stack pointer gets no
        // declaration even when the body recorded it.
        if (paramNames.count(name) || name == sp)
            continue;
        Line_(out, 1);
        tok(Kind::TYPE, IntType(bytes ? bytes : (m_64 ? 8 : 4), false));
        tok(Kind::SEPARATOR, L" ");
        tok(Kind::VARIABLE, name);
        tok(Kind::SEPARATOR, L";");
        eol();
    }
    if (!locals.empty() || !m_registerVars.empty())
        eol();
}

} // namespace zefra::decompile
