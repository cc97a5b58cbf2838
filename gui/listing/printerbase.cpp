/*
 * Keeps a printer in step with the hub: a theme change rebuilds its looks, and a finished
 * annotation makes it take the new data. The constructor only stores its arguments; the derived
 * printer calls Connect last, which takes the labels, loads the styles and binds the handlers that
 * the destructor unbinds. Events then run through LoadStyles to ApplyStyles and through
 * OnAnnotation to Refresh, both supplied by the derived class.
 */
#include "gui/listing/printerbase.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/user.h"
#include "gui/app/events.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/theme.h"

PrettyPrinterBase::PrettyPrinterBase(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* hub)
    : m_editor(editor), m_analysis(std::move(analysis)), m_hub(hub)
{
}

PrettyPrinterBase::~PrettyPrinterBase()
{
    if (!m_hub)
        return;
    // Unbinding what was never bound (an unthemed printer) does nothing.
    m_hub->Unbind(EVT_THEME_CHANGED, &PrettyPrinterBase::LoadStyles, this);
    // The id must be the one Connect bound with, or the handler would stay on the hub after the
    // printer is gone.
    if (m_analysis)
        m_hub->Unbind(EVT_ANNOTATION_FINISHED, &PrettyPrinterBase::OnAnnotation, this, m_analysis->GetId());
}

void PrettyPrinterBase::Connect(bool themed)
{
    TakeLabels();
    if (themed) {
        wxCommandEvent fresh(EVT_THEME_CHANGED);
        LoadStyles(fresh);
        if (m_hub)
            m_hub->Bind(EVT_THEME_CHANGED, &PrettyPrinterBase::LoadStyles, this);
    }
    if (m_hub && m_analysis)
        m_hub->Bind(EVT_ANNOTATION_FINISHED, &PrettyPrinterBase::OnAnnotation, this, m_analysis->GetId());
}

void PrettyPrinterBase::LoadStyles(wxCommandEvent& event)
{
    // Skipping lets the hub's other handlers of the same event run too.
    event.Skip();
    if (ToolkitHost* host = GetToolkitHost())
        ApplyStyles(host->GetTheme(), host->GetConfigStore());
}

void PrettyPrinterBase::OnAnnotation(AnnotationEvent& event)
{
    event.Skip();
    // The functions follow every change of the labels: a view that hands
    // the printer only the functions' event sees the new labels too.
    if (event.GetTag() == zefra::UserLabels::tag || event.GetTag() == zefra::Functions::tag)
        TakeLabels();
    // Comes after TakeLabels, so a printer that looks up labels in Refresh sees the new ones.
    Refresh(event.GetTag());
}

void PrettyPrinterBase::TakeLabels()
{
    m_labels = m_analysis && m_analysis->HasAnnotation(zefra::UserLabels::tag)
                   ? std::static_pointer_cast<const zefra::UserLabels>(Current(zefra::UserLabels::tag))
                   : nullptr;
}

const zefra::UserLabel* PrettyPrinterBase::UserLabelAt(std::uint64_t address) const
{
    return m_labels ? m_labels->FindAt(address) : nullptr;
}

wxString PrettyPrinterBase::NameWithin(const zefra::Symbol& symbol, std::uint64_t address)
{
    wxString name = symbol.GetName();
    // For a symbol starting at 0x1000, address 0x1010 gives "name+0x10" and 0x1000 the bare name.
    if (address > symbol.GetStart())
        name << wxString::Format("+0x%llX", static_cast<unsigned long long>(address - symbol.GetStart()));
    return name;
}

std::pair<std::uint8_t, std::uint8_t> PrettyPrinterBase::AddTextMarkups(const Theme& theme, const wxString& prefix)
{
    const MarkupStyle none;
    // AddMarkup replaces an entry of the same name in place, so calling this again after a theme
    // change keeps both ids.
    const std::uint8_t comment =
        m_editor.AddMarkup(MarkupStyle(theme.GetDimForeground(), wxNullColour, wxNullColour), none, 0, prefix + "-comment");
    return {comment, m_editor.AddMarkup(none, none, 0, prefix + "-normal")};
}

wxColour PrettyPrinterBase::TokenColour(const Theme& theme, int setting)
{
    return setting < -1    ? theme.GetDimForeground()
           : setting == -1 ? theme.GetNormalForeground()
                           : theme.GetPaletteBorder(unsigned(setting));
}

std::shared_ptr<zefra::Annotation> PrettyPrinterBase::Current(std::uint32_t tag) const
{
    return m_analysis ? m_analysis->GetAnnotation(tag) : nullptr;
}
