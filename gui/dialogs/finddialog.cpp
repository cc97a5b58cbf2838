/*
 * Turns what the user types into a search pattern for the engine, with one page for each kind of
 * search. Tables describe the pages and check boxes, and BuildPage creates the controls from them.
 * Every change of text, option or page goes through MakePattern, which rebuilds the pattern, saves
 * the input and shows either a syntax error or an enabled Find button. OnFind accepts only a
 * pattern that exists and is not empty, so the dialog never ends with wxID_OK without one.
 */
#include "gui/dialogs/finddialog.h"

#include "engine/data/search.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/wraptext.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/config.h>
#include <wx/choicebk.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>
#include <wx/wrapsizer.h>

namespace {

// These ids tie the tables, the event table and IsChecked together. Each must be unique in the
// dialog, since IsChecked finds a check box by its id alone.
enum ControlId
{
    ID_FIND = 5,
    ID_TEXT_HEX = 6,
    ID_TEXT_STRING = 7,
    ID_STRING_ASCII = 8,
    ID_STRING_UTF16 = 9,
    ID_STRING_UTF8 = 10,
    ID_STRING_CASE = 11,
    ID_STRING_REFERENCED = 12,
    ID_TEXT_REGEX = 13,
    ID_REGEX_DOTALL = 14,
    ID_REGEX_CASE = 15,
    ID_REGEX_MULTILINE = 16,
    ID_TEXT_STRUCTURE = 17,
    ID_STRUCTURE_NAME = 18,
    ID_STRUCTURE_VALUE = 19,
    ID_STRUCTURE_COMMENT = 20,
    ID_TEXT_NUMBER = 21,
    ID_NUMBER_LSB = 22,
    ID_NUMBER_MSB = 23,
    ID_NUMBER_FLOAT = 24,
    ID_NUMBER_INTEGER = 25,
    ID_NUMBER_BYTE = 26,
    ID_NUMBER_WORD = 27,
    ID_NUMBER_DWORD = 28,
    ID_NUMBER_QWORD = 29,
};

// The label goes into the book's selector; the tooltip serves both the text field and the help
// icon beside it.
struct PageInfo
{
    const char* label;
    int textId;
    const char* tooltip;
};

// Indexed by page number, the same number BuildPattern switches on, so the order here must match
// the page constants of FindDialog.
const PageInfo kPages[FindDialog::PageCount] = {
    {"Raw bytes", ID_TEXT_HEX, "Enter a hexadecimal pattern, '?' wild cards are supported.\nExample:\n - 0d 1? 56 fd"},
    {"Number", ID_TEXT_NUMBER,
     "Enter a (hexa)decimal number to look for. Hexadecimal values must be prefixed by '0x'"},
    {"Text", ID_TEXT_STRING,
     "Enter a string to search. Unicode characters are allowed (but uncheck 'ascii string' in this case)"},
    {"Regular expression", ID_TEXT_REGEX, "Enter a PCRE2 regular expression. Unicode characters are utf-8 encoded."},
    {"Structure field", ID_TEXT_STRUCTURE,
     "Enter a string to look for in structure names, comments or values. You can also enter a (hexa)decimal number "
     "for structure values. Hexadecimal values must be prefixed by '0x'"},
};

// Titles of the Number page's three boxes.
const char* const kNumberBoxes[] = {"Bit endianness", "Encoding", "Size"};

const wxColour kErrorBackground(255, 245, 245);

// Texts the engine reads as 8-bit are UTF-8, the platform's multi-byte
// encoding here; the locale's conversion would drop anything it cannot
// represent and search for an empty text instead.
std::string Narrow(const wxString& text)
{
    return text.utf8_string();
}

// One check box: its page, its box on the Number page (-1: the page's
// wrapping row), its label, id, cache.ini key, default and tooltip.
struct Option
{
    int page;
    int box;
    const char* label;
    int id;
    const char* key;
    bool defaultValue;
    const char* tooltip;
};

// Check boxes appear on their page in this order. Creating, loading and saving them follows from
// the table alone, but a new option also needs an EVT_CHECKBOX entry to refresh the pattern and a
// place in BuildPattern to take effect.
const Option kOptions[] = {
    {FindDialog::Number, 0, "LSB", ID_NUMBER_LSB, "GUI/Find/NumberLsb", true, nullptr},
    {FindDialog::Number, 0, "MSB", ID_NUMBER_MSB, "GUI/Find/NumberMsb", false, nullptr},
    {FindDialog::Number, 1, "Integer", ID_NUMBER_INTEGER, "GUI/Find/NumberInteger", true, nullptr},
    {FindDialog::Number, 1, "Float", ID_NUMBER_FLOAT, "GUI/Find/NumberFloat", true, nullptr},
    {FindDialog::Number, 2, "Byte", ID_NUMBER_BYTE, "GUI/Find/NumberByte", true, nullptr},
    {FindDialog::Number, 2, "Word", ID_NUMBER_WORD, "GUI/Find/NumberWord", true, nullptr},
    {FindDialog::Number, 2, "Dword", ID_NUMBER_DWORD, "GUI/Find/NumberDword", true, nullptr},
    {FindDialog::Number, 2, "Qword", ID_NUMBER_QWORD, "GUI/Find/NumberQWord", true, nullptr},
    {FindDialog::Text, -1, "Ascii string", ID_STRING_ASCII, "GUI/Find/StringAscii", true, nullptr},
    {FindDialog::Text, -1, "Utf16 string", ID_STRING_UTF16, "GUI/Find/StringUtf16", true, nullptr},
    {FindDialog::Text, -1, "Utf8 string", ID_STRING_UTF8, "GUI/Find/StringUtf8", true, nullptr},
    {FindDialog::Text, -1, "Case sensitive", ID_STRING_CASE, "GUI/Find/StringCaseSensitive", false, nullptr},
    {FindDialog::Text, -1, "Only referenced strings", ID_STRING_REFERENCED, "GUI/Find/StringReferenced", false,
     nullptr},
    {FindDialog::RegularExpression, -1, "Dot all", ID_REGEX_DOTALL, "GUI/Find/RegexpDotAll", false,
     "the . symbol in regexp may match new lines"},
    {FindDialog::RegularExpression, -1, "Case sensitive", ID_REGEX_CASE, "GUI/Find/RegexpCaseSensitive", true,
     "case sensitive search"},
    {FindDialog::RegularExpression, -1, "Multi-line", ID_REGEX_MULTILINE, "GUI/Find/RegexpMultiLine", true,
     "^ and $ symbols match beginning / end of lines (instead of beginning / end of file)"},
    {FindDialog::StructureField, -1, "Field name", ID_STRUCTURE_NAME, "GUI/Find/StructureFieldName", false,
     "match in structure field names"},
    {FindDialog::StructureField, -1, "Field value", ID_STRUCTURE_VALUE, "GUI/Find/StructureFieldValue", true,
     "match in structure field values"},
    {FindDialog::StructureField, -1, "Field comment", ID_STRUCTURE_COMMENT, "GUI/Find/StructureFieldComment", false,
     "match in structure field comments"},
};

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(FindDialog, wxDialog)
    EVT_BUTTON(ID_FIND, FindDialog::OnFind)
    EVT_TEXT(ID_TEXT_HEX, FindDialog::OnChange)
    EVT_TEXT(ID_TEXT_STRING, FindDialog::OnChange)
    EVT_TEXT(ID_TEXT_REGEX, FindDialog::OnChange)
    EVT_TEXT(ID_TEXT_STRUCTURE, FindDialog::OnChange)
    EVT_TEXT(ID_TEXT_NUMBER, FindDialog::OnChange)
    EVT_TEXT_ENTER(ID_TEXT_HEX, FindDialog::OnTextEnter)
    EVT_TEXT_ENTER(ID_TEXT_STRING, FindDialog::OnTextEnter)
    EVT_TEXT_ENTER(ID_TEXT_REGEX, FindDialog::OnTextEnter)
    EVT_TEXT_ENTER(ID_TEXT_STRUCTURE, FindDialog::OnTextEnter)
    EVT_TEXT_ENTER(ID_TEXT_NUMBER, FindDialog::OnTextEnter)
    EVT_CHECKBOX(ID_STRING_ASCII, FindDialog::OnChange)
    EVT_CHECKBOX(ID_STRING_UTF16, FindDialog::OnChange)
    EVT_CHECKBOX(ID_STRING_UTF8, FindDialog::OnChange)
    EVT_CHECKBOX(ID_STRING_CASE, FindDialog::OnChange)
    EVT_CHECKBOX(ID_STRING_REFERENCED, FindDialog::OnChange)
    EVT_CHECKBOX(ID_REGEX_DOTALL, FindDialog::OnChange)
    EVT_CHECKBOX(ID_REGEX_CASE, FindDialog::OnChange)
    EVT_CHECKBOX(ID_REGEX_MULTILINE, FindDialog::OnChange)
    EVT_CHECKBOX(ID_STRUCTURE_NAME, FindDialog::OnChange)
    EVT_CHECKBOX(ID_STRUCTURE_VALUE, FindDialog::OnChange)
    EVT_CHECKBOX(ID_STRUCTURE_COMMENT, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_LSB, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_MSB, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_FLOAT, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_INTEGER, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_BYTE, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_WORD, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_DWORD, FindDialog::OnChange)
    EVT_CHECKBOX(ID_NUMBER_QWORD, FindDialog::OnChange)
wxEND_EVENT_TABLE()
// clang-format on

FindDialog::FindDialog(wxWindow* parent, const wxString& initialText, int page)
    : wxDialog(parent, wxID_ANY, "Find", wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX,
               "dialog")
{
    const ToolkitHost& host = *GetToolkitHost();
    SetFont(host.GetInterfaceFont());
    const wxConfigBase& cache = *host.GetCacheStore();

    // LastPage asks for the page of the last accepted search, or the first one when none is
    // stored.
    if (page == LastPage)
        page = static_cast<int>(cache.ReadLong("GUI/Find/Tab", 0));
    wxString text = cache.Read("GUI/Find/Needle", wxString());
    // A text from the caller takes precedence over the stored one.
    if (!initialText.empty())
        text = initialText;

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_book = new wxChoicebook(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(500, 350)));
    m_book->SetBackgroundColour(GetBackgroundColour());
    for (int n = 0; n < PageCount; ++n) {
        // Must run before AddPage: it fills m_texts[n], whose parent is the panel to be added.
        BuildPage(n, text);
        // A page outside 0-4 selects none; the book still shows its first.
        m_book->AddPage(m_texts[n]->GetParent(), kPages[n].label, n == page);
    }
    sizer->Add(m_book, 1, wxEXPAND | wxALL, FromDIP(10));

