// The second half of the element and selection menu, shared by every
// element kind: Yara patterns, copies, dumps, fills, the cross-references
// and the string at the place, preview, transforms, scripting and
// navigation. What it offers follows the settings the head left.
#include "gui/workspace/clientdata.h"
#include "gui/workspace/menubuilder.h"
#include "gui/workspace/projectpanel.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/annotation.h"

#include <wx/menu.h>

// Appends straight to the top menu, in the order the groups are to appear. The analysis is
// dereferenced unchecked, which holds because the ProjectPanel constructor refuses a null one. The
// optional Yara, dump, cross-reference and string groups append their closing separator inside
// their own condition, so a group left out leaves no separator behind.
void AppendContextTail(MenuBuilder& b, const ContextMenuSettings& s, const ContextMenuTarget& target)
{
    ProjectPanel& panel = b.GetPanel();
    wxMenu& m = b.GetTop();
    const zefra::Analysis& analysis = *panel.GetAnalysis();
    // Makes an empty submenu that already carries a client object for the target; the commands in
    // it read that object, not the top menu's. The target is captured by reference, which is
    // enough because the lambda is used only during this call.
    auto submenu = [&target] {
        auto menu = std::make_unique<wxMenu>();
        menu->SetClientObject(NewNoteClientData(target));
        return menu;
    };

    if (!s.yaraNoun.empty()) {
        const wxString rule = panel.GetCurrentYaraRule();
        // With no current rule the name is empty and the "Add to Yara rule" items are disabled;
        // those for a new rule further down do not depend on it.
        const bool current = !rule.empty();
        auto yara = submenu();
        // One of two text items is offered: the string form when the element supplies a string
        // pattern, otherwise the ascii form, which noTextPattern greys without removing it.
        if (s.stringPattern)
            b.Add(*yara, wxString::Format("Add to Yara rule %s (string)", rule), "wxART_NOTE_STRING",
                  &ProjectPanel::OnContextAddStringToYara, current);
        else
            b.Add(*yara, wxString::Format("Add to Yara rule %s (ascii string)", rule), "wxART_NOTE_STRING",
                  &ProjectPanel::OnContextAddAsciiToYara, current && !s.noTextPattern);
        b.Add(*yara, wxString::Format("Add to Yara rule %s (hex pattern, with mask)", rule), "wxART_FIND_HEX",
              &ProjectPanel::OnContextAddBytesToYara, current);
        // The disassembly items need both a current rule and code at the target. They stay visible
        // but greyed on data, so the submenu keeps its layout.
        b.Add(*yara, wxString::Format("Add to Yara rule %s (disassembly)", rule), "wxART_DISASM",
              &ProjectPanel::OnContextAddOpcodesToYara, current && s.code);
        b.Add(*yara, wxString::Format("Add to Yara rule %s (disassembly, magic mask)", rule), "wxART_MAGIC",
              &ProjectPanel::OnContextAddOpcodesMagicToYara, current && s.code);
        yara->AppendSeparator();
        if (s.stringPattern)
            b.Add(*yara, "Add to new Yara rule (string)", "wxART_SIG_ADD", &ProjectPanel::OnContextAddStringToNewYara);
        else
            b.Add(*yara, "Add to new Yara rule (ascii string)", "wxART_NOTE_STRING",
                  &ProjectPanel::OnContextAddAsciiToNewYara, !s.noTextPattern);
        b.Add(*yara, "Add to new Yara rule (hex pattern, with mask)", "wxART_FIND_HEX",
              &ProjectPanel::OnContextAddBytesToNewYara);
        b.Add(*yara, "Add to new Yara rule (disassembly)", "wxART_DISASM", &ProjectPanel::OnContextAddOpcodesToNewYara,
              s.code);
        b.Add(*yara, "Add to new Yara rule (disassembly, magic mask)", "wxART_MAGIC",
              &ProjectPanel::OnContextAddOpcodesMagicToNewYara, s.code);
        b.AddSubmenu(m, std::move(yara), wxString::Format("Add %s to Yara", s.yaraNoun), "wxART_NOTE_MATCH");
        m.AppendSeparator();
    }

    if (!s.copyNoun.empty())
        b.Add(m, "Copy " + s.copyNoun, "wxART_COPY", &ProjectPanel::OnContextCopyObject);
    // Always built, even without a noun: the first entry then falls away and the byte and
    // disassembly formats remain. With a noun, the same copy command is reachable from the top
    // menu and from here.
    auto copyAs = submenu();
    if (!s.copyNoun.empty())
        b.Add(*copyAs, s.copyNoun, "wxART_COPY", &ProjectPanel::OnContextCopyObject);
    b.Add(*copyAs, "Binary", "wxART_COPY_BINARY", &ProjectPanel::OnContextCopyAsBinary);
    b.Add(*copyAs, "Ascii bytes", "wxART_COPY_TEXT", &ProjectPanel::OnContextCopyAsAscii);
    b.Add(*copyAs, "C string", "wxART_COPY_C", &ProjectPanel::OnContextCopyAsCString);
    b.Add(*copyAs, "Hexadecimal bytes string", "wxART_COPY_HEXA", &ProjectPanel::OnContextCopyAsHexString);
    b.Add(*copyAs, "Disassembly", "wxART_COPY_ASM", &ProjectPanel::OnContextCopyAsDisassembly);
    b.Add(*copyAs, "Hexadecimal + Disassembly", "wxART_COPY_ASM", &ProjectPanel::OnContextCopyAsHexDisassembly);
    b.AddSubmenu(m, std::move(copyAs), "Copy as", "wxART_COPY_C", "copy object as ...");
    m.AppendSeparator();

    if (s.dump) {
        b.Add(m, "Dump to file ...", "wxART_DUMP", &ProjectPanel::OnContextDumpToFile);
        auto encapsulate = submenu();
        b.Add(*encapsulate, "PE file", "wxART_FILETYPE_PROGRAM", &ProjectPanel::OnContextSaveAsNewPe);
        b.Add(*encapsulate, "ELF file", "wxART_FILETYPE_PROGRAM", &ProjectPanel::OnContextSaveAsNewElf);
        b.AddSubmenu(m, std::move(encapsulate), "Encapsulate in new ...", "wxART_FILETYPE_ARCHIVE");
        m.AppendSeparator();
    }

    auto fill = submenu();
    b.Add(*fill, "Zero out", "wxART_EDIT_DEL", &ProjectPanel::OnContextZeroOut);
    if (s.nop)
        b.Add(*fill, "Fill with nop", "wxART_EDIT_DEL", &ProjectPanel::OnContextFillNop);
    // The inverse fills name what is spared, so they are offered only when the head gave a noun.
    // With the noun "function" the item reads "Zero out all but this function"; the nop variant
    // also needs `nop`.
    if (!s.allButNoun.empty()) {
        fill->AppendSeparator();
        b.Add(*fill, "Zero out all but this " + s.allButNoun, "wxART_EDIT_ADD", &ProjectPanel::OnContextZeroOutAllBut);
        if (s.nop)
            b.Add(*fill, "Fill with nop all but this " + s.allButNoun, "wxART_EDIT_ADD",
                  &ProjectPanel::OnContextFillNopAllBut);
    }
    b.AddSubmenu(m, std::move(fill), "Fill", "wxART_EDIT");
    m.AppendSeparator();

    if (target.withXrefs) {
        // Preview workspaces may have no cross-references at all.
        if (const auto xrefs = FindComponent<zefra::CrossReference>(analysis)) {
            // FindContaining accepts an address anywhere inside an entry's range; no entry means
            // neither submenu nor separator. The submenu comes from the panel's own
            // CreateContextMenu, so it is not made by the lambda above.
            if (const zefra::References* references = xrefs->FindContaining(target.address)) {
                b.AddSubmenu(m, panel.CreateContextMenu(xrefs, references, target.address, false),
                             wxString::Format("Cross-references (%zu)", references->GetList().size()),
                             "wxART_NOTE_REFERENCE");
                m.AppendSeparator();
            }
        }
    }

    // Skipped when the menu is already that of a string, which would otherwise list itself as its
    // own submenu.
    if (!s.stringElement) {
        if (const auto strings = FindComponent<zefra::Strings>(analysis)) {
            // Looks for an entry keyed at exactly this address, unlike the range lookup used for
            // the cross-references.
            const auto it = strings->find(target.address);
            if (it != strings->end()) {
                // The text is taken only from a note that has a name; for another kind the cast
                // gives null and the label is just "String " with nothing after it.
                const auto* named = dynamic_cast<const zefra::NamedNote*>(it.Get());
                b.AddSubmenu(m, panel.CreateContextMenu(strings, it.Get(), target.address, true),
                             "String " + MenuLabelText(named ? wxString(named->GetName()) : wxString()),
                             "wxART_NOTE_STRING");
                m.AppendSeparator();
            }
        }
    }

    if (!s.previewLabel.empty())
        b.Add(m, s.previewLabel, "wxART_ZOOM_IN", &ProjectPanel::OnContextPreviewNote);
    if (s.ranged)
        b.Add(m, "Statistics", "wxART_INFORMATION", &ProjectPanel::OnContextStatistics);
    m.AppendSeparator();

    b.Add(m, "Transform ...", "wxART_TRANSFORM", &ProjectPanel::OnContextTransform);
    // Greyed until the panel has a transform chain to repeat; the item before it has no such
    // condition.
    b.Add(m, "Apply last transform chain", "wxART_TRANSFORM", &ProjectPanel::OnContextApplyLastTransform,
          panel.HasLastTransform());

    // The help text decides whether the scripting submenu exists at all; a snippet only adds two
    // items and a separator before "Scripting help". A snippet without help text therefore shows
    // nothing.
    if (!target.scriptHelp.empty()) {
        m.AppendSeparator();
        auto scripting = submenu();
        if (!target.scriptSnippet.empty()) {
            const wxString snippet(target.scriptSnippet);
            b.Add(*scripting, wxString::Format("Add %s to script editor", snippet), "wxART_VIEW_SCRIPT",
                  &ProjectPanel::OnContextScriptToEditor);
            b.Add(*scripting, wxString::Format("Copy %s to clipboard", snippet), "wxART_COPY",
                  &ProjectPanel::OnContextScriptCopy);
            scripting->AppendSeparator();
        }
        b.Add(*scripting, "Scripting help", "wxART_HELP", &ProjectPanel::OnContextScriptHelp);
        b.AddSubmenu(m, std::move(scripting), "Scripting", "wxART_VIEW_SCRIPT");
    }

    m.AppendSeparator();
    if (s.selectable)
        b.Add(m, "Select", "wxART_SELECT", &ProjectPanel::OnContextSelect);
    if (s.nop)
        b.Add(m, "Magic select", "wxART_MAGIC", &ProjectPanel::OnContextMagicSelect);
    // Closes the selection group only if it has an item: with `selectable` and `nop` both false, a
    // separator here would directly follow the one above.
    if (s.selectable || s.nop)
        m.AppendSeparator();
    b.Add(m, "Goto", "wxART_GOTO", &ProjectPanel::OnContextGoto);
    // Offered for ranges only, as OnContextGotoEnd adds the size of the range to its address.
    if (s.ranged)
        b.Add(m, "Goto end", "wxART_GOTO", &ProjectPanel::OnContextGotoEnd);
}
