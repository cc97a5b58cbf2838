// The button that chooses the provider of on-demand similarity queries.
#pragma once

#include "gui/toolkit/splitbutton.h"

#include <string>
#include <vector>

namespace zefra { class AnalysisEnvironment; }

// Posted to a ProviderSplitButton (its id, no event object) after every pick
// from its menu.
wxDECLARE_EVENT(EVT_PROVIDER_CHANGED, wxCommandEvent);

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
