// The summary page: one scrolled page of titled boxes that fill in as the
// engine finishes its results: the layout map and its entropy strip, the
// file information, type and metadata, the similarity results, the Yara
// signature panels, the anomalies, the capa matrix and the per-format report.
// Each finished tag rebuilds only the boxes that depend on it. Export writes
// the whole page as one HTML document (summaryexport.cpp).
#pragma once

#include "gui/views/view.h"

#include <wx/scrolwin.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AnalysisEvent;
class AnnotationEvent;
class BinaryMarkupEditor;
class BmlEvent;
class wxBoxSizer;
class wxButton;
class wxStaticBitmap;
class wxThreadEvent;
class wxWrapSizer;

namespace zefra {
namespace capa {
class RuleDefinition;
}
class Region;
class ScanRule;
class Signatures;
} // namespace zefra

/// A row of a capa matrix table: the tactic or objective, the technique or
/// behaviour (with "::" and its sub-technique or method, and " (N)" when N
/// rules share it), and the first identifier given for it.
struct CapaRow
{
    std::string category;
    std::string entry;
    std::string identifier;
};

/// The capa matrix tables (ATT&CK, then MBC) of matched rules: one row per
/// (category, entry), in that order, entries without a technique left out.
std::pair<std::vector<CapaRow>, std::vector<CapaRow>> BuildCapaRows(
    const std::vector<const zefra::capa::RuleDefinition*>& rules);

/// The hash that gives a capa category its colour, the same wherever it is
/// shown: the 64-bit FNV-1a hash of "C" followed by the category's bytes.
std::uint64_t CategoryHash(const std::string& category);

/// How many lines of the layout map (and of the entropy strip) a region of
/// `size` bytes takes with cells of `unit` bytes: size / unit + 1, never
/// more than kMaxLayoutLines, so that a huge virtual region in a small file
/// stays a block of the map.
constexpr std::uint32_t kMaxLayoutLines = 64;
/// The map and the strip draw at most this many regions and lines: a window
/// taller than the toolkit's drawing surfaces allow (32767 pixels) is not
/// drawn at all.
constexpr std::size_t kMaxLayoutRegions = 1024;
constexpr std::size_t kMaxLayoutTotalLines = 1536;
std::uint32_t LayoutLineCount(std::uint64_t size, std::uint64_t unit);
/// The lines of each region the map and the strip draw, in region order:
/// the first regions that fit both limits.
std::vector<std::uint32_t> LayoutPlan(const std::vector<zefra::Region>& regions, std::uint64_t unit);

/// Every "&", "<", ">", double quote and apostrophe of UTF-8 text written as
/// an HTML entity.
wxString HtmlEscape(const std::string& utf8);
wxString HtmlEscape(const wxString& text);

/// A report rendered by the summary's worker, queued to the hub with the
/// analysis id: the render's number (int), failure (extra long 1, the reason
/// as string) or the markup text (payload, std::wstring).
wxDECLARE_EVENT(EVT_SUMMARY_REPORT_RENDERED, wxThreadEvent);

class Summary : public View
{
public:
    Summary(ViewHost* workspace, wxWindow* parent);
    ~Summary() override;

    bool Copy() override;
    bool Export() override;
    void SetFocus() override;
    /// The page is made empty; its boxes are made in one piece and filled
    /// with the file's first results in the next.
    bool MakeWaitingPiece() override;
    /// Makes the pieces still waiting now.
    void MakeAll();

    /// Writes the page as HTML to `path`; false, with the reason in `error`,
    /// when the file cannot be written.
    bool ExportTo(const wxString& path, wxString& error);
    /// The HTML document of the page.
    wxString BuildHtml();

    /// The two capa matrix tables, ATT&CK first.
    std::pair<std::vector<CapaRow>, std::vector<CapaRow>> BuildCapaTables() const;

