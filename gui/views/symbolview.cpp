#include "gui/views/symbolview.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/itemattr.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <unordered_map>

namespace {

struct CategorySpec
{
    const char* name;
    const char* icon;
    const char* typeName; // of the export
    bool split;           // dotted names make module folders
};
constexpr CategorySpec kCategories[SymbolModel::kCategoryCount] = {
    {"LABELS", "wxART_SYMBOLS_DATA", "Label", false},
    {"IMPORTS", "wxART_SYMBOLS_IMP", "Import", true},
    {"EXPORTS", "wxART_SYMBOLS_EXP", "Export", false},
    {"ENTRIES", "wxART_SYMBOLS_EP", "EntryPoint", false},
    {"FUNCTIONS", "wxART_SYMBOLS_FN", "Function", true},
    {"DATA", "wxART_SYMBOLS_DATA", "Variable", false},
    {"TYPEDEFS", "wxART_SYMBOLS_DATA", "Typedef", true},
    {"INTERNAL", "wxART_NOTE_DEBUG", "Internal", false},
};

const SymbolNode* AsLeaf(const SymbolBaseNode* node)
{
    return dynamic_cast<const SymbolNode*>(node);
}

const SymbolFolderNode* AsFolder(const SymbolBaseNode* node)
{
    return dynamic_cast<const SymbolFolderNode*>(node);
}

// Folders before leaves; folders with more direct children first; leaves by
// short name without regard to case.
bool TreeOrder(const std::shared_ptr<SymbolBaseNode>& a, const std::shared_ptr<SymbolBaseNode>& b)
{
    const auto* fa = AsFolder(a.get());
    const auto* fb = AsFolder(b.get());
    if (fa || fb) {
        if (!fa || !fb)
            return fa != nullptr;
        return fa->children.size() > fb->children.size();
    }
    return zefra::CompareNoCase(static_cast<const SymbolNode&>(*a).GetShortName(),
                                static_cast<const SymbolNode&>(*b).GetShortName()) < 0;
}

void SortTree(SymbolFolderNode& folder)
{
    std::sort(folder.children.begin(), folder.children.end(), TreeOrder);
    std::uint32_t index = 0;
    for (auto& child : folder.children) {
        child->index = index++;
        if (auto* sub = dynamic_cast<SymbolFolderNode*>(child.get()))
            SortTree(*sub);
    }
}

// The icons of the Name column, made once (GUI thread only).
const wxBitmapBundle& ArtIcon(const char* id)
{
    static std::unordered_map<std::string, wxBitmapBundle> icons;
    auto [it, added] = icons.try_emplace(id);
    if (added)
        it->second = wxBitmapBundle(GetArtBitmap(id, 16));
    return it->second;
}

} // namespace

std::wstring_view SymbolNode::GetShortName() const
{
    std::wstring_view full = symbol->GetFullName();
    return full.substr(std::min(nameOffset, full.size()));
}

// ---------------------------------------------------------------------------
// SymbolModel

SymbolModel::SymbolModel(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<const zefra::Symbols> symbols,
                         const Theme* theme, const std::wstring& search)
    : m_analysis(std::move(analysis)), m_symbols(std::move(symbols)), m_theme(theme)
{
    for (std::uint8_t c = 0; c < kCategoryCount; ++c) {
        m_categories[c] = std::make_shared<SymbolCategoryNode>(c);
        m_categories[c]->index = c;
    }
    ReloadDecorations();
    if (!m_symbols)
        return;
    const zefra::NoCaseMatcher matcher(search);
    // Module folders by category and dotted prefix ("a.b" for the folder b
    // inside a), so that building stays linear.
    std::array<std::unordered_map<std::wstring_view, SymbolModuleNode*>, kCategoryCount> modules;
    for (const auto& [address, note] : m_symbols->GetIndex()) {
        const auto* symbol = dynamic_cast<const zefra::Symbol*>(note);
        if (!symbol || symbol->GetType() >= kCategoryCount)
            continue;
        const std::wstring& full = symbol->GetFullName();
        if (!matcher.In(full))
            continue;
        const std::uint8_t type = symbol->GetType();
        SymbolFolderNode* parent = m_categories[type].get();
        std::size_t offset = 0;
        if (kCategories[type].split) {
            for (std::size_t dot = full.find(L'.'); dot != std::wstring::npos; dot = full.find(L'.', offset)) {
                if (dot > offset) {
                    const std::wstring_view prefix(full.data(), dot);
                    SymbolModuleNode*& module = modules[type][prefix];
                    if (!module) {
                        auto made = std::make_shared<SymbolModuleNode>(full.substr(offset, dot - offset));
                        made->parent = parent;
                        module = made.get();
                        parent->children.push_back(std::move(made));
                    }
                    parent = module;
                }
                offset = dot + 1;
            }
        }
        auto leaf = std::make_shared<SymbolNode>(symbol, address, offset);
        leaf->parent = parent;
        parent->children.push_back(std::move(leaf));
        for (SymbolFolderNode* f = parent; f; f = f->parent)
            ++f->leafCount;
    }
    for (auto& category : m_categories)
        SortTree(*category);
}

