/*
 * Turns the reference list of one place into clickable text. ShowElement receives a note, checks
 * that it holds references and passes it to Update, which groups the addresses by kind and writes
 * them to the editor as links carrying their address as data. A click comes back through
 * OnLinkClicked, which recognises what was clicked by its markup and moves the current project
 * there. The two sides therefore share m_linkMarkup, m_printer and m_analysis, and a click is
 * resolved against what the latest Update stored.
 */
#include "gui/previews/xrefpanel.h"

#include "engine/code/assembly.h"
#include "engine/core/analysis.h"
#include "engine/core/annotation.h"
#include "engine/core/mapping.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/listing/asmprinter.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/previeweditor.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/theme.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"

#include <wx/sizer.h>

#include <map>
#include <vector>

namespace {

wxColour Transparent()
{
    return wxColour(0, 0, 0, wxALPHA_TRANSPARENT);
}

wxString GroupName(unsigned kind)
{
    // The position in this array is the engine's kind number, so the order must not change. Kind 0
    // is also the one for which Update prints instructions.
    static const wxString names[] = {"Code", "Data", "Symbol", "Structure"};
    // The engine has no other kinds; an unknown one is shown, not dropped.
    return kind < 4 ? names[kind] : wxString::Format("Kind %u", kind);
}

} // namespace

XRefPanel::XRefPanel(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    const Theme& theme = app->GetTheme();
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    SetBackgroundColour(theme.GetNormalBackground());
    m_editor = CreatePreviewEditor(this, app, bml::VScroll);
    // Both link styles use the same text and background colours; just the third colour differs,
    // transparent in one and the palette's border in the other.
    const wxColour linkText = theme.GetPaletteForeground(2), linkBack = theme.GetPaletteBackground(2);
    m_linkMarkup = m_editor->AddMarkup(MarkupStyle(linkText, linkBack, Transparent()),
                                       MarkupStyle(linkText, linkBack, theme.GetPaletteBorder(2)), bml::Link, "");
    m_headerMarkup =
        m_editor->AddMarkup(MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackground(), Transparent(), 1),
                            MarkupStyle(Transparent(), Transparent(), Transparent()), 0, "");
    sizer->Add(m_editor, 1, wxEXPAND | wxALL, FromDIP(1));
    SetSizer(sizer);
    // The editor's link events arrive here; the markup and data they carry are the ones given to
    // AppendText in Update.
    Bind(EVT_BML_LINK, &XRefPanel::OnLinkClicked, this);
}

XRefPanel::~XRefPanel() = default;

void XRefPanel::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation>,
                       const zefra::References& references)
{
    m_analysis = std::move(analysis);
    // The printer is made for one analysis, so each update replaces it. It is kept as a member
    // because OnLinkClicked asks it for the style of mnemonics.
    m_printer = std::make_unique<AsmPrettyPrinter>(*m_editor, m_analysis, m_app, true, true);
    const auto assembly = m_analysis->GetAnnotation<zefra::Assembly>();
    m_editor->Clear();

    // The map sorts the groups by kind number, while the addresses in a group keep the order of
    // the reference list. An empty list makes no group and leaves the editor blank.
    std::map<unsigned, std::vector<std::uint64_t>> groups;
    for (const zefra::Reference& reference : references.GetList())
        groups[reference.kind].push_back(reference.address);

    for (const auto& [kind, addresses] : groups) {
        m_editor->AppendText(L"\u25BC ", 0);
        m_editor->AppendText(GroupName(kind), m_headerMarkup);
        m_editor->AppendText(wxString::Format(" references (%zu)", addresses.size()), 0);
        m_editor->NewLine();
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            // The header gives the full count even when the list is cut. With 300 addresses, 257
            // links are written and the pass with i at 257 writes "... and 43 more"; with exactly
            // 257 this branch is not reached.
            if (i == kMaxListed) {
                m_editor->AppendText(wxString::Format("... and %zu more", addresses.size() - kMaxListed), 0);
                // The next group starts on a line of its own.
                m_editor->NewLine();
                break;
            }
            const std::uint64_t address = addresses[i];
            m_editor->AppendText(L"  \u25CB ", 0);
            // The address travels as the link's data, so a click needs no lookup from text back to
            // address.
            m_editor->AppendText(wxString(m_analysis->ppa(address, true, false)), m_linkMarkup, address);
            m_editor->NewLine();
            // Without an assembly, code references are still listed, just without their
            // instruction.
            if (kind != 0 || !assembly)
                continue;
            // The element stays valid while its iterator lives.
            const auto found = assembly->find(address);
            // The cast gives null when the element at the address is no instruction; the link
            // already written then stands alone.
            const auto* insn = dynamic_cast<const zefra::Instruction*>(found.Get());
            if (!insn)
                continue;
            m_editor->AppendText(L"    \u255A ", 0);
            m_printer->PrintInstruction(*insn, address, true, -1, nullptr);
            m_editor->NewLine();
        }
    }
    m_editor->Commit(true);
}

void XRefPanel::OnLinkClicked(BmlEvent& event)
{
    // The markup decides how the data is read: as an address already, or as a plain value that
    // must be mapped first.
    const std::uint8_t markup = event.GetMarkup();
    std::uint64_t target = event.GetData();
    // Address links and mnemonics carry analysis addresses; every other
    // token of an instruction carries the value it shows.
    const bool isAddress =
        markup == m_linkMarkup || (m_printer && markup == m_printer->GetStyle(AsmPrettyPrinter::S_MNEMONIC));
    if (!isAddress) {
        if (!m_analysis)
            return;
        // A value such as an immediate operand may lie outside the mapping. It then gives
        // kNoAddress and the click does nothing.
        target = m_analysis->GetMapping()->Value2Ea(target);
        if (target == zefra::kNoAddress)
            return;
    }
    MainFrame* window = m_app->GetWindow();
    // With no main window or no open project there is nowhere to go, and the click is ignored.
    if (ProjectPanel* project = window ? window->GetCurrentProject() : nullptr)
        project->ViewAs(target, VIEW_AUTOMATIC, true, true);
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool XRefPanel::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::References*>(&note) != nullptr;
}

void XRefPanel::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                            const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                            std::uint64_t)
{
    // A note of another type leaves the list as it was.
    const auto* references = dynamic_cast<const zefra::References*>(&note);
    if (!references)
        return;
    Update(analysis, annotation, *references);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

const PreviewRegistration<XRefPanel> kRegistration({
    .order = 90,
    .caption = "References",
    .accepts = &XRefPanel::Accepts,
});

} // namespace
