// Copying to the clipboard: a range of the file in one of the copy formats,
// and the element under the cursor in the form that suits its kind.
#include "engine/code/components.h"
#include "engine/code/instruction.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "gui/listing/asmlisting.h"
#include "gui/listing/asmprinter.h"
#include "gui/app/disasmapp.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/fieldparts.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/host.h"
#include "gui/views/fieldvalue.h"
#include "gui/workspace/projectpanel.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <typeinfo>

namespace {

constexpr std::uint64_t NoAddress = ~std::uint64_t(0);
// Strings in copied structure lines are not cut.
constexpr unsigned DumpWidth = 65536;

// Where the dump goes on after `innermost`, the last entry printed at `p`:
// past its end, or, when `p` lay in a gap between the members of a
// structure, at the next member. Always beyond `p`.
std::uint64_t NextDumpAddress(const zefra::StructAccess& innermost, std::uint64_t p)
{
    std::uint64_t next = innermost.GetEnd();
    if (innermost.GetStart() < p && innermost.GetField()
        && innermost.GetField()->GetType() == zefra::FIELD_STRUCTURE) {
        const auto* structure = static_cast<const zefra::Structure*>(innermost.GetField());
        for (const auto& member : structure->GetMembers()) {
            const std::uint64_t at = innermost.GetStart() + member.offset;
            if (at > p && at < next && member.field && member.field->GetSize() > 0)
                next = at;
        }
    }
    return next > p ? next : p + 1;
}

// The lines of a structure element from `address` on, as the structure view
// shows them: a header line for every structure, array or flag set that
// starts there, then one line per field with its name and value. A single
// field gives its value alone and its name in `word`.
wxString DumpStructure(zefra::Analysis& analysis, const zefra::StructAccess& element, std::uint64_t address,
                       bool hexadecimal, unsigned charset, wxString& word)
{
    const zefra::Field* field = element.GetField();
    const int kind = field ? field->GetType() : -1;
    const bool composite = kind == zefra::FIELD_BITS || kind == zefra::FIELD_STRUCTURE || kind == zefra::FIELD_ARRAY;
    const auto structures = analysis.GetOrCreate<zefra::FileStructure>();
    const FieldValueStyles styles{3, 2, 4, 4, 5, 7, 0};

    BmlDocument doc;
    doc.SetMetrics(1, 1);
    const std::uint64_t end = element.GetEnd();
    std::uint64_t p = address;
    while (p >= element.GetStart() && p < end) {
        std::vector<zefra::StructAccess> chain = structures->FullAccess(p);
        for (size_t i = 1; i < chain.size(); ++i) {
            if (ShowsPartsAsOneValue(chain[i - 1].GetField())) {
                chain.resize(i);
                break;
            }
        }
        if (chain.empty())
            break;
        const zefra::StructAccess& innermost = chain.back();
        const bool gap = innermost.GetStart() < p && innermost.GetField()
                         && innermost.GetField()->GetType() == zefra::FIELD_STRUCTURE;
        for (size_t depth = 0; depth < chain.size(); ++depth) {
            const zefra::StructAccess& entry = chain[depth];
            const int indent = std::max(1, int(4 * depth));
            if (depth + 1 == chain.size()) {
                if (gap)
                    break;
                if (composite) {
                    doc.PadToColumn(indent);
                    doc.AppendText(wxString(entry.GetName()) + ": ", 0);
                    doc.PadToColumn(48);
                } else {
                    word = wxString(entry.GetName());
                }
                PrintFieldValue(entry, analysis, doc, hexadecimal, charset, styles, DumpWidth);
            } else if (composite && entry.GetStart() == p) {
                doc.PadToColumn(indent);
                doc.AppendText(wxString(L"\u25CF ") + wxString(entry.GetName()) + ": ", 0);
                doc.NewLine();
            }
        }
        if (!composite)
            break;
        if (!gap)
            doc.NewLine();
        p = NextDumpAddress(innermost, p);
    }
    return doc.GetText();
}

// A copied listing: at most this many lines, this many columns wide.
constexpr std::uint32_t CopiedListingLines = 10000;
constexpr int CopiedListingColumns = 80;

// A document that collects copied text: one cell per character.
void PrepareTextDocument(BmlDocument& doc)
{
    doc.SetMetrics(1, 1);
    doc.SetVisibleSize(CopiedListingColumns, 1);
}

// The text of a document with one character a cell and one line a pixel,
// blank lines kept (the document's own text drops lines with nothing on
// them), trailing blanks removed.
wxString LinesText(const BmlDocument& doc)
{
    std::wstring out, line;
    const auto flush = [&] {
        line.erase(std::min(line.size(), line.find_last_not_of(L' ') + 1));
        out += line;
        line.clear();
    };
    int y = 0;
    for (std::uint32_t i = 0; i < doc.GetElementCount(); ++i) {
        const BmlElement& e = doc.GetElements()[i];
        if (e.y > y) {
            flush();
            out.append(std::size_t(e.y - y), L'\n');
            y = e.y;
        }
        line.append(doc.GetElementChars(e), e.textLength);
    }
    flush();
    return wxString(out);
}

// The disassembly listing of the file offsets [first, end) as text, with
// function and block lines but without arrows, gutter or stack comments;
// `showBytes` adds the instruction bytes column.
wxString ListingText(const std::shared_ptr<zefra::Analysis>& analysis, DisasmApp* app, std::uint64_t first,
                     std::uint64_t end, bool showBytes, bool hexNumbers, int charset)
{
    BmlDocument doc;
    PrepareTextDocument(doc);
    AsmPrettyPrinter printer(doc, analysis, app, false, true);
    const ToolkitHost* host = app ? static_cast<const ToolkitHost*>(app) : GetToolkitHost();
    const ListingMarkups markups = RegisterListingMarkups(doc, host->GetTheme());
    ListingOptions options;
    options.charset = charset;
    options.maxLines = CopiedListingLines;
    options.commentColumn = 80;
    options.hexNumbers = hexNumbers;
    options.showBytes = showBytes;
    options.headers = true;
    PrintDisassembly(first, end, *analysis, doc, printer, markups, options);
    return LinesText(doc);
}

} // namespace