void SymbolModel::ReloadDecorations()
{
    m_xrefs = m_analysis->HasAnnotation(zefra::CrossReference::tag) ? m_analysis->GetAnnotation<zefra::CrossReference>()
                                                                    : nullptr;
    m_anomalies = m_analysis->GetOrCreate<zefra::Anomalies>();
    m_functions = m_analysis->GetOrCreate<zefra::Functions>();
}

wxString SymbolModel::GetColumnType(unsigned column) const
{
    return column == COL_NAME ? "wxDataViewIconText" : "string";
}

wxString SymbolModel::GetName(const SymbolBaseNode* node) const
{
    if (const auto* category = dynamic_cast<const SymbolCategoryNode*>(node))
        return wxString::Format("%s (%zu total)", kCategories[category->category].name, category->leafCount);
    if (const auto* module = dynamic_cast<const SymbolModuleNode*>(node))
        return wxString::Format("%s (%zu)", wxString(module->name), module->leafCount);
    if (const auto* leaf = AsLeaf(node))
        return wxString(std::wstring(leaf->GetShortName()));
    return wxString();
}

bool SymbolModel::GetXrefCount(const SymbolNode& leaf, std::size_t& count) const
{
    const zefra::References* references = m_xrefs ? m_xrefs->FindContaining(leaf.address) : nullptr;
    if (!references)
        return false;
    count = references->GetList().size();
    return true;
}

void SymbolModel::GetValue(wxVariant& value, const wxDataViewItem& item, unsigned column) const
{
    const SymbolBaseNode* node = Node(item);
    const SymbolNode* leaf = AsLeaf(node);
    switch (column) {
    case COL_NAME: {
        wxBitmapBundle icon;
        if (const auto* category = dynamic_cast<const SymbolCategoryNode*>(node))
            icon = ArtIcon(kCategories[category->category].icon);
        else if (dynamic_cast<const SymbolModuleNode*>(node))
            icon = ArtIcon("wxART_FOLDER");
        value << wxDataViewIconText(node ? GetName(node) : wxString(), icon);
        return;
    }
    case COL_ADDRESS:
        value = leaf ? wxString(m_analysis->ppa(leaf->address, false, false)) : wxString();
        return;
    case COL_XREFS: {
        std::size_t count = 0;
        value = leaf && GetXrefCount(*leaf, count) ? wxString::Format("%zu", count) : wxString();
        return;
    }
    default: value = wxString(); return;
    }
}

