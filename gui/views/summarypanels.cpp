// The summary's Yara signature panels and capa matrix: ordinary windows
// rather than markup editors.
#include "gui/views/summary.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/signatures/signatures.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/toolkit/rounded.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <map>

// Builds the summary's signature panels and capa matrix from analysis results. In both cases a
// Build method collects the data and a Show method clears the old windows and creates new ones, so
// a Show method can run again at any time with other data. ShowSignatures also stores the rules
// and their owner, which the click handlers and the HTML export use later. Capa matches are
// reduced to sorted, counted rows by BuildCapaRows, and both the grid here and the exported tables
// are drawn from them. This hash gives a category its colour in either form.
std::uint64_t CategoryHash(const std::string& category)
{
    // 64-bit FNV-1a of "C" and the category's bytes.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : "C" + category) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Collects all rules, matched or not; ShowSignatures does the filtering. Without a signature
// result it passes a null owner and an empty list, which clears the panels.
void Summary::BuildSignatureBox()
{
    std::shared_ptr<zefra::Signatures> signatures;
    std::vector<const zefra::ScanRule*> rules;
    // The annotation is tested first so that showing the page does not ask for a result that is
    // not there.
    if (m_analysis->HasAnnotation(zefra::MakeTag("SIGN")))
        signatures = m_analysis->GetAnnotation<zefra::Signatures>();
    if (signatures)
        for (const auto& rule : signatures->GetRules())
            rules.push_back(rule.get());
    ShowSignatures(signatures, std::move(rules));
}

// The rules must belong to owner, or be empty if owner is null. Rules are sorted into one panel
// per level, in the order of the table below, and a level without matches gets no panel.
void Summary::ShowSignatures(std::shared_ptr<zefra::Signatures> owner, std::vector<const zefra::ScanRule*> rules)
{
    CountBuild(BOX_YARA);
    ShowHeader(BOX_YARA);
    // The old labels hold rule pointers in their handlers, so they are destroyed before
    // m_signatures lets go of the previous owner. Clear(true) deletes the windows in the sizer,
    // and DestroyChildren takes whatever else the parent still has.
    m_signatureRow->Clear(true);
    m_signatureParent->DestroyChildren();
    m_signatures = std::move(owner);
    m_signatureRules = std::move(rules);
    const Theme& t = m_hub->GetTheme();
    struct Level
    {
        int level;
        const char* title;
        wxColour band, titleColour;
        // Passed to the sizer: a panel with 1 takes up spare room, one with 0 keeps its own size.
        int proportion;
    };
    const Level levels[] = {
        {10, "Malware", t.GetErrorBackground(), t.GetErrorForeground(), 1},
        {8, "Tools", t.GetNeutralBackground(), t.GetNeutralForeground(), 0},
        {5, "Suspicious", t.GetWarningBackground(), t.GetWarningForeground(), 0},
        {3, "Odd", t.GetNeutralBackground(), t.GetNeutralForeground(), 0},
        {1, "Other", t.GetInfoBackground(), t.GetInfoForeground(), 0},
    };
    for (const Level& level : levels) {
        std::vector<const zefra::ScanRule*> rules;
        // Levels are compared exactly, except that the last entry also takes everything below 1. A
        // matched rule of level 0 or 1 goes to "Other", one of level 8 to "Tools", and one of
        // level 4 fits no entry and gets no panel.
        for (const zefra::ScanRule* rule : m_signatureRules)
            if (rule->matched && (level.level == 1 ? int(rule->level) <= 1 : int(rule->level) == level.level))
                rules.push_back(rule);
        if (rules.empty())
            continue;
        wxWindow* panel = BuildSignaturePanel(rules, level.title, level.band, level.titleColour);
        m_signatureRow->Add(panel, level.proportion, wxRIGHT | wxBOTTOM, FromDIP(30));
    }
    m_signatureParent->Layout();
}

// Returns a child of m_signatureParent that the caller still has to add to the row. The rules must
// not be deleted while the panel exists, because its handlers point to them.
wxWindow* Summary::BuildSignaturePanel(const std::vector<const zefra::ScanRule*>& rules, const wxString& title,
                                       const wxColour& band, const wxColour& titleColour)
{
    const Theme& t = m_hub->GetTheme();
    auto* box = new RoundedTitlePanel(m_signatureParent, wxID_ANY, title);
    box->SetBackgroundColour(t.GetNormalBackground());
    box->SetForegroundColour(band);
    box->SetTitleForegroundColour(titleColour);
    box->SetFont(m_hub->GetFont(true).Scaled(1.2f));

    // Groups by category: the empty category first, then in order of first match.
    std::vector<std::wstring> order;
    std::map<std::wstring, std::vector<const zefra::ScanRule*>> groups;
    // Counts each name within this panel only. The counting has to be finished before the first
    // label is made, since even the first of two equal names needs its id.
    std::map<std::string, int> nameCount;
    for (const zefra::ScanRule* rule : rules) {
        if (!groups.count(rule->category))
            order.push_back(rule->category);
        groups[rule->category].push_back(rule);
        ++nameCount[rule->name];
    }
    std::stable_partition(order.begin(), order.end(), [](const std::wstring& c) { return c.empty(); });

    auto* content = new wxPanel(box, wxID_ANY);
    content->SetBackgroundColour(t.GetNormalBackground());
    content->SetForegroundColour(t.GetNormalForeground());
    content->SetFont(m_hub->GetFont(false));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Gives panels with only a rule or two a common minimum size.
    sizer->SetMinSize(FromDIP(wxSize(300, 250)));
    const int five = FromDIP(5);
    for (const std::wstring& category : order) {
        if (!category.empty()) {
            // Created empty and filled through SetLabelText, because a label passed to the
            // constructor would treat an ampersand as a mnemonic mark and not show it.
            auto* label = new wxStaticText(content, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                           wxST_NO_AUTORESIZE);
            label->SetLabelText(wxString(category));
            label->SetFont(m_hub->GetFont(true));
            sizer->Add(label, 0, wxEXPAND | wxALL, five);
            auto* line = new wxPanel(content, wxID_ANY, wxDefaultPosition, wxSize(-1, FromDIP(1)));
            line->SetBackgroundColour(band);
            sizer->Add(line, 0, wxEXPAND);
        }
        for (const zefra::ScanRule* rule : groups[category]) {
            auto* row = new wxBoxSizer(wxHORIZONTAL);
            // Indents rules that stand below a category heading; those without a category start at
            // the edge.
            if (!category.empty())
                row->AddSpacer(FromDIP(10));
            wxString text = wxString::FromUTF8(rule->name);
            // Tells rules of the same name apart. Two rules named "Packer" with ids "p1" and "p2"
            // read "Packer (p1)" and "Packer (p2)"; a single "Packer" stays as it is, and so does
            // a rule whose id equals its name.
            if (rule->name != rule->id && nameCount[rule->name] > 1)
                text += wxString::Format(" (%s)", wxString::FromUTF8(rule->id));
            // Markup characters of a rule name are shown as they are.
            auto* label = new wxStaticText(content, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                           wxST_NO_AUTORESIZE);
            label->SetLabelText(text);
            // Measured after the text is set. The label was created empty and does not resize
            // itself, so this keeps the sizer from making it narrower than its text.
            label->SetMinSize(label->GetBestSize());
            label->SetBackgroundColour(t.GetNormalBackground());
            label->SetName("rule");
            m_hub->AddHoverEffect(label);
            // The rule is captured as a bare pointer and stays valid because m_signatures holds
            // its owner for as long as the label exists.
            label->Bind(wxEVT_LEFT_DOWN, [this, rule](wxMouseEvent&) {
                if (PreviewPane* pane = m_panel->GetPreviewPane())
                    pane->PreviewYaraMatch(m_analysis, m_signatures, *rule);
            });
            label->Bind(wxEVT_CONTEXT_MENU, [this, label, rule](wxContextMenuEvent&) {
                // PopupMenu returns only when the menu is closed, so the unique_ptr can delete it
                // at the end of this block.
                if (std::unique_ptr<wxMenu> menu = m_panel->CreateYaraRuleMenu(*rule))
                    label->PopupMenu(menu.get());
            });
            row->Add(label, 1, wxALIGN_CENTER_VERTICAL);
            auto* gauge = new wxGauge(content, wxID_ANY, 100, wxDefaultPosition, FromDIP(wxSize(30, 20)),
                                      wxGA_HORIZONTAL, wxDefaultValidator, "gauge");
            // The gauge runs from 0 to 100 and must not be given more, so a higher reliability
            // shows as a full bar.
            gauge->SetValue(std::min<int>(rule->reliability, 100));
            row->Add(gauge, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, five);
            sizer->Add(row, 0, wxEXPAND | wxALL, five);
        }
    }
    content->SetSizer(sizer);
    box->GetContentSizer()->Add(content, 1, wxEXPAND);
    return box;
}

// Returns the ATT&CK rows first and the MBC rows second. Rows come out sorted by category, then by
// entry, because the map's key is that pair. Both MitreTableHtml and BuildCapaGrid need this
// order, since they merge neighbouring rows of the same category.
std::pair<std::vector<CapaRow>, std::vector<CapaRow>> BuildCapaRows(
    const std::vector<const zefra::capa::RuleDefinition*>& rules)
{
    using Key = std::pair<std::string, std::string>;
    std::map<Key, std::pair<int, std::string>> attack, mbc;
    auto count = [](std::map<Key, std::pair<int, std::string>>& table, const std::string& category,
                    const std::string& second, const std::string& third, const std::string& id) {
        // An entry that names only a category has nothing to show in the second column and is
        // dropped.
        if (second.empty())
            return;
        // A sub-technique or method is joined with "::" and counts as an entry of its own, so
        // "Hooking" and "Hooking::Inline" become two rows.
        const Key key{category, third.empty() ? second : second + "::" + third};
        // try_emplace leaves an existing element alone, so the id comes from the first rule that
        // named the entry and later ones only raise the count.
        auto it = table.try_emplace(key, 0, id).first;
        ++it->second.first;
    };
    for (const zefra::capa::RuleDefinition* rule : rules) {
        if (!rule)
            continue;
        for (const auto& a : rule->GetAttackTechniques())
            count(attack, a.tactic, a.technique, a.subTechnique, a.id);
        for (const auto& m : rule->GetMbcBehaviors())
            count(mbc, m.objective, m.behavior, m.method, m.id);
    }
    auto rows = [](const std::map<Key, std::pair<int, std::string>>& table) {
        std::vector<CapaRow> out;
        // The count is added from two upwards: three rules naming "Hooking" give "Hooking (3)", a
        // single one gives plain "Hooking". BuildCapaGrid cuts this suffix off again when it
        // builds the filter.
        for (const auto& [key, value] : table)
            out.push_back({key.first, value.first >= 2 ? key.second + " (" + std::to_string(value.first) + ")" : key.second,
                           value.second});
        return out;
    };
    return {rows(attack), rows(mbc)};
}

// Used by the matrix and by the HTML export, so both list the same rows. Without a capa result it
// returns two empty lists.
std::pair<std::vector<CapaRow>, std::vector<CapaRow>> Summary::BuildCapaTables() const
{
    if (!m_analysis->HasAnnotation(zefra::MakeTag("CAPA")))
        return {};
    const auto capa = m_analysis->GetOrCreate<zefra::CapaScan>();
    std::vector<const zefra::capa::RuleDefinition*> rules;
    for (const auto& evaluation : capa->GetMatchingRules())
        if (evaluation)
            rules.push_back(evaluation->rule);
    // An evaluation may carry a null rule; BuildCapaRows skips those.
    return BuildCapaRows(rules);
}

void Summary::BuildCapaMatrix()
{
    const auto [attack, mbc] = BuildCapaTables();
    ShowCapaMatrix(attack, mbc);
}

// Replaces the contents of the capa box. The rows are needed only during the call, since the
// windows and their handlers keep copies of the text.
void Summary::ShowCapaMatrix(const std::vector<CapaRow>& attack, const std::vector<CapaRow>& mbc)
{
    CountBuild(BOX_CAPA);
    // Stops repainting while the windows are replaced. It must be paired with the Thaw at the end,
    // so an early return in between would leave the page frozen.
    m_page->Freeze();
    if (m_startCapa) {
        // Cleared before the windows are destroyed so that no dangling pointer remains. A null
        // value also tells BuildHtml to include the capa section.
        m_startCapa = nullptr; // destroyed with the area below
        ReplaceHeader(BOX_CAPA, HeaderOf(BOX_CAPA));
    }
    ShowHeader(BOX_CAPA);
    // Empties the area first, otherwise a second call would append its grids below the old ones.
    m_capaArea->Clear(true);
    m_capaParent->DestroyChildren();
    const int five = FromDIP(5);
    // The title is a format string with one %zu for the number of rows. That number counts
    // distinct entries, not matches: "Hooking (3)" is one row. With no rows only the title is
    // shown, ending in (0).
    auto section = [&](const wxString& title, const std::vector<CapaRow>& rows) {
        auto* label = new wxStaticText(m_capaParent, wxID_ANY, wxString::Format(title, rows.size()));
        label->SetFont(m_hub->GetFont(true));
        label->SetForegroundColour(m_hub->GetTheme().GetNormalForeground());
        m_capaArea->Add(label, 0, wxEXPAND | wxLEFT, five);
        m_capaArea->AddSpacer(FromDIP(2));
        if (!rows.empty())
            m_capaArea->Add(BuildCapaGrid(rows), 0, wxEXPAND | wxLEFT | wxBOTTOM, five);
    };
    m_capaArea->AddSpacer(five);
    // A static text reads a single ampersand as a mnemonic mark, so it is doubled here to appear
    // once. The HTML export passes the same title with one ampersand.
    section("ATT&&CK (%zu)", attack);
    m_capaArea->AddSpacer(FromDIP(15));
    section("Malware Behavior Catalog (%zu)", mbc);
    m_capaArea->AddSpacer(five);
    m_capaParent->Layout();
    m_page->Thaw();
}

// Lays out two columns: a coloured category cell on the left and, beside it, a vertical list of
// that category's entries. Returns a child of m_capaParent for the caller to place.
wxWindow* Summary::BuildCapaGrid(const std::vector<CapaRow>& rows)
{
    const Theme& t = m_hub->GetTheme();
    auto* panel = new wxPanel(m_capaParent, wxID_ANY);
    panel->SetBackgroundColour(t.GetNormalBackground());
    panel->SetForegroundColour(t.GetNormalForeground());
    panel->SetFont(m_hub->GetFont(false));
    auto* grid = new wxFlexGridSizer(2, FromDIP(1), FromDIP(3));
    grid->AddGrowableCol(1, 1);
    // Measured from sample text after the font is set, so the width follows the font. It is only a
    // minimum, and a longer category widens the column.
    const int w = panel->GetTextExtent("this is a large category").x;
    const int five = FromDIP(5);
    wxBoxSizer* list = nullptr;
    const std::string* previous = nullptr;
    for (const CapaRow& row : rows) {
        // A change of category starts a new grid row. The first row always does, because previous
        // is still null, so list is set before anything is added to it.
        if (!previous || *previous != row.category) {
            previous = &row.category;
            // Only the low 32 bits of the hash enter the modulo. Background and text use the same
            // entry, so the two colours come from one palette pair.
            const unsigned entry = unsigned(std::uint32_t(CategoryHash(row.category)) % Theme::PaletteSize);
            auto* cell = new wxPanel(panel, wxID_ANY);
            cell->SetMinSize(wxSize(w, -1));
            cell->SetFont(m_hub->GetFont(true));
            cell->SetBackgroundColour(t.GetPaletteBackground(entry));
            cell->SetForegroundColour(t.GetPaletteForeground(entry));
            auto* text = new wxStaticText(cell, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                          wxALIGN_CENTRE_HORIZONTAL);
            text->SetLabelText(wxString::FromUTF8(row.category));
            text->SetForegroundColour(t.GetPaletteForeground(entry));
            auto* cellSizer = new wxBoxSizer(wxVERTICAL);
            cellSizer->AddStretchSpacer();
            cellSizer->Add(text, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, five);
            cellSizer->AddStretchSpacer();
            cell->SetSizer(cellSizer);
            const wxString category = wxString::FromUTF8(row.category);
            // Mouse events do not travel from a child window to its parent, so the text needs the
            // same handlers as the cell around it. Otherwise a click on the words would do
            // nothing.
            for (wxWindow* window : {static_cast<wxWindow*>(cell), static_cast<wxWindow*>(text)}) {
                m_hub->AddHoverEffect(window);
                // The category is captured by value because the rows may be gone by the time of a
                // click. The trailing "::" marks the filter as a category, while entries pass
                // their bare text.
                window->Bind(wxEVT_LEFT_DOWN, [this, category](wxMouseEvent&) { FilterCapa(category + "::"); });
            }
            grid->Add(cell, 0, wxEXPAND);
            list = new wxBoxSizer(wxVERTICAL);
            grid->Add(list, 1, wxEXPAND | wxALL, five);
        }
        auto* line = new wxBoxSizer(wxHORIZONTAL);
        line->AddSpacer(FromDIP(10));
        auto* entry = new wxStaticText(panel, wxID_ANY, wxString());
        entry->SetLabelText(wxString::FromUTF8(row.entry));
        entry->SetBackgroundColour(t.GetNormalBackground());
        m_hub->AddHoverEffect(entry);
        // Cuts the text at the first " (": "Hooking::Inline (3)" filters for "Hooking::Inline".
        // Without a match, find returns npos and substr keeps the whole entry.
        const wxString filter = wxString::FromUTF8(row.entry.substr(0, row.entry.find(" (")));
        entry->Bind(wxEVT_LEFT_DOWN, [this, filter](wxMouseEvent&) { FilterCapa(filter); });
        line->Add(entry, 1, wxEXPAND);
        if (!row.identifier.empty())
        {
            auto* id = new wxStaticText(panel, wxID_ANY, wxString());
            id->SetLabelText(wxString::FromUTF8(row.identifier));
            line->Add(id, 0, wxEXPAND | wxLEFT, FromDIP(10));
        }
        list->Add(line, 0, wxEXPAND | wxALL, FromDIP(1));
    }
    panel->SetSizer(grid);
    return panel;
}
