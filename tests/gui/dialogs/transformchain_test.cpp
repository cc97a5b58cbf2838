// The chain editor of the transform dialog in a frame of its own, with steps
// described by hand (no Python): the sizer's order of steps, arrows and the
// end marker after every insertion, removal and move, with the positions and
// move buttons; one change event per change; the chain and the template chain
// of a switched-off step; each parameter kind's editor, what it shows and what
// editing it does to the values; values of the wrong alternative; the drop
// markers while a drag hovers.
#include "engine/core/environment.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/dialogs/transformchain.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/toolkit/rounded.h"
#include "gui/toolkit/theme.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/findchild.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/tglbtn.h>

#include <filesystem>
#include <functional>
#include <variant>

namespace transformchain_test {

namespace {

using Kind = zefra::TransformParameter::Kind;
using Bytes = std::vector<std::uint8_t>;

// The kind is a plain integer, which lets EveryKind pass 9, a value given no name here. The
// default goes in unchecked: a value whose alternative does not fit the kind is accepted here and
// refused only by InsertTransform, which WrongAlternativeIsRefused depends on.
std::shared_ptr<zefra::TransformParameter> Param(const std::string& name, std::int32_t kind,
                                                 zefra::TransformValue def, std::vector<std::string> choices = {})
{
    auto parameter = std::make_shared<zefra::TransformParameter>();
    parameter->name = name;
    parameter->kind = kind;
    parameter->defaultValue = std::move(def);
    parameter->choices = std::move(choices);
    return parameter;
}

// The name also serves as class name and is what Shape() and the chain's links are compared by, so
// short distinct names keep the expected strings readable. With no parameters the step has no
// values and shows a "// no parameter" label.
zefra::TransformInfo Info(const std::string& name,
                          std::vector<std::shared_ptr<zefra::TransformParameter>> parameters = {})
{
    zefra::TransformInfo info;
    info.name = name;
    info.className = name;
    info.category = "Test";
    info.description = "The " + name + " step";
    info.icon = "wxART_TRANSFORM";
    info.parameters = std::move(parameters);
    return info;
}

// A step with one parameter of every kind, the last two without editor.
zefra::TransformInfo EveryKind()
{
    // Tests reach these by position: GetEditor(0) is the flag, GetEditor(3) the code, GetEditor(4)
    // the choice. A parameter put in the middle would shift those indices and the expected value
    // lists. Each default can be told from an empty value, so a test can see that it was really
    // taken over.
    return Info("every", {Param("flag", Kind::FLAG, true),
                          Param("count", Kind::INTEGER, std::int64_t(0x10)),
                          Param("key", Kind::BYTES, Bytes{0x01, 0x02, 0xFF}),
                          Param("code", Kind::CODE, std::wstring(L"x = 1")),
                          Param("mode", Kind::CHOICE, std::wstring(L"beta"), {"alpha", "beta", "gamma"}),
                          Param("ratio", Kind::NUMBER, 2.5f),
                          Param("odd", 9, std::int64_t(7))});
}

// Each test gets a new frame and an empty chain. The usual course is Append or Settled to reach a
// known state with the counter at zero, then one action, then Shape for the column and
// EventsAfterFlush for the number of change events.
class ChainTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The frame must be on the heap because wx deletes it itself after Destroy. The chain is
        // its child and is deleted with it, so the fixture keeps plain pointers and deletes
        // neither.
        m_frame = new wxFrame(nullptr, wxID_ANY, "chain", wxPoint(20, 20), wxSize(700, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        // CatalogueTransformer is virtual and is called here, not in a constructor, so that a
        // derived fixture's override is the one that runs. The analysis is passed as a function,
        // which looks up the current one when it is called and not when the chain is built.
        m_chain = new TransformChainControl(CatalogueTransformer(), GetTestApp(), [] { return GetTestApp().GetCurrentAnalysis(); }, m_frame,
                                            4321);
        m_chain->SetScrollRate(0, m_chain->FromDIP(32));
        m_frame->GetSizer()->Add(m_chain, 1, wxEXPAND);
        // The id and the sender are checked for every event in every test of this fixture. The id
        // has to be the 4321 given to the constructor above.
        m_chain->Bind(EVT_TRANSFORM_CHAIN_CHANGED, [this](wxCommandEvent& event) {
            ++m_events;
            EXPECT_EQ(event.GetId(), 4321);
            EXPECT_EQ(event.GetEventObject(), m_chain);
        });
        m_frame->Show();
        // The tests click with a simulated pointer at screen positions, so the frame has to be
        // really on screen and laid out before the first of them. Both pointers are already set at
        // this point, which matters because TearDown runs even when this assertion fails.
        ASSERT_TRUE(guitest::WaitFor([&] { return m_frame->IsShownOnScreen(); }));
        m_frame->Layout();
        guitest::Flush();
    }
    // Destroy on a top-level window only queues it for deletion, which wx does later from its
    // event loop. From here on m_frame and m_chain must not be used.
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    // A null catalogue is enough for tests that describe their steps by hand through Info. Loading
    // a chain by name or dropping a name needs a real one, which CatalogueChainTest supplies.
    virtual std::shared_ptr<zefra::Transformer> CatalogueTransformer() { return nullptr; }

    // Appends steps with default values and forgets their events.
    void Append(std::initializer_list<const char*> names)
    {
        // Inserting at the present number of steps places each name after the last, so {"a", "b"}
        // on an empty chain uses positions 0 and 1. The empty value list makes each parameter take
        // its default.
        for (const char* name : names)
            m_chain->InsertTransform(Info(name), m_chain->GetControls().size(), {});
        Settled();
    }
    // Lets queued events arrive, then starts counting change events anew.
    void Settled()
    {
        // The order matters: the counter is cleared last, because an event still queued from
        // earlier work would otherwise arrive after the reset and be counted for the next action.
        // The layout gives new or moved steps their final rectangles before a test reads or clicks
        // them.
        m_frame->Layout();
        guitest::Flush();
        m_events = 0;
    }
    // This does not reset the counter. Two actions without Settled between them give the sum of
    // their events, and a second call after a wait for one event shows that no further one
    // follows.
    int EventsAfterFlush()
    {
        guitest::Flush();
        return m_events;
    }

    // The sizer from top to bottom: a step as its name, position and move
    // buttons ("b1ud": up and down enabled, "." for a disabled one), an
    // arrow as "|", the end marker as "$". Also checks that the list of
    // steps is in the sizer's order.
    std::string Shape() const
    {
        // Three steps in order read "a0.d | b1ud | c2u. $": the first cannot go up, the last
        // cannot go down, and a step on its own has both buttons off, as in "x0.. $".
        std::string shape;
        std::size_t next = 0;
        for (const wxSizerItem* item : m_chain->GetSizer()->GetChildren()) {
            wxWindow* window = item->GetWindow();
            if (!shape.empty())
                shape += ' ';
            // The marker is listed whether or not it is visible, since a sizer keeps its hidden
            // windows. "$" therefore says where the marker stands, and its visibility has to be
            // asked of the window itself.
            if (window == m_chain->GetEndMarker()) {
                shape += '$';
            } else if (auto* step = dynamic_cast<TransformControl*>(window)) {
                EXPECT_LT(next, m_chain->GetControls().size());
                // EXPECT_LT records a failure but carries on, so this test keeps a surplus step in
                // the sizer from reading past the end of the list.
                if (next < m_chain->GetControls().size()) {
                    EXPECT_EQ(m_chain->GetControls()[next], step) << "list and sizer differ at " << next;
                }
                ++next;
                shape += step->GetInfo().name + std::to_string(step->GetPosition());
                shape += step->GetMoveUpButton()->IsEnabled() ? 'u' : '.';
                shape += step->GetMoveDownButton()->IsEnabled() ? 'd' : '.';
            } else {
                // A window that is neither the end marker nor a step has to be one of the chain's
                // own arrows. A leftover of a removed step would fail here instead of passing as
                // an arrow.
                const auto arrows = m_chain->GetArrows();
                EXPECT_NE(std::find(arrows.begin(), arrows.end(), window), arrows.end());
                shape += '|';
            }
        }
        // The loop finds steps that are in the sizer but not in the list. This finds the reverse,
        // a step still listed that the sizer no longer holds.
        EXPECT_EQ(next, m_chain->GetControls().size());
        return shape;
    }

    // A click on a step's button. The pointer leaves first: a step that moved
    // under a still pointer has not seen it enter, and would ignore the click.
    void Click(wxWindow* button)
    {
        m_input.MoveTo(m_frame, wxPoint(2, 2));
        guitest::ClickMiddle(m_input, button);
    }

    // Works on the links of a chain and not on the steps in the window, so a switched-off step
    // gives an empty string for GetChain and its real name for GetTemplateChain.
    std::vector<std::string> Names(const zefra::TransformChain& chain) const
    {
        std::vector<std::string> names;
        for (const auto& link : chain.GetLinks())
            names.push_back(link.name);
        return names;
    }

    wxFrame* m_frame = nullptr;
    TransformChainControl* m_chain = nullptr;
    guitest::UserInput m_input;
    // Change events since the last Settled. The handler bound in SetUp is what raises it.
    int m_events = 0;
};

// ---- the column of steps -----------------------------------------------------------

TEST_F(ChainTest, EveryChangeKeepsStepsAndArrowsAlternating)
{
    // The change works on the chain directly, without pointer or buttons. For a change that has to
    // be ignored, such as moving the first step up, the shape is the starting one and the events
    // are 0.
    struct Case {
        const char* what;
        std::vector<const char*> start;
        std::function<void(TransformChainControl*)> change;
        std::string shape;
        int events;
    };
    // The position is copied into the returned function, because the parameter itself is gone by
    // the time the case runs. The new step is called "x" to stand out from the starting "a", "b"
    // and "c".
    auto insert = [](std::size_t at) {
        return [at](TransformChainControl* chain) { chain->InsertTransform(Info("x"), at, {}); };
    };
    // The case that starts empty has to come first. Only Append clears the counter inside the
    // loop, so with no starting steps the events of the removals after an earlier case would be
    // counted too. An insertion past the end is taken as an append: position 9 with two steps
    // gives "x2".
    const std::vector<Case> cases = {
        {"append to empty", {}, insert(0), "x0.. $", 1},
        {"append a second", {"a"}, insert(1), "a0.d | x1u. $", 1},
        {"insert first", {"a", "b"}, insert(0), "x0.d | a1ud | b2u. $", 1},
        {"insert in the middle", {"a", "b", "c"}, insert(1), "a0.d | x1ud | b2ud | c3u. $", 1},
        {"insert before the last", {"a", "b"}, insert(1), "a0.d | x1ud | b2u. $", 1},
        {"insert past the end", {"a", "b"}, insert(9), "a0.d | b1ud | x2u. $", 1},
        {"delete the first", {"a", "b", "c"}, [](auto* c) { c->RemoveTransform(0); }, "b0.d | c1u. $", 1},
        {"delete the middle", {"a", "b", "c"}, [](auto* c) { c->RemoveTransform(1); }, "a0.d | c1u. $", 1},
        {"delete the last", {"a", "b", "c"}, [](auto* c) { c->RemoveTransform(2); }, "a0.d | b1u. $", 1},
        {"delete the only one", {"a"}, [](auto* c) { c->RemoveTransform(0); }, "$", 1},
        {"delete past the end", {"a"}, [](auto* c) { c->RemoveTransform(1); }, "a0.. $", 0},
        {"move the last up", {"a", "b", "c"}, [](auto* c) { c->MoveUp(2); }, "a0.d | c1ud | b2u. $", 1},
        {"move the middle up", {"a", "b", "c"}, [](auto* c) { c->MoveUp(1); }, "b0.d | a1ud | c2u. $", 1},
        {"move the first down", {"a", "b", "c"}, [](auto* c) { c->MoveDown(0); }, "b0.d | a1ud | c2u. $", 1},
        {"move the first up", {"a", "b"}, [](auto* c) { c->MoveUp(0); }, "a0.d | b1u. $", 0},
        {"move the last down", {"a", "b"}, [](auto* c) { c->MoveDown(1); }, "a0.d | b1u. $", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (!m_chain->GetControls().empty())
            m_chain->RemoveTransform(0);
        for (const char* name : c.start)
            Append({name});
        c.change(m_chain);
        EXPECT_EQ(Shape(), c.shape);
        // One arrow stands between each pair of neighbours, so three steps have two. The empty
        // chain is handled apart because the size is unsigned, and 0 - 1 would wrap round to a
        // huge number.
        EXPECT_EQ(m_chain->GetArrows().size(), m_chain->GetControls().empty() ? 0 : m_chain->GetControls().size() - 1);
        EXPECT_EQ(EventsAfterFlush(), c.events);
        // A Freeze without its Thaw would leave the column unpainted although its list and sizer
        // were right, which Shape cannot show.
        EXPECT_FALSE(m_chain->IsFrozen());
    }
}

// The step buttons clicked as the user clicks them: the clicked step moves or
// goes, and each click is one change.
TEST_F(ChainTest, StepButtonsMoveAndDelete)
{
    Append({"a", "b", "c"});
    ASSERT_EQ(Shape(), "a0.d | b1ud | c2u. $");

    // Each click looks its button up again by position, since the previous click changed the
    // order. Here position 2 is "c"; afterwards position 0 is still "a", which the next click
    // moves below "c".
    Click(m_chain->GetControls()[2]->GetMoveUpButton());
    EXPECT_EQ(Shape(), "a0.d | c1ud | b2u. $");
    EXPECT_EQ(EventsAfterFlush(), 1);

    Settled();
    Click(m_chain->GetControls()[0]->GetMoveDownButton());
    EXPECT_EQ(Shape(), "c0.d | a1ud | b2u. $");
    EXPECT_EQ(EventsAfterFlush(), 1);

    // A disabled button does nothing.
    Settled();
    // The first step's up button is off. The click must neither move the step nor send an event,
    // and the shape is the one from before.
    Click(m_chain->GetControls()[0]->GetMoveUpButton());
    EXPECT_EQ(Shape(), "c0.d | a1ud | b2u. $");
    EXPECT_EQ(EventsAfterFlush(), 0);

    Settled();
    Click(m_chain->GetControls()[1]->GetDeleteButton());
    // The number of steps is waited for because a removal need not be finished when the click
    // returns. "b" then moves from position 2 to 1 and, as the new last step, loses its down
    // button.
    EXPECT_TRUE(guitest::WaitFor([&] { return m_chain->GetControls().size() == 2; }));
    EXPECT_EQ(Shape(), "c0.d | b1u. $");
    EXPECT_EQ(EventsAfterFlush(), 1);

    Settled();
    Click(m_chain->GetControls()[1]->GetDeleteButton());
    EXPECT_TRUE(guitest::WaitFor([&] { return m_chain->GetControls().size() == 1; }));
    EXPECT_EQ(Shape(), "c0.. $");
    EXPECT_EQ(EventsAfterFlush(), 1);
}

// A switched-off step stays in both chains with its values: nameless in the
// preview's chain, named and marked in the template's.
TEST_F(ChainTest, SwitchedOffStepInBothChains)
{
    Append({"a"});
    // The given 5 differs from the default 3, so the checks below can tell a kept value from one
    // that fell back to the default. Appending "c" afterwards also clears the event of this
    // insertion.
    m_chain->InsertTransform(Info("b", {Param("n", Kind::INTEGER, std::int64_t(3))}), 1, {std::int64_t(5)});
    Append({"c"});
    // The pointer stays good for the whole test because switching a step off changes its state and
    // does not rebuild or remove it.
    TransformControl* b = m_chain->GetControls()[1];
    EXPECT_TRUE(b->IsEnabledStep());
    EXPECT_EQ(Names(m_chain->GetChain()), (std::vector<std::string>{"a", "b", "c"}));

    Click(b->GetEnableToggle());
    EXPECT_FALSE(b->IsEnabledStep());
    EXPECT_EQ(EventsAfterFlush(), 1);

    const zefra::TransformChain chain = m_chain->GetChain();
    ASSERT_EQ(chain.GetLinks().size(), 3u);
    EXPECT_EQ(Names(chain), (std::vector<std::string>{"a", "", "c"}));
    // In this chain the empty name alone says that the step is skipped, and the flag stays unset.
    // The link remains so that positions agree with the column: "c" is still link 2.
    EXPECT_FALSE(chain.GetLinks()[1].disabled);
    EXPECT_EQ(chain.GetLinks()[1].values, std::vector<zefra::TransformValue>{std::int64_t(5)});

    const zefra::TransformChain saved = m_chain->GetTemplateChain();
    EXPECT_EQ(Names(saved), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(saved.GetLinks()[1].disabled, true);
    EXPECT_EQ(saved.GetLinks()[0].disabled, false);
    EXPECT_EQ(saved.GetLinks()[1].values, std::vector<zefra::TransformValue>{std::int64_t(5)});

    // Switched on again, it is an ordinary step.
    Settled();
    Click(b->GetEnableToggle());
    EXPECT_EQ(EventsAfterFlush(), 1);
    EXPECT_EQ(Names(m_chain->GetChain()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(m_chain->GetTemplateChain().GetLinks()[1].disabled);
}

// ---- the parameter editors --------------------------------------------------------

TEST_F(ChainTest, EditorsShowTheGivenValues)
{
    testsupport::SettingGuard guard(GetTestApp().GetCache(), "GUI/ShowHexadecimalNumbers");
    // With this setting the -2 given below reads "-0x2", sign first. LabelsAndDefaults turns it
    // off and sees the default 0x10 as "16".
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", true);
    // Given values for all but the last two, which take their defaults.
    m_chain->InsertTransform(EveryKind(), 0,
                             {false, std::int64_t(-2), Bytes{'h', 'i'}, std::wstring(L"y = 2"), std::wstring(L"gamma")});
    EXPECT_EQ(EventsAfterFlush(), 1) << "building a step is one change, its editors' first reports none";
    TransformControl* step = m_chain->GetControls()[0];

    auto* flag = dynamic_cast<wxCheckBox*>(step->GetEditor(0));
    ASSERT_NE(flag, nullptr);
    EXPECT_FALSE(flag->GetValue());
    auto* count = dynamic_cast<IntegerCtrl*>(step->GetEditor(1));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->value, -2);
    EXPECT_EQ(count->GetTextCtrl()->GetValue(), "-0x2");
    auto* key = dynamic_cast<InlineDataCtrl*>(step->GetEditor(2));
    ASSERT_NE(key, nullptr);
    // Printable bytes are shown as quoted text. Bytes such as 01 02 FF appear as hexadecimal
    // digits in braces, "{0102FF}", as LabelsAndDefaults checks.
    EXPECT_EQ(key->GetTextCtrl()->GetValue(), "\"hi\"");
    EXPECT_EQ(key->data, (Bytes{'h', 'i'}));
    auto* code = dynamic_cast<PythonEditorButton*>(step->GetEditor(3));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->GetCode(), "y = 2");
    EXPECT_EQ(code->GetButton()->GetLabel(), "Edit python code");
    auto* mode = dynamic_cast<MyChoice*>(step->GetEditor(4));
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->GetValue(), "gamma");
    EXPECT_EQ(mode->GetCount(), 3u);
    EXPECT_EQ(step->GetEditor(5), nullptr);
    EXPECT_EQ(step->GetEditor(6), nullptr);

    // The kinds without editor show their value read-only and pass it on.
    std::vector<wxString> readOnly;
    // The search goes through all levels of child windows and keeps text fields that cannot be
    // edited, which leaves out the number and byte fields. It is a std::function because a lambda
    // held in auto could not call itself by name.
    std::function<void(wxWindow*)> collect = [&](wxWindow* window) {
        for (wxWindow* child : window->GetChildren()) {
            auto* text = dynamic_cast<wxTextCtrl*>(child);
            if (text && !text->IsEditable())
                readOnly.push_back(text->GetValue());
            collect(child);
        }
    };
    collect(step);
    // The float is readable as "2.5", while the parameter of kind 9 shows only "?". The list below
    // proves that its value, 7, is passed on all the same.
    EXPECT_EQ(readOnly, (std::vector<wxString>{"2.5", "?"}));

    const std::vector<zefra::TransformValue> expected = {
        false, std::int64_t(-2), Bytes{'h', 'i'}, std::wstring(L"y = 2"), std::wstring(L"gamma"), 2.5f,
        std::int64_t(7)};
    EXPECT_EQ(step->GetParameters(), expected);
    EXPECT_EQ(m_chain->GetChain().GetLinks()[0].values, expected);
}

// An empty value list makes each parameter use its default, and a step without parameters must
// still build. Both steps stand in one chain, so each is searched separately for its labels.
TEST_F(ChainTest, LabelsAndDefaults)
{
    testsupport::SettingGuard guard(GetTestApp().GetCache(), "GUI/ShowHexadecimalNumbers");
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", false);
    m_chain->InsertTransform(EveryKind(), 0, {});
    m_chain->InsertTransform(Info("bare"), 1, {});
    Settled();
    TransformControl* every = m_chain->GetControls()[0];
    TransformControl* bare = m_chain->GetControls()[1];

    auto labels = [](wxWindow* top) {
        std::vector<wxString> texts;
        std::function<void(wxWindow*)> collect = [&](wxWindow* window) {
            for (wxWindow* child : window->GetChildren()) {
                if (auto* label = dynamic_cast<wxStaticText*>(child))
                    texts.push_back(label->GetLabel());
                collect(child);
            }
        };
        collect(top);
        return texts;
    };
    // Only the presence of each text is asked for, not its order or the absence of others. The two
    // spaces after the colon belong to the label.
    const auto everyLabels = labels(every);
    for (const char* label : {"every", "flag:  ", "count:  ", "key:  ", "code:  ", "mode:  ", "ratio:  ", "odd:  "})
        EXPECT_NE(std::find(everyLabels.begin(), everyLabels.end(), label), everyLabels.end()) << label;
    const auto bareLabels = labels(bare);
    EXPECT_NE(std::find(bareLabels.begin(), bareLabels.end(), "// no parameter"), bareLabels.end());

    EXPECT_EQ(static_cast<IntegerCtrl*>(every->GetEditor(1))->GetTextCtrl()->GetValue(), "16");
    EXPECT_EQ(static_cast<InlineDataCtrl*>(every->GetEditor(2))->GetTextCtrl()->GetValue(), "{0102FF}");
    const std::vector<zefra::TransformValue> defaults = {
        true, std::int64_t(0x10), Bytes{0x01, 0x02, 0xFF}, std::wstring(L"x = 1"), std::wstring(L"beta"), 2.5f,
        std::int64_t(7)};
    EXPECT_EQ(every->GetParameters(), defaults);
    EXPECT_TRUE(bare->GetParameters().empty());
}

// A stored choice that is not among the choices shows the first one but is
// kept until the user picks.
TEST_F(ChainTest, UnknownChoiceKeptUntilPicked)
{
    // The stored "delta" is in no list, and "alpha" is both the default and the first choice. The
    // editor shows "alpha" while the value is still "delta", so what is shown and what is stored
    // differ until the pick.
    const auto info = Info("pick", {Param("mode", Kind::CHOICE, std::wstring(L"alpha"), {"alpha", "beta"})});
    m_chain->InsertTransform(info, 0, {std::wstring(L"delta")});
    Settled();
    TransformControl* step = m_chain->GetControls()[0];
    auto* mode = static_cast<MyChoice*>(step->GetEditor(0));
    EXPECT_EQ(mode->GetValue(), "alpha");
    EXPECT_EQ(step->GetParameters(), std::vector<zefra::TransformValue>{std::wstring(L"delta")});

    // The user opens the list and picks its first row.
    mode->Popup();
    ASSERT_TRUE(guitest::WaitFor([&] { return mode->GetPopup()->IsShownOnScreen(); }));
    wxListBox* list = mode->GetPopup();
    // The point lies a few pixels inside the list's upper left corner, which is in its first row.
    // It is in screen coordinates, as the simulator needs.
    const wxPoint row = list->GetScreenPosition() + wxPoint(10, 4);
    wxUIActionSimulator sim;
    sim.MouseMove(row);
    guitest::Flush();
    sim.MouseMove(row + wxPoint(2, 1));
    // The selection has to follow the pointer to row 0 before the button is pressed, so this wait
    // keeps the click from coming too early. Row 0 is the text already shown, yet picking it still
    // counts as a change, from "delta" to "alpha".
    ASSERT_TRUE(guitest::WaitFor([&] { return list->GetSelection() == 0; }));
    sim.MouseClick();
    EXPECT_TRUE(guitest::WaitFor([&] { return m_events == 1; }));
    EXPECT_EQ(step->GetParameters(), std::vector<zefra::TransformValue>{std::wstring(L"alpha")});
    EXPECT_EQ(EventsAfterFlush(), 1);
}

// Typing and clicking change the values, one change event
// each; the other values stay.
TEST_F(ChainTest, EditingChangesTheValues)
{
    testsupport::SettingGuard guard(GetTestApp().GetCache(), "GUI/ShowHexadecimalNumbers");
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", false);
    m_chain->InsertTransform(EveryKind(), 0, {});
    Settled();
    TransformControl* step = m_chain->GetControls()[0];
    // Reads the values from the step again at each call, so a check sees the state after the
    // latest input. A copy taken once would still hold the defaults.
    auto value = [&](std::size_t i) { return step->GetParameters().at(i); };

    guitest::ClickMiddle(m_input, step->GetEditor(0));
    EXPECT_EQ(value(0), zefra::TransformValue(false));
    EXPECT_EQ(EventsAfterFlush(), 1);

    Settled();
    guitest::Retype(m_input, static_cast<IntegerCtrl*>(step->GetEditor(1))->GetTextCtrl(), "42");
    EXPECT_EQ(value(1), zefra::TransformValue(std::int64_t(42)));
    EXPECT_GE(EventsAfterFlush(), 1); // one per typed character that changes the number

    Settled();
    // The braces mark hexadecimal digits, so "{ABCD}" is the two bytes AB and CD and not four
    // letters. Unfinished text while typing may send events of its own, hence only a lower bound
    // on their number.
    guitest::Retype(m_input, static_cast<InlineDataCtrl*>(step->GetEditor(2))->GetTextCtrl(), "{ABCD}");
    EXPECT_EQ(value(2), zefra::TransformValue(Bytes{0xAB, 0xCD}));
    EXPECT_GE(EventsAfterFlush(), 1);

    EXPECT_EQ(value(3), zefra::TransformValue(std::wstring(L"x = 1")));
    EXPECT_EQ(value(4), zefra::TransformValue(std::wstring(L"beta")));
    EXPECT_EQ(value(5), zefra::TransformValue(2.5f));
    EXPECT_EQ(value(6), zefra::TransformValue(std::int64_t(7)));
}

// The code button's editor: "Save && Apply" takes the edited code. The
// editor checks the code through an analysis, so a file is open.
TEST_F(ChainTest, AppliedCodeIsTheValue)
{
    SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    GetTestApp().EnsureMainWindow();
    // The application object outlives a single test, so a file that an earlier test left open is
    // used and the sample is loaded only when there is none.
    if (!GetTestApp().GetWindow()->GetCurrentProject()) {
        const std::filesystem::path path = std::filesystem::path(buildpaths::FixtureDir()) / "sample-native.elf";
        ASSERT_NE(OpenAndWaitForFirstRun(wxString::FromUTF8(path.string())), nullptr) << path;
    }
    m_chain->InsertTransform(EveryKind(), 0, {});
    Settled();
    // The main window may have just come up over the test's frame, and a simulated click goes to
    // whatever is on top at that place.
    m_frame->Raise();
    guitest::Settle();
    TransformControl* step = m_chain->GetControls()[0];
    auto* code = static_cast<PythonEditorButton*>(step->GetEditor(3));
    // The answer has to be in place before the button is clicked, because the modal dialog runs
    // its own event loop and the click may not return until it closes. An ASSERT inside leaves
    // only this function, so the outcome is checked again after the click.
    guitest::WhenModal answer([&](wxDialog* dialog) {
        auto* editor = dynamic_cast<ScintillaEditorDialog*>(dialog);
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(m_input.Focus(editor->GetEditor()));
        // The caret goes to the end of the text first, so that typing "2" turns "x = 1" into "x =
        // 12". Typed at the start it would give "2x = 1".
        m_input.Key(WXK_END, wxMOD_CONTROL);
        m_input.Type("2");
        ASSERT_TRUE(guitest::WaitFor([&] { return editor->GetApplyButton()->IsEnabled(); }));
        guitest::ClickOk(m_input, editor);
    });
    guitest::ClickMiddle(m_input, code->GetButton());
    ASSERT_TRUE(guitest::WaitFor([&] { return !answer.GetTitles().empty(); }));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_events == 1; }));
    EXPECT_EQ(step->GetParameters().at(3), zefra::TransformValue(std::wstring(L"x = 12")));
    EXPECT_EQ(EventsAfterFlush(), 1);
}