    // The editors and windows, for tests. The metadata, anomalies and
    // report editors are null until their box first has a result.
    BinaryMarkupEditor* GetLayoutEditor() const { return m_layout; }
    BinaryMarkupEditor* GetEntropyEditor() const { return m_entropy; }
    BinaryMarkupEditor* GetInfoEditor() const { return m_info; }
    BinaryMarkupEditor* GetTypeEditor() const { return m_type; }
    BinaryMarkupEditor* GetMetadataEditor() const { return m_metadata; }
    BinaryMarkupEditor* GetSimilarityEditor() const { return m_similarity; }
    BinaryMarkupEditor* GetAnomaliesEditor() const { return m_anomalies; }
    BinaryMarkupEditor* GetReportEditor() const { return m_report; }
    wxScrolledWindow* GetPage() const { return m_page; }
    wxButton* GetStartCapaButton() const { return m_startCapa; }

    enum Box : int {
        BOX_LAYOUT, BOX_INFO, BOX_TYPE, BOX_METADATA, BOX_SIMILARITY, BOX_YARA, BOX_ANOMALIES, BOX_CAPA, BOX_REPORT,
        BOX_COUNT
    };
    wxWindow* GetHeader(Box box) const { return m_headers[box]; }
    wxWindow* GetSignatureRow() const { return m_signatureParent; }
    wxWindow* GetCapaArea() const { return m_capaParent; }
    /// How many times each box was rebuilt, and how many relayouts the page
    /// made: the tests check that a finished tag touches only its boxes.
    const std::array<unsigned, BOX_COUNT>& GetBuildCounts() const { return m_builds; }
    unsigned GetRelayoutCount() const { return m_relayouts; }

    void BuildStyles();
    void BuildLayoutMap();
    void BuildEntropyStrip();
    void BuildHashes();
    void BuildFileType();
    void BuildMetadata();
    /// Starts the report's rendering (a worker renders the template; the
    /// box shows the result when it comes).
    void BuildReport();
    /// Whether the box waits for the report's rendering.
    bool IsReportPending() const { return m_reportPending; }
    void BuildAnomalies();
    void BuildSimilarity();
    void BuildSignatureBox();
    /// Fills the Yara signatures box with these rule results (held alive by
    /// `owner`), as BuildSignatureBox does with the engine's.
    void ShowSignatures(std::shared_ptr<zefra::Signatures> owner, std::vector<const zefra::ScanRule*> rules);
    void BuildCapaMatrix();
    /// Fills the capa matrix box with these tables, as BuildCapaMatrix does
    /// with the engine's results.
    void ShowCapaMatrix(const std::vector<CapaRow>& attack, const std::vector<CapaRow>& mbc);
    void ShowFinishedResults() override;

private:
    struct Header
    {
        wxString title, label, icon;
        int command = 0;
        bool left = false, right = false;
    };

    // The boxes are made in three idle turns: the layout strip, then the
    // file information and type, then the rest: each is a short call.
    void MakeLayoutBox();
    void MakeUpperBoxes();
    void MakeLowerBoxes();
    void FillBoxes();

    wxWindow* CreateBoxHeader(const Header& header);
    void ReplaceHeader(Box box, const Header& header);
    Header HeaderOf(Box box, bool themeRefresh = false) const;
    BinaryMarkupEditor* CreateEditor(std::uint8_t flags);
    /// The editor of a box made when the box first has a result, made now
    /// if it is not yet; null for the other boxes.
    BinaryMarkupEditor* MakeEditor(Box box);
    /// Gives an editor the summary's markups of its box.
    void StyleEditor(BinaryMarkupEditor* editor);
    void ApplyLooks(BinaryMarkupEditor* editor);
    void ShowHeader(Box box);
    /// Puts a window made after the page among the page's windows in the
    /// order the keyboard visits them.
    void KeepTabOrder(wxWindow* made);
    void Relayout();
    void CountBuild(Box box) { ++m_builds[box]; }

