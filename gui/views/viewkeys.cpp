/*
 * Turns key presses in a file view into moves, highlight changes and history steps. OnKeyboard
 * reduces an event to one character, looks it up in a fixed table and hands the row to
 * JumpToAnnotation, which walks the iterator of that row's annotation from the current offset. A
 * successful jump ends in FinishJump, which aligns code views to an instruction and refreshes the
 * preview pane. The view itself holds the position: GoTo may settle elsewhere than asked, so the
 * code reads GetCurrentOffset again after moving.
 */
#include "gui/views/viewkeys.h"

#include "engine/core/analysis.h"
#include "engine/code/cfg.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/dialogs/highlightdialog.h"
#include "gui/views/view.h"
#include "gui/views/viewhost.h"

#include <wx/log.h>

#include <array>

namespace {

using zefra::MakeTag;

// FindJumpKind returns the first row that matches, so a character must appear once in the whole
// table, in either column. OnKeyboard handles Backspace and '.' before the lookup, so a row using
// them would never be reached.
constexpr std::array<JumpKind, 18> kJumpKinds = {{
    {'a', 'A', MakeTag("CAPA"), false},
    {'b', 'B', MakeTag("CFG"), false},
    {'c', 'C', MakeTag("CONS"), false},
    {'d', 'D', MakeTag("DIFF"), false},
    {'f', 'F', MakeTag("FUNC"), false},
    {'g', 'G', MakeTag("DBG"), false},
    {'h', 'H', MakeTag("USHL"), true},
    {'k', 'K', MakeTag("TLMX"), false},
    {'l', 'L', MakeTag("USLB"), true},
    {'m', 'M', MakeTag("COMM"), true},
    {'o', 'O', MakeTag("SUBF"), false},
    {'p', 'P', MakeTag("EXCP"), false},
    {'r', 'R', MakeTag("STR"), false},
    {'s', 'S', MakeTag("MAPP"), false},
    {'t', 'T', MakeTag("FSTC"), false},
    {'x', 'X', MakeTag("XREF"), false},
    {'y', 'Y', MakeTag("SIGN"), false},
    {'*', '?', MakeTag("SEL"), true},
}};

constexpr zefra::Tag CfgTag = MakeTag("CFG");
constexpr zefra::Tag AsmbTag = MakeTag("ASMB");
constexpr zefra::Tag FuncTag = MakeTag("FUNC");

// Asks the panel which view is current rather than testing the view passed in; without a panel the
// answer is false.
bool InCodeView(const FileView& view)
{
    const ViewHost* panel = view.GetPanel();
    if (!panel)
        return false;
    const int current = panel->GetCurrentViewId();
    return current == VIEW_DISASSEMBLY || current == VIEW_CFG;
}

/// The start of the instruction holding `address` when a code block holds
/// it, else kNoAddress.
zefra::Address InstructionStart(zefra::Analysis& analysis, zefra::Address address,
                                std::shared_ptr<zefra::CFG>* cfgOut = nullptr)
{
    if (!analysis.HasAnnotation(CfgTag))
        return zefra::kNoAddress;
    // The cast gives null when the annotation is not a CFG, and the block then stays null too, so
    // one test below covers both cases.
    auto cfg = std::dynamic_pointer_cast<zefra::CFG>(analysis.GetAnnotation(CfgTag));
    const zefra::BasicBlock* block = cfg ? cfg->FindContaining(address) : nullptr;
    if (!block || !block->IsCode())
        return zefra::kNoAddress;
    if (cfgOut)
        *cfgOut = cfg;
    return cfg->GetInstructionStart(address, block);
}

// Runs after a jump has moved the view. The preview comes last because it reads the offset again
// and must see the aligned one.
void FinishJump(FileView& view, const JumpKind& kind)
{
    zefra::Analysis& analysis = *view.GetAnalysis();
    if (InCodeView(view)) {
        const zefra::Address start = InstructionStart(analysis, view.GetCurrentOffset());
        if (start != zefra::kNoAddress && start != view.GetCurrentOffset())
            view.GoTo(start);
    }
    // A function jump in the disassembly view leaves the preview pane as it was.
    if (kind.tag == FuncTag && view.GetViewId() == VIEW_DISASSEMBLY)
        return;
    if (PreviewPane* preview = view.GetPanel()->GetPreviewPane())
        preview->PreviewAddress(view.GetAnalysis(), kind.tag, view.GetCurrentOffset());
}

} // namespace

// The pointer refers to the static table, so it stays valid and must not be freed. Case matters:
// 'f' and 'F' find the same row, and the caller compares with kind->next to get the direction.
const JumpKind* FindJumpKind(int character)
{
    for (const JumpKind& kind : kJumpKinds)
        if (character == kind.next || character == kind.previous)
            return &kind;
    return nullptr;
}

void FileView::OnHighlightKey(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_TAB) {
        event.Skip();
        return;
    }
    // With no options Tab does nothing, yet it is still consumed, since Skip is not called.
    const std::vector<HighlightOption> options = GetHighlightOptions(IsComparison());
    if (options.empty())
        return;
    if (event.ShiftDown()) {
        // One enabled option is enough to switch all off; all go on when none was enabled. With
        // options on, off, off the first Shift+Tab clears the lot and the second enables all
        // three.
        bool anyOn = false;
        for (std::size_t i = 0; i < options.size() && !anyOn; ++i)
            anyOn = IsHighlightEnabled(i);
        SetAllHighlights(!anyOn);
        SaveHighlightOptions();
        AnnounceHighlightChange(*this);
        return;
    }
    ShowHighlightDialog();
}

