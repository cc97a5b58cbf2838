#include "gui/views/cview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/listing/cprinter.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/toolkit/theme.h"
#include "gui/views/asmexport.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

namespace {

// Stands for "none" in this view's own fields: no function shown, no translated address, a line
// without code. Tokens use zefra::kNoAddress for the same idea, so the two are tested separately.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr int kHideCastsId = 2;
constexpr int kRenameId = 1;
const wchar_t kMarker[] = L"\u25BA\u25BA";

using Kind = zefra::DecompiledToken::Kind;


template <class T>
std::shared_ptr<const T> Present(zefra::Analysis& analysis)
{
    // Asks before fetching and gives null when the analysis lacks the annotation. Callers keep the
    // returned pointer in a variable while they use the plain pointers looked up in it, since it
    // is what holds the annotation alive.
    return analysis.HasAnnotation(T::tag) ? analysis.GetAnnotation<T>() : nullptr;
}

// The lookups that printing makes build their indexes on first use (over
// all the symbols of a large program: a fraction of a second), which the
// worker does here rather than the GUI thread in its first slice.
void PrepareLookups(zefra::Analysis& analysis, std::uint64_t start)
{
    // The results of these lookups are dropped on purpose; the calls are made for the indexes they
    // leave behind.
    if (auto symbols = Present<zefra::Symbols>(analysis))
        symbols->GetSymbolContaining(start);
    if (auto functions = Present<zefra::Functions>(analysis))
        functions->FindContaining(start);
    if (auto structures = Present<zefra::FileStructure>(analysis))
        structures->FindContaining(start);
    if (auto comments = Present<zefra::UserComments>(analysis))
        comments->FindContainingOrNext(start);
}

// The variable menu keeps the raw name it was made for.
class VariableName : public wxClientData
{
public:
    explicit VariableName(std::wstring name) : name(std::move(name)) {}
    std::wstring name;
};

// How long one turn of printing may hold the GUI thread.
constexpr std::chrono::milliseconds kPrintSlice{40};

} // namespace

// What a decompiling worker hands over: the function's tokens as the view
// keeps them, or a failure.
struct CView::Decompiled
{
    bool ok = false;
    std::vector<CView::Token> tokens;
};

// Where the printing of a function stands, and where its marker goes when
// it is done.
struct CView::Render
{
    std::size_t next = 0; ///< the first token not printed
    // Counts lines of the document, which run ahead of the source lines when a comment takes
    // several.
    int line = 0;
    std::shared_ptr<const zefra::UserComments> comments;
    std::set<std::uint64_t> written; ///< comments already shown
    std::uint64_t cursor = 0;
    // True leaves the scroll position alone when the marker is placed; false scrolls to the
    // marker.
    bool keep = false;
};

wxBEGIN_EVENT_TABLE(CView, FileView)
    EVT_CHAR(CView::OnChar)
    EVT_IDLE(CView::OnIdle)
    EVT_SHOW(CView::OnShow)
    EVT_CHECKBOX(kHideCastsId, CView::OnHideCasts)
    EVT_MENU(kRenameId, CView::OnRenameMenu)
wxEND_EVENT_TABLE()

