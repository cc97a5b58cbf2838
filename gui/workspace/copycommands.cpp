// The copy commands of the right-click menus: the address under the cursor
// in three notations, the value stored there in four widths, and an element
// or range in one of the copy formats (which Copy does).
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "gui/workspace/clientdata.h"

#include <wx/log.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace {

enum Notation { VirtualAddress, RelativeAddress, FileOffset };

} // namespace

// ---------------------------------------------------------------------------
// Addresses and values

void ProjectPanel::CopyAddress(wxCommandEvent& event, int notation)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    const auto mapping = m_analysis->GetMapping();
    if (!data || !mapping)
        return;
    const std::uint64_t address = data->GetAddress();
    wxString text;
    switch (notation) {
    case VirtualAddress:
        if (const std::uint64_t va = mapping->Ea2Va(address); va != zefra::kNoAddress)
            text = wxString::Format("0x%llx", (unsigned long long)va);
        break;
    case RelativeAddress:
        if (const std::uint32_t rva = mapping->Ea2Rva(address); rva != ~std::uint32_t(0))
            text = wxString::Format("0x%x", unsigned(rva));
        break;
    default:
        if (const std::uint64_t offset = mapping->Ea2Off(address); offset != zefra::kNoAddress)
            text = wxString::Format("0x%llx", (unsigned long long)offset);
        break;
    }
    // An address without that notation copies nothing.
    if (text.empty() || !PutOnClipboard(text))
        return;
    wxLogStatus("Address copied");
}

void ProjectPanel::CopyContent(wxCommandEvent& event, unsigned width, const wxString& done)
{
    const auto* data = GetMenuClientData<AddressClientData>(event);
    const auto mapping = m_analysis->GetMapping();
    if (!data || !mapping)
        return;
    const std::uint64_t offset = mapping->Ea2Off(data->GetAddress());
    if (offset == zefra::kNoAddress)
        return;
    std::uint64_t value = 0;
    try {
        value = m_analysis->ReadWord(offset, width);
    } catch (const std::exception&) {
        // Past the end of the file, or a file that cannot be read: nothing.
        return;
    }
    std::uint8_t bytes[8] = {};
    for (unsigned i = 0; i < width; ++i)
        bytes[i] = std::uint8_t(value >> (8 * i));
    if (!PutOnClipboard(wxString::Format("0x%llx", (unsigned long long)value), bytes, width))
        return;
    wxLogStatus(done);
}

void ProjectPanel::OnContextCopyAddressVa(wxCommandEvent& event)
{
    CopyAddress(event, VirtualAddress);
}

void ProjectPanel::OnContextCopyAddressRva(wxCommandEvent& event)
{
    CopyAddress(event, RelativeAddress);
}

void ProjectPanel::OnContextCopyAddressOff(wxCommandEvent& event)
{
    CopyAddress(event, FileOffset);
}

void ProjectPanel::OnContextCopyContentByte(wxCommandEvent& event)
{
    CopyContent(event, 1, "Byte copied");
}

void ProjectPanel::OnContextCopyContentWord(wxCommandEvent& event)
{
    CopyContent(event, 2, "Word copied");
}

void ProjectPanel::OnContextCopyContentDword(wxCommandEvent& event)
{
    CopyContent(event, 4, "Dword copied");
}

void ProjectPanel::OnContextCopyContentQword(wxCommandEvent& event)
{
    CopyContent(event, 8, "Qword copied");
}

// ---------------------------------------------------------------------------
// Elements and ranges

void ProjectPanel::OnContextCopyObject(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    // The client data's handle keeps the element alive.
    if (!data || !data->GetNote())
        return;
    Copy(data->GetAddress(), *data->GetNote());
}

void ProjectPanel::CopyElementAs(wxCommandEvent& event, int format)
{
    const auto* range = GetMenuClientData<RangeClientData>(event);
    if (!range)
        return;
    std::uint64_t start = range->GetAddress(), size = range->GetSize();
    std::vector<std::uint8_t> mask;
    // The selection's element copies the selection as it was when the menu
    // was built (the client data holds that 'SEL'), in the bytes formats
    // with its half-byte mask. Any other range keeps every byte, which no
    // mask says as well.
    const auto* note = dynamic_cast<const NoteClientData*>(range);
    const auto* selected = note ? dynamic_cast<const zefra::Selected*>(note->GetAnnotation().get()) : nullptr;
    if (selected && format <= 2) {
        const zefra::SelectedRange selection = selected->GetLastSelection();
        start = selection.GetStart();
        size = selection.GetSize();
        if (selection.HasMask()) {
            mask.resize(std::size_t(std::min<std::uint64_t>(size, kCopyLimit + 1)));
            for (std::size_t i = 0; i < mask.size(); ++i)
                mask[i] = selection.GetMask(start + i);
        }
    }
    Copy(start, size, format, mask.empty() ? nullptr : &mask);
}

void ProjectPanel::OnContextCopyAsBinary(wxCommandEvent& event)
{
    CopyElementAs(event, 0);
}

void ProjectPanel::OnContextCopyAsHexString(wxCommandEvent& event)
{
    CopyElementAs(event, 1);
}

void ProjectPanel::OnContextCopyAsAscii(wxCommandEvent& event)
{
    CopyElementAs(event, 2);
}

void ProjectPanel::OnContextCopyAsCString(wxCommandEvent& event)
{
    CopyElementAs(event, 3);
}

void ProjectPanel::OnContextCopyAsDisassembly(wxCommandEvent& event)
{
    CopyElementAs(event, 4);
}

void ProjectPanel::OnContextCopyAsHexDisassembly(wxCommandEvent& event)
{
    CopyElementAs(event, 5);
}