bool SymbolModel::GetAttr(const wxDataViewItem& item, unsigned, wxDataViewItemAttr& attr) const
{
    const SymbolBaseNode* node = Node(item);
    if (!m_theme || !node)
        return false;
    if (dynamic_cast<const SymbolCategoryNode*>(node)) {
        attr.SetBackgroundColour(m_theme->GetNormalBackgroundAlt());
        return true;
    }
    const SymbolNode* leaf = AsLeaf(node);
    if (!leaf)
        return false;
    std::uint8_t level = 0;
    const zefra::AnomalyInstance* anomaly = m_anomalies ? m_anomalies->GetAnomalyAt(leaf->address) : nullptr;
    if (anomaly && anomaly->GetRecord()) {
        level = AnomalyColourLevel(anomaly->GetRecord()->level);
    } else if (m_functions) {
        const zefra::Function* function = m_functions->FindContaining(leaf->address);
        if (function && function->GetStart() == leaf->address)
            level = function->GetDangerLevel();
    }
    if (!level)
        return false;
    attr.SetBackgroundColour(m_theme->GetLevelBackground(level));
    attr.SetColour(m_theme->GetLevelForeground(level));
    return true;
}

wxDataViewItem SymbolModel::GetParent(const wxDataViewItem& item) const
{
    const SymbolBaseNode* node = Node(item);
    return node ? Item(node->parent) : wxDataViewItem();
}

bool SymbolModel::IsContainer(const wxDataViewItem& item) const
{
    const SymbolBaseNode* node = Node(item);
    if (!node)
        return true;
    const SymbolFolderNode* folder = AsFolder(node);
    return folder && !folder->children.empty();
}

unsigned SymbolModel::GetChildren(const wxDataViewItem& item, wxDataViewItemArray& children) const
{
    const SymbolBaseNode* node = Node(item);
    if (!node) {
        for (const auto& category : m_categories)
            children.push_back(Item(category.get()));
        return static_cast<unsigned>(m_categories.size());
    }
    const SymbolFolderNode* folder = AsFolder(node);
    if (!folder)
        return 0;
    const std::size_t n = std::min(folder->children.size(), kMaxChildren);
    children.reserve(children.size() + n);
    for (std::size_t i = 0; i < n; ++i)
        children.push_back(Item(folder->children[i].get()));
    return static_cast<unsigned>(n);
}

int SymbolModel::Compare(const wxDataViewItem& a, const wxDataViewItem& b, unsigned column, bool ascending) const
{
    const SymbolBaseNode* na = Node(a);
    const SymbolBaseNode* nb = Node(b);
    if (!na || !nb)
        return 0;
    const SymbolNode* la = AsLeaf(na);
    const SymbolNode* lb = AsLeaf(nb);
    int c = 0;
    switch (column) {
    case COL_NAME:
        if (la && lb) {
            const int r = la->GetShortName().compare(lb->GetShortName());
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        } else {
            c = GetName(na).Cmp(GetName(nb));
        }
        break;
    case COL_ADDRESS:
        // Folders show no address: they come first.
        if (la && lb)
            c = la->address < lb->address ? -1 : (la->address > lb->address ? 1 : 0);
        else
            c = (la ? 1 : 0) - (lb ? 1 : 0);
        break;
    case COL_XREFS: {
        // Numbers as numbers; a leaf without references (empty) first.
        std::size_t ca = 0, cb = 0;
        const bool ha = la && GetXrefCount(*la, ca), hb = lb && GetXrefCount(*lb, cb);
        c = ha != hb ? (ha ? 1 : -1) : (ca < cb ? -1 : (ca > cb ? 1 : 0));
        break;
    }
    default: break;
    }
    if (c == 0) // equal values keep the tree's own order
        return na->index < nb->index ? -1 : (na->index > nb->index ? 1 : 0);
    return ascending ? c : -c;
}

// ---------------------------------------------------------------------------
// SymbolsView

wxBEGIN_EVENT_TABLE(SymbolsView, View)
    EVT_CHAR_HOOK(SymbolsView::OnKey)
    EVT_DATAVIEW_SELECTION_CHANGED(SymbolsView::ID_TREE, SymbolsView::OnSymbolClicked)
    EVT_DATAVIEW_ITEM_ACTIVATED(SymbolsView::ID_TREE, SymbolsView::OnSymbolActivated)
    EVT_DATAVIEW_ITEM_CONTEXT_MENU(SymbolsView::ID_TREE, SymbolsView::OnContextMenu)
    EVT_TEXT(SymbolsView::ID_SEARCH, SymbolsView::OnSearch)
    EVT_CHECKBOX(SymbolsView::ID_EXPAND_ALL, SymbolsView::OnExpandAll)
