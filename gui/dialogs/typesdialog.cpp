/*
 * Lets the user pick a type for one offset of the analysed file and previews how the bytes there
 * read as that type. The parsed definitions are kept by name; the tree is filled from those that
 * pass the search text and the two check boxes, and each type's item carries its name. A change of
 * selection leads to UpdatePreview, which looks the name up again and walks the type laid at the
 * offset, writing names and values to one pane and raw bytes to the other. The definitions must be
 * loaded before the tree is filled, and messages for the bytes pane must come after a refresh,
 * which clears it.
 */
#include "gui/dialogs/typesdialog.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/file.h"
#include "engine/core/structure.h"
#include "engine/core/text.h"
#include "gui/app/settingsread.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/fieldparts.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/config.h>
#include <wx/dataview.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/srchctrl.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>

namespace {

// These ids tie the controls made in CreateLeftColumn to the event table. The array size is bound
// there for two events, typed text and the spin arrows, and both end in UpdatePreview.
constexpr int kTreeId = 1;
constexpr int kArrayId = 2;
constexpr int kArraySizeId = 3;
constexpr int kSearchId = 4;
constexpr int kStaticId = 5;
constexpr int kDynamicId = 6;
constexpr int kReloadId = 7;

// The column where field values begin, and the indentation of each level.
constexpr int kValueColumn = 32;
// Counted in character columns per level of nesting: a field two levels down starts at column 8.
constexpr int kIndent = 4;
// Values are cut to this many characters.
constexpr unsigned kMaxValueWidth = 65536;
// The preview of a huge type (a long table laid by a Python type over
// hostile data) stops after so many fields and so many bytes shown: the
// dialog stays quick whatever the type covers.
constexpr std::size_t kMaxPreviewFields = 20000;
// A budget for the whole preview, 65536 bytes summed over its fields, and not a limit for each
// field. WriteBytes keeps the running sum in m_bytesShown.
constexpr std::uint64_t kMaxPreviewBytes = 64 * 1024;
// Bounds the search for the next member after one gap to 1,048,576 members, since the member count
// can come from the file's own data.
constexpr std::size_t kMaxMemberScan = 1u << 20;
// Markup ids of a field value's kinds of text: palette entries 2, 1, 3, 3,
// 4 and 6, and the plain look.
constexpr std::array<unsigned, 7> kValueMarkups = {3, 2, 4, 4, 5, 7, 0};
// The bytes pane's group markup: palette entry 0.
constexpr unsigned kBytesMarkup = 1;

// Label of the tree's first item, whose data holds an empty name.
const wxString kNoType("<no type>");

// The type name an item of the tree stands for; folders carry none.
class TypeItemData : public wxClientData
{
public:
    // Takes the name by value and moves it in, so the item owns its copy whatever becomes of the
    // definition.
    explicit TypeItemData(std::string name) : m_name(std::move(name)) {}
    const std::string& GetName() const { return m_name; }

private:
    // Only the name is kept, not a pointer to the definition: a reload replaces m_types, and a
    // pointer into the old definitions would dangle. UpdatePreview finds the definition by this
    // name each time.
    std::string m_name;
};

// Turns engine text into a wxString without losing it when it is not valid UTF-8.
wxString FromNarrow(const std::string& text)
{
    const wxString converted = wxString::FromUTF8(text);
    // FromUTF8 answers an invalid sequence with an empty string, so an empty result from text that
    // was not empty means the decoding failed. The bytes are then taken one by one as characters:
    // the single byte E9 becomes U+00E9.
    return converted.empty() && !text.empty() ? wxString::From8BitData(text.data(), text.size()) : converted;
}

// Null when there is no toolkit host, so a caller that uses the store directly must test it first,
// as UpdatePreview does.
wxConfigBase* CacheStore()
{
    const ToolkitHost* host = GetToolkitHost();
    return host ? host->GetCacheStore() : nullptr;
}

// Holds the charset setting, while the dialog's check boxes and the number format are read from
// the cache store. Null without a host.
wxConfigBase* ConfigStore()
{
    const ToolkitHost* host = GetToolkitHost();
    return host ? host->GetConfigStore() : nullptr;
}

// Where the walk goes on when the position lies in a gap of `container`
// (padding between two members, or after the last): the start of the first
// member after it, or the container's end.
zefra::Address NextMemberStart(const zefra::StructAccess& container, zefra::Address position)
{
    // The container's end is the answer until a nearer member start is found, so a gap after the
    // last member leads out of the container.
    zefra::Address next = container.GetEnd();
    const zefra::FieldAccess& access = container.GetAccess();
    std::size_t count = 0;
    try {
        // The count may have to be worked out from the file's data and can throw. The gap then
        // reaches to the container's end and the preview goes on, instead of ending with an error.
        count = access.GetCount();
    } catch (const std::exception&) {
        return next;
    }
    // Looks at the members in turn and keeps the smallest start beyond the position, so they need
    // not be ordered by offset.
    for (std::size_t i = 0; i < count && i < kMaxMemberScan; ++i) {
        const zefra::FieldAccess member = access[i];
        // The subtraction below is unsigned: a member lying before its container would give a huge
        // distance, so it is passed over.
        if (member.GetOffset() < container.GetOffset())
            continue;
        // Members are placed by file offset but the walk runs on addresses, so the distance within
        // the container is carried over. With the container at offset 0x40 and address 0x1000, a
        // member at offset 0x48 starts at 0x1008; from position 0x1005 that is where the walk
        // resumes.
        const zefra::Address start = container.GetStart() + (member.GetOffset() - container.GetOffset());
        if (start > position && start < next)
            next = start;
    }
    return next;
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(TypesDialog, wxDialog)
    wx__DECLARE_EVT1(wxEVT_DATAVIEW_SELECTION_CHANGED, kTreeId, wxCommandEventHandler(TypesDialog::OnSelectionChanged))
    wx__DECLARE_EVT1(wxEVT_SPINCTRL, kArraySizeId, wxCommandEventHandler(TypesDialog::OnSelectionChanged))
    EVT_TEXT(kArraySizeId, TypesDialog::UpdatePreview)
    EVT_CHECKBOX(kArrayId, TypesDialog::UpdatePreview)
    EVT_TEXT(kSearchId, TypesDialog::OnFilterChanged)
    EVT_CHECKBOX(kStaticId, TypesDialog::OnFilterChanged)
    EVT_CHECKBOX(kDynamicId, TypesDialog::OnFilterChanged)
    EVT_BUTTON(kReloadId, TypesDialog::OnReloadTypes)
wxEND_EVENT_TABLE()
// clang-format on

TypesDialog::TypesDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t offset,
                         const wxString& typeName, FieldValuePrinter printer)
    : wxDialog(parent, wxID_ANY,
               wxString::Format("Set type at offset #%llx", static_cast<unsigned long long>(offset)),
               wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog"),
      m_analysis(std::move(analysis)), m_printer(std::move(printer)), m_offset(offset)
{
    const ToolkitHost* host = GetToolkitHost();
    // Set before any child is made, so that children can inherit the font and the fit below
    // measures with it.
    if (host)
        SetFont(host->GetInterfaceFont());
    // Holds back repainting while the controls are made and the tree is filled; the Thaw below
    // must match it.
    Freeze();

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    CreateLeftColumn(row);
    CreatePreviewPanes(row);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, 1, wxEXPAND);
    sizer->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
    SetSizerAndFit(sizer);

    LoadTypes();
    // Reads m_types and both check boxes, so it has to follow LoadTypes and CreateLeftColumn. The
    // wanted name is passed as UTF-8 to be compared with the definitions' names.
    FillTree(std::string(), m_static->GetValue(), m_dynamic->GetValue(), typeName.utf8_string());
    m_search->SetFocus();
    SetIcons(wxArtProvider::GetIconBundle("wxART_VIEW_TYPES", "wxART_FRAME_ICON_C"));
    Centre(wxBOTH);
    Thaw();

    wxCommandEvent start;
    // The first preview is asked for directly, with a blank event, instead of relying on the tree
    // to report a selection made by the program. The list of problems comes last because a refresh
    // would wipe it from the bytes pane.
    UpdatePreview(start);
    ShowTypeProblems();
}

TypesDialog::~TypesDialog() = default;

// Builds the controls that choose the type. Some can send events while the dialog is still being
// made, which the handlers meet by testing the pointers of controls made later.
void TypesDialog::CreateLeftColumn(wxSizer* row)
{
    const ToolkitHost* host = GetToolkitHost();
    wxConfigBase* cache = CacheStore();
    auto* column = new wxBoxSizer(wxVERTICAL);

    auto* arrayRow = new wxBoxSizer(wxHORIZONTAL);
    m_array = new wxCheckBox(this, kArrayId, "Is array of size: ");
    m_array->Disable();
    arrayRow->Add(m_array, 0, wxALIGN_CENTER_VERTICAL);
    m_arraySize = new wxSpinCtrl(this, kArraySizeId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxSP_ARROW_KEYS, 1, 65536, 1);
    m_arraySize->Disable();
    arrayRow->Add(m_arraySize, 1, wxEXPAND);
    column->Add(arrayRow, 0, wxEXPAND | wxTOP, FromDIP(1));

    // Made in the order of the column, which is the order of the Tab key.
    m_search = new wxSearchCtrl(this, kSearchId, wxString(), wxDefaultPosition, wxDefaultSize);
    m_search->SetName("searchCtrl");
    m_search->ShowCancelButton(true);
    column->Add(m_search, 0, wxEXPAND | wxTOP, FromDIP(5));

    m_static = new wxCheckBox(this, kStaticId, "Static types (C)");
    // The states UpdatePreview stored last time; at first static types are shown and dynamic ones
    // hidden.
    m_static->SetValue(ReadBool(cache, "GUI/ShowStaticTypes", true));
    m_dynamic = new wxCheckBox(this, kDynamicId, "Dynamic types (PY)");
    m_dynamic->SetValue(ReadBool(cache, "GUI/ShowDynamicTypes", false));
    auto* checks = new wxBoxSizer(wxHORIZONTAL);
    checks->Add(m_static, 0, wxRIGHT, FromDIP(10));
    checks->Add(m_dynamic, 0);
    column->Add(checks, 0, wxEXPAND | wxTOP, FromDIP(1));

    // Made after the search field and both check boxes. OnFilterChanged relies on this order: once
    // m_tree is set, the check boxes exist and can be read without a test.
    m_tree = new wxDataViewTreeCtrl(this, kTreeId, wxDefaultPosition, FromDIP(wxSize(400, -1)),
                                    wxDV_NO_HEADER | wxDV_SINGLE);
    if (host)
        m_tree->SetFont(host->GetInterfaceFont());
    column->Add(m_tree, 1, wxEXPAND | wxTOP, FromDIP(1));
    column->Add(new wxButton(this, kReloadId, "Reload type definitions"), 0, wxEXPAND | wxTOP, FromDIP(10));
    row->Add(column, 2, wxEXPAND | wxALL, FromDIP(5));
}

// Builds the bytes pane above the fields pane on a panel of their own. Without a host the panes
// use default looks and the dialog's own font.
void TypesDialog::CreatePreviewPanes(wxSizer* row)
{
    const ToolkitHost* host = GetToolkitHost();
    const Theme* theme = host ? &host->GetTheme() : nullptr;
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
    if (theme)
        panel->SetBackgroundColour(theme->GetNormalBackground());
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    const ThemeLooks looks = theme ? MakeThemeLooks(*theme) : ThemeLooks{};
    const wxFont font = host ? host->GetFont(false) : GetFont();
    const wxFont bold = host ? host->GetFont(true) : GetFont().Bold();
    // Both panes share fonts and looks and differ only in their scroll bars.
    auto makePane = [&](uint8_t flags) {
        auto* pane = new BinaryMarkupEditor(panel, flags, looks.normal, looks.label, looks.selection, looks.excluded,
                                            font, bold, 0, true);
        if (theme)
            UseThemeTextColour(*pane, *theme);
        return pane;
    };
    // The bytes wrap at the pane's width by themselves.
    m_bytes = makePane(bml::VScroll);
    m_bytes->SetMinSize(FromDIP(wxSize(800, 300)));
    sizer->Add(m_bytes, 1, wxEXPAND | wxALL, FromDIP(5));

    auto* strip = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, FromDIP(10)));
    if (theme)
        strip->SetBackgroundColour(theme->GetNormalBackgroundAlt());
    sizer->Add(strip, 0, wxEXPAND);

    m_fields = makePane(bml::VScroll | bml::HScroll);
    // Its best size follows its longest line: without a minimum of its own,
    // a long value would widen the dialog past the screen when it opens.
    m_fields->SetMinSize(FromDIP(wxSize(100, 100)));
    sizer->Add(m_fields, 1, wxEXPAND | wxALL, FromDIP(5));
    // Needs both panes, since it adds to each of them.
    AddPaletteMarkups();

    panel->SetSizer(sizer);
    row->Add(panel, 3, wxEXPAND | wxALL, FromDIP(5));
}

