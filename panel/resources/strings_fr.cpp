// The panel's strings in French.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// A break written as \n is part of the layout: IDS_CREDIT is split in two because its label is 126
// units wide and has room for two lines, so a longer translation needs its break placed with care.
// In IDS_README_NAME the doubled backslash is one character, giving Readme\Readme_FR.htm, which
// GetReadmePath appends to the install folder after a backslash of its own.
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"Par défaut"},
    {IDS_APPLY_QUESTION, L"Appliquer les modifications de configuration ?"},
    {IDS_CLOSE, L"Fermer"},
    {IDS_REVERT, L"Rétablir"},
    {IDS_ASIO_BUFFER_SIZE, L"Taille du tampon ASIO :"},
    {IDS_RATE_CHANGED,
     L"La fréquence d'échantillonnage de l'appareil a été modifiée (%6d Hz). Veuillez redémarrer "
     L"le programme que vous utilisez."},
    {IDS_CLOCK_INTERNAL, L"INTERNE"},
    {IDS_CLOCK_EXTERNAL, L"EXTERNE (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"EXTERNE (non verrouillé)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d éch. (%6d Hz)"},
    {IDS_STR_TITLE, L"Paramètres du pilote __MODEL__"},
    {IDS_CONNECT_DEVICE,
     L"Pour effectuer des réglages, connectez l'appareil puis relancez le programme."},
    {IDS_CONF_WAVE,
     L"L'appareil est actuellement utilisé par une autre application.\nPour que les réglages "
     L"prennent effet, quittez toutes ces applications, puis redémarrez-les."},
    {IDS_CONF_MIDI,
     L"Pour que les modifications des réglages prennent effet, éteignez l'appareil puis "
     L"rallumez-le."},
    {IDS_VERSION_LINE, L"Pilote __MODEL__ __VERSION__"},
    {IDS_NOTICE, L"© Les auteurs de ce logiciel pilote. Tous droits réservés."},
    {IDS_README_NAME, L"Readme\\Readme_FR.htm"},
    {IDS_STR_NO_DEV,
     L"L'appareil n'est pas connecté.\nVeuillez connecter l'appareil avant de lancer le "
     L"programme."},
    {IDS_BUFFER_GROUP, L"Taille du tampon audio"},
    {IDS_MIN, L"Min."},
    {IDS_MAX, L"Max."},
    {IDS_ASIO_SETTING, L"Réglage ASIO"},
    {IDS_CREDIT, L"La technologie ASIO provient de\nl'éditeur de la norme ASIO."},
    {IDS_OK, L"OK"},
    {IDS_APPLY, L"Appliquer"},
    {IDS_README, L"Afficher « README »"},
    {IDS_REAL_TIME, L"Temps réel :"},
    {IDS_STABILITY, L"Stabilité :"},
    {IDS_PERFORMANCE, L"Performances du streaming audio"},
    {IDS_WINDOWS_SOUND, L"Réglage du son Windows"},
    {IDS_MATCH_RATE, L"Aligner sur la fréquence d'échantillonnage ASIO"},
    {IDS_NO_RATE, L"--- éch. (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// Returns the same object on each call; the resource module stores its address, so a temporary
// would not do here.
const ui::StringTable& FrenchStrings() {
    // sizeof gives the element count because kEntries is a true array in this scope; through a
    // pointer the division would give a wrong number.
    static const ui::StringTable table{ui::Language::French, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