CView::CView(ViewHost* workspace, wxWindow* parent) : FileView(workspace, parent, VIEW_SOURCE), m_replies(this)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const wxFont& font = m_hub->GetFont(false);
    SetFont(font);

    m_bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    m_title = new wxStaticText(m_bar, wxID_ANY, wxString());
    bar->Add(m_title, 0, wxALL | wxEXPAND, FromDIP(5));
    bar->AddStretchSpacer();
    m_hideCasts = new wxCheckBox(m_bar, kHideCastsId, "Hide casts");
    ConfigStore* cache = m_hub->GetCache();
    // Casts are hidden by default, also when there is no cache to ask.
    m_hideCasts->SetValue(cache ? cache->ReadBool("GUI/DecompilerView/HideCast", true) : true);
    bar->Add(m_hideCasts, 0, wxALL | wxEXPAND, FromDIP(5));
    m_bar->SetSizer(bar);
    sizer->Add(m_bar, 0, wxEXPAND);

    const Theme& theme = m_hub->GetTheme();
    const MarkupStyle normal(theme.GetNormalForeground(), theme.GetNormalBackground(), wxNullColour);
    const MarkupStyle label(theme.GetGroupLabelForeground(), theme.GetGroupLabelBackground(),
                            theme.GetGroupLabelShadow());
    const MarkupStyle selected(theme.GetSelectedForeground(), theme.GetSelectedBackground(), wxNullColour);
    const MarkupStyle excluded(theme.GetExcludedForeground(), theme.GetExcludedBackground(), wxNullColour);
    m_editor = new BinaryMarkupEditor(this, bml::HScroll | bml::VScroll | bml::ForwardKeys, normal, label, selected,
                                      excluded, font, m_hub->GetFont(true), 0, true);
    sizer->Add(m_editor, 1, wxEXPAND);
    SetSizer(sizer);

    // Each of these only notes that the user scrolled; OnIdle later turns the new position into a
    // location.
    for (const auto& type : {wxEVT_SCROLLWIN_TOP, wxEVT_SCROLLWIN_BOTTOM, wxEVT_SCROLLWIN_LINEUP,
                             wxEVT_SCROLLWIN_LINEDOWN, wxEVT_SCROLLWIN_PAGEUP, wxEVT_SCROLLWIN_PAGEDOWN,
                             wxEVT_SCROLLWIN_THUMBTRACK, wxEVT_SCROLLWIN_THUMBRELEASE})
        m_editor->Bind(type, &CView::OnScroll, this);
    m_editor->Bind(EVT_BML_RESIZE, &CView::OnResize, this);
    m_editor->Bind(EVT_BML_LINK, &CView::OnLinkClicked, this);
    m_editor->Bind(EVT_BML_ELEMENT_DWELL, &CView::OnElementDwell, this);
    m_editor->Bind(EVT_BML_ELEMENT_HOVER, &CView::OnElementHover, this);
    m_editor->Bind(EVT_BML_ELEMENT_LEAVE, &CView::OnElementLeave, this);
    // Takes the event without skipping it, so a group click goes no further.
    m_editor->Bind(EVT_BML_GROUP_CLICK, [](BmlEvent&) {});
    m_editor->Bind(EVT_BML_CONTEXT_MENU, &CView::OnContextMenu, this);
    // The wheel scrolls without a scroll event of its own.
    m_editor->Bind(wxEVT_MOUSEWHEEL, [this](wxMouseEvent& event) {
        m_scrolled = true;
        event.Skip();
    });

    m_printer = std::make_unique<CPrettyPrinter>(*m_editor, m_analysis, m_hub);
    // Called directly once, because it registers m_curline and m_chgline, which must exist before
    // a line is printed. The binding follows for later changes.
    wxCommandEvent theme0(EVT_THEME_CHANGED);
    OnThemeChanged(theme0);
    m_hub->Bind(EVT_THEME_CHANGED, &CView::OnThemeChanged, this);
    if (m_analysis) {
        m_hub->Bind(EVT_ANNOTATION_FINISHED, &CView::OnAnnotationFinished, this, m_analysis->GetId());
    }
}

CView::~CView()
{
    m_hub->Unbind(EVT_THEME_CHANGED, &CView::OnThemeChanged, this);
    if (m_analysis) {
        m_hub->Unbind(EVT_ANNOTATION_FINISHED, &CView::OnAnnotationFinished, this, m_analysis->GetId());
    }
    // The printer refers to the editor, so it goes first; the editor, a child window, is destroyed
    // later by the base class.
    m_printer.reset();
}

void CView::SetFocus()
{
    if (m_editor)
        m_editor->SetFocus();
}

wxString CView::GetTitle() const
{
    return m_title->GetLabel();
}

// ---------------------------------------------------------------------------
// Looks

void CView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.GetNormalForeground());
    ApplyGuiColours(m_bar, theme);
    m_editor->SetDefaultStyle(MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackground(), wxNullColour));
    m_editor->SetCursorStyle(MarkupStyle(theme.GetGroupLabelForeground(), theme.GetGroupLabelBackground(),
                                         theme.GetGroupLabelShadow()));
    m_editor->SetSelectionStyles(
        MarkupStyle(theme.GetSelectedForeground(), theme.GetSelectedBackground(), wxNullColour),
        MarkupStyle(theme.GetExcludedForeground(), theme.GetExcludedBackground(), wxNullColour));
    const MarkupStyle marked(theme.GetNormalForeground(), theme.GetNormalBackgroundAlt(),
                             theme.GetNormalForeground());
    // This id and m_chgline are kept because PrintFunction's markers start out as m_chgline,
    // PlaceMarker switches one of them to m_curline, and OnLinkClicked tells a marker from a token
    // by them.
    m_curline = m_editor->AddMarkup(marked, marked, bml::NoValue, "curline");
    // Other lines' markers are invisible until the pointer is over them.
    const MarkupStyle hidden(theme.GetNormalBackground(), theme.GetNormalBackground(), wxNullColour);
    m_chgline = m_editor->AddMarkup(hidden, marked, bml::Link | bml::Hover, "chgline");
    Refresh();
}

// ---------------------------------------------------------------------------
// Showing a function

void CView::ClearText()
{
    m_render.reset();
    m_printed = false;
    m_editor->Clear();
    // The hovered token was one of the old text (the editor forgets its
    // hovered element without a leave event).
    m_hovered.reset();
    m_lineTable.clear();
    m_codeLines.clear();
    m_cursorLine = -1;
    // Element indexes count within the old text; with this value PlaceMarker takes no element of
    // the new text for the marked one.
    m_cursorElement = ~std::uint32_t{0};
}

void CView::ShowMessage(const wxString& text, bool error)
{
    // Clearing first matters for more than looks: an unfinished printing would otherwise append
    // its next lines after the message.
    ClearText();
    if (error)
        m_editor->AppendText(text, m_printer->GetStyle(CPrettyPrinter::S_ERROR));
    else
        m_editor->AppendPlainText(text, 0);
    m_editor->Commit(true);
}

