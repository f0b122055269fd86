// The settings dialog: device and rate lists, the buffer-size slider with its read-outs, the
// "Match with the ASIO sample rate" option and the Apply, Revert, Default and Close buttons.
// Settings live in `workSettings` until applied; `appliedSettings` is what the device holds.
#pragma once

#include <optional>

#include "panel/device/device.h"
#include "panel/dialogs/combo_lists.h"
#include "panel/ui/dialog.h"
#include "protocol/records.h"

namespace panel {

class CDrvPropDlg : public ui::Dialog {
  public:
    static constexpr ui::TimerId kRefreshTimerId = 1;
    static constexpr unsigned kRefreshPeriodMs = 330;

    CDrvPropDlg();
    ~CDrvPropDlg() override;

    // Filled by the start routine before the probe; every request of the dialog uses it.
    DevicePathTable& Paths() { return devicePathTable_; }
    const Settings& WorkSettings() const { return workSettings_; }
    const Settings& AppliedSettings() const { return appliedSettings_; }
    int SelectedInstance() const { return selectedInstance_; }

  protected:
    void DeclareHandlers(ui::HandlerTable& table) override;
    void DoDataExchange(ui::DataExchange& dx) override;
    bool PreTranslateMessage(const ui::Message& message) override;
    bool OnInitDialog() override;
    void OnOK() override;      // Close
    void OnCancel() override;  // Revert: never ends the dialog

  private:
    void LoadControls();
    void StoreControls();
    void EndWithCancel();
    void ApplySettings();
    void StopRefreshTimer();
    void StartRefreshTimer();

    void RefreshDeviceState();
    void EnableDeviceControls(bool enable);
    void UpdateIndicators();
    void RefreshBufferDisplay();
    void ShowBufferSize(int32_t rate);
    void LayoutSliderLabels();
    void CentreOnTick(int controlId, int tick);
    void FillTexts();

    void OnApply();
    void OnHScroll(int controlId, ui::ScrollCode code);
    void OnTimer(ui::TimerId id);
    void OnMatchRate();
    void OnReadme();
    void OnRateDropDown();
    void OnRateCloseUp();
    void OnRateSelChange();
    void OnDeviceSelChange();
    void OnDefault();
    std::optional<ui::Color> OnControlColor(int controlId);

    DevicePathTable devicePathTable_{};
    Settings workSettings_;
    Settings appliedSettings_;
    ui::Control readmeButton_;
    ui::Control applyButton_;
    ui::Slider slider_;
    int matchAsioRate_ = 0;
    int selectedInstance_ = 0;
    CCmbFreqList rateList_;
    CCmbDevList deviceList_;
    protocol::ClockStateRecord clockState_{};
    ui::TimerId refreshTimer_ = 0;
    bool ended_ = false;  // ended with the cancel result from inside a handler
};

}  // namespace panel
