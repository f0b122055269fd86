// The Win32 backend with real windows: the layouts become real controls of comctl32, and
// commands, scrolls, timers, colours, message boxes and the wheel filter take the same paths
// as in the headless backend. Needs a display (Xvfb under wine64).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "panel/resources/panel_resources.h"
#include "panel/ui/desktop.h"
#include "panel/ui/dialog.h"
#include "platform/winapi.h"

namespace {

// OnTick ignores every other timer id, so only this timer advances the steps.
constexpr ui::TimerId kStepTimer = 99;

// Runs one step per tick of its own timer, so that posted input is processed by the modal
// loop between two steps. The last step ends the dialog one way or another.
class Driven : public ui::Dialog {
  public:
    using Step = std::function<void(Driven&, HWND)>;
    explicit Driven(int layout) : ui::Dialog(layout) {}

    // Filled before DoModal. Each step runs on one tick, and a step must end the dialog, usually
    // by posting a click on OK.
    std::vector<Step> steps;
    std::vector<std::string> log;
    bool dropWheel = true;
    bool cancelEnds = false;
    ui::Slider slider;
    // OnTick finds the window by this text, so no other open dialog may carry the same title.
    std::wstring title = L"win32 backend test";

  protected:
    void DeclareHandlers(ui::HandlerTable& t) override {
        t.OnTimer(this, &Driven::OnTick);
        t.OnHScroll([this](int id, ui::ScrollCode code) {
            log.push_back("scroll " + std::to_string(id) + " " +
                          std::to_string(static_cast<int>(code)));
        });
        t.OnCommand(1035, ui::Notify::Clicked, [this] { log.push_back("readme"); });
        t.OnCommand(1136, ui::Notify::SelChange, [this] { log.push_back("device selchange"); });
        t.OnControlColor([this](int id) -> std::optional<ui::Color> {
            if (id != 1046)
                return std::nullopt;
            // The entry proves that the system asked for this label's colour.
            log.push_back("colour 1046");
            return ui::kRed;
        });
    }
    void DoDataExchange(ui::DataExchange& dx) override {
        // The no-device layout is run through this class too, so the slider is bound only where
        // the layout has one.
        if (HasControl(1012))
            dx.Bind(1012, slider);
    }
    bool PreTranslateMessage(const ui::Message& m) override {
        return dropWheel && IsMouseWheelForDialog(m);
    }
    bool OnInitDialog() override {
        ui::Dialog::OnInitDialog();
        // Set before the timer starts, because the first tick already searches for the window by
        // its title.
        SetTitle(title);
        SetTimer(kStepTimer, 30);
        return true;
    }
    void OnCancel() override {
        log.push_back("cancel");
        if (cancelEnds)
            ui::Dialog::OnCancel();
    }

