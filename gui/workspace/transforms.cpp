// Transforming the selection: opening the transform dialog on a range or on
// one element, acting on its output buttons, and applying the last accepted
// chain again without the dialog.

#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/text.h"
#include "engine/core/undo.h"
#include "engine/data/components.h"
#include "engine/transform/transform.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/toolkit/format.h"
#include "gui/workspace/transformpreview.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace {

// Shared by the dialog's in-place button and by TransformAgain, which both refuse an output longer
// than the range they would write to.
constexpr const char* kOutputTooBig = "Output bigger than input, use 'New File' option from transform dialog";

// The bytes a string element stands for: the file bytes it was read from
// when its range is backed by exactly that many, else its text in its own
// encoding (strings made by code or read from metadata).
std::vector<std::uint8_t> StringBytes(const zefra::Analysis& analysis, const zefra::String& string)
{
    const auto [begin, end] =
        analysis.GetMapping()->ConvertToPhysicalInterval(string.GetStart(), string.GetStart() + string.GetSize());
    const auto file = analysis.GetFile();
    // The read here is a probe: a null answer, like an interval of another length, falls through
    // to encoding the text. A 12-byte string with only 8 bytes backed by the file takes that path,
    // so a partial string never becomes the input.
    if (file && begin != zefra::kNoAddress && end != zefra::kNoAddress && end > begin &&
        end - begin == string.GetSize() && file->Read(begin, end - begin))
        return file->ReadCopyVector(begin, end - begin);
    std::string encoded;
    // DecodingChain gives an untagged string of this sub-kind a step that reads utf-16le, so its
    // text has to become UTF-16 bytes again here, not UTF-8.
    if (string.GetSubKind() == zefra::String::UTF16)
        encoded = zefra::ConvertToUtf16(string.GetText(), true);
    else
        encoded = zefra::ConvertToUtf8(string.GetText());
    return {encoded.begin(), encoded.end()};
}

// The one-step chain that decodes a string of a known kind; empty for others.
zefra::TransformChain DecodingChain(const zefra::String& string)
{
    zefra::TransformChain chain;
    // The tag is tested for presence before it is compared, and it wins over the sub-kind: a
    // UTF-16 string tagged BASE64 gets the base64 step alone.
    const auto& tag = string.GetTag();
    if (tag && *tag == "BASE64")
        chain.Add("base64 decode", {});
    else if (tag && *tag == "HEXA")
        chain.Add("hex decode", {});
    else if (string.GetSubKind() == zefra::String::UTF16)
        chain.Add("change text encoding", {std::wstring(L"utf-16le"), std::wstring(L"utf-8"), std::wstring(L"strict")});
    return chain;
}

// The bounds print as a half-open interval in hexadecimal file offsets: 0x200 and 0x210 give
// [#200-#210[, where byte 0x210 is not part of the range.
wxString WriteFailure(std::uint64_t begin, std::uint64_t end)
{
    return wxString::Format("Could not write result at [#%llx-#%llx[", static_cast<unsigned long long>(begin),
                            static_cast<unsigned long long>(end));
}

// The file-offset interval behind [start, start + size); [0, 0) when no file
// byte lies there.
std::pair<std::uint64_t, std::uint64_t> FileInterval(const zefra::Analysis& analysis, std::uint64_t start,
                                                     std::uint64_t size)
{
    // Rejects a range whose end would wrap around 64 bits. With size 0x10 the highest start
    // accepted is 0xFFFFFFFFFFFFFFEF; one more and start + size would be 0.
    if (size == 0 || start > ~std::uint64_t{0} - size)
        return {0, 0};
    const auto [begin, end] = analysis.GetMapping()->ConvertToPhysicalInterval(start, start + size);
    // Every failure becomes the same empty interval, so callers need only test begin >= end.
    if (begin == zefra::kNoAddress || end == zefra::kNoAddress || begin >= end)
        return {0, 0};
    return {begin, end};
}

} // namespace

TransformDialogInputs ProjectPanel::GetTransformDialogInputs() const
{
    return MakeTransformDialogInputs(m_app);
}

void ProjectPanel::DestroyTransformDialog()
{
    TransformDialog::Dismiss(m_transformDialog, this, &ProjectPanel::OnTransformDialogButton,
                             &ProjectPanel::OnTransformDialogClose);
}

