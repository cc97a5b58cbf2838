// Report templates: the per-format report of the summary page, rendered by
// the engine as markup text (tags are the report's style class names).
//
// The language is small and has no way to write file text unescaped:
//
//   {{ path | filter | ... }}   a value; text from the file is escaped
//   {% for x in path %} ... {% endfor %}
//   {% for x in path limit N %} ... {% endfor %}
//   {% if path %} ... {% else %} ... {% endif %}   (also "if not path")
//   {% include "name" %}        another template of the same folder
//   {# comment #}
//
// A line that holds nothing but a {% %} or {# #} tag leaves no line behind.
// Paths are dotted names ("section.name", "loop.index"). Filters: hex
// ("0x" and upper-case digits), dec, size (binary units, one decimal),
// shade (an entropy 0..255 as 0..63), pad:N (blanks up to N characters),
// cut:N (at most N characters, the last two ".." when cut).
//
// Every loop stops after its limit (kDefaultRowLimit when none is given,
// never more than kMaxRowLimit) and then writes one "more" line, because the
// report is rendered on the GUI thread; the whole report stops at
// kMaxReportChars, and rendering stops after kMaxRenderSteps steps (a node
// or a turn of a loop: loops nested over long lists write little but would
// run for ever). Errors throw std::runtime_error naming the template (when
// it has a name: a file or an include) and the line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zefra {

class Analysis;
class FileType;

struct TemplateValue {
    enum class Kind { None, Text, Number, List, Map };
    Kind kind = Kind::None;
    std::wstring text;
    std::uint64_t number = 0;
    std::vector<TemplateValue> list;
    std::map<std::string, TemplateValue> map;
    // Entries of a list left out because no loop shows them (a loop never
    // shows more than kMaxRowLimit): its "more" line counts them.
    std::size_t omitted = 0;

    TemplateValue() = default;
    static TemplateValue Text(std::wstring text);
    static TemplateValue Number(std::uint64_t number);
    static TemplateValue List() { TemplateValue v; v.kind = Kind::List; return v; }
    static TemplateValue Map() { TemplateValue v; v.kind = Kind::Map; return v; }
    // Truth of an "if": non-empty text, list or map; a non-zero number.
    bool IsTrue() const;
};

constexpr std::size_t kDefaultRowLimit = 200;
constexpr std::size_t kMaxRowLimit = 2000;
constexpr std::size_t kMaxReportChars = 1000000;
// The shipped templates take well under 100,000 steps for the largest files.
constexpr std::size_t kMaxRenderSteps = 1000000;
// Blocks ("for", "if") and includes nest at most this deep, counted over
// includes: the parser and the renderer recurse once a level. The threads
// that render a report (the summary's worker, the analysis runner) have the
// default stack of 8 MiB; 64 levels take under 450 KiB of it even under
// AddressSanitizer. The shipped templates nest 3 deep.
constexpr std::size_t kMaxNesting = 64;

// "templates/<name>.tpl". The name holds only letters, digits, '_' and '-'
// (1 to 64 of them), so it cannot leave the templates folder;
// std::invalid_argument otherwise.
std::filesystem::path ReportTemplatePath(const std::string& name);
bool IsValidTemplateName(const std::string& name);

// The template a file type is reported with: its own type name, or
// "archive" for every container (their names are open-ended, "tar.gz").
std::string ReportTemplateName(const FileType& type);

// Control characters (C0 but for NUL, tab and line breaks; DEL; C1) in file
// text are shown as "\x" and two lower-case hex digits, as a C string spells
// them: the report and the HTML export never carry them raw.
bool IsShownEscaped(wchar_t c);
void AppendEscapedControl(std::wstring& out, wchar_t c);
// Plain text (not markup) with those characters in their escaped form.
std::wstring EscapeControls(const std::wstring& text);

// File text as markup text that shows as itself: "[" becomes "\[", line
// breaks and tabs become blanks, NUL and the other control characters take
// their escaped form (IsShownEscaped), and a trailing backslash is followed
// by a zero-width space so that it cannot escape the tag that comes next.
std::wstring EscapeMarkupText(const std::wstring& text);

// Renders template text with `root` as the top-level names. `folder` is
// where includes are read from (empty: no includes).
std::wstring RenderTemplate(const std::string& text, const TemplateValue& root,
                            const std::filesystem::path& folder = {});

// How many entries of each top-level list a template's loops can show (the
// largest limit of the loops over it, includes counted).
using RowNeeds = std::map<std::string, std::size_t>;

// The names a report template sees for the analysis: file, type, metadata,
// sections, structures, imports, exports, entries, files. With `needs`, a
// list holds only the entries its loops show and counts the others (a list
// no loop shows holds none); without, it holds as many as any loop shows.
TemplateValue BuildReportData(Analysis& analysis, const RowNeeds* needs = nullptr);

// Reads the template file and renders it for the analysis (the renderer of
// Analysis::RunTemplate).
std::wstring RunReportTemplate(Analysis& analysis, const std::filesystem::path& path);

} // namespace zefra
