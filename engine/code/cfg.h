// Control flow ('CFG'), loops ('LOOP') and functions ('FUNC').
//
// 'CFG' finds code by recursive descent from the entry point, the file's
// symbols ('SYMS': exports, entry points, functions of the ELF symbol tables
// and of the COFF symbol table, PLT stubs), the user's function starts and
// the function records of the unwinding data (unwind.h: ELF .eh_frame, x64
// PE .pdata). It follows the jump tables of x86 and x86-64 code (the table
// an indirect jump reads, as many entries as the compare before it allows)
// and, on 32-bit ARM, the Thumb state of entry points, symbols and branch
// targets. Then (each switchable) it follows code addresses found in
// instruction operands ("cfg_disable_coderef_sweep") and pointers stored in
// data ("cfg_disable_dataref_sweep"), and decodes what is left of the
// executable regions ("cfg_disable_linear_sweep"), keeping only runs that
// look like code ("cfg_disable_markov") and are not zero fill. What these
// sweeps guess never starts a function inside a function range the file
// states (unwinding records, symbol sizes: it is decoded as part of that
// function) and never decodes into or across an instruction found before;
// only code reached from what the file states may overlap, and only on x86.
// A place a sweep guessed gives way to code that flow reaches later and
// that overlaps it: the guess and the run decoded from it alone are dropped
// (with the function start they made) and the linear sweep looks at what
// the flow left of their bytes again. A call to the instruction after it
// (reading the program counter) calls no function.
//
// Basic blocks end at jumps, calls, returns and before every jump target.
// Edges:
//   successors   (target block start, kind): FALL_THROUGH to the next block,
//                JUMP to a branch target, CALL to the called function's start,
//                EXCEPTION from every block that overlaps a try block to the
//                target of each of its handlers ('EXCP'), whose code is
//                decoded as the runtime would reach it;
//   predecessors (address of the instruction that transfers control, kind),
//                the same edges seen from their target.
// A block that ends without a transfer of its own (split before a jump
// target, or ending with a call that returns) has the CONTINUES flag and a
// FALL_THROUGH successor. A block whose decoding failed has the ERROR flag;
// its length counts the bytes that did decode.
#pragma once

#include "engine/code/instruction.h"
#include "engine/core/annotation.h"
#include "engine/core/debuginfo.h"
#include "engine/core/indexediterator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class BasicBlock : public LocalizedNote {
public:
    enum Flag : std::uint8_t { ERROR = 1, CONTINUES = 2 };
    enum EdgeKind : std::uint8_t { FALL_THROUGH = 0, JUMP = 1, CALL = 2, EXCEPTION = 3 };
    class EdgeList;
    // An edge as callers see it. A list built or copied outside the
    // control-flow analysis holds these: 12 bytes each, the address on
    // 4-byte alignment and the kind sharing a word with the size of the
    // list the edge begins.
#pragma pack(push, 4)
    struct Edge {
        Edge() = default;
        Edge(Address address, std::uint8_t kind) : address(address), kind(kind & 3u) {}
        Address address = 0;
        std::uint32_t kind : 2 = FALL_THROUGH; // an EdgeKind

    private:
        friend class EdgeList;
        friend class BasicBlock;
        // The size of the list this edge begins, so that a list is one word.
        std::uint32_t m_listSize : 30 = 0;
    };
