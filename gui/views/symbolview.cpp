/*
 * Shows a program's symbols as a tree in a row-based list, with search, sorting, export and
 * keyboard control. SymbolModel filters the symbols and the user's labels into category folders,
 * cuts module folders from dotted names and orders the children of a folder into its shown list.
 * SymbolRows flattens the shown lists of the open folders into rows; SymbolsView hands these to
 * the list and turns events into changes of the model. Rows are bare pointers to the model's
 * nodes, so after a change of order or expansion they must be flattened again, while a new search
 * builds a new model.
 */
#include "gui/views/symbolview.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/core/user.h"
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
#include "gui/views/viewfactory.h"

#include <wx/checkbox.h>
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
// Indexed by the number a symbol returns as its type, so the order of the entries is a contract:
// type 4 lands in FUNCTIONS because that entry stands fifth. A new type needs its entry at the
// matching position.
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

// Null gives null, as does a folder, so callers can chain this on a lookup that may fail. The
// isFolder flag decides the static cast; it must agree with the node's real class.
const SymbolNode* AsLeaf(const SymbolBaseNode* node)
{
    return node && !node->isFolder ? static_cast<const SymbolNode*>(node) : nullptr;
}

const SymbolFolderNode* AsFolder(const SymbolBaseNode* node)
{
    return node && node->isFolder ? static_cast<const SymbolFolderNode*>(node) : nullptr;
}

// The mutable twin of the overload above, for code that sorts or expands the tree.
SymbolFolderNode* AsFolder(SymbolBaseNode* node)
{
    return node && node->isFolder ? static_cast<SymbolFolderNode*>(node) : nullptr;
}

// The first four characters of a name folded to lower case, 16 bits each,
// when they are ASCII (whose folding is plain); `known` is false when a
// character of them is not, and the names must be compared in full.
std::uint64_t FoldedPrefix(std::wstring_view name, bool& known)
{
    // The first character ends in the highest 16 bits, so comparing two keys as numbers compares
    // the characters from left to right. "Ab" gives 0x0061006200000000: a short name is padded
    // with zeros and so comes before "abc".
    std::uint64_t key = 0;
    known = true;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint32_t c = 0;
        if (i < name.size()) {
            c = static_cast<std::uint32_t>(name[i]);
            // Once `known` is false the key means nothing: a wide character may even exceed its 16
            // bits and spill into its neighbour.
            if (c >= 0x80)
                known = false;
            else if (c >= 'A' && c <= 'Z')
                c += 32;
        }
        key = (key << 16) | c;
    }
    return key;
}

// Folders before leaves; folders with more direct children first; leaves by
// short name without regard to case. The names and their folded beginnings
// are taken once per folder, not at every comparison.
void SortTree(SymbolFolderNode& folder)
{
    struct Entry
    {
        std::shared_ptr<SymbolBaseNode> node;
        std::wstring name;           // of a leaf
        std::size_t children = 0;    // of a folder
        std::uint64_t prefix = 0;    // FoldedPrefix of the name
        bool known = false;
    };
    std::vector<Entry> entries;
    entries.reserve(folder.children.size());
    for (auto& child : folder.children) {
        // The child is moved out, which leaves an empty pointer in the folder until the last loop
        // puts the sorted nodes back. Nothing may walk this folder's children in between.
        Entry entry{std::move(child), {}, 0};
        if (const auto* sub = AsFolder(entry.node.get()))
            entry.children = sub->children.size();
        else
            entry.name = static_cast<const SymbolNode&>(*entry.node).GetShortName();
        // A folder has an empty name here and gets the key 0; the comparison decides folders
        // before it looks at the keys.
        entry.prefix = FoldedPrefix(entry.name, entry.known);
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const bool fa = a.node->isFolder, fb = b.node->isFolder;
        if (fa || fb) {
            // One is a folder and the other is not: `a` goes first exactly when it is the folder.
            if (!fa || !fb)
                return fa;
            return a.children > b.children;
        }
        // Different keys settle the order without a full comparison, but just when both are plain
        // ASCII. Equal keys, as for "init_a" and "init_b", say nothing about the rest of the
        // names, so those go on to the full comparison. Both ways must agree on the order, since
        // std::sort needs one consistent ordering.
        if (a.known && b.known && a.prefix != b.prefix)
            return a.prefix < b.prefix;
        return zefra::CompareNoCase(a.name, b.name) < 0;
    });
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        folder.children[i] = std::move(entries[i].node);
        // The position among the siblings is kept in the node, because Sort later falls back on it
        // for equal values.
        folder.children[i]->index = index++;
        if (auto* sub = AsFolder(folder.children[i].get()))
            SortTree(*sub);
    }
}

// The icons of the Name column, made once (GUI thread only).
const wxBitmapBundle& ArtIcon(const char* id)
{
    static std::unordered_map<std::string, wxBitmapBundle> icons;
    // Only a first request for an id makes the bitmap. The returned reference stays good when the
    // map grows, since an unordered_map does not move its elements on a rehash.
    auto [it, added] = icons.try_emplace(id);
    if (added)
        it->second = wxBitmapBundle(GetArtBitmap(id, 16));
    return it->second;
}

} // namespace