    void AddRow(BinaryMarkupEditor* editor, const wxString& key, const wxString& value, std::uint8_t keyMarkup,
                std::uint8_t valueMarkup);
    wxWindow* BuildSignaturePanel(const std::vector<const zefra::ScanRule*>& rules, const wxString& title,
                                  const wxColour& band, const wxColour& titleColour);
    wxWindow* BuildCapaGrid(const std::vector<CapaRow>& rows);
    void FilterCapa(const wxString& filter);

    wxString SvgOf(BinaryMarkupEditor* editor, const wxString& path);

    void OnAnnotationFinished(AnnotationEvent& event);
    void OnAnalysisFinished(AnalysisEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void OnShow(wxShowEvent& event);
    void OnGroupClick(BmlEvent& event);
    void OnContextMenu(BmlEvent& event);
    void OnLinkClicked(BmlEvent& event);
    void OnElementHover(BmlEvent& event);
    void OnAddressDwell(BmlEvent& event);
    void OnSelection(BmlEvent& event);
    void OnTypeResize(BmlEvent& event);
    void OnReportRendered(wxThreadEvent& event);
    void OnWheel(wxMouseEvent& event);
    void OnButton(wxCommandEvent& event);
    void BindHub(bool bind);

    /// The address a report link or hover names, or all ones.
    std::uint64_t ReportAddress(const BmlEvent& event) const;

    std::uint16_t m_analysisId;
    // How much of the page is made: the page alone, its layout strip, its
    // upper boxes, all its boxes, or its boxes filled and following the
    // analysis.
    enum class Made { Page, Layout, Upper, Boxes, All };
    Made m_made = Made::Page;
    // Whether the finished results were asked for before the boxes were
    // filled.
    bool m_showFinished = false;
    wxScrolledWindow* m_page = nullptr;
    std::array<wxWindow*, BOX_COUNT> m_headers{};
    BinaryMarkupEditor* m_layout = nullptr;
    BinaryMarkupEditor* m_entropy = nullptr;
    BinaryMarkupEditor* m_info = nullptr;
    BinaryMarkupEditor* m_type = nullptr;
    BinaryMarkupEditor* m_metadata = nullptr;
    BinaryMarkupEditor* m_similarity = nullptr;
    BinaryMarkupEditor* m_anomalies = nullptr;
    BinaryMarkupEditor* m_report = nullptr;
    // Where the editors made later go in the page.
    std::array<wxBoxSizer*, BOX_COUNT> m_editorSlots{};
    int m_gap = 0;
    wxStaticBitmap* m_typeIcon = nullptr;
    wxWindow* m_signatureParent = nullptr;
    wxWrapSizer* m_signatureRow = nullptr;
    wxWindow* m_capaParent = nullptr;
    wxBoxSizer* m_capaArea = nullptr;
    wxButton* m_startCapa = nullptr;
    std::shared_ptr<zefra::Signatures> m_signatures;
    std::vector<const zefra::ScanRule*> m_signatureRules;

    // Markup ids, per editor (BuildStyles).
    struct Styles
    {
        std::uint8_t sec[8][6] = {};
        std::uint8_t entLow = 0, entHigh = 0;
        std::uint8_t stripShade[64] = {};
        std::set<std::uint8_t> stripShades, reportShades;
        std::uint8_t gkey = 0, gval = 0, cls = 0, name = 0, mkey = 0, mval = 0, mcat = 0;
        std::uint8_t rva = 0, va = 0, fa = 0, vfile = 0;
        std::uint8_t trace = 0, odd = 0, warn = 0, error = 0, cat = 0;
        std::uint8_t mal = 0, lib = 0, clean = 0, dim = 0;
    } m_styles;

    // The latest report rendering, and whether its result is awaited.
    int m_reportRequest = 0;
    bool m_reportPending = false;

    std::array<unsigned, BOX_COUNT> m_builds{};
    unsigned m_relayouts = 0;
};
