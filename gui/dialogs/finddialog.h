// "Find": turns what the user types into one search pattern of the engine
// (raw bytes, number, text, regular expression or structure field), rebuilt
// on every change so that syntax errors show at once. The text, the options
// and the last page are remembered in cache.ini.
#pragma once

#include <wx/dialog.h>

#include <array>
#include <memory>

namespace zefra {
class FindPattern;
}
class WrapFitText;
class wxBookCtrlEvent;
class wxButton;
class wxChoicebook;
class wxTextCtrl;

class FindDialog : public wxDialog
{
public:
    /// Page indexes, as callers pass them and "GUI/Find/Tab" stores them.
    enum Page
    {
        RawBytes = 0,
        Number = 1,
        Text = 2,
        RegularExpression = 3,
        StructureField = 4,
        PageCount = 5,
        /// Asks for the page stored in "GUI/Find/Tab".
        LastPage = 7,
    };

    /// Builds the dialog on `page` (0-4, or LastPage). The text of every page
    /// is `initialText`, or the remembered text when that is empty. The
    /// caller shows it modally; on wxID_OK it takes GetPattern().
    FindDialog(wxWindow* parent, const wxString& initialText, int page);

    /// Rebuilds the pattern from the visible page. A text the engine rejects
    /// leaves no pattern, shows why and disables "Find".
    void MakePattern();

    /// The pattern of the visible page; null while the text makes none.
    const std::shared_ptr<zefra::FindPattern>& GetPattern() const { return m_pattern; }

    wxChoicebook* GetBook() const { return m_book; }
    /// The text field of a page (0-4).
    wxTextCtrl* GetTextField(int page) const { return m_texts.at(page); }
    wxButton* GetFindButton() const { return m_findButton; }
    WrapFitText* GetMessageLine() const { return m_message; }

private:
    void BuildPage(int page, const wxString& text);
    bool IsChecked(int id) const;
    std::shared_ptr<zefra::FindPattern> BuildPattern(int page, const wxString& text) const;
    void StoreOptions(int page) const;

    void OnChange(wxCommandEvent& event);
    void OnTextEnter(wxCommandEvent& event);
    void OnFind(wxCommandEvent& event);
    void OnPageChanged(wxBookCtrlEvent& event);

    // Nothing is built while the controls are being created.
    bool m_ready = false;
    std::shared_ptr<zefra::FindPattern> m_pattern;
    wxChoicebook* m_book = nullptr;
    std::array<wxTextCtrl*, PageCount> m_texts{};
    WrapFitText* m_message = nullptr;
    wxButton* m_findButton = nullptr;

    wxDECLARE_EVENT_TABLE();
};