void ProjectPanel::Copy(std::uint64_t start, std::uint64_t size, int format, const std::vector<std::uint8_t>* mask)
{
    CopyRange(start, size, format, mask);
}

bool ProjectPanel::CopyRange(std::uint64_t start, std::uint64_t size, int format,
                             const std::vector<std::uint8_t>* mask)
{
    if (size == 0)
        return false;
    if (size > kCopyLimit) {
        wxMessageBox("Cannot copy such large amount of data, may crash on some distributions, try < 6MB", "Error",
                     wxOK | wxICON_ERROR);
        return false;
    }
    // The text takes a wide character per digit or glyph, besides the bytes.
    const std::uint64_t perByte = format == 1 ? 2 : format == 3 ? 4 : format == 2 ? 1 : 0;
    if (m_app && !m_app->ConfirmMemoryUsage(size * (1 + perByte * sizeof(wchar_t))))
        return false;
    const auto mapping = m_analysis->GetMapping();
    const auto file = m_analysis->GetFile();
    if (!mapping || !file || start + size < start)
        return false;
    const std::uint64_t first = mapping->Ea2Off(start), last = mapping->Ea2Off(start + size - 1);
    if (first == NoOffset || last == NoOffset || last < first)
        return false;
    const std::uint64_t span = std::min(last - first + 1, size);
    const std::uint8_t* bytes = file->Read(first, span);
    if (!bytes)
        return false;
    const auto length = std::size_t(span);
    const std::uint8_t* perByteMask = mask && mask->size() >= length ? mask->data() : nullptr;
    wxString text;
    switch (format) {
    case 1:
        text = BytesToHexText(bytes, length, perByteMask);
        break;
    case 2:
        text = BytesToCharsetText(bytes, length, unsigned(std::clamp(m_charset, 0, 4)));
        break;
    case 3:
        text = wxString::FromUTF8(CstringEscape(bytes, length));
        break;
    case 4:
    case 5:
        text = ListingText(m_analysis, m_app, first, first + length, format == 5, m_showHexNumbers, m_charset);
        break;
    default:
        break;
    }
    if (!PutOnClipboard(text, bytes, length))
        return false;
    wxLogStatus("copied");
    return true;
}

bool ProjectPanel::PutOnClipboard(const wxString& text, const std::uint8_t* bytes, std::size_t length)
{
    if (CopyBytesToClipboard(text, bytes, length))
        return true;
    wxMessageBox("Could not open the clipboard", "Error", wxOK | wxICON_ERROR);
    return false;
}

void ProjectPanel::Copy(std::uint64_t address, const zefra::Note& element)
{
    const auto* located = dynamic_cast<const zefra::LocalizedNote*>(&element);
    if (!located || located->GetSize() == 0)
        return;
    const std::uint64_t start = located->GetStart(), size = located->GetSize();
    wxString word;
    if (const auto* string = dynamic_cast<const zefra::String*>(&element)) {
        const auto mapping = m_analysis->GetMapping();
        const auto file = m_analysis->GetFile();
        const std::uint64_t offset = mapping ? mapping->Ea2Off(start) : NoOffset;
        const std::uint8_t* bytes = offset != NoOffset && file ? file->Read(offset, size) : nullptr;
        if (!PutOnClipboard(wxString(string->GetText()), bytes, bytes ? std::size_t(size) : 0))
            return;
        word = "string";
    } else if (const auto* symbol = dynamic_cast<const zefra::Symbol*>(&element)) {
        if (!PutOnClipboard(wxString(symbol->GetName())))
            return;
        word = "symbol";
    } else if (const auto* insn = dynamic_cast<const zefra::Instruction*>(&element)) {
        BmlDocument doc;
        PrepareTextDocument(doc);
        AsmPrettyPrinter printer(doc, m_analysis, m_app, false, true);
        printer.PrintInstruction(*insn, start, m_showHexNumbers, -1, nullptr);
        if (!PutOnClipboard(LinesText(doc)))
            return;
        word = "instruction";
    } else if (const auto* structure = dynamic_cast<const zefra::StructAccess*>(&element)) {
        word = "structure";
        if (!PutOnClipboard(DumpStructure(*m_analysis, *structure, address, m_showHexNumbers,
                                          unsigned(std::clamp(m_charset, 0, 4)), word)))
            return;
    } else {
        // The selection's element is a bare place; its nibble mask lives in
        // the selection itself.
        const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
        const bool selected = typeid(element) == typeid(zefra::LocalizedNote) && selection.GetStart() == start
                              && selection.GetSize() == size;
        std::vector<std::uint8_t> mask;
        if (selected && selection.HasMask() && size <= kCopyLimit) {
            mask.resize(std::size_t(size));
            for (std::size_t i = 0; i < mask.size(); ++i)
                mask[i] = selection.GetMask(start + i);
        }
        if (!CopyRange(start, size, 1, mask.empty() ? nullptr : &mask))
            return;
        word = selected ? "selection" : "bytes";
    }
    wxLogStatus("%s copied", word);
}