// Gives both panes the same numbering of markups: palette entry i gets id i + 1, because id 0 is
// the plain look. kValueMarkups and kBytesMarkup are written against this order, so nothing may be
// added to the panes before it.
void TypesDialog::AddPaletteMarkups()
{
    const ToolkitHost* host = GetToolkitHost();
    const MarkupStyle transparent;
    for (unsigned i = 0; i < Theme::PaletteSize; ++i) {
        MarkupStyle box, text;
        // Without a host the entries are still added with an empty style, so the markup ids used
        // elsewhere stay valid.
        if (host) {
            const Theme& theme = host->GetTheme();
            box = MarkupStyle(theme.GetPaletteForeground(i), theme.GetPaletteBackground(i), theme.GetPaletteBorder(i),
                              0, wxBRUSHSTYLE_SOLID, wxPENSTYLE_SOLID, 1);
            // The fields pane uses the palette's border colour for the letters themselves, with no
            // box, while the bytes pane draws a filled and bordered box.
            text = MarkupStyle(theme.GetPaletteBorder(i), wxNullColour, wxNullColour);
        }
        m_bytes->AddMarkup(box, transparent, 0, wxString());
        m_fields->AddMarkup(text, transparent, 0, wxString());
    }
}

void TypesDialog::LoadTypes()
{
    try {
        m_types = m_analysis->GetOrCreate<zefra::FileStructure>()->ParseTypesDefinitions();
    } catch (const std::exception& e) {
        // A failed first load leaves no definitions, so the tree offers just the "<no type>" item.
        // OnReloadTypes differs: it keeps the old definitions.
        m_types.clear();
        wxMessageBox(FromNarrow(e.what()), "Error while loading types", wxOK | wxICON_ERROR, this);
    }
}