#pragma pack(pop)
    // The control-flow analysis' own table holds millions of edges: where
    // every address fits in 32 bits (all files of ordinary size), an edge
    // there takes 8 bytes; the list makes an Edge of it when read.
    struct NarrowEdge {
        std::uint32_t address = 0;
        std::uint32_t kind : 2 = FALL_THROUGH;

    private:
        friend class EdgeList;
        friend class BasicBlock;
        std::uint32_t m_listSize : 30 = 0;
    };
    // The edges of one block. The control-flow analysis keeps the edges of
    // all its blocks in one table and each block's list is a run of it (no
    // allocation per block, which millions of blocks would pay); a list
    // built or copied elsewhere holds an array of its own. A list is the
    // address of its first edge, which holds the count: 8 bytes a list, of
    // at most kMaxSize edges (12 GB of them: no file gets near). Elements
    // are values: operator[] and the iterators hand out Edges made on the
    // spot.
    class EdgeList {
    public:
        static constexpr std::size_t kMaxSize = (std::size_t{1} << 30) - 1;

        using const_iterator = IndexedIterator<EdgeList, Edge>;

        EdgeList() = default;
        EdgeList(const std::vector<Edge>& edges) { Assign(edges.begin(), edges.end()); }
        EdgeList(const EdgeList& other) { Assign(other.begin(), other.end()); }
        EdgeList(EdgeList&& other) noexcept : m_bits(other.m_bits) { other.m_bits = 0; }
        EdgeList& operator=(const EdgeList& other)
        {
            if (this != &other)
                Assign(other.begin(), other.end());
            return *this;
        }
        EdgeList& operator=(EdgeList&& other) noexcept
        {
            if (this != &other) {
                Release();
                std::swap(m_bits, other.m_bits);
            }
            return *this;
        }
        ~EdgeList() { Release(); }

        const_iterator begin() const { return {this, 0}; }
        const_iterator end() const { return {this, size()}; }
        std::size_t size() const
        {
            if (!m_bits)
                return 0;
            return Narrow() ? NarrowData()->m_listSize : Data()->m_listSize;
        }
        bool empty() const { return m_bits == 0; }
        Edge operator[](std::size_t i) const
        {
            if (!Narrow())
                return Data()[i];
            const NarrowEdge& e = NarrowData()[i];
            return Edge(e.address, static_cast<std::uint8_t>(e.kind));
        }
        // Appends one edge (blocks made by hand; the list then owns its array).
        void push_back(const Edge& edge);
        // The list is the run [edges, edges + n) of a table that outlives the
        // block (the control-flow analysis' own); the run's first edge takes
        // the count.
        void Borrow(Edge* edges, std::size_t n);
        void Borrow(NarrowEdge* edges, std::size_t n);

    private:
        friend class BasicBlock;
        // A list that reads a run it does not own (a block's successors or
        // predecessors): bits has no kOwned.
        explicit EdgeList(std::uintptr_t bits) : m_bits(bits) {}
        // Edges are aligned on 4 bytes: the two low bits are free.
        static constexpr std::uintptr_t kOwned = 1;  // the array is the list's
        static constexpr std::uintptr_t kNarrow = 2; // a run of NarrowEdges
        static constexpr std::uintptr_t kFlags = kOwned | kNarrow;
        bool Narrow() const { return (m_bits & kNarrow) != 0; }
        Edge* Data() const { return reinterpret_cast<Edge*>(m_bits & ~kFlags); }
        NarrowEdge* NarrowData() const { return reinterpret_cast<NarrowEdge*>(m_bits & ~kFlags); }
        template <class It>
        void Assign(It first, It last);
        void Release();

        std::uintptr_t m_bits = 0; // the first edge (null: empty), | kOwned, | kNarrow
    };
    BasicBlock() = default;
    BasicBlock(Address start, std::uint64_t size, std::uint32_t length, std::uint8_t flags)
        : LocalizedNote(start, size), length(length), flags(flags) {}
    BasicBlock(const BasicBlock& other);
    BasicBlock(BasicBlock&& other) noexcept
        : LocalizedNote(other), length(other.length), flags(other.flags), m_lists(other.m_lists),
          m_edges(other.m_edges)
    {
        other.m_lists = 0;
        other.m_edges = 0;
    }
    BasicBlock& operator=(const BasicBlock& other);
    BasicBlock& operator=(BasicBlock&& other) noexcept;
    ~BasicBlock() override { ReleaseEdges(); }

    // Error flag clear and the decoded length covers the block.
    static bool IsValid(const BasicBlock& block)
    {
        return !(block.flags & ERROR) && block.length >= block.m_size;
    }
    bool IsCode() const { return IsValid(*this); }

    // The block's edges, read in place: valid while the block lives and its
    // edges are not changed (a copy of a list holds its own edges).
    EdgeList Successors() const
    {
        return (m_lists & HAS_SUCCESSORS) ? EdgeList(m_edges & ~EdgeList::kOwned) : EdgeList();
    }
    EdgeList Predecessors() const;
    // Blocks made by hand (the block then owns its edges).
    void SetEdges(const std::vector<Edge>& successors, const std::vector<Edge>& predecessors);
    void AddSuccessor(const Edge& edge);
    void AddPredecessor(const Edge& edge);
    // The block's edges are the run [edges, edges + successors + predecessors)
    // of a table that outlives it (the control-flow analysis' own): its
    // successors, then its predecessors. The first edge of each list takes
    // its count.
    void BorrowEdges(Edge* edges, std::size_t successors, std::size_t predecessors);
    void BorrowEdges(NarrowEdge* edges, std::size_t successors, std::size_t predecessors);

    std::uint32_t length = 0;
    std::uint8_t flags = 0;

