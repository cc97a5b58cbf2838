// Dialogs that ask for a byte count before the bytes of a file change:
// "Enter value" (one integer with a prompt), "Move selection up or down" and
// "Open copy of file", which also builds the modified copy.
#pragma once

#include <wx/dialog.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace zefra {
class Analysis;
class File;
}
class IntegerCtrl;
class WrapFitText;
class wxRadioBox;
class wxSpinCtrl;
class wxSpinEvent;
class wxTextCtrl;

/// Refuses OK while an integer box's text does not parse: says so and keeps
/// the dialog open. True when the text parses.
bool CheckIntegerEntry(wxWindow* parent, const IntegerCtrl* box);

class IntegerDialog : public wxDialog
{
public:
    /// The box starts with `value`, shown in hexadecimal when `hexadecimal`.
    /// After wxID_OK the caller reads GetValue() and checks it itself.
    IntegerDialog(wxWindow* parent, const wxString& prompt, std::int64_t value, bool hexadecimal);

    std::int64_t GetValue() const;
    IntegerCtrl* GetIntegerCtrl() const { return m_integer; }
    WrapFitText* GetPrompt() const { return m_prompt; }

private:
    void OnOk(wxCommandEvent& event);

    WrapFitText* m_prompt = nullptr;
    IntegerCtrl* m_integer = nullptr;

    wxDECLARE_EVENT_TABLE();
};

class MoveDialog : public wxDialog
{
public:
    enum Choice
    {
        MoveToTop = 0,
        MoveToBottom = 1,
        MoveCustom = 2,
    };

    /// [first, end): the selection as file offsets. The custom amount is
    /// bounded by the room before `first` and after `end`, each clamped to
    /// what the spin control holds (32-bit).
    MoveDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t first,
               std::uint64_t end);

    /// The signed distance in bytes: -first to the top, the file's size
    /// (read now) minus end to the bottom, else the spin control's value.
    std::int64_t GetMoveAmount() const;

    wxRadioBox* GetChoiceBox() const { return m_choice; }
    wxSpinCtrl* GetAmountCtrl() const { return m_amount; }

private:
    void OnAmountSpin(wxSpinEvent& event);
    void OnAmountChanged(wxCommandEvent& event);
    void OnChoice(wxCommandEvent& event);

    std::shared_ptr<zefra::Analysis> m_analysis;
    std::uint64_t m_first;
    std::uint64_t m_end;
    wxRadioBox* m_choice = nullptr;
    wxSpinCtrl* m_amount = nullptr;

    wxDECLARE_EVENT_TABLE();
};

class CloneDialog : public wxDialog
{
public:
    /// Asked with the copy's size before OK is accepted; false refuses it
    /// (the dialog stays open). Null: every size is accepted.
    using MemoryCheck = std::function<bool(std::uint64_t bytes)>;

    CloneDialog(wxWindow* parent, std::shared_ptr<zefra::File> file, MemoryCheck confirmMemory);

    /// The copy: an in-memory file of the file's size plus the amount, with
    /// zero bytes added (or bytes removed) at the chosen end; named by the
    /// name field ("Copy" when it is empty). Null when the bytes cannot be
    /// allocated or the amount removes more than the file holds.
    std::shared_ptr<zefra::File> MakeCopy() const;

    wxTextCtrl* GetNameField() const { return m_name; }
    IntegerCtrl* GetAmountCtrl() const { return m_amount; }
    wxRadioBox* GetWhereBox() const { return m_where; }

private:
    void OnAmountChanged(wxCommandEvent& event);
    void OnOk(wxCommandEvent& event);

    std::shared_ptr<zefra::File> m_file;
    MemoryCheck m_confirmMemory;
    wxTextCtrl* m_name = nullptr;
    IntegerCtrl* m_amount = nullptr;
    wxRadioBox* m_where = nullptr;

    wxDECLARE_EVENT_TABLE();
};
