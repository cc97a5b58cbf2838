/*
 * Shows what online threat intelligence services say about the file, as a tree with services at
 * the top and their detections below. IntelModel copies the results into rows in its constructor,
 * and the view replaces the whole model through RebuildModel when new results arrive or the "Hide
 * unknown" box changes. Tree items are plain numbers that the model packs and unpacks, so they
 * mean something only together with the model that made them. Copying works on the model's rows,
 * while the CSV export reads the result set itself and so ignores the filter.
 */
#include "gui/views/intelview.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"
#include "engine/lookup/lookup.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/safeopen.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/treeview.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/itemattr.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

namespace {

// Item identifiers: service i (from 1) in the low 32 bits, detection j (from
// 1) above them; 0 is the root.
constexpr unsigned kServiceBits = 32;
// Service 2 with detection 3 is 0x300000002: the mask gives back 2 and the shift 3. The number
// travels inside a pointer, so the upper half needs pointers of 64 bits.
constexpr std::uint64_t kServiceMask = (std::uint64_t(1) << kServiceBits) - 1;

// The item's pointer is only a carrier for the number and must never be followed. An item that is
// not OK gives 0, the root.
std::uint64_t IdOf(const wxDataViewItem& item)
{
    return reinterpret_cast<std::uintptr_t>(item.GetID());
}

wxDataViewItem ItemOf(std::uint64_t id)
{
    return wxDataViewItem(reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
}

// Names and signatures come from the services' answers, so bytes that are not valid UTF-8 are
// converted with loss instead of being refused.
wxString Wide(const std::string& bytes)
{
    return wxString(zefra::ConvertFromUtf8Lossy(bytes));
}

} // namespace

// ---------------------------------------------------------------------------
// IntelModel

IntelModel::IntelModel(const std::shared_ptr<zefra::Analysis>&, std::shared_ptr<const zefra::Intelligence> intelligence,
                       DisasmApp* app, bool hideUnknown)
    : m_intelligence(std::move(intelligence))
    , m_app(app)
{
    // Without results the model has no rows, which shows as an empty tree; the other methods need
    // no special case for it.
    if (!m_intelligence)
        return;
    const std::shared_ptr<const zefra::IntelligenceResults> results = m_intelligence->GetResultSet();
    if (!results)
        return;
    m_rows.reserve(results->results.size());
    for (const auto& [key, result] : results->results) {
        // The row is added even when the filter leaves it no detections, so the service and its
        // status stay on show.
        Row row{result.service, result.status, result.error, result.link, {}};
        for (const zefra::Detection& detection : result.detections)
            if (!hideUnknown || detection.level != zefra::IntelligenceLevel::Unknown)
                row.detections.push_back(detection);
        m_rows.push_back(std::move(row));
    }
}

IntelModel::~IntelModel() = default;

// A service that answered well, or has a status not listed here, shows its bare name. A failure
// also carries its message, as in "name [FAILED] (no connection)"; OnTreeMotion uses the same text
// as the tooltip.
wxString IntelModel::StatusText(const std::string& service, std::uint8_t status, const std::wstring& error)
{
    const wxString name = Wide(service);
    switch (status) {
    case zefra::kIntelligenceDeactivated: return wxString::Format("%s [DEACTIVATED]", name);
    case zefra::kIntelligenceNotFound: return wxString::Format("%s [NOT FOUND]", name);
    case zefra::kIntelligenceTimeout: return wxString::Format("%s [TIMEOUT]", name);
    case zefra::kIntelligenceFailed: return wxString::Format("%s [FAILED] (%s)", name, wxString(error));
    default: return name;
    }
}

// Unlike StatusText this names the OK status too, since a CSV line has a column of its own for it.
// An unlisted status gives an empty field.
const char* IntelModel::StatusCsvText(std::uint8_t status)
{
    switch (status) {
    case zefra::kIntelligenceOk: return "OK";
    case zefra::kIntelligenceDeactivated: return "DEACTIVATED";
    case zefra::kIntelligenceNotFound: return "NOT FOUND";
    case zefra::kIntelligenceTimeout: return "TIMEOUT";
    case zefra::kIntelligenceFailed: return "FAILED";
    default: return "";
    }
}

// Empty means no icon, and GetValue then passes an empty bundle instead of asking the art
// provider.
wxString IntelModel::StatusIcon(std::uint8_t status)
{
    switch (status) {
    case zefra::kIntelligenceOk: return "wxART_OK";
    case zefra::kIntelligenceTimeout: return "wxART_ANOMALY_SUSPICIOUS";
    case zefra::kIntelligenceFailed: return "wxART_ERROR";
    default: return wxString();
    }
}

// Services count from 1, because 0 would be the root. The upper half stays 0, which is how
// ServiceOf knows a service from a detection.
wxDataViewItem IntelModel::ServiceItem(std::size_t service)
{
    return ItemOf(service & kServiceMask);
}

// Both numbers count from 1: the second detection of the first service is 0x200000001. With
// `detection` 0 this would be the service's own item.
wxDataViewItem IntelModel::DetectionItem(std::size_t service, std::size_t detection)
{
    return ItemOf((service & kServiceMask) | (std::uint64_t(detection) << kServiceBits));
}

// Null for the root, for detections and for numbers beyond the rows. The pointer leads into
// m_rows, so it lasts only as long as the model.
const IntelModel::Row* IntelModel::ServiceOf(const wxDataViewItem& item) const
{
    const std::uint64_t id = IdOf(item);
    const std::uint64_t service = id & kServiceMask;
    if (service == 0 || service > m_rows.size() || (id >> kServiceBits) != 0)
        return nullptr;
    return &m_rows[service - 1];
}

// Writes `row` only on success, so callers start it at null and read it after checking the result.
// Null is returned for the root and for services.
const zefra::Detection* IntelModel::DetectionOf(const wxDataViewItem& item, const Row** row) const
{
    const std::uint64_t id = IdOf(item);
    const std::uint64_t service = id & kServiceMask;
    const std::uint64_t detection = id >> kServiceBits;
    if (service == 0 || service > m_rows.size() || detection == 0)
        return nullptr;
    const Row& owner = m_rows[service - 1];
    if (detection > owner.detections.size())
        return nullptr;
    if (row)
        *row = &owner;
    // Numbers from 1 become indexes from 0. They count the filtered rows, so the same number may
    // mean another detection after "Hide unknown" has changed.
    return &owner.detections[detection - 1];
}

// Must agree with the renderer of the column and with what GetValue stores: the first column holds
// text with an icon, the others plain text.
wxString IntelModel::GetColumnType(unsigned int column) const
{
    return column == COLUMN_SOURCE ? "wxDataViewIconText" : "string";
}

void IntelModel::GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const
{
    if (const Row* row = ServiceOf(item)) {
        // Leaving the value unset keeps the level and signature cells of a service empty.
        if (column != COLUMN_SOURCE)
            return;
        const wxString icon = StatusIcon(row->status);
        value << wxDataViewIconText(StatusText(row->service, row->status, row->error),
                                    icon.empty() ? wxBitmapBundle()
                                                 : wxArtProvider::GetBitmapBundle(icon, "wxART_OTHER_C"));
        return;
    }
    const zefra::Detection* detection = DetectionOf(item);
    if (!detection)
        return;
    switch (column) {
    // The renderer of this column takes icon text only, so the engine's name is wrapped although
    // it has no icon.
    case COLUMN_SOURCE: value << wxDataViewIconText(Wide(detection->engine)); break;
    case COLUMN_LEVEL: value = wxString(std::string(zefra::IntelligenceLevelName(detection->level))); break;
    case COLUMN_SIGNATURE: value = Wide(detection->signature); break;
    default: value = wxString(); break;
    }
}

// Returns whether `attr` applies. A service is coloured in its first column only and a detection
// in its level only; every other cell keeps the list's colours.
bool IntelModel::GetAttr(const wxDataViewItem& item, unsigned int column, wxDataViewItemAttr& attr) const
{
    const Theme& theme = m_app->GetTheme();
    if (const Row* row = ServiceOf(item)) {
        if (column != COLUMN_SOURCE)
            return false;
        // Services that were not asked or do not know the file step back, so those with something
        // to say stand out.
        const bool dim = row->status == zefra::kIntelligenceDeactivated || row->status == zefra::kIntelligenceNotFound;
        attr.SetBackgroundColour(dim ? theme.GetDimBackground() : theme.GetNormalBackgroundAlt());
        return true;
    }
    const Row* row = nullptr;
    const zefra::Detection* detection = DetectionOf(item, &row);
    // `row` may be read here because DetectionOf has set it once `detection` is not null. Levels
    // are coloured only if the service answered properly.
    if (!detection || column != COLUMN_LEVEL || row->status != zefra::kIntelligenceOk)
        return false;
    // Unknown and library keep the list's colours; the other bands grow
    // more severe.
    switch (zefra::IntelligenceBand(detection->level)) {
    case zefra::IntelligenceLevel::Clean:
        attr.SetBackgroundColour(theme.GetSuccessBackground());
        attr.SetColour(theme.GetSuccessForeground());
        break;
    case zefra::IntelligenceLevel::Low:
        attr.SetBackgroundColour(theme.GetNeutralBackground());
        attr.SetColour(theme.GetNeutralForeground());
        break;
    case zefra::IntelligenceLevel::Suspicious:
        attr.SetBackgroundColour(theme.GetWarningBackground());
        attr.SetColour(theme.GetWarningForeground());
        break;
    case zefra::IntelligenceLevel::Malicious:
        attr.SetBackgroundColour(theme.GetErrorBackground());
        attr.SetColour(theme.GetErrorForeground());
        break;
    default: break;
    }
    return true;
}

// Masking off the upper half turns a detection into its service: 0x300000002 becomes 2. Services
// lie directly under the root, for which an invalid item stands.
wxDataViewItem IntelModel::GetParent(const wxDataViewItem& item) const
{
    if (!DetectionOf(item))
        return wxDataViewItem();
    return ServiceItem(IdOf(item) & kServiceMask);
}

// A service counts as a container even without detections, so it is treated alike whatever the
// filter leaves.
bool IntelModel::IsContainer(const wxDataViewItem& item) const
{
    return !item.IsOk() || ServiceOf(item) != nullptr;
}

// Appends to `children` without clearing it and returns only the number added. SelectAll relies on
// this to gather the detections of all services in one array.
unsigned int IntelModel::GetChildren(const wxDataViewItem& parent, wxDataViewItemArray& children) const
{
    if (!parent.IsOk()) {
        for (std::size_t i = 1; i <= m_rows.size(); ++i)
            children.push_back(ServiceItem(i));
        return static_cast<unsigned int>(m_rows.size());
    }
    const Row* row = ServiceOf(parent);
    if (!row)
        return 0;
    const std::size_t service = IdOf(parent) & kServiceMask;
    for (std::size_t j = 1; j <= row->detections.size(); ++j)
        children.push_back(DetectionItem(service, j));
    return static_cast<unsigned int>(row->detections.size());
}

// ---------------------------------------------------------------------------
// IntelView

IntelView::IntelView(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_INTELLIGENCE)
    , m_analysisId(m_analysis->GetId())
{
    // Set before the columns are made, as GetTextExtent measures their widths in this font.
    SetFont(m_hub->GetFont());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);

