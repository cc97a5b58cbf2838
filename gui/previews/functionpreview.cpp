/*
 * Fills a read-only style listing pane with the disassembly of one function. ShowElement casts the
 * note and passes the function and address to Update, which translates both ends to file offsets,
 * reads the display settings, and has PrintDisassembly write into the markup editor through a
 * printer. The editor is created once in the constructor and reused, so each update must clear it
 * before printing and commit it afterwards.
 */
#include "gui/previews/functionpreview.h"

#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "gui/app/disasmapp.h"
#include "gui/app/settingsread.h"
#include "gui/listing/asmlisting.h"
#include "gui/listing/asmprinter.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/previeweditor.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/theme.h"

#include <wx/sizer.h>

#include <algorithm>

FunctionPreview::FunctionPreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    const Theme& theme = app->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.gui.foreground);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_editor = CreatePreviewEditor(this, app, bml::VScroll);
    sizer->Add(m_editor, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(5));
    SetSizer(sizer);
}

void FunctionPreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation>,
                             const zefra::Function& function, std::uint64_t address)
{
    const auto mapping = analysis->GetMapping();
    // A function the engine gives no size still has its first byte.
    const std::uint64_t last = function.GetStart() + std::max<std::uint64_t>(function.GetSize(), 1) - 1;
    // The last byte is translated rather than the address after it, which may belong to no mapped
    // range. A function at 0x1000 of size 0x20 has its last byte at 0x101F.
    const std::uint64_t start = mapping->Ea2Offset(address);
    const std::uint64_t lastOffset = mapping->Ea2Offset(last);
    // Leaves before the editor is cleared, which is what keeps the previous listing.
    if (start == zefra::kNoAddress || lastOffset == zefra::kNoAddress)
        return;

    AsmPrettyPrinter printer(*m_editor, analysis, m_app, false, true);
    ListingOptions options;
    // The settings are read at each update, so a changed character set or number format shows with
    // the next element.
    options.charset = int(ReadLong(m_app->GetConfigStore(), "GUI/Charset", 1));
    options.maxLines = kMaxLines;
    options.commentColumn = 30;
    options.hexNumbers = ReadBool(m_app->GetCacheStore(), "GUI/ShowHexadecimalNumbers", true);
    options.rebased = options.jumpArrows = options.physical = options.showBytes = false;
    options.headers = options.measureOnly = false;
    options.stackDetails = 0;
    // The listing's own decorations keep the plain look: the preview adds
    // no markups of its own.
    const ListingMarkups markups{};

    m_editor->Clear();
    m_editor->AppendText(wxString(' ', 4), 0, 0, 0);
    // The end offset is exclusive, hence the 1 added to the last byte's offset.
    PrintDisassembly(start, lastOffset + 1, *analysis, *m_editor, printer, markups, options);
    m_editor->Commit(true);
    Layout();
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool FunctionPreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::Function*>(&note) != nullptr;
}

void FunctionPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                                  const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                                  std::uint64_t address)
{
    // The pointer form of dynamic_cast gives null for another kind of note, where the reference
    // form would throw.
    const auto* function = dynamic_cast<const zefra::Function*>(&note);
    if (!function)
        return;
    Update(analysis, annotation, *function, address);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Being a static object, it registers the kind during program start, before any preview is made.
const PreviewRegistration<FunctionPreview> kRegistration({
    .order = 70,
    .caption = "Function",
    .accepts = &FunctionPreview::Accepts,
});

} // namespace
