// The rule list both rule views (Yara and capa) show above their editor:
// the model of its rows (RuleListModel) and the view that keeps it
// (RuleListView). A view's results are the rules of its last scan; the list
// holds the rules its filter box and "Only matching" keep, in the view's
// order, and is made again from the held results whenever the filter or
// the results change. The views add their columns' text and colours, their
// order and filter, and what previewing, searching for and the menu of one
// rule mean to them.
#pragma once

#include "gui/views/rulefileview.h"

#include <wx/dataview.h>
#include <wx/menu.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class wxDataViewItemAttr;

/// The rows of a rule list: a flat list whose items are pointers to the
/// rules of the results it holds (so that a row lives as long as the model
/// that shows it). `ResultsType` is a scan's results, which list their
/// rules with GetRules(); `RuleType` one of those rules.
template <class ResultsType, class RuleType>
class RuleListModel : public wxDataViewModel
{
public:
    using Results = ResultsType;
    using Rule = RuleType;

    const std::vector<const Rule*>& GetRows() const { return m_rows; }
    const std::shared_ptr<Results>& GetResults() const { return m_results; }
    /// Whether a row shows `rule` (false for null).
    bool HasRow(const Rule* rule) const
    {
        return rule && std::find(m_rows.begin(), m_rows.end(), rule) != m_rows.end();
    }
    static wxDataViewItem ItemOf(const Rule* rule) { return wxDataViewItem(const_cast<Rule*>(rule)); }
    static const Rule* RuleOf(const wxDataViewItem& item) { return static_cast<const Rule*>(item.GetID()); }

    // wxDataViewModel
    void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const final
    {
        if (const Rule* rule = RuleOf(item))
            GetCell(*rule, column, value);
    }
    bool GetAttr(const wxDataViewItem& item, unsigned int column, wxDataViewItemAttr& attr) const final
    {
        const Rule* rule = RuleOf(item);
        return rule && GetCellAttr(*rule, column, attr);
    }
    bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned int) override { return false; }
    wxDataViewItem GetParent(const wxDataViewItem&) const override { return wxDataViewItem(); }
    bool IsContainer(const wxDataViewItem& item) const override { return !item.IsOk(); }
    unsigned int GetChildren(const wxDataViewItem& parent, wxDataViewItemArray& children) const override
    {
        if (parent.IsOk())
            return 0;
        children.reserve(m_rows.size());
        for (const Rule* rule : m_rows)
            children.push_back(ItemOf(rule));
        return static_cast<unsigned int>(m_rows.size());
    }
    bool IsListModel() const override { return true; }

protected:
    /// The rules of `results` for which `keeps(rule, filter, onlyMatching)`
    /// holds, sorted by `less`; stable, so that rules equal on every key keep
    /// the engine's order. `view` gives the theme of the cells' colours.
    template <class Keeps, class Less>
    RuleListModel(std::shared_ptr<Results> results, const View* view, const std::string& filter,
                  bool onlyMatching, Keeps keeps, Less less)
        : m_results(std::move(results))
        , m_view(view)
    {
        for (const auto& rule : m_results->GetRules())
            if (keeps(*rule, filter, onlyMatching))
                m_rows.push_back(rule.get());
        std::stable_sort(m_rows.begin(), m_rows.end(), less);
    }

    /// The text (or check, or number) of a rule's cell.
    virtual void GetCell(const Rule& rule, unsigned column, wxVariant& value) const = 0;
    /// The colours or font of a rule's cell; false for the list's own.
    virtual bool GetCellAttr(const Rule& rule, unsigned column, wxDataViewItemAttr& attr) const = 0;
    const Theme& GetTheme() const { return m_view->GetHub()->GetTheme(); }

private:
    std::shared_ptr<Results> m_results;
    std::vector<const Rule*> m_rows;
    const View* m_view;
};

/// A rule view whose list shows the rows of `Model` (a RuleListModel with a
/// constructor `Model(results, view, filter, onlyMatching)`): it holds the
/// results the list shows and the rule selected in it, and answers the
/// list's events.
template <class Model>
class RuleListView : public RuleFileView
{
public:
    using Rule = typename Model::Rule;
    using Results = typename Model::Results;

