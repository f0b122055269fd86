// The panel's strings in German.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// Translations may reorder words but must keep the printf fields and their order: in
// IDS_BUFFER_SIZE_FORMAT the sample count comes before the rate. With 256 and 44100 the text reads
// "  256 Samples ( 44100 Hz)", padded to five and six columns. IDS_README_NAME is a path relative
// to the install folder, and the README button is greyed if that file is not there.
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"Standard"},
    {IDS_APPLY_QUESTION, L"Konfigurationsänderungen übernehmen?"},
    {IDS_CLOSE, L"Schließen"},
    {IDS_REVERT, L"Verwerfen"},
    {IDS_ASIO_BUFFER_SIZE, L"ASIO-Puffergröße:"},
    {IDS_RATE_CHANGED,
     L"Die Abtastrate des Geräts wurde geändert (%6d Hz). Bitte starten Sie das verwendete "
     L"Programm neu."},
    {IDS_CLOCK_INTERNAL, L"INTERN"},
    {IDS_CLOCK_EXTERNAL, L"EXTERN (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"EXTERN (nicht synchron)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d Samples (%6d Hz)"},
    {IDS_STR_TITLE, L"__MODEL__ Treibereinstellungen"},
    {IDS_CONNECT_DEVICE,
     L"Um Einstellungen vorzunehmen, schließen Sie das Gerät an und starten Sie das Programm "
     L"erneut."},
    {IDS_CONF_WAVE,
     L"Das Gerät wird zurzeit von einer anderen Anwendung verwendet.\nDamit die Einstellungen "
     L"wirksam werden, beenden Sie alle diese Anwendungen und starten Sie sie dann neu."},
    {IDS_CONF_MIDI,
     L"Damit die geänderten Einstellungen wirksam werden, schalten Sie das Gerät aus und wieder "
     L"ein."},
    {IDS_VERSION_LINE, L"__MODEL__ Treiber __VERSION__"},
    {IDS_NOTICE, L"© Die Autoren dieser Software. Alle Rechte vorbehalten."},
    {IDS_README_NAME, L"Readme\\Readme_DE.htm"},
    {IDS_STR_NO_DEV,
     L"Das Gerät ist nicht angeschlossen.\nBitte schließen Sie das Gerät an, bevor Sie das "
     L"Programm starten."},
    {IDS_BUFFER_GROUP, L"Audio-Puffergröße"},
    {IDS_MIN, L"Min."},
    {IDS_MAX, L"Max."},
    {IDS_ASIO_SETTING, L"ASIO-Einstellung"},
    {IDS_CREDIT, L"Die ASIO-Technologie stammt vom\nHerausgeber des ASIO-Standards."},
    {IDS_OK, L"OK"},
    {IDS_APPLY, L"Übernehmen"},
    {IDS_README, L"„README“ anzeigen"},
    {IDS_REAL_TIME, L"Echtzeit:"},
    {IDS_STABILITY, L"Stabilität:"},
    {IDS_PERFORMANCE, L"Audio-Streaming-Leistung"},
    {IDS_WINDOWS_SOUND, L"Windows-Soundeinstellung"},
    {IDS_MATCH_RATE, L"An die ASIO-Abtastrate anpassen"},
    {IDS_NO_RATE, L"--- Samples (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// The table points into kEntries instead of copying it, which works because the array lives as
// long as the program.
const ui::StringTable& GermanStrings() {
    // The count is worked out from the array, so a new entry needs no change here; it comes to 33
    // now.
    static const ui::StringTable table{ui::Language::German, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