    m_header = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_header->SetSizer(row);
    const int iconSize = m_hub->GetIconSize(16);
    m_title = new wxStaticText(m_header, wxID_ANY, "Check hash of file against online threat intelligence services");
    row->Add(m_title, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    row->AddStretchSpacer(1);
    auto* lookup = new wxButton(m_header, ID_LOOKUP, "Intelligence Lookup");
    lookup->SetBitmap(GetArtBitmap("wxART_DOWNLOAD", iconSize), wxLEFT);
    row->Add(lookup, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    row->AddStretchSpacer(1);
    m_hideUnknown = new wxCheckBox(m_header, ID_HIDE_UNKNOWN, "Hide unknown");
    // Restored before the handler is bound and before the first RebuildModel, which reads the box
    // and writes its value back.
    m_hideUnknown->SetValue(ReadBool(m_hub->GetCache(), "GUI/Intelligence/HideUnknown", false));
    row->Add(m_hideUnknown, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    auto* exportButton = new wxBitmapButton(m_header, wxID_ANY, GetArtBitmap("wxART_DUMP", iconSize));
    exportButton->SetToolTip("Export view as CSV");
    row->Add(exportButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    sizer->Add(m_header, 0, wxEXPAND);

    m_tree = new wxDataViewCtrl(this, ID_TREE, wxDefaultPosition, wxDefaultSize,
                                wxDV_MULTIPLE | wxDV_HORIZ_RULES | wxDV_VERT_RULES, wxDefaultValidator, "dataviewCtrl");
    m_tree->SetFont(m_hub->GetFont());
    KeepMenuShortcuts(m_tree);
    const int flags = wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE;
    // The starting width is also the smallest one, so a column can be widened but not squeezed
    // below it. The control owns the column, and the column its renderer.
    const auto add = [this, flags](const wxString& title, wxDataViewRenderer* renderer, unsigned column, int width,
                                   wxAlignment align) {
        auto* col = new wxDataViewColumn(title, renderer, column, width, align, flags);
        col->SetMinWidth(width);
        m_tree->AppendColumn(col);
    };
    add("Intelligence source", new wxDataViewIconTextRenderer(), IntelModel::COLUMN_SOURCE, FromDIP(600),
        wxALIGN_LEFT);
    // Measured from a sample text instead of a fixed number, so the width follows the font.
    add("Level", new wxDataViewTextRenderer(), IntelModel::COLUMN_LEVEL,
        GetTextExtent("SUSPICIOUS").x + FromDIP(10), wxALIGN_CENTER);
    add("Signature", new wxDataViewTextRenderer(), IntelModel::COLUMN_SIGNATURE,
        GetTextExtent("Trojan.Win32-Worm.Gozzy.48654").x + FromDIP(10), wxALIGN_LEFT);
    sizer->Add(m_tree, 1, wxEXPAND);

    lookup->Bind(wxEVT_BUTTON, &IntelView::OnLookup, this);
    m_hideUnknown->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { RebuildModel(); });
    exportButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Export(); });
    m_tree->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &IntelView::OnItemActivated, this);
    m_tree->Bind(wxEVT_MOTION, &IntelView::OnTreeMotion, this);
    // These two handlers do nothing on purpose: because they do not skip the event, it ends here
    // and does not travel on to the parent windows.
    m_tree->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, [](wxDataViewEvent&) {});
    m_tree->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, [](wxDataViewEvent&) {});

    // The colours are set while the tree has no model yet, a case OnThemeChanged checks for.
    wxCommandEvent madeUp(EVT_THEME_CHANGED);
    OnThemeChanged(madeUp);
    // Never null: before any lookup the view walks an empty result set.
    m_intelligence = m_analysis->GetOrCreate<zefra::Intelligence>();
    // Needs the tree, the check box and m_intelligence, so it comes after all of them. The hub is
    // bound last, when its events find a complete view.
    RebuildModel();
    BindHub(true);
}

