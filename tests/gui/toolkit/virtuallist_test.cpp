// The list of many rows: it asks only for the cells of the rows on the
// screen, selects with the mouse and the keyboard as lists do, sorts and
// resizes by its header, and says what the user did.
#include "gui/toolkit/virtuallist.h"
#include "gui/toolkit/theme.h"
#include "tests/support/guitest.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/sizer.h>

#include <dlfcn.h>
#include <set>

namespace virtuallist_test {

namespace {

// A million rows whose cells say where they are, counting what is asked.
class CountingSource : public VirtualListSource
{
public:
    explicit CountingSource(std::size_t rows) : m_rows(rows) {}
    std::size_t GetRowCount() const override { return m_rows; }
    wxString GetCellText(std::size_t row, unsigned column) const override
    {
        asked.insert(row);
        return wxString::Format("row %zu col %u", row, column);
    }
    mutable std::set<std::size_t> asked;

private:
    std::size_t m_rows;
};

// What a window shows on the screen, read from the server each time (a
// screen device context may hand back what it read before).
wxImage Grab(wxWindow* window)
{
    guitest::Settle();
    using Root = void* (*)();
    using FromWindow = void* (*)(void*, int, int, int, int);
    using Pixels = unsigned char* (*)(const void*);
    using Int = int (*)(const void*);
    using Unref = void (*)(void*);
    static auto root = reinterpret_cast<Root>(dlsym(RTLD_DEFAULT, "gdk_get_default_root_window"));
    static auto fromWindow = reinterpret_cast<FromWindow>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_from_window"));
    static auto pixels = reinterpret_cast<Pixels>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_pixels"));
    static auto stride = reinterpret_cast<Int>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_rowstride"));
    static auto channels = reinterpret_cast<Int>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_n_channels"));
    static auto unref = reinterpret_cast<Unref>(dlsym(RTLD_DEFAULT, "g_object_unref"));
    const wxSize size = window->GetClientSize();
    wxImage image(std::max(size.x, 1), std::max(size.y, 1));
    if (!root || !fromWindow || !pixels || !stride || !channels || !unref)
        return image;
    const wxPoint at = window->ClientToScreen(wxPoint(0, 0));
    void* pixbuf = fromWindow(root(), at.x, at.y, image.GetWidth(), image.GetHeight());
    if (!pixbuf)
        return image;
    const unsigned char* data = pixels(pixbuf);
    const int rowStride = stride(pixbuf), step = channels(pixbuf);
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x) {
            const unsigned char* p = data + y * rowStride + x * step;
            image.SetRGB(x, y, p[0], p[1], p[2]);
        }
    unref(pixbuf);
    return image;
}

wxColour PixelAt(const wxImage& image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// The pixel of a rectangle of the image nearest to `colour`, as its
// distance.
unsigned Nearest(const wxImage& image, const wxRect& rect, const wxColour& colour)
{
    unsigned best = ~0u;
    for (int y = rect.y; y <= rect.GetBottom(); ++y)
        for (int x = rect.x; x <= rect.GetRight(); ++x)
            best = std::min(best, ColourDistance(PixelAt(image, x, y), colour));
    return best;
}

class VirtualListTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "list", wxPoint(20, 20), wxSize(600, 400));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_list = new VirtualList(m_frame, wxID_ANY);
        for (unsigned id : {7u, 3u}) {
            VirtualListColumn column;
            column.title = wxString::Format("C%u", id);
            column.id = id;
            column.width = 150;
            column.minWidth = 60;
            m_list->AppendColumn(column);
        }
        m_frame->GetSizer()->Add(m_list, 1, wxEXPAND);
        for (auto type : {EVT_VLIST_SELECTION_CHANGED, EVT_VLIST_ITEM_ACTIVATED, EVT_VLIST_CONTEXT_MENU,
                          EVT_VLIST_COLUMN_SORTED})
            m_list->Bind(type, [this, type](VirtualListEvent& event) {
                m_events.push_back({type, event.GetRow(), event.GetColumn()});
            });
        m_source = std::make_shared<CountingSource>(1000000);
        m_list->SetSource(m_source);
        m_frame->Show();
        m_frame->Layout();
        ASSERT_TRUE(guitest::WaitFor([&] { return m_frame->IsShownOnScreen(); }));
        guitest::Flush();
    }

    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    void ClickRow(std::size_t row, int modifiers = wxMOD_NONE, int button = wxMOUSE_BTN_LEFT)
    {
        const wxRect rect = m_list->GetRowRect(row);
        ASSERT_FALSE(rect.IsEmpty()) << row;
        guitest::UserInput input;
        for (int key : {WXK_SHIFT, WXK_CONTROL})
            if (modifiers & (key == WXK_SHIFT ? wxMOD_SHIFT : wxMOD_CONTROL))
                input.KeyDown(key);
        input.Click(m_list, wxPoint(rect.x + 30, rect.y + rect.height / 2), button);
        for (int key : {WXK_SHIFT, WXK_CONTROL})
            if (modifiers & (key == WXK_SHIFT ? wxMOD_SHIFT : wxMOD_CONTROL))
                input.KeyUp(key);
    }

    struct Told
    {
        wxEventType type;
        long row;
        int column;
    };

    wxFrame* m_frame = nullptr;
    VirtualList* m_list = nullptr;
    std::shared_ptr<CountingSource> m_source;
    std::vector<Told> m_events;
};

