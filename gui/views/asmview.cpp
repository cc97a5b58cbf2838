/*
 * Shows a scrolling listing of machine code beside an address gutter and a scroll bar, and turns
 * keys, scrolling and pointer events into moves, selections, byte edits and menus. Positions are
 * kept as analysis addresses, which the mapping converts to file offsets for printing and writing;
 * the byte column counts hex digits, two to an address. ShowOffset prints the listing, while
 * settings, sizes and finished annotations set m_renderPending and leave the print to OnIdle. A
 * selection made in the listing goes to the analysis, and OnAnnotation brings it back to
 * ShowSelection, which marks digits and lines.
 */
#include "gui/views/asmview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "gui/listing/asmprinter.h"
#include "gui/listing/dnaprinter.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/theme.h"
#include "engine/capa/capa.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/views/asmexport.h"
#include "gui/views/byteedit.h"
#include "gui/views/capaview.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/notemapper.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/artprov.h>
#include <wx/clipbrd.h>
#include <wx/confbase.h>
#include <wx/dataobj.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/scrolbar.h>
#include <wx/sizer.h>

#include <algorithm>

namespace {
// All ones stands for "no address" in mapping results and in the anchor and hover fields. It
// compares greater than every real value, so test for it before relying on an ordering.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

void Message(const wxString& text)
{
    wxMessageBox(text, "Message", wxOK);
}

// Puts `submenu` at the top of `menu` under `label`, with a separator below.
void InsertSubmenu(wxMenu& menu, std::unique_ptr<wxMenu> submenu, const wxString& label, const char* icon)
{
    // The menu item takes ownership of the submenu, hence the release. A null submenu becomes an
    // empty menu, so the entry keeps its place and its arrow.
    auto* item = new wxMenuItem(&menu, wxID_ANY, label, wxString(), wxITEM_NORMAL,
                                submenu ? submenu.release() : new wxMenu);
    item->SetBitmap(wxArtProvider::GetBitmapBundle(icon, "wxART_OTHER_C"));
    menu.Insert(0, item);
    menu.InsertSeparator(1);
}

// The results a move follows, once the analysis has them.
std::shared_ptr<zefra::Assembly> Instructions(zefra::Analysis& analysis)
{
    // Null until the analysis has the annotation, so callers test the pointer. LineDown then moves
    // by one byte.
    return analysis.HasAnnotation(zefra::Assembly::tag) ? analysis.GetAnnotation<zefra::Assembly>() : nullptr;
}

std::shared_ptr<zefra::CFG> Blocks(zefra::Analysis& analysis)
{
    return analysis.HasAnnotation(zefra::CFG::tag) ? analysis.GetAnnotation<zefra::CFG>() : nullptr;
}

} // namespace

wxBEGIN_EVENT_TABLE(AsmView, FileView)
    EVT_CHAR(AsmView::OnChar)
    EVT_SCROLL(AsmView::OnScroll)
    EVT_MOUSEWHEEL(AsmView::OnMouseWheel)
    EVT_IDLE(AsmView::OnIdle)
wxEND_EVENT_TABLE()

AsmView::AsmView(ViewHost* workspace, wxWindow* parent, bool interactive)
    : FileView(workspace, parent, VIEW_DISASSEMBLY), m_interactive(interactive)
{
    const Theme& theme = m_hub->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    const wxFont& font = m_hub->GetFont(false);
    const wxFont& bold = m_hub->GetFont(true);
    const MarkupStyle none;
    m_gutter = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, true);
    m_text = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, !interactive);
    m_scroll = new EntropyScroll(workspace, this);
    // The overview maps the code: the blocks of 'CFG' beside the bar, no
    // entropy.
    m_scroll->GetAnnotationStrip()->Show();
    m_scroll->GetEntropyStrip()->Hide();
    m_scroll->Layout();
    // The blocks may be finished before the view is opened; those that finish later arrive through
    // OnAnnotation.
    if (m_analysis)
        if (auto blocks = Blocks(*m_analysis))
            m_scroll->SetAnnotations(blocks);

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_gutter, 0, wxEXPAND | wxRIGHT, FromDIP(8));
    sizer->Add(m_text, 1, wxEXPAND);
    sizer->Add(m_scroll, 0, wxEXPAND);
    SetSizer(sizer);
    // Room for 30 characters: a cell 8 pixels wide gives 240 pixels. The lower bounds keep the
    // minimum size above zero if the font reports no size.
    const int gutterWidth = 30 * std::max(m_gutter->GetCellWidth(), 1);
    m_gutter->SetMinSize(wxSize(gutterWidth, std::max(m_gutter->GetLineHeight(), 1)));

    wxCommandEvent settings(EVT_SETTINGS_CHANGED);
    // The printer does not exist yet, so LoadSettings passes over the local labels here. That is
    // why the setting is read once more below and given to the printer's constructor.
    LoadSettings(settings);
    const bool localLabels = m_hub->GetConfig() ? m_hub->GetConfig()->ReadBool("GUI/ASM/LocalLabels", true) : true;
    m_asmPrinter = std::make_unique<AsmPrettyPrinter>(*m_text, m_analysis, m_hub, true, localLabels);
    // The call summaries of the comment column, in the comment's look.
    m_dnaPrinter = std::make_unique<DnaPrettyPrinter>(*m_text, m_analysis, m_hub, false, bml::NoValue);
    // Styles are loaded after both printers are made, because LoadStyles also gives the summary
    // printer its look. It fills m_markups too, which the first print needs.
    wxCommandEvent styles(EVT_THEME_CHANGED);
    LoadStyles(styles);

    // The children cover the view, so the wheel is bound on each of them as well as in the event
    // table.
    for (wxWindow* window : {static_cast<wxWindow*>(m_gutter), static_cast<wxWindow*>(m_text),
                             static_cast<wxWindow*>(m_scroll)})
        window->Bind(wxEVT_MOUSEWHEEL, &AsmView::OnMouseWheel, this);
    // Both editors share the same handlers. A handler that concerns one of them compares the
    // event's object with m_text or m_gutter first.
    for (BinaryMarkupEditor* editor : {m_gutter, m_text}) {
        editor->Bind(EVT_BML_RESIZE, &AsmView::OnResize, this);
        editor->Bind(EVT_BML_ELEMENT_DWELL, &AsmView::OnElementDwell, this);
        editor->Bind(EVT_BML_ELEMENT_HOVER, &AsmView::OnElementHover, this);
        editor->Bind(EVT_BML_ELEMENT_LEAVE, &AsmView::OnElementLeave, this);
        editor->Bind(EVT_BML_GROUP_ENTER, &AsmView::OnGroupEnter, this);
        editor->Bind(EVT_BML_ELEMENT_EDIT, &AsmView::OnElementEdit, this);
        editor->Bind(EVT_BML_SELECTION, &AsmView::OnSelection, this);
        editor->Bind(EVT_BML_LINK, &AsmView::OnLink, this);
        editor->Bind(EVT_BML_GROUP_CLICK, &AsmView::OnGroupClick, this);
        editor->Bind(EVT_BML_CONTEXT_MENU, &AsmView::OnContextMenu, this);
    }
    Bind(wxEVT_SIZE, &AsmView::OnSize, this);
    m_hub->Bind(EVT_THEME_CHANGED, &AsmView::LoadStyles, this);
    m_hub->Bind(EVT_SETTINGS_CHANGED, &AsmView::LoadSettings, this);
    // Bound under the analysis's id, so the view hears of its own analysis and not of others open
    // at the same time. The destructor must unbind with the same id.
    if (m_analysis)
        m_hub->Bind(EVT_ANNOTATION_FINISHED, &AsmView::OnAnnotation, this, m_analysis->GetId());
    UpdateLastPosition();
}

