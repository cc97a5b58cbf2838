// What a right-click menu of the workspace acts on. The builder attaches one
// of these to the menu (and a copy to each submenu holding commands); the
// command's handler reads it back from the menu that reports the command and
// does nothing when it finds another class or none.
#pragma once

#include "engine/core/annotation.h"

#include <wx/clntdata.h>
#include <wx/event.h>
#include <wx/menu.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zefra {
class Function;
class String;
} // namespace zefra

/// One address of the analysis' address space.
class AddressClientData : public wxClientData
{
public:
    explicit AddressClientData(std::uint64_t address) : m_address(address) {}
    std::uint64_t GetAddress() const { return m_address; }

private:
    std::uint64_t m_address;
};

/// The range [address, address + size).
class RangeClientData : public AddressClientData
{
public:
    RangeClientData(std::uint64_t address, std::uint64_t size) : AddressClientData(address), m_size(size) {}
    std::uint64_t GetSize() const { return m_size; }

private:
    std::uint64_t m_size;
};

/// One annotation element and its range. The annotation's handle keeps the
/// element alive while the menu lives, even when a run that ends during the
/// popup replaces the annotation. An element the annotation makes when asked
/// (an instruction) comes with its own copy, `kept`, which the menu holds.
class NoteClientData : public RangeClientData
{
public:
    NoteClientData(std::shared_ptr<const zefra::Annotation> annotation, const zefra::Note* note,
                   std::uint64_t address, std::uint64_t size, std::shared_ptr<const zefra::Note> kept = {})
        : RangeClientData(address, size), m_annotation(std::move(annotation)), m_kept(std::move(kept)),
          m_note(m_kept ? m_kept.get() : note)
    {
    }
    const std::shared_ptr<const zefra::Annotation>& GetAnnotation() const { return m_annotation; }
    const zefra::Note* GetNote() const { return m_note; }

private:
    std::shared_ptr<const zefra::Annotation> m_annotation;
    std::shared_ptr<const zefra::Note> m_kept;
    const zefra::Note* m_note;
};

/// Several elements selected in a list. Each handle shares the ownership of
/// the annotation that holds its element, so a finished run cannot free
/// them during the popup.
template <typename Element>
class MultiClientData : public wxClientData
{
public:
    explicit MultiClientData(std::vector<std::shared_ptr<const Element>> elements) : m_elements(std::move(elements))
    {
    }
    const std::vector<std::shared_ptr<const Element>>& GetElements() const { return m_elements; }

private:
    std::vector<std::shared_ptr<const Element>> m_elements;
};

/// Sub-files: carved files of 'SUBF' (`zefra::SubFile`) or entries of the
/// file type's virtual file system (`zefra::VirtualFile`).
using MultiFilesClientData = MultiClientData<zefra::Note>;
using MultiFunctionsClientData = MultiClientData<zefra::Function>;
using MultiStringsClientData = MultiClientData<zefra::String>;

/// The client object of type `Data` of the menu that reported `event`, or
/// null when that menu has none or one of another class.
template <typename Data>
const Data* GetMenuClientData(const wxCommandEvent& event)
{
    const auto* menu = dynamic_cast<const wxMenu*>(event.GetEventObject());
    if (!menu)
        return nullptr;
    return dynamic_cast<const Data*>(menu->GetClientObject());
}
