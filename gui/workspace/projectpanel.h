// The workspace of one open file: its analysis, its views and the commands
// that act on them.
#pragma once

#include "gui/views/viewhost.h"

#include <wx/string.h>

#include <array>
#include <deque>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zefra {
class Analysis;
class File;
class FileType;
class Annotation;
class FindPattern;
class Function;
class VirtualFile;
class Note;
class ScanRule;
struct RuleFileResult;
class SearchResult;
class SearchResults;
namespace capa {
class RuleDefinition;
}
namespace yara {
struct Pattern;
}
}
class AnalysisEvent;
class NoteClientData;
class RangeClientData;
class AnnotationEvent;
class CapaView;
class DisasmApp;
class NavigationEvent;
class PreviewPane;
class SignatureView;
class View;
class wxBusyInfo;
class wxTimer;

/// A sub-file was unpacked off the GUI thread for a workspace (for its
/// analysis id): the event's extra long is the request's number, unique in
/// the process, its payload the outcome. Queued to the hub by the unpacking
/// thread; nobody takes it when the workspace closed meanwhile.
wxDECLARE_EVENT(EVT_SUBFILE_UNPACKED, wxThreadEvent);

/// The image base typed in the image-base entry: hexadecimal digits, with or
/// without "0x", or decimal digits after "#"; none for anything else or a
/// value beyond the signed 64-bit range.
std::optional<std::int64_t> ParseImagebaseText(const wxString& text);

class ProjectPanel : public ViewHost
{
public:
    /// "No offset" of the pending navigation and of GotoAddress.
    static constexpr std::uint64_t NoOffset = ~std::uint64_t(0);
    /// Slots of the views array: index = view id (1-21, 0 unused).
    static constexpr int ViewSlots = 22;
    /// The most places the navigation history keeps (the oldest go first).
    static constexpr std::size_t MaxHistory = 1000;

    struct HistoryEntry
    {
        std::uint64_t address;
        int viewId;

        bool operator==(const HistoryEntry&) const = default;
    };

    /// Builds the workspace as a child of `parent`. With `showFirstView` the
    /// view named by "GUI/FirstView" is created and shown; the others come
    /// with CreateViews. Registers the analysis' three callbacks (they only
    /// queue hub events) and binds the hub handlers. Throws
    /// std::runtime_error for an empty analysis handle.
    ProjectPanel(DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent,
                 ProjectPanel* parentProject, const wxSize& size = wxDefaultSize, bool showFirstView = true,
                 bool inMainWindow = true);
    ~ProjectPanel() override;

    DisasmApp* GetHub() const override { return m_app; }
    PreviewPane* GetPreviewPane() const override;
    const std::shared_ptr<zefra::Analysis>& GetAnalysis() const override { return m_analysis; }
    std::uint16_t GetAnalysisId() const;
    /// The analysed file's name.
    wxString GetLabel() const override;
    ProjectPanel* GetParentProject() const { return m_parentProject; }
    ProjectPanel* GetPartner() const override { return m_partner; }
    /// Pairs this workspace with the one shown beside it for comparison (or
    /// parts it, with null); the analysis compares the two files from its
    /// next run on.
    void SetPartner(ProjectPanel* partner);
    bool IsInMainWindow() const override { return m_inMainWindow; }

    // --- views ---------------------------------------------------------------

    /// The view in front, or null.
    View* GetCurrentView() const override { return m_currentView; }
    /// The view of an id 1-21 (aliases 17-21 resolved), or null. A view
    /// waiting to be made (CreateViewsLater) is made now.
    View* GetView(int viewId);
    /// The view of an id as far as it was made already; null for a view not
    /// made yet.
    View* FindMadeView(int viewId) const;
    int GetCurrentViewId() const override;
    /// The last used view of a pair alias (17-21); other ids unchanged.
    int ResolveViewId(int viewId) const;
    /// Creates the views whose ids are in the set; empty: every missing view.
    void CreateViews(std::set<int> viewIds);
    /// Makes every missing view while the window is idle, one view a turn,
    /// so that opening a file never holds the window for all of them at
    /// once. A view asked for before its turn (GetView, SwitchView) is made
    /// at once; a view made after results finished shows them.
    void CreateViewsLater();
    /// Whether views wait to be made by CreateViewsLater.
    bool HasViewsToMake() const { return !m_viewsToMake.empty(); }
    /// Puts `view`, a child of this workspace, in the slot of its view id
    /// (1-21 but 10), hidden; a view held there before is destroyed.
    void AdoptView(View* view);
    /// Makes a view current, hiding the previous one. Aliases 17-21 stand for
    /// the pair's last used view. `notify` focuses it, posts EVT_VIEW_CHANGED
    /// and switches the partner too. Returns the current view (may be null).
    View* SwitchView(int viewId, bool notify, bool show) override;
    /// True when the view of `viewId` exists and was not current already.
    bool SetCurrentView(int viewId);
    /// Whether a script of this workspace is running.
    bool IsScriptRunning() const;

