// The decompiled-source view: the C-like source of the function holding the
// workspace's location, with a bar naming the function and a "Hide casts"
// switch. A marker flags the line of the location; the markers of other
// lines with code go to the code view, names and addresses are links, a
// resting pointer marks a variable's other places, N renames a variable (an
// undoable edit) or labels an address, and the text exports as HTML or plain
// text. Decompiling runs on a worker: the view says so until the result
// comes, and a result for a function it no longer shows is dropped.
#pragma once

#include "engine/code/decompiler.h"
#include "gui/toolkit/latestreply.h"
#include "gui/views/view.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zefra {
class Function;
}
class AnnotationEvent;
class BinaryMarkupEditor;
class BmlEvent;
class CPrettyPrinter;
class wxCheckBox;
class wxMenu;
class wxPanel;
class wxScrollWinEvent;
class wxStaticText;
class wxThreadEvent;

class CView : public FileView
{
public:
    /// One token as the view shows it: the decompiler's token with its
    /// display text (the user's alias for a variable) and its raw text.
    struct Token
    {
        zefra::DecompiledToken token;
        std::wstring raw;
    };

    CView(ViewHost* workspace, wxWindow* parent);
    ~CView() override;

    /// Copies the selected text; true also when nothing is selected.
    bool Copy() override;
    bool SelectAll() override;
    /// Asks for a file and writes the text as HTML or plain text.
    bool Export() override;
    /// Writes the text to `path`: HTML when the path ends in ".html" (lower
    /// case), plain text otherwise. A file that cannot be written is
    /// reported; false then.
    bool ExportTo(const wxString& path);
    /// Always empty: the workspace navigates through the view.
    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override { return {0, 0}; }
    std::uint64_t ShowOffset(std::uint64_t offset) override;
    void SetFocus() override;

    /// Asks for a new name of the variable `name` (its raw name) in the
    /// current function and applies it as an undoable edit.
    void RenameVariableInteractive(const std::wstring& name);
    /// The variable menu of the raw name `name`.
    std::unique_ptr<wxMenu> CreateVariableMenu(const std::wstring& name);
    /// The right-click menu of a context-menu event of the text, or null.
    std::unique_ptr<wxMenu> BuildContextMenu(const BmlEvent& event);

    // For tests.
    BinaryMarkupEditor* GetEditor() const { return m_editor; }
    const CPrettyPrinter& GetPrinter() const { return *m_printer; }
    wxString GetTitle() const;
    wxCheckBox* GetHideCasts() const { return m_hideCasts; }
    const std::vector<Token>& GetTokens() const { return m_tokens; }
    const std::vector<std::uint64_t>& GetLineTable() const { return m_lineTable; }
    std::uint64_t GetCurrentFunction() const { return m_function; }
    /// The line of the "curline" marker, -1 for none.
    int GetCursorLine() const { return m_cursorLine; }
    /// How many decompilations the view asked for.
    unsigned GetDecompileCount() const { return m_decompiles; }
    /// Whether a decompilation runs for the view.
    bool IsDecompiling() const { return m_decompiling; }
    /// Whether the text of a decompiled function is still being printed.
    bool IsPrinting() const { return m_render != nullptr; }
    std::optional<std::size_t> GetHoveredToken() const { return m_hovered; }

private:
    /// Shows `function` with the location `cursor` from the token list:
    /// prints it when the text is not at hand, else moves the marker.
    void PrintFunction(const zefra::Function& function, std::uint64_t cursor);
    /// Prints lines of the function for a while; what is left goes on in a
    /// later turn of the event loop, so that a huge function never holds
    /// the GUI thread for long.
    void ContinuePrinting();
    /// Puts the "curline" marker on the line of `cursor` and, unless
    /// `keep`, scrolls there.
    void PlaceMarker(std::uint64_t cursor, bool keep);
    /// Empties the editor and forgets the printed text.
    void ClearText();
    /// Starts decompiling the function at `start` on a worker.
    void StartDecompiling(std::uint64_t start);
    struct Decompiled;
    /// Takes the latest decompilation's result.
    void OnDecompiled(const std::shared_ptr<Decompiled>& result);
    /// No decompilation is waited for any more: a result still on its way
    /// is dropped.
    void CancelDecompiling();
    void ShowMessage(const wxString& text, bool error);
    /// The token of an element value, or null when it is none.
    const Token* TokenAt(std::uint64_t value) const;
    /// Whether `markup` is one of the token markups (not a marker).
    bool IsTokenMarkup(std::uint8_t markup) const;
    /// The analysis address of a token's value, or all ones.
    std::uint64_t Translate(const Token& token) const;
    /// Whether the control flow calls `address` code.
    bool IsCode(std::uint64_t address) const;

    void OnThemeChanged(wxCommandEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event);
    void OnResize(BmlEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnLinkClicked(BmlEvent& event);
    void OnElementDwell(BmlEvent& event);
    void OnElementHover(BmlEvent& event);
    void OnElementLeave(BmlEvent& event);
    void OnContextMenu(BmlEvent& event);
    void OnRenameMenu(wxCommandEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnShow(wxShowEvent& event);
    void OnScroll(wxScrollWinEvent& event);
    void OnHideCasts(wxCommandEvent& event);

    wxPanel* m_bar = nullptr;
    wxStaticText* m_title = nullptr;
    wxCheckBox* m_hideCasts = nullptr;
    BinaryMarkupEditor* m_editor = nullptr;
    std::unique_ptr<CPrettyPrinter> m_printer;
    std::vector<Token> m_tokens;
    std::vector<std::uint64_t> m_lineTable;
    /// The token addresses, sorted, each once.
    std::vector<std::uint64_t> m_addresses;
    /// A line with code: its address range and its marker element.
    struct CodeLine
    {
        std::uint64_t lo, hi;
        std::uint32_t marker;
        int line;
    };
    std::vector<CodeLine> m_codeLines;
    /// The marker element that shows "curline" (all ones: none).
    std::uint32_t m_cursorElement = ~std::uint32_t{0};
    /// Whether the editor holds (or is getting) the text of the tokens as
    /// they are now, and the width it was padded to.
    bool m_printed = false;
    int m_printedColumns = 0;
    struct Render;
    /// The printing in progress, null when none.
    std::unique_ptr<Render> m_render;
    std::uint64_t m_function = ~std::uint64_t{0};
    /// The offset last asked to show.
    std::uint64_t m_shownOffset = 0;
    std::optional<std::size_t> m_hovered;
    std::wstring m_menuVariable;
    std::uint8_t m_curline = 0, m_chgline = 0;
    bool m_refresh = false;
    bool m_scrolled = false;
    int m_cursorLine = -1;
    unsigned m_decompiles = 0;
    /// Whether a decompilation is waited for, and its function.
    bool m_decompiling = false;
    std::uint64_t m_requestFunction = ~std::uint64_t{0};
    LatestReplies m_replies; // the decompilations' results

    wxDECLARE_EVENT_TABLE();
};