wxEND_EVENT_TABLE()

const char* SymbolsView::GetCategoryName(std::uint8_t type)
{
    return type < SymbolModel::kCategoryCount ? kCategories[type].name : "";
}

const char* SymbolsView::GetTypeName(std::uint8_t type)
{
    return type < SymbolModel::kCategoryCount ? kCategories[type].typeName : "";
}

SymbolsView::SymbolsView(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_SYMBOLS), m_analysisId(m_analysis->GetId())
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetFont(m_hub->GetInterfaceFont());

    m_bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    m_count = new wxStaticText(m_bar, wxID_ANY, "0 symbol");
    bar->Add(m_count, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    bar->AddStretchSpacer(1);
    m_expandAll = new wxCheckBox(m_bar, ID_EXPAND_ALL, "Expand all");
    m_expandAll->SetValue(ReadBool(m_hub->GetCache(), "GUI/ExpandSymbols", false));
    bar->Add(m_expandAll, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    m_search = new wxSearchCtrl(m_bar, ID_SEARCH, wxString(), wxDefaultPosition, wxSize(FromDIP(400), -1));
    m_search->ShowCancelButton(true);
    bar->Add(m_search, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    m_export = new wxBitmapButton(m_bar, wxID_ANY, GetArtBitmap("wxART_DUMP", m_hub->GetIconSize(16)));
    m_export->SetToolTip("Export view as CSV");
    bar->Add(m_export, 0, wxALL, FromDIP(4));
    m_bar->SetSizer(bar);
    sizer->Add(m_bar, 0, wxEXPAND);

    m_tree = new wxDataViewCtrl(this, ID_TREE, wxDefaultPosition, wxDefaultSize,
                                wxDV_MULTIPLE | wxDV_HORIZ_RULES | wxDV_VERT_RULES, wxDefaultValidator, "dataviewCtrl");
    m_tree->SetFont(m_hub->GetInterfaceFont());
    m_search->Bind(wxEVT_CHAR, &SymbolsView::OnSearchKey, this);
    const int addressWidth = m_tree->GetTextExtent("0x010450000").x + FromDIP(10);
    const int xrefsWidth = m_tree->GetTextExtent("XRefs").x + FromDIP(10);
    auto* name = new wxDataViewColumn("Name", new wxDataViewIconTextRenderer(), SymbolModel::COL_NAME, FromDIP(200),
                                      wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE);
    name->SetMinWidth(FromDIP(200));
    auto* address = new wxDataViewColumn("Address", new wxDataViewTextRenderer(), SymbolModel::COL_ADDRESS, addressWidth,
                                         wxALIGN_CENTER, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE);
    address->SetMinWidth(addressWidth);
    auto* xrefs = new wxDataViewColumn("XRefs", new wxDataViewTextRenderer(), SymbolModel::COL_XREFS, xrefsWidth,
                                       wxALIGN_CENTER, wxDATAVIEW_COL_SORTABLE);
    xrefs->SetMinWidth(xrefsWidth);
    for (wxDataViewColumn* column : {name, address, xrefs}) {
        m_tree->AppendColumn(column);
        m_columns.push_back(column);
    }
    m_tree->Bind(wxEVT_SIZE, &SymbolsView::OnTreeSize, this);
    sizer->Add(m_tree, 1, wxEXPAND);
    SetSizer(sizer);
    m_export->Bind(wxEVT_BUTTON, &SymbolsView::OnExportButton, this);

    wxCommandEvent theme;
    OnThemeChanged(theme);
    BindHub(true);
}

SymbolsView::~SymbolsView()
{
    BindHub(false);
}

void SymbolsView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    BindToHub(hub, bind, EVT_ANALYSIS_FINISHED, &SymbolsView::OnAnalysisFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &SymbolsView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &SymbolsView::OnThemeChanged, this, wxID_ANY);
}

void SymbolsView::Rebuild()
{
    wxObjectDataPtr<SymbolModel> model(
        new SymbolModel(m_analysis, m_symbols, &m_hub->GetTheme(), m_search->GetValue().ToStdWstring()));
    const SortKeeper sorted(m_tree);
    m_tree->AssociateModel(model.get());
    m_model = model.get();
    ExpandAsSet();
}

void SymbolsView::ExpandAsSet()
{
    if (!m_search->GetValue().empty() || m_expandAll->GetValue()) {
        ExpandAllFolders();
    } else {
        for (const auto& category : m_model->GetCategories())
            if (!category->children.empty())
                m_tree->Expand(SymbolModel::Item(category.get()));
    }
}

SymbolsView::SortKeeper::SortKeeper(wxDataViewCtrl* tree) : m_tree(tree)
{
    // The control sorts a folder's rows again for each row it takes in while
    // a column is sorted; without it, once per folder when it comes back.
    if (wxDataViewColumn* column = GetSortedColumn(tree)) {
        m_column = column;
        m_ascending = column->IsSortOrderAscending();
        column->UnsetAsSortKey();
    }
}

SymbolsView::SortKeeper::~SortKeeper()
{
    if (m_column)
        m_column->SetSortOrder(m_ascending);
}

void SymbolsView::ExpandAllFolders()
{
    if (!m_model)
        return;
    const SortKeeper sorted(m_tree);
    // Parents before their children; only the folders the tree shows.
    std::vector<const SymbolFolderNode*> pending;
    for (auto it = m_model->GetCategories().rbegin(); it != m_model->GetCategories().rend(); ++it)
        pending.push_back(it->get());
    m_tree->Freeze();
    while (!pending.empty()) {
        const SymbolFolderNode* folder = pending.back();
        pending.pop_back();
        if (folder->children.empty())
            continue;
        m_tree->Expand(SymbolModel::Item(folder));
        const std::size_t shown = std::min(folder->children.size(), SymbolModel::kMaxChildren);
        for (std::size_t i = shown; i-- > 0;)
            if (const auto* sub = AsFolder(folder->children[i].get()))
                pending.push_back(sub);
    }
    m_tree->Thaw();
}

void SymbolsView::SetFocus()
{
    m_tree->SetFocus();
}

bool SymbolsView::Copy()
{
    if (!m_model)
        return true;
    wxDataViewItemArray items;
    m_tree->GetSelections(items);
    std::wstring joined;
    std::size_t taken = 0;
    for (const wxDataViewItem& item : items) {
        const SymbolBaseNode* node = SymbolModel::Node(item);
        std::wstring text;
        if (const auto* leaf = AsLeaf(node))
            text = leaf->symbol->GetFullName();
        else if (const auto* module = dynamic_cast<const SymbolModuleNode*>(node))
            text = module->name;
        else
            continue;
        ++taken;
        if (!joined.empty())
            joined += L'\n';
        joined += text;
    }
    if (joined.empty())
        return true;
    wxClipboardLocker lock;
    if (!lock)
        return true;
    wxTheClipboard->SetData(new wxTextDataObject(wxString(joined)));
    wxLogStatus("%zu symbols and/or modules copied", taken);
    return true;
}

bool SymbolsView::Find()
{
    m_search->SetFocus();
    return true;
}

bool SymbolsView::SelectAll()
{
    if (!m_model)
        return true;
    ExpandAllFolders();
    // Everything, then the folders off again: far cheaper than selecting
    // the leaves one by one.
    m_tree->SelectAll();
    std::vector<const SymbolFolderNode*> pending;
    for (const auto& category : m_model->GetCategories())
        pending.push_back(category.get());
    while (!pending.empty()) {
        const SymbolFolderNode* folder = pending.back();
        pending.pop_back();
        m_tree->Unselect(SymbolModel::Item(folder));
        const std::size_t shown = std::min(folder->children.size(), SymbolModel::kMaxChildren);
        for (std::size_t i = 0; i < shown; ++i)
            if (const auto* sub = AsFolder(folder->children[i].get()))
                pending.push_back(sub);
    }
    return true;
}

bool SymbolsView::Export()
{
    const wxString path = AskCsvPath(this, "Save symbols as",
                                     ReadText(m_hub->GetCache(), "LastCwd", m_panel->GetDefaultDirectory()), "symbols.csv");
    if (!path.empty())
        ExportTo(path);
    return true;
}

bool SymbolsView::ExportTo(const wxString& path)
{
    CsvWriter csv(path);
    if (!csv.IsOpen()) {
        csv.ReportFailure(this);
        return false;
    }
    csv.Write("Name,Type,Address (VA),Address (EA),Xrefs\n");
    if (m_symbols) {
        const zefra::NoCaseMatcher matcher(m_search->GetValue().ToStdWstring());
        const auto mapping = m_analysis->GetMapping();
        const auto xrefs = m_analysis->GetOrCreate<zefra::CrossReference>();
        std::string line;
        for (const auto& [address, note] : m_symbols->GetIndex()) {
            const auto* symbol = dynamic_cast<const zefra::Symbol*>(note);
            if (!symbol || !matcher.In(symbol->GetFullName()))
                continue;
            const zefra::References* references = xrefs->FindContaining(address);
            line = zefra::ConvertToUtf8(zefra::CsvEscape(symbol->GetFullName()));
            line += ',';
            line += GetTypeName(symbol->GetType());
            line += ',' + std::to_string(mapping ? mapping->Ea2Va(address) : zefra::kNoAddress);
            line += ',' + std::to_string(address);
            line += ',' + std::to_string(references ? references->GetList().size() : 0) + '\n';
            if (!csv.Write(line))
                break;
        }
    }
    if (!csv.Close()) {
        csv.ReportFailure(this);
        return false;
    }
    return true;
}

void SymbolsView::OnExportButton(wxCommandEvent&)
{
    // What the main window's export command does for the view in front.
    Export();
}

void SymbolsView::OnKey(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == 'F' && event.GetModifiers() == wxMOD_CONTROL) {
        m_search->SetFocus();
        return;
    }
    // Space toggles the selected folder; in the search box it is a space.
    if (key == WXK_SPACE && event.GetModifiers() == wxMOD_NONE && !HasFocusWithin(m_search)) {
        wxDataViewItemArray items;
        m_tree->GetSelections(items);
        if (items.size() == 1 && m_model && m_model->IsContainer(items.front())) {
            if (m_tree->IsExpanded(items.front()))
                m_tree->Collapse(items.front());
            else
                m_tree->Expand(items.front());
        }
        return;
    }
    event.Skip();
}