    m_message = new WrapFitText(this, wxString());
    sizer->Add(m_message, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_findButton = new wxButton(this, ID_FIND, "Find");
    // Stays disabled until MakePattern has built a pattern that is not empty.
    m_findButton->Disable();
    buttons->Add(m_findButton, 0, wxRIGHT, FromDIP(5));
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(10));

    SetSizerAndFit(sizer);
    SetIcons(wxArtProvider::GetIconBundle("wxART_FIND", "wxART_FRAME_ICON_C"));
    Centre(wxBOTH);
    m_book->Bind(wxEVT_CHOICEBOOK_PAGE_CHANGED, &FindDialog::OnPageChanged, this);
    // Until here MakePattern returns at once. The event table is active during construction, so a
    // text event could otherwise reach m_texts before all fields exist.
    m_ready = true;
    wxBookCtrlEvent first;
    // Called by hand to build the first pattern from the initial text and set the focus. The
    // handler does not read the event, so an empty one will do.
    OnPageChanged(first);
}

// Creates one page: a row with the text field and help icon, then the check boxes whose table
// entry names this page. The field goes into m_texts, from which the constructor gets the panel.
void FindDialog::BuildPage(int page, const wxString& text)
{
    const wxConfigBase& cache = *GetToolkitHost()->GetCacheStore();
    auto* panel = new wxPanel(m_book, wxID_ANY);
    panel->SetBackgroundColour(GetBackgroundColour());
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* field = new wxTextCtrl(panel, kPages[page].textId, text, wxDefaultPosition, wxDefaultSize,
                                 wxTE_PROCESS_ENTER);
    field->SetToolTip(kPages[page].tooltip);
    row->Add(field, 1, wxEXPAND | wxRIGHT, FromDIP(5));
    const int iconSize = GetHostIconSize(16);
    auto* help = new wxStaticBitmap(
        panel, wxID_ANY,
        wxArtProvider::GetBitmapBundle("wxART_HELP", "wxART_BUTTON_C").GetBitmap(wxSize(iconSize, iconSize)));
    help->SetToolTip(kPages[page].tooltip);
    row->Add(help, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(row, 0, wxEXPAND | wxALL, FromDIP(5));
    m_texts[page] = field;

    // All null at first. Rows and boxes are made when the first option needs them, so a page gets
    // no empty ones: "LSB" creates the row and the "Bit endianness" box, "MSB" then reuses both.
    wxSizer* boxes[std::size(kNumberBoxes)] = {};
    wxSizer* boxRow = nullptr;
    wxSizer* wrapRow = nullptr;
    for (const Option& option : kOptions) {
        if (option.page != page)
            continue;
        wxWindow* owner = panel;
        wxSizer* target = nullptr;
        if (option.box >= 0) {
            if (!boxRow) {
                // The three boxes wrap when the book is narrower than they are.
                boxRow = new wxWrapSizer(wxHORIZONTAL);
                sizer->Add(boxRow, 0, wxEXPAND | wxALL, FromDIP(5));
            }
            if (!boxes[option.box]) {
                auto* box = new wxStaticBoxSizer(wxHORIZONTAL, panel, kNumberBoxes[option.box]);
                boxRow->Add(box, 0, wxRIGHT | wxBOTTOM, FromDIP(10));
                boxes[option.box] = box;
            }
            // The check box becomes a child of the static box itself, as wxWidgets advises for
            // controls laid out inside one.
            owner = static_cast<wxStaticBoxSizer*>(boxes[option.box])->GetStaticBox();
            target = boxes[option.box];
        } else {
            if (!wrapRow) {
                wrapRow = new wxWrapSizer(wxHORIZONTAL);
                sizer->Add(wrapRow, 0, wxEXPAND | wxALL, FromDIP(5));
            }
            target = wrapRow;
        }
        auto* check = new wxCheckBox(owner, option.id, option.label);
        // The saved state, or the table's default when the key has not been written yet.
        check->SetValue(cache.ReadBool(option.key, option.defaultValue));
        if (option.tooltip)
            check->SetToolTip(option.tooltip);
        target->Add(check, 0, wxALL, FromDIP(5));
    }
    panel->SetSizer(sizer);
}

// Searches all pages, not just the visible one. An id without a check box reads as unchecked.
bool FindDialog::IsChecked(int id) const
{
    const auto* check = wxDynamicCast(FindWindow(id), wxCheckBox);
    return check && check->GetValue();
}

// Reads the text and the page's check boxes into a new pattern. An InvalidPatternSyntax thrown on
// the way is left to MakePattern, which shows it to the user.
std::shared_ptr<zefra::FindPattern> FindDialog::BuildPattern(int page, const wxString& text) const
{
    switch (page) {
    case RawBytes:
        return std::make_shared<zefra::HexPattern>(Narrow(text));
    case Number:
        return std::make_shared<zefra::NumberPattern>(
            Narrow(text), IsChecked(ID_NUMBER_LSB), IsChecked(ID_NUMBER_MSB), IsChecked(ID_NUMBER_INTEGER),
            IsChecked(ID_NUMBER_FLOAT), IsChecked(ID_NUMBER_BYTE), IsChecked(ID_NUMBER_WORD),
            IsChecked(ID_NUMBER_DWORD), IsChecked(ID_NUMBER_QWORD));
    case Text:
        // The Text page passes wide characters; the other pages pass UTF-8 bytes.
        return std::make_shared<zefra::StringPattern>(text.ToStdWstring(), IsChecked(ID_STRING_ASCII),
                                                      IsChecked(ID_STRING_UTF16), IsChecked(ID_STRING_UTF8),
                                                      IsChecked(ID_STRING_CASE), IsChecked(ID_STRING_REFERENCED));
    case RegularExpression:
        return std::make_shared<zefra::RegexPattern>(Narrow(text), IsChecked(ID_REGEX_DOTALL),
                                                     IsChecked(ID_REGEX_CASE), IsChecked(ID_REGEX_MULTILINE), true);
    case StructureField:
        return std::make_shared<zefra::StructurePattern>(Narrow(text), IsChecked(ID_STRUCTURE_NAME),
                                                         IsChecked(ID_STRUCTURE_VALUE),
                                                         IsChecked(ID_STRUCTURE_COMMENT));
    default:
        return nullptr;
    }
}

// Writes only the options of the given page, so the stored values of the others stay as they are.
void FindDialog::StoreOptions(int page) const
{
    wxConfigBase& cache = *GetToolkitHost()->GetCacheStore();
    for (const Option& option : kOptions)
        if (option.page == page)
            cache.Write(option.key, IsChecked(option.id));
}

void FindDialog::MakePattern()
{
    if (!m_ready)
        return;
    // Dropped first, so that a text with a syntax error leaves no earlier pattern behind for
    // OnFind to accept.
    m_pattern.reset();
    wxConfigBase& cache = *GetToolkitHost()->GetCacheStore();
    const int page = m_book->GetSelection();
    // The selection is wxNOT_FOUND (-1) when the book has no current page; it must not be used as
    // an index then.
    const bool hasPage = page >= 0 && page < PageCount;
    wxTextCtrl* field = hasPage ? m_texts[page] : nullptr;
    const wxString text = field ? field->GetValue() : wxString();

    bool failed = false;
    if (hasPage) {
        try {
            m_pattern = BuildPattern(page, text);
            // Reached only when the pattern was built, so neither the options nor the text of a
            // failed attempt are stored.
            StoreOptions(page);
            cache.Write("GUI/Find/Needle", text);
        } catch (const zefra::InvalidPatternSyntax& error) {
            failed = true;
            m_message->SetLabel(wxString::FromUTF8(error.what()));
            field->SetBackgroundColour(kErrorBackground);
            // Black is set along with the pale background, because a dark theme's light text would
            // be unreadable on it.
            field->SetForegroundColour(*wxBLACK);
            field->Refresh();
            m_findButton->Disable();
        }
    } else {
        cache.Write("GUI/Find/Needle", text);
    }

    // Every page shows the same text; no page hears about it.
    for (wxTextCtrl* other : m_texts)
        if (other->GetValue() != text)
            other->ChangeValue(text);

    // Takes back the error look, as null colours restore the control's defaults. A pattern exists
    // only if there was a valid page, so `field` is not null here. An empty text may well be
    // valid, but Find stays disabled for it.
    if (m_pattern && !failed) {
        field->SetBackgroundColour(wxNullColour);
        field->SetForegroundColour(wxNullColour);
        field->Refresh();
        m_message->SetLabel(wxString());
        m_findButton->Enable(!m_pattern->IsEmpty());
    }
    Refresh();
}

void FindDialog::OnChange(wxCommandEvent&)
{
    MakePattern();
}

void FindDialog::OnTextEnter(wxCommandEvent& event)
{
    // Rebuilds first, so the search uses exactly the text now in the field. If that fails there is
    // no pattern, and OnFind leaves the dialog open with the error showing.
    MakePattern();
    OnFind(event);
}

void FindDialog::OnFind(wxCommandEvent&)
{
    // Needed although the button is disabled in these cases, because Enter arrives here without
    // the button.
    if (!m_pattern || m_pattern->IsEmpty())
        return;
    // The page is remembered only for an accepted search, whereas text and options are saved at
    // each valid change and so survive a Cancel.
    GetToolkitHost()->GetCacheStore()->Write("GUI/Find/Tab", static_cast<long>(m_book->GetSelection()));
    EndDialog(wxID_OK);
}

void FindDialog::OnPageChanged(wxBookCtrlEvent&)
{
    // The same text means something else on each page: "10" is a byte pattern under "Raw bytes"
    // and a decimal value under "Number". The pattern is therefore rebuilt at every switch.
    MakePattern();
    if (wxWindow* page = m_book->GetCurrentPage()) {
        for (wxWindow* child : page->GetChildren()) {
            // The text field is a direct child of the page's panel and its only wxTextCtrl, so the
            // first match is the right one. Selecting its content lets the user type over it.
            if (auto* field = wxDynamicCast(child, wxTextCtrl)) {
                field->SetFocus();
                field->SelectAll();
                break;
            }
        }
    }
    // The message may have appeared or gone with the new page, which changes the height left for
    // the book.
    Layout();
}