std::uint64_t CView::ShowOffset(std::uint64_t offset)
{
    m_shownOffset = offset;
    auto functions = m_analysis ? Present<zefra::Functions>(*m_analysis) : nullptr;
    if (!functions) {
        CancelDecompiling();
        m_title->SetLabel(wxString());
        ShowMessage("Analysis still running ...", false);
        return offset;
    }
    const zefra::Function* function = functions->FindContaining(offset);
    if (!function) {
        m_function = kNone;
        CancelDecompiling();
        m_title->SetLabel(wxString());
        ShowMessage("Cursor not inside function. Press f/F to jump to the next/previous function.", false);
        return offset;
    }
    PrintFunction(*function, offset);
    return offset;
}

void CView::StartDecompiling(std::uint64_t start)
{
    // A result reaches the view only while it lives and only for its latest
    // request.
    auto decompiler = std::dynamic_pointer_cast<const zefra::FunctionDecompiler>(
        Present<zefra::Decompiler>(*m_analysis));
    if (!decompiler)
        return;
    const LatestReplies::Ticket ticket = m_replies.Next();
    m_decompiling = true;
    // PrintFunction compares with this, so that moving about in a function whose tokens are on
    // their way does not start a second worker.
    m_requestFunction = start;
    ++m_decompiles;
    ShowMessage("Decompiling ...", false);
    try {
        // The worker holds the analysis and the decompiler, not the view.
        std::thread([this, analysis = m_analysis, decompiler, start, ticket] {
            auto result = std::make_shared<Decompiled>();
            std::vector<zefra::DecompiledToken> tokens;
            result->ok = decompiler->Decompile(start, tokens);
            // Copied here, not in the GUI thread's turn: a huge function
            // has hundreds of thousands of tokens.
            result->tokens.reserve(tokens.size());
            for (zefra::DecompiledToken& token : tokens) {
                // Copied before the token is moved from. The raw name must survive, because
                // PrintFunction overwrites the token's text with the user's name.
                std::wstring raw = token.text;
                result->tokens.push_back({std::move(token), std::move(raw)});
            }
            if (result->ok)
                PrepareLookups(*analysis, start);
            ticket.Deliver([this, result = std::move(result)] { OnDecompiled(result); });
        }).detach();
    } catch (const std::system_error& e) {
        // The thread could not be started, so no reply will come; without this the view would go
        // on waiting for the function.
        CancelDecompiling();
        ShowMessage("Could not decompile function: " + wxString::FromUTF8(e.what()), true);
    }
}

void CView::CancelDecompiling()
{
    // The detached worker is not stopped and runs to its end; what is given up is its reply.
    m_decompiling = false;
    m_replies.DropAll();
}

void CView::OnDecompiled(const std::shared_ptr<Decompiled>& result)
{
    m_decompiling = false;
    // Set on failure too: the log entries below are chosen by this address.
    m_function = m_requestFunction;
    m_tokens.clear();
    ClearText();
    if (!result || !result->ok || result->tokens.empty()) {
        // The token list stays empty: the next showing tries again.
        const std::uint8_t error = m_printer->GetStyle(CPrettyPrinter::S_ERROR);
        m_editor->AppendText("Could not decompile function", error);
        // The decompiler's reasons for this function, each once (every
        // attempt logs its reason again).
        std::set<std::string> told;
        // The tests run in this order so that only messages of this function enter the set; insert
        // then tells whether the message is new.
        for (const zefra::AnalysisError& entry : m_analysis->GetLog())
            if (entry.tag == zefra::Decompiler::tag && entry.address == m_function &&
                told.insert(entry.message).second) {
                m_editor->NewLine();
                m_editor->AppendText(wxString::FromUTF8(entry.message), error);
            }
        m_editor->Commit(true);
        return;
    }
    // Only the view that asked reads the result: its tokens move out.
    m_tokens = std::move(result->tokens);
    if (IsShown())
        ShowOffset(m_shownOffset);
    else
        m_navigationPending = true;
}

