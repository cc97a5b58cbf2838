// Features of single instructions: x86 and x86-64 instructions are decoded
// again with Zydis for their operands (mnemonics, numbers, offsets, apis,
// referenced strings and bytes, and the characteristics an instruction
// shows); other architectures give their mnemonics, immediates and
// references through the instruction tokens.
#include "engine/capa/extractor.h"

#include "engine/core/tasks.h"
#include "engine/core/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zefra::capa::extraction {

// Reads a run of instructions into a FeatureIndex of its own, as the serial
// walk over all instructions would: what it finds depends only on the run.
class CodeWalker {
public:
    // The walker keeps references into the extractor, shared pointers included, and owns none of
    // it, so the extractor, the index and the call list must all outlive the walker.
    CodeWalker(const Extractor& extractor, FeatureIndex& index, std::vector<Call>& calls)
        : m_index(index), m_calls(calls), m_extractor(extractor), m_file(extractor.m_file),
          m_mapping(extractor.m_mapping), m_assembly(extractor.m_assembly), m_imports(extractor.m_imports),
          m_named(extractor.m_named), m_decoder(extractor.m_decoder), m_architecture(extractor.m_architecture)
    {
        // The bitness has to be in the new index before the walk: it decides the pointer width in
        // Referenced and which segment access counts as a PEB access in Memory.
        m_index.bits = extractor.m_index.bits;
        if (DecoderReady())
            m_mnemonics.assign(ZYDIS_MNEMONIC_MAX_VALUE + 1, FeatureIndex::kNone);
    }