std::wstring SymbolNode::GetShortName() const
{
    std::wstring full = symbol->GetFullName();
    // The offset was measured when the leaf was made, while the name is asked for anew. The limit
    // yields an empty name rather than the exception substr throws for a start beyond the end. For
    // "a.b.c" the offset is 4 and the short name "c".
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
    // Uses m_analysis alone, so it can run before there are any leaves.
    ReloadDecorations();
    // The user's labels are labels among the file's: records of the model.
    if (m_analysis->HasAnnotation(zefra::UserLabels::tag))
        if (const auto labels = m_analysis->GetAnnotation<zefra::UserLabels>())
            for (const auto& [address, label] : labels->GetElements())
                m_userLabels.push_back(std::make_shared<const zefra::Symbol>(address, 1, zefra::Symbol::LABEL,
                                                                             label.GetName(), label.GetName()));
    // The filter is applied while the tree is built, which is why a changed search needs a new
    // model.
    const zefra::NoCaseMatcher matcher(search);
    // Module folders by category and dotted prefix ("a.b" for the folder b
    // inside a), so that building stays linear.
    std::array<std::unordered_map<std::wstring, SymbolModuleNode*>, kCategoryCount> modules;
    auto add = [&](const zefra::Symbol* symbol, std::uint64_t address) {
        // The type is checked before it indexes the category tables. The null case comes from the
        // cast in the loop over the index below, for notes that are not symbols.
        if (!symbol || symbol->GetType() >= kCategoryCount)
            return;
        const std::wstring full = symbol->GetFullName();
        // The whole dotted name is matched, so searching for a module's name keeps the symbols
        // inside it.
        if (!matcher.In(full))
            return;
        const std::uint8_t type = symbol->GetType();
        SymbolFolderNode* parent = m_categories[type].get();
        std::size_t offset = 0;
        if (kCategories[type].split) {
            // Each turn handles the part between `offset` and the next dot. For "a.b.c" the first
            // dot is at 1 and gives folder "a" under key "a"; the second is at 3 and gives folder
            // "b" under key "a.b"; `offset` ends at 4, where the leaf's own name starts.
            for (std::size_t dot = full.find(L'.'); dot != std::wstring::npos; dot = full.find(L'.', offset)) {
                // Empty parts make no folder: "a..b" becomes leaf "b" in folder "a", and ".text"
                // becomes leaf "text" directly in its category.
                if (dot > offset) {
                    // The key is the full prefix and not the part alone, so that "a.x" and "b.x"
                    // keep separate folders named "x". A prefix seen for the first time yields a
                    // null pointer, filled in below through this reference.
                    SymbolModuleNode*& module = modules[type][full.substr(0, dot)];
                    if (!module) {
                        auto made = std::make_shared<SymbolModuleNode>(full.substr(offset, dot - offset));
                        made->parent = parent;
                        made->depth = static_cast<std::uint16_t>(parent->depth + 1);
                        // The bare pointer must be taken before the next statement moves the
                        // shared one into the parent.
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
        leaf->depth = static_cast<std::uint16_t>(parent->depth + 1);
        parent->children.push_back(std::move(leaf));
        // The leaf is counted in its module, in the modules around it and in the category, whose
        // parent is null and ends the walk. The names show these totals.
        for (SymbolFolderNode* f = parent; f; f = f->parent)
            ++f->leafCount;
    };
    // Without symbols the model still has its categories and the user's labels.
    if (m_symbols)
        for (const auto& [address, note] : m_symbols->GetIndex())
            add(dynamic_cast<const zefra::Symbol*>(note), address);
    // The leaves are made from bare pointers; m_userLabels holds the records for as long as the
    // model lives. A label is not compared with the file's symbols, so one address can have a leaf
    // from both.
    for (const auto& label : m_userLabels)
        add(label.get(), label->GetStart());
    // Sorting comes after the last addition, because it numbers the children and compares folders
    // by how many they have.
    for (auto& category : m_categories)
        SortTree(*category);
    // COL_COUNT stands for no column: the call just fills the shown lists in the tree's own order.
    // Until then GetChildren would find the folders empty.
    Sort(COL_COUNT, true);
}

void SymbolModel::ReloadDecorations()
{
    // The references are taken if they exist and are not created here; until then m_xrefs is null
    // and the XRefs cells stay blank. The cells and colours read these pointers when asked, so a
    // reload needs a repaint and no new tree.
    m_xrefs = m_analysis->HasAnnotation(zefra::CrossReference::tag) ? m_analysis->GetAnnotation<zefra::CrossReference>()
                                                                    : nullptr;
    m_anomalies = m_analysis->GetOrCreate<zefra::Anomalies>();
    m_functions = m_analysis->GetOrCreate<zefra::Functions>();
}

// The counts are of leaves at any depth that passed the search, including those beyond the limit
// on shown children. A module "net" with two direct leaves and three in a subfolder reads "net
// (5)".
wxString SymbolModel::GetName(const SymbolBaseNode* node) const
{
    if (const auto* category = dynamic_cast<const SymbolCategoryNode*>(node))
        return wxString::Format("%s (%zu total)", kCategories[category->category].name, category->leafCount);
    if (const auto* module = dynamic_cast<const SymbolModuleNode*>(node))
        return wxString::Format("%s (%zu)", wxString(module->name), module->leafCount);
    if (const auto* leaf = AsLeaf(node))
        return wxString(leaf->GetShortName());
    return wxString();
}

wxBitmapBundle SymbolModel::GetIcon(const SymbolBaseNode* node) const
{
    if (const auto* category = dynamic_cast<const SymbolCategoryNode*>(node))
        return ArtIcon(kCategories[category->category].icon);
    if (dynamic_cast<const SymbolModuleNode*>(node))
        return ArtIcon("wxART_FOLDER");
    return wxBitmapBundle();
}

// Returns false and leaves `count` as it was when no references are recorded for the address. The
// caller can thus tell a blank cell from a zero.
bool SymbolModel::GetXrefCount(const SymbolNode& leaf, std::size_t& count) const
{
    const zefra::References* references = m_xrefs ? m_xrefs->FindContaining(leaf.address) : nullptr;
    if (!references)
        return false;
    count = references->GetList().size();
    return true;
}

// Folders have text in the Name column alone; a null node gives empty text everywhere.
wxString SymbolModel::GetText(const SymbolBaseNode* node, unsigned column) const
{
    const SymbolNode* leaf = AsLeaf(node);
    switch (column) {
    case COL_NAME: return node ? GetName(node) : wxString();
    case COL_ADDRESS: return leaf ? wxString(m_analysis->ppa(leaf->address, false, false)) : wxString();
    case COL_XREFS: {
        std::size_t count = 0;
        return leaf && GetXrefCount(*leaf, count) ? wxString::Format("%zu", count) : wxString();
    }
    default: return wxString();
    }
}

// False means the row keeps its normal look. A recorded anomaly takes precedence over the danger
// level of a function, and level 0 stands for nothing to colour.
bool SymbolModel::GetAttr(const SymbolBaseNode* node, wxItemAttr& attr) const
{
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
        // The lookup finds the function around the address, but a symbol in the middle of a
        // function must not take its colour, so the start has to match.
        if (function && function->GetStart() == leaf->address)
            level = function->GetDangerLevel();
    }
    if (!level)
        return false;
    attr.SetBackgroundColour(m_theme->GetLevelBackground(level));
    attr.SetTextColour(m_theme->GetLevelForeground(level));
    return true;
}

bool SymbolModel::IsContainer(const SymbolBaseNode* node) const
{
    // Null stands for the invisible root above the categories, here and in GetChildren.
    if (!node)
        return true;
    const SymbolFolderNode* folder = AsFolder(node);
    return folder && !folder->children.empty();
}

std::vector<const SymbolBaseNode*> SymbolModel::GetChildren(const SymbolBaseNode* node) const
{
    std::vector<const SymbolBaseNode*> children;
    if (!node) {
        for (const auto& category : m_categories)
            children.push_back(category.get());
    } else if (const SymbolFolderNode* folder = AsFolder(node)) {
        // Taken from the shown list, so the caller gets the current order and at most kMaxChildren
        // nodes.
        children.assign(folder->shown.begin(), folder->shown.end());
    }
    return children;
}

namespace {

// A child's sort key: folders and leaves by the Name cell, leaves by address
// or reference count (none before any).
struct SortKey
{
    SymbolBaseNode* node;
    std::wstring text;
    std::uint64_t number = 0;
    // For the XRefs column this is also false for a leaf without references, which then groups
    // with the folders instead of counting as a number.
    bool leaf = false;
};

} // namespace

// Orders siblings within their folder, so the tree's shape stays the same. The walk uses its own
// stack of pending folders; the order in which folders are taken does not matter, since each is
// sorted by itself. The rows are not touched: the view has to flatten them again.
void SymbolModel::Sort(unsigned column, bool ascending)
{
    std::vector<SymbolFolderNode*> pending;
    for (const auto& category : m_categories)
        pending.push_back(category.get());
    std::vector<SortKey> keys;
    while (!pending.empty()) {
        SymbolFolderNode* folder = pending.back();
        pending.pop_back();
        // The cut is made in the tree's own order and before sorting, so the same children are
        // shown whichever column is sorted.
        const std::size_t n = std::min(folder->children.size(), kMaxChildren);
        folder->shown.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            folder->shown[i] = folder->children[i].get();
            // Subfolders are queued before the shortcut below, otherwise a folder with a single
            // child would hide its descendants from the sort.
            if (auto* sub = AsFolder(folder->shown[i]))
                pending.push_back(sub);
        }
        if (column >= COL_COUNT || n < 2)
            continue;
        keys.clear();
        for (std::size_t i = 0; i < n; ++i) {
            SortKey key{folder->shown[i], {}, 0, false};
            const SymbolNode* leaf = AsLeaf(key.node);
            key.leaf = leaf != nullptr;
            if (column == COL_NAME) {
                // A folder is compared by its displayed text, count included. This comparison
                // minds case, unlike the tree's own order: "Zed" comes before "abc".
                key.text = leaf ? leaf->GetShortName() : GetName(key.node).ToStdWstring();
            } else if (leaf && column == COL_ADDRESS) {
                key.number = leaf->address;
            } else if (leaf && column == COL_XREFS) {
                std::size_t count = 0;
                key.leaf = GetXrefCount(*leaf, count);
                key.number = count;
            }
            keys.push_back(std::move(key));
        }
        // Folders have no address and no references: they come first.
        auto compare = [column](const SortKey& a, const SortKey& b) -> int {
            if (column == COL_NAME) {
                const int c = a.text.compare(b.text);
                return c < 0 ? -1 : (c > 0 ? 1 : 0);
            }
            // This applies to ascending order; a descending sort reverses the sign below and puts
            // them last.
            if (a.leaf != b.leaf)
                return a.leaf ? 1 : -1;
            return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
        };
        std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
            const int c = compare(a, b);
            // Only the column's result is reversed by the direction. The fallback on the index is
            // not, so equal values stand in the same order both ways, and distinct siblings never
            // compare as equal.
            if (c != 0)
                return ascending ? c < 0 : c > 0;
            return a.node->index < b.node->index; // equal values keep the tree's own order
        });
        for (std::size_t i = 0; i < n; ++i)
            folder->shown[i] = keys[i].node;
    }
}