void CView::PrintFunction(const zefra::Function& function, std::uint64_t cursor)
{
    const std::uint64_t start = function.GetStart();
    m_title->SetLabel(wxString::Format("Function: %s at %s", wxString(function.GetPrototype().GetFullSig(false)),
                                       wxString(m_analysis->ppa(start, false, false))));
    m_bar->Layout();
    if (start != m_function || m_tokens.empty()) {
        if (m_decompiling && m_requestFunction == start)
            return; // already on its way
        // A scroll in the old text says nothing about the new function, so OnIdle must not act on
        // it.
        m_scrolled = false;
        m_tokens.clear();
        m_render.reset();
        m_printed = false;
        m_editor->ClearSelection(false);
        StartDecompiling(start);
        return;
    }

    // Shown from the tokens at hand: a decompilation still running for
    // another function is no longer wanted.
    CancelDecompiling();
    const bool keep = m_refresh && start == m_function;
    m_refresh = false;
    if (m_printed) {
        if (m_render) {
            // Being printed: the marker goes where the latest move asks.
            m_render->cursor = cursor;
            m_render->keep = keep;
        } else {
            PlaceMarker(cursor, keep);
        }
        return;
    }

    // The user's names of the function's variables.
    auto aliases = Present<zefra::UserAliases>(*m_analysis);
    const zefra::UserAlias* alias = aliases ? aliases->GetAlias(start) : nullptr;
    m_addresses.clear();
    // Names are worked out from the raw name each time, so a second rename or a removed one does
    // not build on the previous text.
    for (Token& t : m_tokens) {
        if (t.token.kind == Kind::VARIABLE)
            t.token.text = alias ? alias->GetNewVariableName(t.raw) : t.raw;
        if (t.token.address != zefra::kNoAddress)
            m_addresses.push_back(t.token.address);
    }
    // Sorted and without duplicates for the binary search in PlaceMarker.
    std::sort(m_addresses.begin(), m_addresses.end());
    m_addresses.erase(std::unique(m_addresses.begin(), m_addresses.end()), m_addresses.end());

    ClearText();
    // Room for the whole text before the first slice: a huge function would
    // otherwise copy the document's arrays as they grow, in one long turn.
    // Per line a marker (or blanks) and the padding; a number may get a
    // comment of three elements; names may be longer than the numbers they
    // replace.
    std::size_t lines = 1, numbers = 0, characters = 0;
    for (const Token& t : m_tokens) {
        lines += t.token.kind == Kind::END_OF_LINE;
        numbers += t.token.kind == Kind::NUMBER;
        characters += t.token.text.size();
    }
    // Ten tokens with one line end, two numbers and 40 characters make 2 lines: 10 + 4 + 6 = 20
    // elements and 40 + 10 + 32 + 6 = 88 characters. The size of kMarker is 3, as it counts the
    // terminating null.
    m_editor->Reserve(m_tokens.size() + 2 * lines + 3 * numbers, characters + characters / 4 + 16 * numbers +
                                                                      std::size(kMarker) * lines);
    // Set before the first slice, not after the last: a move of the cursor during printing then
    // updates m_render above instead of starting over.
    m_printed = true;
    m_printedColumns = m_editor->GetVisibleColumns();
    m_render = std::make_unique<Render>();
    m_render->comments = Present<zefra::UserComments>(*m_analysis);
    m_render->cursor = cursor;
    m_render->keep = keep;
    // The first slice runs at once, so a short function is finished before this returns.
    ContinuePrinting();
}

void CView::ContinuePrinting()
{
    if (!m_render)
        return;
    // The reference dies with m_render.reset() further down, which is why the cursor and the keep
    // flag are copied out before that.
    Render& render = *m_render;
    const auto until = std::chrono::steady_clock::now() + kPrintSlice;
    const std::uint8_t commentMarkup = m_printer->GetStyle(CPrettyPrinter::S_COMMENT);
    int line = render.line;
    std::size_t i = render.next;
    unsigned printed = 0;
    while (i < m_tokens.size()) {
        // Works by whole lines: end stops at the END_OF_LINE token or past the last token. A slice
        // breaks off between lines, so render.next is the start of a line.
        std::size_t end = i;
        while (end < m_tokens.size() && m_tokens[end].token.kind != Kind::END_OF_LINE)
            ++end;
        // The line's code range, and the token that starts it.
        std::uint64_t lo = kNone, hi = kNone;
        std::size_t first = i;
        for (std::size_t k = i; k < end; ++k) {
            const std::uint64_t a = m_tokens[k].token.address;
            if (a == zefra::kNoAddress)
                continue;
            if (lo == kNone || a < lo)
                lo = a, first = k;
            // The upper bound is exclusive. Tokens at 0x1010, without address and at 0x1004 give
            // lo 0x1004, hi 0x1011, and first points at the third token.
            if (hi == kNone || a + 1 > hi)
                hi = a + 1;
        }
        if (lo != kNone) {
            // The marker carries the index of the token of its address; it
            // shows as "curline" on the line of the location.
            const std::uint32_t marker = m_editor->AppendText(wxString(kMarker), m_chgline, first);
            m_codeLines.push_back({lo, hi, marker, line});
            // Lines without code, and the extra lines of a comment, keep kNone in the table, which
            // OnIdle skips.
            if (m_lineTable.size() <= std::size_t(line))
                m_lineTable.resize(std::size_t(line) + 1, kNone);
            m_lineTable[std::size_t(line)] = lo;
        } else {
            // Two blanks, as wide as the two signs of the marker, keep the source text aligned.
            m_editor->AppendSpaces(2, 0);
        }
        for (std::size_t k = i; k < end; ++k)
            m_printer->PrintToken(m_tokens[k].token, k);
        if (end < m_tokens.size()) {
            if (lo != kNone && render.comments) {
                const zefra::UserComment* comment = render.comments->FindContainingOrNext(lo);
                // The lookup may return the next comment after lo, so its start is checked against
                // the end of the line: for 0x1004 to 0x100c a comment at 0x1008 is shown and one
                // at 0x1010 waits. A comment that spans several lines is found on each of them;
                // the set lets it through once.
                if (comment && comment->GetStart() < hi && render.written.insert(comment->GetStart()).second) {
                    const std::vector<std::wstring> lines = comment->Expand();
                    for (std::size_t k = 0; k < lines.size(); ++k) {
                        if (k > 0) {
                            m_editor->NewLine();
                            // Counted here as well, or the line numbers kept for the marker and
                            // for scrolling would fall behind the document.
                            ++line;
                        }
                        m_editor->PadToColumn(80);
                        m_editor->AppendText("  // " + wxString(lines[k]), commentMarkup, 0);
                    }
                }
            }
            m_editor->PadToColumn(m_printedColumns);
            m_editor->NewLine();
            ++line;
        }
        // Steps over the END_OF_LINE token itself.
        i = end + 1;
        // The clock is read after every 64 lines, not for each one, so a slice prints at least 64
        // lines or the rest of the text. When nothing is left the loop ends by itself and not as
        // an interrupted slice.
        if (++printed % 64 == 0 && i < m_tokens.size() && std::chrono::steady_clock::now() >= until)
            break;
    }
    render.next = i;
    render.line = line;
    if (i < m_tokens.size()) {
        // Show what is printed; the rest follows when the event loop is
        // idle, after what the user does meanwhile.
        m_editor->Update();
        // Idle events come after other events; waking the loop brings one even when the user does
        // nothing.
        wxWakeUpIdle();
        return;
    }
    const std::uint64_t cursor = render.cursor;
    const bool keep = render.keep;
    m_render.reset();
    m_editor->Commit(true);
    // Needs the complete m_codeLines, so it waits for the last slice and then uses the latest
    // cursor given meanwhile.
    PlaceMarker(cursor, keep);
}

