// An owner-drawn button with a main part (sends wxEVT_BUTTON) and a narrow
// drop-down part on the right that opens a menu built on demand; and the
// button that chooses the provider of on-demand similarity queries.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>

#include <string>
#include <vector>

class wxMenu;
namespace zefra { class AnalysisEnvironment; }

// Posted to a ProviderSplitButton (its id, no event object) after every pick
// from its menu.
wxDECLARE_EVENT(EVT_PROVIDER_CHANGED, wxCommandEvent);

class SplitButton : public wxPanel
{
public:
    SplitButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxBitmap& bitmap = wxNullBitmap,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);

    void ChangeLabel(const wxString& label);
    const wxString& GetButtonLabel() const { return m_label; }
    bool Enable(bool enable = true) override;
    // A new menu for the drop-down part, owned by the caller.
    virtual wxMenu* CreateMenu();

    int GetArrowWidth() const { return m_arrowWidth; }
    int GetButtonState() const { return m_buttonState; }
    int GetMenuState() const { return m_menuState; }

private:
    void UpdateMinSize();
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnFocusLost(wxFocusEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);

    int m_buttonState = 0;
    int m_menuState = 0;
    bool m_enabled = true;
    wxColour m_normalColour;
    wxColour m_disabledColour;
    int m_arrowWidth;
    bool m_leftDown = false;
    wxString m_label;
    wxBitmap m_bitmap;
};

// Its menu offers the similarity service itself (item 5000) and the
// intelligence checkers that the data module `intelligence_check` lists
// (items 5001 and up, asked anew at every opening); the label shows the
// chosen provider.
class ProviderSplitButton : public SplitButton
{
public:
    static constexpr int kServiceItem = 5000;
    static constexpr int kFirstChecker = 5001;

    struct Checker
    {
        std::string name;  // UTF-8
        std::string label; // UTF-8
    };

    // An empty name or label stands for the similarity service's own. The
    // environment is not owned; without one (or without a running
    // interpreter) the menu offers the service alone.
    ProviderSplitButton(zefra::AnalysisEnvironment* environment, wxWindow* parent, wxWindowID id,
                        const wxString& providerName, const wxString& providerLabel,
                        const wxBitmap& bitmap = wxNullBitmap);

    // The service item, then a separator and one item per checker. A failing
    // checker listing is logged as a warning and leaves the service alone.
    wxMenu* CreateMenu() override;

    /// The chosen provider's name, as stored in the settings.
    const wxString& GetProviderName() const { return m_providerName; }
    /// The chosen provider's label, as shown on the button.
    const wxString& GetProviderLabel() const { return m_providerLabel; }
    /// The checkers of the last menu opening, in menu order.
    const std::vector<Checker>& GetCheckers() const { return m_checkers; }

private:
    // Calls intelligence_check.get_checkers; throws std::runtime_error.
    std::vector<Checker> ListCheckers() const;
    void OnPick(wxCommandEvent& event);

    zefra::AnalysisEnvironment* m_environment;
    std::vector<Checker> m_checkers;
    wxString m_providerName;
    wxString m_providerLabel;
};
