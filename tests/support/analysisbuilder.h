// A small analysis built in memory for window tests, without running the
// engine: a file of given bytes, then, in the order they were asked for, the
// mapping, annotations of test elements, comments and bookmarks. View tests
// share it; a view that draws something new (functions, code blocks, strings,
// constants, ...) adds a step for it here rather than building its own.
#pragma once

#include "engine/code/codecontext.h"
#include "engine/code/decompiler.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/filetype.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "engine/data/components.h"
#include "engine/formats/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// An element with everything the data views draw: a place, a name, a
// category and a danger level.
class TestNote : public zefra::LocalizedNote, public zefra::NamedNote, public zefra::CategorizedNote,
                 public zefra::DangerousNote
{
public:
    TestNote() = default;
    TestNote(zefra::Address start, std::uint64_t size, zefra::NoteCategory category, std::wstring name,
             std::uint8_t danger = 0, std::wstring dangerText = L"")
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(category)),
          DangerousNote(danger, std::move(dangerText)), m_name(std::move(name))
    {
    }
    std::wstring GetName() const override { return m_name; }

private:
    std::wstring m_name;
};

// An annotation of any tag and rank holding test elements.
class TestNotes : public zefra::UserMapAnnotation<TestNote>
{
public:
    TestNotes(zefra::Analysis& analysis, zefra::Tag tag, std::uint8_t order = 128, bool displayable = true)
        : UserMapAnnotation(analysis), m_tag(tag), m_order(order), m_displayable(displayable)
    {
    }
    zefra::Tag GetTag() const override { return m_tag; }
    std::string GetTypeName() const override { return "TestNotes"; }
    bool IsDisplayable() const override { return m_displayable; }
    std::uint8_t GetDisplayOrder() const override { return m_order; }

    TestNotes& Add(const TestNote& note)
    {
        SetElement(note.GetStart(), note);
        return *this;
    }

private:
    zefra::Tag m_tag;
    std::uint8_t m_order;
    bool m_displayable;
};

// `size` bytes counting up from `first` in steps of `step` (modulo 256), so
// that neighbouring bytes differ.
inline std::vector<std::uint8_t> SteppedBytes(std::size_t size, std::uint8_t step, std::uint8_t first = 0)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = std::uint8_t(i * step + first);
    return bytes;
}

// The code annotations as the engine makes them, filled by hand.
class TestCFG : public zefra::CFG
{
public:
    using CFG::CFG;
    // A block at the same start replaces the one there.
    void Put(const zefra::BasicBlock& block) { m_elements.Put(block); }
};

class TestFunctions : public zefra::Functions
{
public:
    using Functions::Functions;
    void Put(const zefra::Function& function) { m_elements.Put(function); }
};

// A function with a danger level and tag (no analysis sets them yet).
class DangerousFunction : public zefra::Function
{
public:
    DangerousFunction(const zefra::Function& function, std::uint8_t level, std::wstring tag) : Function(function)
    {
        m_dangerLevel = level;
        m_dangerTag = std::move(tag);
    }
};

class TestCrossReference : public zefra::CrossReference
{
public:
    using CrossReference::CrossReference;
    void Put(const zefra::References& refs) { m_elements.Put(refs); }
};

class TestExceptions : public zefra::Exceptions
{
public:
    using Exceptions::Exceptions;
    void Put(const zefra::TryBlock& block) { m_elements.push_back(block); }
};

class TestCapa : public zefra::CapaScan
{
public:
    using CapaScan::CapaScan;
    void Put(const zefra::CapaNote& note) { m_elements[note.GetStart()] = note; }
    // Rules and their evaluations live as long as the annotation.
    std::vector<std::shared_ptr<zefra::capa::RuleDefinition>> rules;
    std::vector<std::shared_ptr<zefra::capa::RuleEvaluation>> evaluations;
};

