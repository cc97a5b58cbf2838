// A small analysis built in memory for window tests, without running the
// engine: a file of given bytes, then, in the order they were asked for, the
// mapping, annotations of test elements, comments and bookmarks. View tests
// share it; a view that draws something new (functions, code blocks, strings,
// constants, ...) adds a step for it here rather than building its own.
#pragma once

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "engine/data/components.h"
#include "engine/formats/format.h"

#include <gtest/gtest.h>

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

private:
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