void SymbolsView::OnSymbolClicked(wxDataViewEvent& event)
{
    const SymbolNode* leaf = AsLeaf(SymbolModel::Node(event.GetItem()));
    if (!leaf || !m_model)
        return;
    const std::uint8_t type = leaf->symbol->GetType();
    MainFrame* window = m_hub->GetWindow();
    if (PreviewPane* preview = window ? window->GetPreviewPane() : nullptr)
        preview->PreviewAddress(m_analysis, type >= 2 && type <= 4 ? zefra::MakeTag("FUNC") : zefra::MakeTag("XREF"),
                                leaf->address);
    wxString status(leaf->symbol->GetFullName());
    const auto anomalies = m_analysis->GetOrCreate<zefra::Anomalies>();
    if (const zefra::AnomalyInstance* anomaly = anomalies->GetAnomalyAt(leaf->address); anomaly && anomaly->GetRecord())
        status += wxString::Format("   /!\\ %s (%s)", wxString(anomaly->GetRecord()->name),
                                   wxString(anomaly->GetRecord()->description));
    wxLogStatus("%s", status);
}

void SymbolsView::OnSymbolActivated(wxDataViewEvent& event)
{
    const SymbolNode* leaf = AsLeaf(SymbolModel::Node(event.GetItem()));
    if (!leaf)
        return;
    int viewId = VIEW_AUTOMATIC;
    switch (leaf->symbol->GetType()) {
    case zefra::Symbol::IMPORT:
    case zefra::Symbol::VARIABLE:
    case zefra::Symbol::TYPEDEF: viewId = VIEW_LAST_DATA; break;
    case zefra::Symbol::EXPORT:
    case zefra::Symbol::FUNCTION: viewId = VIEW_LAST_CODE; break;
    default: break;
    }
    m_panel->ViewAs(leaf->address, viewId, true, true);
}