// The hub is let go first, so no finished annotation or theme change reaches the view while its
// results are released.
IntelView::~IntelView()
{
    BindHub(false);
    m_intelligence.reset();
}

// Binding and unbinding share this one list, so a handler added here is also removed. The stored
// analysis id keeps results of other analyses out.
void IntelView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &IntelView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &IntelView::OnThemeChanged, this, wxID_ANY);
}

// Shows the full status as a tooltip, but only over services with an error message, which may be
// too long for the column. The event is skipped on so the tree still handles the mouse itself.
void IntelView::OnTreeMotion(wxMouseEvent& event)
{
    event.Skip();
    wxDataViewItem item;
    wxDataViewColumn* column = nullptr;
    // The event's position is the rows' own (below the header on some
    // platforms); the pointer's place in the control is what HitTest takes.
    m_tree->HitTest(m_tree->ScreenToClient(wxGetMousePosition()), item, column);
    const IntelModel* model = GetModel();
    const IntelModel::Row* row = model && item.IsOk() ? model->ServiceOf(item) : nullptr;
    const wxString tip =
        row && !row->error.empty() ? IntelModel::StatusText(row->service, row->status, row->error) : wxString();
    // Motion events come in a stream; the tooltip is touched only when its text changes, not at
    // every move.
    if (tip == m_treeTip)
        return;
    m_treeTip = tip;
    if (tip.empty())
        m_tree->UnsetToolTip();
    else
        m_tree->SetToolTip(tip);
}

