// "Big file mode": asked before a very large file is opened from disk. It
// chooses how the file is read (mapped, or loaded whole) and which of six
// costly analyses run on it; all six are off unless ticked.
#pragma once

#include <wx/dialog.h>

#include <cstdint>

class wxCheckBox;

class BigFileDialog : public wxDialog
{
public:
    /// The caller shows it modally and reads the boxes only after wxID_OK
    /// (the close box ends it with wxID_CANCEL).
    BigFileDialog(wxWindow* parent, const wxString& path, std::uint64_t size);

    wxCheckBox* GetMapping() const { return m_mapping; }
    wxCheckBox* GetSubFiles() const { return m_subFiles; }
    wxCheckBox* GetConstants() const { return m_constants; }
    wxCheckBox* GetEntropy() const { return m_entropy; }
    wxCheckBox* GetStrings() const { return m_strings; }
    wxCheckBox* GetSignatures() const { return m_signatures; }
    wxCheckBox* GetReferences() const { return m_references; }

private:
    wxCheckBox* m_mapping = nullptr;
    wxCheckBox* m_subFiles = nullptr;
    wxCheckBox* m_constants = nullptr;
    wxCheckBox* m_entropy = nullptr;
    wxCheckBox* m_strings = nullptr;
    wxCheckBox* m_signatures = nullptr;
    wxCheckBox* m_references = nullptr;
};