AsmView::~AsmView()
{
    // The hub can outlive the view and would go on calling a destroyed object. Every Bind made on
    // the hub in the constructor needs its matching Unbind here, with the same event, handler and
    // id.
    m_hub->Unbind(EVT_THEME_CHANGED, &AsmView::LoadStyles, this);
    m_hub->Unbind(EVT_SETTINGS_CHANGED, &AsmView::LoadSettings, this);
    if (m_analysis)
        m_hub->Unbind(EVT_ANNOTATION_FINISHED, &AsmView::OnAnnotation, this, m_analysis->GetId());
    // The printers were built on m_text. Child windows are destroyed by the base window's
    // destructor, which runs after this body, so the editor still exists while the printers go.
    m_dnaPrinter.reset();
    m_asmPrinter.reset();
}

// Called directly by the constructor and afterwards by the hub. Either store may be null, and the
// fields it would fill then keep their values.
void AsmView::LoadSettings(wxCommandEvent& event)
{
    // Skipping lets the other handlers bound to the same hub event run too.
    event.Skip();
    wxConfigBase* config = m_hub->GetConfigStore();
    wxConfigBase* cache = m_hub->GetCacheStore();
    if (cache) {
        m_hexNumbers = cache->ReadBool("GUI/ShowHexadecimalNumbers", true);
        m_rebased = cache->ReadBool("GUI/ShowRebased", false);
        m_physical = cache->ReadBool("GUI/ShowPhysicalAddress", false);
    }
    if (config) {
        m_stackDetails = int(config->ReadLong("GUI/ASM/StackDetails", 1));
        m_quickJumpsEnabled = config->ReadBool("GUI/ASM/QuickJumps", true);
        m_charset = int(config->ReadLong("GUI/Charset", 1));
        m_fastScroll = config->ReadBool("GUI/FastScroll", false);
        if (m_asmPrinter)
            m_asmPrinter->SetLocalLabels(config->ReadBool("GUI/ASM/LocalLabels", true));
    }
    // Only a request is made here, and OnIdle does the printing, so several changes in a row cost
    // one print. A hidden view, or one with a navigation pending, makes no request.
    if (event.GetEventType() == EVT_SETTINGS_CHANGED && IsShown() && !m_navigationPending)
        m_renderPending = true;
}

// Gives both editors the theme's looks and registers the listing's markups again. It runs at
// construction and on each theme change.
void AsmView::LoadStyles(wxCommandEvent& event)
{
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    const ThemeLooks looks = MakeThemeLooks(theme);
    for (BinaryMarkupEditor* editor : {m_gutter, m_text}) {
        editor->SetDefaultStyle(looks.normal);
        editor->SetGroupLabelStyle(looks.label);
        editor->SetSelectionStyles(looks.selection, looks.excluded);
        UseThemeTextColour(*editor, theme);
    }
    // Markup ids belong to one editor. The ids kept are those of m_text; a gutter id has to be
    // looked up by name, as OnLink does.
    m_markups = RegisterListingMarkups(*m_text, theme);
    RegisterListingMarkups(*m_gutter, theme);
    // This has to follow the registration above, since the look is read from the comment markup
    // just registered in m_text.
    if (m_dnaPrinter)
        m_dnaPrinter->SetAllStyles(m_text->GetMarkup(m_markups[LM_COMMENT]).normal);
    m_scroll->SetBackgroundColour(theme.GetNormalBackground());
    SetBackgroundColour(theme.GetNormalBackground());
    // The markups keep their ids: the shown listing only needs painting.
    Refresh();
}

void AsmView::OnAnnotation(AnnotationEvent& event)
{
    event.Skip();
    // The printer is told of every finished annotation, before the early return and the visibility
    // test below, so a hidden view's printer hears of them too.
    if (m_asmPrinter)
        m_asmPrinter->Refresh(event.GetTag());
    const std::uint32_t tag = event.GetTag();
    // A new mapping can give the file's last bytes other addresses, so the limit for the top line
    // is worked out again.
    if (tag == zefra::MappingAnnotation::tag || tag == zefra::Assembly::tag)
        UpdateLastPosition();
    if (tag == zefra::CFG::tag)
        m_scroll->SetAnnotations(m_analysis->GetOrCreate<zefra::CFG>());
    if (tag == zefra::Selected::tag) {
        // A new selection only changes marks, unless the addresses shown are
        // relative to it.
        ShowSelection();
        if (!m_rebased)
            return;
    }
    if (IsShown() && !m_navigationPending)
        m_renderPending = true;
}

// Sets the last address the listing may start at, ten bytes before the end of the file: 4096 bytes
// give offset 4086, and a file of 10 bytes or fewer gives 0. An offset without an address leaves
// the limit at 0. ShowOffset clamps to this limit, and the End key goes to it.
void AsmView::UpdateLastPosition()
{
    const std::uint64_t size = m_analysis && m_analysis->GetFile() ? m_analysis->GetFile()->GetSize() : 0;
    // A 0-byte file must not wrap the last start to all ones.
    const std::uint64_t lastOffset = size > 10 ? size - 10 : 0;
    const std::uint64_t a = AddressOf(lastOffset);
    m_lastPosition = a == kNone ? 0 : a;
    if (m_scroll) {
        // The bar is scaled in file offsets, so it takes the file's size and not the last address.
        m_scroll->SetRange(size);
        UpdateThumbSize();
    }
}

// Turns a file offset into an analysis address. The result is kNone without an analysis or where
// the mapping has no address, and callers must test for that before using it.
std::uint64_t AsmView::AddressOf(std::uint64_t offset) const
{
    if (!m_analysis)
        return kNone;
    return m_analysis->GetMapping()->Off2Ea(offset);
}

// Turns an address into a file offset, moving forward to the next address that has one when this
// one has none. The fallback 0 cannot be told from the real offset 0, so code that must refuse
// unmapped addresses, such as Paste, asks the mapping directly.
std::uint64_t AsmView::OffsetOf(std::uint64_t address) const
{
    if (!m_analysis)
        return 0;
    auto mapping = m_analysis->GetMapping();
    std::uint64_t o = mapping->Ea2Off(address);
    if (o == kNone)
        o = mapping->Ea2OffNext(address);
    return o == kNone ? 0 : o;
}

// The two fields have different units: m_currentOffset already is an address despite its name,
// while m_displayedEnd is a file offset and is converted. When the end has no address, the pair is
// empty at the top line.
std::pair<std::uint64_t, std::uint64_t> AsmView::GetDisplayedRange() const
{
    const std::uint64_t end = AddressOf(m_displayedEnd);
    return {m_currentOffset, end == kNone ? m_currentOffset : end};
}

std::vector<HighlightOption> AsmView::GetHighlightOptions(bool) const
{
    const Theme& theme = m_hub->GetTheme();
    // The order counts: ShowOffset switches the printer's highlight i by the state of option i.
    // Inserting or moving a name would connect a user's choice to another highlight.
    static const char* const names[] = {"JumpsAndCalls", "Xor", "Arithmetic", "Boolean", "Stack", "Fpu", "Mmx"};
    std::vector<HighlightOption> options;
    for (unsigned i = 0; i < 7; ++i)
        options.push_back(HighlightOption(
            names[i], L"",
            MarkupStyle(theme.GetNormalBackground(), theme.GetPaletteContrast(i, theme.GetNormalBackground()),
                        wxNullColour),
            false));
    // Offered and stored; the listing shows data items the same either way.
    options.push_back(HighlightOption("Display data as \"db\"", L"D",
                                      MarkupStyle(theme.GetDimForeground(), theme.GetNormalBackground(), wxNullColour),
                                      false));
    return options;
}