// The cast holds because RebuildModel is the one place that gives the tree a model. Null until it
// has run for the first time.
IntelModel* IntelView::GetModel() const
{
    return static_cast<IntelModel*>(m_tree->GetModel());
}

void IntelView::SetFocus()
{
    m_tree->SetFocus();
}

// Remembers the state of the box and builds a new model from m_intelligence. Items of the old
// model lose their meaning, so nothing may keep them across this call.
void IntelView::RebuildModel()
{
    const bool hideUnknown = m_hideUnknown->GetValue();
    m_hub->GetCache()->Write("GUI/Intelligence/HideUnknown", hideUnknown);
    auto* model = new IntelModel(m_analysis, m_intelligence, m_hub, hideUnknown);
    // A new model starts with a count of 1 and the tree adds its own, making 2; the DecRef below
    // leaves the tree's alone. The tree drops its hold on the previous model here, which frees it.
    m_tree->AssociateModel(model);
    // The tree holds the model from now on.
    model->DecRef();
    // A newly attached model starts with its services closed, so they are opened again each time.
    ExpandServices();
}

void IntelView::ExpandServices()
{
    const IntelModel* model = GetModel();
    if (!model)
        return;
    // Counts from 1 to match the service numbers; 0 would be the root.
    for (std::size_t i = 1; i <= model->GetRows().size(); ++i)
        m_tree->Expand(IntelModel::ServiceItem(i));
}

