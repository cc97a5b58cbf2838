// "Add new Yara rule": the file a new rule goes into and the rule's name,
// author, tag, category, description, reliability and sharing level. The
// opener reads the answers after wxID_OK and writes the rule; "Create" is
// enabled only while the name, and a tag when one is given, are names that
// Yara compiles, and a line under the rows says what is wrong otherwise.
#pragma once

#include <wx/dialog.h>

#include <memory>

namespace zefra {
class AnalysisEnvironment;
class Signatures;
}
class MyChoice;
class wxBitmapComboBox;
class wxButton;
class wxComboBox;
class wxConfigBase;
class wxFilePickerCtrl;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

class NewYaraDialog : public wxDialog
{
public:
    enum ControlId : int {
        ID_FILE = 1,
        ID_AUTHOR = 2,
        ID_TAG = 3,
        ID_NAME = 4,
        ID_CREATE = 5,
        ID_CATEGORY = 6,
        ID_DESCRIPTION = 7,
        ID_RELIABILITY = 8,
        ID_TLP = 9,
    };

    /// `currentFile` is the rule file the opener shows (may be empty);
    /// `environment` (may be null) places the user's rule files and the
    /// folder the browse dialog starts in; `signatures` (may be null) gives
    /// the tags and categories offered and the user's first rule file;
    /// `cache` (may be null) holds the answers of the last dialog.
    NewYaraDialog(wxWindow* parent, const wxString& currentFile,
                  std::shared_ptr<const zefra::AnalysisEnvironment> environment,
                  std::shared_ptr<const zefra::Signatures> signatures, wxConfigBase* cache);

    /// The file offered first: `currentFile`, or the user's first Yara file
    /// when `currentFile` lies outside the user data folder and there is one.
    static wxString InitialFile(const wxString& currentFile, const zefra::AnalysisEnvironment* environment,
                                const zefra::Signatures* signatures);
    /// Why a rule of this name and tag cannot be written; empty when it can.
    static wxString CreateProblem(const wxString& name, const wxString& tag);
    /// The art id of a tag's level icon; empty for a tag without one.
    static wxString TagArtId(const wxString& tag);

    wxString GetFilePath() const;
    wxString GetRuleName() const;
    wxString GetAuthor() const;
    wxString GetTag() const;
    wxString GetCategory() const;
    wxString GetDescription() const;
    int GetReliability() const;
    /// "WHITE", "GREEN", "AMBER" or "RED".
    wxString GetTlp() const;

    wxFilePickerCtrl* GetFilePicker() const { return m_file; }
    wxTextCtrl* GetNameField() const { return m_name; }
    wxTextCtrl* GetAuthorField() const { return m_author; }
    wxBitmapComboBox* GetTagBox() const { return m_tag; }
    wxComboBox* GetCategoryBox() const { return m_category; }
    wxTextCtrl* GetDescriptionField() const { return m_description; }
    wxSpinCtrl* GetReliabilityField() const { return m_reliability; }
    MyChoice* GetTlpChoice() const { return m_tlp; }
    wxButton* GetCreateButton() const { return m_create; }
    wxStaticText* GetHint() const { return m_hint; }

private:
    void CreateRows(wxWindow* panel, const wxString& currentFile);
    void FillTags(const wxString& value);
    void FillCategories(const wxString& value);
    void OnRuleNameChanged(wxCommandEvent& event);
    void OnCreate(wxCommandEvent& event);

    std::shared_ptr<const zefra::AnalysisEnvironment> m_environment;
    std::shared_ptr<const zefra::Signatures> m_signatures;
    wxConfigBase* m_cache;
    wxFilePickerCtrl* m_file = nullptr;
    wxTextCtrl* m_name = nullptr;
    wxTextCtrl* m_author = nullptr;
    wxBitmapComboBox* m_tag = nullptr;
    wxComboBox* m_category = nullptr;
    wxTextCtrl* m_description = nullptr;
    wxSpinCtrl* m_reliability = nullptr;
    MyChoice* m_tlp = nullptr;
    wxButton* m_create = nullptr;
    wxStaticText* m_hint = nullptr;
};
