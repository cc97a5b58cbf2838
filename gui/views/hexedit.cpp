// What the user does to the bytes of the hexadecimal view: typing over them
// in place, pasting the clipboard over the file, the previews of the
// selection, and saving the page as HTML. Byte changes never touch the file
// from here: each becomes one write handed to the workspace, which makes it
// through the edit history (so Undo reverts it and the disk changes only on
// Save) and runs the analysis again afterwards.
#include "gui/views/hexview.h"

#include "gui/views/byteedit.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/text.h"
#include "engine/core/undo.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

namespace {

constexpr std::uint64_t NoOffset = ~std::uint64_t(0);

zefra::SelectedRange LastSelection(zefra::Analysis& analysis)
{
    return analysis.GetOrCreate<zefra::Selected>()->GetLastSelection();
}

void Message(const wxString& text)
{
    wxMessageBox(text, "Message", wxOK);
}

} // namespace

bool HexView::WriteBytes(std::uint64_t offset, std::vector<std::uint8_t> bytes, std::uint8_t keep,
                         const wxString& refusal)
{
    const ViewHost::EditResult result = WriteFileBytes(*m_panel, offset, std::move(bytes), keep, refusal);
    if (result == ViewHost::EditResult::Refused)
        return false;
    // Made at once: the page shows the new bytes before the analysis that
    // follows ends (an edit that waits for a run shows once it is made).
    if (result == ViewHost::EditResult::Done)
        GoTo(m_currentOffset);
    return true;
}

void HexView::OnElementEdit(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
    wxLogStatus("");
    const wxString text = event.GetText();
    if (text.empty() || !m_mapping)
        return;
    auto* column = dynamic_cast<BinaryMarkupEditor*>(event.GetEventObject());
    const bool inBytes = column == m_bytes;
    if (!inBytes && column != m_chars)
        return;

    // The byte typed, and which of its bits the write keeps: a digit changes
    // one half of the byte, a character the whole byte.
    std::uint8_t value = 0, keep = 0;
    int digit = -1;
    if (inBytes) {
        digit = text.length() == 1 && text[0].IsAscii() ? zefra::HexDigitValue(char(text[0].GetValue())) : -1;
        if (digit < 0) {
            wxLogStatus("%s is not a valid hexadecimal character !!!", text);
            return;
        }
    } else {
        const int byte = CharsetByte(text[0], unsigned(m_charset));
        if (byte < 0) {
            wxLogStatus("%s is not a valid ascii character !!!", wxString(text[0]));
            return;
        }
        value = std::uint8_t(byte);
    }
    const std::int64_t element = event.GetValue();
    if (element < 0)
        return;
    const std::uint64_t address = inBytes ? std::uint64_t(element) / 2 : std::uint64_t(element);
    const std::uint64_t offset = m_mapping->Ea2Off(address);
    if (offset == NoOffset) {
        Message(wxString::Format("0x%llx is not a valid file address", (unsigned long long)address));
        return;
    }
    if (inBytes) {
        const auto file = m_analysis->GetFile();
        const std::uint8_t* old = file ? file->Read(offset, 1) : nullptr;
        if (!old) {
            Message(wxString::Format("Could not read at %llx", (unsigned long long)address));
            return;
        }
        const bool high = element % 2 == 0;
        keep = high ? 0x0F : 0xF0;
        value = high ? std::uint8_t(digit << 4 | (*old & 0x0F)) : std::uint8_t((*old & 0xF0) | digit);
    }
    const wxString refusal =
        wxString::Format("could not write value '%02x' at #%llx", unsigned(value), (unsigned long long)offset);
    if (WriteBytes(offset, {value}, keep, refusal)) {
        const IntervalMap typed = column->GetSelection();
        column->SelectNextEditable();
        FollowTyping(column, typed);
    }
}

void HexView::BringBackCursor(BinaryMarkupEditor* column, wxKeyEvent& event)
{
    event.Skip(); // the column types over the element itself
    const bool typed = event.GetUnicodeKey() != WXK_NONE && (event.GetModifiers() & ~wxMOD_SHIFT) == 0;
    if (!typed || !column->IsEditing() || !column->HasSelection() || !m_mapping)
        return;
    const IntervalMap cursor = column->GetSelection();
    if (column->FindEditable(cursor.First(), true) != bml::None)
        return;
    // The page was moved away from the cursor (Page Down, End, the wheel):
    // what is typed goes where the cursor is, so the page comes back to it,
    // whole lines away, the cursor's line at the top.
    const std::uint64_t address = column == m_bytes ? cursor.First() / 2 : cursor.First();
    const std::uint64_t to = m_mapping->Ea2Off(address), from = m_mapping->Ea2Off(m_currentOffset);
    if (to == NoOffset || from == NoOffset || m_bytesPerLine == 0)
        return;
    const std::int64_t line = m_bytesPerLine;
    const std::int64_t distance = std::int64_t(to) - std::int64_t(from);
    const std::int64_t lines = distance >= 0 ? distance / line : -((-distance + line - 1) / line);
    ScrollBy(lines * line);
    if (!column->HasSelection())
        column->SetSelection(cursor);
}