// Drawing a million rows asks for the rows on the screen only, also after a
// jump to the end.
TEST_F(VirtualListTest, AsksOnlyForTheRowsOnTheScreen)
{
    m_list->Update();
    guitest::Flush();
    const std::size_t page = m_list->GetRowsPerPage();
    ASSERT_GT(page, 3u);
    ASSERT_FALSE(m_source->asked.empty());
    EXPECT_LE(*m_source->asked.rbegin(), page + 2);

    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(m_list));
    m_list->Update();
    guitest::Flush();
    m_source->asked.clear();
    input.Key(WXK_END);
    m_list->Update();
    guitest::Flush();
    EXPECT_EQ(m_list->GetCurrentRow(), 999999);
    EXPECT_TRUE(m_list->IsSelected(999999));
    ASSERT_FALSE(m_source->asked.empty());
    EXPECT_GE(*m_source->asked.begin(), 999999 - page - 2);
    EXPECT_LE(m_source->asked.size(), page + 2);
}

// Clicks select one row, Control toggles one, Shift takes the range from the
// last click; the keys move and extend the same way; each change is told.
TEST_F(VirtualListTest, MouseAndKeyboardSelection)
{
    using Rows = std::vector<std::size_t>;
    ClickRow(2);
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{2}));
    ClickRow(5, wxMOD_SHIFT);
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{2, 3, 4, 5}));
    ClickRow(3, wxMOD_CONTROL);
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{2, 4, 5}));
    ClickRow(1);
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{1}));
    ASSERT_FALSE(m_events.empty());
    EXPECT_EQ(m_events.back().type, EVT_VLIST_SELECTION_CHANGED);
    EXPECT_EQ(m_events.back().row, 1);

    guitest::UserInput input;
    input.Key(WXK_DOWN, wxMOD_SHIFT);
    input.Key(WXK_DOWN, wxMOD_SHIFT);
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{1, 2, 3}));
    input.Key(WXK_PAGEDOWN);
    const std::size_t page = m_list->GetRowsPerPage();
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{3 + page}));
    EXPECT_EQ(m_list->GetCurrentRow(), long(3 + page));
    input.Key(WXK_HOME);
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{0}));
    input.Key(WXK_UP); // stays on the first row
    EXPECT_EQ(m_list->GetCurrentRow(), 0);

    input.Key('A', wxMOD_CONTROL);
    EXPECT_EQ(m_list->GetSelectedCount(), 1000000u);
    m_events.clear();
    input.Key(WXK_RETURN);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].type, EVT_VLIST_ITEM_ACTIVATED);
    EXPECT_EQ(m_events[0].row, 0);

    // A right click on a row outside the selection selects it, then asks
    // for the menu.
    m_list->SetSelectedRows({0});
    m_events.clear();
    ClickRow(4, wxMOD_NONE, wxMOUSE_BTN_RIGHT);
    EXPECT_EQ(m_list->GetSelectedRows(), (Rows{4}));
    ASSERT_EQ(m_events.size(), 2u);
    EXPECT_EQ(m_events[1].type, EVT_VLIST_CONTEXT_MENU);
    EXPECT_EQ(m_events[1].row, 4);

    // New rows: nothing selected any more.
    m_list->SetSource(std::make_shared<CountingSource>(3));
    EXPECT_EQ(m_list->GetSelectedCount(), 0u);
    EXPECT_EQ(m_list->GetCurrentRow(), -1);
}