void FileView::ShowHighlightDialog()
{
    wxWindow* parent = m_panel && m_panel->GetParent() ? m_panel->GetParent() : GetParent();
    HighlightDialog dialog(*this, parent, IsComparison());
    dialog.CentreOnParent(wxBOTH);
    dialog.ShowModal();
}

void FileView::OnKeyboard(wxKeyEvent& event)
{
    // Skip passes Ctrl and Alt combinations on to other handlers; HandleHistoryKey deals with
    // Alt+Left and Alt+Right.
    if (event.ControlDown() || event.AltDown()) {
        event.Skip();
        return;
    }
    // Keys that produce no character report WXK_NONE, so their key code is used instead.
    const int character = event.GetUnicodeKey() != WXK_NONE ? int(event.GetUnicodeKey()) : event.GetKeyCode();
    if (character == WXK_BACK) {
        if (m_panel)
            m_panel->GoBack(1);
        return;
    }
    if (character == '.') {
        if (m_panel)
            m_panel->GotoLastModification();
        return;
    }
    const JumpKind* kind = FindJumpKind(character);
    if (!kind) {
        event.Skip();
        return;
    }
    // A jump key whose annotation does not exist is swallowed without a message.
    if (!m_analysis->HasAnnotation(kind->tag))
        return;
    JumpToAnnotation(*this, *kind, character == kind->next);
}

// Returns true when the key was used. The modifiers must be exactly Alt, so Alt+Shift+Left is
// refused.
bool FileView::HandleHistoryKey(const wxKeyEvent& event)
{
    if (event.GetModifiers() != wxMOD_ALT || !m_panel)
        return false;
    if (event.GetKeyCode() == WXK_LEFT)
        m_panel->GoBack(1);
    else if (event.GetKeyCode() == WXK_RIGHT)
        m_panel->GoForth(1);
    else
        return false;
    return true;
}

void JumpToAnnotation(FileView& view, const JumpKind& kind, bool next)
{
    zefra::Analysis& analysis = *view.GetAnalysis();
    const std::shared_ptr<zefra::Annotation> annotation = analysis.GetAnnotation(kind.tag);
    if (!annotation)
        return;
    const std::uint64_t c = view.GetCurrentOffset();
    // p is the last address that does not count as progress. It equals the cursor c unless the
    // forward case below raises it.
    std::uint64_t p = c;

    if (next && InCodeView(view)) {
        // Never land inside the instruction under the cursor.
        const zefra::Address start = InstructionStart(analysis, c);
        if (start != zefra::kNoAddress && analysis.HasAnnotation(AsmbTag)) {
            if (auto instructions = analysis.GetAnnotation(AsmbTag)) {
                zefra::Annotation::iterator at = instructions->find(start);
                auto* located = at.AtEnd() ? nullptr : dynamic_cast<const zefra::LocalizedNote*>(at.Get());
                // For an instruction at 0x1000 whose end is 0x1005, p becomes 0x1004: an element
                // at 0x1002 is passed over, one at 0x1005 is accepted.
                if (located && located->GetSize() > 0)
                    p = located->GetEnd() - 1;
            }
        }
    }

    zefra::Annotation::iterator it = annotation->find_or_next(p);
    if (next) {
        if (!it.AtEnd() && it.GetAddress() <= p)
            ++it;
        if (!it.AtEnd()) {
            view.GoTo(it.GetAddress());
            // A view that snaps back onto the old place: keep going.
            while (view.GetCurrentOffset() <= p) {
                // Each round advances the iterator, so the loop ends at the last element even if
                // the view never gets beyond p.
                ++it;
                if (it.AtEnd())
                    break;
                view.GoTo(it.GetAddress());
            }
            wxLogStatus("");
            FinishJump(view, kind);
        } else if (kind.wraps) {
            zefra::Annotation::iterator first = annotation->begin();
            if (first.AtEnd()) {
                wxLogStatus("No element");
                return;
            }
            view.GoTo(first.GetAddress());
            wxLogStatus("No more element, resuming from start of file");
            FinishJump(view, kind);
        } else {
            wxLogStatus("No more element");
        }
        return;
    }

    // Steps back to the last element before the cursor. With elements at 0x10, 0x20 and 0x30, a
    // cursor at 0x20 gives 0x10, one at 0x25 gives 0x20 and one at 0x40 gives 0x30. At the first
    // element there is nothing to step back to, and the address test below then fails.
    if (it.GetImpl() && !it.GetImpl()->AtBegin()) {
        if (it.AtEnd())
            --it;
        else if (it.GetAddress() >= c)
            --it;
    }
    if (!it.AtEnd() && it.GetAddress() < p) {
        view.GoTo(it.GetAddress());
        // The view may settle at or after the old place; go further back until it really moves or
        // the first element is reached.
        while (view.GetCurrentOffset() >= p && !it.GetImpl()->AtBegin()) {
            --it;
            view.GoTo(it.GetAddress());
        }
        wxLogStatus("");
        FinishJump(view, kind);
    } else if (kind.wraps) {
        zefra::Annotation::iterator last = annotation->end();
        // An end iterator that is also at the beginning means an empty annotation, where stepping
        // back would be invalid.
        if (!last.GetImpl() || last.GetImpl()->AtBegin()) {
            wxLogStatus("No element");
            return;
        }
        --last;
        view.GoTo(last.GetAddress());
        wxLogStatus("No previous element, resuming from end of file");
        FinishJump(view, kind);
    } else {
        wxLogStatus("No previous element");
    }
}