    // --- navigation ------------------------------------------------------------

    /// The address last shown in a view of this workspace.
    std::uint64_t GetCurrentOffset() const override { return m_currentOffset; }
    std::uint64_t GetCursorAddress() const { return m_currentOffset; }
    bool IsLocated() const { return m_located; }
    /// Shows `address` in a view (22: the view that suits the address); with
    /// `record` the move enters the history. `automaticFallback` chooses the
    /// view from the address when the current view shows no file place.
    void ViewAs(std::uint64_t address, int viewId, bool record, bool automaticFallback) override;
    /// Makes `address` visible without recording it (NoOffset: nothing).
    void GotoAddress(std::uint64_t address);
    /// Asks a location with the goto dialog and shows it in the current view
    /// (or the view that suits it); the text typed enters the recent goto
    /// texts.
    void Goto();
    /// Selects the place of the newest edit that has one and shows it;
    /// "No last modification" when no edit has a place.
    void GotoLastModification() override;
    /// Texts that led the goto dialog to an address, newest first, at most 30.
    const std::vector<std::string>& GetGotoHistory() const { return m_gotoHistory; }
    const std::vector<HistoryEntry>& GetHistory() const { return m_history; }
    size_t GetHistoryIndex() const { return m_historyIndex; }
    /// The entries before the index, nearest first.
    std::vector<HistoryEntry> GetBackHistory() const;
    void GoBack(size_t n) override;
    void GoForth(size_t n) override;
    /// A move performed at the next idle time.
    void SetPendingNavigation(int viewId, std::uint64_t address);
    /// Moves the partner's views to the place of the partner's file aligned
    /// with the current offset, unless "Diff/SyncDiffScroll" is off.
    void SyncDiffScroll();

    // --- settings ------------------------------------------------------------

    /// Copies the analysis settings into the analysis' options, unforced.
    void ApplyAnalysisOptions();
    int GetCharset() const { return m_charset; }
    bool GetShowHexadecimalNumbers() const { return m_showHexNumbers; }

    // --- saving and closing ----------------------------------------------------

    /// Saves to the file's own path; false without a path or on failure.
    bool Save();
    /// Save, else asks a path ("Save opened file as") and saves there.
    bool InteractiveSaveAs();
    /// Writes the project file (when dirty) and the file (when dirty or to
    /// another path) to `target`. False on a failure reported to the user.
    bool SaveAs(const std::filesystem::path& target);
    bool SaveAs(const wxString& target);
    bool LoadProject(const std::filesystem::path& path);
    bool LoadProject(const wxString& path);
    /// Reads the project file `path` on a worker thread while the window
    /// goes on; back on the GUI thread its contents replace the user
    /// annotations, or one message says why the file could not be restored
    /// (and the damaged file is kept aside before a save replaces it). Then,
    /// with `runAfter`, the analysis is queued for its first run. A result
    /// that arrives after a newer load started, or after the workspace
    /// closed, is dropped.
    void LoadProjectInBackground(const wxString& path, bool runAfter);
    /// Whether a project file is being read.
    bool IsLoadingProject() const { return m_loadingProject; }
    /// The project file whose load failed, kept aside before the next save
    /// writes over it; empty when there is none.
    const wxString& GetDamagedProject() const { return m_damagedProject; }
    /// Start folder of the file dialogs: the file's folder, else the parent
    /// workspace's; may be empty.
    wxString GetDefaultDirectory() const override;
    /// The analysed file as the closing questions name it: its path, or the
    /// display name of bytes held only in memory.
    wxString GetFileDisplayName() const;
    /// Whether closing would lose the file's bytes: changed bytes of a file
    /// on disk, or bytes held only in memory that were not written anywhere
    /// since they last changed (a member of another file: changed ones).
    bool HasUnsavedBytes() const;
    /// Marks the file as a member unpacked from another file, which can be
    /// unpacked again: unchanged, it is not asked about at close.
    void SetMemberOfAnotherFile() { m_memberOfAnotherFile = true; }
    /// Asks about unsaved documents, bytes and user changes; with
    /// `skipScriptCheck` false also refuses while a script runs. True when
    /// the workspace may close.
    bool CanClose(bool skipScriptCheck);
    void SetFocus() override;

    // --- edits (edits.cpp) -------------------------------------------------------