  private:
    void OnTick(ui::TimerId id) {
        if (id != kStepTimer)
            return;
        if (next_ >= steps.size()) {
            // A value that none of the tests expects, so a forgotten ending shows up as a failed
            // comparison instead of a test that hangs.
            EndDialog(-2);  // a test that forgot to end its dialog
            return;
        }
        // "#32770" is the window class Windows gives to dialogs.
        HWND hwnd = FindWindowW(L"#32770", title.c_str());
        // A failed ASSERT leaves only this function. The step has not been used up, so the next
        // tick tries it again.
        ASSERT_NE(hwnd, nullptr);
        // The index moves on before the step runs. A step that opens a message box stays inside
        // its call while ticks continue, and they must find the next step and not start the same
        // one again.
        steps[next_++](*this, hwnd);
    }
    size_t next_ = 0;
};

class Win32Backend : public ::testing::Test {
  protected:
    Win32Backend() {
        ui::SetResourceModule(&res::PanelResources());
        // Comes before any dialog is created, since a dialog can only build controls whose window
        // classes are registered.
        ui::InitCommonControls();
    }
    ~Win32Backend() override { ui::SetResourceModule(nullptr); }
    ui::ScopedLanguage english_{ui::Language::English};
};

// Gives an empty string when the control does not exist, because the buffer starts zeroed and the
// call then writes no name.
std::wstring ClassOf(HWND hwnd, int id) {
    wchar_t name[64] = {};
    GetClassNameW(GetDlgItem(hwnd, id), name, 64);
    return name;
}

// Leaves out entries such as "colour 1046", which arrive whenever the window happens to be painted
// and would make an exact comparison unstable.
std::vector<std::string> Scrolls(const std::vector<std::string>& log) {
    std::vector<std::string> scrolls;
    for (const std::string& entry : log) {
        if (entry.rfind("scroll", 0) == 0)
            scrolls.push_back(entry);
    }
    return scrolls;
}

void Click(HWND hwnd, int id) {
    // Posted and not sent, so the click is handled by the modal loop after the step has returned,
    // and the dialog does not end underneath a running step.
    PostMessageW(GetDlgItem(hwnd, id), BM_CLICK, 0, 0);
}

TEST_F(Win32Backend, NoDeviceLayoutOpensAndClosesWithItsOkButton) {
    Driven dlg(res::IDD_NODEVICE);
    dlg.steps.push_back([](Driven& d, HWND hwnd) {
        EXPECT_EQ(d.Item(1041).Text(),
                  L"To make settings, connect the device and then execute once again.");
        EXPECT_EQ(ClassOf(hwnd, 1041), L"Static");
        EXPECT_EQ(ClassOf(hwnd, 1035), L"Button");
        // Without this style the title bar has no close button.
        EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_SYSMENU, 0);
        EXPECT_NE(GetWindowLongPtrW(GetDlgItem(hwnd, 1), GWL_STYLE) & BS_DEFPUSHBUTTON, 0);
        const ui::Icon icon = ui::LoadAppIcon(res::IDI_APP);
        EXPECT_TRUE(icon.valid);
        d.SetIcon(icon, ui::IconSize::Big);
        d.SetIcon(icon, ui::IconSize::Small);
        EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
        // Posted messages keep their order, so the readme handler runs before OK ends the dialog.
        Click(hwnd, 1035);
        Click(hwnd, ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    // OK leaves no entry because Driven does not override its handler.
    EXPECT_EQ(dlg.log, (std::vector<std::string>{"readme"}));
}

TEST_F(Win32Backend, SettingsLayoutBuildsRealCommonControlsInDialogUnits) {
    Driven dlg(res::IDD_DRVPROP);
    dlg.steps.push_back([](Driven& d, HWND hwnd) {
        EXPECT_EQ(ClassOf(hwnd, 1012), L"msctls_trackbar32");
        EXPECT_EQ(ClassOf(hwnd, 1136), L"ComboBox");
        // The list holds four entries but none is selected, so its text is empty.
        EXPECT_EQ(d.Item(1136).Text(), L"");
        EXPECT_EQ(SendMessageW(GetDlgItem(hwnd, 1136), CB_GETCOUNT, 0, 0), 4);
        // The low four bits hold the button type as a number and not as separate flags, so they
        // are masked and compared as a whole.
        EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(hwnd, 1147), GWL_STYLE) & 0xF, BS_AUTOCHECKBOX);
        EXPECT_FALSE(d.Item(1129).IsVisible());
        EXPECT_FALSE(d.Item(1129).IsEnabled());
        EXPECT_TRUE(d.Item(1050).IsVisible());
        // Every control where its dialog units put it.
        for (int id : {1012, 1046, 1050, 1060, 1043, 1}) {
            const ui::ControlTemplate* t = res::SettingsLayout().Find(id);
            // MapDialogRect converts corners, so position and size are first turned into right and
            // bottom. Horizontal units are quarters of the dialog font's base width and vertical
            // ones eighths of its height: with a base width of 6, 50 units become 75 pixels.
            RECT units{t->rect.x, t->rect.y, t->rect.x + t->rect.cx, t->rect.y + t->rect.cy};
            MapDialogRect(hwnd, &units);
            RECT actual{};
            GetWindowRect(GetDlgItem(hwnd, id), &actual);
            // Window rectangles come in screen coordinates. This turns both corners into client
            // coordinates of the dialog, the system in which the expected rectangle is given.
            MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&actual), 2);
            // One pixel of slack allows for rounding.
            EXPECT_NEAR(actual.left, units.left, 1) << id;
            EXPECT_NEAR(actual.top, units.top, 1) << id;
            if (id != 1136) {
                EXPECT_NEAR(actual.right, units.right, 1) << id;
                EXPECT_NEAR(actual.bottom, units.bottom, 1) << id;
            }
        }
        // A label moved by its screen position lands there, size unchanged.
        ui::Control label = d.Item(1055);
        const ui::PixelRect before = label.ScreenRect();
        // MoveTo takes client coordinates while ScreenRect gives screen ones, hence the
        // conversion. The shift of 5 pixels makes a move that did nothing fail.
        const ui::Point client = d.ScreenToClient({before.left + 5, before.top});
        label.MoveTo(client.x, client.y);
        const ui::PixelRect after = label.ScreenRect();
        EXPECT_EQ(after.left, before.left + 5);
        EXPECT_EQ(after.top, before.top);
        EXPECT_EQ(after.Width(), before.Width());
        Click(hwnd, ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
}

TEST_F(Win32Backend, SliderTicksAreEvenlySpacedIncludingTheFirstAndLast) {
    Driven dlg(res::IDD_DRVPROP);
    dlg.steps.push_back([](Driven& d, HWND hwnd) {
        d.slider.SetRange(0, 9);
        d.slider.SetPos(5);
        EXPECT_EQ(d.slider.RangeMax(), 9);
        d.slider.ClearTicks();
        // After clearing, an inner tick has no place, which is reported as -1.
        EXPECT_EQ(d.slider.TickPixel(4), -1);
        for (int i = 0; i <= 9; ++i)
            d.slider.SetTick(i);
        std::vector<int> px;
        for (int i = 0; i <= 9; ++i)
            px.push_back(d.slider.TickPixel(i));
        RECT client{};
        GetClientRect(GetDlgItem(hwnd, 1012), &client);
        EXPECT_GT(px.front(), 0);
        EXPECT_LT(px.back(), client.right);
        // Ten ticks have nine gaps. With the first at 13 and the last at 202 the step is 21, so
        // tick 5 belongs at 118.
        const double step = (px.back() - px.front()) / 9.0;
        for (int i = 0; i <= 9; ++i)
            EXPECT_NEAR(px[i], px.front() + i * step, 1.0) << i;
        // The thumb sits on the tick of its position.
        RECT thumb{};
        SendMessageW(GetDlgItem(hwnd, 1012), TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
        // Compares the middle of the thumb with tick 5, the position set above.
        EXPECT_NEAR((thumb.left + thumb.right) / 2, px[5], 2);
        std::printf("slider width %ld, ticks", client.right);
        for (int p : px)
            std::printf(" %d", p);
        std::printf("\n");
        Click(hwnd, ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
}

TEST_F(Win32Backend, CancelCommandStaysOpenUnlessTheDialogEndsIt) {
    Driven dlg(res::IDD_DRVPROP);
    dlg.steps.push_back([](Driven&, HWND hwnd) { Click(hwnd, ui::kIdCancel); });
    dlg.steps.push_back([](Driven&, HWND hwnd) {
        PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);  // through the dialog's keyboard handling
        PostMessageW(GetDlgItem(hwnd, 1012), WM_KEYDOWN, VK_ESCAPE, 0);
    });
    dlg.steps.push_back([](Driven& d, HWND hwnd) {
        EXPECT_TRUE(d.IsOpen());
        // Set before the click is posted, so this cancel is the one that ends the dialog.
        d.cancelEnds = true;
        Click(hwnd, ui::kIdCancel);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdCancel);
    // The two clicks count for two, and at least one of the Escape keys must have arrived as a
    // cancel as well.
    EXPECT_GE(std::count(dlg.log.begin(), dlg.log.end(), "cancel"), 3);
}

TEST_F(Win32Backend, WheelIsDroppedButKeysStillMoveTheSlider) {
    Driven dlg(res::IDD_DRVPROP);
    dlg.steps.push_back([](Driven& d, HWND hwnd) {
        d.slider.SetRange(0, 9);
        d.slider.SetPos(5);
        d.SetFocus(1012);
        HWND slider = GetDlgItem(hwnd, 1012);
        // The high word carries the signed wheel distance, where 120 is one notch. The cast keeps
        // the bit pattern of the negative value.
        PostMessageW(slider, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
        PostMessageW(GetDlgItem(hwnd, 1136), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)),
                     0);
        PostMessageW(hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(120)), 0);
    });
    // Windows delivers timer messages only when no posted ones are waiting, so the wheel messages
    // of the previous step have been dealt with by now.
    dlg.steps.push_back([](Driven& d, HWND hwnd) {
        EXPECT_EQ(d.slider.Pos(), 5);
        // CB_ERR means that still nothing is selected; a wheel message that got through could have
        // picked an entry.
        EXPECT_EQ(SendMessageW(GetDlgItem(hwnd, 1136), CB_GETCURSEL, 0, 0), CB_ERR);
        EXPECT_EQ(Scrolls(d.log), std::vector<std::string>{});
        // Shows that the filter stops the wheel alone: the right arrow must move the slider from 5
        // to 6.
        PostMessageW(GetDlgItem(hwnd, 1012), WM_KEYDOWN, VK_RIGHT, 0);
        PostMessageW(GetDlgItem(hwnd, 1012), WM_KEYUP, VK_RIGHT, 0);
    });
    dlg.steps.push_back([](Driven& d, HWND hwnd) {
        EXPECT_EQ(d.slider.Pos(), 6);
        Click(hwnd, ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    const std::vector<std::string> scrolls = Scrolls(dlg.log);
    ASSERT_FALSE(scrolls.empty());
    // Only the first entry is compared, since releasing the key can add a scroll notification of
    // its own.
    EXPECT_EQ(scrolls.front(), "scroll 1012 1");  // line down
}

TEST_F(Win32Backend, ColouringHandlerPaintsTheLabel) {
    Driven dlg(res::IDD_DRVPROP);
    dlg.steps.push_back([](Driven&, HWND hwnd) {
        HWND label = GetDlgItem(hwnd, 1046);
        // Marks the label as needing paint, and UpdateWindow then paints it at once, so the colour
        // is asked for within this step.
        InvalidateRect(label, nullptr, TRUE);
        UpdateWindow(label);
    });
    dlg.steps.push_back([](Driven&, HWND hwnd) { Click(hwnd, ui::kIdOk); });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    EXPECT_NE(std::find(dlg.log.begin(), dlg.log.end(), "colour 1046"), dlg.log.end());
}

TEST_F(Win32Backend, MessageBoxIsCaptionedWithOneBlankAndAnswersTheQuestion) {
    Driven dlg(res::IDD_NODEVICE);
    // Starts with a value other than the expected Yes, so the final check passes only if the box's
    // answer came back.
    ui::Answer answer = ui::Answer::Ok;
    std::wstring caption;
    dlg.steps.push_back([&](Driven& d, HWND) {
        // Our step timer keeps ticking inside the box's own loop: the next step answers it.
        answer = d.ShowMessage(L"Apply configuration changes?", ui::Buttons::YesNo);
    });
    dlg.steps.push_back([&](Driven& d, HWND) {
        // The box has the same window class as the dialog, so the one-blank caption tells them
        // apart. Finding it already proves the caption, and the copy is compared again after the
        // dialog has closed.
        HWND box = FindWindowW(L"#32770", L" ");
        ASSERT_NE(box, nullptr);
        wchar_t text[8] = {};
        GetWindowTextW(box, text, 8);
        caption = text;
        // Acts like a click on Yes. As it is posted, this step returns before the box closes and
        // the waiting ShowMessage call in the first step continues.
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
        (void)d;
    });
    dlg.steps.push_back([](Driven&, HWND hwnd) { Click(hwnd, ui::kIdOk); });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    EXPECT_EQ(caption, L" ");
    EXPECT_EQ(answer, ui::Answer::Yes);
}

TEST_F(Win32Backend, OpenDialogIsFoundAmongTheTopLevelWindows) {
    Driven dlg(res::IDD_NODEVICE);
    // Must be set before DoModal, because the init copies it to the window.
    dlg.title = L"KAVELO-6 Driver Settings";
    bool found = false;
    dlg.steps.push_back([&](Driven&, HWND hwnd) {
        ui::EnumerateTopLevelWindows(515, [&](const ui::TopLevelWindow& w) {
            // Compares only the beginning of the title, so a longer one matches too. Returning
            // true goes on to the next window, false ends the search.
            if (w.title.compare(0, dlg.title.size(), dlg.title) != 0)
                return true;
            // The title alone could belong to another window, so the handle is compared with that
            // of the dialog under test.
            found = reinterpret_cast<HWND>(w.window.value) == hwnd;
            ui::BringToFront(w.window);
            return false;
        });
        Click(hwnd, ui::kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
    EXPECT_TRUE(found);
}

}  // namespace