// Changes the flags alone; rows already made are out of date until flattened. It descends through
// closed folders too, so closing clears the nested flags and a folder opened later shows its
// subfolders closed.
void SymbolModel::ExpandAll(bool expand)
{
    std::vector<SymbolFolderNode*> pending;
    for (const auto& category : m_categories)
        pending.push_back(category.get());
    while (!pending.empty()) {
        SymbolFolderNode* folder = pending.back();
        pending.pop_back();
        // An empty folder is kept closed, the same rule SetExpanded in the rows follows.
        folder->expanded = expand && !folder->children.empty();
        for (SymbolBaseNode* child : folder->shown)
            if (auto* sub = AsFolder(child))
                pending.push_back(sub);
    }
}

// ---------------------------------------------------------------------------
// SymbolRows

SymbolRows::SymbolRows(std::shared_ptr<SymbolModel> tree) : m_tree(std::move(tree))
{
    // The rows keep the model through a shared pointer, so the nodes they point to live at least
    // as long as they do.
    Flatten();
}

wxString SymbolRows::GetCellText(std::size_t row, unsigned column) const
{
    return m_tree->GetText(GetNodeAt(row), column);
}

bool SymbolRows::GetCellAttr(std::size_t row, unsigned, wxItemAttr& attr) const
{
    return m_tree->GetAttr(GetNodeAt(row), attr);
}