    EditResult ApplyEdit(std::shared_ptr<zefra::UndoableOperation> operation, const wxString& refusal) override;
    EditResult StepHistory(HistoryStep step) override;
    std::size_t GetWaitingEdits() const override { return m_waitingEdits.size(); }

    // --- right-click menus (contextmenus.cpp) ------------------------------------

    std::unique_ptr<wxMenu> CreateContextMenu(std::shared_ptr<const zefra::Annotation> annotation,
                                              const zefra::Note* note, std::uint64_t address,
                                              bool withXrefs) override;
    std::unique_ptr<wxMenu> CreateSelectionMenu() override;
    std::unique_ptr<wxMenu> CreateAddressMenu(std::uint64_t address, bool withAnnotations, int depth) override;
    std::unique_ptr<wxMenu> CreateMultiStringsMenu(std::vector<std::shared_ptr<const zefra::String>> strings) override;
    std::unique_ptr<wxMenu> CreateStringMenu(const wxString& text) override;
    /// Menus of several entries selected in a list (listmenus.cpp); each
    /// element handle keeps its annotation alive while the menu lives.
    /// Sub-files are carved files or entries of the virtual file system.
    std::unique_ptr<wxMenu> CreateMultiFilesMenu(std::vector<std::shared_ptr<const zefra::Note>> files);
    std::unique_ptr<wxMenu> CreateMultiFunctionsMenu(std::vector<std::shared_ptr<const zefra::Function>> functions);
    /// The menu of one Yara rule (its commands find it by identifier) and
    /// of one capa rule (by name).
    std::unique_ptr<wxMenu> CreateYaraRuleMenu(const zefra::ScanRule& rule) override;
    std::unique_ptr<wxMenu> CreateCapaRuleMenu(const zefra::capa::RuleDefinition& rule) override;
    /// The identifier of the rule open in the Yara signature view's editor;
    /// empty when there is none.
    wxString GetCurrentYaraRule();
    /// The workspace's Yara view, made when it is missing; null in a
    /// workspace that cannot have one.
    SignatureView* GetYaraView();
    /// The workspace's capa view, made when it is missing; null in a
    /// workspace that cannot have one.
    CapaView* GetCapaView();
    /// Whether a transform chain was applied that can be applied again.
    bool HasLastTransform() const;

    // --- right-click menu commands --------------------------------------------
    // Each reads the client data of the menu that reports it (clientdata.h).

    // Sub-files, scripts, rule searches and downloads (subfiles.cpp,
    // scriptcommands.cpp, rulecommands.cpp).
    void OnContextCalculator(wxCommandEvent& event);
    void OnContextDownloadSelection(wxCommandEvent& event);
    void OnContextDownloadString(wxCommandEvent& event);
    void OnContextDumpVirtualFile(wxCommandEvent& event);
    void OnContextFindCapaMatches(wxCommandEvent& event);
    void OnContextFindYaraMatches(wxCommandEvent& event);
    void OnContextOpenCapaRule(wxCommandEvent& event);
    void OnContextOpenSubFile(wxCommandEvent& event);
    void OnContextOpenSubFileNewTab(wxCommandEvent& event);
    void OnContextOpenYaraRule(wxCommandEvent& event);
    void OnContextSaveAsNewElf(wxCommandEvent& event);
    void OnContextScanOtherFiles(wxCommandEvent& event);
    void OnContextScanOtherFilesPartial(wxCommandEvent& event);
    void OnContextSaveAsNewPe(wxCommandEvent& event);
    void OnContextScriptCopy(wxCommandEvent& event);
    void OnContextScriptHelp(wxCommandEvent& event);
    void OnContextScriptToEditor(wxCommandEvent& event);
    void OnContextSearchSelection(wxCommandEvent& event);
    void OnContextSearchString(wxCommandEvent& event);

    /// Searches the samples of `folder`, of the configured corpora, of the
    /// other open workspaces and of the intelligence services for the Yara
    /// rule of that identifier (of the last Yara scan; with `partial`, also
    /// samples where only some of its strings match): a corpus search
    /// ('CORP') computed by a new run, whose end shows the corpus view.
    /// False when it was not started (the user was told why).
    bool ScanFolderWithRule(const std::string& identifier, const std::filesystem::path& folder, bool partial);