// Appends to the tree without clearing it, so the tree must be empty on entry. Dots in a type's
// name become nested folders, and a folder is made only when a type that passes the filters needs
// it.
void TypesDialog::FillTree(const std::string& filter, bool showStatic, bool showDynamic, const std::string& select)
{
    const wxDataViewItem root;
    // This item is the selection when no type is asked for. When one is, the choice is reset, so a
    // type that is missing or filtered out leaves nothing selected; UpdatePreview then keeps
    // m_typeName, and a later refill can select the type again. The tree owns the item data and
    // deletes it with the item.
    wxDataViewItem selected = m_tree->AppendItem(root, kNoType, -1, new TypeItemData(std::string()));
    if (!select.empty())
        selected = wxDataViewItem();

    const wxBitmapBundle closed = wxArtProvider::GetBitmapBundle("wxART_FOLDER_CLOSED", "wxART_OTHER_C");
    const wxBitmapBundle opened = wxArtProvider::GetBitmapBundle("wxART_FOLDER_OPEN", "wxART_OTHER_C");
    const wxBitmapBundle script = wxArtProvider::GetBitmapBundle("wxART_VIEW_SCRIPT", "wxART_OTHER_C");
    const wxBitmapBundle types = wxArtProvider::GetBitmapBundle("wxART_VIEW_TYPES", "wxART_OTHER_C");
    std::unordered_map<std::string, wxDataViewItem> folders;
    bool revealed = false;
    for (const auto& [key, definition] : m_types) {
        const std::string& name = definition.GetName();
        if (!filter.empty() && !zefra::ContainsNoCase(name, filter))
            continue;
        // Each definition answers to the one check box of its kind.
        if (definition.IsDynamic() ? !showDynamic : !showStatic)
            continue;
        wxDataViewItem parent = root;
        // Walks the dots from left to right, going one folder deeper at each. For "a.b.c" the
        // prefixes are "a" and "a.b", and the item "a.b.c" lands in the second.
        for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
            // A leading dot would give a folder with an empty name.
            if (dot == 0)
                continue;
            const std::string prefix = name.substr(0, dot);
            // Keyed by the whole prefix and not by its last part, so "a.x" and "b.x" stay two
            // folders, while types with the same prefix share one.
            auto [folder, added] = folders.try_emplace(prefix);
            if (added) {
                folder->second = m_tree->AppendContainer(parent, FromNarrow(prefix));
                m_tree->SetItemIcon(folder->second, closed);
                m_tree->SetItemExpandedIcon(folder->second, opened);
            }
            parent = folder->second;
        }
        const wxDataViewItem item = m_tree->AppendItem(parent, FromNarrow(name), -1, new TypeItemData(name));
        m_tree->SetItemIcon(item, definition.IsDynamic() ? script : types);
        const bool wanted = !select.empty() && name == select;
        // Scrolls to one item at most: the first match when there is a filter, otherwise the
        // wanted type. Other folders are left as they are.
        if (!revealed && (wanted || !filter.empty())) {
            m_tree->EnsureVisible(item);
            revealed = true;
        }
        if (wanted)
            selected = item;
    }
    if (selected.IsOk())
        m_tree->Select(selected);
}