// What the builder needs to make a function.
struct FunctionSpec
{
    zefra::Address start = 0;
    std::uint64_t size = 0;
    std::wstring name;
    std::uint8_t dangerLevel = 0;
    std::wstring dangerTag;
    std::uint32_t blockCount = 0; ///< the function record's block count
    bool defaultName = false;     ///< a name the engine made up ("sub_...")
};

// A basic block with its edges (successors: target starts; predecessors:
// addresses of the transferring instructions).
struct BlockSpec
{
    zefra::Address start = 0;
    std::uint64_t size = 0;
    std::vector<zefra::BasicBlock::Edge> successors;
    std::vector<zefra::BasicBlock::Edge> predecessors;
    bool broken = false;
    std::uint8_t flags = 0; ///< more flags (BasicBlock::CONTINUES)
};

class AnalysisBuilder
{
public:
    explicit AnalysisBuilder(std::vector<std::uint8_t> bytes, std::wstring name = L"memory.bin")
        : m_bytes(std::move(bytes)), m_name(std::move(name))
    {
    }

    // The mapping: its image base and regions.
    AnalysisBuilder& Mapping(std::uint64_t imageBase, std::vector<zefra::Region> regions)
    {
        return Step([imageBase, regions = std::move(regions)](zefra::Analysis& analysis) {
            auto mapping = std::make_shared<zefra::MappingAnnotation>(analysis);
            mapping->SetImageBase(imageBase);
            for (const zefra::Region& region : regions)
                EXPECT_TRUE(mapping->AddRegion(region)) << region.GetStart();
            analysis.Annotate(mapping, false);
        });
    }

    // An annotation of test elements under `tag`, of display rank `order`.
    AnalysisBuilder& Notes(zefra::Tag tag, std::vector<TestNote> notes, std::uint8_t order = 128,
                           bool displayable = true)
    {
        return Step([tag, notes = std::move(notes), order, displayable](zefra::Analysis& analysis) {
            auto annotation = std::make_shared<TestNotes>(analysis, tag, order, displayable);
            for (const TestNote& note : notes)
                annotation->Add(note);
            analysis.Annotate(annotation, false);
        });
    }

    // A user comment, made as the user makes one (an undoable edit).
    AnalysisBuilder& Comment(zefra::Address address, std::wstring text)
    {
        return Step([address, text = std::move(text)](zefra::Analysis& analysis) {
            EXPECT_TRUE(analysis.GetUndoRedoManager().Do(std::make_shared<zefra::UserCommentOperation>(address, text)))
                << address;
        });
    }

    AnalysisBuilder& Bookmark(unsigned number, zefra::Address address)
    {
        return Step([number, address](zefra::Analysis& analysis) { analysis.Bookmark(number, address); });
    }
    // A parsed structure of definition `field` at `address` (its file bytes
    // at the mapping's offset of the address), named `name`.
    AnalysisBuilder& Structure(zefra::Address address, std::shared_ptr<const zefra::Field> field, std::wstring name)
    {
        return Step([address, field = std::move(field), name = std::move(name)](zefra::Analysis& analysis) {
            constexpr zefra::Tag tag = zefra::MakeTag("FSTC");
            std::shared_ptr<zefra::FileStructure> structures;
            if (analysis.HasAnnotation(tag))
                structures = std::dynamic_pointer_cast<zefra::FileStructure>(analysis.GetAnnotation(tag));
            if (!structures) {
                structures = std::make_shared<zefra::FileStructure>(analysis);
                analysis.Annotate(structures, false);
            }
            auto mapping = analysis.GetMapping();
            const std::uint64_t offset = mapping ? mapping->Ea2Off(address) : address;
            zefra::StructAccess access(zefra::FieldAccess(analysis.GetFile(), field, offset, 0, ""), address, nullptr);
            access.SetDisplayName(name);
            EXPECT_TRUE(structures->Add(access)) << address;
        });
    }

