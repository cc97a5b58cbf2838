/*
 * Asks the user for byte counts and checks them before OK takes effect. Each constructor stacks
 * its controls in one vertical sizer, and the caller reads the answer through a getter afterwards.
 * Two of the dialogs handle the OK button themselves: they call event.Skip() only when the entry
 * passes, which lets wxDialog end itself, and otherwise the window stays open. The move dialog has
 * no such handler, because its spin control is created with the permitted range. The copy dialog
 * keeps the source file and reads its size again when the copy is built.
 */
#include "gui/dialogs/bytecountdialogs.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "gui/app/pymodule.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/wraptext.h"

#include <wx/artprov.h>
#include <wx/msgdlg.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// The event tables below match on these ids. Two dialogs use ID_AMOUNT, which does not clash
// because each table handles the events of its own dialog.
constexpr int ID_AMOUNT = 2;
constexpr int ID_CHOICE = 3;

// Rows are this far apart and from the edges; a label sits this close to
// its control.
constexpr int kMargin = 10;
constexpr int kLabelGap = 5;

// Called first in each constructor, so that controls created later take over the font and the
// final fit measures them with it. Without a host the default font stays.
void SetInterfaceFont(wxWindow* window)
{
    if (ToolkitHost* host = GetToolkitHost())
        window->SetFont(host->GetInterfaceFont());
}

// A label with its control under it.
void AddLabelled(wxWindow* parent, wxSizer* column, const wxString& label, wxWindow* control)
{
    const int margin = parent->FromDIP(kMargin);
    column->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxLEFT | wxRIGHT | wxTOP, margin);
    column->AddSpacer(parent->FromDIP(kLabelGap));
    column->Add(control, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);
}

void AddButtons(wxDialog* dialog, wxSizer* column)
{
    column->Add(dialog->CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL,
                dialog->FromDIP(kMargin));
}

