// The panel's strings in English.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// The layouts read IDS_CREDIT and IDS_NOTICE from this table while they are built, so removing
// either leaves an empty label there. __MODEL__ and __VERSION__ are placeholders to be kept letter
// for letter; with the model name put in, IDS_STR_TITLE reads "KAVELO-6 Driver Settings". Entries
// stand in ascending order of number, as in the other languages, which makes it easy to compare
// the tables line by line.
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"Default"},
    {IDS_APPLY_QUESTION, L"Apply configuration changes?"},
    {IDS_CLOSE, L"Close"},
    {IDS_REVERT, L"Revert"},
    {IDS_ASIO_BUFFER_SIZE, L"ASIO Buffer Size:"},
    {IDS_RATE_CHANGED,
     L"The unit's sampling frequency has been changed (%6d Hz). Please restart the program you're "
     L"using."},
    {IDS_CLOCK_INTERNAL, L"INTERNAL"},
    {IDS_CLOCK_EXTERNAL, L"EXTERNAL (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"EXTERNAL (Unlock)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d samples (%6d Hz)"},
    {IDS_STR_TITLE, L"__MODEL__ Driver Settings"},
    {IDS_CONNECT_DEVICE, L"To make settings, connect the device and then execute once again."},
    {IDS_CONF_WAVE,
     L"Device currently used by another application.\nTo have settings take effect, quit all such "
     L"applications, then restart the application."},
    {IDS_CONF_MIDI, L"To have settings changes take effect, switch the power off, then on again."},
    {IDS_VERSION_LINE, L"__MODEL__ Driver __VERSION__"},
    {IDS_NOTICE, L"© The authors of this driver software. All rights reserved."},
    {IDS_README_NAME, L"Readme\\Readme_EN.htm"},
    {IDS_STR_NO_DEV,
     L"The device is not connected.\nPlease connect the device before you execute."},
    {IDS_BUFFER_GROUP, L"Audio Buffer Size"},
    {IDS_MIN, L"Min."},
    {IDS_MAX, L"Max."},
    {IDS_ASIO_SETTING, L"ASIO Setting"},
    {IDS_CREDIT, L"ASIO technology comes from the\npublisher of the ASIO standard."},
    {IDS_OK, L"OK"},
    {IDS_APPLY, L"Apply"},
    {IDS_README, L"Show \"README\""},
    {IDS_REAL_TIME, L"Real Time:"},
    {IDS_STABILITY, L"Stability:"},
    {IDS_PERFORMANCE, L"Audio Streaming Performance"},
    {IDS_WINDOWS_SOUND, L"Windows sound Setting"},
    {IDS_MATCH_RATE, L"Match with the ASIO sample rate"},
    {IDS_NO_RATE, L"--- samples (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// Besides being one of the module's languages, this table supplies texts to the settings layout
// through English() in layouts.cpp.
const ui::StringTable& EnglishStrings() {
    // Created on the first call, so a caller gets a finished table whenever it asks.
    static const ui::StringTable table{ui::Language::English, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
