// What the printers of tokens into a markup document share: the document
// they write, the analysis they take names from, and the hub whose theme
// changes and finished annotations they follow. Their looks come from the
// toolkit host.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace zefra {
class Analysis;
class Annotation;
class Symbol;
class UserLabel;
class UserLabels;
} // namespace zefra

class AnnotationEvent;
class BmlDocument;
class Theme;
class wxColour;
class wxCommandEvent;
class wxConfigBase;
class wxEvtHandler;
class wxString;

class PrettyPrinterBase
{
public:
    PrettyPrinterBase(const PrettyPrinterBase&) = delete;
    PrettyPrinterBase& operator=(const PrettyPrinterBase&) = delete;

    /// Rebuilds the printer's markups from the toolkit host's theme and
    /// settings (nothing without a host), in place: their ids stay.
    void LoadStyles(wxCommandEvent& event);
    /// Takes the finished annotation of the event's tag.
    void OnAnnotation(AnnotationEvent& event);
    /// Takes the analysis' current annotation of `tag` (one of those the
    /// printer reads; other tags change nothing).
    virtual void Refresh(std::uint32_t tag) = 0;

    BmlDocument& GetEditor() const { return m_editor; }
    /// The user's label at the analysis address, or null: the name every
    /// printer shows for the address, before the file's and the engine's.
    const zefra::UserLabel* UserLabelAt(std::uint64_t address) const;
    /// The name of a symbol for an address its range holds: the symbol's
    /// name at its start, "name+0xN" inside it.
    static wxString NameWithin(const zefra::Symbol& symbol, std::uint64_t address);

protected:
    /// `hub` may be null: no hub events then.
    PrettyPrinterBase(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* hub);
    /// Stops following the hub.
    virtual ~PrettyPrinterBase();

    /// The last step of a printer's construction: with `themed`, loads the
    /// styles and follows the hub's theme; follows the analysis' finished
    /// annotations in any case.
    void Connect(bool themed);
    /// Gives the printer's markups their looks from `theme` and the token
    /// style settings in `config` (null: the defaults).
    virtual void ApplyStyles(const Theme& theme, wxConfigBase* config) = 0;
    /// Registers (or updates) the comment and the plain text markups of a
    /// token printer, "<prefix>-comment" and "<prefix>-normal"; returns
    /// their ids in that order.
    std::pair<std::uint8_t, std::uint8_t> AddTextMarkups(const Theme& theme, const wxString& prefix);
    /// The text colour of a token style setting: dim below -1, the normal
    /// text colour at -1, else that palette entry's.
    static wxColour TokenColour(const Theme& theme, int setting);

    /// The analysis' current component of T, null while it has none (normal
    /// before the first run: nothing is logged).
    template <class T>
    std::shared_ptr<const T> Present() const
    {
        return std::static_pointer_cast<const T>(Current(T::tag));
    }
    /// Takes the current component of `tag` into the one of `slots` of that
    /// type; the others stay.
    template <class... T>
    void Retake(std::uint32_t tag, std::shared_ptr<const T>&... slots) const
    {
        (void)((tag == T::tag && (slots = Present<T>(), true)) || ...);
    }

    BmlDocument& m_editor;
    std::shared_ptr<zefra::Analysis> m_analysis;
    wxEvtHandler* m_hub;

private:
    std::shared_ptr<zefra::Annotation> Current(std::uint32_t tag) const;
    /// Takes the analysis' current user labels.
    void TakeLabels();

    std::shared_ptr<const zefra::UserLabels> m_labels;
};
