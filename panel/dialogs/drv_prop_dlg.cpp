/*
 * Runs the settings dialog. OnInitDialog reads the settings from the device, fills the controls
 * and starts a timer that keeps the lists, the indicators and the buffer read-out current. Edits
 * collect in workSettings_, while appliedSettings_ holds what was last read or applied; OnApply
 * and OnOK send the working copy, and OnCancel returns to the applied one. LoadControls and
 * StoreControls carry values between record and controls. A new sample rate bypasses all this and
 * goes to the device at once. When no device answers, EndWithCancel closes the dialog and sets
 * ended_.
 */
#include "panel/dialogs/drv_prop_dlg.h"

#include <string>

#include "panel/dialogs/common.h"
#include "panel/dialogs/readme.h"
#include "panel/resources/ids.h"
#include "panel/ui/strings.h"
#include "platform/winapi.h"
#include "protocol/requests.h"
#include "protocol/tables.h"

namespace panel {

namespace {

constexpr int kSliderMax = protocol::kLevelCount - 1;
// Gives an application that holds the device a moment to take new settings.
constexpr DWORD kSettleAfterApplyMs = 100;

int LimitLevel(int position) {
    return protocol::ClampLevel(position);
}

std::wstring Bars(int count) {
    return std::wstring(static_cast<size_t>(count > 0 ? count : 0), L'O');
}

}  // namespace

CDrvPropDlg::CDrvPropDlg()
    : ui::Dialog(res::IDD_DRVPROP),
      workSettings_(PanelDefaultSettings()),
      appliedSettings_(PanelDefaultSettings()) {
    clockState_.selector = 0;
}

CDrvPropDlg::~CDrvPropDlg() = default;

void CDrvPropDlg::DeclareHandlers(ui::HandlerTable& t) {
    t.OnCommand(res::IDC_APPLY, ui::Notify::Clicked, this, &CDrvPropDlg::OnApply);
    t.OnHScroll(this, &CDrvPropDlg::OnHScroll);
    t.OnTimer(this, &CDrvPropDlg::OnTimer);
    t.OnCommand(res::IDC_MATCH_RATE, ui::Notify::Clicked, this, &CDrvPropDlg::OnMatchRate);
    t.OnCommand(res::IDC_README, ui::Notify::Clicked, this, &CDrvPropDlg::OnReadme);
    t.OnCommand(res::IDC_RATE_LIST, ui::Notify::DropDown, this, &CDrvPropDlg::OnRateDropDown);
    t.OnCommand(res::IDC_RATE_LIST, ui::Notify::CloseUp, this, &CDrvPropDlg::OnRateCloseUp);
    t.OnCommand(res::IDC_RATE_LIST, ui::Notify::SelChange, this, &CDrvPropDlg::OnRateSelChange);
    t.OnCommand(res::IDC_DEVICE_LIST, ui::Notify::SelChange, this, &CDrvPropDlg::OnDeviceSelChange);
    t.OnCommand(res::IDC_DEFAULT, ui::Notify::Clicked, this, &CDrvPropDlg::OnDefault);
    t.OnControlColor(this, &CDrvPropDlg::OnControlColor);
}

void CDrvPropDlg::DoDataExchange(ui::DataExchange& dx) {
    dx.Bind(res::IDC_APPLY, applyButton_);
    dx.Bind(res::IDC_BUFFER_SLIDER, slider_);
    dx.Bind(res::IDC_DEVICE_LIST, deviceList_);
    dx.Bind(res::IDC_RATE_LIST, rateList_);
    dx.Bind(res::IDC_README, readmeButton_);
    dx.Check(res::IDC_MATCH_RATE, matchAsioRate_);
}

bool CDrvPropDlg::PreTranslateMessage(const ui::Message& message) {
    // The wheel would move the slider or change a list's selection under a passing pointer.
    return IsMouseWheelForDialog(message);
}

bool CDrvPropDlg::OnInitDialog() {
    ended_ = false;
    ui::Dialog::OnInitDialog();

    if (!ReadSettings(devicePathTable_, workSettings_)) {
        ShowStringMessage(*this, res::IDS_CONNECT_DEVICE, ui::Buttons::Ok);
        EndWithCancel();
        return true;
    }
    appliedSettings_ = workSettings_;

    rateList_.Attach(&devicePathTable_);
    deviceList_.Attach(&devicePathTable_, res::kModelName);
    selectedInstance_ = -1;

    SetTitle(PanelTitle());
    FillTexts();
    LoadControls();
    applyButton_.Enable(false);
    readmeButton_.Enable(ReadmeExists());

    RefreshDeviceState();
    RefreshBufferDisplay();
    LayoutSliderLabels();
    // Started last, so that the first tick finds the lists attached and the slider range set.
    StartRefreshTimer();
    return true;
}

void CDrvPropDlg::FillTexts() {
    DriverValue value;
    std::wstring version;
    // The version line needs both the registry value and the string resource; if either is
    // missing, the label is cleared.
    if (ReadDriverValue(kVersionValue, value)) {
        if (std::optional<std::wstring> line = ui::LoadText(res::IDS_VERSION_LINE)) {
            version = ui::ReplaceAll(*line, res::kModelPlaceholder, res::kModelName);
            version = ui::ReplaceAll(version, res::kVersionPlaceholder, value);
        }
    }
    Item(res::IDC_VERSION).SetText(version);

    if (ReadDriverValue(kCopyrightValue, value))
        Item(res::IDC_NOTICE).SetText(value);
    else if (std::optional<std::wstring> notice = ui::LoadText(res::IDS_NOTICE))
        Item(res::IDC_NOTICE).SetText(*notice);

    SetControlTexts(res::kSettingsControlTexts);
}

void CDrvPropDlg::LoadControls() {
    ClampOffsets(workSettings_);
    // The range goes first because a trackbar limits a position to the range it has at that
    // moment.
    slider_.SetRange(0, kSliderMax, true);
    slider_.SetPos(LimitLevel(workSettings_.bufferLevel), true);
    matchAsioRate_ = workSettings_.rateMatchOff == 0 ? 1 : 0;
    UpdateData(false);
}

void CDrvPropDlg::StoreControls() {
    UpdateData(true);
    const int level = LimitLevel(slider_.Pos());
    // The level is stored before ClampOffsets, which takes its bound from it. Having been limited,
    // it is also a valid index into levelOutputMode below.
    workSettings_.bufferLevel = level;
    ClampOffsets(workSettings_);
    // The record holds the opposite of the check box: ticked gives 0, cleared gives 1, and
    // LoadControls turns it back.
    workSettings_.rateMatchOff = matchAsioRate_ != 0 ? 0 : 1;
    workSettings_.outputMode = protocol::levelOutputMode[level];
}

void CDrvPropDlg::StopRefreshTimer() {
    if (refreshTimer_ != 0)
        KillTimer(refreshTimer_);
    refreshTimer_ = 0;
}

void CDrvPropDlg::StartRefreshTimer() {
    refreshTimer_ = SetTimer(kRefreshTimerId, kRefreshPeriodMs);
}

void CDrvPropDlg::EndWithCancel() {
    StopRefreshTimer();
    ended_ = true;
    EndDialog(ui::kIdCancel);
}

// ---- refresh: device list, rate list, indicators ----

void CDrvPropDlg::RefreshDeviceState() {
    // The choice is revisited only when the set of present instances changes.
    if (deviceList_.Refill())
        selectedInstance_ = deviceList_.Choose(selectedInstance_);
    const bool haveInstance = selectedInstance_ != -1;
    EnableDeviceControls(haveInstance);
    if (!haveInstance)
        return;
    // The record serves as request and answer. If the request fails, the rate list and the
    // indicators keep what they showed before.
    if (!SendRequest(devicePathTable_, selectedInstance_, protocol::IOCTL_GET_CLOCK_STATE,
                     &clockState_, sizeof clockState_))
        return;
    // The items must be current before Select looks for the rate; a rate that is not offered
    // leaves the list without a selection.
    rateList_.Refill(selectedInstance_);
    rateList_.Select(static_cast<int32_t>(clockState_.selectedRate));
    UpdateIndicators();
}

void CDrvPropDlg::EnableDeviceControls(bool enable) {
    if (deviceList_.IsEnabled() != enable)
        deviceList_.Enable(enable);
    if (rateList_.IsEnabled() != enable)
        rateList_.Enable(enable);
    ui::Control clock = Item(res::IDC_CLOCK_STATE);
    if (clock.Exists() && clock.IsVisible()) {
        clock.Enable(enable);
        if (!enable)
            clock.SetText(L"---");
    }
    ui::Control current = Item(res::IDC_CURRENT_RATE);
    if (current.Exists()) {
        current.Enable(enable);
        if (!enable)
            current.SetText(L"---");
    }
    ui::Control notice = Item(res::IDC_RATE_NOTICE);
    if (notice.Exists() && !enable)
        notice.SetText(L"");
}

void CDrvPropDlg::UpdateIndicators() {
    const int running = static_cast<int>(clockState_.runningRate);
    const int selected = static_cast<int>(clockState_.selectedRate);

    SetTextIfChanged(Item(res::IDC_CURRENT_RATE), ui::Format(L"%6dHz", selected));

    ui::Control notice = Item(res::IDC_RATE_NOTICE);
    if (notice.Exists()) {
        std::wstring text;
        // With 48000 selected and 44100 running, the current-rate label shows 48000 and the notice
        // is formatted with 44100. When the two agree, the empty text clears an earlier notice.
        if (selected != running) {
            if (std::optional<std::wstring> format = ui::LoadText(res::IDS_RATE_CHANGED))
                text = ui::Format(format->c_str(), running);
        }
        SetTextIfChanged(notice, text);
        if (!notice.IsVisible())
            notice.Show(true);
    }

    ui::Control clock = Item(res::IDC_CLOCK_STATE);
    if (clock.Exists() && clock.IsVisible() && clock.IsEnabled()) {
        std::wstring text;
        // The lock flag matters only while the external clock is in use, and the running rate is
        // shown only once that clock is locked.
        if (clockState_.externalClock == 0) {
            text = ui::LoadText(res::IDS_CLOCK_INTERNAL).value_or(std::wstring());
        } else if (clockState_.externalLocked != 0) {
            if (std::optional<std::wstring> format = ui::LoadText(res::IDS_CLOCK_EXTERNAL))
                text = ui::Format(format->c_str(), running);
        } else {
            text = ui::LoadText(res::IDS_CLOCK_UNLOCKED).value_or(std::wstring());
        }
        SetTextIfChanged(clock, text);
    }
}

std::optional<ui::Color> CDrvPropDlg::OnControlColor(int controlId) {
    if (controlId != res::IDC_CURRENT_RATE)
        return std::nullopt;
    return clockState_.runningRate == clockState_.selectedRate ? ui::kBlack : ui::kRed;
}

// ---- buffer size read-out and slider ----

void CDrvPropDlg::RefreshBufferDisplay() {
    // The rate reported for the ASIO driver takes precedence and the device's own rate is the
    // fallback. If neither is found, only the size label changes and the two bar rows keep their
    // length.
    const RateAnswer asio = FindAsioRate(devicePathTable_);
    if (asio.found) {
        ShowBufferSize(asio.rate);
        return;
    }
    const RateAnswer device = FindDeviceRate(devicePathTable_);
    if (device.found) {
        ShowBufferSize(device.rate);
        return;
    }
    SetTextIfChanged(Item(res::IDC_ASIO_SIZE),
                     ui::LoadText(res::IDS_NO_RATE).value_or(std::wstring()));
}

void CDrvPropDlg::ShowBufferSize(int32_t rate) {
    // The level comes from the working copy, so the read-out follows the slider before anything is
    // applied.
    const int32_t samples =
        protocol::BufferSizeForLevel(workSettings_.bufferLevel, rate).preferredSize;
    if (std::optional<std::wstring> format = ui::LoadText(res::IDS_BUFFER_SIZE_FORMAT))
        SetTextIfChanged(
            Item(res::IDC_ASIO_SIZE),
            ui::Format(format->c_str(), static_cast<int>(samples), static_cast<int>(rate)));
    const int maximum = slider_.RangeMax();
    const int position = slider_.Pos();
    // The two rows run against each other, and each keeps at least one bar: with a maximum of 9
    // and the slider at 3, the first gets 7 and the second 4.
    SetTextIfChanged(Item(res::IDC_REALTIME_ROW), Bars(maximum - position + 1));
    SetTextIfChanged(Item(res::IDC_STABILITY_ROW), Bars(position + 1));
}

void CDrvPropDlg::LayoutSliderLabels() {
    slider_.ClearTicks(false);
    const int maximum = slider_.RangeMax();
    for (int p = 0; p <= maximum; ++p)
        slider_.SetTick(p);
    for (int id = res::IDC_TICK_FIRST; id <= res::IDC_TICK_LAST; ++id) {
        // The label ids must stay consecutive, because the distance from the first id is the tick
        // number. Labels beyond the last tick are hidden.
        const int tick = id - res::IDC_TICK_FIRST;
        ui::Control label = Item(id);
        if (!label.Exists())
            continue;
        if (tick > maximum)
            label.Show(false);
        else
            CentreOnTick(id, tick);
    }
    CentreOnTick(res::IDC_DEFAULT_MARK, protocol::kDefaultLevel);
}

void CDrvPropDlg::CentreOnTick(int controlId, int tick) {
    ui::Control label = Item(controlId);
    if (!label.Exists())
        return;
    // The tick is measured inside the slider but the label is placed in dialog coordinates, so the
    // two meet in screen coordinates. A tick at screen x 300 puts the left edge of a label 20
    // pixels wide at 290; its vertical position stays the same.
    const ui::Point tickOnScreen = slider_.ClientToScreen({slider_.TickPixel(tick), 0});
    const ui::PixelRect rect = label.ScreenRect();
    const ui::Point topLeft = ScreenToClient({tickOnScreen.x - rect.Width() / 2, rect.top});
    label.MoveTo(topLeft.x, topLeft.y);
}

void CDrvPropDlg::OnHScroll(int controlId, ui::ScrollCode) {
    if (controlId != res::IDC_BUFFER_SLIDER)
        return;
    workSettings_.bufferLevel = LimitLevel(slider_.Pos());
    RefreshBufferDisplay();
    applyButton_.Enable(true);
}

void CDrvPropDlg::OnTimer(ui::TimerId) {
    RefreshDeviceState();
    RefreshBufferDisplay();
}

// ---- lists ----

void CDrvPropDlg::OnRateDropDown() {
    // A refresh could rebuild or reselect the list while the user is choosing, so the timer rests
    // until OnRateCloseUp.
    StopRefreshTimer();
}

void CDrvPropDlg::OnRateCloseUp() {
    StartRefreshTimer();
}

void CDrvPropDlg::OnRateSelChange() {
    const int index = rateList_.CurSel();
    if (index < 0)
        return;
    const ui::ItemData rate = rateList_.GetItemData(index);
    if (selectedInstance_ < 0 || selectedInstance_ >= kInstanceCount)
        return;
    // The rate changes at once; it is no part of the settings and leaves Apply alone.
    protocol::RateRecord request{};
    request.selector = 0;
    request.sampleRate = static_cast<uint32_t>(rate);
    // The result is not checked: the next refresh reads the clock state and selects the rate the
    // device reports.
    SendRequest(devicePathTable_, selectedInstance_, protocol::IOCTL_SET_DEVICE_RATE, &request,
                sizeof request);
}

void CDrvPropDlg::OnDeviceSelChange() {
    const int index = deviceList_.CurSel();
    if (index < 0)
        return;
    selectedInstance_ = static_cast<int>(deviceList_.GetItemData(index));
    // If the chosen instance has gone in the meantime, this refresh notices the change and Choose
    // falls back to the lowest present one.
    RefreshDeviceState();
}

// ---- buttons ----

void CDrvPropDlg::ApplySettings() {
    StoreControls();
    const WriteOutcome written = WriteSettings(devicePathTable_, workSettings_);
    if (!written.accepted) {
        ShowStringMessage(*this, res::IDS_CONNECT_DEVICE, ui::Buttons::Ok);
        EndWithCancel();
        return;
    }
    if (written.outcome == WriteOutcome::kRestartApplications) {
        // After the pause, the message appears only if an instance still reports itself busy.
        Sleep(kSettleAfterApplyMs);
        if (!IsDeviceIdle(devicePathTable_))
            ShowStringMessage(*this, res::IDS_CONF_WAVE, ui::Buttons::Ok);
    } else if (written.outcome == WriteOutcome::kPowerCycle) {
        ShowStringMessage(*this, res::IDS_CONF_MIDI, ui::Buttons::Ok);
    }
}

void CDrvPropDlg::OnApply() {
    if (!ProbeDevices(devicePathTable_)) {
        ShowStringMessage(*this, res::IDS_CONNECT_DEVICE, ui::Buttons::Ok);
        EndWithCancel();
        return;
    }
    applyButton_.Enable(false);
    SetFocus(res::IDC_CLOSE);
    ApplySettings();
    // ApplySettings has stored the controls by now, so OnOK without further edits finds no
    // difference and does not ask.
    appliedSettings_ = workSettings_;
}

void CDrvPropDlg::OnOK() {
    // With the timer stopped, no refresh changes the controls while a message box is open.
    StopRefreshTimer();
    StoreControls();
    if (SameSettings(workSettings_, appliedSettings_)) {
        // Settings written earlier may still wait for another application to let go.
        if (!IsDeviceIdle(devicePathTable_))
            ShowStringMessage(*this, res::IDS_CONF_WAVE, ui::Buttons::Ok);
    } else if (ShowStringMessage(*this, res::IDS_APPLY_QUESTION, ui::Buttons::YesNo) ==
               ui::Answer::Yes) {
        ApplySettings();
    }
    // ApplySettings may already have closed the dialog through EndWithCancel; the flag prevents
    // ending it a second time.
    if (!ended_)
        ui::Dialog::OnOK();
}

void CDrvPropDlg::OnCancel() {
    // Cancel only takes back the edits. The dialog stays open, since neither the base class
    // handler nor EndDialog is called.
    workSettings_ = appliedSettings_;
    LoadControls();
    applyButton_.Enable(false);
}

void CDrvPropDlg::OnDefault() {
    // The offsets are limited, not reset, and StoreControls limits them again for the default
    // level. Nothing reaches the device until Apply or OK.
    ClampOffsets(workSettings_);
    slider_.SetRange(0, kSliderMax, true);
    slider_.SetPos(protocol::kDefaultLevel, true);
    matchAsioRate_ = 1;
    UpdateData(false);
    StoreControls();
    applyButton_.Enable(true);
}

void CDrvPropDlg::OnMatchRate() {
    // The new state of the box is not read here; StoreControls fetches it when the settings are
    // applied.
    applyButton_.Enable(true);
}

void CDrvPropDlg::OnReadme() {
    OpenReadme();
}

}  // namespace panel