// Serves the tree and the spin control alike: wxDataViewEvent and wxSpinEvent both derive from
// wxCommandEvent, which lets the event table bind one handler to both.
void TypesDialog::OnSelectionChanged(wxCommandEvent& event)
{
    UpdatePreview(event);
}

void TypesDialog::OnFilterChanged(wxCommandEvent&)
{
    // The search field can report text before the tree exists.
    if (!m_tree || !m_search)
        return;
    const wxString text = m_search->GetValue();
    // One character would match nearly everything: the filter starts with
    // the second.
    if (text.length() == 1)
        return;
    m_tree->DeleteAllItems();
    // Passing the current type's name keeps it selected across the refill if it still passes the
    // filter.
    FillTree(text.utf8_string(), m_static->GetValue(), m_dynamic->GetValue(), m_typeName);
}

void TypesDialog::OnReloadTypes(wxCommandEvent&)
{
    // Optional, so that a failure with an empty reason still counts as one.
    std::optional<wxString> failure;
    try {
        // When parsing throws, the assignment is not reached and m_types keeps what it had.
        m_types = m_analysis->GetOrCreate<zefra::FileStructure>()->ParseTypesDefinitions();
    } catch (const std::exception& e) {
        failure = FromNarrow(e.what());
    }
    wxCommandEvent filter;
    OnFilterChanged(filter);
    wxCommandEvent preview;
    // The tree's items may look the same, but the definition behind the selected name can have
    // changed, so the preview is written anew.
    UpdatePreview(preview);
    // The reason is written after the refresh, which would otherwise clear
    // it at once; the previous definitions stay.
    if (failure) {
        m_bytes->Clear();
        m_bytes->AppendPlainText(*failure, 0);
        m_bytes->Commit(true);
    } else {
        ShowTypeProblems();
    }
}