namespace {

// The step of the tree's indentation, the expander's and the icon's size.
int TreeUnit(const wxWindow& window)
{
    return window.FromDIP(16);
}

} // namespace

// Gives the expander's range measured from the cell's left edge, or false for a node that cannot
// open. With a unit of 16 pixels, a folder at depth 2 has its expander from 32 up to 48. DrawCell
// places the triangle by the same formula; both must change together, or clicks would miss it.
bool SymbolRows::GetExpanderSpan(const wxWindow& window, const SymbolBaseNode* node, int& left, int& right)
{
    const auto* folder = AsFolder(node);
    if (!folder || folder->children.empty())
        return false;
    left = node->depth * TreeUnit(window);
    right = left + TreeUnit(window);
    return true;
}

bool SymbolRows::DrawCell(wxDC& dc, const wxWindow& window, const wxRect& cell, std::size_t row,
                          unsigned column) const
{
    const SymbolBaseNode* node = GetNodeAt(row);
    // False tells the caller that nothing was drawn here, which leaves the other columns to it.
    if (column != SymbolModel::COL_NAME || !node)
        return false;
    const int unit = TreeUnit(window);
    const int left = cell.x + node->depth * unit;
    // The triangle takes the text colour already set in the device context, so it matches the name
    // beside it.
    const wxColour colour = dc.GetTextForeground();
    if (int from = 0, to = 0; GetExpanderSpan(window, node, from, to)) {
        // A triangle pointing right when closed, down when open.
        const int size = unit / 2;
        const int cx = left + unit / 2, cy = cell.y + cell.height / 2;
        wxPoint points[3];
        if (AsFolder(node)->expanded) {
            points[0] = wxPoint(cx - size / 2, cy - size / 4);
            points[1] = wxPoint(cx + size / 2, cy - size / 4);
            points[2] = wxPoint(cx, cy + size / 4 + 1);
        } else {
            points[0] = wxPoint(cx - size / 4, cy - size / 2);
            points[1] = wxPoint(cx - size / 4, cy + size / 2);
            points[2] = wxPoint(cx + size / 4 + 1, cy);
        }
        dc.SetPen(wxPen(colour));
        dc.SetBrush(wxBrush(colour));
        dc.DrawPolygon(3, points);
    }
    // The expander's room is kept even for a node without one, so that siblings line up.
    int textLeft = left + unit;
    const wxBitmapBundle icon = m_tree->GetIcon(node);
    if (icon.IsOk()) {
        const wxBitmap bitmap = icon.GetBitmapFor(&window);
        dc.DrawBitmap(bitmap, textLeft, cell.y + (cell.height - bitmap.GetLogicalHeight()) / 2, true);
        // The icon's width and a gap of a quarter unit, 20 pixels for a unit of 16.
        textLeft += unit + unit / 4;
    }
    const wxString name = m_tree->GetName(node);
    const wxSize extent = dc.GetTextExtent(name);
    dc.DrawText(name, textLeft, cell.y + (cell.height - extent.y) / 2);
    return true;
}

// A linear search, with -1 for null and for a node hidden in a closed folder.
long SymbolRows::FindRow(const SymbolBaseNode* node) const
{
    if (!node)
        return -1;
    const auto it = std::find(m_rows.begin(), m_rows.end(), node);
    return it == m_rows.end() ? -1 : static_cast<long>(it - m_rows.begin());
}

void SymbolRows::AppendShown(const SymbolFolderNode& folder, std::vector<const SymbolBaseNode*>& out) const
{
    // A folder's descendants directly follow it, depth first. SetExpanded relies on this to remove
    // them as one block.
    for (const SymbolBaseNode* child : folder.shown) {
        out.push_back(child);
        if (const auto* sub = AsFolder(child); sub && sub->expanded)
            AppendShown(*sub, out);
    }
}

void SymbolRows::Flatten()
{
    // Starts from nothing, so it is right after any change of order or flags, but row numbers
    // taken earlier no longer hold.
    m_rows.clear();
    for (const auto& category : m_tree->GetCategories()) {
        m_rows.push_back(category.get());
        if (category->expanded)
            AppendShown(*category, m_rows);
    }
}

