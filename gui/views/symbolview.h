// The symbols tree: one folder per symbol category, module folders made of
// dotted names, one leaf per symbol with its address and references; a
// search box filters it, leaves preview and jump, the tree copies and
// exports.
#pragma once

#include "gui/toolkit/virtuallist.h"
#include "gui/views/searchlistview.h"

#include <wx/bmpbndl.h>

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
class wxCheckBox;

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
    std::wstring GetShortName() const;
};

/// The tree's nodes, built from the symbols annotation (or none: the eight
/// empty categories), with each folder's expansion. The list shows the
/// expanded tree as a flat list of rows (SymbolRows), so that nothing walks
/// a folder's children one by one: a folder of a large program holds a
/// hundred thousand.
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
    wxString GetText(const SymbolBaseNode* node, unsigned column) const;
    bool GetAttr(const SymbolBaseNode* node, wxItemAttr& attr) const;
    /// Whether the node is a folder with children (null, the root, is one).
    bool IsContainer(const SymbolBaseNode* node) const;
    /// The rows under a node, in shown order (the categories for null).
    std::vector<const SymbolBaseNode*> GetChildren(const SymbolBaseNode* node) const;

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
    /// The user's labels as label records.
    std::vector<std::shared_ptr<const zefra::Symbol>> m_userLabels;
    const Theme* m_theme;
    std::array<std::shared_ptr<SymbolCategoryNode>, kCategoryCount> m_categories;
    std::shared_ptr<zefra::CrossReference> m_xrefs; // null without 'XREF'
    std::shared_ptr<zefra::Anomalies> m_anomalies;
    std::shared_ptr<zefra::Functions> m_functions;
};

/// The rows of the symbols tree as the list sees them: the expanded tree,
/// flattened. The Name cell draws the tree's indentation, the expander of a
/// folder, its icon and the name.
class SymbolRows : public VirtualListSource
{
public:
    explicit SymbolRows(std::shared_ptr<SymbolModel> tree);

    std::size_t GetRowCount() const override { return m_rows.size(); }
    wxString GetCellText(std::size_t row, unsigned column) const override;
    bool GetCellAttr(std::size_t row, unsigned column, wxItemAttr& attr) const override;
    bool DrawCell(wxDC& dc, const wxWindow& window, const wxRect& cell, std::size_t row,
                  unsigned column) const override;

    const SymbolModel& GetTree() const { return *m_tree; }
    /// The node of a row; null out of range.
    const SymbolBaseNode* GetNodeAt(std::size_t row) const { return row < m_rows.size() ? m_rows[row] : nullptr; }
    /// The row of a shown node; -1 when it is not shown.
    long FindRow(const SymbolBaseNode* node) const;
    /// Builds the rows again from the tree's expansion (the list must be
    /// told).
    void Flatten();
    /// Opens or closes a shown folder; the rows below it change in place
    /// (the list must be told). False when nothing changed.
    bool SetExpanded(SymbolFolderNode* folder, bool expand);
    /// Where a row's expander lies in its Name cell (x from the cell's
    /// left); false for a row without one.
    static bool GetExpanderSpan(const wxWindow& window, const SymbolBaseNode* node, int& left, int& right);

private:
    void AppendShown(const SymbolFolderNode& folder, std::vector<const SymbolBaseNode*>& out) const;

    std::shared_ptr<SymbolModel> m_tree;
    std::vector<const SymbolBaseNode*> m_rows;
};

class SymbolsView : public SearchListView
{
public:
    enum { ID_SEARCH = 1, ID_TREE = 2, ID_EXPAND_ALL = 3 };

    SymbolsView(ViewHost* workspace, wxWindow* parent);
    ~SymbolsView() override;

    bool Copy() override;
    bool SelectAll() override;
    /// Shown again after the symbols changed while hidden: the tree is built
    /// now (building it for every hidden view would stall each file's opening).
    bool Show(bool show = true) override;

    /// Writes the CSV export of the symbols that hold the search text to
    /// `path`; false, after telling the user, when it could not be written.
    bool ExportTo(const wxString& path) override;

    VirtualList* GetTree() const { return m_list; }
    /// The tree shown (nodes and their expansion), or null.
    SymbolModel* GetModel() const { return m_model.get(); }
    /// The list's rows.
    SymbolRows* GetRows() const { return m_rows.get(); }
    /// The list's row of a node, or -1 when the node is not shown (inside a
    /// closed folder).
    long GetRow(const SymbolBaseNode* node) const;
    bool IsExpanded(const SymbolBaseNode* node) const;
    /// Opens or closes a shown folder, keeping the selection.
    void Expand(const SymbolBaseNode* node);
    void Collapse(const SymbolBaseNode* node);
    wxCheckBox* GetExpandAll() const { return m_expandAll; }
    /// The display name of a symbol type's category ("IMPORTS").
    static const char* GetCategoryName(std::uint8_t type);
    /// The export's name of a symbol type ("Import").
    static const char* GetTypeName(std::uint8_t type);
    void ShowFinishedResults() override;

private:
    void Rebuild();
    /// Takes up the analysis' symbols and builds the tree from them.
    void TakeSymbols();
    /// Expands everything when searching or "Expand all" is on, else the
    /// categories one level.
    void ExpandAsSet();
    void ExpandAllFolders();
    void SetExpanded(const SymbolBaseNode* node, bool expand);
    /// Shows the tree's rows anew, keeping the selection.
    void ResetRows();
    std::vector<const SymbolBaseNode*> GetSelectedNodes() const;
    void SelectNodes(const std::vector<const SymbolBaseNode*>& nodes);

    /// Previews the symbol of a selected leaf and names it in the status
    /// line.
    void ShowSymbol(const SymbolBaseNode* node);

    void OnKey(wxKeyEvent& event);
    void OnCellClicked(VirtualListEvent& event);
    void OnSymbolClicked(VirtualListEvent& event);
    void OnSymbolActivated(VirtualListEvent& event);
    void OnContextMenu(VirtualListEvent& event);
    void OnColumnSorted(VirtualListEvent& event);
    void OnSearch(wxCommandEvent& event);
    void OnExpandAll(wxCommandEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event) override;
    void OnAnalysisFinished(AnalysisEvent& event) override;
    void OnThemeChanged(wxCommandEvent& event) override;

    wxCheckBox* m_expandAll = nullptr;
    std::shared_ptr<SymbolModel> m_model;
    std::shared_ptr<SymbolRows> m_rows;
    std::shared_ptr<const zefra::Symbols> m_symbols;
    // The symbols or their decorations changed while the view was hidden.
    bool m_stale = false;

    wxDECLARE_EVENT_TABLE();
};
