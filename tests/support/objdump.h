// The instructions GNU objdump decodes in a program's executable sections,
// and the rule by which its mnemonics and the disassembler's are the same.
// The two spell some instructions differently; the table of equivalents:
// - condition codes: objdump writes je/jne/jae/ja/jge/jg (also after cmov
//   and set), the disassembler jz/jnz/jnb/jnbe/jnl/jnle: both are brought to
//   the second form (Canonical);
// - movabs is the disassembler's mov; the AT&T size suffixes (retq, callq,
//   jmpq...) are dropped;
// - prefixes (rep, lock, bnd, notrack, data16, segment overrides...) are
//   not compared: objdump writes them as words of their own;
// - 66 90 is objdump's "xchg ax,ax" and the disassembler's nop;
// - string operations: objdump writes movs/stos/lods/scas/cmps/ins/outs with
//   their operands, the disassembler adds the operand size (stosq, movsb):
//   one more letter b, w, d or q is the same instruction (SameMnemonic).
// Anything else is a disagreement.
#pragma once

#include "tests/support/commandoutput.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

struct ObjdumpInstruction
{
    std::uint64_t size = 0;
    std::string mnemonic;         ///< canonical, without prefixes
    std::uint64_t callTarget = 0; ///< direct call target, 0 when none
};

// Brings condition-code spellings and size suffixes to one form.
inline std::string Canonical(std::string m)
{
    static const std::map<std::string, std::string> cc = {
        {"e", "z"}, {"ne", "nz"}, {"ae", "nb"}, {"nae", "b"}, {"c", "b"}, {"nc", "nb"}, {"a", "nbe"}, {"na", "be"},
        {"ge", "nl"}, {"nge", "l"}, {"g", "nle"}, {"ng", "le"}, {"pe", "p"}, {"po", "np"}};
    for (const std::string prefix : {"cmov", "set", "j"}) {
        if (m.rfind(prefix, 0) == 0 && m.size() > prefix.size()) {
            auto it = cc.find(m.substr(prefix.size()));
            if (it != cc.end())
                return prefix + it->second;
        }
    }
    if (m == "movabs")
        return "mov";
    if (m == "retq" || m == "retl")
        return "ret";
    if (m == "callq" || m == "calll")
        return "call";
    if (m == "jmpq" || m == "jmpl")
        return "jmp";
    return m;
}

// Whether the disassembler's canonical mnemonic `ours` is objdump's `theirs`.
inline bool SameMnemonic(const std::string& ours, const std::string& theirs)
{
    if (ours == theirs)
        return true;
    static const std::set<std::string> stringOps = {"movs", "stos", "lods", "scas", "cmps", "ins", "outs"};
    return stringOps.count(theirs) && ours.size() == theirs.size() + 1 && ours.rfind(theirs, 0) == 0 &&
           std::string("bwdq").find(ours.back()) != std::string::npos;
}

// Prefixes objdump writes as words before the mnemonic.
inline bool IsPrefixWord(const std::string& w)
{
    static const std::set<std::string> prefixes = {
        "rep",  "repz",   "repnz", "repe", "repne", "lock", "bnd", "notrack", "data16", "data32", "addr32", "cs",
        "ds",   "es",     "ss",    "fs",   "gs",    "rex",  "rex.W", "rex.B", "rex.R", "rex.X", "rex.WB", "rex.WR"};
    return prefixes.count(w) != 0;
}

// objdump -d (Intel syntax) of the executable sections: virtual address ->
// instruction. `tool` is the objdump of the program's target.
inline std::map<std::uint64_t, ObjdumpInstruction> Objdump(const std::string& tool, const std::filesystem::path& path)
{
    std::map<std::uint64_t, ObjdumpInstruction> out;
    const std::string text = RunCommand(tool + " -d -M intel --insn-width=16 -w '" + path.string() + "' 2>/dev/null");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // "  401000:\t55 48 89 e5   \tpush   rbp"
        const auto colon = line.find(":\t");
        if (colon == std::string::npos)
            continue;
        const auto tab = line.find('\t', colon + 2);
        if (tab == std::string::npos)
            continue;
        char* end = nullptr;
        const std::uint64_t address = std::strtoull(line.c_str(), &end, 16);
        if (end != line.c_str() + colon)
            continue;
        std::istringstream bytes(line.substr(colon + 2, tab - colon - 2));
        std::string b;
        ObjdumpInstruction insn;
        while (bytes >> b)
            ++insn.size;
        std::istringstream words(line.substr(tab + 1));
        std::string w;
        while (words >> w && IsPrefixWord(w))
            ;
        insn.mnemonic = Canonical(w);
        std::string rest;
        std::getline(words, rest);
        if (insn.mnemonic == "xchg" && rest.find("ax,ax") != std::string::npos)
            insn.mnemonic = "nop"; // 66 90, the two-byte no-operation
        std::istringstream operands(rest);
        if (insn.mnemonic == "call") {
            // "0x401000" or "401000 <name>"; not "DWORD PTR [...]" or a
            // register, whose first letters may read as hexadecimal.
            std::string operand;
            char* last = nullptr;
            if (operands >> operand) {
                const std::uint64_t target = std::strtoull(operand.c_str(), &last, 16);
                if (*last == '\0')
                    insn.callTarget = target;
            }
        }
        if (insn.size && !insn.mnemonic.empty() && insn.mnemonic != "(bad)")
            out[address] = insn;
    }
    return out;
}

} // namespace testsupport
