// The workspace as its views see it: the panel that holds them, with the few
// things a view may ask of it. The workspace (ViewHost) implements it;
// views never include the workspace itself, which sits above them. A view
// that needs more of its workspace adds it here.
#pragma once

#include "gui/dialogs/transformdialog.h"

#include <wx/panel.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Analysis;
class Annotation;
class File;
class LocalizedNote;
class Note;
class ScanRule;
class String;
class UndoableOperation;
class VirtualFile;
namespace capa {
class RuleDefinition;
}
}
class DisasmApp;
class PreviewPane;
class View;
class wxMenu;

class ViewHost : public wxPanel
{
public:
    /// The application object: event hub, settings, theme and fonts.
    virtual DisasmApp* GetHub() const = 0;
    virtual const std::shared_ptr<zefra::Analysis>& GetAnalysis() const = 0;
    /// The preview pane of the main window, or null when there is none (no
    /// main window yet, or one without the pane).
    virtual PreviewPane* GetPreviewPane() const = 0;
    /// False for a workspace outside the main window (inside a popup): its
    /// views are for looking only.
    virtual bool IsInMainWindow() const = 0;
    /// The workspace of the comparison partner, or null.
    virtual ViewHost* GetPartner() const = 0;
    /// The id of the view in front (ViewKind), 0 when there is none.
    virtual int GetCurrentViewId() const = 0;
    /// Steps `n` places back in the workspace's history.
    virtual void GoBack(std::size_t n) = 0;
    /// Steps `n` places forward again in the workspace's history.
    virtual void GoForth(std::size_t n) = 0;
    /// Selects and shows the place of the newest edit that has one.
    virtual void GotoLastModification() = 0;

    /// The largest range a copy takes, in bytes.
    static constexpr std::uint64_t kCopyLimit = 6000000;
    /// Copies the bytes of [start, start + size) (addresses) to the clipboard
    /// with a text form: format 0 none, 1 hexadecimal digits, 2 characters of
    /// the workspace's charset, 3 a C string, 4 and 5 the disassembly.
    /// `mask`, when given, holds one value per byte of the range: 0 excluded,
    /// 1 low digit only, 2 high digit only, 3 whole byte (hexadecimal form).
    virtual void Copy(std::uint64_t start, std::uint64_t size, int format,
                      const std::vector<std::uint8_t>* mask = nullptr) = 0;

    /// Shows `address` in a view (22: the view that suits the address); with
    /// `record` the move enters the history. `automaticFallback` chooses the
    /// view from the address when the current view shows no file place.
    virtual void ViewAs(std::uint64_t address, int viewId, bool record, bool automaticFallback) = 0;
    /// Makes a view current (aliases 17-21: the pair's last used view);
    /// `notify` focuses it, announces it and switches the partner too.
    virtual View* SwitchView(int viewId, bool notify, bool show) = 0;
    /// The view in front, or null.
    virtual View* GetCurrentView() const = 0;
    /// The offset the workspace last showed (ViewAs, or a view that moved).
    virtual std::uint64_t GetCurrentOffset() const = 0;
    /// Starts a capa scan of the analysis; false when it was refused.
    virtual bool RunCapa() = 0;
    /// Asks the configured intelligence services about the analysed file;
    /// false when it was refused (a run going on, an error shown to the user).
    virtual bool CheckIntelligence() = 0;
    /// Looks the file's functions, strings and constants up with the
    /// similarity provider chosen in the preferences; false when refused.
    virtual bool RunTilmarexLookup() = 0;
    /// Opens a file object (a buffer a script handed over) as a new
    /// workspace above this one; failures are reported to the user.
    virtual void OpenNewFile(std::shared_ptr<zefra::File> file) = 0;
    /// Start folder of the file dialogs; may be empty.
    virtual wxString GetDefaultDirectory() const = 0;
    /// Opens the transform dialog on one element: a string with the decoding
    /// step that suits its kind (base64, hex, UTF-16) over its bytes, any
    /// other element over its range.
    virtual void DecodeSelection(const zefra::LocalizedNote* element) = 0;
    /// What the transform dialog takes from the program (its parent, the
    /// environment, its previews, ...).
    virtual TransformDialogInputs GetTransformDialogInputs() const = 0;