void CView::PlaceMarker(std::uint64_t cursor, bool keep)
{
    // The location snaps to the nearest token address not above it, or to
    // the first one when all are above it.
    std::uint64_t snapped = cursor;
    if (!m_addresses.empty()) {
        auto it = std::upper_bound(m_addresses.begin(), m_addresses.end(), cursor);
        // With addresses 0x1000, 0x1004 and 0x1010, a cursor at 0x1007 snaps to 0x1004 and one at
        // 0x0ff0 to 0x1000.
        snapped = it == m_addresses.begin() ? *it : *std::prev(it);
    }
    int line = -1;
    std::uint32_t element = ~std::uint32_t{0};
    // The ranges of lines can overlap, since one statement's code may lie inside another's; the
    // first line in the text wins.
    for (const CodeLine& code : m_codeLines)
        if (snapped >= code.lo && snapped < code.hi) {
            line = code.line;
            element = code.marker;
            break;
        }
    // Moves within one line end here without repainting. Otherwise the old marker goes back to
    // hidden, the new one is made visible, and just these two are redrawn.
    if (element != m_cursorElement) {
        auto mark = [this](std::uint32_t e, std::uint8_t markup) {
            if (!m_editor->SetElementMarkup(e, markup))
                return;
            const BmlElement& shown = m_editor->GetElements()[e];
            // Elements are placed in document coordinates, while RefreshRect wants those of the
            // window.
            wxRect rect(m_editor->CalcScrolledPosition(wxPoint(shown.x, shown.y)), wxSize(shown.width, shown.height));
            m_editor->RefreshRect(rect.Inflate(1), false);
        };
        mark(m_cursorElement, m_chgline);
        mark(element, m_curline);
        m_cursorElement = element;
    }
    m_cursorLine = line;
    if (!keep) {
        // At the function's start the text is shown from the very top, so the lines before the
        // first code stay in sight.
        if (cursor == m_function || m_cursorLine < 0)
            m_editor->Scroll(0, 0);
        else
            m_editor->Scroll(0, m_cursorLine);
    }
}

// ---------------------------------------------------------------------------
// Tokens under the pointer

const CView::Token* CView::TokenAt(std::uint64_t value) const
{
    // Null for data outside the token list. The pointer holds until m_tokens is next changed.
    return value < m_tokens.size() ? &m_tokens[std::size_t(value)] : nullptr;
}

bool CView::IsTokenMarkup(std::uint8_t markup) const
{
    // Tells the printer's own elements from the markers, which carry token indexes as well.
    for (unsigned k = 0; k < CPrettyPrinter::S_COUNT; ++k)
        if (markup == m_printer->GetStyle(k))
            return true;
    return false;
}

std::uint64_t CView::Translate(const Token& token) const
{
    auto mapping = m_analysis ? m_analysis->GetMapping() : nullptr;
    // Translates the value the token refers to, not the address of the code it was made from.
    // Without a mapping the result is kNone, which callers take as "leads nowhere".
    return mapping ? mapping->Va2Ea(token.token.value) : kNone;
}