// Replaces the contents of the bytes pane when there are problems to list, and otherwise leaves
// the pane alone. The fields pane is not touched.
void TypesDialog::ShowTypeProblems()
{
    const std::vector<std::string> problems = m_analysis->GetOrCreate<zefra::FileStructure>()->GetTypeProblems();
    if (problems.empty())
        return;
    wxString text = "Type files left out (the other types are loaded):";
    for (const std::string& problem : problems)
        text += "\n" + FromNarrow(problem);
    m_bytes->Clear();
    m_bytes->AppendPlainText(text, 0);
    m_bytes->Commit(true);
}

// Brings both panes in line with the tree's selection. It is also called directly, with a blank
// event, so it reads everything from the controls and nothing from the event.
void TypesDialog::UpdatePreview(wxCommandEvent&)
{
    // Events of the controls made before the panes come to nothing.
    if (!m_tree || !m_bytes || !m_fields)
        return;
    // Stored before the selection is looked at, so the early return for a folder does not skip it.
    if (wxConfigBase* cache = CacheStore()) {
        cache->Write("GUI/ShowStaticTypes", m_static->GetValue());
        cache->Write("GUI/ShowDynamicTypes", m_dynamic->GetValue());
    }

    const wxDataViewItem item = m_tree->GetSelection();
    // The cast yields null both for an item without data and for no selection at all.
    const auto* data = item.IsOk() ? dynamic_cast<const TypeItemData*>(m_tree->GetItemData(item)) : nullptr;
    if (!data)
        return; // a folder: the preview stays
    m_typeName = data->GetName();
    const auto definition = m_types.find(m_typeName);
    // A name without a definition, such as the empty one of "<no type>", empties both panes and is
    // forgotten.
    if (definition == m_types.end()) {
        m_typeName.clear();
        m_bytes->Clear();
        m_fields->Clear();
        m_bytes->Commit(true);
        m_fields->Commit(true);
        return;
    }

    const bool hexadecimal = ReadBool(CacheStore(), "GUI/ShowHexadecimalNumbers", true);
    // A negative setting is raised to 0 before the cast, which would turn -1 into the largest
    // unsigned value.
    const auto charset = static_cast<unsigned>(std::max(0L, ReadLong(ConfigStore(), "GUI/Charset", 1)));
    m_bytes->Clear();
    m_fields->Clear();
    if (m_tree->GetSelectedItemsCount() != 1) {
        m_fields->AppendText(wxString("No type selected"), 0);
    } else {
        WritePreview(definition->second, hexadecimal, charset);
    }
    m_bytes->Commit(true);
    m_fields->Commit(true);
}