    // The file type as a format parser fills it: name, category, whether it
    // is text, and metadata groups; then an empty 'FSTC', as after a run
    // that placed no structure.
    AnalysisBuilder& Type(std::string name, zefra::FileCategory category,
                          std::vector<zefra::MetadataGroup> metadata = {}, bool text = false)
    {
        return Step([name = std::move(name), category, metadata = std::move(metadata), text](zefra::Analysis& analysis) {
            auto type = std::make_shared<zefra::FileType>(analysis);
            {
                zefra::FormatBuilder b(*type, analysis.GetFile());
                b.SetName(name);
                b.SetCategory(category);
                b.SetText(text);
                for (const zefra::MetadataGroup& group : metadata)
                    for (const auto& [key, value] : group.entries)
                        b.AddMetadata(group.name, key, value);
                b.Finish();
            }
            analysis.Annotate(type, false);
            if (!analysis.HasAnnotation(zefra::MakeTag("FSTC")))
                analysis.Annotate(std::make_shared<zefra::FileStructure>(analysis), false);
        });
    }

    // Entropy and digests ('ETPY'): one value per `resolution` file bytes and
    // the digests as given (empty: not computed).
    struct Digests
    {
        std::string md5, sha1, sha256, tlsh, imphash, richhash;
    };
    AnalysisBuilder& Entropy(std::uint64_t resolution, std::vector<std::uint8_t> values, Digests digests = {})
    {
        return Step([resolution, values = std::move(values), digests](zefra::Analysis& analysis) {
            class Given : public zefra::Entropy
            {
            public:
                Given(zefra::Analysis& a, std::uint64_t r, std::vector<std::uint8_t> v, const Digests& d)
                    : zefra::Entropy(a)
                {
                    m_resolution = r;
                    m_values = std::move(v);
                    m_md5 = d.md5;
                    m_sha1 = d.sha1;
                    m_sha256 = d.sha256;
                    m_tlsh = d.tlsh;
                    m_impHash = d.imphash;
                    m_richHash = d.richhash;
                    m_mapping = a.GetMapping();
                }
            };
            analysis.Annotate(std::make_shared<Given>(analysis, resolution, values, digests), false);
        });
    }

