// The panel's strings in Portuguese.
#include "panel/resources/panel_resources.h"

namespace res {

namespace {
// Maps each string id to its Portuguese text and returns the set as one table marked with its
// language. Rates are printed with %6d, which pads to six places: 44100 gets one leading blank and
// 192000 fills the width. IDS_NO_RATE repeats the wording of IDS_BUFFER_SIZE_FORMAT with dashes
// for both numbers and has no conversions, so a change to one text usually belongs in the other
// too.
const ui::StringEntry kEntries[] = {
    {IDS_DEFAULT, L"Padrão"},
    {IDS_APPLY_QUESTION, L"Aplicar as alterações de configuração?"},
    {IDS_CLOSE, L"Fechar"},
    {IDS_REVERT, L"Reverter"},
    {IDS_ASIO_BUFFER_SIZE, L"Tamanho do buffer ASIO:"},
    {IDS_RATE_CHANGED,
     L"A frequência de amostragem da unidade foi alterada (%6d Hz). Reinicie o programa em uso."},
    {IDS_CLOCK_INTERNAL, L"INTERNO"},
    {IDS_CLOCK_EXTERNAL, L"EXTERNO (%6d Hz)"},
    {IDS_CLOCK_UNLOCKED, L"EXTERNO (não sincronizado)"},
    {IDS_BUFFER_SIZE_FORMAT, L"%5d amostras (%6d Hz)"},
    {IDS_STR_TITLE, L"Configurações do driver __MODEL__"},
    {IDS_CONNECT_DEVICE,
     L"Para efetuar configurações, conecte o dispositivo e execute o programa novamente."},
    {IDS_CONF_WAVE,
     L"O dispositivo está em uso por outro programa.\nPara que as configurações entrem em vigor, "
     L"feche todos esses programas e reinicie-os."},
    {IDS_CONF_MIDI,
     L"Para que as alterações das configurações entrem em vigor, desligue o dispositivo e volte a "
     L"ligá-lo."},
    {IDS_VERSION_LINE, L"Driver __MODEL__ __VERSION__"},
    {IDS_NOTICE, L"© Os autores deste driver. Todos os direitos reservados."},
    {IDS_README_NAME, L"Readme\\Readme_PT.htm"},
    {IDS_STR_NO_DEV,
     L"O dispositivo não está conectado.\nConecte o dispositivo antes de executar o programa."},
    {IDS_BUFFER_GROUP, L"Tamanho do buffer de áudio"},
    {IDS_MIN, L"Mín."},
    {IDS_MAX, L"Máx."},
    {IDS_ASIO_SETTING, L"Configuração ASIO"},
    {IDS_CREDIT, L"A tecnologia ASIO provém do\neditor do padrão ASIO."},
    {IDS_OK, L"OK"},
    {IDS_APPLY, L"Aplicar"},
    {IDS_README, L"Mostrar \"README\""},
    {IDS_REAL_TIME, L"Tempo real:"},
    {IDS_STABILITY, L"Estabilidade:"},
    {IDS_PERFORMANCE, L"Desempenho do streaming de áudio"},
    {IDS_WINDOWS_SOUND, L"Configuração de som do Windows"},
    {IDS_MATCH_RATE, L"Igualar à taxa de amostragem ASIO"},
    {IDS_NO_RATE, L"--- amostras (--- Hz)"},
    {IDS_APP_TITLE, L" "},
};
}  // namespace

// Callers get the same object each time and can't change it, since the reference is const.
const ui::StringTable& PortugueseStrings() {
    // kEntries has static storage like the table itself, so the rows don't vanish when this
    // function returns. The row count follows the array.
    static const ui::StringTable table{ui::Language::Portuguese, kEntries,
                                       sizeof(kEntries) / sizeof(kEntries[0])};
    return table;
}

}  // namespace res
