// Report templates: arbitrary template text rendered against a small
// analysis' report data, with the shipped templates to include.
#include "tests/fuzz/fuzz_target.h"

#include "engine/report/template.h"
#include "tests/support/buildpaths.h"

#include <stdexcept>
#include <string>

namespace {

using zefra::TemplateValue;

// The text under test goes in twice, once bare and once with "(int)" appended, so an empty name
// still gives a full_name of "(int)". va is the address plus 0x400000: address 0x1000 gives
// 0x401000.
TemplateValue Symbol(const std::wstring& name, std::uint64_t address)
{
    TemplateValue s = TemplateValue::Map();
    s.map["name"] = TemplateValue::Text(name);
    s.map["full_name"] = TemplateValue::Text(name + L"(int)");
    s.map["address"] = TemplateValue::Number(address);
    s.map["has_va"] = TemplateValue::Number(1);
    s.map["va"] = TemplateValue::Number(0x400000 + address);
    return s;
}

// The names BuildReportData gives a template, a few of each, with the text
// a hostile file may hold: tags, controls, a trailing backslash, a long name.
const TemplateValue& ReportData()
{
    // The lambda runs once, on the first call, and later inputs render against the same const
    // tree. That keeps runs cheap and makes a result depend on the template text alone.
    static const TemplateValue root = [] {
        // Besides markup-like tags, these hold an escape sequence, a bell, the C1 controls 0x85
        // and 0x9B, DEL, and an empty string. The six texts fill the metadata values and name the
        // rows of the other lists, so a template that loops over a list meets them all.
        const std::wstring odd[] = {L"[vfile]x[/vfile]", L"a\x1B[31m\x07z", L"end\\", L"\x85\x9B\x7F",
                                    std::wstring(600, L'n'), L""};
        TemplateValue r = TemplateValue::Map();
        TemplateValue file = TemplateValue::Map();
        file.map["name"] = TemplateValue::Text(L"sample[b].exe");
        file.map["size"] = TemplateValue::Number(123456);
        r.map["file"] = file;
        TemplateValue type = TemplateValue::Map();
        type.map["name"] = TemplateValue::Text(L"PE");
        type.map["category"] = TemplateValue::Text(L"Program");
        type.map["architecture"] = TemplateValue::Text(L"x86_64");
        type.map["pointer_size"] = TemplateValue::Number(8);
        type.map["image_base"] = TemplateValue::Number(0x140000000);
        type.map["entry"] = TemplateValue::Number(0x140001000);
        type.map["entry_rva"] = TemplateValue::Number(0x1000);
        r.map["type"] = type;
        TemplateValue metadata = TemplateValue::List(), group = TemplateValue::Map(),
                      entries = TemplateValue::List();
        group.map["name"] = TemplateValue::Text(L"Version");
        for (const std::wstring& text : odd) {
            TemplateValue e = TemplateValue::Map();
            e.map["key"] = TemplateValue::Text(L"key");
            e.map["value"] = TemplateValue::Text(text);
            entries.list.push_back(e);
        }
        group.map["entries"] = entries;
        metadata.list.push_back(group);
        r.map["metadata"] = metadata;
        TemplateValue sections = TemplateValue::List(), structures = TemplateValue::List(),
                      files = TemplateValue::List(), symbols = TemplateValue::List();
        // Rows are spaced 0x1000 apart, so the six texts get addresses 0x1000 to 0x6000. Offsets
        // are half the address: the first row has offset 0x800 and va 0x140001000.
        std::uint64_t at = 0x1000;
        for (const std::wstring& text : odd) {
            TemplateValue s = TemplateValue::Map();
            s.map["name"] = TemplateValue::Text(text);
            s.map["address"] = TemplateValue::Number(at);
            s.map["size"] = TemplateValue::Number(0x200);
            s.map["offset"] = TemplateValue::Number(at / 2);
            s.map["file_size"] = TemplateValue::Number(0x200);
            s.map["rights"] = TemplateValue::Text(L"R-X");
            s.map["section"] = TemplateValue::Number(1);
            s.map["code"] = TemplateValue::Number(1);
            s.map["has_va"] = TemplateValue::Number(1);
            s.map["va"] = TemplateValue::Number(0x140000000 + at);
            s.map["rva"] = TemplateValue::Number(at);
            s.map["has_entropy"] = TemplateValue::Number(1);
            s.map["entropy"] = TemplateValue::Number(at % 256);
            // The same row serves as section and as structure, which is why it carries the fields
            // of both.
            sections.list.push_back(s);
            structures.list.push_back(s);
            symbols.list.push_back(Symbol(text, at));
            TemplateValue f = TemplateValue::Map();
            // The prefix keeps the path non-empty even for the empty text, which becomes "dir/".
            f.map["path"] = TemplateValue::Text(L"dir/" + text);
            f.map["size"] = TemplateValue::Number(at);
            f.map["method"] = TemplateValue::Text(L"deflate");
            f.map["date"] = TemplateValue::Text(L"2026-01-01");
            f.map["link"] = TemplateValue::Text(L"");
            files.list.push_back(f);
            at += 0x1000;
        }
        // These counts are set by hand and are independent of the list lengths, which are six
        // each. They must be set before the lists are stored in the root below.
        sections.omitted = 3;
        symbols.omitted = 5000;
        r.map["sections"] = sections;
        r.map["structures"] = structures;
        // One symbol list stands under three names, so imports, exports and entries have identical
        // rows and the same omitted count.
        r.map["imports"] = symbols;
        r.map["exports"] = symbols;
        r.map["entries"] = symbols;
        r.map["files"] = files;
        return r;
    }();
    return root;
}

// The shipped templates, which a template may include.
const std::string& TemplateDir()
{
    // The path is built once from the source directory, so includes read the templates of the
    // source tree.
    static const std::string dir = std::string(buildpaths::SourceDir()) + "/data/templates";
    return dir;
}

} // namespace

// An input passes in two ways: it renders to a text within the size limit, or it is refused with a
// std::runtime_error. A different exception type is not caught here and ends the run.
QUORIX_FUZZ_TARGET(report_template)
{
    // Passing the size explicitly keeps zero bytes inside the template; building from the pointer
    // alone would stop at the first one and could read past the end of input without one.
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::wstring out = zefra::RenderTemplate(text, ReportData(), TemplateDir());
        // A report of exactly kMaxReportChars is accepted and one character more traps, which
        // stops the process at the input that caused it.
        if (out.size() > zefra::kMaxReportChars)
            __builtin_trap();
    } catch (const std::runtime_error&) {
        // A template with an error says so; anything else escapes and fails.
    }
    return 0;
}