bool CView::IsCode(std::uint64_t address) const
{
    auto cfg = Present<zefra::CFG>(*m_analysis);
    const zefra::BasicBlock* block = cfg ? cfg->FindContaining(address) : nullptr;
    return block && block->IsCode();
}

void CView::OnLinkClicked(BmlEvent& event)
{
    if (!m_analysis)
        return;
    const Token* token = TokenAt(event.GetData());
    if (!token)
        return;
    if (event.GetMarkup() == m_chgline) {
        // A marker leads to the code its line was made from, and that address is used as it is.
        // Other tokens below go by their value, which has to be translated first.
        if (token->token.address != zefra::kNoAddress)
            m_panel->ViewAs(token->token.address, VIEW_LAST_CODE, true, true);
        return;
    }
    if (!IsTokenMarkup(event.GetMarkup()))
        return;
    const std::uint64_t a = Translate(*token);
    if (a != kNone)
        m_panel->ViewAs(a, IsCode(a) ? VIEW_SOURCE : VIEW_LAST_DATA, true, true);
}

void CView::OnElementHover(BmlEvent& event)
{
    const Token* token = TokenAt(event.GetData());
    if (!token || !IsTokenMarkup(event.GetMarkup()))
        return;
    // Remembered before the tests for the preview, so that the rename key works on tokens without
    // an address and with the preview switched off.
    m_hovered = std::size_t(event.GetData());
    const std::uint64_t a = Translate(*token);
    ConfigStore* config = m_hub->GetConfig();
    // Without a configuration the preview is shown.
    if (a == kNone || (config && !config->ReadBool("GUI/C/ShowXrefOnHover", true)))
        return;
    if (PreviewPane* preview = m_panel->GetPreviewPane())
        preview->PreviewAddress(m_analysis, zefra::CrossReference::tag, a);
}

void CView::OnElementDwell(BmlEvent& event)
{
    m_editor->SetFocus();
    const Token* token = TokenAt(event.GetData());
    if (!token || !IsTokenMarkup(event.GetMarkup()))
        return;
    m_hovered = std::size_t(event.GetData());
    const std::uint8_t markup = event.GetMarkup();
    // A variable has no place to preview; its other occurrences in the text are highlighted
    // instead, until OnElementLeave undoes it.
    if (markup == m_printer->GetStyle(CPrettyPrinter::S_VARIABLE)) {
        m_editor->HighlightText(event.GetText(), markup);
        return;
    }
    const std::uint64_t a = Translate(*token);
    if (a == kNone || markup == m_printer->GetStyle(CPrettyPrinter::S_PURE_VIRTUAL))
        return;
    auto structures = Present<zefra::FileStructure>(*m_analysis);
    // The first match decides: a known structure, then code, and the hex view for everything else.
    const int view = structures && structures->FindContaining(a) ? VIEW_STRUCTURE
                     : IsCode(a)                                  ? VIEW_DISASSEMBLY
                                                                  : VIEW_HEXA;
    OpenDataPopup(*this, this, *m_editor, event.GetRect(), a, view);
}

void CView::OnElementLeave(BmlEvent& event)
{
    if (event.GetMarkup() == m_printer->GetStyle(CPrettyPrinter::S_VARIABLE))
        m_editor->HighlightText(wxString());
    m_hovered.reset();
}

void CView::OnChar(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    const int modifiers = event.GetModifiers();
    if (HandleHistoryKey(event))
        return;
    // Shift counts as a modifier here, so a capital N gets through when Caps Lock makes it.
    if ((key == 'n' || key == 'N') && modifiers == wxMOD_NONE && m_hovered) {
        if (const Token* token = TokenAt(*m_hovered)) {
            const int kind = token->token.kind;
            if (kind == Kind::VARIABLE) {
                // The raw name identifies the variable, whatever name is shown.
                RenameVariableInteractive(token->raw);
                return;
            }
            // Only these kinds are read as references to an address; for others, and for values
            // that do not translate, the key goes on to OnKeyboard.
            const std::uint64_t a = kind == Kind::ADDRESS || kind == Kind::NUMBER || kind == Kind::LABEL
                                        ? Translate(*token)
                                        : kNone;
            if (a != kNone) {
                m_panel->InteractiveSetLabel(a);
                return;
            }
        }
    }
    OnKeyboard(event);
}

// ---------------------------------------------------------------------------
// Renames and menus

void CView::RenameVariableInteractive(const std::wstring& name)
{
    if (m_function == kNone || !m_analysis)
        return;
    auto aliases = Present<zefra::UserAliases>(*m_analysis);
    const zefra::UserAlias* alias = aliases ? aliases->GetAlias(m_function) : nullptr;
    const std::wstring current = alias ? alias->GetNewVariableName(name) : name;
    // The title names the raw variable. The field is filled in only when the user has renamed it
    // before, and is empty otherwise.
    wxTextEntryDialog dialog(this, "Enter new identifier", wxString::Format("Rename variable %s", wxString(name)),
                             current != name ? wxString(current) : wxString(), wxOK | wxCANCEL);
    if (dialog.ShowModal() != wxID_OK)
        return;
    // Through the history, then one new run (the workspace does both).
    auto operation = std::make_shared<zefra::UserAliasVariableOperation>(
        m_function, name, dialog.GetValue().ToStdWstring());
    if (m_panel->ApplyEdit(operation, "The variable could not be renamed") != ViewHost::EditResult::Refused)
        wxLogStatus("Variable successfully renamed");
}