// ShowOffset and PageUp share these options, so that the lines PageUp measures agree with the
// lines later printed.
ListingOptions AsmView::RenderOptions() const
{
    ListingOptions options;
    options.charset = m_charset;
    // One line more than fits whole, which fills the cut-off strip at the bottom: 40 full lines
    // ask for 41.
    options.maxLines = std::uint32_t(m_lines) + 1;
    options.commentColumn = 80;
    options.rebased = m_rebased;
    options.jumpArrows = true;
    options.hexNumbers = m_hexNumbers;
    options.physical = m_physical;
    options.showBytes = true;
    options.headers = true;
    options.stackDetails = m_stackDetails;
    return options;
}

// Prints the listing from `address` and returns the address that really became the top, which the
// caller stores. When nothing can be shown there, the old listing stays and the present top is
// returned.
std::uint64_t AsmView::ShowOffset(std::uint64_t address)
{
    if (!m_analysis)
        return m_currentOffset;
    // The listing starts at the address asked for, inside an instruction
    // too: the moves choose where lines start.
    address = std::min(address, m_lastPosition);
    // Converting to an offset and back moves an address in a gap to the next one backed by the
    // file. That step forward can pass the limit applied above, so the result is checked against
    // it again.
    const std::uint64_t o = OffsetOf(address);
    const std::uint64_t s = AddressOf(o);
    if (s == kNone || s > m_lastPosition)
        return m_currentOffset;
    for (unsigned i = 0; i < AsmPrettyPrinter::HL_COUNT; ++i)
        m_asmPrinter->SetHighlight(i, IsHighlightEnabled(i));
    // Both lists describe the listing about to be cleared. Entries left over would send the number
    // keys to old targets and make ShowSelection mark groups that are gone.
    m_quickJumps.clear();
    m_lineGroups.clear();
    m_text->Clear(true);
    m_gutter->Clear(true);
    // The size is in character cells and is set before printing. The inner bounds prevent a
    // division by zero when the font has no width.
    m_text->SetVisibleSize(std::max(1, m_text->GetClientSize().x / std::max(1, m_text->GetCellWidth())),
                           m_lines);
    const std::uint64_t size = m_analysis->GetFile() ? m_analysis->GetFile()->GetSize() : 0;
    ListingOutputs outputs;
    outputs.gutter = m_gutter;
    outputs.dnaPrinter = m_dnaPrinter.get();
    // With quick jumps off the list stays empty, and OnChar passes the number keys on.
    outputs.quickJumps = m_quickJumpsEnabled ? &m_quickJumps : nullptr;
    outputs.lineGroups = &m_lineGroups;
    // The result is the file offset at which printing stopped. PageDown continues from it, and
    // GetDisplayedRange takes it as the end.
    m_displayedEnd =
        PrintDisassembly(o, size, *m_analysis, *m_text, *m_asmPrinter, m_markups, RenderOptions(), outputs);
    m_text->Commit();
    // The bar works in file offsets, so it gets `o` and not the address `s`.
    m_scroll->SetThumbPosition(o);
    m_text->Refresh();
    m_gutter->Commit();
    m_gutter->Refresh();
    // This print also satisfies a request still waiting for OnIdle.
    m_renderPending = false;
    return s;
}

void AsmView::SetFocus()
{
    m_text->SetFocus();
}

// Copies the analysis's last selection through the host. It returns true in every case, an empty
// selection included.
bool AsmView::Copy()
{
    if (!m_analysis)
        return true;
    const zefra::SelectedRange range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    if (range.IsEmpty())
        return true;
    // Set when digits were selected in the byte column, cleared when whole lines were clicked or
    // dragged over.
    if (m_copyAsHex) {
        // Digits left out of the selection show as "?".
        std::vector<std::uint8_t> mask;
        // The mask takes one byte for each selected byte, so it is built only up to the copy
        // limit. Beyond that the host gets the range without a mask.
        if (range.HasMask() && range.GetSize() <= ViewHost::kCopyLimit) {
            mask.reserve(range.GetSize());
            for (std::uint64_t a = range.GetStart(); a < range.GetEnd(); ++a)
                mask.push_back(std::uint8_t(range.GetMask(a)));
        }
        m_panel->Copy(range.GetStart(), range.GetSize(), 1, mask.empty() ? nullptr : &mask);
    } else {
        m_panel->Copy(range.GetStart(), range.GetSize(), 5);
    }
    return true;
}

bool AsmView::Paste()
{
    wxLogStatus("");
    if (!m_text->IsEditing() || !m_text->HasSelection()) {
        wxLogStatus("Not in edit mode !");
        return false;
    }
    // The editor's positions count hex digits: digits 8192 and 8193 both belong to address 4096. A
    // paste thus starts at a whole byte, even when the low digit is selected.
    const std::uint64_t address = std::uint64_t(m_text->GetSelection().First()) / 2;
    const std::uint64_t offset = m_analysis ? m_analysis->GetMapping()->Ea2Off(address) : kNone;
    if (offset == kNone) {
        wxLogStatus("Cannot modify non physical space !");
        return false;
    }
    std::vector<std::uint8_t> bytes;
    wxString invalid;
    {
        // The inner block closes the clipboard again before the file is written.
        wxClipboardLocker clipboard;
        if (!clipboard)
            return false;
        wxString text;
        // Text is parsed as hex only if the clipboard gave no bytes. After a failed parse the
        // bytes are cleared, so that digits read before the invalid part are not pasted by the
        // code below.
        if (!ReadClipboardBytes(bytes, text) && !text.empty() && !ParseHexText(text, bytes, invalid)) {
            bytes.clear();
            Message(wxString::Format("Invalid hexa string: %s", invalid));
        }
    }
    if (bytes.empty()) {
        wxLogStatus("nothing to paste");
        return false;
    }
    // Taken now because `bytes` is moved into the write, while the messages still need the number.
    const std::size_t count = bytes.size();
    const std::uint64_t size = m_analysis->GetFile() ? m_analysis->GetFile()->GetSize() : 0;
    // A paste overwrites, it never makes the file longer.
    if (offset >= size || count > size - offset) {
        Message(wxString::Format("could not paste %zu bytes at #%llx: the file ends at #%llx", count,
                                 (unsigned long long)offset, (unsigned long long)size));
        return false;
    }
    const ViewHost::EditResult result =
        WriteFileBytes(*m_panel, offset, std::move(bytes), 0,
                       wxString::Format("could not paste %zu bytes at #%llx", count, (unsigned long long)offset));
    if (result == ViewHost::EditResult::Refused)
        return false;
    wxLogStatus("pasted %zu bytes at #%llx", count, (unsigned long long)offset);
    return true;
}

bool AsmView::Export()
{
    return ExportDisassembly(this, *m_gutter, *m_text, m_hub, m_panel->GetDefaultDirectory());
}

// A negative count moves up: for -3 the first loop does not run and the second runs three times.
// Lines are taken singly because instructions differ in length.
void AsmView::MoveLines(int lines)
{
    for (int i = 0; i < lines; ++i)
        LineDown();
    for (int i = 0; i < -lines; ++i)
        LineUp();
}

// Moves the top to the next instruction, to the next block or by one byte, whichever the known
// results allow.
void AsmView::LineDown()
{
    if (!m_analysis)
        return;
    const auto instructions = Instructions(*m_analysis);
    const auto blocks = Blocks(*m_analysis);
    const std::uint64_t current = m_currentOffset;
    // The end of the instruction shown first, or the next byte.
    std::uint64_t next = current + 1;
    // With a 5-byte instruction at 0x1000 the next top is 0x1005, also when the listing starts
    // inside it at 0x1002. The size test stops an empty item from holding the view in place.
    if (instructions) {
        auto it = instructions->find(current);
        if (!it.AtEnd() && it.GetAddress() <= current && it.Get()->GetSize() > 0)
            next = it.GetAddress() + it.Get()->GetSize();
    }
    // An instruction that overlaps the start of the next block stops there.
    if (blocks) {
        // The search starts one past the current address, so a block starting at the top line
        // itself is not found. With the top at 0x1000 and a next line at 0x1005, a block at 0x1003
        // makes the view stop at 0x1003.
        const auto& starts = blocks->GetElements();
        const auto block = starts.lower_bound(current + 1);
        if (block != starts.end() && block->first < next)
            next = block->first;
    }
    GoTo(next);
}