    /// Unpacks a file of the virtual file system on a worker thread and opens
    /// it as a workspace: in a new tab (`independent`), else in place of the
    /// workspace in front with this one as its parent. A password the file
    /// needs is asked for (masked) and the unpacking tried again. One
    /// unpacking at a time: a request while one is pending is refused with a
    /// status message. Closing the workspace meanwhile drops the result.
    void OpenSubFile(const zefra::VirtualFile& file, bool independent, std::wstring password) override;
    /// Unpacks a file of the virtual file system while the window waits,
    /// asking for a password as often as the file needs one; null when it
    /// failed (the user was told) or the user gave up.
    std::shared_ptr<zefra::File> ExtractSubFile(const zefra::VirtualFile& file, std::wstring password);
    /// Whether an unpacking of OpenSubFile is pending.
    bool IsUnpacking() const { return m_unpackRequest != 0; }
    /// The number of unpacking threads still running, of every workspace.
    static int GetUnpackThreadCount();

private:
    void OnUnpackResult(wxThreadEvent& event);
    /// Opens the virtual file of the menu that reported `event`.
    void OpenMenuSubFile(const wxCommandEvent& event, bool newTab);
    /// Asks a new password for a file whose unpacking said `reason`; false
    /// on Cancel.
    bool AskFilePassword(const zefra::VirtualFile& file, const std::string& reason, std::wstring& password);
    /// Runs the data script `script` (below the "scripts" data folder) on
    /// the range of the menu's element, selected first unless it is the
    /// selection; the script opens the new executable when it ends.
    void EncapsulateInNewFile(wxCommandEvent& event, const char* script);
    /// Reads the URL in the current selection with the download script,
    /// shows it and, when the user agrees, runs the script that fetches it
    /// and opens it in a new tab.
    void DownloadSelectedUrl();
    /// Searches the file with the pattern `makePattern` makes, running the
    /// analysis again; a pattern the engine refuses is reported instead.
    void SearchRuleMatches(const std::function<std::shared_ptr<zefra::FindPattern>()>& makePattern);
    // Asks for the folder to scan with the rule the menu names.
    void ScanOtherFiles(wxCommandEvent& event, bool partial);

    std::uint64_t m_unpackRequest = 0;  // the pending unpacking's number, 0: none
    bool m_extracting = false;          // ExtractSubFile's worker reads the file
    std::unique_ptr<wxBusyInfo> m_busyInfo;

public:
    // Navigation, previews, dumps, strings and marks (navigation.cpp, dumps.cpp,
    // stringcommands.cpp, marks.cpp).
    void OnContextApplyLastTransform(wxCommandEvent& event);
    void OnContextCopyMultiFunctionsNamesToClipboard(wxCommandEvent& event);
    void OnContextCopyMultiStrings(wxCommandEvent& event);
    void OnContextDecompileAt(wxCommandEvent& event);
    void OnContextDeleteUserHighlight(wxCommandEvent& event);
    void OnContextDisassembleAt(wxCommandEvent& event);
    void OnContextDisplayInStructureView(wxCommandEvent& event);
    void OnContextDumpFiles(wxCommandEvent& event);
    void OnContextDumpString(wxCommandEvent& event);
    void OnContextDumpToFile(wxCommandEvent& event);
    void OnContextEditUserHighlight(wxCommandEvent& event);
    void OnContextGoto(wxCommandEvent& event);
    void OnContextGotoEnd(wxCommandEvent& event);
    void OnContextGotoPointer(wxCommandEvent& event);
    void OnContextOpen(wxCommandEvent& event);
    void OnContextOpenNewTab(wxCommandEvent& event);
    void OnContextOpenString(wxCommandEvent& event);
    void OnContextOpenStringNewTab(wxCommandEvent& event);
    void OnContextPreviewData(wxCommandEvent& event);
    void OnContextPreviewNote(wxCommandEvent& event);
    void OnContextPreviewStructure(wxCommandEvent& event);
    void OnContextPreviewXrefs(wxCommandEvent& event);
    void OnContextSelect(wxCommandEvent& event);
    void OnContextShowCallGraph(wxCommandEvent& event);
    void OnContextStatistics(wxCommandEvent& event);
    void OnContextStringToClipboard(wxCommandEvent& event);
    void OnContextTransform(wxCommandEvent& event);
    /// The loop of "Dump all to ...": writes each carved file and each
    /// virtual file (unpacked, asking its password when needed) into
    /// `folder` under a cleaned, unused name; reports each failure, then the
    /// number written, which it returns.
    std::size_t DumpFilesTo(const std::vector<std::shared_ptr<const zefra::Note>>& files, const wxString& folder);

private:
    // Helpers of the commands above (dumps.cpp, navigation.cpp,
    // stringcommands.cpp).
    /// Asks where to save `name` ("Save to file"); empty when cancelled.
    wxString AskSaveFile(const wxString& name);
    /// Opens the bytes as a new in-memory file: in a new tab when the
    /// open-in-new-tab flag is set, else above this workspace in its tab.
    void OpenInMemory(std::vector<std::uint8_t> bytes, const wxString& name);
    /// Unpacks a virtual file for a dump, asking for its password as often
    /// as the user answers; null when it failed (the user was told) or the
    /// user gave up.
    std::shared_ptr<zefra::File> ExtractForDump(const zefra::FileType& type, const zefra::VirtualFile& file);
    /// Shows a preview through `show`; says "<what> needs the preview pane"
    /// without one, and "<what> has nothing to show here" when the pane
    /// shows nothing for it.
    void ShowPreview(const wxString& what, const std::function<void(PreviewPane&)>& show);
    /// Set by the "new tab" commands for the open command they run.
    bool m_openInNewTab = false;

public:

    // Byte edits and Yara patterns (byteedits.cpp, yarapatterns.cpp).
    void OnContextAddAsciiToNewYara(wxCommandEvent& event);
    void OnContextAddAsciiToYara(wxCommandEvent& event);
    void OnContextAddBytesToNewYara(wxCommandEvent& event);
    void OnContextAddBytesToYara(wxCommandEvent& event);
    void OnContextAddOpcodesMagicToNewYara(wxCommandEvent& event);
    void OnContextAddOpcodesMagicToYara(wxCommandEvent& event);
    void OnContextAddOpcodesToNewYara(wxCommandEvent& event);
    void OnContextAddOpcodesToYara(wxCommandEvent& event);
    void OnContextAddStringToNewYara(wxCommandEvent& event);
    void OnContextAddStringToYara(wxCommandEvent& event);
    void OnContextDeleteSelection(wxCommandEvent& event);
    void OnContextEdit(wxCommandEvent& event);
    void OnContextFillNop(wxCommandEvent& event);
    void OnContextFillNopAllBut(wxCommandEvent& event);
    void OnContextInsert(wxCommandEvent& event);
    void OnContextMagicSelect(wxCommandEvent& event);
    void OnContextMoveSelection(wxCommandEvent& event);
    void OnContextResizeSelection(wxCommandEvent& event);
    void OnContextZeroOut(wxCommandEvent& event);
    void OnContextZeroOutAllBut(wxCommandEvent& event);

