// The panel's strings in Spanish.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// Placeholders may move with the word order: here __MODEL__ ends the title and follows
// "Controlador" in the version line. The printf field in IDS_CLOCK_EXTERNAL is six columns wide,
// so 48000 reads "EXTERNO ( 48000 Hz)" with one leading space and 192000 fills the field. Accented
// letters stand directly in the literals, so the compiler has to read the file in the encoding it
// is saved in.
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"Por defecto"},
    {IDS_APPLY_QUESTION, L"¿Aplicar los cambios de configuración?"},
    {IDS_CLOSE, L"Cerrar"},
    {IDS_REVERT, L"Revertir"},
    {IDS_ASIO_BUFFER_SIZE, L"Tamaño del búfer ASIO:"},
    {IDS_RATE_CHANGED,
     L"Se ha cambiado la frecuencia de muestreo de la unidad (%6d Hz). Reinicie el programa que "
     L"está utilizando."},
    {IDS_CLOCK_INTERNAL, L"INTERNO"},
    {IDS_CLOCK_EXTERNAL, L"EXTERNO (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"EXTERNO (no enganchado)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d muestras (%6d Hz)"},
    {IDS_STR_TITLE, L"Configuración del controlador __MODEL__"},
    {IDS_CONNECT_DEVICE,
     L"Para realizar ajustes, conecte el dispositivo y vuelva a ejecutar el programa."},
    {IDS_CONF_WAVE,
     L"Otra aplicación está utilizando el dispositivo.\nPara que los ajustes surtan efecto, cierre "
     L"todas esas aplicaciones y vuelva a iniciarlas."},
    {IDS_CONF_MIDI,
     L"Para que los cambios de ajustes surtan efecto, apague el dispositivo y vuelva a "
     L"encenderlo."},
    {IDS_VERSION_LINE, L"Controlador __MODEL__ __VERSION__"},
    {IDS_NOTICE, L"© Autores del controlador. Todos los derechos reservados."},
    {IDS_README_NAME, L"Readme\\Readme_ES.htm"},
    {IDS_STR_NO_DEV,
     L"El dispositivo no está conectado.\nConecte el dispositivo antes de ejecutar el programa."},
    {IDS_BUFFER_GROUP, L"Tamaño del búfer de audio"},
    {IDS_MIN, L"Mín."},
    {IDS_MAX, L"Máx."},
    {IDS_ASIO_SETTING, L"Ajuste ASIO"},
    {IDS_CREDIT, L"La tecnología ASIO procede del\neditor del estándar ASIO."},
    {IDS_OK, L"Aceptar"},
    {IDS_APPLY, L"Aplicar"},
    {IDS_README, L"Mostrar «README»"},
    {IDS_REAL_TIME, L"Tiempo real:"},
    {IDS_STABILITY, L"Estabilidad:"},
    {IDS_PERFORMANCE, L"Rendimiento de la transmisión de audio"},
    {IDS_WINDOWS_SOUND, L"Ajuste de sonido de Windows"},
    {IDS_MATCH_RATE, L"Igualar con la frecuencia de muestreo ASIO"},
    {IDS_NO_RATE, L"--- muestras (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// The unnamed namespace lets each language call its array kEntries without a clash; this function
// is the way to reach the Spanish one.
const ui::StringTable& SpanishStrings() {
    // Language, first entry and count belong together: the count must come from the same array as
    // the pointer.
    static const ui::StringTable table{ui::Language::Spanish, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
