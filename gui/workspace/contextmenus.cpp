// The menu of one annotation element or of the selection: a head that
// depends on the element's kind, then the tail every kind shares
// (menutail.cpp). The head leaves settings that the tail reads.
#include "gui/workspace/clientdata.h"
#include "gui/workspace/menubuilder.h"
#include "gui/workspace/projectpanel.h"

#include "engine/code/decompiler.h"
#include "engine/code/instruction.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/annotation.h"
#include "engine/core/filetype.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/core/user.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"

#include <wx/menu.h>

#include <algorithm>
#include <exception>

namespace {

// Builds the right-click menu of one element, or of the current selection. CreateSelectionMenu
// looks up the element that matches the last selection and hands it to CreateContextMenu, which
// tests the element's dynamic type in a fixed order and adds the items of the first kind that
// matches. Along the way it fills a ContextMenuSettings, and AppendContextTail then reads those
// settings to add the shared items. Virtual files and reference lists return before that tail. The
// target stored on the menu as client data tells the item handlers what they act on.
constexpr std::uint64_t kNone = ~std::uint64_t(0);
// The entries of a cross-reference list offered as items; more go to the
// cross-references preview.
constexpr std::size_t kListedReferences = 5;

// A null annotation is no selection, so callers need not test for one first.
bool IsSelection(const std::shared_ptr<const zefra::Annotation>& annotation)
{
    return annotation && annotation->GetTag() == zefra::Selected::tag;
}

// The menu title of an element: a structure's name, another named element's
// name, the selection's range, else none.
wxString NoteTitle(const std::shared_ptr<const zefra::Annotation>& annotation, const zefra::Note* note,
                   const std::shared_ptr<zefra::Analysis>& analysis)
{
    // The casts accept a null note and give null, so a menu without an element simply gets no
    // title from them.
    if (const auto* access = dynamic_cast<const zefra::StructAccess*>(note))
        return wxString(access->GetName());
    if (const auto* named = dynamic_cast<const zefra::NamedNote*>(note))
        return wxString(named->GetName());
    if (IsSelection(annotation)) {
        // The second bracket faces outward because the end is exclusive: a start of 0x400 with a
        // size of 0x10 is shown as 0x400 to 0x410, and the byte at 0x410 is not part of it. A
        // selection whose note has no location falls through to the empty title.
        const auto* range = dynamic_cast<const zefra::LocalizedNote*>(note);
        if (range)
            return wxString::Format("SELECTION: [%s-%s[", FormatAddress(range->GetStart(), analysis, true),
                                    FormatAddress(range->GetStart() + range->GetSize(), analysis, true));
    }
    return wxString();
}

// The edit label and copy noun of a structure field by its type code.
struct FieldWords
{
    const char* editLabel; // null: the preview label stays
    const char* copyNoun;
    bool pointer;
};

// Codes outside the listed ranges, such as 29, 33, 45 or the -1 passed for a missing field, reach
// the last return and get the general field wording.
FieldWords WordsOfFieldType(int type)
{
    if ((type >= 0 && type <= 28) || type == 57 || type == 58)
        return {"Edit numerical field", "number", false};
    if (type == 30 || type == 31)
        return {"Edit structure", "expanded structure", false};
    // Shares the copy noun of 30 and 31, but the null label leaves the settings' own preview label
    // in place.
    if (type == 32)
        return {nullptr, "expanded structure", false};
    if (type >= 34 && type <= 37)
        return {"Edit string value", "string value", false};
    if (type >= 38 && type <= 44)
        return {"Edit date", "date", false};
    // The pointer flag only allows a jump item; the caller also checks that the field really is a
    // PointerField.
    if (type >= 46 && type <= 56)
        return {"Edit pointer address", "pointer", true};
    return {"Edit field content", "field", false};
}

wxString UserNoteLabel(bool present, const char* edit, const char* add)
{
    return present ? wxString(edit) : wxString(add);
}

} // namespace