// Lays the type at m_offset and walks its addresses from start to end, one shown field per step.
// The type is made from m_typeName, which UpdatePreview must have set; the definition passed in
// supplies only the path for the heading.
void TypesDialog::WritePreview(const zefra::UserTypeDefinition& definition, bool hexadecimal, unsigned charset)
{
    m_fields->AppendText(wxString("// type defined in "), 0);
    m_fields->AppendText(wxString(definition.GetPath().wstring()), 0);
    m_fields->NewLine();
    m_fields->NewLine();
    // Whatever the type's definition or the file's bytes throw ends the walk
    // with the reason; what was written before it stays.
    try {
        const auto structure = m_analysis->GetOrCreate<zefra::FileStructure>();
        const zefra::StructAccess instance = structure->InstanciateType(m_offset, m_typeName);
        zefra::Address position = instance.GetStart();
        std::size_t shown = 0;
        // Starts a fresh byte budget for this preview; WriteBytes adds to it.
        m_bytesShown = 0;
        while (instance.Contains(position)) {
            // The chain runs from the whole type inward to the deepest part covering the position,
            // so an index in it is also the nesting level.
            std::vector<zefra::StructAccess> chain = zefra::FileStructure::FullAccess(instance, position);
            // Bit fields and arrays other than short arrays of structures
            // are one value: the chain ends at the outermost of them.
            for (std::size_t i = 1; i < chain.size(); ++i) {
                // Cutting at i keeps the one-value field as the last link. For a structure, its
                // number array and one element, the test succeeds at i = 2 and leaves the
                // structure and the array, which is then shown and stepped over whole.
                if (ShowsPartsAsOneValue(chain[i - 1].GetField())) {
                    chain.resize(i);
                    break;
                }
            }
            if (chain.empty())
                break;
            const std::size_t innermost = chain.size() - 1;
            // With a one-byte member at 0 and the next at 4, position 1 is covered only by the
            // structure itself, which starts at 0; the walk jumps to 4.
            if (chain[innermost].GetStart() != position) {
                // Padding: no member covers the position.
                const zefra::Address next = NextMemberStart(chain[innermost], position);
                // A jump that does not go forward would repeat the same step for ever.
                if (next <= position)
                    break;
                position = next;
                continue;
            }
            // Counts fields shown, not gaps: 20000 are written, and the next one brings the notice
            // instead.
            if (++shown > kMaxPreviewFields) {
                m_fields->AppendText(wxString::Format("... the preview stops after %zu fields", kMaxPreviewFields), 0);
                break;
            }
            // Writes a heading for each enclosing part that begins right here. When an inner
            // structure opens its outer one, both headings appear, outermost first; at later
            // fields of either, none is repeated.
            for (std::size_t i = 0; i < innermost; ++i) {
                if (position != chain[i].GetStart())
                    continue;
                // Level 0 starts at column 1, then come 4, 8 and so on. The names' markups cycle
                // with the level: 1, 2, 3, then 0, the plain look.
                m_fields->PadToColumn(std::max(1, kIndent * static_cast<int>(i)));
                m_fields->AppendText(wxString(L"\u25CF "), 0);
                m_fields->AppendText(FromNarrow(chain[i].GetFieldName()), static_cast<unsigned>((i + 1) % 4));
                m_fields->AppendText(wxString(": "), 0);
                m_fields->NewLine();
            }
            const zefra::StructAccess& field = chain[innermost];
            m_fields->PadToColumn(std::max(1, kIndent * static_cast<int>(innermost)));
            m_fields->AppendText(FromNarrow(field.GetFieldName()) + ": ", 0);
            m_fields->PadToColumn(kValueColumn);
            if (m_printer)
                m_printer(field, *m_analysis, *m_fields, hexadecimal, charset, kValueMarkups, kMaxValueWidth);
            // A field without bytes would otherwise add an empty group and a stray space.
            if (field.GetSize() != 0)
                WriteBytes(field);
            m_fields->NewLine();
            // A field of no bytes still moves the walk on.
            const std::uint64_t step = std::max<std::uint64_t>(1, field.GetSize());
            // Near the top of the address range the sum wraps round to a small number, and the
            // walk would start over from there.
            if (position + step < position)
                break;
            position += step;
        }
    } catch (const std::exception& e) {
        m_fields->NewLine();
        m_fields->AppendText(FromNarrow(e.what()), 0);
    }
}

