// The strings list: every string the analysis found, in a flat list that
// filters by kind, score, the similarity service's verdict and a search text,
// sorts by any column, previews and jumps to a string, copies and exports.
#pragma once

#include "engine/core/text.h"
#include "gui/toolkit/virtuallist.h"
#include "gui/views/searchlistview.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Anomalies;
class Signatures;
class String;
class Strings;
class Tilmarex;
}
class AnnotationEvent;
class Theme;
class wxCheckBox;
class wxSpinCtrl;
class wxSpinEvent;

/// What the list shows of the strings; no filter is active when the search
/// text is empty, every kind box is ticked and the minimum score is 0.
struct StringFilter
{
    std::wstring search;
    bool cleanLib = true; // strings in clean or library code (similarity service)
    bool scan = true;
    bool meta = true;
    bool user = true;
    bool dyn = true;
    std::uint8_t minScore = 0;

    bool IsActive() const { return !search.empty() || !cleanLib || !scan || !meta || !user || !dyn || minScore; }
};

/// Why a string's Danger cell is coloured: the levels (theme levels 1-5, 0
/// for none) and texts of the anomaly at its start, of the flagged Yara
/// match that reaches into it and of the similarity service's verdict.
struct StringDangerInfo
{
    std::uint8_t anomaly = 0;
    std::uint8_t yara = 0;
    std::uint8_t tilmarex = 0;
    wxString anomalyText;  // "/!\ name (description)"
    wxString yaraText;     // "Pattern of YARA rule name (description)"
    wxString tilmarexText; // "Tilmarex hit: text"

    std::uint8_t GetLevel() const { return std::max({anomaly, yara, tilmarex}); }
};

/// The rows of the strings list, served to the list for the rows on the
/// screen only: a row is a string of the strings annotation. Without a filter the rows are the annotation's own
/// list (shared, never copied); with one, the model keeps pointers to the
/// strings that pass, which the held annotation keeps alive. Sorting keeps a
/// permutation of the rows.
class StringModel : public VirtualListSource
{
public:
    /// Model columns (the display order differs, see StringView).
    enum Column : unsigned {
        COL_STRING, COL_ADDRESS, COL_DANGER, COL_TYPE, COL_CODEC, COL_SCORE, COL_XREFS, COL_CHARS, COL_TAG,
        COL_COUNT
    };

    StringModel(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<const zefra::Strings> strings,
                const Theme* theme, AsciiCharset charset, const StringFilter& filter);

    std::size_t GetRowCount() const override { return m_rowCount; }
    /// A cell's text, as shown.
    wxString GetCellText(std::size_t row, unsigned column) const override;
    /// The Danger cell's colours.
    bool GetCellAttr(std::size_t row, unsigned column, wxItemAttr& attr) const override;

    /// The string of a row; null out of range.
    const zefra::String* GetStringAt(std::size_t row) const;
    /// A string of the model as a reference that keeps its annotation alive.
    std::shared_ptr<const zefra::String> Share(const zefra::String* string) const;
    const std::shared_ptr<const zefra::Strings>& GetStrings() const { return m_strings; }

    std::uint64_t GetByteTotal() const { return m_byteTotal; }
    /// Whether the rows are the annotation's own list.
    bool SharesList() const { return m_all != nullptr; }
    AsciiCharset GetCharset() const { return m_charset; }

    /// Orders the rows by a model column's displayed values (numbers as
    /// numbers), equal values in list order.
    void Sort(unsigned column, bool ascending);
    /// Takes the anomalies, Yara matches and similarity verdicts of the
    /// analysis again (after one of them finished).
    void ReloadDecorations();
    StringDangerInfo GetDanger(const zefra::String& string) const;

    /// The String column's text: at most 128 characters with "..", line
    /// feeds and carriage returns as the charset's glyphs.
    static wxString DisplayText(const zefra::String& string, AsciiCharset charset);

private:
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<const zefra::Strings> m_strings;
    const Theme* m_theme;
    AsciiCharset m_charset;
    // Rows: the annotation's list, or the strings that passed the filter.
    const std::vector<std::shared_ptr<const zefra::String>>* m_all = nullptr;
    std::vector<const zefra::String*> m_filtered;
    // Display order: row -> index in the rows above; empty for list order.
    std::vector<std::uint32_t> m_order;
    std::size_t m_rowCount = 0;
    std::uint64_t m_byteTotal = 0;
    std::shared_ptr<zefra::Anomalies> m_anomalies;
    std::shared_ptr<zefra::Signatures> m_signatures;
    std::shared_ptr<zefra::Tilmarex> m_tilmarex;
};

class StringView : public SearchListView
{
public:
    /// Control ids of the top bar and the list.
    enum {
        ID_SEARCH = 1, ID_LIST = 2, ID_SCAN = 3, ID_META = 4, ID_USER = 5, ID_DYN = 6, ID_MIN_SCORE = 7,
        ID_CLEAN_LIB = 8
    };

    StringView(ViewHost* workspace, wxWindow* parent);
    ~StringView() override;

    bool Copy() override;
    bool Transform() override;
    bool SelectAll() override;

    /// Puts the texts of the strings in the charset on the clipboard, one a
    /// line (empty texts before the first non-empty one add no line), and
    /// says how many strings were copied; nothing when every text is empty.
    static void CopyStrings(const std::vector<const zefra::String*>& strings, AsciiCharset charset);
    /// Writes the CSV export of the strings that hold the search text to
    /// `path`; false, after telling the user, when the file could not be
    /// written.
    bool ExportTo(const wxString& path) override;

    /// The model shown, or null before the strings are known.
    StringModel* GetModel() const { return m_model.get(); }
    wxSpinCtrl* GetMinScore() const { return m_minScore; }
    wxCheckBox* GetBox(int id) const;
    AsciiCharset GetCharset() const { return m_charset; }
    /// The strings of the selected rows, in row order.
    std::vector<const zefra::String*> GetSelectedStrings() const;
    void ShowFinishedResults() override;

private:
    StringFilter ReadFilter() const;
    void Rebuild(bool clearSelection);
    /// Selects the rows of these strings, the first one current.
    void SelectStrings(const std::vector<const zefra::String*>& strings);
    void UpdateCountLabel();

    void OnStringClicked(VirtualListEvent& event);
    void OnStringActivated(VirtualListEvent& event);
    void OnContextMenu(VirtualListEvent& event);
    void OnColumnSorted(VirtualListEvent& event);
    void OnSearch(wxCommandEvent& event);
    void OnFilterChanged(wxCommandEvent& event);
    void OnMinScore(wxSpinEvent& event);
    void OnAnnotationFinished(AnnotationEvent& event) override;
    void OnAnalysisFinished(AnalysisEvent& event) override;
    void OnThemeChanged(wxCommandEvent& event) override;
    void OnSettingsChanged(wxCommandEvent& event);
    void BindHub(bool bind);
    void ApplyTheme();

    wxCheckBox* m_boxes[5] = {};
    wxSpinCtrl* m_minScore = nullptr;
    std::shared_ptr<StringModel> m_model;
    AsciiCharset m_charset = ASCII_CHARSET_CP437;
    std::shared_ptr<const zefra::Strings> m_strings;

    wxDECLARE_EVENT_TABLE();
};