// A header click sorts by the column (ascending, then descending on the
// same column); dragging a column's edge resizes it, never below its
// minimum.
TEST_F(VirtualListTest, HeaderSortsAndResizes)
{
    wxWindow* header = m_list->GetHeader();
    guitest::UserInput input;
    const int middle = header->GetSize().y / 2;
    input.Click(header, wxPoint(225, middle)); // the second column, id 3
    ASSERT_TRUE(guitest::WaitFor([&] { return m_list->GetSortColumn() == 3; }));
    EXPECT_TRUE(m_list->IsSortAscending());
    input.Click(header, wxPoint(225, middle));
    EXPECT_FALSE(m_list->IsSortAscending());
    input.Click(header, wxPoint(40, middle));
    EXPECT_EQ(m_list->GetSortColumn(), 7);
    EXPECT_TRUE(m_list->IsSortAscending());
    ASSERT_FALSE(m_events.empty());
    EXPECT_EQ(m_events.back().type, EVT_VLIST_COLUMN_SORTED);
    EXPECT_EQ(m_events.back().column, 7);

    // The keyboard stays with the rows.
    ASSERT_TRUE(input.Focus(m_list));
    input.Click(header, wxPoint(40, middle));
    EXPECT_FALSE(m_list->IsSortAscending());
    EXPECT_TRUE(m_list->HasFocus());
    input.Click(header, wxPoint(40, middle));

    input.Drag(header, wxPoint(149, middle), wxPoint(199, middle));
    EXPECT_NEAR(m_list->GetColumn(0).width, 200, 3);
    input.Drag(header, wxPoint(m_list->GetColumn(0).width - 1, middle), wxPoint(10, middle));
    EXPECT_EQ(m_list->GetColumn(0).width, 60);
    // The rows follow: the second column's cell starts where the first ends.
    EXPECT_EQ(m_list->GetRowRect(0, 1).x, 60);

    // Scrolled to the right, the titles follow the rows: a click lands on
    // the column drawn under it.
    m_list->SetColumnWidth(0, 500);
    m_list->SetColumnWidth(1, 500);
    ASSERT_TRUE(input.Focus(m_list));
    for (int i = 0; i < 5; ++i)
        input.Key(WXK_RIGHT);
    m_list->Update();
    guitest::Flush();
    const wxRect second = m_list->GetRowRect(0, 1);
    ASSERT_LT(second.x, 500) << "the rows did not scroll";
    input.Click(header, wxPoint(second.x + 20, middle));
    EXPECT_EQ(m_list->GetSortColumn(), 3);
}

// The header is drawn in the list's colours, whatever the desktop's look:
// its face is the rows' background (a shade away) and its titles and sort
// arrow their text colour.
TEST_F(VirtualListTest, HeaderTakesTheListColours)
{
    struct Case
    {
        const char* name;
        wxColour background, foreground;
    };
    const Case cases[] = {
        {"dark", wxColour(0x1e, 0x1e, 0x1e), wxColour(0xd4, 0xd4, 0xd4)},
        {"light", wxColour(0xff, 0xff, 0xff), wxColour(0x10, 0x10, 0x10)},
    };
    wxWindow* header = m_list->GetHeader();
    const int width = m_list->GetColumn(0).width; // both columns alike
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_list->SetSortColumn(-1, true);
        m_list->SetColours(c.background, c.foreground, wxColour(), *wxBLUE, *wxWHITE);
        // The screen shows a paint a moment after it is made.
        wxImage image;
        EXPECT_TRUE(guitest::WaitFor([&] {
            image = Grab(header);
            return image.GetHeight() > 8 && ColourDistance(PixelAt(image, width / 2, 2), c.background) < 90;
        })) << PixelAt(image, width / 2, 2).GetAsString().ToStdString();
        const int height = image.GetHeight();
        // The title "C7", near the left of the first column.
        EXPECT_LT(Nearest(image, wxRect(0, 0, width / 2, height), c.foreground), 90u);
        // Nothing near the right end of the second column until it sorts.
        const wxRect arrow(2 * width - 24, 0, 20, height);
        EXPECT_GT(Nearest(image, arrow, c.foreground), 150u);
        m_list->SetSortColumn(3, false);
        EXPECT_TRUE(guitest::WaitFor([&] { return Nearest(Grab(header), arrow, c.foreground) < 90; }))
            << "the sort arrow";
    }
}

} // namespace

} // namespace virtuallist_test