void AsmView::LineUp()
{
    if (!m_analysis || m_currentOffset == 0)
        return;
    // The step back is taken in file offsets, so it crosses gaps between regions. If offset 0x400
    // is at 0x2000 and 0x3FF at 0x11FF, the byte above 0x2000 is the one at 0x11FF.
    const std::uint64_t o = m_analysis->GetMapping()->Ea2Off(m_currentOffset);
    if (o == kNone || o == 0)
        return;
    const std::uint64_t previous = AddressOf(o - 1);
    if (previous == kNone)
        return;
    const auto instructions = Instructions(*m_analysis);
    const auto blocks = Blocks(*m_analysis);
    // The instruction holding the byte above: in its block when the blocks
    // are known (a broken block has none: the byte itself).
    std::uint64_t start = kNone;
    if (blocks) {
        start = blocks->GetInstructionStart(previous);
    } else if (instructions) {
        auto it = instructions->find(previous);
        if (!it.AtEnd() && it.GetAddress() <= previous)
            start = it.GetAddress();
    }
    GoTo(start == kNone ? previous : start);
}

// The next page starts where the last print stopped. The comparison with the current top makes
// sure the page moves forward.
void AsmView::PageDown()
{
    const std::uint64_t last = AddressOf(m_displayedEnd);
    if (last != kNone && last > m_currentOffset)
        GoTo(std::min(last, m_lastPosition));
}

void AsmView::PageUp()
{
    if (!m_analysis || m_currentOffset == 0)
        return;
    auto mapping = m_analysis->GetMapping();
    auto assembly = m_analysis->GetOrCreate<zefra::Assembly>();
    // The same layout as on screen, but measured and not drawn. The raised line limit keeps a long
    // item from being counted short.
    ListingOptions options = RenderOptions();
    options.jumpArrows = false;
    options.showBytes = false;
    options.measureOnly = true;
    options.maxLines = 100000;
    // Steps back one item at a time, measuring only the lines of the item
    // stepped over; the new top is the earliest start from which one screen
    // (the shown lines plus the one below) still reaches the current top.
    std::uint64_t b = m_currentOffset;
    std::uint64_t total = 0, steps = 0;
    while (true) {
        const std::uint64_t o = mapping->Ea2Off(b);
        if (o == kNone)
            return;
        // The start of the file is reached, so `b` is the final top.
        if (o == 0)
            break;
        std::uint64_t d = AddressOf(o - 1);
        if (d == kNone)
            d = b - 1;
        // The start of the item there, or of the nearest one before it (a
        // gap without items is passed in one step).
        if (assembly) {
            auto it = assembly->find_or_previous(d);
            if (!it.AtEnd() && it.GetAddress() <= d)
                d = it.GetAddress();
        }
        // Every item takes a line at least, so a screen of steps back is as
        // far as a screen can reach.
        if (d >= b || ++steps > 4 * (std::uint64_t(m_lines) + 2))
            break;
        std::uint64_t lines = 0;
        ListingOutputs outputs;
        outputs.lines = &lines;
        // Prints from `d` up to the offset of `b`, which covers just the item being stepped over.
        // The line counter is the one output asked for.
        PrintDisassembly(OffsetOf(d), o, *m_analysis, *m_text, *m_asmPrinter, m_markups, options, outputs);
        // With 40 lines on screen and 38 counted, an item of 3 lines would make 41, so the page
        // starts below it.
        if (total + lines > std::uint64_t(m_lines))
            break;
        total += lines;
        b = d;
        if (d == 0)
            break;
    }
    GoTo(b);
}

void AsmView::OnChar(wxKeyEvent& event)
{
    // OnIdle sets the count back to 0. The test comes before the increment, so the fourth key
    // since the last idle moment is the first to ask for another print.
    if (m_fastScroll) {
        // A burst of keys between two idle moments renders the final place
        // once more when the view is idle again.
        if (m_keyCount > 2)
            m_renderPending = true;
        ++m_keyCount;
    }
    const int key = event.GetKeyCode();
    const int modifiers = event.GetModifiers();
    // A key this view does not take goes on to the base view's keys.
    auto passOn = [&] { OnKeyboard(event); };

    // Key '1' takes entry 0 of the jumps collected by the last print. A modifier, or a number
    // beyond the list, leaves the key to the base view.
    if (key >= '1' && key <= '9') {
        const std::size_t i = std::size_t(key - '1');
        if (modifiers == wxMOD_NONE && i < m_quickJumps.size())
            m_panel->ViewAs(m_quickJumps[i], VIEW_DISASSEMBLY, true, false);
        else
            passOn();
        return;
    }
    // The clicked line, while it is on screen.
    auto anchorShown = [&] {
        const auto [shownStart, shownEnd] = GetDisplayedRange();
        return m_anchorStart != kNone && m_anchorStart < m_anchorEnd && m_anchorStart >= shownStart &&
               m_anchorStart <= shownEnd;
    };
    if (key == 'N' || key == 'n') {
        // What the pointer is on, else the clicked line.
        if (m_hoveredAddress != kNone)
            m_panel->InteractiveSetLabel(m_hoveredAddress);
        else if (anchorShown())
            m_panel->InteractiveSetLabel(m_anchorStart);
        else
            passOn();
        return;
    }
    if (key == ';') {
        if (anchorShown())
            m_panel->InteractiveSetComment(m_anchorStart);
        else
            passOn();
        return;
    }
    // The history keys are tried before the arrows and paging keys below get their turn.
    if (m_interactive && HandleHistoryKey(event))
        return;
    // Without Alt these keys move the edited digit, or outside editing the top of the listing by a
    // single address. The listing can thereby start in the middle of an instruction.
    if (key == WXK_LEFT || key == WXK_RIGHT) {
        if (modifiers & wxMOD_ALT) {
            passOn();
            return;
        }
        const int step = key == WXK_LEFT ? -1 : 1;
        if (m_text->IsEditing())
            MoveEditedDigit(step);
        else if (step < 0 && m_currentOffset > 0)
            GoTo(m_currentOffset - 1);
        else if (step > 0)
            GoTo(m_currentOffset + 1);
        return;
    }
    // Shift makes no difference to these keys. With Ctrl or Alt they skip the switch and reach the
    // base view, if the view is interactive.
    if (modifiers == wxMOD_NONE || modifiers == wxMOD_SHIFT) {
        switch (key) {
        case WXK_UP:
            LineUp();
            return;
        case WXK_DOWN:
            LineDown();
            return;
        case WXK_PAGEUP:
            PageUp();
            return;
        case WXK_PAGEDOWN:
            PageDown();
            return;
        case WXK_HOME:
            GoTo(0);
            return;
        case WXK_END:
            GoTo(m_lastPosition);
            return;
        default:
            break;
        }
    }
    // A view outside the main window (a transform result, a data popup)
    // takes no command keys.
    if (m_interactive)
        passOn();
}

