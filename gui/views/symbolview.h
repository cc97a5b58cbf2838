// The symbols tree: one folder per symbol category, module folders made of
// dotted names, one leaf per symbol with its address and references; a
// search box filters it, leaves preview and jump, the tree copies and
// exports.
#pragma once

#include "gui/views/view.h"

#include <wx/dataview.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Anomalies;
class CrossReference;
class Functions;
class Symbol;
class Symbols;
}
class AnnotationEvent;
class Theme;
class wxBitmapButton;
class wxCheckBox;
class wxPanel;
class wxSearchCtrl;
class wxStaticText;

class SymbolFolderNode;

class SymbolBaseNode
{
public:
    virtual ~SymbolBaseNode() = default;
    /// The folder holding the node; null for a category.
    SymbolFolderNode* parent = nullptr;
    /// The node's place among its parent's children (after sorting).
    std::uint32_t index = 0;
    /// How deep the node lies: 0 for a category.
    std::uint16_t depth = 0;
    /// A category or module folder (else a symbol).
    bool isFolder = false;
};

class SymbolFolderNode : public SymbolBaseNode
{
public:
    SymbolFolderNode() { isFolder = true; }
    std::vector<std::shared_ptr<SymbolBaseNode>> children;
    /// The children the tree shows, in the order of the sorted column (at
    /// most SymbolModel::kMaxChildren, the first in tree order).
    std::vector<SymbolBaseNode*> shown;
    /// Symbols in the whole subtree.
    std::size_t leafCount = 0;
    bool expanded = false;
};

class SymbolCategoryNode : public SymbolFolderNode
{
public:
    explicit SymbolCategoryNode(std::uint8_t c) : category(c) {}
    std::uint8_t category;
};

class SymbolModuleNode : public SymbolFolderNode
{
public:
    explicit SymbolModuleNode(std::wstring n) : name(std::move(n)) {}
    std::wstring name; // one component of a dotted name
};

class SymbolNode : public SymbolBaseNode
{
public:
    SymbolNode(const zefra::Symbol* s, std::uint64_t a, std::size_t offset) : symbol(s), address(a), nameOffset(offset) {}
    const zefra::Symbol* symbol;
    std::uint64_t address;
    /// Where the short name begins in the full name.
    std::size_t nameOffset;
    std::wstring_view GetShortName() const;
};

/// The tree's nodes, built from the symbols annotation (or none: the eight
/// empty categories), with each folder's expansion. Items here name nodes;
/// the control shows the expanded tree as a flat list of rows (SymbolRows),
/// since a native tree walks a folder's children one by one and a folder of
/// a large program holds a hundred thousand.
class SymbolModel
{
public:
    enum Column : unsigned { COL_NAME, COL_ADDRESS, COL_XREFS, COL_COUNT };
    /// The most children a folder shows.
    static constexpr std::size_t kMaxChildren = 100000;
    static constexpr std::size_t kCategoryCount = 8;

    SymbolModel(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<const zefra::Symbols> symbols,
                const Theme* theme, const std::wstring& search);

    /// A cell's text (the Name column's without its icon).
    void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned column) const;
    bool GetAttr(const SymbolBaseNode* node, wxDataViewItemAttr& attr) const;
    wxDataViewItem GetParent(const wxDataViewItem& item) const;
    /// Whether the item is a folder with children (the root is one).
    bool IsContainer(const wxDataViewItem& item) const;
    /// The rows under an item, in shown order (the categories for the root).
    unsigned GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const;

    static SymbolBaseNode* Node(const wxDataViewItem& item) { return static_cast<SymbolBaseNode*>(item.GetID()); }
    static wxDataViewItem Item(const SymbolBaseNode* node) { return wxDataViewItem(const_cast<SymbolBaseNode*>(node)); }
    const std::array<std::shared_ptr<SymbolCategoryNode>, kCategoryCount>& GetCategories() const { return m_categories; }
    /// The text of the Name column.
    wxString GetName(const SymbolBaseNode* node) const;
    /// The Name column's icon of a folder; empty for a leaf.
    wxBitmapBundle GetIcon(const SymbolBaseNode* node) const;
    /// The XRefs cell of a leaf: the number of references, or none.
    bool GetXrefCount(const SymbolNode& leaf, std::size_t& count) const;
    /// Takes the cross references, anomalies and functions again.
    void ReloadDecorations();
    /// Orders each folder's shown children by a column's displayed values
    /// (numbers as numbers, equal values in tree order); COL_COUNT for tree
    /// order.
    void Sort(unsigned column, bool ascending);
    /// Opens or closes every folder.
    void ExpandAll(bool expand);

private:
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<const zefra::Symbols> m_symbols;
    const Theme* m_theme;
    std::array<std::shared_ptr<SymbolCategoryNode>, kCategoryCount> m_categories;
    std::shared_ptr<zefra::CrossReference> m_xrefs; // null without 'XREF'
    std::shared_ptr<zefra::Anomalies> m_anomalies;
    std::shared_ptr<zefra::Functions> m_functions;
};

/// The rows of the symbols tree as the control sees them: the expanded
/// tree, flattened and served virtually.
class SymbolRows : public wxDataViewVirtualListModel
{
public:
    explicit SymbolRows(std::shared_ptr<SymbolModel> tree);