void SymbolsView::OnContextMenu(wxDataViewEvent& event)
{
    const SymbolNode* leaf = AsLeaf(SymbolModel::Node(event.GetItem()));
    if (!leaf)
        return;
    std::unique_ptr<wxMenu> menu;
    auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    const zefra::Function* function = functions->FindContaining(leaf->address);
    if (function && function->GetStart() == leaf->address)
        menu = m_panel->CreateContextMenu(functions, function, leaf->address, false);
    else
        menu = m_panel->CreateAddressMenu(leaf->address, false, 0);
    if (menu)
        m_tree->PopupMenu(menu.get(), event.GetPosition());
}

void SymbolsView::OnSearch(wxCommandEvent&)
{
    Rebuild();
}

void SymbolsView::OnExpandAll(wxCommandEvent&)
{
    m_hub->GetCache()->Write("GUI/ExpandSymbols", m_expandAll->GetValue());
    Rebuild();
}

void SymbolsView::OnSearchKey(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == WXK_TAB || key == WXK_RETURN || key == WXK_DOWN)
        m_tree->SetFocus();
    else
        event.Skip();
}

void SymbolsView::OnTreeSize(wxSizeEvent& event)
{
    const int xrefsWidth = m_tree->GetTextExtent("XRefs").x + FromDIP(10);
    m_columns.front()->SetWidth(
        std::max(m_tree->GetClientSize().x - m_columns[1]->GetWidth() - xrefsWidth, FromDIP(200)));
    event.Skip();
}