    // 'ASMB': the executable regions (every region when none is) decoded
    // one instruction after another for the architecture (zefra::ARCH_X86,
    // zefra::ARCH_AMD64, ...), undecodable bytes left to data items.
    // Decoding also starts at each of `starts` (and runs on until it meets an
    // instruction found before), as the control flow does at a function that
    // begins inside another instruction. `wrap`, when given, receives the
    // decoder and returns the one the instructions use (a test's decorator).
    using ContextWrap = std::function<std::shared_ptr<zefra::CodeContext>(std::shared_ptr<zefra::CodeContext>)>;
    AnalysisBuilder& Code(int architecture, std::vector<zefra::Address> starts = {}, ContextWrap wrap = {})
    {
        return Step([architecture, starts, wrap](zefra::Analysis& analysis) {
            auto mapping = analysis.GetMapping();
            auto context = zefra::CodeContext::Create(architecture, false, analysis.GetFile(), mapping);
            if (wrap)
                context = wrap(context);
            std::vector<zefra::Instruction> found;
            bool anyExecutable = false;
            for (const auto& [start, region] : mapping->GetElements())
                anyExecutable = anyExecutable || region.IsExecutable() || region.IsCode();
            for (const auto& [start, region] : mapping->GetElements()) {
                if (anyExecutable && !region.IsExecutable() && !region.IsCode())
                    continue;
                const auto code = analysis.GetFile()->ReadCopyVector(region.GetOffset(), region.GetFileSize());
                for (std::size_t at = 0; at < code.size();) {
                    zefra::DecodedInstruction d;
                    const std::size_t n = std::min<std::size_t>(context->GetMaxLength(), code.size() - at);
                    if (!context->Decode(code.data() + at, n, region.Ea2Va(start + at), d) || !d.length) {
                        ++at;
                        continue;
                    }
                    zefra::Instruction insn(start + at, d.length, d.type);
                    insn.flags = zefra::InstructionFlags(d);
                    insn.context = context.get();
                    CopyTraits(d, insn);
                    found.push_back(insn);
                    at += d.length;
                }
            }
            for (zefra::Address at : starts) {
                const zefra::Region* region = mapping->GetRegion(at);
                while (region && at < region->GetStart() + region->GetFileSize()) {
                    if (std::any_of(found.begin(), found.end(), [at](const auto& i) { return i.GetStart() == at; }))
                        break;
                    std::uint8_t bytes[16] = {};
                    const std::size_t n =
                        std::min<std::uint64_t>(16, region->GetStart() + region->GetFileSize() - at);
                    const auto copy = analysis.GetFile()->ReadCopyVector(region->Ea2Off(at), n);
                    std::copy(copy.begin(), copy.end(), bytes);
                    zefra::DecodedInstruction d;
                    if (!context->Decode(bytes, copy.size(), region->Ea2Va(at), d) || !d.length)
                        break;
                    zefra::Instruction insn(at, d.length, d.type);
                    insn.flags = zefra::InstructionFlags(d);
                    insn.context = context.get();
                    CopyTraits(d, insn);
                    found.push_back(insn);
                    at += d.length;
                }
            }
            std::stable_sort(found.begin(), found.end(),
                             [](const auto& x, const auto& y) { return x.GetStart() < y.GetStart(); });
            auto list = std::make_shared<zefra::InstructionList>();
            for (const zefra::Instruction& insn : found)
                list->push_back(insn);
            auto assembly = std::make_shared<zefra::Assembly>(analysis);
            assembly->Adopt(context, list);
            analysis.Annotate(assembly, false);
        });
    }

    // 'LOOP': loops as [start, start + size).
    AnalysisBuilder& Loops(std::vector<std::pair<zefra::Address, std::uint64_t>> loops)
    {
        return Step([loops = std::move(loops)](zefra::Analysis& analysis) {
            class Given : public zefra::Loops
            {
            public:
                using zefra::Loops::Loops;
                void Put(const zefra::Loop& loop) { m_elements[loop.GetStart()] = loop; }
            };
            auto annotation = std::make_shared<Given>(analysis);
            for (const auto& [start, size] : loops)
                annotation->Put(zefra::Loop(start, size));
            analysis.Annotate(annotation, false);
        });
    }

    // 'FUNC': functions at analysis addresses, named as given.
    AnalysisBuilder& Functions(std::vector<FunctionSpec> specs)
    {
        return Step([specs = std::move(specs)](zefra::Analysis& analysis) {
            auto functions = std::make_shared<TestFunctions>(analysis);
            auto mapping = analysis.GetMapping();
            for (const FunctionSpec& spec : specs) {
                zefra::FunctionPrototype prototype(spec.name, L"", {}, zefra::Type(L"int", 4), {}, false, false, false,
                                                   zefra::Visbility{}, zefra::CallingConvention{});
                zefra::Function function(spec.start, spec.size, prototype, spec.defaultName);
                function.vaStart = mapping->Ea2Va(spec.start);
                function.blockCount = spec.blockCount;
                functions->Put(DangerousFunction(function, spec.dangerLevel, spec.dangerTag));
            }
            analysis.Annotate(functions, false);
        });
    }