    // Helpers of the byte-edit and Yara pattern commands.
    /// A file range [first, end).
    using FileRange = std::pair<std::uint64_t, std::uint64_t>;
    /// The file bytes behind [start, start + size), clipped to the file;
    /// none when no file byte lies there.
    std::optional<FileRange> ToFileRange(std::uint64_t start, std::uint64_t size) const;
    /// The no-operation instruction of the file's code ('ASMB'); empty
    /// without one.
    std::vector<std::uint8_t> GetNopPattern() const;
    /// Fills each range with the pattern repeated from its first byte, as
    /// one edit (one undo step), then shows the first range. Asks before a
    /// fill that needs much memory; an empty pattern or list does nothing.
    void FillRanges(std::vector<FileRange> ranges, std::vector<std::uint8_t> pattern);
    /// Fills every element of `annotation` whose first file byte lies
    /// outside the kept ranges.
    void FillAllBut(std::vector<FileRange> kept, std::vector<std::uint8_t> pattern,
                    std::shared_ptr<const zefra::Annotation> annotation);
    /// Adds the instructions of [start, start + size) to the current Yara
    /// rule as one hexadecimal pattern with a comment line each; false,
    /// after saying why, when nothing was added.
    bool AddOpcodesToYara(std::uint64_t start, std::uint64_t size);
    /// The patterns of the Yara commands, built from the file: the
    /// instructions of a range (the selection's mask honoured), an
    /// element's bytes in hexadecimal (the selection's mask when the element
    /// is the selection), a range's bytes as text. None after a message
    /// that says why.
    std::optional<zefra::yara::Pattern> BuildOpcodesPattern(std::uint64_t start, std::uint64_t size);
    std::optional<zefra::yara::Pattern> BuildBytesPattern(const NoteClientData& element);
    std::optional<zefra::yara::Pattern> BuildAsciiPattern(const RangeClientData& range);

private:
    void FillCommand(wxCommandEvent& event, bool nop, bool allowStrings);
    void FillAllButCommand(wxCommandEvent& event, bool nop);
    // The add-to-rule commands; each says in the status line what became of
    // it and returns whether something was added.
    bool AddOpcodesCommand(wxCommandEvent& event, bool magic);
    bool AddBytesCommand(wxCommandEvent& event);
    bool AddAsciiCommand(wxCommandEvent& event);
    bool AddStringsCommand(wxCommandEvent& event);
    /// Adds a built pattern to the current rule of the Yara view and says
    /// so: `done` makes the status text from the rule's identifier.
    bool AddPatternToYara(const zefra::yara::Pattern& pattern, const std::function<wxString(const wxString&)>& done);
    /// After a pattern was added: the Yara view with its editor focused,
    /// unless the settings say to stay.
    void ShowYaraEditor();
    /// Writes a new rule in the Yara view, runs `add` on it and saves both
    /// when it added something.
    void AddToNewYaraRule(const std::function<bool()>& add);

public:
    // Copies and annotations (copycommands.cpp, annotationcommands.cpp).
    void OnContextCopyAddressOff(wxCommandEvent& event);
    void OnContextCopyAddressRva(wxCommandEvent& event);
    void OnContextCopyAddressVa(wxCommandEvent& event);
    void OnContextCopyAsAscii(wxCommandEvent& event);
    void OnContextCopyAsBinary(wxCommandEvent& event);
    void OnContextCopyAsCString(wxCommandEvent& event);
    void OnContextCopyAsDisassembly(wxCommandEvent& event);
    void OnContextCopyAsHexDisassembly(wxCommandEvent& event);
    void OnContextCopyAsHexString(wxCommandEvent& event);
    void OnContextCopyContentByte(wxCommandEvent& event);
    void OnContextCopyContentDword(wxCommandEvent& event);
    void OnContextCopyContentQword(wxCommandEvent& event);
    void OnContextCopyContentWord(wxCommandEvent& event);
    void OnContextCopyObject(wxCommandEvent& event);
    void OnContextEditType(wxCommandEvent& event);
    void OnContextForceFunctionStart(wxCommandEvent& event);
    void OnContextSetComment(wxCommandEvent& event);
    void OnContextSetHighlight(wxCommandEvent& event);
    void OnContextSetLabel(wxCommandEvent& event);
    void OnContextSetType(wxCommandEvent& event);

private:
    /// Puts a text and the bytes it stands for on the clipboard; says so in
    /// a message box and returns false when the clipboard would not take
    /// them.
    bool PutOnClipboard(const wxString& text, const std::uint8_t* bytes = nullptr, std::size_t length = 0);
    /// Copies the value of `width` bytes stored at the menu's address: its
    /// hexadecimal text and its bytes, least significant first; says `done`
    /// in the status line. Nothing for an address without file bytes or a
    /// failed read.
    void CopyContent(wxCommandEvent& event, unsigned width, const wxString& done);
    /// Copies the address of the menu's client data in one notation.
    void CopyAddress(wxCommandEvent& event, int notation);
    /// Copies the range of the menu's element in a copy format: the bytes
    /// formats keep the selection's half-byte mask when the element is the
    /// selection.
    void CopyElementAs(wxCommandEvent& event, int format);
    /// Applies a change of the user's annotations through the workspace;
    /// a refusal of the engine is shown at once as `refusal`.
    EditResult ApplyUserEdit(std::shared_ptr<zefra::UndoableOperation> operation, const wxString& refusal);

public:
    // --- commands built elsewhere ----------------------------------------------

    void Copy(std::uint64_t start, std::uint64_t size, int format,
              const std::vector<std::uint8_t>* mask = nullptr) override;
    /// Copies the element `element` (of an annotation, at `address`) in the
    /// form that suits its kind: a string's text and bytes, a symbol's name,
    /// a structure's lines or a field's value, a selection's or any other
    /// element's bytes as hexadecimal digits; says "%s copied" with the kind.
    void Copy(std::uint64_t address, const zefra::Note& element);
    void MagicSelect(std::uint64_t start, std::uint64_t size);
    void DecodeSelection(const zefra::LocalizedNote* element) override;
    TransformDialogInputs GetTransformDialogInputs() const override;
    /// Asks a pattern with the find dialog, opened on `page` (its page
    /// numbers; 7: the page last used), and searches the file with it by
    /// running the analysis again; cancelling clears the search. The matches
    /// are taken up when the 'FIND' annotation finishes.
    void Find(const wxString& initialText, int page);
    /// Selects and shows the match after (before) the last one, continuing
    /// at the other end of the file; "no match found" without matches.
    void FindNext();
    void FindPrev();
    /// Start of the match last selected, or -1.
    std::int64_t GetLastMatch() const { return m_lastMatch; }
    /// Opens the transform dialog on [start, start + size) (addresses), or
    /// on `input` when given, with an initial chain; answers the file-offset
    /// interval given to the dialog, [0, 0) when none opened.
    std::pair<std::uint64_t, std::uint64_t> TransformSelection(std::uint64_t start, std::uint64_t size,
                                                                std::shared_ptr<zefra::File> input = {},
                                                                zefra::TransformChain chain = {});
    /// The open transform dialog, or null.
    TransformDialog* GetTransformDialog() const { return m_transformDialog; }
    const zefra::TransformChain& GetLastTransformChain() const { return m_lastTransformChain; }
    std::pair<std::uint64_t, std::uint64_t> TransformAgain(std::uint64_t start, std::uint64_t size);
    void ToggleBookmark(std::uint64_t offset, unsigned number);
    void InteractiveSetImagebase();
    bool RunCapa() override;
    void OpenNewFile(std::shared_ptr<zefra::File> file) override;
    /// Runs a script of the "scripts" data folder in the script editor,
    /// which shows only its output; false when it was refused.
    bool RunScript(const wxString& scriptName);
    /// Opens a calculator over `parent`, evaluating in the workspace in
    /// front at each change (none when `parent` is null).
    static void ShowCalculator(DisasmApp* app, ProjectPanel* parent);
    bool CheckIntelligence() override;
    bool RunTilmarexLookup() override;
    bool RunTilmarexLookup(const wxString& provider);
    void SetupIntelligenceServices();

