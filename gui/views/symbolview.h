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
};

class SymbolFolderNode : public SymbolBaseNode
{
public:
    std::vector<std::shared_ptr<SymbolBaseNode>> children;
    /// Symbols in the whole subtree.
    std::size_t leafCount = 0;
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
/// empty categories).
class SymbolModel : public wxDataViewModel
{
public:
    enum Column : unsigned { COL_NAME, COL_ADDRESS, COL_XREFS, COL_COUNT };
    /// The most children a folder shows.
    static constexpr std::size_t kMaxChildren = 100000;
    static constexpr std::size_t kCategoryCount = 8;

    SymbolModel(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<const zefra::Symbols> symbols,
                const Theme* theme, const std::wstring& search);

    unsigned GetColumnCount() const override { return COL_COUNT; }
    wxString GetColumnType(unsigned column) const override;
    void GetValue(wxVariant& value, const wxDataViewItem& item, unsigned column) const override;
    bool SetValue(const wxVariant&, const wxDataViewItem&, unsigned) override { return false; }
    bool GetAttr(const wxDataViewItem& item, unsigned column, wxDataViewItemAttr& attr) const override;
    wxDataViewItem GetParent(const wxDataViewItem& item) const override;
    bool IsContainer(const wxDataViewItem& item) const override;
    unsigned GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const override;
    int Compare(const wxDataViewItem& a, const wxDataViewItem& b, unsigned column, bool ascending) const override;

    static SymbolBaseNode* Node(const wxDataViewItem& item) { return static_cast<SymbolBaseNode*>(item.GetID()); }
    static wxDataViewItem Item(const SymbolBaseNode* node) { return wxDataViewItem(const_cast<SymbolBaseNode*>(node)); }
    const std::array<std::shared_ptr<SymbolCategoryNode>, kCategoryCount>& GetCategories() const { return m_categories; }
    /// The text of the Name column.
    wxString GetName(const SymbolBaseNode* node) const;
    /// The XRefs cell of a leaf: the number of references, or none.
    bool GetXrefCount(const SymbolNode& leaf, std::size_t& count) const;
    /// Takes the cross references, anomalies and functions again.
    void ReloadDecorations();

private:
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<const zefra::Symbols> m_symbols;
    const Theme* m_theme;
    std::array<std::shared_ptr<SymbolCategoryNode>, kCategoryCount> m_categories;
    std::shared_ptr<zefra::CrossReference> m_xrefs; // null without 'XREF'
    std::shared_ptr<zefra::Anomalies> m_anomalies;
    std::shared_ptr<zefra::Functions> m_functions;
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
    SymbolModel* GetModel() const { return m_model; }
    wxStaticText* GetCountLabel() const { return m_count; }
    wxSearchCtrl* GetSearch() const { return m_search; }
    wxCheckBox* GetExpandAll() const { return m_expandAll; }
    wxBitmapButton* GetExportButton() const { return m_export; }
    /// The display name of a symbol type's category ("IMPORTS").
    static const char* GetCategoryName(std::uint8_t type);
    /// The export's name of a symbol type ("Import").
    static const char* GetTypeName(std::uint8_t type);

private:
    // Takes the sorting column off the tree while it lives, and puts it back.
    class SortKeeper
    {
    public:
        explicit SortKeeper(wxDataViewCtrl* tree);
        ~SortKeeper();

    private:
        wxDataViewCtrl* m_tree;
        wxDataViewColumn* m_column = nullptr;
        bool m_ascending = true;
    };

    void Rebuild();
    /// Takes up the analysis' symbols and builds the tree from them.
    void TakeSymbols();
    /// Expands everything when searching or "Expand all" is on, else the
    /// categories one level.
    void ExpandAsSet();
    void ExpandAllFolders();

    void OnKey(wxKeyEvent& event);
    void OnSymbolClicked(wxDataViewEvent& event);
    void OnSymbolActivated(wxDataViewEvent& event);
    void OnContextMenu(wxDataViewEvent& event);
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
    SymbolModel* m_model = nullptr; // owned by the tree
    std::shared_ptr<const zefra::Symbols> m_symbols;
    std::uint16_t m_analysisId;
    // The symbols or their decorations changed while the view was hidden.
    bool m_stale = false;

    wxDECLARE_EVENT_TABLE();
};
