// The panel's dialogs on a headless screen, with the panel's own resources, a simulated device
// of the test's choosing and a registry of the test's own (a fresh store on POSIX).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "panel/device/device.h"
#include "panel/dialogs/drv_prop_dlg.h"
#include "panel/resources/panel_resources.h"
#include "panel/ui/backend.h"
#include "panel/ui/headless/headless.h"
#include "panel/ui/resources.h"
#include "tests/support/sim_device.h"
#include "tests/platform/registry_fixture.h"

namespace paneltest {

using ui::headless::DialogDriver;

// Instances with these numbers on a manual clock: nothing streams unless a test ticks it.
inline sim::Config Device(std::initializer_list<int> numbers) {
    return testsupport::Instances(numbers);
}

class PanelTest : public RegistryFixture {
  protected:
    PanelTest() : backend_(screen) { ui::SetResourceModule(&res::PanelResources()); }
    ~PanelTest() override { ui::SetResourceModule(nullptr); }

    // A fresh device; the previous one goes first, so that the ports are restored in order.
    void Plug(const sim::Config& config) {
        sim.reset();
        sim = std::make_unique<testsupport::SimDevice>(config);
    }

    uint64_t Requests(int instance, const char* name) const {
        return sim ? sim->Requests(instance, name) : 0;
    }

    // Runs the settings dialog with `script` as the user; returns the dialog's result.
    int RunSettings(std::function<void(DialogDriver&)> script) {
        panel::CDrvPropDlg dlg;
        panel::FillDevicePathTable(dlg.Paths());
        screen.PlayUser(std::move(script));
        return dlg.DoModal();
    }

    // Texts of the message boxes shown so far.
    std::vector<std::wstring> MessageTexts() const {
        std::vector<std::wstring> texts;
        for (const auto& m : screen.Messages())
            texts.push_back(m.text);
        return texts;
    }

    static std::wstring Text(unsigned id) { return ui::LoadText(id).value_or(L"<missing>"); }

    ui::headless::Screen screen;
    ui::ScopedLanguage language_{ui::Language::English};
    std::unique_ptr<testsupport::SimDevice> sim;

  private:
    ui::ScopedBackend backend_;
};

}  // namespace paneltest