// Adds one field's bytes to the bytes pane as a group of its own, as far as the preview's budget
// allows.
void TypesDialog::WriteBytes(const zefra::StructAccess& field)
{
    if (m_bytesShown >= kMaxPreviewBytes)
        return; // cut short already, and said so
    const int width = m_bytes->GetClientSize().x;
    const int cell = m_bytes->GetCellWidth();
    auto wrap = [&] {
        // Breaks the line unless two more characters, one byte in hexadecimal, fit. With a width
        // of 400 and cells of 8, a pen at 384 still fits and one at 392 does not.
        if (width < m_bytes->GetPenX() + 2 * cell)
            m_bytes->NewLine();
    };
    wrap();
    m_bytes->BeginGroup(kBytesMarkup, 0, wxString());
    const std::shared_ptr<zefra::File> file = m_analysis->GetFile();
    const std::uint64_t room = kMaxPreviewBytes - std::min(kMaxPreviewBytes, m_bytesShown);
    // With 65530 bytes already shown, a field of 16 gets the 6 that remain and is marked as cut.
    // Later fields add no bytes, though their names and values still appear in the other pane.
    const std::uint64_t size = std::min(field.GetSize(), room);
    const bool cut = size < field.GetSize();
    m_bytesShown += size;
    // Read by file offset, unlike the walk, which goes by address. When nothing can be read, the
    // group stays empty.
    const std::uint8_t* bytes = file && size ? file->Read(field.GetOffset(), size) : nullptr;
    if (bytes) {
        for (std::uint64_t i = 0; i < size; ++i) {
            wrap();
            m_bytes->AppendText(wxString::Format("%02X", bytes[i]), 0);
            // No space after the field's last byte, nor where it would run past the edge. The
            // space that parts two fields is added after the group ends, so it does not take the
            // group's look.
            if (i + 1 < size && m_bytes->GetPenX() + cell < width)
                m_bytes->AppendSpaces(1, 0);
        }
    }
    if (cut) {
        wrap();
        m_bytes->AppendText(wxString("..."), 0);
    }
    m_bytes->EndGroup();
    m_bytes->AppendSpaces(1, 0);
}
