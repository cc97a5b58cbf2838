/*
 * Converts HTML to bracket markup in one left-to-right pass, without building a tree. Run hands
 * each tag to Tag, which changes the state and writes breaks and markup, and passes characters and
 * decoded entities to Text, which collapses blanks and escapes through Append. They share m_out
 * and m_blank, a space held back until it is known what follows. Tags that Tag has no branch for
 * vanish, but the text between them stays.
 */
#include "gui/markup/htmltext.h"

#include <wx/arrstr.h>

namespace {

// The character an entity names; 0 for an entity that is not known.
wxUniChar EntityChar(const wxString& name)
{
    if (name == "lt")
        return '<';
    if (name == "gt")
        return '>';
    if (name == "amp")
        return '&';
    if (name == "quot")
        return '"';
    if (name == "apos")
        return '\'';
    if (name == "nbsp")
        return ' ';
    unsigned long code = 0;
    // Both number forms accept 1 to 0x10FFFF, so "#x41" and "#65" give 'A'; 0 is refused because
    // it means "not known" to the caller.
    if (name.StartsWith("#x") || name.StartsWith("#X")) {
        if (name.Mid(2).ToULong(&code, 16) && code > 0 && code < 0x110000)
            return wxUniChar(code);
    } else if (name.StartsWith("#")) {
        if (name.Mid(1).ToULong(&code, 10) && code > 0 && code < 0x110000)
            return wxUniChar(code);
    }
    return wxUniChar(0);
}

// The value of attribute `name` in the text of a tag ("a href=\"x\"").
wxString Attribute(const wxString& tag, const wxString& name)
{
    // Names are searched in the lower-case copy, but values are cut from `tag`, so a link target
    // keeps its case.
    const wxString lower = tag.Lower();
    size_t at = 0;
    while ((at = lower.find(name, at)) != wxString::npos) {
        // White space must come before the name, or "href" would be found inside "data-href".
        const bool starts = at > 0 && wxIsspace(lower[at - 1]);
        size_t i = at + name.length();
        // Moves past this match before any `continue`; otherwise the loop would find it again for
        // ever.
        at = i;
        if (!starts)
            continue;
        while (i < tag.length() && wxIsspace(tag[i]))
            ++i;
        if (i >= tag.length() || tag[i] != '=')
            continue;
        ++i;
        while (i < tag.length() && wxIsspace(tag[i]))
            ++i;
        if (i >= tag.length())
            return wxString();
        const wxUniChar quote = tag[i];
        if (quote == '"' || quote == '\'') {
            const size_t end = tag.find(quote, i + 1);
            // Without a closing quote the value runs to the end of the tag.
            return tag.Mid(i + 1, end == wxString::npos ? wxString::npos : end - i - 1);
        }
        size_t end = i;
        while (end < tag.length() && !wxIsspace(tag[end]))
            ++end;
        return tag.Mid(i, end - i);
    }
    return wxString();
}

class Converter
{
public:
    // Good for one call per object, since nothing resets the members.
    MarkupPage Run(const wxString& html)
    {
        size_t i = 0;
        const size_t n = html.length();
        while (i < n) {
            const wxUniChar c = html[i];
            if (c == '<') {
                const size_t end = html.find('>', i + 1);
                if (end == wxString::npos)
                    break; // a tag cut off: the text so far is the page
                Tag(html.Mid(i + 1, end - i - 1));
                i = end + 1;
                continue;
            }
            if (c == '&') {
                const size_t end = html.find(';', i + 1);
                // The limit leaves room for "&#x10FFFF;" and keeps a lone '&' from pairing with a
                // distant semicolon; whatever is not decoded is written literally.
                if (end != wxString::npos && end - i <= 10) {
                    const wxUniChar named = EntityChar(html.Mid(i + 1, end - i - 1));
                    if (named != 0) {
                        // The decoded character is not scanned again, so "&amp;lt;" shows as
                        // "&lt;" and never becomes a tag.
                        Text(named);
                        i = end + 1;
                        continue;
                    }
                }
            }
            Text(c);
            ++i;
        }
        m_page.markup = m_out;
        // Trims the right end only, which keeps the indent of a list item that opens the page.
        m_page.markup.Trim(true);
        m_page.title.Trim(true).Trim(false);
        return m_page;
    }

private:
    void Text(wxUniChar c)
    {
        // Tested before m_skip because a title normally sits inside the skipped head.
        if (m_inTitle) {
            m_page.title += wxIsspace(c) ? wxUniChar(' ') : c;
            return;
        }
        if (m_skip > 0)
            return;
        if (m_pre > 0) {
            if (c == '\n')
                m_out += '\n';
            else
                Append(c);
            return;
        }
        if (wxIsspace(c)) {
            m_blank = true;
            return;
        }
        // A run of white space becomes one space, written only when text follows: "a \n b" gives
        // "a b". None is written at the start of the page or of a line.
        if (m_blank && !m_out.empty() && !m_out.EndsWith("\n"))
            m_out += ' ';
        m_blank = false;
        Append(c);
    }