// Returns as soon as the dialog is shown; its outcome arrives later in OnTransformDialogButton.
// The result is the file interval, and {0, 0} does not prove that no dialog opened: an element
// without file bytes but with an input of its own gives it too.
std::pair<std::uint64_t, std::uint64_t> ProjectPanel::TransformSelection(std::uint64_t start, std::uint64_t size,
                                                                         std::shared_ptr<zefra::File> input,
                                                                         zefra::TransformChain chain)
{
    // The earlier dialog goes before the interval members change, because its button handler would
    // write to whatever range they hold.
    DestroyTransformDialog();
    const auto [begin, end] = FileInterval(*m_analysis, start, size);
    m_transformBegin = begin;
    m_transformEnd = end;
    // Only a missing input makes an empty interval fatal. With an input supplied the dialog still
    // opens, and its output can go to the clipboard or a new file, while the in-place button
    // refuses.
    if (!input) {
        if (begin >= end) {
            wxMessageBox("Cannot compute file interval", "Error", wxOK | wxICON_ERROR, this);
            return {0, 0};
        }
        input = std::make_shared<zefra::FileSnippet>(m_analysis->GetFile(), L"input", begin, end - begin);
    }
    // The input can be larger than the interval: a 5000-byte string with no file bytes has an
    // interval of 0, and the question must be about 5000.
    if (m_app && !m_app->ConfirmMemoryUsage(std::max(end - begin, input->GetSize())))
        return {0, 0};
    std::shared_ptr<zefra::Transformer> transformer = m_analysis->GetTransformer();
    if (!transformer) {
        wxLogStatus("Transforms need the application's interpreter");
        return {0, 0};
    }
    auto* dialog = new TransformDialog(*m_app, GetTransformDialogInputs(), std::move(transformer), std::move(input),
                                       false, std::move(chain));
    m_transformDialog = dialog;
    dialog->BindOpener(this, &ProjectPanel::OnTransformDialogButton, &ProjectPanel::OnTransformDialogClose, true);
    dialog->Show();
    return {begin, end};
}

// A string brings its own bytes and a suggested decoding step, so even one without file bytes can
// be decoded. Other elements are passed on as a plain range, which must lie in the file.
void ProjectPanel::DecodeSelection(const zefra::LocalizedNote* element)
{
    if (!element)
        return;
    const auto* string = dynamic_cast<const zefra::String*>(element);
    if (!string) {
        TransformSelection(element->GetStart(), element->GetSize());
        return;
    }
    auto input = std::make_shared<zefra::FileBuffer>(StringBytes(*m_analysis, *string), L"input", L"");
    TransformSelection(string->GetStart(), string->GetSize(), std::move(input), DecodingChain(*string));
}

void ProjectPanel::OnTransformDialogClose(wxCloseEvent&)
{
    DestroyTransformDialog();
}

// The refusals in the in-place case return with the dialog still open, so another output button
// can be tried. The other paths end by dismissing it.
void ProjectPanel::OnTransformDialogButton(wxCommandEvent& event)
{
    TransformDialog* dialog = m_transformDialog;
    if (!dialog)
        return;
    const std::shared_ptr<zefra::File> output = dialog->GetOutput();
    if (event.GetId() == wxID_CANCEL || !output || (m_app && !m_app->ConfirmMemoryUsage(output->GetSize()))) {
        DestroyTransformDialog();
        return;
    }
    std::vector<std::uint8_t> bytes = output->ReadCopyVector(0, output->GetSize());
    // Taken now because the in-place case pads the vector and then moves it away, and the new-file
    // case moves it too; the selection below needs the output's true length.
    const std::uint64_t length = bytes.size();
    const std::uint64_t begin = m_transformBegin;
    const std::uint64_t end = m_transformEnd;
    switch (event.GetId()) {
    case TransformDialog::ID_IN_PLACE: {
        if (begin >= end) {
            wxMessageBox(WriteFailure(begin, end), "Message", wxOK, dialog);
            return;
        }
        // Never past the range: the bytes after it belong to something else.
        if (length > end - begin) {
            wxMessageBox(kOutputTooBig, "Transformation failed", wxOK | wxCENTRE, dialog);
            return;
        }
        // The block written covers the range exactly: 10 bytes of output for a 16-byte range get 6
        // zeros, so no old byte survives and nothing shifts.
        bytes.resize(end - begin, 0);
        const EditResult result =
            ApplyEdit(std::make_shared<zefra::FileWriteOperation>(begin, std::move(bytes)), WriteFailure(begin, end));
        if (result == EditResult::Refused) {
            wxMessageBox(WriteFailure(begin, end), "Message", wxOK, dialog);
            return;
        }
        break;
    }
    case TransformDialog::ID_CLIPBOARD: {
        const std::uint8_t* data = bytes.data();
        // The first matching form wins. The size test in the second branch must precede bytes[1],
        // and a zero there fits little-endian text that starts with a Latin letter: "A" is 41 00.
        if (zefra::IsUtf8(data, bytes.size()))
            CopyBytesToClipboard(wxString(zefra::ConvertFromUtf8(std::string_view(reinterpret_cast<const char*>(data),
                                                                                   bytes.size()))),
                                 data, bytes.size());
        else if (bytes.size() >= 3 && bytes[1] == 0 && zefra::IsUtf16(data, bytes.size(), true))
            CopyBytesToClipboard(wxString(zefra::ConvertFromUtf16(data, bytes.size(), true)), data, bytes.size());
        else
            CopyBytesAsText(data, bytes.size(), 1);
        break;
    }
    default: {
        const wxString name = wxString::Format("transformed [#%llx-#%llx[", static_cast<unsigned long long>(begin),
                                               static_cast<unsigned long long>(end));
        std::shared_ptr<zefra::File> file = MakeFileBuffer(std::move(bytes), name.ToStdWstring());
        if (MainFrame* window = m_app ? m_app->GetWindow() : nullptr)
            window->StartProject(wxString(), std::move(file), nullptr, nullptr, true);
        break;
    }
    }
    m_transformEnd = begin + length;
    // The chain is read while the dialog still exists. Any accepted output stores it, clipboard
    // and new file included, whereas cancelled or refused ones leave the previous chain for
    // TransformAgain.
    m_lastTransformChain = dialog->GetChain();
    // A length of 0 would make the last offset below begin - 1, which wraps around when begin is
    // 0.
    if (event.GetId() == TransformDialog::ID_IN_PLACE && length > 0) {
        // The output's own bytes are selected, not the zeros after them.
        const auto mapping = m_analysis->GetMapping();
        const zefra::Address first = mapping->Off2Ea(begin);
        // The last byte is converted, not the offset after it, which may have no address or belong
        // to another region. For begin 0x200 and 10 bytes that is offset 0x209, and last + 1
        // closes the selection.
        const zefra::Address last = mapping->Off2Ea(begin + length - 1);
        if (first != zefra::kNoAddress && last != zefra::kNoAddress) {
            m_analysis->Select(zefra::SelectedRange(first, last + 1));
            GotoAddress(first);
        }
    }
    // The handler may run inside the dialog's own event: it goes later.
    DestroyTransformDialog();
}