void IntelView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    // Other annotations of the same analysis arrive here as well and leave the tree as it is.
    if (event.GetTag() != zefra::Intelligence::tag)
        return;
    // A fetch that finds nothing (logged by the engine) leaves an empty
    // result on show rather than none.
    std::shared_ptr<const zefra::Intelligence> intelligence = m_analysis->GetAnnotation<zefra::Intelligence>();
    // Keeps m_intelligence from ever becoming null, as ExportTo uses it without asking.
    m_intelligence = intelligence ? std::move(intelligence) : std::make_shared<zefra::Intelligence>(*m_analysis);
    RebuildModel();
}

// Also called by the constructor with an event made by hand, before a model exists.
void IntelView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    m_tree->SetBackgroundColour(theme.GetNormalBackground());
    m_tree->SetForegroundColour(theme.GetNormalForeground());
    ApplyGuiColours(m_header, theme);
    if (IntelModel* model = GetModel()) {
        // Makes the tree read all values and colours again, since GetAttr takes them from the
        // current theme. It also closes the services, hence the call that follows.
        model->Cleared();
        ExpandServices();
    }
    m_tree->SetHeaderAttr(wxItemAttr(theme.gui.foreground, theme.gui.background, m_hub->GetFont()));
    m_header->Refresh();
    m_tree->Refresh();
}

// Only asks for the lookup; the results reach the tree through OnAnnotationFinished.
void IntelView::OnLookup(wxCommandEvent&)
{
    m_panel->CheckIntelligence();
}

// The link belongs to the service, so each of its detections opens the same page. Activating the
// service's own row does nothing, because DetectionOf gives null for it.
void IntelView::OnItemActivated(wxDataViewEvent& event)
{
    const IntelModel* model = GetModel();
    const IntelModel::Row* row = nullptr;
    if (!model || !model->DetectionOf(event.GetItem(), &row) || row->link.empty())
        return;
    // The link is the service's answer: only a web address goes to the browser.
    OpenWebAddress(wxString(row->link));
}