std::unique_ptr<wxMenu> CView::CreateVariableMenu(const std::wstring& name)
{
    auto menu = std::make_unique<wxMenu>("variable menu");
    // The menu owns this object and deletes it, so the name lives as long as the menu.
    menu->SetClientObject(new VariableName(name));
    m_menuVariable = name;
    auto* item = new wxMenuItem(menu.get(), kRenameId, "Rename variable ...");
    item->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_SYMBOLS_DATA", "wxART_MENU_C"));
    menu->Append(item);
    return menu;
}

void CView::OnRenameMenu(wxCommandEvent& event)
{
    // The menu carries the name; a menu event that does not name its menu
    // takes the last variable menu's.
    auto* menu = wxDynamicCast(event.GetEventObject(), wxMenu);
    // Both a missing menu and one with other client data, or none, end up as null and lead to the
    // remembered name.
    if (auto* name = menu ? dynamic_cast<VariableName*>(menu->GetClientObject()) : nullptr)
        RenameVariableInteractive(name->name);
    else if (!m_menuVariable.empty())
        RenameVariableInteractive(m_menuVariable);
}

std::unique_ptr<wxMenu> CView::BuildContextMenu(const BmlEvent& event)
{
    const Token* token = TokenAt(event.GetData());
    // Null means that there is no menu to show, as for text without a token.
    if (!token || !m_analysis || !IsTokenMarkup(event.GetMarkup()))
        return nullptr;
    const std::uint8_t m = event.GetMarkup();
    const std::uint64_t a = Translate(*token);
    if (m == m_printer->GetStyle(CPrettyPrinter::S_VARIABLE))
        return CreateVariableMenu(token->raw);
    if (m == m_printer->GetStyle(CPrettyPrinter::S_ADDRESS) ||
        m == m_printer->GetStyle(CPrettyPrinter::S_PURE_VIRTUAL) ||
        m == m_printer->GetStyle(CPrettyPrinter::S_STRING) || m == m_printer->GetStyle(CPrettyPrinter::S_LABEL)) {
        if (a == kNone)
            return nullptr;
        if (m == m_printer->GetStyle(CPrettyPrinter::S_STRING)) {
            auto strings = Present<zefra::Strings>(*m_analysis);
            if (strings) {
                const auto& index = strings->GetIndex();
                auto it = index.find(a);
                // The string must start exactly at the address; otherwise the plain address menu
                // below is used.
                if (it != index.end())
                    return m_panel->CreateContextMenu(strings, it->second, a, true);
            }
        } else if (auto functions = Present<zefra::Functions>(*m_analysis)) {
            // An address in the middle of a function gets the menu of the whole function, with its
            // start as the location.
            if (const zefra::Function* function = functions->FindContaining(a))
                return m_panel->CreateContextMenu(functions, function, function->GetStart(), true);
        }
        return m_panel->CreateAddressMenu(a, true, 0);
    }
    // Remaining styles, numbers among them, get an address menu only for a value that is not zero
    // and translates. A plain 0 is not offered as a location.
    if (token->token.value != 0 && a != kNone)
        return m_panel->CreateAddressMenu(a, true, 0);
    return nullptr;
}

void CView::OnContextMenu(BmlEvent& event)
{
    std::unique_ptr<wxMenu> menu = BuildContextMenu(event);
    // The menu is owned by this method and stays alive until PopupMenu returns.
    if (menu && menu->GetMenuItemCount() > 0)
        m_editor->PopupMenu(menu.get());
}

// ---------------------------------------------------------------------------
// Following the analysis and the user's scrolling

void CView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    const std::uint32_t tag = event.GetTag();
    if (tag == zefra::Decompiler::tag) {
        // A new decompiler (other options): what the old one made, or is
        // making, is stale.
        m_tokens.clear();
        m_render.reset();
        m_printed = false;
        CancelDecompiling();
        m_refresh = true;
        GoTo(m_currentOffset);
        return;
    }
    if (tag == zefra::UserComments::tag || tag == zefra::Functions::tag || tag == zefra::Symbols::tag ||
        tag == zefra::UserAliases::tag) {
        m_printer->OnAnnotation(event);
        m_printed = false; // names, comments or aliases to print anew
        m_refresh = true;
        GoTo(m_currentOffset);
    }
}

void CView::OnResize(BmlEvent& event)
{
    event.Skip();
    // Lines are padded to the width: a new width prints them anew, a new
    // height only keeps the place.
    if (m_editor->GetVisibleColumns() != m_printedColumns)
        m_printed = false;
    m_refresh = true;
    GoTo(m_currentOffset);
}