    // Instructions [first, last) of the list.
    void Walk(std::size_t first, std::size_t last)
    {
        // The extractor must already hold its instruction list and its blocks, since both are used
        // here without a check.
        const InstructionList& list = *m_extractor.m_instructions;
        const Extents& blocks = m_extractor.m_index.blocks;
        const bool x86 = DecoderReady();
        // The first block ending after the run's start.
        std::size_t blockIndex = 0;
        // An empty run has no first instruction whose address could be read.
        if (first < last) {
            const Address from = list[first].GetStart();
            // Binary search by halving, which relies on ascending block ends. An end is exclusive,
            // so a block ending exactly at the start is passed over. With ends 10, 20, 30 and a
            // start of 20: half is 1, the end 20 is not past the start, so the index becomes 2
            // with one block left; 30 is past it, and index 2 is the result.
            for (std::size_t count = blocks.size(); count > 0;) {
                const std::size_t half = count / 2;
                if (blocks[blockIndex + half].end <= from) {
                    blockIndex += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
        }
        std::size_t current = Extents::npos;
        for (std::size_t k = first; k < last; ++k) {
            const Instruction& insn = list[k];
            // Data and empty entries are skipped before the block is worked out, so they never end
            // the block being tracked.
            if (insn.IsData() || !insn.GetSize())
                continue;
            const Address ea = insn.GetStart();
            // Entering another basic block ends what was known of its registers
            // and of the stack string being built.
            while (blockIndex < blocks.size() && blocks[blockIndex].end <= ea)
                ++blockIndex;
            // The index only moves forward, which needs instructions in ascending address order.
            // If the next block starts after this address, the instruction lies in a gap and
            // belongs to no block.
            const std::size_t b =
                blockIndex < blocks.size() && blocks.StartOf(blockIndex) <= ea ? blockIndex : Extents::npos;
            if (b != current) {
                // This must come before the new start is stored, because the stack string found so
                // far is reported at the old block's start.
                EndBlock();
                current = b;
                m_blockStart = b != Extents::npos ? blocks.StartOf(b) : kNoAddress;
            }
            if (x86)
                X86(insn);
            else
                Generic(insn);
        }
        // No later instruction closes the last block, so its stack string would be lost without
        // this call.
        EndBlock();
    }

private:
    std::uint64_t Offset(Address ea) const { return m_mapping->Ea2Off(ea); }

    // File bytes at an address, at most `max`, within its region.
    const std::uint8_t* Bytes(Address ea, std::size_t max, std::size_t& n) const
    {
        // Each early return leaves n at zero, so a null pointer never comes with a length.
        n = 0;
        const Region* r = m_mapping->GetRegion(ea);
        if (!r || !m_file)
            return nullptr;
        const std::uint64_t off = r->Ea2Off(ea);
        if (off == kNoAddress)
            return nullptr;
        const std::uint64_t end = r->GetOffset() + r->GetFileSize();
        // The length is cut at the end of the region's bytes in the file: asking for 256 bytes
        // when 40 remain gives n = 40, so callers must use n and not the size they asked for.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(max, end - off));
        const std::uint8_t* p = n ? m_file->Read(off, n) : nullptr;
        if (!p)
            n = 0;
        return p;
    }

    // The scope is part of the feature, and the address must fit it: a block feature is placed at
    // the block's start, an instruction feature at the instruction.
    void Characteristic(const char* name, Scope level, Address at)
    {
        m_index.Add(m_index.Intern(FeatureKind::CHARACTERISTIC, level, name), at);
    }

    // Outside a block the start is kNoAddress, so characters counted there are dropped without a
    // report. The reset also clears the start, which Walk has to set again for the next block.
    void EndBlock()
    {
        if (m_blockStart != kNoAddress && m_stackChars >= kStackStringChars)
            Characteristic("stack string", Scope::BASIC_BLOCK, m_blockStart);
        m_stackChars = 0;
        m_registers.clear();
        m_blockStart = kNoAddress;
    }

    void Instruction_(FeatureKind kind, std::string_view text, Address at)
    {
        m_index.Add(m_index.Intern(kind, Scope::INSTRUCTION, text), at);
    }

    // Each value is recorded twice, once by itself and once tied to its operand position, counted
    // from zero. "cmp eax, 5" gives the number 5 and the number 5 at operand 1, so a rule can ask
    // for either.
    void Number(Address at, std::uint64_t value, unsigned operand)
    {
        m_index.Add(m_index.Intern(FeatureKind::NUMBER, Scope::INSTRUCTION, {}, value), at);
        m_index.Add(m_index.Intern(FeatureKind::OPERAND_NUMBER, Scope::INSTRUCTION, {}, value,
                                   static_cast<std::uint8_t>(operand)),
                    at);
    }

    void OffsetFeature(Address at, std::int64_t value, unsigned operand)
    {
        // A negative offset keeps its 64-bit two's complement form: -4 is stored as
        // 0xFFFFFFFFFFFFFFFC.
        const auto v = static_cast<std::uint64_t>(value);
        m_index.Add(m_index.Intern(FeatureKind::OFFSET, Scope::INSTRUCTION, {}, v), at);
        m_index.Add(m_index.Intern(FeatureKind::OPERAND_OFFSET, Scope::INSTRUCTION, {}, v,
                                   static_cast<std::uint8_t>(operand)),
                    at);
    }

    // A value that stands for a place in the file rather than a number.
    bool IsAddress(std::uint64_t va) const { return va >= 0x1000 && m_mapping->Va2Ea(va) != kNoAddress; }

    // The api names of an imported or otherwise named function: its name and,
    // for the ANSI / wide variants, the name without the final A or W.
    void Api(Address at, const std::string& module, const std::string& name)
    {
        if (name.empty())
            return;
        if (Extractor::Ordinal(name)) {
            // An ordinal means something only together with its module, so without one nothing is
            // recorded. The first three characters of the name are dropped: "ord12" in module
            // "foo" becomes "foo.#12".
            if (!module.empty())
                Instruction_(FeatureKind::API, module + ".#" + name.substr(3), at);
            return;
        }
        std::string base = name;
        const auto version = base.find('@'); // "memcpy@GLIBC_2.14"
        // A name that begins with '@' is kept whole, as cutting it there would leave an empty
        // name.
        if (version != std::string::npos && version > 0)
            base.resize(version);
        // The suffix test below reads the name in its original case, so only the stored text is
        // lowered. "CreateFileA" gives "createfilea" and "createfile", because a lower-case letter
        // stands before the A; "DATA" gives only "data".
        Instruction_(FeatureKind::API, AsciiLower(base), at);
        if (base.size() > 1 && (base.back() == 'A' || base.back() == 'W') &&
            std::islower(static_cast<unsigned char>(base[base.size() - 2])))
            Instruction_(FeatureKind::API, AsciiLower(base.substr(0, base.size() - 1)), at);
    }

    // The function called at a target: an import (through a stub that
    // jumps through its slot), or a named stub or library function.
    std::optional<ImportName> Callee(Address target)
    {
        // Failed lookups are cached as well, as an empty optional, so a function called from many
        // places has its first bytes decoded only once.
        auto cached = m_callees.find(target);
        if (cached != m_callees.end())
            return cached->second;
        std::optional<ImportName> out;
        if (auto named = m_named.find(target); named != m_named.end()) {
            // The module stays empty for a named function. The jump handling in X86 relies on this
            // to tell such a function from an import.
            out = ImportName{std::string(), named->second};
        } else if (auto slot = m_imports.find(target); slot != m_imports.end()) {
            out = slot->second;
        } else if (DecoderReady()) {
            // An x86 instruction is at most 15 bytes long, so 16 bytes are enough. Only the first
            // instruction is examined: a stub that does something else before its jump is not
            // resolved.
            std::size_t n = 0;
            const std::uint8_t* bytes = Bytes(target, 16, n);
            ZydisDecodedInstruction zi;
            ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
            if (bytes && ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, bytes, n, &zi, ops)) &&
                zi.mnemonic == ZYDIS_MNEMONIC_JMP && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY) {
                ZyanU64 abs;
                // The address is worked out from the stub's own position, not the caller's, since
                // a RIP-relative displacement counts from the end of the jump. A 6-byte jump at
                // 0x1000 with displacement 0x200 reads the slot at 0x1206.
                if (IsAbsolute(ops[0]) && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&zi, &ops[0], m_mapping->Ea2Va(target), &abs))) {
                    auto slot = m_imports.find(m_mapping->Va2Ea(abs));
                    if (slot != m_imports.end())
                        out = slot->second;
                }
            }
        }
        m_callees.emplace(target, out);
        return out;
    }

    bool DecoderReady() const { return m_architecture == ARCH_X86 || m_architecture == ARCH_AMD64; }

    // True where the address is known without any register value: relative to the instruction
    // pointer, or a bare displacement. An index register alone is enough to make it false.
    static bool IsAbsolute(const ZydisDecodedOperand& op)
    {
        return op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP ||
               (op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index == ZYDIS_REGISTER_NONE);
    }

    // Widening first lets ESP, SP, EBP and BP match too, so the same test serves 32-bit code.
    static bool IsStackRegister(ZydisRegister r)
    {
        const ZydisRegister big = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
        return big == ZYDIS_REGISTER_RSP || big == ZYDIS_REGISTER_RBP;
    }

    // Gives all parts of a register one key in m_registers, so that a write to AL or EAX also
    // drops what was known of RAX.
    static ZydisRegister Widest(ZydisRegister r) { return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r); }

    // A string at an address: ASCII or UTF-16LE, printable, terminated, at
    // least four characters.
    std::optional<std::string> StringAt(Address ea) const
    {
        std::size_t n = 0;
        const std::uint8_t* p = Bytes(ea, kMaxStringRead, n);
        // The shortest string needs its characters and one terminating byte, so fewer bytes cannot
        // hold one.
        if (!p || n < kMinString + 1)
            return std::nullopt;
        // A printable byte followed by zero selects the wide reading. Read as ASCII, such bytes
        // would be a string of one character and too short anyway, so there is no need to try that
        // afterwards.
        if (n >= 2 * kMinString + 2 && p[1] == 0 && Printable(p[0])) {
            std::wstring text;
            std::size_t i = 0;
            for (; i + 1 < n; i += 2) {
                const std::uint32_t c = p[i] | static_cast<std::uint32_t>(p[i + 1]) << 8;
                if (c == 0)
                    break;
                // One unit that fails refuses the whole text, not just the rest of it. Surrogates
                // are refused because every unit is taken as a character by itself.
                if (!(Printable(c) || (c >= 0xA0 && (c < 0xD800 || c > 0xDFFF))))
                    return std::nullopt;
                text += static_cast<wchar_t>(c);
            }
            // The index is still inside the bytes only if the loop stopped at a zero unit, so this
            // also proves that the text is terminated.
            if (i + 1 < n && text.size() >= kMinString)
                return ConvertToUtf8(text);
            return std::nullopt;
        }
        std::size_t i = 0;
        while (i < n && p[i] && Printable(p[i]))
            ++i;
        // Text that runs to the end of the bytes read without a terminator gives nothing, rather
        // than a shortened string.
        if (i < n && p[i] == 0 && i >= kMinString)
            return std::string(reinterpret_cast<const char*>(p), i);
        return std::nullopt;
    }

    // What a referenced place holds: a string (also behind one pointer), or
    // else its first bytes; nothing for code and import slots.
    void Referenced(Address at, std::uint64_t va)
    {
        const Address ea = m_mapping->Va2Ea(va);
        if (ea == kNoAddress || m_imports.count(ea))
            return;
        // The result is kept by address, kNone included, so a place referenced many times is
        // examined once and each later reference only adds its own location.
        auto cached = m_references.find(ea);
        if (cached == m_references.end()) {
            FeatureId id = FeatureIndex::kNone;
            if (m_assembly && m_assembly->GetInstructionAt(ea)) {
                // Code (a function passed as an argument): neither text nor data.
            } else if (auto s = StringAt(ea)) {
                id = m_index.Intern(FeatureKind::STRING, Scope::INSTRUCTION, *s);
            } else {
                std::size_t n = 0;
                const unsigned width = m_index.bits == 64 ? 8 : 4;
                const std::uint8_t* p = Bytes(ea, 0x100, n);
                std::optional<std::string> behind;
                if (p && n >= width) {
                    // Starting from zero matters for 32-bit programs: only the four low bytes are
                    // copied, and the upper half must be clear for the address test. Copying also
                    // avoids an unaligned read.
                    std::uint64_t pointer = 0;
                    std::memcpy(&pointer, p, width);
                    if (IsAddress(pointer))
                        behind = StringAt(m_mapping->Va2Ea(pointer));
                }
                // Text behind a pointer wins over the raw bytes. Up to 256 bytes are kept, fewer
                // near the end of a region, and a place holding only zeros leaves no feature.
                if (behind)
                    id = m_index.Intern(FeatureKind::STRING, Scope::INSTRUCTION, *behind);
                else if (p && n && std::any_of(p, p + n, [](std::uint8_t c) { return c != 0; }))
                    id = m_index.Intern(FeatureKind::BYTES, Scope::INSTRUCTION,
                                        std::string_view(reinterpret_cast<const char*>(p), n));
            }
            cached = m_references.emplace(ea, id).first;
        }
        if (cached->second != FeatureIndex::kNone)
            m_index.Add(cached->second, at);
    }

    // Decoding goes in two steps through one context: the instruction first, then as many operands
    // as needed. The operand loop records features and gathers where a call or jump leads; the
    // part after it turns that into api names, call records and flow characteristics.
    void X86(const Instruction& insn)
    {
        const Address ea = insn.GetStart();
        const std::uint64_t off = Offset(ea);
        const std::uint8_t* bytes = off == kNoAddress || !m_file ? nullptr : m_file->Read(off, insn.GetSize());
        ZydisDecoderContext context;
        ZydisDecodedInstruction zi;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!bytes || !ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&m_decoder, &context, bytes, insn.GetSize(), &zi))) {
            // An instruction that cannot be read or decoded is only counted: it gives no mnemonic
            // and no call record.
            ++m_index.unreadableInstructions;
            return;
        }
        // The hidden operands (the flags, the stack pointer, implicit
        // registers) only tell which registers holding an import slot the
        // instruction overwrites: they are decoded while the block has one.
        const ZyanU8 decoded = m_registers.empty() ? zi.operand_count_visible : zi.operand_count;
        // Entries of ops from this count on are left unset, so later loops must stay within it or
        // within the visible operands.
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&m_decoder, &context, &zi, ops, decoded))) {
            ++m_index.unreadableInstructions;
            return;
        }
        const std::uint64_t va = m_mapping->Ea2Va(ea);
        Mnemonic(zi.mnemonic, ea);

        const bool isCall = zi.meta.category == ZYDIS_CATEGORY_CALL;
        const bool isJump = zi.meta.category == ZYDIS_CATEGORY_UNCOND_BR || zi.meta.category == ZYDIS_CATEGORY_COND_BR;
        // Filled by the operand loop and read after it: target is a virtual address from a
        // relative operand, slot the address of an import slot, and kNoAddress in either means
        // none was found.
        std::uint64_t target = kNoAddress, slot = kNoAddress;
        ZydisRegister called = ZYDIS_REGISTER_NONE;
        bool viaMemory = false, viaRegisterMemory = false;
        for (unsigned i = 0; i < zi.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                // A relative immediate is the distance of a branch, so it gives a target and never
                // a number feature.
                if (op.imm.is_relative) {
                    ZyanU64 abs;
                    if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&zi, &op, va, &abs)))
                        target = abs;
                    continue;
                }
                // The value as the instruction uses it: a signed immediate
                // is sign-extended to the operand size ("cmp eax, -52"
                // compares with 0xFFFFFFCC, not with the byte 0xCC it is
                // encoded as); an unsigned one keeps its own size.
                std::uint64_t value = op.imm.is_signed ? static_cast<std::uint64_t>(op.imm.value.s) : op.imm.value.u;
                // For "cmp eax, -52" the signed value is 0xFFFFFFFFFFFFFFCC and the operand width
                // 32, so the mask below leaves 0xFFFFFFCC.
                const unsigned size = op.imm.is_signed && zi.operand_width ? zi.operand_width
                                      : op.size                            ? op.size
                                                                           : zi.operand_width;
                // A width of 64 needs no mask, and shifting a 64-bit value by 64 would be
                // undefined.
                if (size > 0 && size < 64)
                    value &= (std::uint64_t{1} << size) - 1;
                if (IsAddress(value)) {
                    Referenced(ea, value);
                } else if (!StackAdjustment(zi, ops)) {
                    Number(ea, value, i);
                    // A 32-bit constant sign-extended into a 64-bit operand
                    // ("mov rcx, 0xFFFFFFFF80000001" for HKEY_CURRENT_USER) is
                    // also the constant as written.
                    if (size == 64 && value >= 0xFFFFFFFF80000000ull)
                        Number(ea, value & 0xFFFFFFFFull, i);
                }
                // Only a constant moved into stack memory can build a stack string. The first
                // operand is the destination, so it is already decoded when the constant is
                // reached.
                if (zi.mnemonic == ZYDIS_MNEMONIC_MOV && i == 1 && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                    IsStackRegister(ops[0].mem.base))
                    StackBytes(value, size);
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                Memory(zi, op, i, ea, va, slot, viaMemory, viaRegisterMemory);
            } else if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && i == 0 && (isCall || isJump)) {
                called = op.reg.value;
            }
        }
        if (zi.mnemonic == ZYDIS_MNEMONIC_XOR || zi.mnemonic == ZYDIS_MNEMONIC_PXOR || zi.mnemonic == ZYDIS_MNEMONIC_XORPS ||
            zi.mnemonic == ZYDIS_MNEMONIC_XORPD || zi.mnemonic == ZYDIS_MNEMONIC_VPXOR || zi.mnemonic == ZYDIS_MNEMONIC_VXORPS ||
            zi.mnemonic == ZYDIS_MNEMONIC_VXORPD || zi.mnemonic == ZYDIS_MNEMONIC_VPXORD || zi.mnemonic == ZYDIS_MNEMONIC_VPXORQ)
            NonZeroingXor(zi, ops, ea);
        // This needs the slot found by the operand loop, and must come before the call handling,
        // which looks registers up and then forgets the volatile ones.
        TrackRegisters(zi, ops, decoded, slot);

        if (isCall) {
            Call call{ea, kNoAddress, false};
            if (target != kNoAddress) {
                const Address t = m_mapping->Va2Ea(target);
                // A call to the very next instruction pushes its own address instead of entering a
                // function, so no callee is looked up. A 5-byte call at 0x1000 with distance 0 has
                // the target 0x1005.
                if (target == va + zi.length)
                    Characteristic("call $+5", Scope::INSTRUCTION, ea);
                else if (t != kNoAddress)
                    CalledAt(ea, t);
                call = {ea, t, t != kNoAddress};
                CrossSection(ea, t);
            } else if (slot != kNoAddress && m_imports.count(slot)) {
                // A call straight through an import slot has a known callee, so it gets its api
                // names but is not marked as indirect.
                const ImportName& imp = m_imports.at(slot);
                Api(ea, imp.module, imp.name);
                call.target = slot;
            } else if (called != ZYDIS_REGISTER_NONE && m_registers.count(Widest(called))) {
                // TrackRegisters stores only slots that Memory found among the imports, so both
                // lookups here succeed. The call gets the api names and is marked as indirect as
                // well.
                const Address s = m_registers.at(Widest(called));
                const ImportName& imp = m_imports.at(s);
                Api(ea, imp.module, imp.name);
                call.target = s;
                Characteristic("indirect call", Scope::INSTRUCTION, ea);
            } else if (called != ZYDIS_REGISTER_NONE || viaRegisterMemory || viaMemory) {
                Characteristic("indirect call", Scope::INSTRUCTION, ea);
            }
            // Every decoded call leaves a record, even with no known target. The last field is
            // true only for a direct target that maps into the file; for an import the target is
            // the slot.
            m_calls.push_back(call);
            // A block runs on across calls: what the called function may
            // change is no longer known.
            for (ZydisRegister r : {ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_R8,
                                    ZYDIS_REGISTER_R9, ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11})
                m_registers.erase(r);
        } else if (isJump) {
            if (target != kNoAddress) {
                const Address t = m_mapping->Va2Ea(target);
                CrossSection(ea, t);
                // A tail call into an import.
                if (zi.meta.category == ZYDIS_CATEGORY_UNCOND_BR && t != kNoAddress && !IsFunctionStart(ea)) {
                    // A jump that is the first instruction of its function is the import stub
                    // itself and is left out: its callers get the name through Callee. Functions
                    // with an empty module are not imports and are passed over.
                    if (auto imp = Callee(t); imp && !imp->module.empty())
                        Api(ea, imp->module, imp->name);
                }
            } else if (slot != kNoAddress && m_imports.count(slot) && !IsFunctionStart(ea)) {
                // The same rule as for direct jumps: only a jump through a slot from within a
                // function counts as using the api.
                const ImportName& imp = m_imports.at(slot);
                Api(ea, imp.module, imp.name);
            }
        }
    }

    // "sub esp, 0x40": the size of a stack frame, not a constant of the program.
    static bool StackAdjustment(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops)
    {
        // ESP widens to RSP, so "add esp, 12" after a 32-bit call is covered too, while adding to
        // another register still gives a number.
        return (zi.mnemonic == ZYDIS_MNEMONIC_ADD || zi.mnemonic == ZYDIS_MNEMONIC_SUB) &&
               ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && Widest(ops[0].reg.value) == ZYDIS_REGISTER_RSP;
    }

    void Mnemonic(ZydisMnemonic mnemonic, Address ea)
    {
        // Used as a direct index, which holds because the constructor sizes the table for every
        // mnemonic value whenever the decoder is in use.
        FeatureId& id = m_mnemonics[mnemonic];
        if (id == FeatureIndex::kNone) {
            const char* text = ZydisMnemonicGetString(mnemonic);
            id = m_index.Intern(FeatureKind::MNEMONIC, Scope::INSTRUCTION, text ? text : "");
            // Other names of the same instruction that rules use.
            static const std::map<ZydisMnemonic, const char*> aliases = {
                {ZYDIS_MNEMONIC_RET, "retn"},   {ZYDIS_MNEMONIC_INT1, "icebp"},  {ZYDIS_MNEMONIC_PUSHAD, "pusha"},
                {ZYDIS_MNEMONIC_POPAD, "popa"}, {ZYDIS_MNEMONIC_PUSHFD, "pushf"}, {ZYDIS_MNEMONIC_POPFD, "popf"}};
            auto alias = aliases.find(mnemonic);
            // Having no alias is stored as kNone, so the name and its alias are looked up only the
            // first time a mnemonic appears. A "ret" then adds both "ret" and "retn" at each
            // place.
            m_aliases[mnemonic] = alias == aliases.end()
                                      ? FeatureIndex::kNone
                                      : m_index.Intern(FeatureKind::MNEMONIC, Scope::INSTRUCTION, alias->second);
        }
        m_index.Add(id, ea);
        if (auto a = m_aliases.find(mnemonic); a != m_aliases.end() && a->second != FeatureIndex::kNone)
            m_index.Add(a->second, ea);
    }

    // The cases are tried in order: segment access, fixed address, then address through registers.
    // The three output arguments change only when their case applies, so X86 must set them up
    // before its loop.
    void Memory(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand& op, unsigned i, Address ea,
                std::uint64_t va, std::uint64_t& slot, bool& viaMemory, bool& viaRegisterMemory)
    {
        const auto& m = op.mem;
        const std::int64_t disp = m.disp.has_displacement ? m.disp.value : 0;
        const bool segmented = m.segment == ZYDIS_REGISTER_FS || m.segment == ZYDIS_REGISTER_GS;
        if (m.segment == ZYDIS_REGISTER_FS)
            Characteristic("fs access", Scope::INSTRUCTION, ea);
        else if (m.segment == ZYDIS_REGISTER_GS)
            Characteristic("gs access", Scope::INSTRUCTION, ea);
        // This must come before the test for absolute addresses, which would accept such an
        // operand too: its displacement counts from the segment's base and is not an address in
        // the file.
        if (segmented && m.base == ZYDIS_REGISTER_NONE && m.index == ZYDIS_REGISTER_NONE) {
            // The thread environment block: fs:[0x30] / gs:[0x60] is its
            // pointer to the process environment block.
            if ((m.segment == ZYDIS_REGISTER_FS && disp == 0x30 && m_index.bits == 32) ||
                (m.segment == ZYDIS_REGISTER_GS && disp == 0x60 && m_index.bits == 64))
                Characteristic("peb access", Scope::INSTRUCTION, ea);
            OffsetFeature(ea, disp, i);
            return;
        }
        if (IsAbsolute(op)) {
            ZyanU64 abs;
            if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&zi, &op, va, &abs)))
                return;
            const Address target = m_mapping->Va2Ea(abs);
            if (target != kNoAddress && m_imports.count(target)) {
                // The operand names an import, so it counts neither as a data reference nor as an
                // unknown place in memory.
                slot = target;
                return;
            }
            viaMemory = true;
            if (IsAddress(abs))
                Referenced(ea, abs);
            return;
        }
        // Set before the stack check, so that "call [ebp-4]" is still reported as an indirect call
        // although it gives no offset.
        viaRegisterMemory = true;
        if (IsStackRegister(m.base))
            return; // locals and arguments
        // "[eax*4+0x403000]" has no base, and if 0x403000 lies in the file it is a reference.
        // "[ecx+0x10]" gives the offset 0x10, and a plain "[ecx]" the offset 0.
        if (m.base == ZYDIS_REGISTER_NONE && IsAddress(static_cast<std::uint64_t>(disp)))
            Referenced(ea, static_cast<std::uint64_t>(disp)); // a table indexed by a register
        else
            OffsetFeature(ea, disp, i);
    }

    void NonZeroingXor(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops, Address ea)
    {
        const unsigned n = zi.operand_count_visible;
        // The sources are the last two visible operands in both the two- and three-operand forms,
        // so "xor eax, eax" and "vpxor ymm0, ymm1, ymm1" are both recognised as clearing.
        if (n >= 2 && ops[n - 2].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[n - 1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            ops[n - 2].reg.value == ops[n - 1].reg.value)
            return; // clearing a register
        // Stack cookies are XORed with the stack or frame pointer.
        for (unsigned i = 0; i < n; ++i)
            if (ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && IsStackRegister(ops[i].reg.value))
                return;
        Characteristic("nzxor", Scope::INSTRUCTION, ea);
    }

    // Registers loaded from import slots within the block ("mov esi,
    // [CreateFileA]; call esi").
    void TrackRegisters(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops, unsigned decoded,
                        std::uint64_t slot)
    {
        // Written registers are forgotten before the new slot is stored; in the other order a load
        // would erase its own entry. The hidden operands matter here, for instance for the RDX
        // that a MUL overwrites.
        for (unsigned i = 0; i < decoded; ++i)
            if (ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && (ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                m_registers.erase(Widest(ops[i].reg.value));
        // Only a MOV puts the slot's content into the register; a LEA of the same slot would leave
        // the slot's address there.
        if (zi.mnemonic == ZYDIS_MNEMONIC_MOV && slot != kNoAddress && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER)
            m_registers[Widest(ops[0].reg.value)] = slot;
    }

    // Bytes are taken from the lowest up, as they lie in memory. 0x6E65706F is "open" and counts
    // 4. Zero bytes are skipped, so the wide pair 0x0070006F counts 2. One unprintable byte
    // discards the whole value, which is why the count is kept apart until the end.
    void StackBytes(std::uint64_t value, unsigned bits)
    {
        std::size_t chars = 0;
        for (unsigned k = 0; k < bits / 8; ++k) {
            const auto c = static_cast<std::uint8_t>(value >> (8 * k));
            if (c == 0)
                continue;
            if (!Printable(c))
                return;
            ++chars;
        }
        m_stackChars += chars;
    }

    void CrossSection(Address from, Address to)
    {
        if (to == kNoAddress)
            return;
        const Region* a = m_mapping->GetRegion(from);
        const Region* b = m_mapping->GetRegion(to);
        // Regions are compared by their start. Import slots are excepted, since reaching one in
        // another region is the normal way to call an import.
        if (a && b && a->GetStart() != b->GetStart() && !m_imports.count(to))
            Characteristic("cross section flow", Scope::INSTRUCTION, from);
    }

    // An ordinary function has no import or known name, so a call to it adds no api feature.
    void CalledAt(Address site, Address target)
    {
        if (auto imp = Callee(target))
            Api(site, imp->module, imp->name);
    }

    bool IsFunctionStart(Address ea) const { return m_extractor.IsFunctionStart(ea); }

    // Architectures other than x86: mnemonics, immediates and references.
    void Generic(const Instruction& insn)
    {
        const Address ea = insn.GetStart();
        std::vector<Instruction::InstructionToken> tokens;
        insn.Tokenize(tokens, true);
        unsigned operand = 0;
        for (const auto& t : tokens) {
            // The operand position is counted from the commas passed so far: in "add x0, x1, #4"
            // two of them come before the 4, so it is recorded at operand 2.
            if (t.kind == TOKEN_MNEMONIC)
                Instruction_(FeatureKind::MNEMONIC, AsciiLower(ConvertToUtf8(t.text)), ea);
            else if (t.kind == TOKEN_SEPARATOR && t.text.find(L',') != std::wstring::npos)
                ++operand;
            else if (t.kind == TOKEN_IMMEDIATE && !IsAddress(t.value))
                Number(ea, t.value, operand);
        }
        for (const Reference& r : insn.GetOutgoingReferences()) {
            if (r.address == kNoAddress)
                continue;
            // References with this bit set are followed only from call instructions. From other
            // instructions they are ignored, so their targets are never read as strings or bytes.
            if (r.flags & 4) {
                if (insn.type == INSN_CALL) {
                    CalledAt(ea, r.address);
                    m_calls.push_back({ea, r.address, true});
                }
            } else if (auto imp = m_imports.find(r.address); imp != m_imports.end()) {
                // Loading an import's slot already counts as using the api, as the call itself may
                // go through a register, which is not tracked here.
                if (insn.type == INSN_CALL || insn.type == INSN_MEMORY || insn.type == INSN_MOVE)
                    Api(ea, imp->second.module, imp->second.name);
            } else {
                // Referenced takes a virtual address while the reference holds a mapped one, so it
                // is converted here and back again inside.
                Referenced(ea, m_mapping->Ea2Va(r.address));
            }
        }
    }

    FeatureIndex& m_index;
    std::vector<Call>& m_calls;
    const Extractor& m_extractor;
    const std::shared_ptr<File>& m_file;
    const std::shared_ptr<MappingAnnotation>& m_mapping;
    const std::shared_ptr<const Assembly>& m_assembly;
    const std::map<Address, ImportName>& m_imports;
    const std::map<Address, std::string>& m_named;
    const ZydisDecoder& m_decoder;
    const int m_architecture;
    // Indexed by mnemonic; kNone marks one not seen yet. It stays empty for architectures that do
    // not use the decoder.
    std::vector<FeatureId> m_mnemonics;
    std::map<ZydisMnemonic, FeatureId> m_aliases;
    // An empty optional means the target was looked up and has no name.
    std::unordered_map<Address, std::optional<ImportName>> m_callees;
    // These ids, like those of the mnemonics, belong to m_index and mean nothing in another index.
    std::unordered_map<Address, FeatureId> m_references;
    std::map<ZydisRegister, Address> m_registers; // register -> import slot, within a block
    // Holds kNoAddress while the walk is outside every block.
    Address m_blockStart = kNoAddress;
    std::size_t m_stackChars = 0;
};

// The walker and its caches last for this one run, and the extractor is only read. Registers and
// stack characters are not carried between runs, so a block split over two runs is seen as two
// separate parts.
void WalkCode(const Extractor& extractor, FeatureIndex& index, std::vector<Call>& calls, std::size_t first,
              std::size_t last)
{
    CodeWalker(extractor, index, calls).Walk(first, last);
}

} // namespace zefra::capa::extraction
