// The Models page's order, sections, ratings, texts and per-state controls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/presenters/model_card.h"
#include "app/presenters/model_list.h"
#include "core/catalog/vantoril_models.h"

namespace {

using namespace vantoril::app;
using vantoril::core::ModelLocation;
using vantoril::core::ModelMaturity;
using vantoril::core::SpeechLanguage;
using vantoril::core::SpeechModelDescriptor;
using vantoril::core::VantorilModels;
using CardKind = ModelCardStatus::Kind;
using Action = ModelCardAction;
// Used as error rate, speed and download fraction. With NaN the operators <, > and == all give
// false, so sorting, rating and clamping each need a defined answer for it.
constexpr double kNaNFigure = std::numeric_limits<double>::quiet_NaN();

// Figures that are not passed stay empty, which means unmeasured and is not the same as 0. The
// location keeps its default, and tests that need a cloud model set it themselves.
SpeechModelDescriptor model(std::string name, ModelMaturity maturity, std::optional<double> wer = std::nullopt,
                            std::optional<double> speed = std::nullopt) {
    SpeechModelDescriptor d;
    // The id has to be built before the name is moved on the next line; in the other order it
    // would be made from a moved-from string.
    d.id = vantoril::core::SpeechModelID("local." + name);
    d.name = std::move(name);
    d.maturity = maturity;
    d.measuredWER = wer;
    d.measuredSpeedX = speed;
    return d;
}

std::vector<std::string> names(const std::vector<SpeechModelDescriptor>& models) {
    std::vector<std::string> result;
    for (const auto& m : models) result.push_back(m.name);
    return result;
}

// Each key decides only when the ones before it tie: maturity, then the lower error rate, then the
// higher speed, then the name. Apart from the equal names, each case lists its models out of
// order, so a sort that did nothing would fail.
TEST(ModelListOrderTest, SortsByMaturityThenErrorRateThenSpeedThenName) {
    using M = ModelMaturity;
    // In the case of a rate that is not a number, "NaN" and "Unmeasured" both count as having no
    // rate and no speed, so the name decides and N comes before U. In the name case "Zulu"
    // precedes "alpha" because capital letters have lower character codes.
    struct Case {
        const char* name;
        std::vector<SpeechModelDescriptor> input;
        std::vector<std::string> expected;
    } cases[] = {
        {"lower error first whatever the speed",
         {model("B", M::supported, 0.05, 500), model("A", M::supported, 0.04, 1)},
         {"A", "B"}},
        {"specialized before experimental",
         {model("E", M::experimental, 0.01), model("S", M::specialized)},
         {"S", "E"}},
        {"recommended before supported", {model("S", M::supported, 0.01), model("R", M::recommended)}, {"R", "S"}},
        {"measured before unmeasured, even a high rate",
         {model("U", M::supported), model("H", M::supported, 0.9)},
         {"H", "U"}},
        {"without a rate the faster first",
         {model("Slow", M::supported, std::nullopt, 10), model("Fast", M::supported, std::nullopt, 90)},
         {"Fast", "Slow"}},
        {"then by name, case-sensitive",
         {model("alpha", M::supported), model("Zulu", M::supported), model("Beta", M::supported)},
         {"Beta", "Zulu", "alpha"}},
        {"equal names keep their order",
         {model("Same", M::supported), model("Same", M::supported, std::nullopt, std::nullopt)},
         {"Same", "Same"}},
        {"a rate that is not a number counts as missing",
         {model("NaN", M::supported, kNaNFigure), model("Unmeasured", M::supported),
          model("Measured", M::supported, 0.2)},
         {"Measured", "NaN", "Unmeasured"}},
        {"a speed that is not a number counts as 0",
         {model("NaN", M::supported, std::nullopt, kNaNFigure), model("Slow", M::supported, std::nullopt, 1)},
         {"Slow", "NaN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only names are compared, which keeps NaN figures out of the equality check, where they
        // would not even equal themselves.
        EXPECT_EQ(names(ModelListOrder::sorted(c.input)), c.expected);
    }
}

TEST(ModelListOrderTest, ARateThatIsNotANumberKeepsTheOrderStrictAndWeak) {
    // With NaN compared directly a NaN model would be "equal" to both 0.1 and
    // 0.3 while 0.1 comes before 0.3: no strict weak order.
    const auto a = model("A", ModelMaturity::supported, 0.1);
    // Placed between the two measured models on purpose: it must sort after both, although 0.1 and
    // 0.3 differ from each other.
    const auto n = model("N", ModelMaturity::supported, kNaNFigure);
    const auto c = model("C", ModelMaturity::supported, 0.3);
    EXPECT_TRUE(ModelListOrder::before(a, n));
    EXPECT_TRUE(ModelListOrder::before(c, n));
    EXPECT_FALSE(ModelListOrder::before(n, a));
    // A model must not come before itself. The standard sorting algorithms require this of their
    // comparison, and their behaviour is undefined without it.
    EXPECT_FALSE(ModelListOrder::before(n, n));
}

TEST(ModelSectionsTest, TheCatalogueFallsIntoItsThreeSections) {
    // Runs on the real catalogue, so adding, removing or renaming a model there means changing the
    // counts and names below.
    const auto sections = modelSections(VantorilModels::local(), VantorilModels::cloud());
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].title, "Recommended local");
    EXPECT_EQ(sections[0].models.size(), 8u);
    EXPECT_EQ(sections[1].title, "Quality and research");
    // Sorted by name first, so this check covers only which models belong here. Their order within
    // the section is checked separately below.
    auto quality = names(sections[1].models);
    std::sort(quality.begin(), quality.end());
    EXPECT_EQ(quality, (std::vector<std::string>{"Canary 1B v2 \u00b7 Benchmark", "Cohere Transcribe \u00b7 Quality",
                                                 "Parakeet Unified \u00b7 English Instant"}));
    // Each section is in list order.
    for (const auto& section : sections) EXPECT_EQ(ModelListOrder::sorted(section.models), section.models);
    EXPECT_EQ(sections[2].title, "OpenAI cloud");
    EXPECT_EQ(sections[2].models.size(), 3u);
    for (const auto& m : sections[2].models) EXPECT_EQ(m.location, ModelLocation::cloud);
    // A section that keeps nothing is still there.
    EXPECT_TRUE(modelSections({}, {})[1].models.empty());
}

// Every value goes through both ratings, so 120 is the top speed but the worst error rate, and 0
// the reverse. Speed steps include their lower bound: 120 gives 5 and 119.9 gives 4. Accuracy
// steps exclude their upper bound: 0.049 gives 5 and 0.05 already 4. NaN counts as measured and
// gets the lowest rating, 1; only a missing value gives no rating.
TEST(ModelRatingTest, ThresholdsOfSpeedAndAccuracy) {
    struct Case {
        std::optional<double> value;
        std::optional<int> speed;
        std::optional<int> accuracy;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {120, 5, 1},
        {119.9, 4, 1},
        {60, 4, 1},
        {30, 3, 1},
        {10, 2, 1},
        {9.99, 1, 1},
        {0, 1, 5},
        {0.049, 1, 5},
        {0.05, 1, 4},
        {0.07, 1, 3},
        {0.09, 1, 2},
        {0.12, 1, 1},
        {kNaNFigure, 1, 1},
    };
    for (const auto& c : cases) {
        // A missing value is traced as -1, which no case uses as a real value.
        SCOPED_TRACE(c.value ? *c.value : -1);
        EXPECT_EQ(ModelRating::speed(c.value), c.speed);
        EXPECT_EQ(ModelRating::accuracy(c.value), c.accuracy);
    }
    using S = MeterSegment;
    // Segments fill from the left and stop at five, so a rating of 7 looks like 5. No rating gives
    // its own segment kind, to tell it apart from a rating of 0 with five empty segments.
    EXPECT_EQ(meterSegments(3), (std::array<S, 5>{S::filled, S::filled, S::filled, S::empty, S::empty}));
    EXPECT_EQ(meterSegments(0), (std::array<S, 5>{S::empty, S::empty, S::empty, S::empty, S::empty}));
    EXPECT_EQ(meterSegments(7), (std::array<S, 5>{S::filled, S::filled, S::filled, S::filled, S::filled}));
    EXPECT_EQ(meterSegments(std::nullopt),
              (std::array<S, 5>{S::unrated, S::unrated, S::unrated, S::unrated, S::unrated}));
}

// Providers are found by a name inside the text, whatever its case. When two names occur, NVIDIA
// wins over Cohere even if Cohere is written first.
TEST(ModelCardTextsTest, ProviderBadgesAndLanguages) {
    using B = ModelProviderBadge;
    EXPECT_EQ(B::make("NVIDIA / Corvenel", true).kind, B::Kind::nvidia);
    EXPECT_EQ(B::make("Cohere / Corvenel", true).kind, B::Kind::cohere);
    EXPECT_EQ(B::make("Made by oPeNaI", false).kind, B::Kind::openAI);
    EXPECT_EQ(B::make("Cohere and NVIDIA", true).kind, B::Kind::nvidia);
    // For a provider that is not recognised the second argument decides: true gives the processor
    // symbol with a tint, false the cloud symbol without one.
    const auto local = B::make("Someone", true);
    const auto remote = B::make("Someone", false);
    EXPECT_EQ(local.symbol(), "cpu.fill");
    EXPECT_EQ(local.tint(), Palette::success);
    EXPECT_EQ(remote.symbol(), "cloud.fill");
    EXPECT_EQ(remote.tint(), std::nullopt);

    // Sets nothing but the languages, so the summaries below depend on the set alone.
    auto languages = [](std::set<SpeechLanguage> set) {
        SpeechModelDescriptor d;
        d.supportedLanguages = std::move(set);
        return languageSummary(d);
    };
    using L = SpeechLanguage;
    // The automatic entry replaces the whole list, even with two languages named beside it.
    EXPECT_EQ(languages({L::automatic, L::english, L::spanish}), "100+ via auto");
    // Spanish is written first here but English is shown first, because a std::set does not keep
    // the order of insertion.
    EXPECT_EQ(languages({L::spanish, L::english}), "English, Spanish");
    EXPECT_EQ(languages({L::german}), "German");
    EXPECT_EQ(languages({}), "");
    // The result of the lookup is dereferenced unchecked, so this id has to stay in the catalogue.
    // Its languages are shown as a count instead of by name.
    EXPECT_EQ(languageSummary(*VantorilModels::descriptor(VantorilModels::parakeetTDTSpanishBatch)), "25 languages");
}

// The full line and the compact text come from the same descriptor and state. The size on disk
// beats the download estimate, and a cloud model shows no byte count.
TEST(ModelCardTextsTest, SizeLinesByStateAndLocation) {
    auto local = model("L", ModelMaturity::supported);
    // Sizes are shown in decimal units: 480,000,000 bytes become 480 MB, where division by 1024
    // twice would give about 458.
    local.approximateDownloadBytes = 480'000'000;
    auto bare = model("B", ModelMaturity::supported);
    SpeechModelDescriptor cloud = model("C", ModelMaturity::supported);
    cloud.location = ModelLocation::cloud;
    // The inner braces are the status (kind, fraction, text), and the number after them is the
    // installed size in bytes.
    const ModelCardState installed{{CardKind::ready, 0, ""}, 1'230'000'000};
    struct Case {
        const char* name;
        SpeechModelDescriptor d;
        std::optional<ModelCardState> state;
        std::optional<ModelSizeLine> line;
        std::string compact;
    } cases[] = {
        {"installed size wins", local, installed, ModelSizeLine{"Size on disk", "1.23 GB"}, "1.23 GB"},
        {"download estimate", local, std::nullopt, ModelSizeLine{"Download", "\u2248 480 MB"}, "480 MB"},
        {"ready without size keeps the estimate", local, ModelCardState{{CardKind::ready, 0, ""}, std::nullopt},
         ModelSizeLine{"Download", "\u2248 480 MB"}, "480 MB"},
        {"no estimate", bare, std::nullopt, std::nullopt, "\u2014"},
        {"cloud", cloud, std::nullopt, ModelSizeLine{"Size", "Runs remotely"}, "Cloud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With neither size nor estimate the full line is absent, while the compact text still
        // shows a dash. Only the full line marks an estimate with the "about equal" sign.
        EXPECT_EQ(sizeSummary(c.d, c.state), c.line);
        EXPECT_EQ(compactSize(c.d, c.state), c.compact);
    }
}

TEST(ModelCardTextsTest, MetadataCellsFormatWithAFullStopAndExplainThemselves) {
    // The figures have more or fewer digits than are shown, so the cells check the rounding: 62.34
    // becomes 62.3, 0.0452 becomes 4.52%, and 0.031 is padded to 3.10%.
    auto d = model("M", ModelMaturity::supported, 0.0452, 62.34);
    d.provider = "NVIDIA";
    d.supportedLanguages = {SpeechLanguage::english};
    d.measuredProductWER = 0.031;
    d.measuredPreparationSeconds = 1.5;
    d.measuredFirstInferenceSeconds = 0.25;
    // Longer than what is displayed: the detail line below keeps only the first ten characters.
    d.sourceRevision = "aed02740059203c4a87495924f685de3722ae9ce";
    d.evidenceLabel = "English core N=3, 2026-07-30";
    const auto cells = metadataCells(d, std::nullopt);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& cell : cells) shown.emplace_back(cell.label, cell.value);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Provider", "NVIDIA"},   {"Languages", "English"},  {"Speed", "62.3\u00d7 realtime"}, {"Strict WER", "4.52%"},
        {"Product WER", "3.10%"}, {"Preparation", "1.50 s"}, {"First inference", "0.25 s"}};
    // Comparing the whole list fixes the order of the cells and also fails on an extra or missing
    // one.
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(cells[0].tooltip, "NVIDIA");  // no explanation: the value
    // The explanation is dereferenced, so "Speed" has to keep one.
    EXPECT_EQ(cells[2].tooltip, *metadataExplanation("Speed"));
    EXPECT_EQ(detailLines(d).revision, "Weights pinned at aed0274005");
    EXPECT_EQ(detailLines(d).evidence, "Catalogue benchmark, not this computer: English core N=3, 2026-07-30");

    SpeechModelDescriptor cloud = model("C", ModelMaturity::supported);
    cloud.location = ModelLocation::cloud;
    // Returns nothing when there is no Cost cell at all. That separates the local model, which has
    // none, from a cloud model whose cell says that no price is published.
    auto costOf = [](const SpeechModelDescriptor& m) -> std::optional<std::string> {
        for (const auto& cell : metadataCells(m, std::nullopt)) {
            if (cell.label == "Cost") return cell.value;
        }
        return std::nullopt;
    };
    EXPECT_EQ(costOf(cloud), "Not separately published");
    EXPECT_EQ(costOf(d), std::nullopt);
    // Once a minute rate is set, the cell shows it with four decimals, so 0.006 reads $0.0060.
    // Marking the rate as an estimate only puts a tilde in front.
    cloud.usagePricing = vantoril::core::ModelUsagePricing{};
    cloud.usagePricing->usdPerAudioMinute = 0.006;
    EXPECT_EQ(costOf(cloud), "$0.0060 / min");
    cloud.usagePricing->minuteRateIsEstimate = true;
    EXPECT_EQ(costOf(cloud), "~$0.0060 / min");
}

TEST(ModelCardTextsTest, MeterHelpNeverPrintsAnInfiniteOrNegativeTime) {
    // The time is one minute divided by the speed: 60 / 30 = 2.0 s.
    EXPECT_EQ(speedHelp(30),
              "Speed \u00b7 30.0\u00d7 realtime, so a minute of audio finishes in about 2.0 s. Higher is faster.");
    EXPECT_EQ(accuracyHelp(0.0512), "Accuracy \u00b7 5.12% strict WER. Lower is more accurate.");
    EXPECT_EQ(speedHelp(std::nullopt), "Speed has not been measured for this route.");
    EXPECT_EQ(accuracyHelp(std::nullopt), "Accuracy has not been measured for this route.");
    // Put into the same division, 0 would give an infinite time and -4 would give -15 s. An
    // infinite speed would print "inf" as the speed itself.
    for (double bad : {0.0, -4.0, kNaNFigure, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        const std::string help = speedHelp(bad);
        // These are plain substring searches, so new wording with "inf" or "nan" inside a word,
        // such as "information", would fail here too.
        EXPECT_EQ(help.find("inf"), std::string::npos) << help;
        EXPECT_EQ(help.find("about -"), std::string::npos) << help;
        EXPECT_EQ(help.find("nan"), std::string::npos) << help;
    }
}

// Infinity clamps to 1 like any value that is too large, but NaN needs its own rule: comparing it
// with both limits is false, so a clamp made of < and > alone would let it through.
TEST(ModelCardTextsTest, ProgressIsClampedAndNotANumberIsZero) {
    struct Case {
        double in, out;
    } cases[] = {{0.5, 0.5}, {-0.2, 0}, {1.7, 1}, {kNaNFigure, 0}, {std::numeric_limits<double>::infinity(), 1}};
    for (const auto& c : cases) EXPECT_EQ(progressFraction(c.in), c.out) << c.in;
    // One card is used for both checks. The controls are made from it on each call, so the
    // fraction changed below shows up in the next result.
    ModelCardContext card{model("L", ModelMaturity::supported),
                          ModelCardState{{CardKind::downloading, kNaNFigure, "x"}, {}}};
    EXPECT_EQ(compactAction(card).fraction, 0);
    card.state->status.fraction = 3;
    EXPECT_EQ(primaryActions(card)[0].fraction, 1);
}

// The text form of one card's controls in its three places, so that a whole state can be compared
// with a few strings.
struct Shown {
    std::string compact;
    std::vector<std::string> primary;
    std::vector<std::string> menu;
};

// Each control as "text" with "!" when disabled; progress bars as "bar<width>".
Shown shownFor(const ModelCardContext& card) {
    auto describe = [](const ModelCardControl& c) {
        std::string text;
        switch (c.kind) {
            // The width is part of the text, so the cases fix the compact bar at 78 and the full
            // one at 108. It has to be an integer, since std::to_string would write a floating
            // value with six decimals.
            case ModelCardControl::Kind::progressBar: text = "bar" + std::to_string(c.width); break;
            case ModelCardControl::Kind::spinner: text = "spinner"; break;
            // Every other kind is reduced to its text, so a label and a button with equal wording
            // look the same in these cases.
            default: text = c.text; break;
        }
        return c.enabled ? text : text + "!";
    };
    Shown shown{describe(compactAction(card)), {}, {}};
    for (const auto& c : primaryActions(card)) shown.primary.push_back(describe(c));
    for (const auto& item : contextMenu(card)) shown.menu.push_back(item.enabled ? item.title : item.title + "!");
    return shown;
}

TEST(ModelCardControlsTest, EachStateOffersItsControls) {
    const auto local = model("L", ModelMaturity::supported);
    auto cloud = model("C", ModelMaturity::supported);
    cloud.location = ModelLocation::cloud;
    // The fraction is always 0.25 and there is no installed size. Neither appears in the described
    // texts, so neither affects a case.
    auto state = [](CardKind kind, std::string text = {}) { return ModelCardState{{kind, 0.25, std::move(text)}, {}}; };
    struct Case {
        const char* name;
        // After the descriptor and the state come three flags by position: selected, busy and
        // checking. Flags that are left out act as false.
        ModelCardContext card;
        std::string compact;
        std::vector<std::string> primary;
        std::vector<std::string> menu;
    } cases[] = {
        {"no state yet", {local, std::nullopt}, "spinner", {"spinner"}, {}},
        {"downloading",
         {local, state(CardKind::downloading, "Fetching")},
         "bar78",
         {"bar108", "Fetching", "Pause"},
         {"Pause download"}},
        {"failed local", {local, state(CardKind::failed, "Disk full")}, "Retry", {"Failed", "Disk full", "Retry"}, {}},
        {"failed cloud",
         {cloud, state(CardKind::failed, "Bad key")},
         "Configure",
         {"Failed", "Bad key", "Configure"},
         {}},
        {"not installed local", {local, state(CardKind::notInstalled)}, "Download", {"Download"}, {}},
        {"not installed cloud", {cloud, state(CardKind::notInstalled)}, "Configure", {"Configure"}, {}},
        {"configured", {cloud, state(CardKind::configured)}, "Verify", {"Unverified", "Verify"}, {}},
        {"configured while checking",
         {cloud, state(CardKind::configured), false, false, true},
         "Verify!",
         {"Unverified", "Verify!"},
         {}},
        {"ready, not selected",
         {local, state(CardKind::ready)},
         "Use",
         {"Use", "Remove"},
         {"Use this model", "Remove"}},
        {"ready and selected", {local, state(CardKind::ready), true}, "In use", {"Selected!", "Remove"}, {"Remove"}},
        {"ready cloud", {cloud, state(CardKind::ready)}, "Use", {"Use"}, {"Use this model"}},
        {"research only",
         {local, state(CardKind::researchOnly)},
         "Evidence only",
         {"Evidence only", "Not runnable"},
         {}},
        // While busy: Download, Use and Remove are off; Retry, Pause and
        // "Use this model" stay on.
        {"busy not installed", {local, state(CardKind::notInstalled), false, true}, "Download!", {"Download!"}, {}},
        {"busy ready",
         {local, state(CardKind::ready), false, true},
         "Use!",
         {"Use!", "Remove!"},
         {"Use this model", "Remove!"}},
        {"busy failed", {local, state(CardKind::failed, "x"), false, true}, "Retry", {"Failed", "x", "Retry"}, {}},
        {"busy downloading",
         {local, state(CardKind::downloading, "y"), false, true},
         "bar78",
         {"bar108", "y", "Pause"},
         {"Pause download"}},
    };
    // Location changes the way out of a state: a failed local model offers Retry and a failed
    // cloud model Configure, and a ready cloud model has no Remove. A selected model shows a
    // disabled "Selected" and loses "Use this model" from its menu.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown shown = shownFor(c.card);
        EXPECT_EQ(shown.compact, c.compact);
        EXPECT_EQ(shown.primary, c.primary);
        EXPECT_EQ(shown.menu, c.menu);
    }
    // The spoken label adds the model's name, as the visible text "Configure" is the same on each
    // cloud card.
    EXPECT_EQ(primaryActions({cloud, state(CardKind::notInstalled)})[0].accessibilityLabel, "Configure C");
    // Passing true first means not selected even though the two ids match; with false the matching
    // ids decide.
    EXPECT_FALSE(isModelSelected(true, local.id, local.id));
    EXPECT_TRUE(isModelSelected(false, local.id, local.id));
}

}  // namespace
