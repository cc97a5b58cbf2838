// Right-click commands that move, select or show without changing the file:
// go to an address, the end of a range or a pointer's target, select a
// range, show the address in a given view, the transforms of a range or an
// element, and the previews of an element, a range, typed data or
// cross-references.
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/data/components.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/views/view.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"

namespace {

// OnContextPreviewXrefs passes this tag to the preview pane to ask for the cross-references at an
// address, whatever annotation the menu was opened on.
constexpr zefra::Tag XrefTag = zefra::MakeTag("XREF");

// The tag of the annotation that holds an element, or 0.
zefra::Tag AnnotationTag(const NoteClientData& data)
{
    // Zero stands for "no annotation" and is tested as such by OnContextPreviewNote.
    return data.GetAnnotation() ? data.GetAnnotation()->GetTag() : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Moving and selecting

void ProjectPanel::OnContextGoto(wxCommandEvent& event)
{
    // VIEW_AUTOMATIC lets ViewAs choose between a code and a data view from what lies at the
    // address, and the first `true` records the move in the history.
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        ViewAs(data->GetAddress(), VIEW_AUTOMATIC, true, true);
}

void ProjectPanel::OnContextGotoEnd(wxCommandEvent& event)
{
    // The end is the first address after the range: a range at 0x1000 of size 0x20 leads to
    // 0x1020, not to its last byte 0x101F.
    if (const auto* data = GetMenuClientData<RangeClientData>(event))
        ViewAs(data->GetAddress() + data->GetSize(), VIEW_AUTOMATIC, true, true);
}

void ProjectPanel::OnContextGotoPointer(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    // Both casts give null for null input, so missing client data, a note of another kind and a
    // field that is not a pointer all end in the one test below.
    const auto* access = data ? dynamic_cast<const zefra::StructAccess*>(data->GetNote()) : nullptr;
    if (!access || !dynamic_cast<const zefra::PointerField*>(access->GetField()))
        return;
    // The field reads the file: a hostile or truncated one must not end the
    // command with an exception.
    std::uint64_t target = zefra::kNoAddress;
    try {
        target = access->GetTarget(*m_analysis);
    } catch (const std::exception&) {
        target = zefra::kNoAddress;
    }
    if (target != zefra::kNoAddress)
        ViewAs(target, VIEW_AUTOMATIC, true, true);
}

void ProjectPanel::OnContextSelect(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<RangeClientData>(event);
    if (!data)
        return;
    // The end passed is exclusive, address plus size. GotoAddress then scrolls only if the start
    // is not on display, and unlike ViewAs it adds no history entry.
    m_analysis->Select(zefra::SelectedRange(data->GetAddress(), data->GetAddress() + data->GetSize()));
    GotoAddress(data->GetAddress());
}

// ---------------------------------------------------------------------------
// Other views

void ProjectPanel::OnContextDisassembleAt(wxCommandEvent& event)
{
    // VIEW_LAST_CODE resolves to whichever view of the code pair, disassembly or graph, was used
    // last in this workspace.
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        ViewAs(data->GetAddress(), VIEW_LAST_CODE, true, true);
}

void ProjectPanel::OnContextDecompileAt(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        ViewAs(data->GetAddress(), VIEW_SOURCE, true, true);
}

void ProjectPanel::OnContextShowCallGraph(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    if (!data)
        return;
    const auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    // The call graph is opened at the start of the function around the address, so a click in the
    // middle of a body works too. Outside every known function nothing happens.
    if (const zefra::Function* function = functions->FindContaining(data->GetAddress()))
        ViewAs(function->GetStart(), VIEW_CALLGRAPH, true, true);
}

void ProjectPanel::OnContextDisplayInStructureView(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    if (!data)
        return;
    auto* view = dynamic_cast<FileView*>(SwitchView(VIEW_STRUCTURE, true, true));
    // SwitchView returns the view that is current, even when the requested one could not be shown.
    // The id is checked so that another file view is not scrolled in its place.
    if (!view || GetCurrentViewId() != VIEW_STRUCTURE)
        return;
    const auto [begin, end] = view->GetDisplayedRange();
    // The displayed range is half-open: with 0x100 to 0x200 on show, 0x1FF leaves the view where
    // it is and 0x200 moves it.
    if (data->GetAddress() < begin || data->GetAddress() >= end)
        view->GoTo(data->GetAddress());
}

// ---------------------------------------------------------------------------
// Transforms

void ProjectPanel::OnContextTransform(wxCommandEvent& event)
{
    if (const auto* note = GetMenuClientData<NoteClientData>(event)) {
        if (const auto* element = dynamic_cast<const zefra::LocalizedNote*>(note->GetNote()))
            DecodeSelection(element);
        // Element data ends here even if its note is not a LocalizedNote and nothing was decoded,
        // so it cannot fall through to the plain range below.
        return;
    }
    if (const auto* range = GetMenuClientData<RangeClientData>(event))
        TransformSelection(range->GetAddress(), range->GetSize());
}

void ProjectPanel::OnContextApplyLastTransform(wxCommandEvent& event)
{
    const auto* range = GetMenuClientData<RangeClientData>(event);
    if (!range)
        return;
    // A string is transformed again on the bytes it was read from.
    if (const auto* note = dynamic_cast<const NoteClientData*>(range))
        if (const auto* string = dynamic_cast<const zefra::String*>(note->GetNote()); string && string->GetSize()) {
            // Uses the string's own start and size in place of those in the menu's data. A string
            // of size 0 does not get here and is handled as an ordinary range.
            TransformAgain(string->GetStart(), string->GetSize());
            return;
        }
    TransformAgain(range->GetAddress(), range->GetSize());
}

// ---------------------------------------------------------------------------
// Previews

PreviewPane* ProjectPanel::GetPreviewPane() const
{
    // Null without an application or a main window; callers have to expect that, as ShowPreview
    // and OnIdle do.
    MainFrame* window = m_app ? m_app->GetWindow() : nullptr;
    return window ? window->GetPreviewPane() : nullptr;
}

void ProjectPanel::ShowPreview(const wxString& what, const std::function<void(PreviewPane&)>& show)
{
    PreviewPane* pane = GetPreviewPane();
    if (!pane) {
        wxLogStatus("%s needs the preview pane", what);
        return;
    }
    // Called before this method returns, which is why the callers' lambdas may capture their
    // locals by reference. The pane is asked only afterwards whether anything appeared, so that an
    // empty preview gets a status message.
    show(*pane);
    if (!pane->IsPreviewShown())
        wxLogStatus("%s has nothing to show here", what);
}

void ProjectPanel::OnContextStatistics(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<RangeClientData>(event))
        ShowPreview("The statistics preview", [&](PreviewPane& pane) {
            pane.PreviewRange(m_analysis, data->GetAddress(), data->GetSize());
        });
}

void ProjectPanel::OnContextPreviewData(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        ShowPreview("The data preview",
                    [&](PreviewPane& pane) { pane.PreviewTypedData(m_analysis, data->GetAddress()); });
}

void ProjectPanel::OnContextPreviewNote(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    // A note without an annotation has tag 0 and gives the pane nothing to look up, so the command
    // stops silently.
    if (!data || !AnnotationTag(*data))
        return;
    ShowPreview("This preview", [&](PreviewPane& pane) {
        pane.PreviewAddress(m_analysis, AnnotationTag(*data), data->GetAddress());
    });
}

void ProjectPanel::OnContextPreviewStructure(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    if (!data)
        return;
    const auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    // Looked up again by address in the file's structures instead of taken from the note, so the
    // command also works for an element that merely lies inside a structure. Both the structure
    // and the address inside it go to the pane.
    const zefra::StructAccess* structure = structures->FindContaining(data->GetAddress());
    if (!structure)
        return;
    ShowPreview("The structure preview", [&](PreviewPane& pane) {
        pane.PreviewStructure(m_analysis, structures, *structure, data->GetAddress());
    });
}

void ProjectPanel::OnContextPreviewXrefs(wxCommandEvent& event)
{
    if (const auto* data = GetMenuClientData<AddressClientData>(event))
        ShowPreview("The cross-references preview",
                    [&](PreviewPane& pane) { pane.PreviewAddress(m_analysis, XrefTag, data->GetAddress()); });
}