    /// The model the list shows now, or null.
    Model* GetModel() const { return m_list ? static_cast<Model*>(m_list->GetModel()) : nullptr; }
    /// The rule the editor shows, of the held results; null when none.
    const Rule* GetSelectedRule() const { return m_selectedRule; }
    /// Shows the rule in the editor and selects its row; false when the
    /// user keeps unsaved edits or the rule cannot be shown (see the views).
    virtual bool ShowRuleInEditor(const Rule& rule) = 0;

protected:
    using RuleFileView::RuleFileView;

    /// Shows `rule`, of the held results, in the preview pane.
    virtual void ShowInPreview(PreviewPane& pane, const Rule& rule) = 0;
    /// What activating a rule's row searches for in the file; null for
    /// nothing. May throw zefra::InvalidPatternSyntax.
    virtual std::shared_ptr<zefra::FindPattern> CreateSearchPattern(const Rule& rule) const = 0;
    /// The menu of a rule's row.
    virtual std::unique_ptr<wxMenu> CreateRuleMenu(const Rule& rule) = 0;

    /// Holds `results` from now on: the list shows them and no rule is
    /// selected (the rule last shown belongs to the results let go here;
    /// its address may come back as another rule's).
    void TakeResults(std::shared_ptr<Results> results)
    {
        m_selectedRule = nullptr;
        m_results = std::move(results);
        RebuildModel();
    }
    /// A new model from the held results with the filter and check box as
    /// they are, given to the list; nothing without results.
    void RebuildModel()
    {
        if (!m_results || !m_list)
            return;
        auto* model = new Model(m_results, this, GetFilterText(), IsOnlyMatching());
        m_list->AssociateModel(model);
        // The list holds the model from now on and frees it when it takes another.
        model->DecRef();
    }
    /// Makes `rule` the list's only selection (none when no row holds it).
    void SelectRule(const Rule* rule)
    {
        const Model* model = GetModel();
        // An item the model does not hold must never reach the list.
        SelectOnly(model && model->HasRow(rule) ? Model::ItemOf(rule) : wxDataViewItem());
    }
    /// After a scan: selects `current` (the rule the editor was on, or null)
    /// and, unless the editor stays on its file, shows it, or the first row
    /// without it, in the editor. The rule selected; null when none.
    const Rule* FollowScan(const Rule* current, bool editorStays)
    {
        const Rule* picked = current;
        if (editorStays) {
            SelectRule(current);
            return picked;
        }
        const Model* model = GetModel();
        if (!picked && model && !model->GetRows().empty())
            picked = model->GetRows().front();
        if (picked) {
            SelectRule(picked);
            ShowRuleInEditor(*picked);
        }
        return picked;
    }
    /// "%zu <kind> rules matching / %zu rules total" of the held results.
    wxString CountsText() const
    {
        return wxString::Format("%zu %s rules matching / %zu rules total", m_results->GetMatchingRules().size(),
                                m_texts.kind, m_results->GetRules().size());
    }
    /// Shows `rule` in the preview pane, when the view is shown.
    void PreviewRule(const Rule& rule)
    {
        if (!m_results)
            return;
        if (PreviewPane* pane = GetShownPreviewPane())
            ShowInPreview(*pane, rule);
    }

    // RuleFileView
    /// Without results the filters wait for the next ones, unstored.
    void OnFilterChanged(wxCommandEvent&) override
    {
        if (!m_results)
            return;
        RememberOnlyMatching();
        RebuildModel();
    }
    void OnRuleSelected(wxDataViewEvent& event) override
    {
        const Rule* rule = Model::RuleOf(event.GetItem());
        if (!rule || rule == m_selectedRule)
            return;
        if (ShowRuleInEditor(*rule)) {
            PreviewRule(*rule);
            return;
        }
        // The editor kept its file (or could not show the rule): the list
        // shows what the editor shows.
        SelectRule(m_selectedRule);
    }
    void OnRuleActivated(wxDataViewEvent& event) override
    {
        if (const Rule* rule = Model::RuleOf(event.GetItem()))
            SearchInFile([this, rule] { return CreateSearchPattern(*rule); });
    }
    void OnRuleContextMenu(wxDataViewEvent& event) override
    {
        if (const Rule* rule = Model::RuleOf(event.GetItem()))
            PopupRuleMenu(CreateRuleMenu(*rule), event);
    }

    std::shared_ptr<Results> m_results;
    const Rule* m_selectedRule = nullptr;
};