// Returns true only when the rows changed, and edits just the affected block rather than
// flattening the whole tree.
bool SymbolRows::SetExpanded(SymbolFolderNode* folder, bool expand)
{
    if (!folder || folder->expanded == expand || (expand && folder->children.empty()))
        return false;
    const long row = FindRow(folder);
    folder->expanded = expand;
    // The folder lies inside a closed one: its new flag is kept and takes effect when the outer
    // folder opens.
    if (row < 0)
        return false;
    const auto first = m_rows.begin() + row + 1;
    if (expand) {
        // The new rows are collected apart and inserted at once, so the rows behind them move a
        // single time. Subfolders that were left open appear open again.
        std::vector<const SymbolBaseNode*> added;
        AppendShown(*folder, added);
        m_rows.insert(first, added.begin(), added.end());
        return true;
    }
    // The rows below the folder down to the next one as deep or less.
    auto last = first;
    // For a folder at depth 1 followed by rows of depth 2, 3, 2 and 1, the first three go and the
    // fourth, a sibling, stays.
    while (last != m_rows.end() && (*last)->depth > folder->depth)
        ++last;
    m_rows.erase(first, last);
    return true;
}

// ---------------------------------------------------------------------------
// SymbolsView

wxBEGIN_EVENT_TABLE(SymbolsView, SearchListView)
    EVT_CHAR_HOOK(SymbolsView::OnKey)
    EVT_TEXT(SymbolsView::ID_SEARCH, SymbolsView::OnSearch)
    EVT_CHECKBOX(SymbolsView::ID_EXPAND_ALL, SymbolsView::OnExpandAll)
wxEND_EVENT_TABLE()

const char* SymbolsView::GetCategoryName(std::uint8_t type)
{
    // A type beyond the table gives an empty text instead of a read past its end.
    return type < SymbolModel::kCategoryCount ? kCategories[type].name : "";
}

const char* SymbolsView::GetTypeName(std::uint8_t type)
{
    return type < SymbolModel::kCategoryCount ? kCategories[type].typeName : "";
}

