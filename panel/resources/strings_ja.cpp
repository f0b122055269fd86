// The panel's strings in Japanese.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// Supplies the Japanese texts by string id through one table that is built on first use. Split
// literals are joined with nothing between them, so the blank after %6d in IDS_RATE_CHANGED is
// what separates the number from Hz, while the splits inside Japanese words need none. The readme
// path ends in _JP, so it can't be formed from the language code ja.
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"デフォルト"},
    {IDS_APPLY_QUESTION, L"設定の変更を適用しますか？"},
    {IDS_CLOSE, L"閉じる"},
    {IDS_REVERT, L"元に戻す"},
    {IDS_ASIO_BUFFER_SIZE, L"ASIO バッファサイズ:"},
    {IDS_RATE_CHANGED,
     L"本機のサンプリング周波数が変更されました (%6d "
     L"Hz)。ご使用中のプログラムを再起動してください。"},
    {IDS_CLOCK_INTERNAL, L"内部"},
    {IDS_CLOCK_EXTERNAL, L"外部 (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"外部 (アンロック)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d サンプル (%6d Hz)"},
    {IDS_STR_TITLE, L"__MODEL__ ドライバ設定"},
    {IDS_CONNECT_DEVICE, L"設定を行うには、デバイスを接続してから再度実行してください。"},
    {IDS_CONF_WAVE,
     L"デバイスは現在ほかのアプリケーションで使用中です。\n設定を有効にするには、該当するアプリケー"
     L"ションをすべて終了してから、再起動してください。"},
    {IDS_CONF_MIDI, L"設定の変更を有効にするには、電源をいったん切ってから再び入れてください。"},
    {IDS_VERSION_LINE, L"__MODEL__ ドライバ __VERSION__"},
    {IDS_NOTICE, L"© 本ドライバソフトウェアの作者。無断転載を禁じます。"},
    {IDS_README_NAME, L"Readme\\Readme_JP.htm"},
    {IDS_STR_NO_DEV, L"デバイスが接続されていません。\nデバイスを接続してから実行してください。"},
    {IDS_BUFFER_GROUP, L"オーディオバッファサイズ"},
    {IDS_MIN, L"最小"},
    {IDS_MAX, L"最大"},
    {IDS_ASIO_SETTING, L"ASIO 設定"},
    {IDS_CREDIT, L"ASIO テクノロジーは ASIO 規格の\n発行元から提供されています。"},
    {IDS_OK, L"OK"},
    {IDS_APPLY, L"適用"},
    {IDS_README, L"「README」を表示"},
    {IDS_REAL_TIME, L"リアルタイム性:"},
    {IDS_STABILITY, L"安定性:"},
    {IDS_PERFORMANCE, L"オーディオストリーミング性能"},
    {IDS_WINDOWS_SOUND, L"Windows サウンド設定"},
    {IDS_MATCH_RATE, L"ASIO のサンプリングレートに合わせる"},
    {IDS_NO_RATE, L"--- サンプル (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// Returns a reference to a function-local static, whose initialisation C++ makes safe even when
// two threads call first.
const ui::StringTable& JapaneseStrings() {
    // The language tag and the rows are bound together here; a wrong tag would offer these texts
    // under another language.
    static const ui::StringTable table{ui::Language::Japanese, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
