// The user's own annotations at an address (labels, comments, types and
// highlights) and the undo history of the workspace. Each annotation is
// asked with its dialog, prefilled with what the user set there before, and
// applied as one undoable edit of the analysis.
#include "gui/workspace/projectpanel.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/mapping.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/dialogs/commentdialog.h"
#include "gui/dialogs/typesdialog.h"
#include "gui/dialogs/undodialog.h"
#include "gui/views/fieldvalue.h"
#include "gui/views/view.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <array>
#include <exception>
#include <string>

namespace {

constexpr zefra::Tag UserHighlightsTag = zefra::MakeTag("USHL");

} // namespace

// A refusal of the engine is said at once; an edit that waits behind older
// ones is reported by the workspace if it is refused when made.
ViewHost::EditResult ProjectPanel::ApplyUserEdit(std::shared_ptr<zefra::UndoableOperation> operation,
                                                 const wxString& refusal)
{
    const EditResult result = ApplyEdit(std::move(operation), refusal);
    if (result == EditResult::Refused)
        wxMessageBox(refusal, "Error", wxOK | wxICON_ERROR | wxCENTRE);
    return result;
}

bool ProjectPanel::InteractiveSetLabel(std::uint64_t address)
{
    // The components are held while their elements are read.
    const auto labels = m_analysis->GetOrCreate<zefra::UserLabels>();
    const auto symbols = m_analysis->GetOrCreate<zefra::Symbols>();
    const auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    wxString initial;
    if (const zefra::UserLabel* label = labels->FindContaining(address)) {
        initial = label->GetName();
    } else if (const zefra::Symbol* symbol = symbols->GetSymbolContaining(address)) {
        // A place inside a function is not named by the function's symbol:
        // offering it would read as renaming the function.
        const zefra::Function* function = functions ? functions->FindContaining(address) : nullptr;
        if (symbol->GetStart() == address || !function || function->GetStart() == address)
            initial = symbol->GetName();
    }

    wxString name;
    {
        wxTextEntryDialog dialog(this, "Enter new label", "Edit symbol", initial, wxOK | wxCANCEL | wxCENTRE);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        name = dialog.GetValue();
    }
    // An empty name is passed on: it removes the label there.
    auto operation = std::make_shared<zefra::UserLabelOperation>(address, name.ToStdWstring());
    const EditResult result = ApplyUserEdit(operation, wxString::Format("Could not set the label %s", name));
    if (result == EditResult::Refused)
        return false;
    // A label that waits behind older edits is not there yet.
    if (result == EditResult::Done)
        wxLogStatus("Label successfully added. You can see all labels in symbol view (F5) or press l/L to jump "
                    "to next/previous label.");
    return true;
}

void ProjectPanel::InteractiveSetComment(std::uint64_t address)
{
    // Inside an existing comment's range, that comment is the one edited.
    const auto comments = m_analysis->GetOrCreate<zefra::UserComments>();
    wxString initial;
    if (const zefra::UserComment* comment = comments->FindContaining(address)) {
        address = comment->GetStart();
        initial = comment->GetText();
    }
    wxString text;
    {
        CommentDialog dialog(this, initial);
        if (dialog.ShowModal() != wxID_OK)
            return;
        text = dialog.GetText();
    }
    ApplyUserEdit(std::make_shared<zefra::UserCommentOperation>(address, text.ToStdWstring()),
                    "Could not set the comment");
}

bool ProjectPanel::InteractiveSetType(std::uint64_t address)
{
    const auto mapping = m_analysis->GetMapping();
    const std::uint64_t offset = mapping ? mapping->Ea2Off(address) : zefra::kNoAddress;
    if (offset == zefra::kNoAddress) {
        wxMessageBox("Could not type non-physical memory", "Error", wxOK | wxCENTRE);
        return false;
    }
    wxString initial;
    if (const zefra::UserType* type = m_analysis->GetOrCreate<zefra::UserTypes>()->FindContaining(address))
        initial = wxString::FromUTF8(type->GetTypeName());

    std::string name;
    {
        auto printer = [](const zefra::StructAccess& field, const zefra::Analysis& analysis, BmlDocument& document,
                          bool hexadecimal, unsigned charset, const std::array<unsigned, 7>& m, unsigned maxWidth) {
            PrintFieldValue(field, analysis, document, hexadecimal, charset,
                            FieldValueStyles{m[0], m[1], m[2], m[3], m[4], m[5], m[6]}, maxWidth);
        };
        TypesDialog dialog(this, m_analysis, offset, initial, printer);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        name = dialog.GetTypeName();
    }
    // The type is laid once here to learn how many bytes it covers; the run
    // that follows the edit lays it again among the file's structures.
    std::uint64_t size = 1;
    if (!name.empty()) {
        try {
            size = m_analysis->GetOrCreate<zefra::FileStructure>()->InstanciateType(offset, name).GetSize();
        } catch (const std::exception& e) {
            wxMessageBox(wxString::FromUTF8(e.what()), "Error", wxOK | wxICON_ERROR | wxCENTRE);
            return false;
        }
    }
    // An empty name removes the type at the address.
    auto operation = std::make_shared<zefra::UserTypeOperation>(address, zefra::UserType(name, size));
    return ApplyUserEdit(operation, "Could not set the type") != EditResult::Refused;
}

void ProjectPanel::InteractiveSetHighlight(std::uint64_t start, std::uint64_t size)
{
    wxString title;
    wxString comment;
    int category = int(zefra::NoteCategory::DEBUG);
    const auto highlights = m_analysis->GetOrCreate<zefra::UserHighlights>();
    if (const zefra::UserHighlight* highlight = highlights->FindContaining(start)) {
        title = highlight->GetName();
        comment = highlight->GetText();
        category = int(highlight->GetNoteCategory());
    }
    {
        UserHighlightDialog dialog(this, title, comment, category);
        if (dialog.ShowModal() != wxID_OK)
            return;
        title = dialog.GetTitle();
        comment = dialog.GetComment();
        category = dialog.GetCategory();
    }
    // The range stays the caller's, also when an existing highlight was
    // edited.
    auto operation = std::make_shared<zefra::UserHighlightOperation>(
        start, size, static_cast<zefra::NoteCategory>(category), title.ToStdWstring(), comment.ToStdWstring());
    if (ApplyUserEdit(operation, "Could not set the highlight") != EditResult::Done)
        return;
    if (PreviewPane* preview = GetPreviewPane(); preview && m_inMainWindow)
        preview->PreviewAddress(m_analysis, UserHighlightsTag, start);
}

void ProjectPanel::ShowUndoHistory()
{
    UndoDialog::Actions actions;
    actions.step = [this](bool redo) { StepHistory(redo ? HistoryStep::Redo : HistoryStep::Undo); };
    actions.gotoAddress = [this](std::uint64_t address) { GotoAddress(address); };
    actions.show = [this](std::uint64_t address) { ViewAs(address, VIEW_AUTOMATIC, true, true); };
    UndoDialog dialog(this, m_analysis, std::move(actions));
    dialog.ShowModal();
}
