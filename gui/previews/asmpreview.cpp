/*
 * Shows one instruction in three parts: its text as a title, its bytes split into encoding parts
 * with a small tree naming them, and a grid of details. ShowElement casts the note and calls
 * Update, which creates the two printers and then fills title, bytes and grid in turn. The
 * printers must exist first, because the title is printed through one and the markup of the byte
 * parts comes from the other. Both text areas are cleared, appended to and then committed.
 */
#include "gui/previews/asmpreview.h"

#include "engine/code/cfg.h"
#include "engine/code/instruction.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "gui/app/disasmapp.h"
#include "gui/app/settingsread.h"
#include "gui/listing/asmprinter.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/previeweditor.h"
#include "gui/previews/previewgrid.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/theme.h"

#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/sizer.h>

#include <algorithm>
#include <vector>

namespace {

// The token look of each encoding part kind (0 prefix ... 9 other).
constexpr AsmPrettyPrinter::Style kPartStyles[] = {
    AsmPrettyPrinter::S_PREFIX,  AsmPrettyPrinter::S_MNEMONIC,     AsmPrettyPrinter::S_REGISTER,
    AsmPrettyPrinter::S_OPERATOR, AsmPrettyPrinter::S_PURE_VIRTUAL, AsmPrettyPrinter::S_ADDRESS,
    AsmPrettyPrinter::S_NUMBER,  AsmPrettyPrinter::S_SYMBOL,       AsmPrettyPrinter::S_COMMENT,
    AsmPrettyPrinter::S_COMMENT,
};

} // namespace

AsmPreview::AsmPreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    const Theme& theme = app->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.gui.foreground);
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    const wxFont font = app->GetInterfaceFont();
    m_grid = CreatePreviewGrid(this, app, wxID_ANY, wxPG_SPLITTER_AUTO_CENTER | wxPG_LIMITED_EDITING | wxBORDER_NONE,
                               wxPG_EX_HELP_AS_TOOLTIPS, &font);

    // Scaled returns a new font and leaves the application's own unchanged; a 10 point font gives
    // a 12 point title.
    const wxFont titleFont = app->GetFont().Scaled(1.2f);
    m_title = CreatePreviewEditor(this, app, 0, titleFont, titleFont);
    m_bytes = CreatePreviewEditor(this, app, 0);
    // Reserves the height of ten text lines and leaves the width free, so the sizer cannot squeeze
    // the byte tree away when the grid wants room.
    m_bytes->SetMinSize(wxSize(wxDefaultCoord, 10 * m_bytes->GetCharHeight()));

    sizer->Add(m_title, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(15));
    sizer->Add(m_bytes, 0, wxEXPAND | wxALL, FromDIP(15));
    sizer->Add(m_grid, 1, wxEXPAND, 0);
    SetSizer(sizer);
}

// Defined here because std::unique_ptr needs the complete printer type to delete it, and
// asmprinter.h provides that.
AsmPreview::~AsmPreview() = default;

void AsmPreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation>,
                        const zefra::Instruction* instruction, std::uint64_t address)
{
    // Without an analysis or an instruction the former contents stay as they are.
    if (!analysis || !instruction)
        return;
    // A printer is tied to one analysis, so both are replaced on each update instead of being
    // reused.
    m_titlePrinter = std::make_unique<AsmPrettyPrinter>(*m_title, analysis, m_app, false, true);
    m_bytesPrinter = std::make_unique<AsmPrettyPrinter>(*m_bytes, analysis, m_app, false, true);
    // Read anew each time, so a changed setting takes effect with the next instruction shown. It
    // governs the title and the grid's text; the byte dump is hexadecimal regardless.
    const bool hexNumbers = ReadBool(m_app->GetCacheStore(), "GUI/ShowHexadecimalNumbers", true);
    PrintTitle(*instruction, address, hexNumbers);
    PrintBytes(*analysis, *instruction, address);
    FillGrid(*analysis, *instruction, address, hexNumbers);
    Layout();
}

void AsmPreview::PrintTitle(const zefra::Instruction& instruction, std::uint64_t address, bool hexNumbers)
{
    m_title->Clear();
    m_title->AppendText(L"\u25BA ", 0);
    m_titlePrinter->PrintInstruction(instruction, address, hexNumbers, -1, nullptr);
    m_title->Commit();
    // The best size depends on the text, so it is taken only after the commit. The Layout at the
    // end of Update then applies it.
    m_title->SetMinSize(m_title->GetBestSize());
}

std::uint8_t AsmPreview::PartMarkup(int kind) const
{
    // Kinds the table does not name take the plain look.
    if (kind < 0 || kind >= int(std::size(kPartStyles)))
        return 0;
    // The kind is the index into the table, so the order of its entries matters: kind 0 gives
    // S_PREFIX and kind 6 gives S_NUMBER. Kinds 8 and 9 share the comment look.
    return m_bytesPrinter->GetStyle(kPartStyles[kind]);
}