    // --- user annotations and the undo history ---------------------------------

    /// Asks a label for `address` (prefilled with the user label there, else
    /// the symbol there) and applies it; true when a label was applied.
    bool InteractiveSetLabel(std::uint64_t address) override;
    /// Edits the user comment that holds `address` (at its start), or adds
    /// one at `address`.
    void InteractiveSetComment(std::uint64_t address) override;
    /// Applies a type at `address`; refuses an address without file bytes.
    /// True when a type was applied.
    bool InteractiveSetType(std::uint64_t address);
    /// Asks a title, category and comment for a user highlight of
    /// [start, start + size) (prefilled from the highlight that holds
    /// `start`), applies it and previews it.
    void InteractiveSetHighlight(std::uint64_t start, std::uint64_t size);
    /// Shows the undo history of this workspace's analysis, modal.
    void ShowUndoHistory();

    // --- progress ----------------------------------------------------------------

    /// Per-tag step timings in milliseconds; tag 0 holds the whole run.
    /// A copy, since engine threads write them while a run goes on.
    std::map<std::uint32_t, std::uint32_t> GetTimings() const;

    // Engine callbacks; they run on engine threads and only queue events.
    void OnAnalysisStarted();
    void OnAnnotationProgress(std::uint32_t tag, std::uint8_t progress);
    void OnAnalysisFinished(int status);

private:
    void RegisterCallbacks();
    /// Binds (or unbinds) the hub handlers of this workspace.
    void BindHub(bool bind);
    /// The range form of Copy; false when nothing was copied.
    bool CopyRange(std::uint64_t start, std::uint64_t size, int format, const std::vector<std::uint8_t>* mask);
    /// Whether the 'CFG' annotation holds a code block at `address`; with a
    /// code block, `instruction` receives the start of the instruction.
    bool IsCodeAddress(std::uint64_t address, std::uint64_t* instruction) const;
    void RememberPairView(int viewId);
    /// Clears the status line and returns the matches of the last search;
    /// null, after saying "no match found", while there is none to walk.
    std::shared_ptr<zefra::SearchResults> StartMatchWalk() const;
    /// Makes a match the last one, the selection and the place shown.
    void SelectMatch(const zefra::SearchResult& match);
    /// Lets the main window's toolbar refresh its back and forth tools.
    void UpdateHistoryButtons();
    /// Whether the analysis runs; when it does, asks the user to wait for it.
    bool WarnIfAnalysisRunning() const;
    /// Whether edits wait for a run to end; when they do, asks the user to
    /// wait for it.
    bool WarnIfEditsWaiting() const;
    /// Whether a script of this workspace runs; when one does, shows the
    /// script view and says so.
    bool WarnIfScriptRunning();
    /// Asks a Yes/No/Cancel question; returns wxYES, wxNO or wxCANCEL.
    static int Ask(const wxString& text, const wxString& title);