private:
    enum : std::uint8_t { HAS_SUCCESSORS = 1, HAS_PREDECESSORS = 2 };
    template <class E>
    void Lend(E* edges, std::size_t successors, std::size_t predecessors, std::uintptr_t narrow);
    // Makes the block own a copy of the given edges (successors first).
    void OwnEdges(const std::vector<Edge>& all, std::size_t successors);
    std::vector<Edge> AllEdges() const;
    void ReleaseEdges();

    // Which of the two lists has edges.
    std::uint8_t m_lists = 0;
    // Both lists in one word, as EdgeList keeps one: the first edge of the
    // block's run (null: no edges) | EdgeList::kOwned | EdgeList::kNarrow.
    // The successors come first; each list's first edge holds its count.
    std::uintptr_t m_edges = 0;
};

// Millions of blocks, made once in address order: one array, no node each.
class CFG : public MapAnnotation<BasicBlock, FlatMap<BasicBlock>> {
    ZEFRA_COMPONENT(CFG, "CFG")
public:
    explicit CFG(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;

    // Start of the instruction holding the address, or kNoAddress.
    Address GetInstructionStart(Address a, const BasicBlock* block = nullptr) const;
    const BasicBlock* GetNextBlock(const BasicBlock& block) const;
    // The decoded instructions, sorted by address (shared with 'ASMB').
    const InstructionList& GetInstructions() const;
    // The instruction starting exactly at a, or null.
    FoundInstruction GetInstructionAt(Address a) const;
    // The function starts the analysis found, sorted, with how each was found
    // (a FunctionStart::Source) and the name it came with (may be empty).
    struct FunctionStart {
        // UNWIND: an unwinding record of the file (.eh_frame, .pdata).
        enum Source : std::uint8_t {
            ENTRY = 0, EXPORT = 1, SYMBOL = 2, USER = 3, CALL = 4, CODEREF = 5, DATAREF = 6, SWEEP = 7, UNWIND = 8
        };
        Address address = kNoAddress;
        std::uint8_t source = CALL;
        // The symbol ('SYMS') or user function ('USFN') whose name the start
        // came with, or null; the CFG keeps those components alive, so that
        // the name is kept once, by them.
        const NamedNote* namedBy = nullptr;
        // The end the file states for the function (its unwinding record, the
        // size of its symbol), or kNoAddress.
        Address end = kNoAddress;
        // The name the start came with (may be empty).
        std::wstring GetName() const { return namedBy ? namedBy->GetName() : std::wstring(); }
    };
    const std::vector<FunctionStart>& GetFunctionStarts() const { return m_starts; }
    const std::shared_ptr<const CodeContext>& GetContext() const { return m_context; }
    const std::shared_ptr<const InstructionList>& GetInstructionList() const { return m_instructions; }
    // Blocks put together outside a run (tests, tools) take the decoded
    // instructions they cover, shared with 'ASMB' as a run shares them.
    void Adopt(std::shared_ptr<const CodeContext> context, std::shared_ptr<const InstructionList> list)
    {
        m_context = std::move(context);
        m_instructions = std::move(list);
    }

private:
    std::shared_ptr<const CodeContext> m_context;
    std::shared_ptr<const InstructionList> m_instructions;
    std::vector<FunctionStart> m_starts;
    // The components the starts' names point into.
    std::vector<std::shared_ptr<const Annotation>> m_namers;
    // The edges of every block, each block's successors followed by its
    // predecessors a run of it: of 8 bytes an edge where every address fits
    // in 32 bits.
    std::vector<BasicBlock::Edge> m_edges;
    std::vector<BasicBlock::NarrowEdge> m_narrowEdges;
};

class Loop : public LocalizedNote {
public:
    using LocalizedNote::LocalizedNote;
};

// Natural loops: a back edge from a block to a block at or before it in the
// same function that dominates it; the loop covers [header, end of the last
// block of the loop).
class Loops : public MapAnnotation<Loop> {
    ZEFRA_COMPONENT(Loops, "LOOP")
public:
    explicit Loops(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;
};

class Function : public LocalizedNote, public NamedNote, public DangerousNote, public ScriptableNote {
public:
    Function() = default;
    // A function with a prototype of its own (the user's).
    Function(Address start, std::uint64_t size, FunctionPrototype prototype, bool defaultName)
        : LocalizedNote(start, size), m_prototype(std::make_shared<const FunctionPrototype>(std::move(prototype))),
          m_defaultName(defaultName) {}
    // A function known by its name and module alone, as the analysis finds
    // most: its prototype is made from them when asked.
    Function(Address start, std::uint64_t size, const std::wstring& name, const std::wstring& module, bool defaultName)
        : LocalizedNote(start, size), m_name(name), m_module(module), m_defaultName(defaultName) {}
    std::wstring GetName() const override { return m_prototype ? m_prototype->GetPrototypeName() : m_name.Get(); }
    // A script reaches the function through the 'FUNC' component at its start.
    std::wstring GetScriptSnippet(const std::shared_ptr<Analysis>& analysis) const override;
    std::string GetScriptHelp() const override;
    FunctionPrototype GetPrototype() const;
    bool HasDefaultName() const { return m_defaultName; }
    // Label of an address inside the function: "name" at its start, else
    // "name+0xOFFSET" (localLabels: "loc_ADDRESS"); empty outside it.
    std::wstring GetLabel(Address va, bool localLabels) const;

    std::uint32_t blockCount = 0;
    std::uint8_t source = CFG::FunctionStart::CALL; // how its start was found
    Address vaStart = 0;                             // virtual address of the start

private:
    // Tens of thousands of functions: most keep their name and module alone
    // (64 bytes), the others share their prototype with their copies.
    std::shared_ptr<const FunctionPrototype> m_prototype;
    CompactText m_name;
    CompactText m_module;
    bool m_defaultName = true;
};

// Functions: one per start the control-flow analysis found; each covers the
// contiguous run of its own blocks from its start up to the next function,
// or, when the file states the function's end (its unwinding record, the
// size of its symbol), the range up to that end (and not past the next
// function).
// Engine-made names are "sub_" and the virtual address in hexadecimal.
// Made once in address order: one array, no node each.
class Functions : public MapAnnotation<Function, FlatMap<Function>> {
    ZEFRA_COMPONENT(Functions, "FUNC")
public:
    explicit Functions(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;
    bool HasMenuEntries() const override { return true; }
};

} // namespace zefra
