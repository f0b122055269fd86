// What a dialog shows and what a user does to it, asked the same way of both backends: the
// headless one (in-memory controls) and real Win32 windows. The expectations and scenarios
// below are written once over these two interfaces, so that both backends are held to the
// same behaviour.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "panel/ui/dialog.h"
#include "panel/ui/headless/headless.h"
#include "sim/sim.h"

namespace screens {

class DialogView {
  public:
    virtual ~DialogView() = default;
    virtual std::wstring Title() const = 0;
    virtual bool Exists(int id) const = 0;
    virtual std::wstring Text(int id) const = 0;
    virtual bool IsEnabled(int id) const = 0;
    virtual bool IsVisible(int id) const = 0;  // the control's own visibility flag
    virtual bool IsChecked(int id) const = 0;
    virtual ui::PixelRect ScreenRect(int id) const = 0;
    virtual std::vector<std::wstring> Items(int id) const = 0;
    virtual int Selection(int id) const = 0;  // -1: none
    virtual int SliderPos(int id) const = 0;
    virtual int SliderMax(int id) const = 0;
    // Screen x of the slider's tick mark at `pos`, as the slider itself reports it; -1 when
    // the slider has no mark there.
    virtual int TickScreenX(int id, int pos) const = 0;
};

class DialogUser {
  public:
    virtual ~DialogUser() = default;
    virtual void DragSlider(int id, int pos) = 0;
    // Drops the list down, selects item `index` and closes it up again.
    virtual void Choose(int id, int index) = 0;
    // One tick of the dialog's timer `timerId`, now.
    virtual void Tick(ui::TimerId timerId) = 0;
};

// Called at the moments worth a picture; the headless backend has nothing to take.
using Snapshot = std::function<void(const std::string& name)>;

// ---- the headless backend ----

class HeadlessView : public DialogView {
  public:
    explicit HeadlessView(const ui::headless::DialogDriver& d) : d_(d) {}
    std::wstring Title() const override { return d_.Title(); }
    bool Exists(int id) const override { return d_.Exists(id); }
    std::wstring Text(int id) const override { return d_.Text(id); }
    bool IsEnabled(int id) const override { return d_.IsEnabled(id); }
    bool IsVisible(int id) const override { return d_.IsVisible(id); }
    bool IsChecked(int id) const override { return d_.IsChecked(id); }
    ui::PixelRect ScreenRect(int id) const override { return d_.ScreenRect(id); }
    std::vector<std::wstring> Items(int id) const override { return d_.Items(id); }
    int Selection(int id) const override { return d_.Selection(id); }
    int SliderPos(int id) const override { return d_.SliderPos(id); }
    int SliderMax(int id) const override;
    int TickScreenX(int id, int pos) const override;

  private:
    const ui::headless::DialogDriver& d_;
};

class HeadlessUser : public DialogUser {
  public:
    explicit HeadlessUser(ui::headless::DialogDriver& d) : d_(d) {}
    void DragSlider(int id, int pos) override;
    void Choose(int id, int index) override;
    void Tick(ui::TimerId timerId) override;

  private:
    ui::headless::DialogDriver& d_;
};

// ---- what the panel's dialogs must show ----

struct SettingsShown {
    int level = 5;
    int rate = 48000;                   // the rate the read-out and the rate list show
    std::vector<int> offeredRates;      // the rate list, in its order
    std::vector<std::wstring> devices;  // the device list
    int selectedDevice = 0;
    bool applyEnabled = false;
    bool readmeEnabled = false;
    bool matchChecked = true;
};

// Texts of the settings dialog in the current language, title, version and notice lines.
void ExpectSettingsTexts(const DialogView& view);
// Tick labels centred on the slider's tick marks, "11" hidden, the marker under "6".
void ExpectSliderLabelsCentred(const DialogView& view);
// Slider, buffer-size read-out and the two performance rows.
void ExpectBufferReadout(const DialogView& view, int level, int rate);
// Device and rate lists: items, selections, enabled.
void ExpectLists(const DialogView& view, const SettingsShown& shown);
// All of the above plus the buttons' states.
void ExpectSettingsDialog(const DialogView& view, const SettingsShown& shown);
void ExpectNoDeviceDialog(const DialogView& view);

// The index of `rate` in the rate list's items, -1 when it is not listed.
int RateItemIndex(const DialogView& view, int rate);

// ---- scenarios, run by both backends against a simulated device with instance 1 at
// 48000 Hz offering every rate, the stored settings at their defaults ----

// Opened at level 5, moved to level 9, then the rate changed to 96000 Hz.
void SettingsScenario(DialogView& view, DialogUser& user, const Snapshot& snapshot);
// Opened in the current language (its texts and layout), pictured as `name`.
void LanguageScenario(DialogView& view, const Snapshot& snapshot, const std::string& name);
void NoDeviceScenario(DialogView& view, const Snapshot& snapshot);

// The simulated device of the scenarios, on the manual clock (the panel never streams).
sim::Config ScenarioDevice();
// The rate chosen reached the device; the level, never applied, did not.
void ExpectDeviceAfterSettingsScenario(const sim::Component& device);

// The panel's seven rates, every one offered by the simulated device's default instance.
std::vector<int> PanelRates();

}  // namespace screens