    void OnAnnotationFinishedGui(AnnotationEvent& event);
    // Brings forth the view whose kind shows the finished result of `tag`
    // (a lookup the user started), with its count in the status line.
    void ShowViewOfResult(std::uint32_t tag);
    void OnLocationChanged(NavigationEvent& event);
    void OnProjectSwitched(AnalysisEvent& event);
    void OnSettingsChanged(wxCommandEvent& event);
    void OnIdle(wxIdleEvent& event);
    /// Makes one piece a made view left for later; false when none waits.
    bool MakeWaitingViewPiece();
    /// Makes the view of `viewId` now when it waits for its turn.
    void MakeWaitingView(int viewId);
    /// The source view that shows the results of `decompiler` (function or
    /// text), or null for any other result.
    View* SourceViewFor(const std::shared_ptr<zefra::Annotation>& decompiler) const;
    // Makes the source slot's views still missing (the first alone when
    // `oneOnly`) and gives the slot the one a finished decompiler chose.
    void MakeSourceViews(bool oneOnly);
    void OnProjectFileRead(wxThreadEvent& event);
    /// Makes the waiting edits, oldest first, as long as no run reads the
    /// file; then runs the analysis again when one was made.
    void MakeWaitingEdits();
    /// Calls `work` while neither this analysis nor the partner's runs,
    /// and no sub-file is being unpacked from the file; false when one is
    /// (work not called).
    bool WhileFileIdle(const std::function<void()>& work);
    /// Copies a damaged project file beside itself before it is replaced;
    /// false (and a message) when the copy could not be made.
    bool KeepDamagedProject(const std::filesystem::path& project);

    DisasmApp* m_app;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::uint16_t m_analysisId;
    std::array<View*, ViewSlots> m_views{};
    std::set<int> m_viewsToMake;           // made when idle (CreateViewsLater)
    View* m_functionSourceView = nullptr;  // decompiled functions
    View* m_textSourceView = nullptr;      // decompiled text
    wxSizer* m_sizer = nullptr;
    View* m_currentView = nullptr;
    ProjectPanel* m_parentProject;
    ProjectPanel* m_partner = nullptr;
    int m_lastSymbolsView = 6;
    int m_lastDataView = 2;
    int m_lastCodeView = 4;
    int m_lastSignatureView = 8;
    int m_lastFunctionView = 10;
    std::uint64_t m_fileSize = 0;
    std::uint64_t m_currentOffset = 0;
    std::int64_t m_lastMatch = -1;
    // The transform dialog this workspace opened (null when none), the
    // file-offset interval it was given, and the chain last accepted.
    TransformDialog* m_transformDialog = nullptr;
    std::uint64_t m_transformBegin = 0;
    std::uint64_t m_transformEnd = 0;
    zefra::TransformChain m_lastTransformChain;
    void OnTransformDialogButton(wxCommandEvent& event);
    void OnTransformDialogClose(wxCloseEvent& event);
    void DestroyTransformDialog();
    // The pattern whose matches were last shown: a run that searches with it
    // again leaves the view alone.
    std::shared_ptr<const zefra::FindPattern> m_shownSearch;
    std::vector<std::string> m_gotoHistory;
    bool m_inMainWindow;
    // The write count of a file held only in memory when it was last written
    // to disk (none until then), and whether it is a member of another file.
    std::optional<std::uint64_t> m_savedWriteCount;
    bool m_memberOfAnotherFile = false;
    bool m_located = false;
    bool m_firstStructurePreviewed = false;
    // The first structure, previewed in an idle turn of its own: its result
    // reaches the summary and the side panes in the same event.
    std::uint64_t m_pendingStructurePreview = NoOffset;
    bool m_capaViewPending = false;
    // Set on the partner whose comparison this workspace asked to re-run, so
    // that its finished comparison is not bounced back here.
    bool m_diffRequestedByPartner = false;
    int m_charset = 1;
    bool m_showHexNumbers = true;

    // Progress of the current run, written by the engine's threads; every
    // access holds the mutex, since the engine may report from several
    // threads at once.
    mutable std::mutex m_progressMutex;
    std::unordered_map<std::uint32_t, std::uint8_t> m_progress;
    std::uint32_t m_progressTotal = 0;
    std::uint8_t m_lastOverall = 0;
    std::int64_t m_runStart = 0;
    std::map<std::uint32_t, std::int64_t> m_startTimes;
    std::map<std::uint32_t, std::uint32_t> m_timings;

    std::vector<HistoryEntry> m_history;
    size_t m_historyIndex = 0;
    int m_pendingViewId = 22;
    std::uint64_t m_pendingOffset = NoOffset;

    // Project file loads: the number of the newest one, whether it is still
    // running, whether the analysis waits for it, and the file of a failed
    // one.
    int m_projectLoad = 0;
    bool m_loadingProject = false;
    bool m_runAfterLoad = false;
    wxString m_loadingPath;
    wxString m_damagedProject;

    // Edits waiting for a run to end (edits.cpp), oldest first, and the timer
    // that looks for the end of the run while there are any.
    struct WaitingEdit
    {
        std::shared_ptr<zefra::UndoableOperation> operation;  // null: a history step
        HistoryStep step = HistoryStep::Undo;
        wxString refusal;
    };
    std::deque<WaitingEdit> m_waitingEdits;
    std::unique_ptr<wxTimer> m_editTimer;
};
