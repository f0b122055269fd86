// The two drop-down lists at the top of the settings dialog: the present device instances and
// the sample rates the chosen instance offers. Each rebuilds its items only when what it
// mirrors has changed; otherwise only its selection is corrected.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "panel/device/device.h"
#include "panel/ui/dialog.h"

namespace panel {

// The rates the panel offers, in list order. 32000 and 384000 Hz are never offered.
constexpr int kPanelRateCount = 7;
constexpr std::array<int32_t, kPanelRateCount> kPanelRates = {44100,  48000,  88200, 96000,
                                                              176400, 192000, 352800};

class CCmbDevList : public ui::ComboBox {
  public:
    // Gives the list its device table and model name and clears the presence flags, so that
    // the next refill rebuilds the list (dropping the layout's placeholder items).
    void Attach(const DevicePathTable* paths, const std::wstring& modelName);

    // Opens and closes every instance; true when a presence flag changed.
    bool Probe();
    // Probe; on a change, the items of the present instances. True when it rebuilt the list.
    bool Refill();
    // `wanted` when that instance is present, otherwise the lowest present one (-1: none);
    // selects its item and returns it.
    int Choose(int wanted);
    int Find(ui::ItemData data) const;
    bool IsPresent(int instance) const;

  private:
    const DevicePathTable* paths_ = nullptr;
    std::wstring modelName_;
    std::array<int32_t, kInstanceCount> present_{};
};

class CCmbFreqList : public ui::ComboBox {
  public:
    // Gives the list its device table, clears the offered-rate flags and forgets the instance.
    void Attach(const DevicePathTable* paths);

    // Asks the polled instance for every rate of the list; true when an answer changed.
    bool Poll();
    // Polls `instance`; on a change, one item per offered rate. True when it rebuilt the list.
    bool Refill(int instance);
    // Selects the item of `rate` unless it is selected already; no selection when none has it.
    void Select(int32_t rate);
    int Find(ui::ItemData data) const;
    int Instance() const { return instance_; }

  private:
    const DevicePathTable* paths_ = nullptr;
    std::array<uint32_t, kPanelRateCount> offered_{};
    int32_t instance_ = -1;
};

}  // namespace panel