bool HexView::CursorInSight(const BinaryMarkupEditor& column) const
{
    if (!column.HasSelection())
        return false;
    const std::uint32_t element = column.FindEditable(column.GetSelection().First(), false);
    if (element == bml::None)
        return false;
    const wxRect rect = column.GetElements()[element].Rect();
    const wxPoint top = column.CalcScrolledPosition(rect.GetTopLeft());
    return top.y >= 0 && top.y + rect.height <= column.GetClientSize().y;
}

void HexView::FollowTyping(BinaryMarkupEditor* column, const IntervalMap& typed)
{
    // The page holds a line below the last whole one; past that the next
    // element is not drawn at all and the cursor went away. Either way the
    // page moves down a line at a time (a comment line may come between)
    // until the cursor is in sight or the page stops at the file's end.
    for (unsigned step = 0; step <= m_lines && !CursorInSight(*column); ++step) {
        const std::uint64_t top = m_currentOffset;
        ScrollBy(m_bytesPerLine);
        if (m_currentOffset == top)
            break;
        if (!column->HasSelection()) {
            column->SetSelection(typed);
            column->SelectNextEditable();
        }
    }
}

bool HexView::Paste()
{
    wxLogStatus("");
    // The column the user pastes into: the focused one, else the one holding
    // the cursor (both hold the selection once the engine reported it).
    BinaryMarkupEditor* column = nullptr;
    if (wxWindow::FindFocus() == m_chars && m_chars->HasSelection())
        column = m_chars;
    else if (m_bytes->HasSelection())
        column = m_bytes;
    else if (m_chars->HasSelection())
        column = m_chars;
    if (!column || !m_mapping) {
        wxLogStatus("Not in edit mode !");
        return false;
    }
    const std::int64_t first = column->GetSelection().First();
    const std::uint64_t target = column == m_bytes ? std::uint64_t(first) / 2 : std::uint64_t(first);
    const std::uint64_t offset = m_mapping->Ea2Off(target);
    if (offset == NoOffset) {
        wxLogStatus("Cannot modify non physical space !");
        return false;
    }

    std::vector<std::uint8_t> bytes;
    wxString text;
    if (!TakeClipboard(bytes, text))
        return false;
    // Text (none with binary data): characters in the character column,
    // hexadecimal digits in the byte column.
    if (!text.empty() && column == m_chars) {
        wxString bad;
        if (!CharsetTextToBytes(text, unsigned(m_charset), bytes, &bad)) {
            wxLogStatus("%s is not a valid ascii character !!!", bad);
            return false;
        }
    } else if (!text.empty()) {
        wxString digits;
        if (!ParseHexText(text, bytes, digits)) {
            wxLogStatus("Invalid hexa string: %s", digits);
            return false;
        }
    }
    if (bytes.empty()) {
        wxLogStatus("nothing to paste");
        return false;
    }
    const std::size_t count = bytes.size();
    const std::uint64_t size = FileSize();
    // Paste overwrites, it never inserts: the bytes must fit before the end.
    if (offset >= size || count > size - offset) {
        Message(wxString::Format("could not paste %zu bytes at #%llx: the file ends at #%llx", count,
                                 (unsigned long long)offset, (unsigned long long)size));
        return false;
    }
    if (!WriteBytes(offset, std::move(bytes), 0,
                    wxString::Format("could not paste %zu bytes at #%llx", count, (unsigned long long)offset)))
        return false;
    wxLogStatus("pasted %zu bytes at #%llx", count, (unsigned long long)offset);
    return true;
}

void HexView::PreviewSelection()
{
    if (!m_selectionChanged)
        return;
    m_selectionChanged = false;
    if (!m_inMainWindow)
        return;
    PreviewPane* preview = m_panel->GetPreviewPane();
    if (!preview)
        return;
    const zefra::SelectedRange last = LastSelection(*m_analysis);
    if (last.GetSize() == 1)
        preview->PreviewTypedData(m_analysis, last.GetStart());
    else if (last.GetSize() > 1)
        preview->PreviewRange(m_analysis, last.GetStart(), last.GetSize());
}

bool HexView::Export()
{
    const wxString path = AskExportPath("Save hexadecimal view as", "hexadecimal_view.html");
    if (path.empty())
        return true;
    const wxString background = m_hub->GetTheme().GetNormalBackground().GetAsString(wxC2S_HTML_SYNTAX);
    const wxString html = ExportHtmlPage("Quorix hexadecimal view", background,
                                         {{m_gutter, "adr"}, {m_bytes, "hex"}, {m_chars, "asm"}});
    if (!WriteHtmlFile(path, html))
        wxMessageBox("Cannot save current contents in file " + path, "Error", wxOK | wxICON_ERROR);
    return true;
}
