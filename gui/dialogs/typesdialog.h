// "Set type at offset": the user data types that the structure parser knows
// (static C types and dynamic Python types), in a tree grouped by the dotted
// parts of their names and filtered by a search text and two check boxes,
// with the chosen type laid at the offset as a preview: its fields and their
// values below, the bytes of each field above. The dialog only chooses: the
// workspace that opens it applies the chosen name as an undoable edit.
#pragma once

#include "engine/core/usertype.h"

#include <wx/dialog.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zefra {
class Analysis;
class StructAccess;
}
class BinaryMarkupEditor;
class BmlDocument;
class wxCheckBox;
class wxDataViewTreeCtrl;
class wxSearchCtrl;
class wxSpinCtrl;

class TypesDialog : public wxDialog
{
public:
    /// Writes the value of one field at the pen of a document: the field, its
    /// analysis, the document, hexadecimal numbers or decimal, the
    /// "GUI/Charset" number, the markup ids of its seven kinds of text (in
    /// order: virtual-address, relative-address and file-offset pointers,
    /// numbers, strings, names of values, raw numbers beside a name) and the
    /// widest string in characters. The structure view's printer, handed
    /// down by the workspace.
    using FieldValuePrinter =
        std::function<void(const zefra::StructAccess& field, const zefra::Analysis& analysis, BmlDocument& document,
                           bool hexadecimal, unsigned charset, const std::array<unsigned, 7>& markups,
                           unsigned maxWidth)>;

    /// Modal over `parent` (the workspace) for the bytes at file offset
    /// `offset` of `analysis`' file; `typeName` is the type applied there
    /// (empty for none), selected when the dialog opens. Reads the type
    /// definitions at once; a failure is told in a message box and the
    /// dialog then offers only "<no type>".
    TypesDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, std::uint64_t offset,
                const wxString& typeName, FieldValuePrinter printer);
    ~TypesDialog() override;

    /// The type chosen last (the dialog's result after wxID_OK): the full
    /// dotted name, empty for "<no type>".
    const std::string& GetTypeName() const { return m_typeName; }

    wxDataViewTreeCtrl* GetTree() const { return m_tree; }
    wxSearchCtrl* GetSearch() const { return m_search; }
    wxCheckBox* GetStaticCheck() const { return m_static; }
    wxCheckBox* GetDynamicCheck() const { return m_dynamic; }
    BinaryMarkupEditor* GetBytesPane() const { return m_bytes; }
    BinaryMarkupEditor* GetFieldsPane() const { return m_fields; }

private:
    void CreateLeftColumn(wxSizer* row);
    void CreatePreviewPanes(wxSizer* row);
    /// Both panes' palette markups (ids 1 to 8).
    void AddPaletteMarkups();
    void LoadTypes();
    // Writes into the bytes pane why type files were left out at the last
    // load, when any were.
    void ShowTypeProblems();

    /// Rebuilds the tree from "<no type>" and the definitions that pass the
    /// filter and the check boxes, and selects the item of `select` ("<no
    /// type>" when it is empty). Sends no selection event.
    void FillTree(const std::string& filter, bool showStatic, bool showDynamic, const std::string& select);
    /// Writes the fields of the type laid at the offset, and their bytes.
    void WritePreview(const zefra::UserTypeDefinition& definition, bool hexadecimal, unsigned charset);
    /// The bytes of one field, as one group, wrapping at the pane's width.
    void WriteBytes(const zefra::StructAccess& field);
    std::uint64_t m_bytesShown = 0; // by the preview being written

    void OnSelectionChanged(wxCommandEvent& event);
    void OnFilterChanged(wxCommandEvent& event);
    void OnReloadTypes(wxCommandEvent& event);
    void UpdatePreview(wxCommandEvent& event);

    std::shared_ptr<zefra::Analysis> m_analysis;
    FieldValuePrinter m_printer;
    wxCheckBox* m_array = nullptr;
    wxSpinCtrl* m_arraySize = nullptr;
    wxCheckBox* m_dynamic = nullptr;
    wxCheckBox* m_static = nullptr;
    wxDataViewTreeCtrl* m_tree = nullptr;
    BinaryMarkupEditor* m_bytes = nullptr;
    BinaryMarkupEditor* m_fields = nullptr;
    wxSearchCtrl* m_search = nullptr;
    zefra::UserTypeDefinitions m_types;
    std::uint64_t m_offset;
    std::string m_typeName;

    wxDECLARE_EVENT_TABLE();
};
