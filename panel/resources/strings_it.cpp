// The panel's strings in Italian.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// Pairs each string id with its Italian text and hands the pairs out as one table tagged with the
// language. The texts still hold their printf conversions and the __MODEL__ and __VERSION__ marks,
// which have to be filled in after loading. IDS_BUFFER_SIZE_FORMAT takes two integers, samples
// first and rate second, and the wording has to keep that order: 256 and 48000 give "  256
// campioni ( 48000 Hz)".
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"Predefinito"},
    {IDS_APPLY_QUESTION, L"Applicare le modifiche alla configurazione?"},
    {IDS_CLOSE, L"Chiudi"},
    {IDS_REVERT, L"Ripristina"},
    {IDS_ASIO_BUFFER_SIZE, L"Dimensione buffer ASIO:"},
    {IDS_RATE_CHANGED,
     L"La frequenza di campionamento dell'unità è stata modificata (%6d Hz). Riavviare il "
     L"programma in uso."},
    {IDS_CLOCK_INTERNAL, L"INTERNO"},
    {IDS_CLOCK_EXTERNAL, L"ESTERNO (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"ESTERNO (non agganciato)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d campioni (%6d Hz)"},
    {IDS_STR_TITLE, L"Impostazioni driver __MODEL__"},
    {IDS_CONNECT_DEVICE,
     L"Per effettuare le impostazioni, collegare il dispositivo e avviare nuovamente il "
     L"programma."},
    {IDS_CONF_WAVE,
     L"Il dispositivo è attualmente utilizzato da un'altra applicazione.\nPer rendere effettive le "
     L"impostazioni, chiudere tutte queste applicazioni e riavviarle."},
    {IDS_CONF_MIDI,
     L"Per rendere effettive le modifiche alle impostazioni, spegnere e riaccendere il "
     L"dispositivo."},
    {IDS_VERSION_LINE, L"Driver __MODEL__ __VERSION__"},
    {IDS_NOTICE, L"© Gli autori di questo software driver. Tutti i diritti riservati."},
    {IDS_README_NAME, L"Readme\\Readme_IT.htm"},
    {IDS_STR_NO_DEV,
     L"Il dispositivo non è collegato.\nCollegare il dispositivo prima di avviare il programma."},
    {IDS_BUFFER_GROUP, L"Dimensione buffer audio"},
    {IDS_MIN, L"Min."},
    {IDS_MAX, L"Max."},
    {IDS_ASIO_SETTING, L"Impostazione ASIO"},
    {IDS_CREDIT, L"La tecnologia ASIO proviene\ndall'editore dello standard ASIO."},
    {IDS_OK, L"OK"},
    {IDS_APPLY, L"Applica"},
    {IDS_README, L"Mostra \"README\""},
    {IDS_REAL_TIME, L"Tempo reale:"},
    {IDS_STABILITY, L"Stabilità:"},
    {IDS_PERFORMANCE, L"Prestazioni dello streaming audio"},
    {IDS_WINDOWS_SOUND, L"Impostazione audio di Windows"},
    {IDS_MATCH_RATE, L"Adegua alla frequenza di campionamento ASIO"},
    {IDS_NO_RATE, L"--- campioni (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// The table is built on the first call and later calls return the same object, so a caller may
// keep the reference while the program runs.
const ui::StringTable& ItalianStrings() {
    // The count is worked out from the array, 33 rows here, so adding or removing a row needs no
    // change to a number.
    static const ui::StringTable table{ui::Language::Italian, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