// Shifts the selected digit by one place and keeps it within the bytes on screen.
void AsmView::MoveEditedDigit(int step)
{
    if (!m_text->HasSelection())
        return;
    const std::int64_t s = m_text->GetSelection().First();
    const std::int64_t e = m_text->GetSelection().End();
    const std::uint64_t byte = std::uint64_t(s) / 2;
    if (step < 0) {
        // With the top at 0x1000, digit 0x2001 may move left to 0x2000, the high digit of the
        // first byte. From 0x2000 a further step would leave the screen and is refused.
        if (!(byte > m_currentOffset || (byte == m_currentOffset && s % 2 == 1)))
            return;
    } else {
        // m_displayedEnd is an offset one past the printed bytes, so the last byte lies one before
        // it. The test for 0 prevents a wrap when nothing has been printed.
        const std::uint64_t last = m_displayedEnd > 0 ? AddressOf(m_displayedEnd - 1) : kNone;
        if (last == kNone || byte >= last)
            return;
    }
    m_text->SetSelection(IntervalMap(s + step, e + step));
}

void AsmView::OnScroll(wxScrollEvent& event)
{
    // The bar's position is a file offset over the scale: where the thumb
    // already stands nothing moves.
    const std::uint64_t position = std::uint64_t(std::max(event.GetPosition(), 0)) * m_scroll->GetScale();
    if (m_analysis && position == m_analysis->GetMapping()->Ea2Off(m_currentOffset))
        return;
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_SCROLL_TOP) {
        GoTo(0);
    } else if (type == wxEVT_SCROLL_BOTTOM) {
        GoTo(m_lastPosition);
    } else if (type == wxEVT_SCROLL_LINEUP) {
        LineUp();
    } else if (type == wxEVT_SCROLL_LINEDOWN) {
        LineDown();
    } else if (type == wxEVT_SCROLL_PAGEUP) {
        PageUp();
    } else if (type == wxEVT_SCROLL_PAGEDOWN) {
        PageDown();
    } else if (type == wxEVT_SCROLL_THUMBTRACK) {
        // A position without an address, or one past the limit, goes to the last allowed top.
        std::uint64_t a = AddressOf(position);
        if (a == kNone || a > m_lastPosition)
            a = m_lastPosition;
        // A fast drag gets one more print once the view is idle, at the place where it ended.
        if (m_fastScroll)
            m_renderPending = true;
        const auto blocks = Blocks(*m_analysis);
        // Inside a valid block the thumb lands on the instruction's start;
        // inside a broken one, on the byte dragged to.
        if (blocks)
            if (const zefra::BasicBlock* block = blocks->FindContaining(a); block && zefra::BasicBlock::IsValid(*block))
                if (const std::uint64_t start = blocks->GetInstructionStart(a); start != kNone)
                    a = start;
        GoTo(a);
    }
    // A release or a change after a drag: the drag has moved already.
}

void AsmView::OnMouseWheel(wxMouseEvent& event)
{
    if (event.GetWheelRotation() == 0 || event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL)
        return;
    // Every wheel event moves the system's lines per action, whatever its
    // turn.
    const int lines = std::max(1, event.GetLinesPerAction());
    // A negative rotation, the wheel turned towards the user, moves down the listing. With three
    // lines per action it calls MoveLines(3), and the other direction calls MoveLines(-3).
    MoveLines(event.GetWheelRotation() < 0 ? lines : -lines);
}

// Counts the lines that fit whole: 605 pixels at 15 per line make 40. The cut-off line is added by
// RenderOptions. An unchanged count returns early and spares the bar a repaint.
void AsmView::UpdateLineCount()
{
    const int height = m_text->GetClientSize().y;
    const int lines = std::max(1, height / std::max(1, m_text->GetLineHeight()));
    if (lines == m_lines)
        return;
    m_lines = lines;
    UpdateThumbSize();
}

void AsmView::UpdateThumbSize()
{
    // A screen counts as two bytes a line.
    if (m_scroll) {
        // A thumb for 40 lines covers 80 bytes of the file.
        m_scroll->SetThumbSize(2 * std::uint64_t(m_lines));
        m_scroll->Refresh();
    }
}

void AsmView::OnResize(BmlEvent& event)
{
    event.Skip();
    UpdateLineCount();
    // Set even while the view is hidden. OnIdle keeps the request until the view is shown, so the
    // first print after that uses the new size.
    m_renderPending = true;
}

void AsmView::OnSize(wxSizeEvent& event)
{
    event.Skip();
    UpdateLineCount();
    if (IsShown() && !m_navigationPending)
        m_renderPending = true;
}

// Does the work that the event handlers put off: one print for any number of requests, and one
// preview for a whole drag.
void AsmView::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    if (m_renderPending && IsShown() && !m_navigationPending) {
        // Cleared before the call because ShowOffset leaves the flag alone when it returns early.
        // The print would otherwise be tried again at each idle event.
        m_renderPending = false;
        // The result is stored since ShowOffset may have moved the address to the limit or past a
        // gap.
        m_currentOffset = ShowOffset(m_currentOffset);
    }
    m_keyCount = 0;
    if (m_rangePreviewPending) {
        // A drag over many lines previews its range once, when it stops.
        m_rangePreviewPending = false;
        const zefra::SelectedRange range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
        PreviewPane* preview = m_panel->GetPreviewPane();
        // OnSelection has already previewed a single byte, so only longer ranges are shown here.
        if (preview && range.GetSize() > 1)
            preview->PreviewRange(m_analysis, range.GetStart(), range.GetSize());
    }
}

// ---------------------------------------------------------------------------
// Selection

bool AsmView::StartEditing()
{
    // The column starts at its selected digit: the engine's selection,
    // shown anew once an edit elsewhere has ended.
    if (m_text->IsEditing())
        m_text->ToggleEditing();
    ShowSelection();
    m_text->ToggleEditing();
    // Reports the state the editor is really in and does not assume that the toggle took effect.
    return m_text->IsEditing();
}

// Draws the analysis's selection into the listing, the reverse of OnSelection. Byte ranges and
// masks become digit positions, and the lines the range touches get the selected look.
void AsmView::ShowSelection()
{
    if (!m_analysis)
        return;
    const zefra::SelectedRange range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    IntervalMap digits;
    if (!range.IsEmpty()) {
        // An address doubled is its high digit, and one more is its low digit. Bytes 0x10 to 0x12,
        // end excluded, are digits 0x20 to 0x24. A first byte with only its low digit selected
        // moves the start to 0x21, and a last byte with only its high digit moves the end to 0x23.
        std::int64_t first = std::int64_t(2 * range.GetStart());
        std::int64_t last = std::int64_t(2 * range.GetEnd());
        if (range.GetMask(range.GetStart()) == zefra::MASK_LOW)
            ++first;
        if (range.GetMask(range.GetEnd() - 1) == zefra::MASK_HIGH)
            --last;
        const std::int64_t shownFirst = std::int64_t(2 * m_currentOffset);
        // The last line group marks the end of what is on screen. Before anything is printed the
        // span is empty, and no half byte is marked.
        const std::int64_t shownEnd =
            std::int64_t(2 * (m_lineGroups.empty() ? m_currentOffset : m_lineGroups.back().end));
        if (first < last) {
            digits = IntervalMap(first, last);
            for (const zefra::SelectedRange::Interval& part : range.GetRanges()) {
                if (part.mask == zefra::MASK_BYTE)
                    continue;
                // Each part is cut to the trimmed ends, so that it changes nothing outside the
                // selection.
                const std::int64_t b = std::max(std::int64_t(2 * part.begin), first);
                const std::int64_t e = std::min(std::int64_t(2 * part.end), last);
                if (part.mask == zefra::MASK_EXCLUDED) {
                    if (b < e)
                        digits.Set(b, e, false);
                    continue;
                }
                // A half of each byte stays (the low digits are the odd
                // ones); only the digits on screen are marked one by one.
                const std::int64_t out = part.mask == zefra::MASK_LOW ? 0 : 1;
                const std::int64_t from = std::max(b, shownFirst), to = std::min(e, shownEnd);
                // Starts at the first digit with the parity to be removed and goes on in steps of
                // two. From 0x21, with the even digits to go, it clears 0x22, 0x24 and so on.
                for (std::int64_t n = from + ((from % 2 == out) ? 0 : 1); n < to; n += 2)
                    digits.Set(n, n + 1, false);
            }
        }
    }
    m_text->SetSelection(digits);
    const std::uint64_t b = range.GetStart(), e = range.IsEmpty() ? range.GetStart() : range.GetEnd();
    for (const ListingLineGroup& line : m_lineGroups) {
        // Both ranges exclude their ends, so a line that ends exactly where the selection starts
        // is not marked.
        const bool selected = b < line.end && line.start < e;
        m_text->SetGroupMarkup(line.group, m_markups[selected ? LM_SELECTED_LINE : LM_UNSELECTED_LINE]);
    }
    // Rebased addresses are counted from the selection, so new marks are not enough and the text
    // itself has to be printed again.
    if (m_rebased && IsShown() && !m_navigationPending)
        GoTo(m_currentOffset);
}