// A value of the wrong alternative is refused before the step exists: the
// column and the editor are as they were.
TEST_F(ChainTest, WrongAlternativeIsRefused)
{
    Append({"a", "b"});
    // Counts the child windows, hidden ones included. An unchanged number after a refusal shows
    // that no half-built step was left behind, which Shape would miss if the window never reached
    // the sizer.
    const std::size_t children = m_chain->GetChildren().size();
    struct Case {
        std::int32_t kind;
        zefra::TransformValue def;
        zefra::TransformValue given;
    };
    const std::vector<Case> cases = {
        {Kind::FLAG, false, std::int64_t(1)},
        {Kind::INTEGER, std::int64_t(0), true},
        {Kind::BYTES, Bytes{}, std::wstring(L"ab")},
        {Kind::CODE, std::wstring(), Bytes{1}},
        {Kind::CHOICE, std::wstring(L"a"), 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The faulty value comes second, after a valid flag, so the refusal has to hold even when
        // an earlier parameter was fine. The same faulty value then serves as a default in
        // "broken", where no values are given.
        const auto info = Info("bad", {Param("first", Kind::FLAG, true), Param("p", c.kind, c.def, {"a"})});
        EXPECT_THROW(m_chain->InsertTransform(info, 1, {true, c.given}), std::bad_variant_access);
        // A default of the wrong alternative is refused the same way.
        const auto broken = Info("broken", {Param("p", c.kind, c.given, {"a"})});
        EXPECT_THROW(m_chain->InsertTransform(broken, 0, {}), std::bad_variant_access);
        // The exception must not skip the Thaw of a frozen window, or the column would stop
        // painting after a refused step.
        EXPECT_FALSE(m_chain->IsFrozen());
        EXPECT_EQ(Shape(), "a0.d | b1u. $");
        EXPECT_EQ(m_chain->GetChildren().size(), children);
    }
    EXPECT_EQ(EventsAfterFlush(), 0);
    // The editor still works.
    m_chain->InsertTransform(Info("c"), 1, {});
    EXPECT_EQ(Shape(), "a0.d | c1ud | b2u. $");
}

// ---- dragging ----------------------------------------------------------------------

TEST_F(ChainTest, DropMarkersFollowTheDrag)
{
    Append({"a", "b"});
    auto* target = static_cast<TransformDropTarget*>(m_chain->GetDropTarget());
    ASSERT_NE(target, nullptr);
    TransformControl* a = m_chain->GetControls()[0];
    TransformControl* b = m_chain->GetControls()[1];
    wxWindow* end = m_chain->GetEndMarker();
    // GetRect is relative to the parent, here the chain, and a drop target gets its points in the
    // same client coordinates. The rectangles can therefore be used for OnDragOver without
    // conversion.
    const wxRect arrow = m_chain->GetArrows().at(0)->GetRect();
    // The case "below the last" points 10 pixels under the second step. Without free space there
    // the point would lie outside the visible area and the case would test nothing real.
    ASSERT_LT(b->GetRect().GetBottom() + 20, m_chain->GetClientSize().y) << "room below the last step";
    // Joins all visible markers into one text, so comparing it with "a" also proves that the
    // markers of "b" and of the end are off. Two at once would read "ab".
    auto markers = [&] {
        return std::string(a->IsDropMarkerShown() ? "a" : "") + (b->IsDropMarkerShown() ? "b" : "")
               + (end->IsShown() ? "$" : "");
    };
    EXPECT_EQ(markers(), "");

    struct Case {
        const char* what;
        wxPoint at;
        wxDragResult result;
        std::string shown;
    };
    // The order is part of the test: each case starts with the marker of the one before, which has
    // to go. Over the arrow the drop is refused and no marker remains, and the last case shows
    // that the end marker gives way to a step again.
    const std::vector<Case> cases = {
        {"over the first", a->GetRect().GetPosition() + wxPoint(30, a->GetSize().y / 2), wxDragCopy, "a"},
        {"over the second", b->GetRect().GetPosition() + wxPoint(30, 3), wxDragCopy, "b"},
        {"over the arrow", wxPoint(arrow.x + arrow.width / 2, arrow.y + arrow.height / 2), wxDragCancel, ""},
        {"below the last", wxPoint(30, b->GetRect().GetBottom() + 10), wxDragCopy, "$"},
        {"back over the first", a->GetRect().GetPosition() + wxPoint(5, 5), wxDragCopy, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(target->OnDragOver(c.at.x, c.at.y, wxDragCopy), c.result);
        EXPECT_EQ(markers(), c.shown);
    }
    // Brings up the end marker first, so that OnLeave has something to hide.
    target->OnDragOver(30, b->GetRect().GetBottom() + 10, wxDragCopy);
    target->OnLeave();
    EXPECT_EQ(markers(), "");
    EXPECT_EQ(EventsAfterFlush(), 0);
}

TEST_F(ChainTest, EmptyChainTakesADropAnywhere)
{
    // With no steps, a point near the top shows the end marker, where a filled chain would mark
    // the step under it.
    auto* target = static_cast<TransformDropTarget*>(m_chain->GetDropTarget());
    EXPECT_EQ(target->OnDragOver(40, 40, wxDragCopy), wxDragCopy);
    EXPECT_TRUE(m_chain->GetEndMarker()->IsShown());
    // Without a catalogue nothing can be dropped; the markers go all the same.
    EXPECT_FALSE(target->OnDropText(40, 40, "xor"));
    EXPECT_FALSE(m_chain->GetEndMarker()->IsShown());
    EXPECT_TRUE(m_chain->GetControls().empty());
}

// ---- states -----------------------------------------------------------------------

TEST_F(ChainTest, StateColoursTheTitle)
{
    Append({"a"});
    TransformControl* step = m_chain->GetControls()[0];
    auto* title = guitest::FindChild<RoundedTitlePanel>(step);
    ASSERT_NE(title, nullptr);
    const Theme& theme = GetTestApp().GetTheme();
    struct Case {
        TransformControl::State state;
        wxColour foreground;
        wxColour background;
    };
    // Done then Failed then Waiting again: each state sets both colours.
    const std::vector<Case> cases = {
        {TransformControl::State::Waiting, theme.GetInfoForeground(), theme.GetInfoBackground()},
        {TransformControl::State::Done, theme.GetSuccessForeground(), theme.GetSuccessBackground()},
        {TransformControl::State::Failed, theme.GetErrorForeground(), theme.GetErrorBackground()},
        {TransformControl::State::Waiting, theme.GetInfoForeground(), theme.GetInfoBackground()},
    };
    // If the two colours were equal, the change from Failed back to Waiting could go unnoticed, so
    // the test stops here instead of passing for nothing.
    ASSERT_NE(theme.GetInfoForeground(), theme.GetErrorForeground());
    for (const Case& c : cases) {
        step->SetState(c.state);
        EXPECT_EQ(step->GetState(), c.state);
        EXPECT_EQ(title->GetForegroundColour(), c.foreground);
        // The title bar is inverted: its surface takes the state's foreground colour and its text
        // the background colour. Both have to change together for the title to stay readable.
        EXPECT_EQ(title->GetTitleBar()->GetBackgroundColour(), c.foreground);
        EXPECT_EQ(title->GetTitleText()->GetForegroundColour(), c.background);
    }
}

// ---- the catalogue ------------------------------------------------------------------

// The editor with the program's own catalogue of transforms.
class CatalogueChainTest : public ChainTest
{
protected:
    std::shared_ptr<zefra::Transformer> CatalogueTransformer() override
    {
        return GetTestApp().GetAnalysisEnvironment()->GetTransformer();
    }
    void SetUp() override
    {
        // The script environment is set before the base SetUp, because that already asks for the
        // transformer while it builds the chain.
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
        ChainTest::SetUp();
        ASSERT_NE(m_chain->GetTransformer(), nullptr);
        m_chain->GetTransformer()->GetAvailableTransforms(false);
    }
    // Takes the names from the steps themselves, so a switched-off step is listed by its real
    // name, unlike in the chain that GetChain gives.
    std::vector<std::string> StepNames() const
    {
        std::vector<std::string> names;
        for (const TransformControl* step : m_chain->GetControls())
            names.push_back(step->GetInfo().name);
        return names;
    }
};

// A template's chain comes back as it was saved, switched-off steps
// included, and replaces what the editor held.
TEST_F(CatalogueChainTest, SetChainRoundTrips)
{
    // This step is not part of the chain loaded below. If SetChain added to the column instead of
    // replacing it, "old" would show up in the names.
    Append({"old"});
    zefra::TransformChain chain;
    chain.Add("xor", {Bytes{0x20, 0x21}});
    chain.Add("base64 decode", {});
    chain.Add("xor", {Bytes{0x07}}, true);
    m_chain->SetChain(chain);
    EXPECT_FALSE(m_chain->IsFrozen());
    EXPECT_EQ(StepNames(), (std::vector<std::string>{"xor", "base64 decode", "xor"}));
    EXPECT_EQ(m_chain->GetArrows().size(), 2u);
    EXPECT_TRUE(m_chain->GetControls()[0]->IsEnabledStep());
    EXPECT_FALSE(m_chain->GetControls()[2]->IsEnabledStep());
    EXPECT_FALSE(m_chain->GetControls()[2]->GetEnableToggle()->GetValue());
    // The bytes 20 and 21 are a space and an exclamation mark, both printable, so the field shows
    // them as quoted text.
    EXPECT_EQ(static_cast<InlineDataCtrl*>(m_chain->GetControls()[0]->GetEditor(0))->GetTextCtrl()->GetValue(),
              "\" !\"");
    // Compares names, values and switched-off marks in one go. The preview's chain below could not
    // be compared this way, since its third link has lost its name.
    EXPECT_EQ(m_chain->GetTemplateChain(), chain);
    EXPECT_EQ(Names(m_chain->GetChain()), (std::vector<std::string>{"xor", "base64 decode", ""}));
    // Loading inserts several steps, and the number of events for that is left open. What counts
    // is that at least one tells the listener to look again.
    EXPECT_GE(EventsAfterFlush(), 1);

    // A chain of nothing empties the editor.
    m_chain->SetChain({});
    EXPECT_TRUE(m_chain->GetControls().empty());
    EXPECT_EQ(Shape(), "$");
}

// An unknown name, or the empty name of a switched-off step of an older
// chain, stops the loading there: the steps before it stay.
TEST_F(CatalogueChainTest, SetChainStopsAtAnUnknownName)
{
    // The second round starts with the "base64 decode" that the first left behind. One step at its
    // end proves that the old column was cleared before loading, and the missing "xor" that
    // nothing after the bad name was read.
    for (const char* bad : {"no such transform", ""}) {
        SCOPED_TRACE(bad);
        zefra::TransformChain chain;
        chain.Add("base64 decode", {});
        chain.Add(bad, {});
        chain.Add("xor", {});
        EXPECT_THROW(m_chain->SetChain(chain), std::invalid_argument);
        EXPECT_FALSE(m_chain->IsFrozen());
        EXPECT_EQ(StepNames(), std::vector<std::string>{"base64 decode"});
        EXPECT_EQ(Shape(), "base64 decode0.. $");
    }
}

// Dropped names land before the step under the point, or at the end; text
// that names no transform changes nothing.
TEST_F(CatalogueChainTest, DroppedNamesAreInserted)
{
    auto* target = static_cast<TransformDropTarget*>(m_chain->GetDropTarget());
    EXPECT_TRUE(target->OnDropText(30, 30, "xor"));
    EXPECT_EQ(EventsAfterFlush(), 1);
    // Besides clearing the counter, this lays out the new step. Its rectangle is read next to find
    // the drop point and would not be right before that.
    Settled();
    TransformControl* first = m_chain->GetControls()[0];
    const wxPoint over = first->GetRect().GetPosition() + wxPoint(30, first->GetSize().y / 2);
    EXPECT_TRUE(target->OnDropText(over.x, over.y, "base64 decode"));
    EXPECT_EQ(StepNames(), (std::vector<std::string>{"base64 decode", "xor"}));
    Settled();
    TransformControl* last = m_chain->GetControls()[1];
    // Calls the chain directly instead of going through the drop target. The point is below the
    // last step, so the name is appended as step 2.
    EXPECT_TRUE(m_chain->DropTransform(30, last->GetRect().GetBottom() + 10, "base64 decode"));
    EXPECT_EQ(StepNames(), (std::vector<std::string>{"base64 decode", "xor", "base64 decode"}));
    EXPECT_EQ(EventsAfterFlush(), 1);

    Settled();
    // Names are compared exactly, so a trailing line break is enough to be refused. The last text
    // is no valid UTF-8, from which FromUTF8 makes an empty string.
    for (const char* text : {"no such transform", "", "xor\n", "\xff\xfe"}) {
        // A hover comes first so that the step's marker is on. The failed drop then has to switch
        // it off, as a successful one would.
        target->OnDragOver(over.x, over.y, wxDragCopy);
        EXPECT_FALSE(target->OnDropText(over.x, over.y, wxString::FromUTF8(text))) << text;
        EXPECT_FALSE(m_chain->GetControls()[0]->IsDropMarkerShown());
    }
    EXPECT_EQ(StepNames(), (std::vector<std::string>{"base64 decode", "xor", "base64 decode"}));
    EXPECT_EQ(EventsAfterFlush(), 0);
}

} // namespace

} // namespace transformchain_test