void AsmPreview::PrintBytes(const zefra::Analysis& analysis, const zefra::Instruction& instruction,
                            std::uint64_t address)
{
    m_bytes->Clear();
    const std::uint64_t size = instruction.GetSize();
    // The bytes are read from the file, so the address must first become a file offset. An address
    // with no offset yields kNoAddress and is treated like a failed read.
    const std::uint64_t offset = analysis.GetMapping()->Ea2Offset(address);
    const std::uint8_t* bytes = offset == zefra::kNoAddress ? nullptr : analysis.GetFile()->Read(offset, size);
    std::vector<zefra::Instruction::EncodingPart> parts;
    if (!bytes || !instruction.GetEncodingParts(parts)) {
        // The area was already cleared, so committing now leaves it blank instead of showing the
        // bytes of the previous instruction.
        m_bytes->Commit();
        return;
    }
    // A part is shown with the bytes the instruction has left for it: parts
    // that claim more than the instruction never read past its end.
    std::vector<std::uint64_t> shown;
    std::uint64_t at = 0;
    for (const auto& part : parts) {
        // Because n never exceeds what is left, `at` cannot pass `size` and the subtraction cannot
        // wrap. With 5 bytes and parts claiming 2 and 4, the second shows 3. A part after that
        // shows no digits but still gets its space.
        const std::uint64_t n = std::min(part.size, size - at);
        for (std::uint64_t i = 0; i < n; ++i)
            m_bytes->AppendText(wxString::Format("%02X", unsigned(bytes[at + i])), PartMarkup(part.kind));
        m_bytes->AppendText(" ", 0);
        // The shown count is kept, not the claimed one, since the strokes below must line up with
        // the digits actually printed.
        shown.push_back(n);
        at += n;
    }
    m_bytes->NewLine();
    // The tree names the parts from the last up; each stroke stands under
    // the first digit of an earlier part.
    for (std::size_t named = parts.size(); named-- > 0;) {
        // A stroke plus two spaces per byte is as wide as the part's digits and the space after
        // them. For parts of 1 and 4 bytes the last name is drawn first: a stroke at column 0, two
        // spaces, then the corner at column 3, where the second part's digits start. The next row
        // puts the first part's corner at column 0.
        for (std::size_t j = 0; j < named; ++j) {
            m_bytes->AppendText(L"\u2502", PartMarkup(parts[j].kind));
            m_bytes->AppendSpaces(unsigned(2 * shown[j]), 0);
        }
        const std::uint8_t markup = PartMarkup(parts[named].kind);
        m_bytes->AppendText(L"\u2514\u2500 ", markup);
        m_bytes->AppendText(wxString::FromUTF8(parts[named].name), markup);
        m_bytes->NewLine();
    }
    m_bytes->Commit();
}

void AsmPreview::FillGrid(zefra::Analysis& analysis, const zefra::Instruction& instruction, std::uint64_t address,
                          bool hexNumbers)
{
    // Rows of the previous instruction go first, since the fixed names such as "text" are used
    // again on every fill.
    m_grid->Clear();
    AppendReadOnlyRow(*m_grid, nullptr, "Text", "text", wxString(instruction.Disassemble(hexNumbers, true)));
    std::vector<std::pair<std::string, std::string>> details;
    // The key serves as both label and name of its row. If the instruction reports no details,
    // these rows are left out.
    if (instruction.GetDetails(details))
        for (const auto& [key, value] : details)
            AppendReadOnlyRow(*m_grid, nullptr, wxString::FromUTF8(key), wxString::FromUTF8(key),
                              wxString::FromUTF8(value));
    // This can do more than read: if the analysis has no Functions annotation yet, one is created,
    // which is why the analysis is not const here.
    const auto functions = analysis.GetOrCreate<zefra::Functions>();
    if (const zefra::Function* function = functions->FindContaining(address)) {
        // The function's start is an analysis address and is converted to a virtual address for
        // display. An instruction outside every known function gets no such row.
        const std::uint64_t va = analysis.GetMapping()->Ea2Va(function->GetStart());
        AppendReadOnlyRow(*m_grid, nullptr, "Function", "Function",
                          wxString::Format("%s (%llx)", wxString(function->GetPrototype().GetFullSig(false)),
                                           static_cast<unsigned long long>(va)));
    }
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool AsmPreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::Instruction*>(&note) != nullptr;
}

void AsmPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                             const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                             std::uint64_t address)
{
    // The note arrives as its base type, so the cast is checked here as well, and a note of
    // another type changes nothing.
    const auto* instruction = dynamic_cast<const zefra::Instruction*>(&note);
    if (!instruction)
        return;
    Update(analysis, annotation, instruction, address);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built during static initialisation, before the application runs; `accepts` is a static member,
// so no preview window is needed to test a note.
const PreviewRegistration<AsmPreview> kRegistration({
    .order = 30,
    .caption = "Disassembly",
    .accepts = &AsmPreview::Accepts,
});

} // namespace