    // 'CFG': basic blocks over the instructions of 'ASMB' (given before).
    AnalysisBuilder& Blocks(std::vector<BlockSpec> specs)
    {
        return Step([specs = std::move(specs)](zefra::Analysis& analysis) {
            auto cfg = std::make_shared<TestCFG>(analysis);
            if (analysis.HasAnnotation(zefra::Assembly::tag))
                if (auto assembly = analysis.GetAnnotation<zefra::Assembly>())
                    cfg->Adopt(assembly->GetContext(), assembly->GetInstructionList());
            for (const BlockSpec& spec : specs) {
                zefra::BasicBlock block(spec.start, spec.size, spec.broken ? 0 : std::uint32_t(spec.size),
                                        std::uint8_t((spec.broken ? zefra::BasicBlock::ERROR : 0) | spec.flags));
                block.SetEdges(spec.successors, spec.predecessors);
                cfg->Put(block);
            }
            analysis.Annotate(cfg, false);
        });
    }

    AnalysisBuilder& Symbols(std::vector<zefra::Symbol> symbols)
    {
        return Step([symbols = std::move(symbols)](zefra::Analysis& analysis) {
            auto annotation = std::make_shared<zefra::Symbols>();
            for (const auto& symbol : symbols)
                annotation->Add(symbol);
            analysis.Annotate(annotation, false);
        });
    }

    AnalysisBuilder& Strings(std::vector<zefra::String> strings)
    {
        return Step([strings = std::move(strings)](zefra::Analysis& analysis) {
            analysis.Annotate(zefra::Strings::FromList(strings), false);
        });
    }

    AnalysisBuilder& Constants(std::vector<zefra::Constant> constants)
    {
        return Step([constants = std::move(constants)](zefra::Analysis& analysis) {
            auto annotation = std::make_shared<zefra::Constants>(analysis);
            for (const auto& constant : constants)
                EXPECT_TRUE(annotation->Add(constant)) << constant.GetStart();
            analysis.Annotate(annotation, false);
        });
    }

    // A program of the architecture (zefra::ARCH_X86, ...) whose functions
    // the engine's function decompiler ('DCMP') decompiles from the bytes:
    // the file type of an ELF file and the decompiler.
    AnalysisBuilder& Decompilable(int architecture)
    {
        return Step([architecture](zefra::Analysis& analysis) {
            auto type = std::make_shared<zefra::FileType>(analysis);
            {
                zefra::FormatBuilder b(*type, analysis.GetFile());
                b.SetName("ELF");
                b.SetCategory(zefra::CATEGORY_PROGRAM);
                b.SetArchitecture(architecture, architecture == zefra::ARCH_X86 ? 4 : 8);
                b.Finish();
            }
            analysis.Annotate(type, false);
            analysis.Annotate(std::make_shared<zefra::FunctionDecompiler>(analysis), false);
        });
    }

    // 'CONS' as the engine computes it: the known constants in the mapped
    // bytes, and the scanner that also names single numbers.
    AnalysisBuilder& ScannedConstants()
    {
        return Step([](zefra::Analysis& analysis) {
            auto annotation = std::make_shared<zefra::Constants>(analysis);
            zefra::ComputeContext context(analysis, zefra::Constants::tag);
            annotation->Compute(context);
            analysis.Annotate(annotation, false);
        });
    }

    // 'XREF': who refers to each address.
    AnalysisBuilder& CrossReferences(std::vector<zefra::References> elements)
    {
        return Step([elements = std::move(elements)](zefra::Analysis& analysis) {
            auto annotation = std::make_shared<TestCrossReference>(analysis);
            for (const auto& element : elements)
                annotation->Put(element);
            analysis.Annotate(annotation, false);
        });
    }

    // 'STCK': the stack analysis' results, given through its setters
    // (block stacks, the stack after instructions, stack effects).
    AnalysisBuilder& Stack(std::function<void(zefra::TopStackAnalysis&)> fill)
    {
        return Step([fill = std::move(fill)](zefra::Analysis& analysis) {
            auto stack = std::make_shared<zefra::TopStackAnalysis>(analysis);
            fill(*stack);
            analysis.Annotate(stack, false);
        });
    }