int ClampToInt(std::int64_t value)
{
    // Clamping comes before the narrowing cast, which would otherwise drop the high bits:
    // 0x100000000 becomes INT_MAX, not 0.
    return int(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

} // namespace

bool CheckIntegerEntry(wxWindow* parent, const IntegerCtrl* box)
{
    if (box->IsValid())
        return true;
    wxMessageBox(wxString::Format("%s is not a number", box->GetTextCtrl()->GetValue()), "Invalid value",
                 wxOK | wxICON_ERROR, parent);
    return false;
}

// ---------------------------------------------------------------------------
// Enter value

// clang-format off
wxBEGIN_EVENT_TABLE(IntegerDialog, wxDialog)
    EVT_BUTTON(wxID_OK, IntegerDialog::OnOk)
wxEND_EVENT_TABLE()
// clang-format on

IntegerDialog::IntegerDialog(wxWindow* parent, const wxString& prompt, std::int64_t value, bool hexadecimal)
    : wxDialog(parent, wxID_ANY, "Enter value", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "integerDialog")
{
    SetInterfaceFont(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int margin = FromDIP(kMargin);
    m_prompt = new WrapFitText(this, prompt);
    column->Add(m_prompt, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    m_integer = new IntegerCtrl(this, wxID_ANY, value, wxDefaultPosition, FromDIP(wxSize(400, -1)), hexadecimal);
    column->Add(m_integer, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);
    AddButtons(this, column);
    SetSizerAndFit(column);
    m_integer->SetFocus();
    SetIcons(wxArtProvider::GetIconBundle("wxART_RESIZE", "wxART_FRAME_ICON_C"));
    Centre(wxBOTH);
}

std::int64_t IntegerDialog::GetValue() const
{
    return m_integer->value;
}

void IntegerDialog::OnOk(wxCommandEvent& event)
{
    // Without Skip() the event counts as handled here, so wxDialog never sees the click and the
    // dialog stays open for a correction.
    if (CheckIntegerEntry(this, m_integer))
        event.Skip();
}

// ---------------------------------------------------------------------------
// Move selection up or down

// clang-format off
wxBEGIN_EVENT_TABLE(MoveDialog, wxDialog)
    EVT_SPINCTRL(ID_AMOUNT, MoveDialog::OnAmountSpin)
    EVT_TEXT(ID_AMOUNT, MoveDialog::OnAmountChanged)
    EVT_RADIOBOX(ID_CHOICE, MoveDialog::OnChoice)
wxEND_EVENT_TABLE()
// clang-format on

MoveDialog::MoveDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t first,
                       std::uint64_t end)
    : wxDialog(parent, wxID_ANY, "Move selection up or down", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "moveDialog"),
      m_analysis(std::move(analysis)), m_first(first), m_end(std::max(first, end))
{
    SetInterfaceFont(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int margin = FromDIP(kMargin);

    // The order must match MoveDialog::Choice, since the selected index is compared with those
    // enumerators directly.
    const wxString choices[] = {"Move to top / start of file", "Move to bottom / end of file", "Move custom amount"};
    m_choice = new wxRadioBox(this, ID_CHOICE, "Add/remove bytes:", wxDefaultPosition, wxDefaultSize, 3, choices, 1,
                              wxRA_SPECIFY_COLS);
    m_choice->SetSelection(MoveCustom);
    column->Add(m_choice, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);

    // The room before the selection and after it, from the full offsets; a
    // spin control holds 32-bit values, so a room beyond that is clamped.
    const std::uint64_t size = m_analysis && m_analysis->GetFile() ? m_analysis->GetFile()->GetSize() : 0;
    // Capped at 2^31, one more than INT_MAX, because its negation is exactly INT_MIN. A selection
    // at 0x100000000 gives 0x80000000 here and a lowest amount of -2147483648; the cap also keeps
    // the conversion to a signed type in range.
    const std::uint64_t before = std::min<std::uint64_t>(m_first, std::uint64_t(INT_MAX) + 1);
    // The comparison guards the unsigned subtraction: an end at or past the file's size leaves no
    // room instead of wrapping to a huge one.
    const std::uint64_t after = size > m_end ? size - m_end : 0;
    const int lowest = ClampToInt(-std::int64_t(before));
    const int highest = ClampToInt(std::int64_t(std::min<std::uint64_t>(after, INT_MAX)));
    m_amount = new wxSpinCtrl(this, ID_AMOUNT, "0", wxDefaultPosition, wxDefaultSize,
                              wxSP_ARROW_KEYS | wxALIGN_RIGHT, lowest, highest, 0, "amount");
    AddLabelled(this, column, "Move how many bytes (negative number means up):", m_amount);

    AddButtons(this, column);
    m_amount->SetFocus();
    SetSizerAndFit(column);
    SetIcons(wxArtProvider::GetIconBundle("wxART_RESIZE", "wxART_FRAME_ICON_C"));
    Centre(wxBOTH);
}

std::int64_t MoveDialog::GetMoveAmount() const
{
    switch (m_choice->GetSelection()) {
    case MoveToTop:
        // Taken from the full offset, so it is not bound by the spin control's range: a selection
        // at 0x140000000 gives -5368709120.
        return -std::int64_t(m_first);
    case MoveToBottom: {
        // The size is asked for again rather than kept from the constructor. With a size of 100
        // and an end of 60 the result is 40; without an analysis or file it is 0.
        const std::uint64_t size = m_analysis && m_analysis->GetFile() ? m_analysis->GetFile()->GetSize() : 0;
        return size > m_end ? std::int64_t(size - m_end) : 0;
    }
    default:
        return m_amount->GetValue();
    }
}

void MoveDialog::OnAmountSpin(wxSpinEvent& event)
{
    // The arrows and typed text share one path, so either kind of edit selects the custom choice.
    OnAmountChanged(event);
}

void MoveDialog::OnAmountChanged(wxCommandEvent&)
{
    // SetSelection() sends no radio box event, so OnChoice does not run and the amount has to be
    // enabled here as well.
    if (m_choice && m_choice->GetSelection() != MoveCustom) {
        m_choice->SetSelection(MoveCustom);
        m_amount->Enable();
    }
}

void MoveDialog::OnChoice(wxCommandEvent&)
{
    m_amount->Enable(m_choice->GetSelection() == MoveCustom);
}

// ---------------------------------------------------------------------------
// Open copy of file

// clang-format off
wxBEGIN_EVENT_TABLE(CloneDialog, wxDialog)
    EVT_COMMAND(ID_AMOUNT, EVT_INTEGER_CHANGED, CloneDialog::OnAmountChanged)
    EVT_BUTTON(wxID_OK, CloneDialog::OnOk)
wxEND_EVENT_TABLE()
// clang-format on

CloneDialog::CloneDialog(wxWindow* parent, std::shared_ptr<zefra::File> file, MemoryCheck confirmMemory)
    : wxDialog(parent, wxID_ANY, "Open copy of file", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "cloneDialog"),
      m_file(std::move(file)), m_confirmMemory(std::move(confirmMemory))
{
    SetInterfaceFont(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int margin = FromDIP(kMargin);

    const wxString name = m_file ? wxString(m_file->GetName()) : wxString();
    m_name = new wxTextCtrl(this, wxID_ANY, wxString::Format("Copy of %s", name), wxDefaultPosition,
                            FromDIP(wxSize(400, -1)), 0, wxDefaultValidator, "name");
    AddLabelled(this, column, "Name:", m_name);

    ToolkitHost* host = GetToolkitHost();
    const bool hexadecimal = ReadBool(host ? host->GetCacheStore() : nullptr, "GUI/ShowHexadecimalNumbers", true);
    m_amount = new IntegerCtrl(this, ID_AMOUNT, 0, wxDefaultPosition, wxDefaultSize, hexadecimal);
    AddLabelled(this, column, "Add/remove how many bytes (negative number means remove):", m_amount);

    const wxString places[] = {"at the beginning of the file", "at the end of the file"};
    m_where = new wxRadioBox(this, wxID_ANY, "Add/remove bytes:", wxDefaultPosition, wxDefaultSize, 2, places, 1,
                             wxRA_SPECIFY_COLS);
    m_where->SetSelection(1);
    // The amount starts at 0, where both ends give the same copy; OnAmountChanged enables the
    // choice once the amount differs from 0.
    m_where->Disable();
    column->Add(m_where, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, margin);

    AddButtons(this, column);
    SetSizerAndFit(column);
    m_amount->SetFocus();
    SetIcons(wxArtProvider::GetIconBundle("wxART_FILE_CLONE", "wxART_FRAME_ICON_C"));
    Centre(wxBOTH);
}

void CloneDialog::OnAmountChanged(wxCommandEvent&)
{
    m_where->Enable(m_amount->value != 0);
}

// Checks in order: the text parses, the removal fits the file, the caller accepts the new size.
// The first refusal returns without Skip() and keeps the dialog open.
void CloneDialog::OnOk(wxCommandEvent& event)
{
    if (!CheckIntegerEntry(this, m_amount))
        return;
    const std::uint64_t size = m_file ? m_file->GetSize() : 0;
    const std::int64_t amount = m_amount->value;
    // Removing more than the file holds leaves nothing to copy.
    if (amount < 0 && std::uint64_t(0) - std::uint64_t(amount) > size) {
        wxMessageBox(wxString::Format("Cannot remove %llu bytes from a file of %llu bytes",
                                      (unsigned long long)(std::uint64_t(0) - std::uint64_t(amount)),
                                      (unsigned long long)size),
                     "Invalid value", wxOK | wxICON_ERROR, this);
        return;
    }
    // Unsigned arithmetic wraps, so adding a converted negative amount subtracts it: 100 bytes
    // with -16 gives 84. The check above has ruled out a result below zero.
    const std::uint64_t newSize = size + std::uint64_t(amount);
    if (m_confirmMemory && !m_confirmMemory(newSize))
        return;
    event.Skip();
}

std::shared_ptr<zefra::File> CloneDialog::MakeCopy() const
{
    if (!m_file)
        return nullptr;
    const std::uint64_t size = m_file->GetSize();
    const std::int64_t amount = m_amount->value;
    // The same test as in OnOk, needed again because the size has been read anew. Subtracting from
    // zero in unsigned arithmetic yields the magnitude (-16 gives 16) and also works for the
    // smallest 64-bit value, whose signed negation would overflow.
    if (amount < 0 && std::uint64_t(0) - std::uint64_t(amount) > size)
        return nullptr;
    const std::uint64_t newSize = size + std::uint64_t(amount);

    wxString name = m_name->GetValue();
    if (name.empty())
        name = "Copy";

    // Both offsets stay 0 for a change at the end, where the copy is either cut short or followed
    // by zeros. At the beginning, one of them moves. For a file of 100 bytes, +16 writes the old
    // bytes from 16 on in a buffer of 116, and -16 reads from 16 on and keeps 84.
    std::uint64_t source = 0;
    std::uint64_t destination = 0;
    if (m_where->GetSelection() == 0) {
        if (amount >= 0)
            destination = std::uint64_t(amount);
        else
            source = std::uint64_t(0) - std::uint64_t(amount);
    }
    // The smaller size is the number of bytes that survive: all of them when adding, what is left
    // when removing. Offset plus count therefore stays within both the file and the buffer.
    const std::uint64_t count = std::min(size, newSize);
    try {
        // The zero fill supplies the added bytes, so only the surviving ones need copying.
        std::vector<std::uint8_t> bytes(newSize, 0);
        if (const std::uint8_t* data = m_file->Read(source, count); data && count)
            std::memcpy(bytes.data() + destination, data, count);
        return MakeFileBuffer(std::move(bytes), name.ToStdWstring());
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        // A vector throws this instead of bad_alloc when the size exceeds its max_size(), which a
        // large amount can reach.
        return nullptr;
    }
}
