// The panel's strings in Dutch.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// Holds the Dutch texts by string id and exposes them as a single shared table. Long texts are
// split over several literals, and each piece before the last ends in a blank, because the
// compiler joins them as they are: without it "dat u " and "gebruikt" would run together. A \n
// inside a text is a deliberate line break and has nothing to do with where the literals are
// split.
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"Standaard"},
    {IDS_APPLY_QUESTION, L"Configuratiewijzigingen toepassen?"},
    {IDS_CLOSE, L"Sluiten"},
    {IDS_REVERT, L"Herstellen"},
    {IDS_ASIO_BUFFER_SIZE, L"ASIO-buffergrootte:"},
    {IDS_RATE_CHANGED,
     L"De samplefrequentie van het apparaat is gewijzigd (%6d Hz). Start het programma dat u "
     L"gebruikt opnieuw."},
    {IDS_CLOCK_INTERNAL, L"INTERN"},
    {IDS_CLOCK_EXTERNAL, L"EXTERN (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"EXTERN (niet vergrendeld)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d samples (%6d Hz)"},
    {IDS_STR_TITLE, L"__MODEL__ Stuurprogramma-instellingen"},
    {IDS_CONNECT_DEVICE,
     L"Sluit het apparaat aan en start het programma opnieuw om instellingen te wijzigen."},
    {IDS_CONF_WAVE,
     L"Het apparaat wordt momenteel door een andere toepassing gebruikt.\nSluit al deze "
     L"toepassingen af en start ze opnieuw om de instellingen van kracht te laten worden."},
    {IDS_CONF_MIDI,
     L"Schakel het apparaat uit en weer in om de gewijzigde instellingen van kracht te laten "
     L"worden."},
    {IDS_VERSION_LINE, L"__MODEL__ stuurprogramma __VERSION__"},
    {IDS_NOTICE, L"© De auteurs van deze driver. Alle rechten voorbehouden."},
    {IDS_README_NAME, L"Readme\\Readme_NL.htm"},
    {IDS_STR_NO_DEV,
     L"Het apparaat is niet aangesloten.\nSluit het apparaat aan voordat u het programma start."},
    {IDS_BUFFER_GROUP, L"Audiobuffergrootte"},
    {IDS_MIN, L"Min."},
    {IDS_MAX, L"Max."},
    {IDS_ASIO_SETTING, L"ASIO-instelling"},
    {IDS_CREDIT, L"ASIO-technologie komt van de\nuitgever van de ASIO-standaard."},
    {IDS_OK, L"OK"},
    {IDS_APPLY, L"Toepassen"},
    {IDS_README, L"\"README\" weergeven"},
    {IDS_REAL_TIME, L"Realtime:"},
    {IDS_STABILITY, L"Stabiliteit:"},
    {IDS_PERFORMANCE, L"Prestaties audiostreaming"},
    {IDS_WINDOWS_SOUND, L"Windows-geluidsinstelling"},
    {IDS_MATCH_RATE, L"Afstemmen op de ASIO-samplefrequentie"},
    {IDS_NO_RATE, L"--- samples (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// The rows sit in an unnamed namespace, so this function is the way to them from other files, and
// the name kEntries can be used again for another language.
const ui::StringTable& DutchStrings() {
    // Dividing the array's size by that of one row works only because kEntries is a true array
    // here; on a pointer it would give a wrong count.
    static const ui::StringTable table{ui::Language::Dutch, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