// Finds the disassembled item that covers `address` and gives its bounds, end excluded. The bounds
// may be written even when the answer is false, so use them only after true.
bool AsmView::ItemAt(std::uint64_t address, std::uint64_t& start, std::uint64_t& end) const
{
    if (!m_analysis || address == kNone)
        return false;
    auto assembly = m_analysis->GetOrCreate<zefra::Assembly>();
    if (!assembly)
        return false;
    auto it = assembly->find(address);
    if (it.AtEnd())
        return false;
    // The size comes from the note type that has an extent. Another kind of item, or one of size
    // 0, cannot stand for a line.
    const auto* item = dynamic_cast<const zefra::LocalizedNote*>(it.Get());
    if (!item || item->GetSize() == 0)
        return false;
    start = it.GetAddress();
    end = start + item->GetSize();
    return start <= address && address < end;
}

// Spans from the clicked item to the one under the pointer, both included. With an anchor of
// 0x1010 to 0x1013, a cursor item of 0x1000 to 0x1005 gives 0x1000 to 0x1013, and one of 0x1020 to
// 0x1022 gives 0x1010 to 0x1022.
std::pair<std::uint64_t, std::uint64_t> AsmView::LineSelection() const
{
    if (m_cursorStart < m_anchorStart)
        return {m_cursorStart, m_anchorEnd};
    return {m_anchorStart, m_cursorEnd};
}

// A plain click sets anchor and cursor to the same item; with Shift the anchor stays and only the
// cursor moves. Group values are the addresses of lines, and a negative one means no line.
void AsmView::OnGroupClick(BmlEvent& event)
{
    if (!m_interactive || event.GetEventObject() != m_text || event.GetGroupValue() < 0)
        return;
    std::uint64_t start = 0, end = 0;
    if (!ItemAt(std::uint64_t(event.GetGroupValue()), start, end))
        return;
    if (m_anchorStart != kNone && event.IsShiftDown()) {
        // The anchor stays; the range is previewed when the view is idle.
        m_rangePreviewPending = true;
    } else {
        m_anchorStart = start;
        m_anchorEnd = end;
        if (PreviewPane* preview = m_panel->GetPreviewPane())
            preview->PreviewAddress(m_analysis, zefra::Assembly::tag, start);
    }
    m_cursorStart = start;
    m_cursorEnd = end;
    const auto [b, e] = LineSelection();
    // The line marks are not touched here. They change when the new selection comes back through
    // OnAnnotation.
    m_analysis->Select(zefra::SelectedRange(b, e));
    m_copyAsHex = false;
}

// Extends the selection while the left button is dragged over lines. It needs the anchor that
// OnGroupClick set.
void AsmView::OnGroupEnter(BmlEvent& event)
{
    if (!m_interactive || event.GetEventObject() != m_text || !event.IsLeftDown() || m_anchorStart == kNone ||
        event.GetGroupValue() < 0)
        return;
    std::uint64_t start = 0, end = 0;
    if (!ItemAt(std::uint64_t(event.GetGroupValue()), start, end))
        return;
    m_cursorStart = start;
    m_cursorEnd = end;
    const auto [b, e] = LineSelection();
    std::uint64_t firstStart = 0, firstEnd = 0;
    // A range preview is asked for only if the first item ends before the range does, that is,
    // when the drag covers more than one item.
    if (b < e && ItemAt(b, firstStart, firstEnd) && firstEnd < e)
        m_rangePreviewPending = true;
    m_analysis->Select(zefra::SelectedRange(b, e));
    m_copyAsHex = false;
}

// Turns the digits selected in the byte column into a byte range with masks for the analysis.
void AsmView::OnSelection(BmlEvent& event)
{
    if (event.GetEventObject() != m_text || !m_analysis)
        return;
    m_copyAsHex = true;
    const IntervalMap& selection = m_text->GetSelection();
    if (!m_text->HasSelection()) {
        // An empty selection is not sent again when the analysis already has one, which would
        // announce a change where there is none.
        if (!m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection().IsEmpty())
            m_analysis->Select(zefra::SelectedRange(0, 0));
        return;
    }
    const std::int64_t s = selection.First(), e = selection.End();
    // The start rounds down and the end rounds up, so half-selected bytes belong to the range.
    // Digits 33 to 36, end excluded, give bytes 16 to 18.
    zefra::SelectedRange range(std::uint64_t(s) / 2, std::uint64_t(e + 1) / 2);
    for (const auto& [span, adding] : selection.Runs()) {
        std::int64_t j = span.first, k = span.second;
        if (j >= k)
            continue;
        // Half-selected bytes keep only the digit that is in.
        if (j % 2 == 1) {
            // An odd start is a low digit. For an added run from 33 to 36, byte 16 keeps its low
            // digit and the run goes on at 34 with byte 17 whole. In a removed run the same digit
            // is the one that goes, so the high digit is what stays.
            range.SetMask(std::uint64_t(j / 2), std::uint64_t(j / 2 + 1), adding ? zefra::MASK_LOW : zefra::MASK_HIGH);
            ++j;
        }
        if (k % 2 == 1) {
            --k;
            // An odd end cuts a byte after its high digit. An added run from 34 to 35 leaves
            // nothing for the whole-byte step below and marks just the high digit of byte 17.
            range.SetMask(std::uint64_t(k / 2), std::uint64_t(k / 2 + 1), adding ? zefra::MASK_HIGH : zefra::MASK_LOW);
        }
        if (j < k)
            range.SetMask(std::uint64_t(j / 2), std::uint64_t(k / 2), adding ? zefra::MASK_BYTE : zefra::MASK_EXCLUDED);
    }
    if (range.GetSize() == 1) {
        // One byte: its typed value at once, no range preview.
        if (PreviewPane* preview = m_panel->GetPreviewPane())
            preview->PreviewTypedData(m_analysis, range.GetStart());
    } else {
        m_rangePreviewPending = true;
    }
    m_analysis->Select(range);
}

// ---------------------------------------------------------------------------
// Typing over the bytes

