// The menu of one address: the string, the cross-references and the
// annotation elements found there, jumps, byte editing, the user's
// annotations, copies of the address and of the value stored there, the
// bookmarks, and the value read as an address, followed up to three levels.
#include "gui/workspace/clientdata.h"
#include "gui/workspace/menubuilder.h"
#include "gui/workspace/projectpanel.h"

#include "engine/code/decompiler.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/annotation.h"
#include "engine/core/mapping.h"
#include "engine/core/user.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"

#include <wx/menu.h>

#include <array>
#include <exception>

namespace {

// All bits set marks "no address", "no offset" or "no target", so zero stays an ordinary value
// that can be shown and followed.
constexpr std::uint64_t kNone = ~std::uint64_t(0);
// The 32-bit marker needs its own constant: 0xffffffff widened to 64 bits is not equal to kNone,
// so an rva compared with kNone would always count as present.
constexpr std::uint32_t kNoRva = ~std::uint32_t(0);
// Nested "Deref" menus stop at this depth.
constexpr int kMaxDerefDepth = 3;

// What is stored at the address, read once before the items are made.
struct AddressValues
{
    std::uint64_t offset = kNone;
    std::uint64_t va = kNone;
    std::uint32_t rva = kNoRva;
    // The byte, word, dword and qword; only the first `widthsRead` hold a
    // value (a failed read ends the reading).
    std::array<std::uint64_t, 4> words{};
    // Doubles as the index of the next free slot in `words`, and runs from 0 to 4.
    int widthsRead = 0;
    std::uint64_t rvaTarget = kNone;
    // Changes together with offsetTarget, so the number on the menu label is the one its target
    // was computed from.
    std::uint64_t offsetValue = 0;
    std::uint64_t offsetTarget = kNone;
    std::uint64_t pointerValue = 0;
    std::uint64_t vaTarget = kNone;
};

// Reads the widths in ascending order, so one failure means the wider ones are not tried either.
// Six bytes before the end of the file, byte, word and dword succeed and the qword fails:
// widthsRead ends at 3 and the dword targets are kept.
AddressValues ReadValues(const zefra::Analysis& analysis, const zefra::MappingAnnotation& mapping,
                         std::uint64_t address)
{
    AddressValues v;
    v.offset = mapping.Ea2Off(address);
    v.va = mapping.Ea2Va(address);
    v.rva = mapping.Ea2Rva(address);
    // Every read may fail (no file byte there, the end of the file): what
    // was read before stays, and the targets built on a missing value stay
    // unset. The pointer read is guarded the same way.
    try {
        static constexpr unsigned widths[] = {1, 2, 4, 8};
        for (unsigned width : widths) {
            v.words[std::size_t(v.widthsRead)] = analysis.ReadWord(v.offset, width);
            // Counted only after the read has returned, so a throwing read leaves its slot out of
            // the count.
            ++v.widthsRead;
            if (width == 4) {
                v.rvaTarget = mapping.Rva2Ea(std::uint32_t(v.words[2]));
                // The dword is the first candidate for a stored offset, and is kept even when it
                // maps to no address; offsetTarget is then kNone and no menu is made for it.
                v.offsetValue = v.words[2];
                v.offsetTarget = mapping.Off2Ea(v.words[2]);
            } else if (width == 8) {
                const std::uint64_t target = mapping.Off2Ea(v.words[3]);
                // The qword replaces the dword only when it maps to an address. With dword 0x200
                // and qword 0x100000200, the qword wins if that offset is mapped; otherwise 0x200
                // and its target stay.
                if (target != kNone) {
                    v.offsetValue = v.words[3];
                    v.offsetTarget = target;
                }
            }
        }
    } catch (const std::exception&) {
    }
    // A separate block, so a qword read that failed above does not keep the pointer from being
    // read.
    try {
        v.pointerValue = analysis.ReadPointer(v.offset);
        v.vaTarget = mapping.Va2Ea(v.pointerValue);
    } catch (const std::exception&) {
        v.vaTarget = kNone;
    }
    return v;
}

// The "%llx" formats need exactly unsigned long long, while std::uint64_t is unsigned long on some
// platforms.
unsigned long long Ull(std::uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

} // namespace

// Builds the menu from top to bottom and calls itself for the addresses that the stored value
// leads to, with `depth` counting the levels. The caller owns the result and gets a menu in every
// case handled here: a std::exception is reported, and the items added before it remain.
std::unique_ptr<wxMenu> ProjectPanel::CreateAddressMenu(std::uint64_t address, bool withAnnotations, int depth)
{
    // The toolkit shows a title only when the menu is made with it.
    wxString title;
    // Guarded apart from the items: without a title the menu is still filled.
    try {
        title = wxString(m_analysis->ppa(address, false, false));
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    auto menu = std::make_unique<wxMenu>(title);
    try {
        // Without an address the menu carries its title alone, with no items and no client data.
        if (address == kNone)
            return menu;
        // The menu owns this object and deletes it. The items below are bound to member functions
        // without naming an address, so the address travels with the menu.
        menu->SetClientObject(new AddressClientData(address));
        MenuBuilder b(*this, *menu);
        wxMenu& m = *menu;
        const zefra::Analysis& analysis = *m_analysis;
        const auto mapping = m_analysis->GetMapping();

        // Remembers whether anything was put above the fixed items, so that the menu does not
        // start with a separator.
        bool added = false;
        const auto strings = FindComponent<zefra::Strings>(analysis);
        if (strings) {
            const auto it = strings->find(address);
            if (it != strings->end()) {
                const auto* named = dynamic_cast<const zefra::NamedNote*>(it.Get());
                // The submenu gets the address reported by the iterator, not the one asked for. A
                // string element that is not a NamedNote still gets its entry, with nothing after
                // "String ".
                b.AddSubmenu(m, CreateContextMenu(strings, it.Get(), it.GetAddress(), false),
                             "String " + MenuLabelText(named ? wxString(named->GetName()) : wxString()),
                             "wxART_NOTE_STRING");
                added = true;
            }
        }
        if (const auto xrefs = FindComponent<zefra::CrossReference>(analysis)) {
            if (const zefra::References* references = xrefs->FindContaining(address)) {
                b.AddSubmenu(m, CreateContextMenu(xrefs, references, address, false),
                             wxString::Format("Cross-references (%zu)", references->GetList().size()),
                             "wxART_NOTE_REFERENCE");
                added = true;
            }
        }
        if (withAnnotations) {
            // A snapshot of the components: a run that ends meanwhile
            // publishes new ones and leaves these alone.
            const auto annotations = m_analysis->GetAnnotations();
            for (const auto& [tag, annotation] : annotations) {
                // Strings are let through even when they report no menu entries; other components
                // need HasMenuEntries.
                if (!annotation || (!annotation->HasMenuEntries() && tag != zefra::Strings::tag))
                    continue;
                const auto it = annotation->find(address);
                if (it == annotation->end())
                    continue;
                const zefra::Note* element = it.Get();
                const auto* named = dynamic_cast<const zefra::NamedNote*>(element);
                // The name is the entry's label, so elements without one are left out.
                if (!named)
                    continue;
                const wxString name(named->GetName());
                if (name.empty())
                    continue;
                const auto* categorized = dynamic_cast<const zefra::CategorizedNote*>(element);
                b.AddSubmenu(m, CreateContextMenu(annotation, element, it.GetAddress(), false), MenuLabelText(name),
                             categorized ? GetNoteArtId(unsigned(categorized->GetCategory())) : wxString());
                added = true;
            }
        }
        if (added)
            m.AppendSeparator();

        const AddressValues v = ReadValues(analysis, *mapping, address);
        const wxString here = FormatAddress(address, m_analysis, true);
        const bool decompiler =
            dynamic_cast<const zefra::FunctionDecompiler*>(m_analysis->GetOrCreate<zefra::Decompiler>().get());

        b.Add(m, wxString::Format("Preview data at %s", here), "wxART_INFORMATION", &ProjectPanel::OnContextPreviewData);
        b.Add(m, wxString::Format("Disassemble at %s", here), "wxART_VIEW_ASM", &ProjectPanel::OnContextDisassembleAt);
        b.Add(m, wxString::Format("Decompile at %s", here), "wxART_VIEW_DECOMPILER", &ProjectPanel::OnContextDecompileAt,
              decompiler);
        m.AppendSeparator();
        b.Add(m, wxString::Format("Edit bytes at %s", here), "wxART_EDIT", &ProjectPanel::OnContextEdit);
        b.Add(m, wxString::Format("Insert bytes at %s ...", here), "wxART_FILE_ADD", &ProjectPanel::OnContextInsert);
        m.AppendSeparator();
        b.Add(m, "Add/edit label", "wxART_REFERENCE_SYMBOL", &ProjectPanel::OnContextSetLabel);
        // One handler serves both labels; only the text depends on whether a comment exists. The
        // next two items work the same way.
        b.Add(m,
              ComponentHolds<zefra::UserComments>(analysis, address) ? "Edit/delete comment" : "Add comment",
              "wxART_COMMENTS", &ProjectPanel::OnContextSetComment);
        b.Add(m,
              ComponentHolds<zefra::UserFunctions>(analysis, address) ? "Unforce function start"
                                                                      : "Force function start",
              "wxART_TAB_FUNCTIONS", &ProjectPanel::OnContextForceFunctionStart);
        b.Add(m,
              ComponentHolds<zefra::UserHighlights>(analysis, address) ? "Edit/delete user annotation"
                                                                       : "Add user annotation",
              "wxART_HIGHLIGHT", &ProjectPanel::OnContextSetHighlight);
        if (!ComponentHolds<zefra::FileStructure>(analysis, address))
            b.Add(m, "Set user data type", "wxART_VIEW_TYPES", &ProjectPanel::OnContextSetType);
        m.AppendSeparator();

        auto copy = std::make_unique<wxMenu>();
        // Each submenu needs a client data object of its own, because every menu deletes the one
        // it holds.
        copy->SetClientObject(new AddressClientData(address));
        b.Add(*copy, wxString::Format("Copy Va (0x%llx)", Ull(v.va)), "wxART_COPY", &ProjectPanel::OnContextCopyAddressVa,
              v.va != kNone);
        b.Add(*copy, wxString::Format("Copy Offset (#%llx)", Ull(v.offset)), "wxART_COPY",
              &ProjectPanel::OnContextCopyAddressOff, v.offset != kNone);
        b.Add(*copy, wxString::Format("Copy Rva (@%x)", unsigned(v.rva)), "wxART_COPY",
              &ProjectPanel::OnContextCopyAddressRva, v.rva != kNoRva);
        b.AddSubmenu(m, std::move(copy), wxString::Format("Copy address %s", here), "wxART_COPY",
                     "Copy current address as ...");

        if (v.widthsRead > 0) {
            // Labels, handlers and `words` share one index, in the order byte, word, dword, qword
            // of the widths in ReadValues. Reordering one means reordering all. With widthsRead at
            // 3, the qword item is not made.
            static constexpr const char* labels[] = {"Copy Byte (0x%llx)", "Copy Word (#%llx)", "Copy Dword (0x%llx)",
                                                     "Copy Qword (0x%llx)"};
            static constexpr MenuBuilder::Handler handlers[] = {
                &ProjectPanel::OnContextCopyContentByte, &ProjectPanel::OnContextCopyContentWord,
                &ProjectPanel::OnContextCopyContentDword, &ProjectPanel::OnContextCopyContentQword};
            auto content = std::make_unique<wxMenu>();
            content->SetClientObject(new AddressClientData(address));
            for (int i = 0; i < v.widthsRead; ++i)
                b.Add(*content, wxString::Format(labels[i], Ull(v.words[std::size_t(i)])), "wxART_COPY", handlers[i]);
            b.AddSubmenu(m, std::move(content), wxString::Format("Copy content at [%s]", here), "wxART_COPY",
                         "Copy content at address ...");
        }

        m.AppendSeparator();
        const auto bookmarks = FindComponent<zefra::UserBookmarks>(analysis);
        auto toggle = std::make_unique<wxMenu>();
        for (unsigned number = 1; number <= 9; ++number) {
            // Without a bookmarks component every number shows "-". An unset bookmark is never
            // marked "(this one)", since `address` cannot be kNone here.
            const std::uint64_t at = bookmarks ? bookmarks->GetBookmark(number) : kNone;
            const wxString where = at == kNone ? wxString("-") : FormatAddress(at, m_analysis, false);
            // The address and number are captured by value because the items are used after this
            // function has returned; the panel must outlive the menu.
            b.Add(*toggle, wxString::Format("%u: %s %s", number, where, at == address ? "(this one)" : ""),
                  "wxART_BOOKMARK", [this, address, number] { ToggleBookmark(address, number); });
        }
        b.AddSubmenu(m, std::move(toggle), "Toggle bookmark", "wxART_BOOKMARK", "Set or delete bookmark at address ...");
        m.AppendSeparator();

        b.Add(m, wxString::Format("Goto %s", here), "wxART_GOTO", &ProjectPanel::OnContextGoto, v.offset != kNone);
        b.Add(m, "Calculate address...", "wxART_CALC", &ProjectPanel::OnContextCalculator);

        // Starting from depth 0, levels 0, 1 and 2 add nested menus and level 3 adds none. This
        // also ends the recursion when a stored value leads back to its own address. With three
        // targets at each level, that is at most 3 + 9 + 27 = 39 nested menus, all built at once.
        if (depth < kMaxDerefDepth) {
            struct Deref
            {
                const char* label;
                std::uint64_t value;
                std::uint64_t target;
                const char* art;
            };
            // The same stored bytes are read in three ways, and each reading that maps to an
            // address gets its menu. The label shows the stored value while the submenu is built
            // for the target: an rva of 0x1000 mapped to 0x401000 is labelled "@1000" and opens
            // the menu of 0x401000.
            const Deref derefs[] = {
                {"Deref [ <RVA> ] (@%llx)", v.widthsRead >= 3 ? v.words[2] : 0, v.rvaTarget, "wxART_GOTO_RVA"},
                {"Deref [ <VA> ] (0x%llx)", v.pointerValue, v.vaTarget, "wxART_GOTO_VA"},
                {"Deref [ <Offset> ] (#%llx)", v.offsetValue, v.offsetTarget, "wxART_GOTO"},
            };
            bool first = true;
            for (const Deref& d : derefs) {
                if (d.target == kNone)
                    continue;
                // The separator waits for the first target that resolves, so none is left at the
                // end when nothing does.
                if (first)
                    m.AppendSeparator();
                first = false;
                // A std::exception inside the nested call is handled there, so the remaining
                // targets still get their menus.
                b.AddSubmenu(m, CreateAddressMenu(d.target, withAnnotations, depth + 1),
                             wxString::Format(d.label, Ull(d.value)), d.art);
            }
        }
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    return menu;
}