    // --- edits ---------------------------------------------------------------

    /// What became of an edit handed to ApplyEdit or StepHistory.
    enum class EditResult {
        Done,     ///< made now; the analysis runs again
        Waiting,  ///< a run reads the file: made, in order, once it ends
        Refused,  ///< the engine refused it (nothing changed)
    };
    /// The one way views, dialogs and commands change the analysis: the
    /// operation goes through the undo manager, then the analysis runs again
    /// (one run for a burst of edits). An operation that changes the file's
    /// bytes is made only while no run of this analysis, nor of the compared
    /// partner (which reads these bytes), is going on; otherwise it waits in
    /// the workspace, behind any edit already waiting, and is made as soon as
    /// the runs end. Nothing here waits for a run. When an edit that waited is
    /// refused later, a message box shows `refusal`, when it is not empty.
    virtual EditResult ApplyEdit(std::shared_ptr<zefra::UndoableOperation> operation,
                                 const wxString& refusal) = 0;
    /// Undoes, redoes or goes back to the save point under the same rule.
    enum class HistoryStep { Undo, Redo, RestoreSavePoint };
    virtual EditResult StepHistory(HistoryStep step) = 0;
    /// Edits and history steps waiting for a run to end.
    virtual std::size_t GetWaitingEdits() const = 0;

    // --- right-click menus -----------------------------------------------------
    // Each builds its menu without showing it; the caller pops it up and then
    // destroys it.

    /// The menu of one annotation element: `note` (held by `annotation`,
    /// which the menu keeps alive) at `address`; `withXrefs` asks for its
    /// cross-references.
    virtual std::unique_ptr<wxMenu> CreateContextMenu(std::shared_ptr<const zefra::Annotation> annotation,
                                                      const zefra::Note* note, std::uint64_t address,
                                                      bool withXrefs) = 0;
    /// The menu of the analysis' last selection.
    virtual std::unique_ptr<wxMenu> CreateSelectionMenu() = 0;
    /// The menu of one address (all ones: none); `withAnnotations` adds the
    /// elements found there; `depth` is the nesting level (callers pass 0).
    virtual std::unique_ptr<wxMenu> CreateAddressMenu(std::uint64_t address, bool withAnnotations, int depth) = 0;
    /// The menu of several strings of the strings list (held by their
    /// annotation through the references).
    virtual std::unique_ptr<wxMenu> CreateMultiStringsMenu(
        std::vector<std::shared_ptr<const zefra::String>> strings) = 0;
    /// The menu of a piece of text (a view's selected text).
    virtual std::unique_ptr<wxMenu> CreateStringMenu(const wxString& text) = 0;
    /// The menu of one Yara rule.
    virtual std::unique_ptr<wxMenu> CreateYaraRuleMenu(const zefra::ScanRule& rule) = 0;
    /// The menu of one capa rule.
    virtual std::unique_ptr<wxMenu> CreateCapaRuleMenu(const zefra::capa::RuleDefinition& rule) = 0;

    /// Opens a file of the analysed file's virtual file system in a workspace
    /// of its own (a new tab when `independent`); failures are reported to
    /// the user.
    virtual void OpenSubFile(const zefra::VirtualFile& file, bool independent, std::wstring password) = 0;

    /// Asks for the user comment of `address` and sets it.
    virtual void InteractiveSetComment(std::uint64_t address) = 0;
    /// Asks for the user label of `address` and sets it; false when nothing
    /// was set.
    virtual bool InteractiveSetLabel(std::uint64_t address) = 0;
};