void AsmView::OnElementEdit(BmlEvent& event)
{
    if (!m_interactive)
        return;
    wxLogStatus("");
    const wxString text = event.GetText();
    if (event.GetEventObject() != m_text || text.empty())
        return;
    // The ASCII test comes before the narrowing to char. Without it a wide character such as
    // U+0141 could be cut down to 'A' and taken for a digit.
    const int digit = text.length() == 1 && text[0].IsAscii() ? zefra::HexDigitValue(char(text[0].GetValue())) : -1;
    if (digit < 0) {
        wxLogStatus("%s is not a valid hexadecimal character !!!", text);
        return;
    }
    const std::int64_t position = event.GetValue();
    if (position < 0)
        return;
    const std::uint64_t address = std::uint64_t(position) / 2;
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(address);
    if (offset == kNone) {
        Message(wxString::Format("0x%llx is not a valid file address", (unsigned long long)address));
        return;
    }
    const auto file = m_analysis->GetFile();
    // The present byte is needed because one typed digit replaces half of it.
    const std::uint8_t* old = file ? file->Read(offset, 1) : nullptr;
    if (!old) {
        Message(wxString::Format("Could not read at %llx", (unsigned long long)address));
        return;
    }
    const bool low = position % 2 == 1;
    // With an old value of 0x3C, typing 7 on the high digit gives 0x7C and on the low digit 0x37.
    const std::uint8_t value = low ? std::uint8_t((*old & 0xF0) | digit) : std::uint8_t((*old & 0x0F) | digit << 4);
    const wxString refusal =
        wxString::Format("could not write value '%02x' at #%llx", unsigned(value), (unsigned long long)offset);
    // The mask names the half that was not typed: 0xF0 for a low digit. After a refusal the
    // selection stays on the same digit, so the user can try again.
    if (WriteFileBytes(*m_panel, offset, {value}, low ? 0xF0 : 0x0F, refusal) != ViewHost::EditResult::Refused)
        m_text->SelectNextEditable();
}

// ---------------------------------------------------------------------------
// The pointer over elements, and links

std::uint64_t AsmView::VirtualToAddress(std::uint64_t va) const
{
    // Elements in the text carry virtual addresses, while the view works with analysis addresses.
    // Callers must expect kNone.
    return m_analysis ? m_analysis->GetMapping()->Va2Ea(va) : kNone;
}

// Tells whether a markup belongs to the byte column, whose positions are digits and must be
// halved. The sixteen subcategory markups have consecutive indexes, which the loop depends on.
bool AsmView::IsByteColumn(std::uint8_t markup) const
{
    if (markup == m_markups[LM_HEXDIGITS] || markup == m_markups[LM_HEXDIGITS_OVL])
        return true;
    for (unsigned i = 0; i < 16; ++i)
        if (markup == m_markups[LM_SUBCATEGORY + i])
            return true;
    return false;
}

void AsmView::OnElementHover(BmlEvent& event)
{
    if (!m_interactive || event.GetEventObject() != m_text)
        return;
    PreviewPane* preview = m_panel->GetPreviewPane();
    const std::uint8_t markup = event.GetMarkup();
    if (markup == m_markups[LM_CAPA_RULE]) {
        // The element holds its rule; only a rule of the current scan is
        // shown.
        auto capa = std::dynamic_pointer_cast<zefra::CapaScan>(m_analysis->GetAnnotation(zefra::CapaScan::tag));
        // The element's data is compared with the rules as a plain number and is not followed as a
        // pointer. An element printed for an earlier scan therefore finds no match and shows
        // nothing.
        if (capa && preview)
            for (const auto& evaluation : capa->GetRules())
                if (evaluation && reinterpret_cast<std::uintptr_t>(evaluation->rule) == event.GetData()) {
                    preview->PreviewCapaRule(m_analysis, capa, *evaluation);
                    break;
                }
        return;
    }
    const std::uint64_t x = markup == m_markups[LM_FUNCTION_TITLE] || markup == m_markups[LM_INTERNAL_LABEL]
                                ? event.GetData()
                                : VirtualToAddress(event.GetData());
    if (x == kNone)
        return;
    // OnChar uses this address for the label key until OnElementLeave clears it.
    m_hoveredAddress = x;
    // Without a configuration the preview is on, the same as the setting's default.
    ConfigStore* config = m_hub->GetConfig();
    if ((!config || config->ReadBool("GUI/ASM/ShowXrefOnHover", true)) && preview)
        preview->PreviewAddress(m_analysis, zefra::CrossReference::tag, x);
}

void AsmView::OnElementDwell(BmlEvent& event)
{
    // Done before the tests, so that resting the pointer on the gutter also gives the listing the
    // keys.
    SetFocus();
    if (!m_interactive || event.GetEventObject() != m_text)
        return;
    const std::uint8_t markup = event.GetMarkup();
    if (markup == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_REGISTER) ||
        markup == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_NUMBER)) {
        // Every other place of the same register or number on screen.
        m_text->HighlightText(event.GetText(), markup);
        return;
    }
    // The function's title and the blocks' labels hold an analysis address,
    // not a virtual one, and name the place itself: the hovered address
    // stays theirs and nothing pops up.
    if (markup == m_markups[LM_FUNCTION_TITLE] || markup == m_markups[LM_INTERNAL_LABEL])
        return;
    const std::uint64_t x = VirtualToAddress(event.GetData());
    if (x == kNone || markup == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_PURE_VIRTUAL))
        return;
    // Kept even if no hover event set it, so the label key names the same place the popup shows.
    m_hoveredAddress = x;
    OpenDataPopup(*this, this, *m_text, event.GetRect(), x, ChooseDataPopupView(*m_analysis, x, true));
}

void AsmView::OnElementLeave(BmlEvent& event)
{
    if (!m_interactive || event.GetEventObject() != m_text)
        return;
    const std::uint8_t markup = event.GetMarkup();
    // Ends the highlight that OnElementDwell set, for the same two styles.
    if (markup == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_REGISTER) ||
        markup == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_NUMBER))
        m_text->HighlightText(wxString());
    // From here on the label key falls back to the clicked line.
    m_hoveredAddress = kNone;
}

// Follows a clicked element: gutter references open a preview, function titles a menu, rules the
// rule's view, and other elements jump to their target.
void AsmView::OnLink(BmlEvent& event)
{
    if (!m_interactive || !m_analysis)
        return;
    const std::uint8_t markup = event.GetMarkup();
    if (event.GetEventObject() == m_gutter) {
        // The gutter has its own markup ids.
        if (markup == m_gutter->FindMarkup(ListingMarkupName(LM_REFLINK)))
            if (PreviewPane* preview = m_panel->GetPreviewPane())
                preview->PreviewAddress(m_analysis, zefra::CrossReference::tag, event.GetData());
        return;
    }
    if (event.GetEventObject() != m_text)
        return;
    if (markup == m_markups[LM_FUNCTION_TITLE]) {
        auto functions = m_analysis->GetOrCreate<zefra::Functions>();
        if (const zefra::Function* function = functions ? functions->FindContaining(event.GetData()) : nullptr)
            if (std::unique_ptr<wxMenu> menu =
                    m_panel->CreateContextMenu(functions, function, function->GetStart(), true))
                m_text->PopupMenu(menu.get());
        return;
    }
    if (markup == m_markups[LM_CAPA_RULE]) {
        // The element holds its rule's definition, which is only looked at
        // while it belongs to the current scan; the view shows the rule of
        // that name in the results it holds.
        std::string name;
        if (auto capa = std::dynamic_pointer_cast<zefra::CapaScan>(m_analysis->GetAnnotation(zefra::CapaScan::tag)))
            for (const auto& evaluation : capa->GetRules())
                if (evaluation && reinterpret_cast<std::uintptr_t>(evaluation->rule) == event.GetData())
                    name = evaluation->rule->GetName();
        // The rule's name was copied beforehand, so no pointer into the scan has to outlast the
        // change of view. The cast gives null if another kind of view came back.
        auto* view = dynamic_cast<CapaView*>(m_panel->SwitchView(VIEW_CAPA, true, true));
        if (view && !name.empty())
            if (const zefra::capa::RuleEvaluation* evaluation = view->FindRule(name))
                view->ShowRuleInEditor(*evaluation);
        return;
    }
    const std::uint64_t x = VirtualToAddress(event.GetData());
    if (x != kNone)
        m_panel->ViewAs(x, VIEW_AUTOMATIC, true, true);
}