// The caller's address is used only when the note has no location of its own. The note may be
// null: every cast below then fails and the menu consists of the tail with default settings. The
// result is never null, even after a failure.
std::unique_ptr<wxMenu> ProjectPanel::CreateContextMenu(std::shared_ptr<const zefra::Annotation> annotation,
                                                        const zefra::Note* note, std::uint64_t address,
                                                        bool withXrefs)
{
    // The toolkit shows a title only when the menu is made with it.
    wxString title;
    // The title has its own try block, so that a failure here costs only the title and the menu is
    // still built.
    try {
        title = NoteTitle(annotation, note, m_analysis);
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    auto menu = std::make_unique<wxMenu>(title);
    try {
        // From here on address is the element's start, even if the click was in its middle. The
        // user note lookups below and the target both rely on this.
        const auto* located = dynamic_cast<const zefra::LocalizedNote*>(note);
        if (located)
            address = located->GetStart();
        ContextMenuTarget target{annotation, note, address, withXrefs, {}, {}};
        // Other kinds of note leave both script texts empty in the target.
        if (const auto* scriptable = dynamic_cast<const zefra::ScriptableNote*>(note)) {
            target.scriptSnippet = scriptable->GetScriptSnippet(m_analysis);
            target.scriptHelp = scriptable->GetScriptHelp();
        }
        // Set before any item is added, so that the branches which return early also leave a menu
        // whose handlers can find their target. The menu owns the object from here on.
        menu->SetClientObject(NewNoteClientData(target));

        ContextMenuSettings settings;
        MenuBuilder b(*this, *menu);
        wxMenu& m = *menu;
        const zefra::Analysis& analysis = *m_analysis;

        // This kind gets these three items alone: it returns before the settings are used.
        if (dynamic_cast<const zefra::VirtualFile*>(note)) {
            b.Add(m, "Open", "wxART_FILE_OPEN", &ProjectPanel::OnContextOpenSubFile);
            b.Add(m, "Open (new tab)", "wxART_FILE_OPEN_NEW", &ProjectPanel::OnContextOpenSubFileNewTab);
            b.Add(m, "Dump to file ...", "wxART_DUMP", &ProjectPanel::OnContextDumpVirtualFile);
            return menu;
        }
        // The first matching cast wins in this chain, so the order decides which menu a note gets
        // if it fits more than one type. Check the type hierarchy before moving a branch or adding
        // one.
        if (const auto* match = dynamic_cast<const zefra::PatternMatch*>(note)) {
            if (const zefra::ScanRule* rule = match->GetRule())
                b.AddSubmenu(m, CreateYaraRuleMenu(*rule), "Yara rule " + MenuLabelText(wxString::FromUTF8(rule->GetName())),
                             "wxART_NOTE_MATCH");
            settings.previewLabel = "View Yara rule";
            settings.copyNoun = "pattern";
        } else if (const auto* access = dynamic_cast<const zefra::StructAccess*>(note)) {
            const zefra::Field* field = access->GetField();
            // An access without a field is given -1, which ends in the general wording rather than
            // in a null dereference.
            const FieldWords words = WordsOfFieldType(field ? field->GetType() : -1);
            if (words.editLabel)
                settings.previewLabel = words.editLabel;
            settings.copyNoun = words.copyNoun;
            // A field numbered as a pointer that is not one gets no jump.
            const auto* pointer = dynamic_cast<const zefra::PointerField*>(field);
            if (words.pointer && pointer) {
                // A pointer field may have no target to offer; kNone marks that, and the jump item
                // is then left out.
                const std::uint64_t target = pointer->GetTarget(analysis, access->GetAccess());
                if (target != kNone)
                    b.Add(m, wxString::Format("Go to pointer target (%s)", FormatAddress(target, m_analysis, true)),
                          "wxART_GOTO", &ProjectPanel::OnContextGotoPointer);
            }
            const bool userType = ComponentHolds<zefra::UserTypes>(analysis, access->GetStart());
            if (GetCurrentViewId() != 3)
                b.Add(m, "Display in structure view", "wxART_ZOOM_IN", &ProjectPanel::OnContextDisplayInStructureView);
            // A structure gets its preview item here, ahead of the tail. The label has to be used
            // before the next line clears it, and the tail then receives an empty one, as it does
            // for a selection.
            b.Add(m, settings.previewLabel, "wxART_EDIT", &ProjectPanel::OnContextPreviewStructure);
            settings.previewLabel.clear();
            if (userType)
                b.Add(m, "Edit/delete user data type", "wxART_VIEW_TYPES", &ProjectPanel::OnContextEditType);
        } else if (dynamic_cast<const zefra::SubFile*>(note)) {
            b.Add(m, "Open", "wxART_FILE_OPEN", &ProjectPanel::OnContextOpen);
            b.Add(m, "Open (new tab)", "wxART_FILE_OPEN_NEW", &ProjectPanel::OnContextOpenNewTab);
            settings.previewLabel = "Preview file";
            settings.allButNoun = "carved file";
            settings.dump = true;
            m.AppendSeparator();
        } else if (const auto* string = dynamic_cast<const zefra::String*>(note)) {
            settings.stringElement = true;
            settings.allButNoun = "string";
            const bool binary = string->GetSubKind() == 3;
            // For this kind the text is never read: both pattern settings are fixed, whatever the
            // subkind says.
            if (string->GetKind() == 3) {
                settings.noTextPattern = true;
                settings.stringPattern = false;
                settings.code = true;
            } else {
                settings.noTextPattern = binary;
                // The string pattern is kept only for text made wholly of codes up to 127: one é
                // (233) turns it off, while an empty text passes. The unsigned cast makes a
                // negative wchar_t a large number, so that it fails the test too.
                const std::wstring text = string->GetText(zefra::AsciiCharset(5));
                settings.stringPattern =
                    !binary && std::all_of(text.begin(), text.end(), [](wchar_t c) { return unsigned(c) <= 127; });
            }
            settings.copyNoun = binary ? "Binary string" : "String";
            settings.yaraNoun = binary ? "binary string" : "string";
            const wxString& noun = settings.yaraNoun;
            b.Add(m, wxString::Format("Open %s", noun), "wxART_FILE_OPEN", &ProjectPanel::OnContextOpenString);
            b.Add(m, wxString::Format("Open %s in new tab", noun), "wxART_FILE_OPEN_NEW",
                  &ProjectPanel::OnContextOpenStringNewTab);
            b.Add(m, wxString::Format("Dump %s ", noun), "wxART_DUMP", &ProjectPanel::OnContextDumpString);
            m.AppendSeparator();
            b.Add(m, "Search in current file ...", "wxART_FIND", &ProjectPanel::OnContextSearchString);
            b.AddInert(m, "Search in other files ...", "wxART_CORPUS_SEARCH");
            // The tag may be absent, so it is tested before it is compared; without the tag "URL"
            // the last argument is false.
            const auto& tag = string->GetTag();
            b.Add(m, "Download and Analyze", "wxART_DOWNLOAD", &ProjectPanel::OnContextDownloadString,
                  tag && *tag == "URL");
            m.AppendSeparator();
            if (const auto signatures = FindComponent<zefra::Signatures>(analysis)) {
                // The lookup uses the string's first address only, so a match that begins further
                // inside the string is not searched for here.
                const zefra::PatternMatch* over = signatures->FindContaining(string->GetStart());
                const zefra::ScanRule* rule = over ? over->GetRule() : nullptr;
                // Testing rule first also covers a missing match, because rule is null whenever
                // over is; only then may over be dereferenced.
                if (rule && rule->GetFlag() && over->GetStart() < string->GetEnd())
                    b.AddSubmenu(m, CreateYaraRuleMenu(*rule),
                                 "Yara rule " + MenuLabelText(wxString::FromUTF8(rule->GetName())),
                                 "wxART_NOTE_MATCH");
            }
        } else if (dynamic_cast<const zefra::Instruction*>(note)) {
            settings.previewLabel = "View opcode encoding";
            settings.copyNoun = "Opcode";
            settings.yaraNoun = "opcode";
            settings.code = true;
            settings.ranged = false;
            settings.nop = true;
            const bool decompiler =
                dynamic_cast<const zefra::FunctionDecompiler*>(m_analysis->GetOrCreate<zefra::Decompiler>().get());
            b.Add(m, "Decompile there", "wxART_VIEW_DECOMPILER", &ProjectPanel::OnContextDecompileAt, decompiler);
            m.AppendSeparator();
            // One handler serves both wordings in each of these three items; only the label
            // depends on whether the address already holds a user entry.
            b.Add(m,
                  UserNoteLabel(ComponentHolds<zefra::UserComments>(analysis, address), "Edit/delete comment",
                                "Add comment"),
                  "wxART_COMMENTS", &ProjectPanel::OnContextSetComment);
            b.Add(m,
                  UserNoteLabel(ComponentHolds<zefra::UserHighlights>(analysis, address),
                                "Edit/delete user annotation", "Add user annotation"),
                  "wxART_HIGHLIGHT", &ProjectPanel::OnContextSetHighlight);
            b.Add(m,
                  UserNoteLabel(ComponentHolds<zefra::UserFunctions>(analysis, address), "Unforce function start",
                                "Force function start"),
                  "wxART_TAB_FUNCTIONS", &ProjectPanel::OnContextForceFunctionStart);
        } else if (dynamic_cast<const zefra::Function*>(note)) {
            settings.allButNoun = "function";
            b.Add(m, "Rename", "wxART_TRANSFORM", &ProjectPanel::OnContextSetLabel);
            b.Add(m, "Show call graph", "wxART_GRAPH", &ProjectPanel::OnContextShowCallGraph);
            b.AddInert(m, "Search in other files ... (exact)", "wxART_CORPUS_SEARCH");
            settings.previewLabel = "Preview function";
            settings.yaraNoun = "function";
            settings.code = settings.nop = settings.dump = true;
            m.AppendSeparator();
        } else if (dynamic_cast<const zefra::UserHighlight*>(note)) {
            b.Add(m, "Edit user annotation", "wxART_TRANSFORM", &ProjectPanel::OnContextEditUserHighlight);
            b.Add(m, "Delete user annotation", "wxART_DELETE", &ProjectPanel::OnContextDeleteUserHighlight);
            m.AppendSeparator();
            b.Add(m, "Open", "wxART_FILE_OPEN", &ProjectPanel::OnContextOpen);
            b.Add(m, "Open (new tab)", "wxART_FILE_OPEN_NEW", &ProjectPanel::OnContextOpenNewTab);
            m.AppendSeparator();
            settings.previewLabel = "View user note";
        } else if (IsSelection(annotation) && located) {
            // Reached only when none of the casts above matched, as with the plain located element
            // that CreateSelectionMenu passes. Both conditions are needed, since the items act on
            // a range.
            settings.allButNoun = "bytes range";
            b.Add(m, "Open", "wxART_FILE_OPEN", &ProjectPanel::OnContextOpen);
            b.Add(m, "Open (new tab)", "wxART_FILE_OPEN_NEW", &ProjectPanel::OnContextOpenNewTab);
            m.AppendSeparator();
            b.Add(m, "Magic select", "wxART_MAGIC", &ProjectPanel::OnContextMagicSelect);
            b.Add(m,
                  UserNoteLabel(ComponentHolds<zefra::UserHighlights>(analysis, address),
                                "Edit/delete user annotation ...", "Add user annotation ..."),
                  "wxART_HIGHLIGHT", &ProjectPanel::OnContextSetHighlight);
            b.Add(m, "Change selection size ...", "wxART_SELECT", &ProjectPanel::OnContextResizeSelection);
            b.Add(m, "Shift selected bytes up/down ...", "wxART_RESIZE", &ProjectPanel::OnContextMoveSelection);
            b.Add(m, "Remove selected bytes", "wxART_FILE_DELETE", &ProjectPanel::OnContextDeleteSelection);
            m.AppendSeparator();
            b.Add(m, "Search in current file ...", "wxART_FIND", &ProjectPanel::OnContextSearchSelection);
            b.AddInert(m, "Search in other files ...", "wxART_CORPUS_SEARCH");
            b.Add(m, "Download selected url and Analyze", "wxART_DOWNLOAD",
                  &ProjectPanel::OnContextDownloadSelection);
            settings.yaraNoun = "selection";
            settings.code = true;
            settings.copyNoun = "Bytes";
            settings.previewLabel.clear();
            settings.dump = true;
            settings.selectable = false;
            settings.nop = false;
            m.AppendSeparator();
        } else if (const auto* references = dynamic_cast<const zefra::References*>(note)) {
            const auto& list = references->GetList();
            for (std::size_t i = 0; i < list.size() && i < kListedReferences; ++i) {
                // Copied because the handler below runs when the item is clicked, after this loop
                // and its references are gone.
                const zefra::Reference entry = list[i];
                b.Add(m, FormatAddress(entry.address, m_analysis, false), GetReferenceArtId(entry.kind),
                      [this, entry] { ViewAs(entry.address, 22, true, true); });
            }
            // Five references are all listed without this item; with six, the first five are
            // listed and this one leads to the rest.
            if (list.size() > kListedReferences)
                b.Add(m, "more ...", "wxART_NOTE_REFERENCE", &ProjectPanel::OnContextPreviewXrefs);
            return menu;
        } else if (const auto* constant = dynamic_cast<const zefra::Constant*>(note)) {
            // The name's characters cut to 8 bits.
            wxString noun;
            // Keeps the low byte of each character: U+0141 becomes 0x41, the letter A.
            for (wchar_t c : constant->GetName())
                noun += wxUniChar(unsigned(c) & 0xFF);
            settings.yaraNoun = noun;
            settings.stringPattern = false;
            settings.code = false;
            settings.copyNoun = "Constant bytes";
            settings.dump = true;
            b.AddInert(m, "Search in other files ...", "wxART_CORPUS_SEARCH");
            m.AppendSeparator();
        }

        // Must come after the whole chain, since the tail depends on the settings the matching
        // branch has left.
        AppendContextTail(b, settings, target);
    } catch (const std::exception& e) {
        // The items added before the failure stay, so the user gets a shorter menu instead of
        // none.
        ReportMenuFailure(e.what());
    }
    return menu;
}

// Looks for the element whose start and size both equal the last selection's; one that merely
// overlaps it does not count. Whenever there is nothing to offer, the result is an empty menu and
// not null, so callers can use it without a test.
std::unique_ptr<wxMenu> ProjectPanel::CreateSelectionMenu()
{
    try {
        // Preview workspaces and text files may have no selection at all.
        const auto selected = FindComponent<zefra::Selected>(*m_analysis);
        if (!selected)
            return std::make_unique<wxMenu>();
        const zefra::SelectedRange range = selected->GetLastSelection();
        // An empty range gets an empty menu here, before the elements are searched.
        if (range.GetSize() == 0)
            return std::make_unique<wxMenu>();
        // The element of the annotation stands for the selection: the menu's
        // client data then holds it with the annotation that owns it.
        for (const zefra::LocalizedNote& element : selected->GetElements())
            if (element.GetStart() == range.GetStart() && element.GetSize() == range.GetSize())
                return CreateContextMenu(selected, &element, range.GetStart(), false);
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    // Reached when no element matches the range exactly, and also after a reported failure.
    return std::make_unique<wxMenu>();
}