    unsigned GetColumnCount() const override { return SymbolModel::COL_COUNT; }
    wxString GetColumnType(unsigned column) const override;
    void GetValueByRow(wxVariant& value, unsigned row, unsigned column) const override;
    bool GetAttrByRow(unsigned row, unsigned column, wxDataViewItemAttr& attr) const override;
    bool SetValueByRow(const wxVariant&, unsigned, unsigned) override { return false; }

    const SymbolModel& GetTree() const { return *m_tree; }
    /// The node of a row or row item; null out of range.
    const SymbolBaseNode* GetNodeAt(unsigned row) const { return row < m_rows.size() ? m_rows[row] : nullptr; }
    const SymbolBaseNode* GetNode(const wxDataViewItem& item) const;
    /// The row of a shown node; -1 when it is not shown.
    long FindRow(const SymbolBaseNode* node) const;
    std::size_t GetRowCount() const { return m_rows.size(); }
    /// Builds the rows again from the tree's expansion (the control must be
    /// told: Reset).
    void Flatten();
    /// Opens or closes a shown folder; the rows change in place and the
    /// control is told about each, or is reset when many change.
    /// Returns true when the control was reset.
    bool SetExpanded(SymbolFolderNode* folder, bool expand);

private:
    void AppendShown(const SymbolFolderNode& folder, std::vector<const SymbolBaseNode*>& out) const;

    std::shared_ptr<SymbolModel> m_tree;
    std::vector<const SymbolBaseNode*> m_rows;
};

class SymbolsView : public View
{
public:
    enum { ID_SEARCH = 1, ID_TREE = 2, ID_EXPAND_ALL = 3 };

    SymbolsView(ViewHost* workspace, wxWindow* parent);
    ~SymbolsView() override;

    wxString GetHelpPath() const override { return "/ui/views/symbols.html"; }
    bool Copy() override;
    bool Find() override;
    bool SelectAll() override;
    bool Export() override;
    void SetFocus() override;
    /// Shown again after the symbols changed while hidden: the tree is built
    /// now (building it for every hidden view would stall each file's opening).
    bool Show(bool show = true) override;

    /// Writes the CSV export of the symbols that hold the search text to
    /// `path`; false, after telling the user, when it could not be written.
    bool ExportTo(const wxString& path);

    wxDataViewCtrl* GetTree() const { return m_tree; }
    /// The tree shown (nodes and their expansion), or null.
    SymbolModel* GetModel() const { return m_model.get(); }
    /// The control's rows.
    SymbolRows* GetRows() const { return m_rows; }
    /// The control's row item of a node item, or an invalid item when the
    /// node is not shown (inside a closed folder).
    wxDataViewItem GetRowItem(const wxDataViewItem& node) const;
    /// The node item of one of the control's row items.
    wxDataViewItem GetNodeItem(const wxDataViewItem& row) const;
    bool IsExpanded(const wxDataViewItem& node) const;
    /// Opens or closes a shown folder, keeping the selection.
    void Expand(const wxDataViewItem& node);
    void Collapse(const wxDataViewItem& node);
    wxStaticText* GetCountLabel() const { return m_count; }
    wxSearchCtrl* GetSearch() const { return m_search; }
    wxCheckBox* GetExpandAll() const { return m_expandAll; }
    wxBitmapButton* GetExportButton() const { return m_export; }
    /// The display name of a symbol type's category ("IMPORTS").
    static const char* GetCategoryName(std::uint8_t type);
    /// The export's name of a symbol type ("Import").
    static const char* GetTypeName(std::uint8_t type);
    /// Opens a closed folder or closes an open one, once the control is done
    /// with the event at hand (a click on the folder's expander).
    void ToggleLater(const SymbolBaseNode* folder);

private:
    void Rebuild();
    /// Takes up the analysis' symbols and builds the tree from them.
    void TakeSymbols();
    /// Expands everything when searching or "Expand all" is on, else the
    /// categories one level.
    void ExpandAsSet();
    void ExpandAllFolders();
    void SetExpanded(const wxDataViewItem& node, bool expand);
    /// Shows the tree's rows anew, keeping the selection.
    void ResetRows();
    std::vector<const SymbolBaseNode*> GetSelectedNodes() const;
    void SelectNodes(const std::vector<const SymbolBaseNode*>& nodes);

    void OnKey(wxKeyEvent& event);
    void OnSymbolClicked(wxDataViewEvent& event);
    void OnSymbolActivated(wxDataViewEvent& event);
    void OnContextMenu(wxDataViewEvent& event);
    void OnColumnSorted(wxDataViewEvent& event);
    void OnSearch(wxCommandEvent& event);
    void OnExpandAll(wxCommandEvent& event);
    void OnSearchKey(wxKeyEvent& event);
    void OnTreeSize(wxSizeEvent& event);
    void OnExportButton(wxCommandEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnAnalysisFinished(AnalysisEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void BindHub(bool bind);

    wxPanel* m_bar = nullptr;
    wxStaticText* m_count = nullptr;
    wxCheckBox* m_expandAll = nullptr;
    wxSearchCtrl* m_search = nullptr;
    wxBitmapButton* m_export = nullptr;
    wxDataViewCtrl* m_tree = nullptr;
    std::vector<wxDataViewColumn*> m_columns;
    std::shared_ptr<SymbolModel> m_model;
    SymbolRows* m_rows = nullptr; // owned by the control
    std::shared_ptr<const zefra::Symbols> m_symbols;
    std::uint16_t m_analysisId;
    // The symbols or their decorations changed while the view was hidden.
    bool m_stale = false;

    wxDECLARE_EVENT_TABLE();
};
