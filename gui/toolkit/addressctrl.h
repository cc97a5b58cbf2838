// The one-line entry in which the user types a location of the open file: a
// virtual address ("40125a"), a relative virtual address ("@125a"), a file
// offset ("#65a") or a symbol name, with inline completion of symbol names.
#pragma once

#include <wx/event.h>
#include <wx/panel.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class wxTextEntry;
namespace zefra { class Analysis; }

// Carries the address the control's text resolves to, or all bits set when
// it resolves to none. Its object is the AddressCtrl, its id the control's.
class AddressEvent : public wxCommandEvent
{
public:
    AddressEvent(wxEventType type = wxEVT_NULL, int id = 0, std::uint64_t address = ~std::uint64_t{0})
        : wxCommandEvent(type, id), m_address(address)
    {
    }

    std::uint64_t GetAddress() const { return m_address; }
    bool IsValid() const { return m_address != ~std::uint64_t{0}; }
    wxEvent* Clone() const override { return new AddressEvent(*this); }

private:
    std::uint64_t m_address;
};

// Posted to the control after every parse of its text, also when nothing
// resolves.
wxDECLARE_EVENT(EVT_ADDRESS_CHANGED, AddressEvent);
// Posted to the control when Enter is pressed on a text that resolves.
wxDECLARE_EVENT(EVT_ADDRESS_ENTER, AddressEvent);

class AddressCtrl : public wxPanel
{
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    // `history` holds earlier entries (UTF-8), most recent first: with none
    // the entry is a plain text field, else a combo that offers them and
    // starts on the first. The initial text is parsed at once and the first
    // EVT_ADDRESS_CHANGED posted.
    AddressCtrl(wxWindow* parent, wxWindowID id, std::shared_ptr<zefra::Analysis> analysis,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                const std::vector<std::string>& history = {});
    AddressCtrl(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, const std::vector<std::string>& history = {});

    /// The entry's current text.
    wxString GetValue() const;

    // The internal address the text resolves to, or kNone.
    std::uint64_t address = kNone;
    // The inner text field ("text") or combo control ("comboBox").
    wxWindow* entryWindow = nullptr;
    wxTextEntry* entry = nullptr;

private:
    void OnText(wxCommandEvent& event);
    void OnEnter(wxCommandEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void Parse();
    std::uint64_t FindSymbol(const wxString& text, wxString& candidate) const;
    void Post(wxEventType type);

    std::shared_ptr<zefra::Analysis> m_analysis;
    // Set by Backspace, cleared by any other key: erasing never re-completes.
    bool m_completionSuppressed = false;
    // True while a completion writes the entry; the nested parse it causes
    // must not complete again.
    bool m_completing = false;
};
