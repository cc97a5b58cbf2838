// One instruction: its listing line, its bytes by encoding part, and the
// engine's details about it.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class Instruction;
} // namespace zefra
class AsmPrettyPrinter;
class BinaryMarkupEditor;
class wxPropertyGrid;

class AsmPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    AsmPreview(wxWindow* parent, DisasmApp* app);
    ~AsmPreview() override;

    /// Rebuilds the three bands for `instruction` (not null, read during the
    /// call only) at analysis address `address`.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::Instruction* instruction, std::uint64_t address);
    using wxWindow::Update;

    BinaryMarkupEditor* GetTitleEditor() const { return m_title; }
    BinaryMarkupEditor* GetBytesEditor() const { return m_bytes; }
    wxPropertyGrid* GetGrid() const { return m_grid; }

private:
    void PrintTitle(const zefra::Instruction& instruction, std::uint64_t address, bool hexNumbers);
    void PrintBytes(const zefra::Analysis& analysis, const zefra::Instruction& instruction, std::uint64_t address);
    void FillGrid(zefra::Analysis& analysis, const zefra::Instruction& instruction, std::uint64_t address,
                  bool hexNumbers);
    /// The bytes printer's markup for an encoding part's kind.
    std::uint8_t PartMarkup(int kind) const;

    BinaryMarkupEditor* m_title = nullptr;
    BinaryMarkupEditor* m_bytes = nullptr;
    wxPropertyGrid* m_grid = nullptr;
    std::unique_ptr<AsmPrettyPrinter> m_titlePrinter;
    std::unique_ptr<AsmPrettyPrinter> m_bytesPrinter;
};