void SymbolsView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    const zefra::Tag tag = event.GetTag();
    const bool mine = tag == zefra::Symbols::tag || tag == zefra::CrossReference::tag ||
                      tag == zefra::Anomalies::tag || tag == zefra::Functions::tag;
    if (mine && !IsShown()) {
        // Built when shown: a tree of a large program takes seconds.
        m_stale = true;
        return;
    }
    if (tag == zefra::Symbols::tag) {
        TakeSymbols();
    } else if (tag == zefra::CrossReference::tag || tag == zefra::Anomalies::tag || tag == zefra::Functions::tag) {
        if (!m_model)
            return;
        m_model->ReloadDecorations();
        if (tag == zefra::CrossReference::tag) {
            const SortKeeper sorted(m_tree);
            m_model->Cleared();
            ExpandAsSet();
        } else {
            m_tree->Refresh();
        }
    }
}

void SymbolsView::TakeSymbols()
{
    m_symbols = m_analysis->HasAnnotation(zefra::Symbols::tag) ? m_analysis->GetAnnotation<zefra::Symbols>()
                                                                 : nullptr;
    Rebuild();
    m_count->SetLabel(wxString::Format("%zu symbols", m_symbols ? m_symbols->size() : std::size_t(0)));
    m_bar->Layout();
}

bool SymbolsView::Show(bool show)
{
    const bool changed = View::Show(show);
    if (show && m_stale) {
        m_stale = false;
        TakeSymbols();
    }
    return changed;
}

void SymbolsView::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    if (m_analysis->HasAnnotation(zefra::Symbols::tag))
        return;
    m_symbols.reset();
    wxObjectDataPtr<SymbolModel> model(new SymbolModel(m_analysis, nullptr, &m_hub->GetTheme(), std::wstring()));
    m_tree->AssociateModel(model.get());
    m_model = model.get();
}

void SymbolsView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    m_bar->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
    m_bar->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENUTEXT));
    const Theme& theme = m_hub->GetTheme();
    m_tree->SetBackgroundColour(theme.GetNormalBackground());
    m_tree->SetForegroundColour(theme.GetNormalForeground());
    wxItemAttr header(wxSystemSettings::GetColour(wxSYS_COLOUR_MENUTEXT),
                      wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), m_hub->GetInterfaceFont());
    m_tree->SetHeaderAttr(header);
    if (IsShown())
        Rebuild();
    else
        m_stale = true;
}
