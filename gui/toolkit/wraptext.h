// A static text that wraps its label to its width and asks its parent to lay
// out again with the wrapped size.
#pragma once

#include <wx/textwrapper.h>
#include <wx/window.h>

// Collects the lines of a wrapping.
class wxWrapper : public wxTextWrapper
{
public:
    wxString Wrap(wxWindow* window, const wxString& text, int width)
    {
        m_text.clear();
        wxTextWrapper::Wrap(window, text, width);
        return m_text;
    }

protected:
    void OnOutputLine(const wxString& line) override { m_text += line; }
    void OnNewLine() override { m_text += '\n'; }

private:
    wxString m_text;
};

class WrapFitText : public wxWindow
{
public:
    WrapFitText(wxWindow* parent, const wxString& text);

    void SetLabel(const wxString& text) override;
    const wxString& GetWrappedText() const { return m_wrapped; }
    // How many times the label was wrapped; for tests.
    int GetWrapCount() const { return m_wraps; }

private:
    void OnSize(wxSizeEvent& event);
    void OnPaint(wxPaintEvent& event);
    void Rewrap(const wxSize& size);

    wxString m_wrapped;
    wxSize m_lastSize{-1, -1};
    int m_wraps = 0;

    wxDECLARE_EVENT_TABLE();
};