void CView::OnScroll(wxScrollWinEvent& event)
{
    m_scrolled = true;
    // Skipped so that the editor still does the scrolling itself.
    event.Skip();
}

void CView::OnShow(wxShowEvent& event)
{
    // Being shown or hidden is not a scroll by the user, so an earlier one is forgotten.
    m_scrolled = false;
    event.Skip();
}

void CView::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // Printing goes first, and following the scroll position waits for it: m_lineTable grows line
    // by line and is complete only at the end.
    if (m_render) {
        ContinuePrinting();
        if (m_render)
            event.RequestMore();
        return;
    }
    if (!IsShown() || !m_scrolled || m_function == kNone)
        return;
    const int lineHeight = std::max(m_editor->GetLineHeight(), 1);
    int unitX = 0, unitY = 0, startX = 0, startY = 0;
    m_editor->GetScrollPixelsPerUnit(&unitX, &unitY);
    m_editor->GetViewStart(&startX, &startY);
    const std::size_t line = std::size_t(std::max(startY * unitY / lineHeight, 0));
    if (line >= m_lineTable.size())
        return;
    const std::uint64_t a = m_lineTable[line];
    if (a == kNone || a == m_currentOffset)
        return;
    auto functions = Present<zefra::Functions>(*m_analysis);
    const zefra::Function* function = functions ? functions->FindContaining(a) : nullptr;
    // Scrolling moves the location inside the function shown, but must not switch the view to
    // another one.
    if (!function || function->GetStart() != m_function)
        return;
    // Makes PrintFunction keep the scroll position; otherwise placing the marker would scroll the
    // text under the user's hand.
    m_refresh = true;
    GoTo(a);
}

void CView::OnHideCasts(wxCommandEvent&)
{
    const bool hide = m_hideCasts->GetValue();
    m_analysis->SetOptionBool("decomp_no_cast", hide, false);
    if (ConfigStore* cache = m_hub->GetCache())
        cache->Write("GUI/DecompilerView/HideCast", hide);
    m_analysis->Invalidate(zefra::Decompiler::tag);
    m_hub->RunAnalysis(m_analysis, false);
    m_editor->SetFocus();
}

// ---------------------------------------------------------------------------
// Commands

bool CView::Copy()
{
    const wxString text = m_editor->GetSelectedText();
    // Without a selection the clipboard keeps what it has.
    if (text.empty())
        return true;
    if (wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object, so it is not deleted here.
        wxTheClipboard->SetData(new wxTextDataObject(text));
        wxTheClipboard->Close();
    }
    wxLogStatus("%zu bytes copied", text.length());
    return true;
}

bool CView::SelectAll()
{
    std::int64_t first = -1, end = -1;
    for (const BmlElement& e : m_editor->GetElements())
        if (e.value >= 0) {
            // Elements with a negative value have no place in the selection's range. The others
            // are joined to one half-open range: value 0 with span 4 and value 10 with span 2
            // select 0 to 12.
            first = first < 0 ? e.value : std::min(first, e.value);
            end = std::max(end, e.value + e.span);
        }
    if (first >= 0 && first < end)
        m_editor->SetSelection(IntervalMap(first, end));
    return true;
}

bool CView::Export()
{
    ConfigStore* cache = m_hub->GetCache();
    const wxString folder = m_panel->GetDefaultDirectory();
    wxFileDialog dialog(this, "Save decompiled output as", cache ? cache->Read("LastCwd", folder) : folder,
                        "decompiled.html", "HTML document (*.html)|*.html|Text file (*.txt)|*.txt",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK)
        return true;
    // A cancelled dialog counts as success above; from here the result is that of writing the
    // file.
    return ExportTo(dialog.GetPath());
}

bool CView::ExportTo(const wxString& path)
{
    wxString text;
    // "x.HTML" is an HTML page as much as "x.html".
    if (wxFileName(path).GetExt().Lower() == "html") {
        const auto [style, body] = m_editor->ExportHtml("c");
        text = wxString::Format("<html>\n\t<head>\n\t\t<title>Quorix decompiled view</title>\n\t\t<style>\n\t\t%s\n"
                                "\t\t</style>\n\t</head>\n\t<body style='background-color: %s'>\n\n",
                                style, m_hub->GetTheme().GetNormalBackground().GetAsString(wxC2S_HTML_SYNTAX)) +
               body + "\n\t</body>\n</html>";
    } else {
        // Any extension other than html, or none, gives plain text without colours.
        text = m_editor->GetText();
    }
    if (!WriteUtf8(path, text)) {
        // The user is told here, so a caller that gets false need not report it again.
        wxMessageBox("Cannot save current content in file " + path, "Error", wxOK | wxICON_ERROR, this);
        return false;
    }
    return true;
}

View* CreateFunctionSourceView(ViewHost* workspace, wxWindow* parent)
{
    // The parent window owns the new view and destroys it with its other children.
    return new CView(workspace, parent);
}