    // 'EXCP': try blocks in address order.
    AnalysisBuilder& TryBlocks(std::vector<zefra::TryBlock> blocks)
    {
        return Step([blocks = std::move(blocks)](zefra::Analysis& analysis) {
            auto annotation = std::make_shared<TestExceptions>(analysis);
            for (const auto& block : blocks)
                annotation->Put(block);
            analysis.Annotate(annotation, false);
        });
    }

    // 'CAPA': rules (by name) matched at one place each.
    AnalysisBuilder& CapaMatches(std::vector<std::pair<zefra::Address, std::vector<std::string>>> matches)
    {
        return Step([matches = std::move(matches)](zefra::Analysis& analysis) {
            auto annotation = std::make_shared<TestCapa>(analysis);
            for (const auto& [address, names] : matches) {
                zefra::CapaNote note(address, 1);
                for (const std::string& name : names) {
                    auto rule = std::make_shared<zefra::capa::RuleDefinition>();
                    rule->name = name;
                    auto evaluation = std::make_shared<zefra::capa::RuleEvaluation>();
                    evaluation->rule = rule.get();
                    annotation->rules.push_back(rule);
                    annotation->evaluations.push_back(evaluation);
                    note.entries.push_back(evaluation.get());
                }
                annotation->Put(note);
            }
            analysis.Annotate(annotation, false);
        });
    }

    // A user highlight, made as the user makes one.
    AnalysisBuilder& Highlight(zefra::Address start, std::uint64_t size, zefra::NoteCategory category,
                               std::wstring name, std::wstring text)
    {
        return Step([=](zefra::Analysis& analysis) {
            EXPECT_TRUE(analysis.GetUndoRedoManager().Do(
                std::make_shared<zefra::UserHighlightOperation>(start, size, category, name, text)))
                << start;
        });
    }

    AnalysisBuilder& Select(zefra::Address start, zefra::Address end)
    {
        return Step([start, end](zefra::Analysis& analysis) { analysis.Select(zefra::SelectedRange(start, end)); });
    }

    // The analysis, made by `environment` as the program makes it, or without
    // one when it is null.
    std::shared_ptr<zefra::Analysis> Build(const std::shared_ptr<zefra::AnalysisEnvironment>& environment = nullptr) const
    {
        auto file = std::make_shared<zefra::FileBuffer>(m_bytes, m_name, L"");
        auto analysis = environment ? environment->NewAnalysis(file) : std::make_shared<zefra::Analysis>(file, nullptr);
        EXPECT_NE(analysis, nullptr);
        if (analysis)
            for (const auto& step : m_steps)
                step(*analysis);
        return analysis;
    }

    // Runs the steps on an analysis made before (results that arrive later,
    // as a run's would); the builder's bytes are not used.
    void ApplyTo(zefra::Analysis& analysis) const
    {
        for (const auto& step : m_steps)
            step(analysis);
    }

private:
    static void CopyTraits(const zefra::DecodedInstruction& d, zefra::Instruction& insn)
    {
        insn.SetTraits(d.traits, d.traitCount);
    }

    AnalysisBuilder& Step(std::function<void(zefra::Analysis&)> step)
    {
        m_steps.push_back(std::move(step));
        return *this;
    }

    std::vector<std::uint8_t> m_bytes;
    std::wstring m_name;
    std::vector<std::function<void(zefra::Analysis&)>> m_steps;
};

// 0x300 bytes of 0x90. One region: addresses 0x1000..0x10FF, file offsets
// 0x200..0x2FF, virtual addresses 0x401000..0x4010FF under the image base
// 0x400000.
inline std::shared_ptr<zefra::Analysis> MakeMappedAnalysis()
{
    return AnalysisBuilder(std::vector<std::uint8_t>(0x300, 0x90), L"sample")
        .Mapping(0x400000, {zefra::Region(0x1000, 0x100, 0x200, 0x100, 0x401000, true, L".text")})
        .Build();
}

} // namespace testsupport