// Writes one line per selected detection, such as "Service::Engine -> LEVEL (signature)", without
// the brackets when there is no signature. Returns true in every case, also when there was nothing
// to copy.
bool IntelView::Copy()
{
    const IntelModel* model = GetModel();
    if (!model)
        return true;
    wxDataViewItemArray selection;
    m_tree->GetSelections(selection);
    wxString text;
    std::size_t count = 0;
    for (const wxDataViewItem& item : selection) {
        const IntelModel::Row* row = nullptr;
        const zefra::Detection* detection = model->DetectionOf(item, &row);
        // Service rows can be selected too but have no line of their own; their name stands in
        // front of each detection.
        if (!detection)
            continue;
        wxVariant level;
        // Taken from the model so that the copied level reads just as it does in the tree.
        model->GetValue(level, item, IntelModel::COLUMN_LEVEL);
        const wxString signature =
            detection->signature.empty() ? wxString() : wxString::Format(" (%s)", Wide(detection->signature));
        text += wxString::Format("%s::%s -> %s%s\n", Wide(row->service), Wide(detection->engine), level.GetString(),
                                 signature);
        ++count;
    }
    // With no detection selected, the clipboard keeps what it held.
    if (text.empty())
        return true;
    CopyTextToClipboard(text);
    wxLogStatus("%zu detections copied", count);
    return true;
}

// Selects the detections and leaves the service rows out, which fits what Copy can use.
bool IntelView::SelectAll()
{
    const IntelModel* model = GetModel();
    if (!model)
        return true;
    wxDataViewItemArray detections;
    for (std::size_t i = 1; i <= model->GetRows().size(); ++i) {
        const wxDataViewItem service = IntelModel::ServiceItem(i);
        // A closed service's detections are not on show, so it is opened before they are selected.
        m_tree->Expand(service);
        // Adds to the same array on every round, so at the end it holds the detections of all
        // services.
        model->GetChildren(service, detections);
    }
    m_tree->SetSelections(detections);
    return true;
}

// An empty path means the dialog was cancelled, and nothing is written. The result is true either
// way; whether the writing worked is told only by ExportTo.
bool IntelView::Export()
{
    const wxString path =
        AskCsvPath(this, "Save threat intelligence results as",
                   ReadText(m_hub->GetCache(), "LastCwd", m_panel->GetDefaultDirectory()), "intel.csv");
    if (!path.empty())
        ExportTo(path);
    return true;
}

// The fields in CsvLine must keep the order of the column names given here. There is one line per
// detection with service and status repeated, so a service without detections does not appear in
// the file.
bool IntelView::ExportTo(const wxString& path)
{
    return WriteCsvExport(this, path, "Intelligence source,Query status,Engine/Entry,Level,Signature\n",
                          [this](CsvWriter& csv) {
        const std::shared_ptr<const zefra::IntelligenceResults> results = m_intelligence->GetResultSet();
        // With no result set there are no lines to write.
        if (!results)
            return;
        // Every detection: "Hide unknown" is the tree's, not the file's.
        for (const auto& [key, result] : results->results) {
            const std::wstring service = zefra::ConvertFromUtf8Lossy(result.service);
            const std::wstring status = zefra::ConvertFromUtf8Lossy(IntelModel::StatusCsvText(result.status));
            for (const zefra::Detection& detection : result.detections) {
                const std::string line = CsvLine({service, status, zefra::ConvertFromUtf8Lossy(detection.engine),
                                                  zefra::ConvertFromUtf8Lossy(
                                                      std::string(zefra::IntelligenceLevelName(detection.level))),
                                                  zefra::ConvertFromUtf8Lossy(detection.signature)});
                // The first line that cannot be written ends the export instead of trying the
                // rest.
                if (!csv.Write(line))
                    return;
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built at program start, which makes the view known to the factory. The flag for the main window
// is left unnamed, as this view looks the same everywhere. The front tag is the annotation that
// OnAnnotationFinished waits for, and the status text is counted from that same result.
const ViewRegistration kRegistration({
    .id = VIEW_INTELLIGENCE,
    .name = "Intelligence",
    .icon = "wxART_VIEW_INTELLIGENCE",
    .functionKey = 10,
    .helpPage = "/ui/views/intel.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        return new IntelView(workspace, parent);
    },
    .menu = {11, "&Intelligence search", "Intelligence search results"},
    .frontTag = zefra::Intelligence::tag,
    .frontStatus = [](const zefra::Annotation& result) {
        return CountHitsOf<zefra::Intelligence>(result, "intelligence hits");
    },
});

} // namespace