SymbolsView::SymbolsView(ViewHost* workspace, wxWindow* parent)
    : SearchListView(workspace, parent, VIEW_SYMBOLS, "Save symbols as", "symbols.csv")
{
    wxBoxSizer* bar = CreateBar("0 symbol");
    m_expandAll = new wxCheckBox(m_bar, ID_EXPAND_ALL, "Expand all");
    // Set before the first tree is built, because ExpandAsSet reads the box and not the stored
    // setting.
    m_expandAll->SetValue(ReadBool(m_hub->GetCache(), "GUI/ExpandSymbols", false));
    bar->Add(m_expandAll, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    FinishBar(bar, ID_SEARCH, FromDIP(400));

    CreateList(ID_TREE);
    // Room for a 64-bit address (16 hexadecimal digits) in the tree's font,
    // and the cell's margins.
    int digitWidth = 0;
    // The digits of a proportional font differ in width, so the widest counts: at 7 pixels, 16
    // digits take 112 before the margin.
    for (const char digit : std::string_view("0123456789ABCDEF"))
        digitWidth = std::max(digitWidth, m_list->GetTextExtent(wxString(digit)).x);
    const int addressWidth = 16 * digitWidth + FromDIP(16);
    const int xrefsWidth = m_list->GetTextExtent("XRefs").x + FromDIP(20);
    VirtualListColumn name;
    name.title = "Name";
    name.id = SymbolModel::COL_NAME;
    name.width = name.minWidth = FromDIP(200);
    name.fill = true; // the room the others leave
    VirtualListColumn address;
    address.title = "Address";
    address.id = SymbolModel::COL_ADDRESS;
    address.width = address.minWidth = addressWidth;
    address.align = wxALIGN_CENTER;
    VirtualListColumn xrefs;
    xrefs.title = "XRefs";
    xrefs.id = SymbolModel::COL_XREFS;
    xrefs.width = xrefs.minWidth = xrefsWidth;
    xrefs.align = wxALIGN_CENTER;
    xrefs.resizable = false;
    for (const VirtualListColumn& column : {name, address, xrefs})
        m_list->AppendColumn(column);
    m_list->Bind(EVT_VLIST_CELL_CLICKED, &SymbolsView::OnCellClicked, this);
    m_list->Bind(EVT_VLIST_SELECTION_CHANGED, &SymbolsView::OnSymbolClicked, this);
    m_list->Bind(EVT_VLIST_ITEM_ACTIVATED, &SymbolsView::OnSymbolActivated, this);
    m_list->Bind(EVT_VLIST_CONTEXT_MENU, &SymbolsView::OnContextMenu, this);
    m_list->Bind(EVT_VLIST_COLUMN_SORTED, &SymbolsView::OnColumnSorted, this);

    wxCommandEvent theme;
    // Called directly with a blank event to apply the theme and build the first tree, or mark it
    // as due when the view is hidden. The list, the search box and the check box must exist by
    // now.
    OnThemeChanged(theme);
    // Comes last, when the handlers have everything they use; the destructor undoes it.
    BindListHub(true);
}

SymbolsView::~SymbolsView()
{
    BindListHub(false);
}

// Makes new nodes, so pointers from the old tree must not be kept and the selection is not carried
// over. The order matters: the SymbolRows constructor flattens the tree, so sorting and expansion
// have to be done before it.
void SymbolsView::Rebuild()
{
    m_model = std::make_shared<SymbolModel>(m_analysis, m_symbols, &m_hub->GetTheme(),
                                            m_search->GetValue().ToStdWstring());
    // A column sorted before keeps its order over the new tree.
    SortAsList(*m_model);
    ExpandAsSet();
    m_rows = std::make_shared<SymbolRows>(m_model);
    m_list->SetSource(m_rows);
}

void SymbolsView::ExpandAsSet()
{
    // A search opens the whole tree whatever the box says, so that matches are not hidden in
    // closed folders.
    if (!m_search->GetValue().empty() || m_expandAll->GetValue()) {
        m_model->ExpandAll(true);
    } else {
        m_model->ExpandAll(false);
        // Otherwise the categories alone are open, with their modules closed.
        for (const auto& category : m_model->GetCategories())
            category->expanded = !category->children.empty();
    }
}

// Leaves the check box and the stored setting as they are.
void SymbolsView::ExpandAllFolders()
{
    if (!m_model)
        return;
    m_model->ExpandAll(true);
    ResetRows();
}

// For changes that keep the nodes but move their rows. The selection is remembered as nodes, and
// must be read before flattening, while the row numbers still fit.
void SymbolsView::ResetRows()
{
    if (!m_rows)
        return;
    const std::vector<const SymbolBaseNode*> selected = GetSelectedNodes();
    const SymbolBaseNode* current = m_rows->GetNodeAt(static_cast<std::size_t>(m_list->GetCurrentRow()));
    m_rows->Flatten();
    m_list->RowsChanged();
    SelectNodes(selected);
    // A node that is now hidden has no row, and then no current row is set.
    if (const long row = GetRow(current); row >= 0)
        m_list->SetCurrentRow(row);
}

std::vector<const SymbolBaseNode*> SymbolsView::GetSelectedNodes() const
{
    if (!m_rows)
        return {};
    return GetSelectedItems([this](std::size_t row) { return m_rows->GetNodeAt(row); });
}

void SymbolsView::SelectNodes(const std::vector<const SymbolBaseNode*>& nodes)
{
    if (nodes.empty() || !m_rows)
        return;
    m_list->SetSelectedRows(
        FindRows(nodes, m_rows->GetRowCount(), [this](std::size_t row) { return m_rows->GetNodeAt(row); }));
}

long SymbolsView::GetRow(const SymbolBaseNode* node) const
{
    return m_rows ? m_rows->FindRow(node) : -1;
}

// The flag alone is not enough: a folder marked open inside a closed one has no row and counts as
// not expanded.
bool SymbolsView::IsExpanded(const SymbolBaseNode* node) const
{
    const SymbolFolderNode* folder = AsFolder(node);
    return folder && folder->expanded && GetRow(folder) >= 0;
}

void SymbolsView::Expand(const SymbolBaseNode* node)
{
    SetExpanded(node, true);
}

void SymbolsView::Collapse(const SymbolBaseNode* node)
{
    SetExpanded(node, false);
}

void SymbolsView::SetExpanded(const SymbolBaseNode* node, bool expand)
{
    // The tree's nodes are the model's own: the view may change their state.
    SymbolFolderNode* folder = const_cast<SymbolFolderNode*>(AsFolder(node));
    if (!folder || !m_rows)
        return;
    // Read before the rows change, since afterwards the list's row numbers would point to other
    // nodes.
    const std::vector<const SymbolBaseNode*> selected = GetSelectedNodes();
    const SymbolBaseNode* current = m_rows->GetNodeAt(static_cast<std::size_t>(m_list->GetCurrentRow()));
    if (!m_rows->SetExpanded(folder, expand))
        return;
    // The rows below the folder changed: the selection and the current row
    // follow their nodes.
    m_list->RowsChanged();
    SelectNodes(selected);
    if (const long row = GetRow(current); row >= 0)
        m_list->SetCurrentRow(row);
}

// A symbol is copied with its full name, a module with its own part only ("b" for "a.b"), and
// categories are passed over. They do not count in the message either.
bool SymbolsView::Copy()
{
    if (!m_model)
        return true;
    std::wstring joined;
    std::size_t taken = 0;
    for (const SymbolBaseNode* node : GetSelectedNodes()) {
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
    CopyLines(joined, "%zu symbols and/or modules copied", taken);
    return true;
}

bool SymbolsView::SelectAll()
{
    if (!m_model)
        return true;
    // Only what has a row can be selected, so the tree is opened first. ResetRows would restore
    // the old selection, which is about to be replaced.
    m_model->ExpandAll(true);
    m_rows->Flatten();
    m_list->RowsChanged();
    // Everything, then the folders off again.
    m_list->SelectAll();
    // Symbols remain selected, so a following Copy takes names of symbols without their modules.
    for (std::size_t row = 0; row < m_rows->GetRowCount(); ++row)
        if (AsFolder(m_rows->GetNodeAt(row)))
            m_list->Unselect(row);
    return true;
}

bool SymbolsView::ExportTo(const wxString& path)
{
    // Reads the symbol index and not the tree, so closed folders, the sorted column and the limit
    // on shown children do not affect the export. The search does.
    return WriteCsvExport(this, path, "Name,Type,Address (VA),Address (EA),Xrefs\n", [this](CsvWriter& csv) {
        if (!m_symbols)
            return;
        const zefra::NoCaseMatcher matcher(m_search->GetValue().ToStdWstring());
        const auto mapping = m_analysis->GetMapping();
        const auto xrefs = m_analysis->GetOrCreate<zefra::CrossReference>();
        std::string line;
        for (const auto& [address, note] : m_symbols->GetIndex()) {
            const auto* symbol = dynamic_cast<const zefra::Symbol*>(note);
            if (!symbol || !matcher.In(symbol->GetFullName()))
                continue;
            const zefra::References* references = xrefs->FindContaining(address);
            // The name is the one field that is escaped; the others are fixed words from the table
            // or decimal numbers.
            line = zefra::ConvertToUtf8(zefra::CsvEscape(symbol->GetFullName()));
            line += ',';
            line += GetTypeName(symbol->GetType());
            // Without a mapping the column holds the number of kNoAddress, so the line keeps its
            // five fields.
            line += ',' + std::to_string(mapping ? mapping->Ea2Va(address) : zefra::kNoAddress);
            line += ',' + std::to_string(address);
            line += ',' + std::to_string(references ? references->GetList().size() : 0) + '\n';
            // A failed write ends the export at once.
            if (!csv.Write(line))
                return;
        }
    });
}

// A char hook sees the key before the focused control does, so keys not used here must be skipped
// or they would be lost to it.
void SymbolsView::OnKey(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == 'F' && event.GetModifiers() == wxMOD_CONTROL) {
        m_search->SetFocus();
        return;
    }
    // The keys act on the tree only: in the search box a space is a space,
    // on the bar's check box it ticks the box.
    if (!HasFocusWithin(m_list) || event.GetModifiers() != wxMOD_NONE || !m_rows) {
        event.Skip();
        return;
    }
    const std::vector<const SymbolBaseNode*> selected = GetSelectedNodes();
    const SymbolFolderNode* folder = selected.size() == 1 ? AsFolder(selected.front()) : nullptr;
    // An empty folder cannot open, so the keys treat it like a leaf: Left goes to its parent.
    if (folder && folder->children.empty())
        folder = nullptr;
    // Space toggles the selected folder; Right opens it, Left closes it or
    // goes up to the parent.
    if (key == WXK_SPACE) {
        if (folder)
            SetExpanded(folder, !folder->expanded);
        // The key is used up here even when there is no folder to toggle.
        return;
    }
    if ((key == WXK_RIGHT || key == WXK_NUMPAD_RIGHT) && selected.size() == 1) {
        if (folder && !folder->expanded)
            SetExpanded(folder, true);
        return;
    }
    if ((key == WXK_LEFT || key == WXK_NUMPAD_LEFT) && selected.size() == 1) {
        if (folder && folder->expanded) {
            SetExpanded(folder, false);
        } else if (const long parent = GetRow(selected.front()->parent); parent >= 0) {
            m_list->SetSelectedRows({static_cast<std::size_t>(parent)});
            m_list->SetCurrentRow(parent);
            m_list->EnsureVisible(static_cast<std::size_t>(parent));
            ShowSymbol(selected.front()->parent);
        }
        return;
    }
    event.Skip();
}

void SymbolsView::OnCellClicked(VirtualListEvent& event)
{
    // A click on a folder's expander opens or closes it (and selects it, as
    // a click anywhere on the row does: the folder's row stays where it is).
    const SymbolBaseNode* node = m_rows ? m_rows->GetNodeAt(static_cast<std::size_t>(event.GetRow())) : nullptr;
    int left = 0, right = 0;
    // The span is filled in before the pointer is compared with it, and its failure for leaves and
    // empty folders keeps the line below from using a null folder. The right edge is excluded: a
    // span from 16 to 32 takes 16 to 31.
    if (event.GetColumn() == SymbolModel::COL_NAME && SymbolRows::GetExpanderSpan(*m_list, node, left, right) &&
        event.GetPointInCell().x >= left && event.GetPointInCell().x < right)
        SetExpanded(node, !AsFolder(node)->expanded);
}

void SymbolsView::OnSymbolClicked(VirtualListEvent&)
{
    const std::vector<const SymbolBaseNode*> selected = GetSelectedNodes();
    // With several rows selected there is no single symbol to show, so the preview and the status
    // stay as they were.
    if (selected.size() == 1)
        ShowSymbol(selected.front());
}

void SymbolsView::ShowSymbol(const SymbolBaseNode* node)
{
    const SymbolNode* leaf = AsLeaf(node);
    if (!leaf || !m_model)
        return;
    const std::uint8_t type = leaf->symbol->GetType();
    // Types 2 to 4 are the exports, entries and functions of the table above; the other types are
    // previewed with the XREF tag.
    if (PreviewPane* preview = m_panel->GetPreviewPane())
        preview->PreviewAddress(m_analysis, type >= 2 && type <= 4 ? zefra::MakeTag("FUNC") : zefra::MakeTag("XREF"),
                                leaf->address);
    wxString status(leaf->symbol->GetFullName());
    const auto anomalies = m_analysis->GetOrCreate<zefra::Anomalies>();
    if (const zefra::AnomalyInstance* anomaly = anomalies->GetAnomalyAt(leaf->address); anomaly && anomaly->GetRecord())
        status += wxString::Format("   /!\\ %s (%s)", wxString(anomaly->GetRecord()->name),
                                   wxString(anomaly->GetRecord()->description));
    // The text goes in as an argument, because a percent sign in a symbol's name would otherwise
    // be read as a format.
    wxLogStatus("%s", status);
}

void SymbolsView::OnSymbolActivated(VirtualListEvent& event)
{
    const SymbolNode* leaf = AsLeaf(m_rows ? m_rows->GetNodeAt(static_cast<std::size_t>(event.GetRow())) : nullptr);
    if (!leaf)
        return;
    // Types without a case below, such as labels, keep the automatic choice of view.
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

void SymbolsView::OnContextMenu(VirtualListEvent& event)
{
    const SymbolNode* leaf = AsLeaf(m_rows ? m_rows->GetNodeAt(static_cast<std::size_t>(event.GetRow())) : nullptr);
    if (!leaf)
        return;
    std::unique_ptr<wxMenu> menu;
    auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    const zefra::Function* function = functions->FindContaining(leaf->address);
    // The function's menu is offered at its first address only; a symbol further inside gets the
    // menu for a plain address.
    if (function && function->GetStart() == leaf->address)
        menu = m_panel->CreateContextMenu(functions, function, leaf->address, false);
    else
        menu = m_panel->CreateAddressMenu(leaf->address, false, 0);
    // PopupMenu returns when the menu is closed and does not take it over, so the unique pointer
    // can free it afterwards.
    if (menu)
        m_list->PopupMenu(menu.get(), event.GetPosition());
}

void SymbolsView::OnColumnSorted(VirtualListEvent& event)
{
    // When SortAsList reports no sort, the event is passed on and the rows stay. Otherwise the
    // nodes are the same ones in a new order, and the selection can follow them.
    if (!m_model || !SortAsList(*m_model)) {
        event.Skip();
        return;
    }
    ResetRows();
}

void SymbolsView::OnSearch(wxCommandEvent&)
{
    Rebuild();
}

void SymbolsView::OnExpandAll(wxCommandEvent&)
{
    // The choice is stored even when there is no tree yet, for the next one to use.
    m_hub->GetCache()->Write("GUI/ExpandSymbols", m_expandAll->GetValue());
    if (!m_model)
        return;
    // The tree stays: only its expansion changes.
    ExpandAsSet();
    ResetRows();
}

void SymbolsView::OnAnnotationFinished(AnnotationEvent& event)
{
    // Skipped first, on behalf of the returns below, so that other handlers still get the event.
    event.Skip();
    const zefra::Tag tag = event.GetTag();
    const bool mine = tag == zefra::Symbols::tag || tag == zefra::CrossReference::tag ||
                      tag == zefra::Anomalies::tag || tag == zefra::Functions::tag || tag == zefra::UserLabels::tag;
    if (mine && !IsShown()) {
        // Built when shown: a tree of a large program takes seconds.
        m_stale = true;
        return;
    }
    // New symbols or labels need a new tree; the other results only change cells and colours of
    // the existing one.
    if (tag == zefra::Symbols::tag || tag == zefra::UserLabels::tag) {
        TakeSymbols();
    } else if (tag == zefra::CrossReference::tag || tag == zefra::Anomalies::tag || tag == zefra::Functions::tag) {
        if (!m_model)
            return;
        // Must come before the sort below, which reads the reference counts from the model.
        m_model->ReloadDecorations();
        if (tag == zefra::CrossReference::tag) {
            // The references may change the order of a sorted XRefs column.
            if (SortAsList(*m_model)) {
                ResetRows();
                return;
            }
        }
        // Anomalies and functions do not affect the order of a column, so drawing the rows again
        // is enough.
        m_list->RefreshRows();
    }
}

void SymbolsView::TakeSymbols()
{
    m_symbols = m_analysis->HasAnnotation(zefra::Symbols::tag) ? m_analysis->GetAnnotation<zefra::Symbols>()
                                                                 : nullptr;
    Rebuild();
    // Counts the symbols of the index, not the leaves left by the search.
    SetCount(wxString::Format("%zu symbols", m_symbols ? m_symbols->size() : std::size_t(0)));
}

// Catches up on what arrived while the view was hidden. Several results in that time cost one
// rebuild, since they share the one flag.
bool SymbolsView::Show(bool show)
{
    const bool changed = View::Show(show);
    if (show && m_stale) {
        m_stale = false;
        TakeSymbols();
    }
    return changed;
}

void SymbolsView::ShowFinishedResults()
{
    // The tree reads the decorations (references, anomalies) as it is built.
    if (!m_analysis->HasAnnotation(zefra::Symbols::tag))
        return;
    // Results that were ready before the view take the same path as new ones, including the delay
    // while it is hidden.
    AnnotationEvent finished(EVT_ANNOTATION_FINISHED, m_analysisId, zefra::Symbols::tag);
    OnAnnotationFinished(finished);
}

void SymbolsView::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    // With symbols present there is nothing to replace; the rest is for an analysis that ended
    // without them.
    if (m_analysis->HasAnnotation(zefra::Symbols::tag))
        return;
    m_symbols.reset();
    m_model = std::make_shared<SymbolModel>(m_analysis, nullptr, &m_hub->GetTheme(), std::wstring());
    m_rows = std::make_shared<SymbolRows>(m_model);
    m_list->SetSource(m_rows);
}

void SymbolsView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyListTheme(false);
    // A model is given the theme when it is built, so a visible tree is built anew and a hidden
    // one waits for Show.
    if (IsShown())
        Rebuild();
    else
        m_stale = true;
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructed when the program starts, as an object at namespace scope, so no code has to name it.
// The designated fields must stay in the order in which ViewRegistration declares them.
const ViewRegistration kRegistration({
    .id = VIEW_SYMBOLS,
    .name = "Symbols",
    .icon = "wxART_VIEW_SYMBOLS",
    .functionKey = 5,
    .pair = VIEW_LAST_SYMBOLS,
    .helpPage = "/ui/views/symbols.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        return new SymbolsView(workspace, parent);
    },
    .menu = {6, "S&ymbols/Call graph", "Display symbols or call graph view"},
});

} // namespace