// ---------------------------------------------------------------------------
// Right-click menus

std::unique_ptr<wxMenu> AsmView::BuildContextMenu(const BmlEvent& event, bool inGutter)
{
    if (!m_analysis)
        return nullptr;
    // The values differ by place. `p` is an address in the gutter but a digit position in the byte
    // column. `v` is a virtual address, except on a function title, where it is an analysis
    // address. `gv` is the address of the line.
    const std::int64_t p = event.GetValue();
    const std::uint8_t m = event.GetMarkup();
    const std::uint64_t v = event.GetData();
    const std::uint8_t gm = event.GetGroupMarkup();
    const std::int64_t gv = event.GetGroupValue();
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    auto functions = m_analysis->GetOrCreate<zefra::Functions>();
    // Gives null both for kNone and for an address outside the known functions, so one test by the
    // caller is enough.
    auto functionAt = [&](std::uint64_t a) -> const zefra::Function* {
        return functions && a != kNone ? functions->FindContaining(a) : nullptr;
    };
    auto addSelection = [&](wxMenu& menu) {
        InsertSubmenu(menu, m_panel->CreateSelectionMenu(), "Selection", "wxART_SELECT");
    };

    if (inGutter) {
        if (p < 0)
            return nullptr;
        std::unique_ptr<wxMenu> menu = m_panel->CreateAddressMenu(std::uint64_t(p), false, 0);
        auto mapping = m_analysis->GetMapping();
        if (menu && mapping)
            if (const zefra::Region* region = mapping->GetRegion(std::uint64_t(p))) {
                menu->AppendSeparator();
                // The item takes over the region's menu, hence the release, and passes to the
                // parent menu when appended.
                auto* item = new wxMenuItem(menu.get(), wxID_ANY, "section", wxString(), wxITEM_NORMAL,
                                            m_panel->CreateContextMenu(mapping, region, region->GetStart(), true)
                                                .release());
                item->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_STRUCTURES", "wxART_OTHER_C"));
                menu->Append(item);
            }
        return menu;
    }

    if (IsByteColumn(m)) {
        if (p < 0)
            return nullptr;
        const std::uint64_t a = std::uint64_t(p) / 2;
        // Inside a selection of several bytes the menu is about the selection. A single selected
        // byte gets its address menu instead, with the selection as a submenu.
        if (selection.Contains(a) && selection.GetSize() > 1)
            return m_panel->CreateSelectionMenu();
        std::unique_ptr<wxMenu> menu = m_panel->CreateAddressMenu(a, false, 0);
        if (!menu)
            return nullptr;
        if (selection.Contains(a))
            addSelection(*menu);
        if (const zefra::Function* function = functionAt(a)) {
            // The separator goes in first and the item then lands above it, because both are
            // inserted at position 0.
            menu->InsertSeparator(0);
            auto* item = new wxMenuItem(
                menu.get(), wxID_ANY, wxString::Format("current function (%s)", wxString(function->GetName())),
                wxString(), wxITEM_NORMAL,
                m_panel->CreateContextMenu(functions, function, function->GetStart(), true).release());
            item->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_TAB_FUNCTIONS", "wxART_OTHER_C"));
            menu->Insert(0, item);
        }
        return menu;
    }

    // The group's look tells whether the line is selected, so this depends on the marks
    // ShowSelection last set.
    const bool lineSelected = gm == m_markups[LM_SELECTED_LINE];
    if (m == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_LABEL) ||
        m == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_ADDRESS) ||
        m == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_PURE_VIRTUAL) ||
        m == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_STRING)) {
        const std::uint64_t x = VirtualToAddress(v);
        if (x == kNone)
            return nullptr;
        std::unique_ptr<wxMenu> menu;
        if (m == m_asmPrinter->GetStyle(AsmPrettyPrinter::S_STRING)) {
            auto strings = m_analysis->GetOrCreate<zefra::Strings>();
            auto it = strings ? strings->find(x) : zefra::Annotation::iterator();
            if (strings && !it.AtEnd() && it.Get())
                menu = m_panel->CreateContextMenu(strings, it.Get(), it.GetAddress(), true);
        } else if (const zefra::Function* function = functionAt(x); function && function->GetStart() == x) {
            // A function's menu appears only when the target is its first byte. An address further
            // inside gets the plain address menu below.
            menu = m_panel->CreateContextMenu(functions, function, x, true);
        }
        // Also taken when the string is no longer known or the host made no menu for it.
        if (!menu)
            menu = m_panel->CreateAddressMenu(x, true, 0);
        if (menu && lineSelected)
            addSelection(*menu);
        return menu;
    }

    if (m == m_markups[LM_FUNCTION_TITLE]) {
        const zefra::Function* function = functionAt(v);
        return function ? m_panel->CreateContextMenu(functions, function, function->GetStart(), true) : nullptr;
    }

    if (lineSelected || gm == m_markups[LM_UNSELECTED_LINE]) {
        std::uint64_t start = 0, end = 0;
        if (gv < 0 || !ItemAt(std::uint64_t(gv), start, end))
            return nullptr;
        // If the selection is just this line, the item's own menu is shown with the selection as a
        // submenu. A larger selection that includes the line gets the selection menu alone.
        const bool exactly = selection.GetStart() == start && selection.GetEnd() == end;
        if (lineSelected && !exactly)
            return m_panel->CreateSelectionMenu();
        auto assembly = m_analysis->GetOrCreate<zefra::Assembly>();
        // The iterator keeps a data item alive while its menu is built.
        auto it = assembly->find(start);
        if (it.AtEnd())
            return nullptr;
        std::unique_ptr<wxMenu> menu = m_panel->CreateContextMenu(assembly, it.Get(), start, true);
        if (!menu)
            return nullptr;
        if (const zefra::Function* function = functionAt(std::uint64_t(gv)))
            InsertSubmenu(*menu, m_panel->CreateContextMenu(functions, function, function->GetStart(), true),
                          wxString(function->GetName()), "wxART_TAB_FUNCTIONS");
        if (lineSelected)
            addSelection(*menu);
        return menu;
    }

    // Elements without a target carry 0, so they get no address menu.
    if (v != 0) {
        const std::uint64_t x = VirtualToAddress(v);
        if (x != kNone)
            return m_panel->CreateAddressMenu(x, true, 0);
    }
    return nullptr;
}

void AsmView::OnContextMenu(BmlEvent& event)
{
    if (!m_interactive)
        return;
    auto* editor = dynamic_cast<BinaryMarkupEditor*>(event.GetEventObject());
    if (editor != m_gutter && editor != m_text)
        return;
    std::unique_ptr<wxMenu> menu = BuildContextMenu(event, editor == m_gutter);
    // An empty menu is not opened. PopupMenu returns once the menu is closed, so the local pointer
    // can own it for that long.
    if (menu && menu->GetMenuItemCount() > 0)
        editor->PopupMenu(menu.get());
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built during static initialisation, so the view is described to the program without a call from
// elsewhere in the code here.
const ViewRegistration kRegistration({
    .id = VIEW_DISASSEMBLY,
    .name = "Disassembly",
    .icon = "wxART_VIEW_ASM",
    .functionKey = 3,
    .pair = VIEW_LAST_CODE,
    .helpPage = "/ui/views/disasm.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool inMainWindow) -> View* {
        // The last argument becomes the view's interactive flag: a view outside the main window
        // ignores line clicks, typing over bytes, links and context menus. The parent window owns
        // the new view and destroys it.
        return new AsmView(workspace, parent, inMainWindow);
    },
    .menu = {3, "&Asm/Proximity", "Switch to machine code display (asm/proximity)"},
});

} // namespace
