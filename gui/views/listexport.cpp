#include "gui/views/listexport.h"

#include <wx/clipbrd.h>
#include <wx/dataview.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#ifdef __WXGTK__
#include <dlfcn.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

wxString AskCsvPath(wxWindow* parent, const wxString& title, const wxString& folder, const wxString& name)
{
    wxFileDialog dialog(parent, title, folder, name, "CSV document (*.csv)|*.csv", wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

bool WriteCsvExport(wxWindow* parent, const wxString& path, std::string_view header,
                    const std::function<void(CsvWriter&)>& rows)
{
    CsvWriter csv(path);
    if (!csv.IsOpen()) {
        csv.ReportFailure(parent);
        return false;
    }
    if (csv.Write(header))
        rows(csv);
    if (!csv.Close()) {
        csv.ReportFailure(parent);
        return false;
    }
    return true;
}

void CopyLines(const std::wstring& text, const char* status, std::size_t count)
{
    if (text.empty())
        return;
    wxClipboardLocker lock;
    if (!lock)
        return;
    wxTheClipboard->SetData(new wxTextDataObject(wxString(text)));
    wxLogStatus(status, count);
}

void ApplyListColours(wxDataViewCtrl* list, const wxColour& background, const wxColour& foreground)
{
    list->SetBackgroundColour(background);
    list->SetForegroundColour(foreground);
#ifdef __WXGTK__
    // The GTK theme paints the tree view's rows with its own colours, over
    // the control's: a style sheet of the view's own, above the theme's,
    // sets them. The calls are looked up at run time to keep GTK's headers
    // out of the build.
    using NewProvider = void* (*)();
    using LoadData = int (*)(void*, const char*, long, void**);
    using GetContext = void* (*)(void*);
    using AddProvider = void (*)(void*, void*, unsigned);
    using RemoveProvider = void (*)(void*, void*);
    using GetData = void* (*)(void*, const char*);
    using SetDataFull = void (*)(void*, const char*, void*, void (*)(void*));
    using Unref = void (*)(void*);
    static auto newProvider = reinterpret_cast<NewProvider>(dlsym(RTLD_DEFAULT, "gtk_css_provider_new"));
    static auto loadData = reinterpret_cast<LoadData>(dlsym(RTLD_DEFAULT, "gtk_css_provider_load_from_data"));
    static auto getContext = reinterpret_cast<GetContext>(dlsym(RTLD_DEFAULT, "gtk_widget_get_style_context"));
    static auto addProvider = reinterpret_cast<AddProvider>(dlsym(RTLD_DEFAULT, "gtk_style_context_add_provider"));
    static auto removeProvider =
        reinterpret_cast<RemoveProvider>(dlsym(RTLD_DEFAULT, "gtk_style_context_remove_provider"));
    static auto getData = reinterpret_cast<GetData>(dlsym(RTLD_DEFAULT, "g_object_get_data"));
    static auto setDataFull = reinterpret_cast<SetDataFull>(dlsym(RTLD_DEFAULT, "g_object_set_data_full"));
    static auto unref = reinterpret_cast<Unref>(dlsym(RTLD_DEFAULT, "g_object_unref"));
    void* view = list->GtkGetTreeView();
    if (!view || !newProvider || !loadData || !getContext || !addProvider || !removeProvider || !getData ||
        !setDataFull || !unref)
        return;
    constexpr const char* kKey = "quorix-list-colours";
    void* context = getContext(view);
    if (void* old = getData(view, kKey))
        removeProvider(context, old);
    void* provider = newProvider();
    const wxString css = wxString::Format("treeview.view:not(:selected) { background-color: %s; color: %s; }",
                                          background.GetAsString(wxC2S_HTML_SYNTAX),
                                          foreground.GetAsString(wxC2S_HTML_SYNTAX));
    loadData(provider, css.utf8_str(), -1, nullptr);
    // Above the application's own styles (600), which the theme uses.
    addProvider(context, provider, 700);
    setDataFull(view, kKey, provider, unref);
#endif
}

wxDataViewColumn* GetSortedColumn(const wxDataViewCtrl* list)
{
    for (unsigned i = 0; i < list->GetColumnCount(); ++i)
        if (wxDataViewColumn* column = list->GetColumn(i); column->IsSortKey())
            return column;
    return nullptr;
}

std::uint8_t AnomalyColourLevel(int level)
{
    if (level <= 0)
        return 0;
    return static_cast<std::uint8_t>(level >= 3 ? 5 : level + 2);
}

CsvWriter::CsvWriter(const wxString& path) : m_path(path)
{
    m_file = std::fopen(path.fn_str(), "wb");
    m_opened = m_file != nullptr;
    if (!m_file)
        m_error = errno;
}

CsvWriter::~CsvWriter()
{
    if (m_file)
        std::fclose(m_file);
}

bool CsvWriter::Write(std::string_view bytes)
{
    if (!m_file || m_error)
        return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
        m_error = errno ? errno : EIO;
        return false;
    }
    return true;
}

bool CsvWriter::Close()
{
    if (!m_file)
        return false;
    if (std::fflush(m_file) != 0 && !m_error)
        m_error = errno ? errno : EIO;
    if (std::fclose(m_file) != 0 && !m_error)
        m_error = errno ? errno : EIO;
    m_file = nullptr;
    if (m_error) {
        // Only a regular file of our own making goes; never a device.
        std::error_code ec;
        const std::filesystem::path path(m_path.fn_str().data());
        if (std::filesystem::is_regular_file(path, ec))
            std::filesystem::remove(path, ec);
        return false;
    }
    return true;
}

void CsvWriter::ReportFailure(wxWindow* parent) const
{
    const wxString text = m_opened ? wxString::Format("Could not write %s: %s", m_path, wxString(std::strerror(m_error)))
                                   : "Cannot save current content in file " + m_path;
    wxMessageBox(text, "Error", wxOK | wxICON_ERROR, parent);
}
