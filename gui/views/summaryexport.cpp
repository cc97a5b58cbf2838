// The summary page as one HTML document. Everything that comes from the file
// or from rule files is escaped: the report opens in a browser.
#include "gui/views/summary.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/lookup/lookup.h"
#include "engine/core/file.h"
#include "engine/report/template.h"
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"

#include <wx/ffile.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <map>

namespace {

// Turns what the summary's boxes hold into one string of HTML and saves it under a path the user
// picks. Export asks for the path and passes it to ExportTo, which has BuildHtml assemble the
// whole page before it opens the file. BuildHtml first gets the boxes ready, takes a style part
// and a body part from the editors, then appends the sections in page order, while the free
// functions turn signature rules and capa rows into tables. The signature panels read
// m_signatureRules, which ShowSignatures fills, and the capa section depends on m_startCapa, which
// ShowCapaMatrix clears.
wxString Css(const wxColour& c) { return c.GetAsString(wxC2S_HTML_SYNTAX); }

// Lists the given rules by category, each with a bar for its reliability. The heading goes into
// the page unescaped, so callers must pass fixed text. The caller also opens the surrounding panel
// div and closes it.
wxString SignaturePanelHtml(const std::vector<const zefra::ScanRule*>& rules, const wxString& heading)
{
    // The map sorts its keys, so this vector keeps the order in which categories were first met.
    std::vector<std::wstring> order;
    std::map<std::wstring, std::vector<const zefra::ScanRule*>> groups;
    for (const zefra::ScanRule* rule : rules) {
        if (!groups.count(rule->category))
            order.push_back(rule->category);
        groups[rule->category].push_back(rule);
    }
    // Rules without a category get no h2, so they must come first or they would seem to belong to
    // the category above them. The stable form keeps the rest in place: "B", "", "A" becomes "",
    // "B", "A".
    std::stable_partition(order.begin(), order.end(), [](const std::wstring& c) { return c.empty(); });
    wxString out = wxString::Format("\n<div class='panel-heading'>%s</div>\n<div class='panel-body'>\n", heading);
    for (const std::wstring& category : order) {
        if (!category.empty())
            out += wxString::Format("<h2><span>%s</span></h2>\n", HtmlEscape(wxString(category)));
        out += "<table>\n";
        // The description ends up in a single-quoted attribute, which is why HtmlEscape has to
        // replace the apostrophe too. Reliability is capped so that the bar stays inside its
        // frame: 130 gives a width of 100%, 40 gives 40%.
        for (const zefra::ScanRule* rule : groups[category])
            out += wxString::Format("<tr><td class='family'><span title='%s'>%s</span></td><td style='vertical-align:"
                                    "middle'><div class='progress'><div class='progress-bar' style='width: %u%%'>"
                                    "</div></div></td></tr>\n",
                                    HtmlEscape(wxString(rule->description)), HtmlEscape(rule->name),
                                    unsigned(std::min<std::uint16_t>(rule->reliability, 100)));
        out += "</table>\n";
    }
    out += "</div>\n";
    return out;
}

// Expects rows of one category to be adjacent, as BuildCapaRows delivers them. A category that
// came back later in the list would get a second cell of its own. An empty list still shows its
// title, with a count of 0.
wxString MitreTableHtml(const std::vector<CapaRow>& rows, const wxString& title)
{
    wxString out = wxString::Format("<div class='mitre-section'><h2>%s (%zu)</h2>", HtmlEscape(title), rows.size());
    if (rows.empty())
        return out + "<div class='mitre-empty'>No matching entries.</div></div>";
    out += "<table class='mitre-table'>";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += "<tr>";
        // Only the first row of a run writes the category cell, and its rowspan covers the others.
        // For categories A, A, B the cells are written at i = 0 with a span of 2 and at i = 2 with
        // a span of 1; row 1 writes just the entry and the identifier.
        if (i == 0 || rows[i].category != rows[i - 1].category) {
            std::size_t run = 1;
            while (i + run < rows.size() && rows[i + run].category == rows[i].category)
                ++run;
            // The hue comes from the name alone, so a category keeps its colour from one report to
            // the next. Saturation and lightness are fixed at a pale tone that leaves dark text
            // readable.
            const unsigned hue = unsigned(CategoryHash(rows[i].category) % 360);
            out += wxString::Format("<td class='mitre-category' rowspan='%zu' style='background-color:hsl(%u,70%%,90%%);'>"
                                    "%s</td>",
                                    run, hue, HtmlEscape(rows[i].category));
        }
        out += wxString::Format("<td class='mitre-value'>%s</td><td class='mitre-id'>%s</td></tr>",
                                HtmlEscape(rows[i].entry), HtmlEscape(rows[i].identifier));
    }
    return out + "</table></div>";
}

