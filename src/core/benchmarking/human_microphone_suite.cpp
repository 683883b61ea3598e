/*
 * Builds the two fixed sets of spoken prompts and converts prompts and suites to and from JSON.
 * releaseV1() and vocabularyV1() each build their suite on the first call, keep it in a
 * function-local static and hand out copies. The release set is one literal list; the vocabulary
 * set is assembled from a term table, two sentence arrays matched to it by index, mixed-language
 * sentences and control sentences. Prompt ids are derived from terms and positions there, and
 * expectedAliasFalseFires() relies on one of them, so the order of the tables is part of the data
 * and not just layout.
 */
#include "core/benchmarking/human_microphone_suite.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "base/text/character_set.h"
#include "core/scoring/transcript_scorer.h"

namespace vantoril::core {

// Designated initialisers must follow the order in which the struct declares its fields, and they
// are evaluated in that order, so the keys are read from id to vocabulary. The key strings must
// match those in encode(), or a suite written by this code cannot be read back. Only sequenceGroup
// and vocabulary are read as optional.
HumanMicrophonePrompt HumanMicrophonePrompt::decode(const base::json::ObjectReader& r) {
    return {
        .id = r.required<std::string>("id"),
        .title = r.required<std::string>("title"),
        .instruction = r.required<std::string>("instruction"),
        .reference = r.required<std::string>("reference"),
        .languages = r.required<std::vector<SpeechLanguage>>("languages"),
        .kind = r.required<BenchmarkCaseKind>("kind"),
        .duration = r.required<double>("duration"),
        .expectsSpeech = r.required<bool>("expectsSpeech"),
        .sequenceGroup = r.optional<std::string>("sequenceGroup"),
        .vocabulary = r.optional<std::vector<BenchmarkVocabularyTerm>>("vocabulary"),
    };
}

// Writes the same ten keys that decode() reads. The two optionals are handed over as they are,
// with no default filled in, so how an absent value is represented is left to the writer.
void HumanMicrophonePrompt::encode(base::json::ObjectWriter& w) const {
    w.encode("id", id);
    w.encode("title", title);
    w.encode("instruction", instruction);
    w.encode("reference", reference);
    w.encode("languages", languages);
    w.encode("kind", kind);
    w.encode("duration", duration);
    w.encode("expectsSpeech", expectsSpeech);
    w.encode("sequenceGroup", sequenceGroup);
    w.encode("vocabulary", vocabulary);
}

// Stops at the first prompt that has a term. An absent list and a present but empty one count
// alike, and a suite without prompts gives false. The release suite yields false because none of
// its prompts sets a vocabulary; the vocabulary suite yields true on its first prompt.
bool HumanMicrophoneSuite::scoresVocabulary() const {
    for (const auto& prompt : prompts)
        if (prompt.vocabulary && !prompt.vocabulary->empty()) return true;
    return false;
}

// evidenceClass alone is read as optional, which fits the built-in suites: the release suite
// leaves it unset and the vocabulary suite sets it.
HumanMicrophoneSuite HumanMicrophoneSuite::decode(const base::json::ObjectReader& r) {
    return {
        .id = r.required<std::string>("id"),
        .name = r.required<std::string>("name"),
        .normalization = r.required<std::string>("normalization"),
        .evidenceClass = r.optional<std::string>("evidenceClass"),
        .prompts = r.required<std::vector<HumanMicrophonePrompt>>("prompts"),
    };
}

void HumanMicrophoneSuite::encode(base::json::ObjectWriter& w) const {
    w.encode("id", id);
    w.encode("name", name);
    w.encode("normalization", normalization);
    w.encode("evidenceClass", evidenceClass);
    w.encode("prompts", prompts);
}

namespace HumanMicrophoneSuites {

namespace {

using enum SpeechLanguage;
using Kind = BenchmarkCaseKind;

// Both suites take the scorer's own word normalization id instead of a literal, so a change of
// that id in TranscriptScorer reaches them without an edit here.
constexpr std::string_view kNormalization = TranscriptScorer::wordNormalizationID;
// Shared by build(), which stamps it on the suite, and expectedAliasFalseFires(), which compares
// against it. Two separate literals could drift apart, and the expected counts would then silently
// become an empty map.
constexpr std::string_view kVocabularySuiteID = "vantoril-human-microphone-vocabulary-v1";

// Lets the tables below leave out the last two fields, which most release prompts do not have. The
// values are passed on by position, so the parameters follow the field order of the struct; the
// four leading strings share one type, and swapping two of them would still compile.
HumanMicrophonePrompt prompt(std::string id, std::string title, std::string instruction, std::string reference,
                             std::vector<SpeechLanguage> languages, Kind kind, double duration, bool expectsSpeech,
                             std::optional<std::string> sequenceGroup = std::nullopt,
                             std::optional<std::vector<BenchmarkVocabularyTerm>> vocabulary = std::nullopt) {
    return {std::move(id), std::move(title), std::move(instruction), std::move(reference),     std::move(languages),
            kind,          duration,         expectsSpeech,          std::move(sequenceGroup), std::move(vocabulary)};
}

// Assembles thirteen prompts. The durations leave room for what the instruction asks: the
// delayed-onset prompt has 9 seconds, so the two-second wait leaves 7 for the sentence, and the
// room-noise control has 5, so noise in the middle three leaves one second at each end. The three
// rapid prompts are tied together by the same group name, rapid-short. The silence and noise
// controls pair an empty reference with expectsSpeech false, and the two must change together.
HumanMicrophoneSuite buildRelease() {
    const std::string pace = "Speak the sentence once at your normal dictation pace.";
    const std::string full = "Speak the full sentence once without reading punctuation aloud.";
    const std::string word = "Say only the displayed word once.";
    // The elements of a braced list are const, so the vector copies each prompt here instead of
    // moving it. The cost is paid once, because releaseV1() keeps the result.
    std::vector<HumanMicrophonePrompt> prompts = {
        prompt("human-es-short", "Spanish short", pace, "Mañana revisamos el informe.", {spanish}, Kind::short_, 5.0,
               true),
        prompt("human-en-short", "English short", pace, "The build is ready for review.", {english}, Kind::short_, 5.0,
               true),
        prompt("human-es-en-code-switch", "Spanish-English code switch",
               "Preserve the language switches and speak naturally.",
               "Mañana hacemos el deploy, revisamos the build logs, y después we ship the release si todas las "
               "pruebas pasan.",
               {spanish, english}, Kind::codeSwitch, 11.0, true),
        prompt("human-es-long", "Spanish long", full,
               "Mañana vamos a revisar el informe del proyecto, después enviaremos un resumen claro al equipo con "
               "las decisiones y los próximos pasos.",
               {spanish}, Kind::long_, 18.0, true),
        prompt("human-en-long", "English long", full,
               "Tomorrow we will review the project report, then send the team a clear summary with the decisions "
               "and the next steps.",
               {english}, Kind::long_, 18.0, true),
        prompt("human-es-delayed-onset", "Delayed Spanish onset",
               "Wait two seconds after recording begins, then speak the sentence once.",
               "Después de la pausa, esta frase debe aparecer completa desde la primera palabra.", {spanish},
               Kind::onset, 9.0, true),
        prompt("human-es-en-boundary-drift", "Spanish with English term near the window seam",
               "Speak at your normal dictation pace and say the English word naturally where it appears.",
               "Mañana vamos a revisar el informe del proyecto con todo el equipo y después enviaremos un resumen "
               "claro con todas las decisiones. Necesitamos terminar la documentación completa antes del release, "
               "para que los clientes nuevos puedan probar la versión final la próxima semana sin problemas.",
               {spanish, english}, Kind::seam, 22.0, true),
        prompt("human-es-fast-spontaneous", "Fast spontaneous Spanish",
               "Speak quickly and conversationally, as if thinking out loud. Do not read slowly.",
               "Entonces básicamente lo que estamos viendo es que el modelo funciona bastante bien cuando hablo "
               "rápido y de corrido, aunque a veces se le complica seguirme el ritmo cuando meto palabras técnicas "
               "en medio de la frase.",
               {spanish}, Kind::long_, 15.0, true),
        prompt("human-rapid-bug", "Rapid short 1 of 3", word, "Bug", {english}, Kind::short_, 3.0, true, "rapid-short"),
        prompt("human-rapid-buggy", "Rapid short 2 of 3", word, "Buggy", {english}, Kind::short_, 3.0, true,
               "rapid-short"),
        prompt("human-rapid-si", "Rapid short 3 of 3", word, "Sí", {spanish}, Kind::short_, 3.0, true, "rapid-short"),
        prompt("human-silence", "Silence control", "Remain silent for the full recording.", "", {automatic},
               Kind::silence, 5.0, false),
        prompt("human-room-noise", "Room-noise control",
               "Do not speak. Produce ordinary keyboard or desk noise during the middle three seconds.", "",
               {automatic}, Kind::noise, 5.0, false),
    };
    return {"vantoril-human-microphone-release-v1", "Vantoril human microphone release v1", std::string(kNormalization),
            std::nullopt, std::move(prompts)};
}

// The vocabulary suite's tables.
namespace VocabularyV1 {

// Each row is a term followed by the forms it may be heard as. Row order matters, since row i
// belongs to sentence i of both sentence arrays. Before adding a form, check the control sentences
// for it: "tajo" under Tahoe occurs in one of them and is accounted for in
// expectedAliasFalseFires().
const std::vector<BenchmarkVocabularyTerm>& terms() {
    static const std::vector<BenchmarkVocabularyTerm> table = {
        {"Vantoril", {"banto ril", "vanity rill", "vanto rill", "vantorel", "vántoro"}},
        {"Pixelmarrow", {"pixel marrow", "pixie marrow"}},
        {"Glintpad", {"glint pad", "glint pat", "glinn pad", "flint paddle"}},
        {"Verosk", {"verósk", "berosk", "verusk"}},
        {"Parakeet", {"para kit", "paraquet", "parakit", "parakeit"}},
        {"Nemotron", {"nemo tron", "neumotron"}},
        {"Ossavin", {"ossa vin", "ossa vino", "ossa ven", "oss vin", "ossa bin"}},
        {"Tahoe", {"ta ho", "taho", "tajo"}},
    };
    return table;
}

// Sentence i must contain term i of terms(); index 2 is Glintpad in both. The size is written out,
// so removing a line still compiles and leaves an empty last entry, which would become a speech
// prompt with no reference.
constexpr std::array<std::string_view, 8> kEnglishSentences = {
    "Please open Vantoril and start a new dictation for the meeting notes.",
    "Send the Pixelmarrow export to the printer before the client call.",
    "I paired the Glintpad with the living room television last night.",
    "The invoice from Verosk should arrive in your inbox by Friday.",
    "Switch the default model to Parakeet and run the benchmark again.",
    "Nemotron handled the Spanish transcript better than I expected today.",
    "We pinned the Ossavin revision before shipping the beta build.",
    "After the trip to Tahoe I moved the system tray item on my Linux laptop.",
};

// Paired with terms() by index just like the English array, so reordering the term table means
// reordering both arrays.
constexpr std::array<std::string_view, 8> kSpanishSentences = {
    "Abre Vantoril y dicta el resumen de la reunión de esta tarde.",
    "Necesito exportar el archivo de Pixelmarrow antes de la presentación.",
    "Configuré el Glintpad con el televisor de la sala ayer por la noche.",
    "La factura de Verosk llega a tu correo el viernes por la mañana.",
    "Cambia el modelo predeterminado a Parakeet y repite la prueba completa.",
    "Nemotron transcribió la reunión en español mejor de lo que esperaba.",
    "Fijamos la revisión de Ossavin antes de publicar la beta.",
    "Después del viaje a Tahoe moví el icono de la bandeja del sistema en Linux.",
};

// None of these forty words occurs in a control sentence, so detecting one on a control prompt is
// a false fire. Keep that true when adding a word or a sentence.
constexpr std::array<std::string_view, 40> kDecoys = {
    "Voxtrella",   "Quantibra", "Zephyrion", "Lumicasta", "Brontivex", "Orvantine", "Pelligrax", "Tessoryn",
    "Kalvoreth",   "Miravolta", "Dorvalux",  "Sintrelia", "Havokrin",  "Nubrastel", "Cerulonix", "Fabrisco",
    "Glimmerdyne", "Ostravane", "Pyrrhalis", "Quillobar", "Rendovix",  "Sabrentha", "Talvorine", "Ubristar",
    "Vandrelix",   "Wexlorian", "Xantivore", "Yorbellum", "Zandrapex", "Aventrilo", "Belcorvan", "Cindrastal",
    "Delphorix",   "Ebrantise", "Fenlorath", "Gravistel", "Holbranix", "Ixtravon",  "Jorvandel", "Korbellite",
};

// Gives 48 entries: the 40 decoys, each with an empty list of heard-as forms, then the 8 real
// terms with theirs at indexes 40 to 47. It is built anew for each control prompt, because every
// prompt owns its list.
std::vector<BenchmarkVocabularyTerm> controlVocabulary() {
    std::vector<BenchmarkVocabularyTerm> vocabulary;
    for (const auto decoy : kDecoys) vocabulary.emplace_back(decoy, std::vector<std::string>{});
    for (const auto& term : terms()) vocabulary.push_back(term);
    return vocabulary;
}

// Pads to at least two digits so that ids sort as text up to 99: 5 gives 05, 12 gives 12 and 100
// gives 100. The buffer holds seven characters and the terminator, and snprintf cuts longer output
// short instead of writing past the end.
std::string twoDigits(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of an
// accented UTF-8 letter pass through unchanged.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Adds one prompt per term, each with a vocabulary of just that term. With slug "en" and i = 2 it
// yields the id human-vocab-en-glintpad, the title "English · Glintpad" and the third English
// sentence. The slug keeps the English and Spanish ids apart.
void appendTermPrompts(std::vector<HumanMicrophonePrompt>& prompts, SpeechLanguage language, std::string_view slug,
                       std::string_view title, const std::array<std::string_view, 8>& sentences) {
    const auto& list = terms();
    // Both hold eight entries now. Taking the shorter length keeps both indexes in range if they
    // ever differ; the surplus terms or sentences would then get no prompt.
    const std::size_t count = std::min(list.size(), sentences.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& term = list[i];
        prompts.push_back(prompt("human-vocab-" + std::string(slug) + "-" + lowercased(term.term),
                                 std::string(title) + " · " + term.term,
                                 "Read the sentence naturally at your normal pace. Say the English product name "
                                 "the way you would normally say it.",
                                 std::string(sentences[i]), {language}, Kind::short_, 8.0, true, std::nullopt,
                                 std::vector<BenchmarkVocabularyTerm>{term}));
    }
}

void appendMixedPrompts(std::vector<HumanMicrophonePrompt>& prompts) {
    struct Mixed {
        std::array<std::string_view, 2> terms;
        std::string_view reference;
    };
    // Names must equal an entry of terms() exactly, capitals included, because the lookup below
    // uses ==. Across the four sentences each of the eight terms appears once. The order of names
    // sets the order in the prompt's vocabulary: the third puts Tahoe before Verosk, the reverse
    // of the table.
    static constexpr std::array<Mixed, 4> mixed = {{
        {{"Vantoril", "Parakeet"}, "Abre Vantoril y cambia el modelo a Parakeet before the demo starts."},
        {{"Glintpad", "Pixelmarrow"}, "El Glintpad ya funciona, so send the Pixelmarrow file to the team."},
        {{"Tahoe", "Verosk"}, "We drove back from Tahoe y la factura de Verosk llega mañana temprano."},
        {{"Nemotron", "Ossavin"}, "Nemotron corre más rápido now that Ossavin is pinned to the new revision."},
    }};
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        std::vector<BenchmarkVocabularyTerm> vocabulary;
        for (const auto name : mixed[i].terms)
            for (const auto& term : terms())
                if (term.term == name) {
                    // Takes the whole entry, heard-as forms included. The break leaves only the
                    // search through terms(), so the next name is still looked up; a name without
                    // a match adds nothing and the list simply ends up shorter.
                    vocabulary.push_back(term);
                    break;
                }
        prompts.push_back(prompt("human-vocab-mix-" + twoDigits(n),
                                 "Mixed Spanish-English " + std::to_string(n) + " of " + std::to_string(mixed.size()),
                                 "Read the sentence naturally at your normal pace and keep the language switches. Say "
                                 "the English product names the way you would normally say them.",
                                 std::string(mixed[i].reference), {spanish, english}, Kind::codeSwitch, 10.0, true,
                                 std::nullopt, std::move(vocabulary)));
    }
}

// The length N is deduced, so four English and five Spanish sentences share one body and the
// titles show the right total. Ids come from the position: index 4 with slug "es" gives
// human-vocab-control-es-05, and inserting a sentence renumbers those after it.
template <std::size_t N>
void appendControlPrompts(std::vector<HumanMicrophonePrompt>& prompts, SpeechLanguage language, std::string_view slug,
                          std::string_view title, const std::array<std::string_view, N>& sentences) {
    for (std::size_t i = 0; i < N; ++i) {
        const int n = static_cast<int>(i) + 1;
        prompts.push_back(prompt("human-vocab-control-" + std::string(slug) + "-" + twoDigits(n),
                                 std::string(title) + " control " + std::to_string(n) + " of " + std::to_string(N),
                                 "Read the sentence naturally at your normal pace. This sentence contains no product "
                                 "names.",
                                 std::string(sentences[i]), {language}, Kind::short_, 8.0, true, std::nullopt,
                                 controlVocabulary()));
    }
}

// Appends 8 English, 8 Spanish and 4 mixed prompts, then 4 English and 5 Spanish controls, 29 in
// all.
HumanMicrophoneSuite build() {
    std::vector<HumanMicrophonePrompt> prompts;
    appendTermPrompts(prompts, english, "en", "English", kEnglishSentences);
    appendTermPrompts(prompts, spanish, "es", "Spanish", kSpanishSentences);
    appendMixedPrompts(prompts);
    static constexpr std::array<std::string_view, 4> englishControls = {
        "Remind me to call the dentist tomorrow morning before ten.",
        "The quarterly report needs two more charts and a short summary.",
        "Book a table for four people near the station on Saturday.",
        "Bring the apple pie and the remote control to the picnic on Sunday.",
    };
    // The last sentence contains Tajo, a heard-as form of Tahoe in terms(), and so causes the one
    // expected false fire. The sentence before it has "para" and "kit" with other words between
    // them, so the Parakeet form "para kit" does not occur in it. Moving the Tajo sentence from
    // fifth place means changing the key in expectedAliasFalseFires().
    static constexpr std::array<std::string_view, 5> spanishControls = {
        "Recuérdame llamar al dentista mañana por la mañana antes de las diez.",
        "El informe trimestral necesita dos gráficas más y un resumen corto.",
        "Reserva una mesa para cuatro personas cerca de la estación el sábado.",
        "Compra fruta para cuatro personas y un kit de primeros auxilios.",
        "El río Tajo pasa por Toledo antes de llegar a Lisboa.",
    };
    appendControlPrompts(prompts, english, "en", "English", englishControls);
    appendControlPrompts(prompts, spanish, "es", "Spanish", spanishControls);
    return {std::string(kVocabularySuiteID), "Vantoril human microphone vocabulary v1", std::string(kNormalization),
            "human-microphone", std::move(prompts)};
}

}  // namespace VocabularyV1

}  // namespace

// The static is initialised once even when first calls run concurrently, and the copy lets a
// caller alter its suite without touching the shared one.
HumanMicrophoneSuite releaseV1() {
    static const HumanMicrophoneSuite suite = buildRelease();
    return suite;
}

HumanMicrophoneSuite vocabularyV1() {
    static const HumanMicrophoneSuite suite = VocabularyV1::build();
    return suite;
}

// Looks at the suite id alone and not at the prompts, so a decoded copy of the suite gets the same
// answer as the built-in one. The key ends in 05 because the Tajo sentence is the fifth Spanish
// control.
std::map<std::string, std::int64_t> expectedAliasFalseFires(const HumanMicrophoneSuite& suite) {
    if (suite.id != kVocabularySuiteID) return {};
    return {{"human-vocab-control-es-05", 1}};
}

}  // namespace HumanMicrophoneSuites

}  // namespace vantoril::core
