// The panel's resources as one module: both layouts, the icon and the string tables of the
// eight languages. Install it with ui::SetResourceModule(&res::PanelResources()).
#pragma once

#include "panel/resources/ids.h"
#include "panel/ui/resources.h"

namespace res {

const ui::ResourceModule& PanelResources();

const ui::DialogTemplate& SettingsLayout();  // IDD_DRVPROP
const ui::DialogTemplate& NoDeviceLayout();  // IDD_NODEVICE

const ui::StringTable& GermanStrings();
const ui::StringTable& SpanishStrings();
const ui::StringTable& FrenchStrings();
const ui::StringTable& ItalianStrings();
const ui::StringTable& DutchStrings();
const ui::StringTable& PortugueseStrings();
const ui::StringTable& EnglishStrings();
const ui::StringTable& JapaneseStrings();

}  // namespace res