// The text of an SVG element without the prolog, which has no place inside
// an HTML document.
wxString SvgElement(const wxString& text)
{
    // Text without an svg element gives an empty string, so the page simply has no drawing in that
    // place.
    const int start = text.Find("<svg");
    return start == wxNOT_FOUND ? wxString() : text.Mid(size_t(start));
}

} // namespace

// Replaces the five characters that could end a text node or a quoted attribute. Each input
// character is looked at once, so the ampersands written here are not escaped again: a<'b' becomes
// a&lt;&#39;b&#39;. Text must pass through only once, since a second call would turn &lt; into
// &amp;lt;.
wxString HtmlEscape(const wxString& text)
{
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) {
        switch (wxChar(c.GetValue())) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Takes the engine's narrow strings as UTF-8. FromUTF8 returns an empty string for bytes that are
// not valid UTF-8, so such a name leaves its place in the page blank.
wxString HtmlEscape(const std::string& utf8) { return HtmlEscape(wxString::FromUTF8(utf8)); }

// Has the editor write its drawing to the path and reads it back as text. A failed export, open or
// read gives an empty string, so a missing drawing does not stop the report.
wxString Summary::SvgOf(BinaryMarkupEditor* editor, const wxString& path)
{
    if (!editor->ExportSvg(path))
        return wxString();
    // The file is closed when this object goes out of scope on return. BuildHtml relies on that:
    // it has the next drawing written to the same path and then removes the file.
    wxFFile file(path, "rb");
    wxString text;
    if (!file.IsOpened() || !file.ReadAll(&text, wxConvUTF8))
        return wxString();
    // The drawing holds the regions' names as the file has them.
    return SvgElement(zefra::EscapeControls(text.ToStdWstring()));
}

// Must run where windows may be created, because it can build boxes that were not shown yet. The
// markup is put together by hand, so each table, row and cell opened in one string has to be
// closed in a later one.
wxString Summary::BuildHtml()
{
    // Has to come before the exports below, which go through the editor pointers without testing
    // them.
    MakeAll();
    const Theme& t = m_hub->GetTheme();
    // A box that has no result yet exports as an empty editor.
    for (Box box : {BOX_METADATA, BOX_ANOMALIES, BOX_REPORT})
        MakeEditor(box);
    // In each pair, first is CSS for the style block and second is markup for the body. All five
    // are fetched up front because the style block is written before any section.
    const auto info = m_info->ExportHtml("hash");
    const auto meta = m_metadata->ExportHtml("meta");
    const auto anom = m_anomalies->ExportHtml("anom");
    const auto report = m_report->ExportHtml("report");
    const auto similarity = m_similarity->ExportHtml("tilmarex");

    // This text is a format string, so a literal percent sign is written twice. The four colours
    // at the end fill the body's background and text, then those of h1, in that order.
    wxString page = wxString::Format(
        "body { font: 12pt monospace; background-color: %s; color: %s} "
        "h1 { font-size: 1.1em; font-weight: 600; white-space: nowrap !important; word-break: keep-all !important; "
        "background-color: %s; color: %s; padding: 5px; display: block; margin-top: 10px;} "
        ".progress { width: 100%%; min-width: 3em; height: 0.8em; border: 1px solid green; margin-left: 10pt; "
        "margin-right: 10pt;} "
        ".progress-bar { background-color: green; height: 100%%} "
        "h2 { font-size: 1em; font-weight: 600; white-space: nowrap !important; word-break: keep-all !important; "
        "padding: 5px; display: block; margin: 5px 0 5px 0; border-bottom: 1px solid transparent; padding:0} "
        "table { border-spacing: 1;} "
        "td { padding: 0 5px 0 0; vertical-align:top; } "
        "td.family { width: 100%%; padding:3px 0;} "
        ".panel-group { text-align: center; width: 100%%; } "
        ".panel { display: inline-block; vertical-align: top; margin: 20px; border: 1px solid transparent; "
        "border-radius: 4px; -webkit-box-shadow: 0 2px 2px rgba(0, 0, 0, .05); box-shadow: 0 2px 2px rgba(0, 0, 0, "
        ".05); min-width: 20em; min-height: 20em; } "
        ".panel-heading { padding: 2px 10px; text-align: center; font-weight: 600; font-size: 1.04em; border-bottom: "
        "1px solid transparent; border-top-left-radius: 3px; border-top-right-radius: 3px; } "
        ".panel-body { padding: 10px 0; text-align: left} "
        ".panel-body h2 span { padding: 0 10px; } "
        ".panel-body table { padding: 0 10px; } ",
        Css(t.GetNormalBackground()), Css(t.GetNormalForeground()), Css(t.GetNormalBackgroundAlt()),
        Css(t.GetNormalForeground()));
    // The kind completes the class names panel-malicious and so on, which the panels table further
    // down spells out in its opening tags. A name changed in one place has to be changed in the
    // other.
    const struct {
        const char* kind;
        const char* text;
        const char* back;
    } kinds[] = {{"malicious", "#A94442", "#F2DEDE"},
                 {"suspicious", "#8A7D3B", "#EFE8CF"},
                 {"uncommon", "#282828", "#DfDfDf"},
                 {"tool", "#226baa", "#bBf3fe"}};
    for (const auto& k : kinds) {
        page += wxString::Format(".panel-%s { border-color: %s; } ", k.kind, k.back);
        page += wxString::Format(".panel-%s>.panel-heading { color: %s; background-color: %s; border-color: %s; } ",
                                 k.kind, k.text, k.back, k.back);
        page += wxString::Format(".panel-%s h2 { border-color: %s; }", k.kind, k.back);
        // The comparison goes through std::string so that it tests the characters rather than two
        // pointers. It ends the line after the last kind.
        page += k.kind == std::string("tool") ? "\n" : " ";
    }
    page += ".tilmarex-family {font-weight: 500; vertical-align: middle}\n"
            ".tilmarex-score {padding-left: 5px; font-weight: 500;}\n";
    // Formatted again, hence the doubled percent sign. These bars take the theme's selection
    // colours, unlike the green reliability bars.
    page += wxString::Format(".progress-bar2 { background-color: %s; border: 1px solid %s; height: 100%%; padding: 0}\n",
                             Css(t.GetSelectedBackground()), Css(t.GetSelectedForeground()));
    // Appended as it stands, without Format, so percent signs are single here. Doubling them would
    // put %% into the style sheet.
    page += ".mitre-section { margin: 0 0 20px 0; }\n"
            ".mitre-section h2 { margin: 8px 0 4px 0; padding: 0; border: 0; }\n"
            ".mitre-table { width: 100%; border-collapse: collapse; border: 1px solid #aaa; }\n"
            ".mitre-table td { padding: 4px 8px; border-bottom: 1px solid #ddd; }\n"
            ".mitre-category { width: 16em; text-align: center; font-weight: 600; vertical-align: middle; }\n"
            ".mitre-value { width: 100%; }\n"
            ".mitre-id { text-align: right; white-space: nowrap; }\n"
            ".mitre-empty { color: #777; padding: 4px 0; }";

    wxString html = "<html>\n\t<head>\n\t\t<title>Quorix summary view</title>\n\t\t<style>\n\t\t" + info.first + "\n" +
                    meta.first + "\n" + anom.first + "\n" + report.first + "\n" + similarity.first + "\n" + page +
                    "\n\t\t</style>\n\t</head>\n\t<body style='background-color: " + Css(t.GetNormalBackground()) +
                    "'>\n\t\t<table border='0'>\n\t\t\t<tr>\n\t\t\t\t<td width='0%' style='vertical-align:top'>"
                    "<h1>Layout</h1>\n";

    // Both drawings go through one temporary file of a unique name, removed
    // whatever happens.
    wxString strip, map;
    // CreateTempFileName creates the file and returns an empty name on failure. In that case both
    // drawings stay empty and the rest of the page is still built.
    const wxString temp = wxFileName::CreateTempFileName("quorix_svg");
    if (!temp.empty()) {
        // The first drawing has to be read into its string before the second is exported over the
        // same file.
        strip = SvgOf(m_entropy, temp);
        map = SvgOf(m_layout, temp);
        wxRemoveFile(temp);
    }
    html += "\n\t\t\t\t\t<table><tr><td width='0%'>\n" + strip + "\n\t\t\t\t\t</td><td>" + map +
            "\n\t\t\t\t\t</td></tr></table>";
    // The first section is opened by hand, since there is no earlier cell to close. From here on,
    // section() ends the current cell and row before it starts the next.
    html += "\n\t\t\t\t</td>\n\t\t\t\t<td style='vertical-align:top'>"
            "\n\t\t\t\t\t<table border = '0'>\n\t\t\t\t\t\t<tr>\n\t\t\t\t\t\t<td width='0%'><h1>File information</h1>\n" +
            info.second;
    // Leaves its new cell open for whatever is appended next; the following call closes it, and
    // the last one is closed at the end of the page. Titles are inserted unescaped and must be
    // literals.
    auto section = [&html](const wxString& title) {
        html += "\n\t\t\t\t\t\t</td>\n\t\t\t\t\t</tr>\n\t\t\t\t\t<tr>\n\t\t\t\t\t\t<td><h1>" + title + "</h1>\n";
    };
    section("Metadata");
    html += meta.second;

    section("Yara signatures");
    html += "<div class='panel-group'>";
    {
        {
            // A rule belongs to a panel if its level equals a or b. The first three panels take a
            // single level and repeat it; the last one takes levels 1 and 8 together.
            const struct {
                const char* opening;
                const char* heading;
                int a, b;
            } panels[] = {{"<div class='panel panel-malicious'>", "Malicious", 10, 10},
                          {"<div class='panel panel-suspicious'>", "Suspicious", 5, 5},
                          {"<div class='panel panel-uncommon'>", "Odd", 3, 3},
                          {"<div class='panel panel-tool'>", "Other", 1, 8}};
            for (const auto& panel : panels) {
                std::vector<const zefra::ScanRule*> rules;
                for (const zefra::ScanRule* rule : m_signatureRules)
                    if (rule->matched && (int(rule->level) == panel.a || int(rule->level) == panel.b))
                        rules.push_back(rule);
                // A panel without a matched rule is left out entirely, heading included.
                if (!rules.empty())
                    html += wxString(panel.opening) + SignaturePanelHtml(rules, panel.heading) + "</div>";
            }
        }
    }
    html += "</div>";

    section("Tilmarex");
    html += "\n\t\t<table border='0' width='100%' style='padding-bottom: 10px'>";
    const auto tilmarex = m_analysis->GetOrCreate<zefra::Tilmarex>();
    // Copied into a vector because the list is sorted and cut here, which must not alter the
    // analysis result. The stable sort keeps families with equal scores in their given order.
    std::vector<std::pair<std::string, float>> families(tilmarex->GetFamilies().begin(), tilmarex->GetFamilies().end());
    std::stable_sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Only the four highest scores are printed. The test is needed because resize would otherwise
    // pad a shorter list with empty families.
    if (families.size() > 4)
        families.resize(4);
    // The score serves both as the bar's width and as its label, so it is taken as a percentage:
    // 87.5 gives a cell 87.50% wide with "87.50%" beside it.
    for (const auto& [family, score] : families)
        html += "\n\t\t\t<tr>\n\t\t\t\t<td width='0'>" +
                wxString::Format("<span class='tilmarex-family'>%s</span></td>\n\t\t\t\t<td width='100%%'><table "
                                 "width='100%%'><tr><td class='progress-bar2' width='%.2f%%'></td><td width='0' "
                                 "class='tilmarex-score'>%.2f%%</td></tr></table>",
                                 HtmlEscape(family), double(score), double(score)) +
                "\n\t\t\t\t</td>\n\t\t\t</tr>";
    html += "\n\t\t</table>" + similarity.second;

    section("Anomalies");
    html += anom.second;
    // While m_startCapa is set the matrix has not been shown, and the section is left out rather
    // than printed as two empty tables.
    if (!m_startCapa) {
        section("Capa matrix");
        const auto [attack, mbc] = BuildCapaTables();
        html += MitreTableHtml(attack, "ATT&CK") + MitreTableHtml(mbc, "Malware Behavior Catalog");
    }
    section("Report");
    html += report.second;
    html += "\n\t\t\t\t\t\t</td>\n\t\t\t\t\t</tr>\n\t\t\t\t</table>"
            "\n\t\t\t\t</td>\n\t\t\t</tr>\n\t\t</table>\n\t</body>\n</html>";
    return html;
}

// Returns false with a message in error if the file cannot be opened or completely written; on
// success error is left untouched.
bool Summary::ExportTo(const wxString& path, wxString& error)
{
    // Built before the file is opened, because opening with "wb" empties an existing file.
    const wxString html = BuildHtml();
    wxFFile file;
    if (!file.Open(path, "wb")) {
        error = "Cannot save current contents in file " + path;
        return false;
    }
    const wxScopedCharBuffer utf8 = html.utf8_str();
    // Compares bytes, not characters: the length is that of the UTF-8 buffer, which is larger than
    // the string's when there is non-ASCII text.
    const bool written = file.Write(utf8.data(), utf8.length()) == utf8.length();
    // Closed explicitly because buffered data may reach the disk only now, so a full disk can show
    // up here after Write has succeeded.
    const bool closed = file.Close();
    if (!written || !closed) {
        error = "Cannot save current contents in file " + path + " (write error)";
        return false;
    }
    return true;
}

// Returns true on every path, including cancel and a failed save, so the result does not tell
// whether a file was written. Failures are reported in the message box.
bool Summary::Export()
{
    wxString folder;
    // The cached folder is used if there is one, otherwise the panel's default directory.
    m_hub->GetCache()->Read("LastCwd", &folder, m_panel->GetDefaultDirectory());
    const auto file = m_analysis->GetFile();
    wxFileDialog dialog(m_page, "Save summary as", folder,
                        wxString::Format("summary_%s.html", file ? wxString(file->GetName()) : wxString()),
                        "HTML document (*.html)|*.html", wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition,
                        wxDefaultSize, "filedlg");
    if (dialog.ShowModal() != wxID_OK)
        return true;
    wxString error;
    if (!ExportTo(dialog.GetPath(), error))
        wxMessageBox(error, "Error", wxOK | wxICON_ERROR, this);
    return true;
}