// Counts disabled links as well, so TransformAgain can still answer that there is nothing to do.
bool ProjectPanel::HasLastTransform() const
{
    return !m_lastTransformChain.GetLinks().empty();
}

// Gives {0, 0} when there is nothing to do, the whole interval after a failure, which the user has
// been told of, and the output's own interval after a write.
std::pair<std::uint64_t, std::uint64_t> ProjectPanel::TransformAgain(std::uint64_t start, std::uint64_t size)
{
    // An empty chain (none accepted yet) would only write the bytes back.
    const auto& links = m_lastTransformChain.GetLinks();
    // none_of is true for an empty list, so this covers both no chain and a chain with each link
    // switched off.
    if (size == 0 || std::none_of(links.begin(), links.end(), [](const auto& link) { return link.IsEnabled(); })) {
        wxLogStatus("Nothing to do");
        return {0, 0};
    }
    const auto [begin, end] = FileInterval(*m_analysis, start, size);
    const auto fail = [&](const wxString& text) {
        wxMessageBox(text, "Transformation failed", wxOK | wxCENTRE, this);
        return std::pair<std::uint64_t, std::uint64_t>{begin, end};
    };
    if (begin >= end)
        return fail("cannot compute file interval");
    const auto file = m_analysis->GetFile();
    // The pointer is used only up to the transform, whose output is a separate string, so the edit
    // below does not depend on it.
    const std::uint8_t* data = file ? file->Read(begin, end - begin) : nullptr;
    if (!data)
        return fail("cannot read file content for the specified address");
    std::shared_ptr<zefra::Transformer> transformer = m_analysis->GetTransformer();
    if (!transformer)
        return fail("Transforms need the application's interpreter");
    std::string output;
    try {
        // Without an application the limits keep their defaults.
        zefra::TransformLimits limits;
        if (m_app)
            limits.maxOutput = m_app->GetMemoryGuardLimit();
        // A failing step throws before anything is written, so the file stays as it was.
        output = transformer->ChainTransform(data, end - begin, m_lastTransformChain, limits);
    } catch (const std::exception& e) {
        return fail(wxString::FromUTF8(e.what()));
    }
    // Must come before the resize below, which would silently cut a longer output down to the
    // range.
    if (output.size() > end - begin)
        return fail(kOutputTooBig);
    // The same bytes as "In Place": the output, then zeros up to the end of
    // the range, so that nothing of the old bytes is left behind it.
    const std::uint64_t length = output.size();
    std::vector<std::uint8_t> bytes(output.begin(), output.end());
    bytes.resize(end - begin, 0);
    const EditResult result =
        ApplyEdit(std::make_shared<zefra::FileWriteOperation>(begin, std::move(bytes)), WriteFailure(begin, end));
    if (result == EditResult::Refused)
        return fail(WriteFailure(begin, end));
    // Leaves out the zero padding: 10 bytes of output written at 0x200 in a 16-byte range return
    // {0x200, 0x20A}.
    return {begin, begin + length};
}