    void Append(wxUniChar c)
    {
        // Escaped so that a bracket in the page's text is not read as markup.
        if (c == '[')
            m_out += "\\[";
        else
            m_out += c;
    }

    // At least `count` line breaks end the text (none at its start).
    void Break(int count)
    {
        m_blank = false;
        if (m_out.empty())
            return;
        int have = 0;
        // Breaks already there count, so "</p><p>" asks for 1 and then 2 but leaves two in all,
        // one empty line.
        for (size_t i = m_out.length(); i > 0 && m_out[i - 1] == '\n' && have < count; --i)
            ++have;
        for (; have < count; ++have)
            m_out += '\n';
    }

    void Markup(const char* open)
    {
        if (m_skip > 0 || m_inTitle)
            return;
        // A held blank goes before an opening tag but stays pending across a closing one: "a <b>b
        // </b>c" becomes "a [b]b[/b] c".
        if (m_blank && !m_out.empty() && !m_out.EndsWith("\n") && open[1] != '/')
            m_out += ' ';
        if (open[1] != '/')
            m_blank = false;
        m_out += open;
    }

    void Tag(const wxString& text)
    {
        wxString name = text.BeforeFirst(' ').BeforeFirst('\n').BeforeFirst('\t').Lower();
        if (name.EndsWith("/"))
            name.RemoveLast();
        const bool closing = name.StartsWith("/");
        if (closing)
            name.Remove(0, 1);

        if (name == "head" || name == "style" || name == "script") {
            m_skip += closing ? -1 : 1;
            // A stray closing tag must not go below zero, or the next skipped element would only
            // bring the depth back to 0 and show its content.
            if (m_skip < 0)
                m_skip = 0;
            return;
        }
        if (name == "title") {
            m_inTitle = !closing;
            return;
        }
        if (m_skip > 0)
            return;
        if (name == "h1" || name == "h2" || name == "h3" || name == "h4") {
            if (!closing) {
                Break(2);
                Markup("[b]");
            } else {
                Markup("[/b]");
                Break(1);
            }
        } else if (name == "p" || name == "table" || name == "ul" || name == "ol" || name == "nav" ||
                   name == "div") {
            Break(closing ? 1 : 2);
        } else if (name == "pre") {
            Break(1);
            m_pre += closing ? -1 : 1;
            if (m_pre < 0)
                m_pre = 0;
        } else if (name == "br" || name == "tr") {
            Break(1);
        } else if (name == "li") {
            if (!closing) {
                Break(1);
                m_out += "  - ";
            }
        } else if (name == "td" || name == "th") {
            if (!closing) {
                // The tab goes between cells only; the first cell of a row follows a line break
                // and gets none.
                if (!m_out.empty() && !m_out.EndsWith("\n"))
                    m_out += "\t";
                m_blank = false;
            }
            if (name == "th")
                Markup(closing ? "[/b]" : "[b]");
        } else if (name == "b" || name == "strong" || name == "kbd") {
            Markup(closing ? "[/b]" : "[b]");
        } else if (name == "a") {
            if (!closing) {
                // Links side by side (a row of navigation) stay apart.
                if (m_out.EndsWith("[/url])"))
                    m_blank = true;
                // Pushed even when empty, so that each closing tag pops the target of its own
                // opening tag.
                m_links.Add(Attribute(text, "href"));
                return;
            }
            if (m_links.empty())
                return;
            const wxString target = m_links.Last();
            m_links.RemoveAt(m_links.size() - 1);
            // The viewer's links are single words: the target, after the
            // text the page shows.
            if (!target.empty() && target.find_first_of(" \t[]") == wxString::npos) {
                // For a target x.html the text "Next" becomes "Next ([url]x.html[/url])".
                if (!m_out.empty() && !m_out.EndsWith("\n") && !m_out.EndsWith(" "))
                    m_out += ' ';
                m_out += "([url]" + target + "[/url])";
                m_blank = false;
            }
        }
    }

    MarkupPage m_page;
    wxString m_out;
    wxArrayString m_links;
    // Nesting depths, not flags: a style inside head must not end the skipping when it closes.
    int m_skip = 0;
    int m_pre = 0;
    bool m_inTitle = false;
    bool m_blank = false;
};

} // namespace

MarkupPage HtmlToMarkup(const wxString& html)
{
    return Converter().Run(html);
}
