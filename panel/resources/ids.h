// Numbers of the panel's resources: layouts, icon, controls and strings.
#pragma once

#include "panel/ui/dialog_template.h"

namespace res {

// Layouts and icon.
constexpr int IDD_DRVPROP = 187;   // settings dialog
constexpr int IDD_NODEVICE = 136;  // no-device dialog
constexpr int IDI_APP = 128;

// Controls of the settings dialog.
constexpr int IDC_DEVICE_LIST = 1136;
constexpr int IDC_RATE_LIST = 1130;
constexpr int IDC_CLOCK_STATE = 1129;
constexpr int IDC_BUFFER_GROUP = 1038;
constexpr int IDC_SLIDER_MIN = 1044;
constexpr int IDC_BUFFER_SLIDER = 1012;
constexpr int IDC_SLIDER_MAX = 1042;
constexpr int IDC_TICK_FIRST = 1050;  // tick labels "1" to "11": 1050 to 1060
constexpr int IDC_TICK_LAST = 1060;
constexpr int IDC_DEFAULT_MARK = 1061;
constexpr int IDC_PERF_GROUP = 1105;
constexpr int IDC_REALTIME_CAPTION = 1103;
constexpr int IDC_STABILITY_CAPTION = 1104;
constexpr int IDC_REALTIME_ROW = 1101;
constexpr int IDC_STABILITY_ROW = 1102;
constexpr int IDC_ASIO_GROUP = 1037;
constexpr int IDC_ASIO_SIZE_CAPTION = 1045;
constexpr int IDC_ASIO_SIZE = 1046;
constexpr int IDC_CREDIT = 1034;
constexpr int IDC_WINSOUND_GROUP = 1146;
constexpr int IDC_MATCH_RATE = 1147;
constexpr int IDC_DEFAULT = 1047;
constexpr int IDC_REVERT = ui::kIdCancel;
constexpr int IDC_APPLY = 1043;
constexpr int IDC_VERSION = 1033;
constexpr int IDC_NOTICE = 1032;
constexpr int IDC_README = 1035;
constexpr int IDC_CLOSE = ui::kIdOk;
// Indicators a layout may carry; the reference layout has neither.
constexpr int IDC_CURRENT_RATE = 1069;
constexpr int IDC_RATE_NOTICE = 1070;

// Controls of the no-device dialog (besides IDC_README and the OK button).
constexpr int IDC_NODEVICE_TEXT = 1041;

// Strings.
constexpr unsigned IDS_DEFAULT = 129;
constexpr unsigned IDS_APPLY_QUESTION = 32912;
constexpr unsigned IDS_CLOSE = 32937;
constexpr unsigned IDS_REVERT = 32938;
constexpr unsigned IDS_ASIO_BUFFER_SIZE = 32943;
constexpr unsigned IDS_RATE_CHANGED = 32953;
constexpr unsigned IDS_CLOCK_INTERNAL = 32954;
constexpr unsigned IDS_CLOCK_EXTERNAL = 32955;
constexpr unsigned IDS_CLOCK_UNLOCKED = 32956;
constexpr unsigned IDS_BUFFER_SIZE_FORMAT = 32957;
constexpr unsigned IDS_STR_TITLE = 33088;
constexpr unsigned IDS_CONNECT_DEVICE = 33089;
constexpr unsigned IDS_CONF_WAVE = 33090;
constexpr unsigned IDS_CONF_MIDI = 33091;
constexpr unsigned IDS_VERSION_LINE = 33093;
constexpr unsigned IDS_NOTICE = 33094;
constexpr unsigned IDS_README_NAME = 33095;
constexpr unsigned IDS_STR_NO_DEV = 33100;
constexpr unsigned IDS_BUFFER_GROUP = 33101;
constexpr unsigned IDS_MIN = 33102;
constexpr unsigned IDS_MAX = 33103;
constexpr unsigned IDS_ASIO_SETTING = 33108;
constexpr unsigned IDS_CREDIT = 33111;
constexpr unsigned IDS_OK = 33114;
constexpr unsigned IDS_APPLY = 33116;
constexpr unsigned IDS_README = 33117;
constexpr unsigned IDS_REAL_TIME = 33124;
constexpr unsigned IDS_STABILITY = 33125;
constexpr unsigned IDS_PERFORMANCE = 33128;
constexpr unsigned IDS_WINDOWS_SOUND = 33134;
constexpr unsigned IDS_MATCH_RATE = 33135;

// The settings dialog's controls whose layout text is replaced from the string table, in the
// order they are set.
constexpr ui::ControlText kSettingsControlTexts[] = {
    {IDC_BUFFER_GROUP, IDS_BUFFER_GROUP},
    {IDC_SLIDER_MIN, IDS_MIN},
    {IDC_SLIDER_MAX, IDS_MAX},
    {IDC_PERF_GROUP, IDS_PERFORMANCE},
    {IDC_REALTIME_CAPTION, IDS_REAL_TIME},
    {IDC_STABILITY_CAPTION, IDS_STABILITY},
    {IDC_WINSOUND_GROUP, IDS_WINDOWS_SOUND},
    {IDC_MATCH_RATE, IDS_MATCH_RATE},
    {IDC_ASIO_GROUP, IDS_ASIO_SETTING},
    {IDC_ASIO_SIZE_CAPTION, IDS_ASIO_BUFFER_SIZE},
    {IDC_CREDIT, IDS_CREDIT},
    {IDC_README, IDS_README},
    {IDC_CLOSE, IDS_CLOSE},
    {IDC_REVERT, IDS_REVERT},
    {IDC_APPLY, IDS_APPLY},
    {IDC_DEFAULT, IDS_DEFAULT},
};

// The no-device dialog's.
constexpr ui::ControlText kNoDeviceControlTexts[] = {
    {IDC_NODEVICE_TEXT, IDS_STR_NO_DEV},
    {IDC_README, IDS_README},
    {ui::kIdOk, IDS_OK},
};
constexpr unsigned IDS_NO_RATE = 33136;
constexpr unsigned IDS_APP_TITLE = 57344;  // the caption of every message box

// Placeholders in strings, and what replaces the model one.
constexpr const wchar_t* kModelPlaceholder = L"__MODEL__";
constexpr const wchar_t* kVersionPlaceholder = L"__VERSION__";
constexpr const wchar_t* kModelName = L"KAVELO-6";

}  // namespace res
