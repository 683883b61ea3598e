/*
 * Builds a scrolling page of six cards with benchmark figures, notes and commands to copy.
 * Everything is created once in the constructor: each card method returns a parentless card, and
 * the constructor then places the cards in one column. Only the decision card reads the
 * BenchmarkDecision passed in; the others draw on constant tables and fixed text. The small
 * helpers at the top give the cards their common labels, pills, headers and footers. No benchmark
 * runs from here, and the buttons do no more than put a command on the clipboard.
 */
#include "app/views/benchmarks_page.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/views/page_labels.h"
#include "app/views/shell_colors.h"
#include "app/views/vant_card.h"

namespace vantoril::app {
namespace {

// Maps a tint to a colour for the given palette. The switch has no default, so a compiler can warn
// when a new tint is not handled; the return after it covers values outside the enum.
QColor benchmarkColor(BenchmarkTint tint, const QPalette& palette) {
    switch (tint) {
        case BenchmarkTint::primary: return palette.color(QPalette::WindowText);
        case BenchmarkTint::secondary: return palette.color(QPalette::PlaceholderText);
        case BenchmarkTint::info: return resolve(Palette::info, palette);
        case BenchmarkTint::warning: return resolve(Palette::warning, palette);
        case BenchmarkTint::success: return resolve(Palette::success, palette);
        case BenchmarkTint::red: return resolve(SystemColors::red, palette);
    }
    return palette.color(QPalette::WindowText);
}

QFont benchmarkMono(int pixels, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The text is converted to a QString before the function returns, so a view of a temporary string
// is fine for the length of the call.
QLabel* benchmarkText(QWidget* parent, std::string_view text, double pixels, QFont::Weight weight = QFont::Normal,
                      bool secondary = false) {
    QLabel* label = pageLabel(parent, pixels, weight, secondary);
    label->setText(pageText(text));
    return label;
}

QLabel* benchmarkNote(QWidget* parent, std::string_view text, double pixels = 10) {
    QLabel* label = benchmarkText(parent, text, pixels, QFont::Normal, true);
    label->setWordWrap(true);
    return label;
}

QLabel* benchmarkFigure(QWidget* parent, const std::string& text, QFont::Weight weight = QFont::DemiBold) {
    QLabel* label = new QLabel(pageText(text), parent);
    label->setFont(benchmarkMono(13, weight));
    return label;
}

// Shows an artifact name on one line of at most 520 pixels, with the full name in the tooltip. The
// middle is cut rather than the end, so both the start and the tail of a long name stay readable.
QLabel* benchmarkArtifactLine(QWidget* parent, std::string_view artifact) {
    QLabel* label = new QLabel(parent);
    label->setFont(benchmarkMono(11, QFont::Normal));
    setPageLabelColor(label, label->palette().color(QPalette::PlaceholderText));
    const QString full = pageText(artifact);
    // Measured with the label's own metrics, so the font must be set before this line or the cut
    // would be worked out for a different face.
    label->setText(label->fontMetrics().elidedText(full, Qt::ElideMiddle, 520));
    label->setToolTip(QStringLiteral("Pinned artifact: ") + full);
    return label;
}

// Title and caption on the left, one trailing element on the right.
QHBoxLayout* benchmarkCardHeader(QWidget* parent, std::string_view title, std::string_view caption, QWidget* trailing,
                                 bool centred) {
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(benchmarkText(parent, title, 18, QFont::DemiBold));
    QLabel* captionLabel = benchmarkNote(parent, caption, 11);
    texts->addWidget(captionLabel);
    // The stretch of 1 gives the texts all spare width, which lets the caption wrap there and
    // pushes the trailing element to the right edge.
    row->addLayout(texts, 1);
    row->addWidget(trailing, 0, centred ? Qt::AlignVCenter : Qt::AlignTop);
    // setAlignment() finds only a layout the row already holds, so it has to follow addLayout().
    row->setAlignment(texts, centred ? Qt::AlignVCenter : Qt::AlignTop);
    return row;
}

// The pill receives a finished colour, worked out from the parent's palette when the pill is made.
StatusPill* benchmarkPill(QWidget* parent, std::string_view text, BenchmarkTint tint) {
    return new StatusPill(pageText(text), benchmarkColor(tint, parent->palette()), parent);
}

QLabel* benchmarkHeading(QWidget* parent, std::string_view text) {
    return benchmarkText(parent, text, AppFont::meta.pointSize, QFont::Normal, true);
}

// Takes a grid row of its own and spans the given number of columns, so the count must match the
// table's headings.
void benchmarkDivider(QGridLayout* grid, int row, int columns, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    grid->addWidget(line, row, 0, 1, columns);
}

// The command line on the emphasis colour, selectable.
class BenchmarkCommandBlock : public QLabel {
public:
    BenchmarkCommandBlock(std::string_view command, QWidget* parent) : QLabel(pageText(command), parent) {
        setFont(benchmarkMono(12, QFont::Normal));
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setWordWrap(true);
        // The 14 pixel margin keeps the text clear of the edge and of the corners, which are
        // rounded by 12.
        setContentsMargins(14, 14, 14, 14);
        setPageLabelColor(this, resolve(Palette::onEmphasis, palette()));
    }

protected:
    // Draws the background first and lets QLabel put the text on top. The fill is resolved at each
    // paint and so follows a palette change, while the text colour is set once in the constructor.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = resolve(Palette::emphasis, palette());
        fill.setAlphaF(0.92);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(shape, fill);
        // QLabel::paintEvent() opens its own painter on this widget, and a widget can have only
        // one active at a time, so this one must end first.
        painter.end();
        QLabel::paintEvent(event);
    }
};

// The click handler keeps only a view of the command, so the text behind it must outlive the
// button. The callers here pass BenchmarkCommands constants. Using parent as the context drops the
// connection when the parent is destroyed.
QPushButton* benchmarkCopyButton(QWidget* parent, const char* title, std::string_view command) {
    auto* button = new QPushButton(QString::fromUtf8(title), parent);
    QObject::connect(button, &QPushButton::clicked, parent, [command] { copyBenchmarkCommand(command); });
    return button;
}

// A footer label: an icon from the desktop theme and a short text.
QWidget* benchmarkFooterLabel(QWidget* parent, std::string_view text, const char* themeIcon) {
    auto* item = new QWidget(parent);
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* icon = new QLabel(item);
    // An icon the theme lacks gives an empty pixmap, which leaves the text to stand alone.
    icon->setPixmap(QIcon::fromTheme(QString::fromUtf8(themeIcon)).pixmap(12, 12));
    row->addWidget(icon);
    row->addWidget(benchmarkText(item, text, 10, QFont::Medium, true));
    return item;
}

QHBoxLayout* benchmarkFooterRow() {
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    return row;
}

}  // namespace

// Replaces whatever the clipboard held with the command as plain text.
void copyBenchmarkCommand(std::string_view command) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(pageText(command));
}

// The decision is needed only while the cards are built; the widgets keep their own text, so a
// different decision takes a new page.
BenchmarksPage::BenchmarksPage(BenchmarkDecision decision, QWidget* parent) : QScrollArea(parent) {
    // Lets the content follow the width of the view, so long notes wrap instead of scrolling
    // sideways.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // A bar that is always there keeps the usable width constant, so text does not wrap anew when
    // the content grows past the view.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setWindowTitle(QStringLiteral("Benchmarks"));
    setToolTip(QString());
    auto* content = new QWidget;
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* column = new QWidget(content);
    column->setMaximumWidth(1060);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);
    // The alignment holds the column at the top left, and its maximum keeps lines from running
    // wider than 1060 pixels in a large window.
    outer->addWidget(column, 1, Qt::AlignLeft | Qt::AlignTop);
    setWidget(content);

    auto* title = benchmarkText(column, "Benchmarks", AppFont::display.pointSize, QFont::DemiBold);
    auto* subtitle =
        benchmarkText(column, "Reference figures from the catalogue's benchmark runs, not measured on this computer",
                      13, QFont::Normal, true);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    stack->addLayout(titles);

    // The order in this list is the order on the page. The calls also set copyLocal_, copyHuman_
    // and copyCore_ as a side effect, so those pointers are valid only from here on.
    cards_ = {methodologyCard(),     currentDecisionCard(decision), shortUtteranceCard(),
              humanMicrophoneCard(), priorEvidenceCard(),           harnessCard()};
    for (VantCard* card : cards_) {
        card->setParent(column);
        // Set here for all cards alike, which is why the card methods leave the spacing of rows()
        // alone.
        card->rows()->setSpacing(14);
        stack->addWidget(card);
    }
    stack->addStretch(1);
}

// Puts the explanation on the left, taking the spare width, and a fixed 320 pixel block of metric
// chips on the right.
VantCard* BenchmarksPage::methodologyCard() {
    auto* card = new VantCard;
    auto* row = new QHBoxLayout;
    row->setSpacing(28);
    auto* left = new QVBoxLayout;
    left->setSpacing(8);
    left->addWidget(benchmarkText(card, "What the harness records", 18, QFont::DemiBold));
    QLabel* body = benchmarkNote(card,
                                 "No single headline latency. Cold preparation is separated from warm inference, N "
                                 "runs are retained, and every artifact pins the app and Ossavin revisions.",
                                 12);
    left->addWidget(body);
    left->addStretch(1);
    row->addLayout(left, 1);

    auto* cluster = new QWidget(card);
    cluster->setFixedWidth(320);
    auto* grid = new QGridLayout(cluster);
    grid->setContentsMargins(0, 0, 0, 0);
    // With gaps of 8, three columns have (320 - 16) / 3, about 101 pixels each, while a fourth
    // would leave (320 - 24) / 4 = 74, below the 90 wanted.
    grid->setSpacing(8);
    // Columns of at least 90 px across 320 px: three.
    constexpr int kChipColumns = 3;
    const QColor info = resolve(Palette::info, palette());
    for (std::size_t i = 0; i < kBenchmarkMetricChips.size(); ++i) {
        QLabel* chip = benchmarkText(cluster, kBenchmarkMetricChips[i], 10, QFont::DemiBold);
        chip->setAlignment(Qt::AlignCenter);
        chip->setContentsMargins(10, 7, 10, 7);
        QColor fill = info;
        fill.setAlphaF(0.1);
        // Each arg() fills the lowest-numbered marker still left, so the calls must stay in the
        // order red, green, blue, alpha. The colour parts go in as numbers from 0 to 255 and alpha
        // as a fraction.
        chip->setStyleSheet(QStringLiteral("background-color: rgba(%1,%2,%3,%4); border-radius: 8px;")
                                .arg(fill.red())
                                .arg(fill.green())
                                .arg(fill.blue())
                                .arg(fill.alphaF()));
        // Fills the grid row by row: chip 4 lands in row 4 / 3 = 1 and column 4 % 3 = 1.
        grid->addWidget(chip, static_cast<int>(i) / kChipColumns, static_cast<int>(i) % kChipColumns);
    }
    row->addWidget(cluster, 0, Qt::AlignTop);
    card->rows()->addLayout(row);
    return card;
}

// Lists the routes of the decision in a table, followed by two summary lines and the artifacts
// behind the rows. The figures in the table come from decision, but those in the caption and notes
// are fixed text and have to be edited by hand when the data changes.
VantCard* BenchmarksPage::currentDecisionCard(const BenchmarkDecision& decision) {
    auto* card = new VantCard;
    card->rows()->addLayout(
        benchmarkCardHeader(card, "Current local vs cloud decision",
                            "Core manifest, N=3, one build for every route. Strict WER remains the decision metric.",
                            benchmarkPill(card, "Reference run", BenchmarkTint::success), false));

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(9);
    const char* headings[] = {"Backend", "Strict WER", "Product WER", "Wall speed", "Preparation", "Role"};
    // The loop bound, the divider's span and the stretch column below all repeat the number of
    // headings, so adding a column means changing each of them.
    for (int column = 0; column < 6; ++column)
        grid->addWidget(benchmarkHeading(card, headings[column]), 0, column, Qt::AlignLeft);
    benchmarkDivider(grid, 1, 6, card);
    // Kept in a local because both the table and the artifact list walk it, which gives them the
    // same order.
    const auto rows = decision.rows();
    // Row 0 holds the headings and row 1 the divider, so data starts at row 2.
    int line = 2;
    for (const BenchmarkDecisionRow& row : rows) {
        grid->addWidget(benchmarkText(card, row.name, 11, QFont::Medium), line, 0);
        grid->addWidget(benchmarkFigure(card, row.strictWER), line, 1);
        grid->addWidget(benchmarkFigure(card, row.productWER), line, 2);
        grid->addWidget(benchmarkFigure(card, row.wallSpeed), line, 3);
        grid->addWidget(benchmarkFigure(card, row.preparation, QFont::Normal), line, 4);
        grid->addWidget(benchmarkPill(card, row.role, row.roleTint), line, 5, Qt::AlignLeft);
        ++line;
    }
    // Column 6 is one past the last used column, 5. As an empty column with all the stretch, it
    // takes the spare width and keeps the table packed to the left.
    grid->setColumnStretch(6, 1);
    card->rows()->addLayout(grid);

    auto* summary = benchmarkFooterRow();
    // Wider than the 14 that benchmarkFooterRow() sets, since these two labels are longer phrases.
    summary->setSpacing(18);
    summary->addWidget(benchmarkFooterLabel(card, decision.qualitySummary(), "edit-find"));
    summary->addWidget(benchmarkFooterLabel(card, decision.speedSummary(), "power-profile-performance"));
    summary->addStretch(1);
    card->rows()->addLayout(summary);

    auto* artifacts = new QVBoxLayout;
    artifacts->setSpacing(3);
    for (const BenchmarkDecisionRow& row : rows) {
        // A row without an artifact adds no line, so the list can be shorter than the table.
        if (row.artifact) artifacts->addWidget(benchmarkArtifactLine(card, *row.artifact));
    }
    card->rows()->addLayout(artifacts);
    card->rows()->addWidget(benchmarkNote(
        card,
        "Preparation is artifact-specific: this paired local run reused the compiled model plan (0.15 s), while a "
        "fresh "
        "packaged process immediately beforehand took 18.42 s. Neither is a universal startup constant."));
    card->rows()->addWidget(benchmarkNote(
        card,
        "Product WER only equates versioned English/Spanish number and millimeter formatting. Names, grammar, "
        "missing words, and unsupported languages remain strict errors."));
    return card;
}

// The table and the artifact list both come from TrueShortBenchmarkPresentation::rows, while the
// notes are literal text. The 8.80 speed ratio, for one, is not calculated from the rows and must
// be kept in step with them by hand.
VantCard* BenchmarksPage::shortUtteranceCard() {
    auto* card = new VantCard;
    card->rows()->addLayout(benchmarkCardHeader(card, "True-short multilingual guardrail",
                                                "Ten 0.96\u20131.85 second probes, corrected v2 language hints, N=3. "
                                                "Diagnostic only, not a representative corpus.",
                                                benchmarkPill(card, "Reference run", BenchmarkTint::success), false));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(8);
    const char* headings[] = {"Backend", "Strict WER", "Exact cases", "Wall speed", "Remaining"};
    for (int column = 0; column < 5; ++column)
        grid->addWidget(benchmarkHeading(card, headings[column]), 0, column, Qt::AlignLeft);
    benchmarkDivider(grid, 1, 5, card);
    int line = 2;
    for (const TrueShortBenchmarkRow& row : TrueShortBenchmarkPresentation::rows) {
        grid->addWidget(benchmarkText(card, row.name, 11, QFont::Medium), line, 0);
        QLabel* wer = benchmarkFigure(card, benchmarkPercent(row.strictWER));
        // Only the error rate of a preferred row is tinted as a success; the other figures keep
        // the normal text colour.
        setPageLabelColor(wer,
                          benchmarkColor(row.isPreferred ? BenchmarkTint::success : BenchmarkTint::primary, palette()));
        grid->addWidget(wer, line, 1);
        grid->addWidget(benchmarkFigure(card, std::string(row.exactCases)), line, 2);
        grid->addWidget(benchmarkFigure(card, benchmarkSpeed(row.wallSpeedX)), line, 3);
        grid->addWidget(benchmarkText(card, row.remainingFailure, 10, QFont::Normal, true), line, 4);
        ++line;
    }
    grid->setColumnStretch(5, 1);
    card->rows()->addLayout(grid);
    card->rows()->addWidget(benchmarkNote(
        card,
        "The v2 manifest correctly marks English technical probes as Spanish-English code switches. That change "
        "recovered Bug in 3/3 direct OpenAI A/B runs and exposed the old Spanish-only cloud score as confounded. "
        "Local remains more reliable and 8.80\u00d7 faster here; both routes remain unreliable on isolated Se."));
    auto* action = new QHBoxLayout;
    action->setSpacing(12);
    copyLocal_ = benchmarkCopyButton(card, "Copy local command", BenchmarkCommands::trueShort);
    action->addWidget(copyLocal_);
    auto* artifacts = new QVBoxLayout;
    artifacts->setSpacing(2);
    // A second pass over the same rows, so the artifact lines stand in table order beside the copy
    // button.
    for (const TrueShortBenchmarkRow& row : TrueShortBenchmarkPresentation::rows)
        artifacts->addWidget(benchmarkArtifactLine(card, row.artifact));
    action->addLayout(artifacts, 1);
    card->rows()->addLayout(action);
    return card;
}

// Has no results table: it shows how to start the guided recording run, with the command in full
// and a button to copy it.
VantCard* BenchmarksPage::humanMicrophoneCard() {
    auto* card = new VantCard;
    card->rows()->addLayout(
        benchmarkCardHeader(card, "Human microphone release gate",
                            "One local capture session, reusable across every local and explicit cloud backend.",
                            benchmarkPill(card, "Human run required", BenchmarkTint::warning), false));
    card->rows()->addWidget(benchmarkNote(
        card,
        "The guided suite pins an exact input device and records Spanish, English, code-switching, short and long "
        "speech, delayed onset, silence, room noise, plus rapid Bug / Buggy / S\u00ed captures. It requires LIVE "
        "attestation and never uploads audio without --cloud.",
        11));
    // The block and the copy button below use the same constant, so what is shown is also what
    // gets copied.
    card->rows()->addWidget(new BenchmarkCommandBlock(BenchmarkCommands::humanMicrophone, card));
    auto* footer = benchmarkFooterRow();
    copyHuman_ = benchmarkCopyButton(card, "Copy human QA command", BenchmarkCommands::humanMicrophone);
    footer->addWidget(copyHuman_);
    // The case count is fixed text and does not follow the suite by itself.
    footer->addWidget(benchmarkFooterLabel(card, "11 cases", "audio-input-microphone"));
    footer->addWidget(benchmarkFooterLabel(card, "Local by default", "security-high"));
    footer->addWidget(benchmarkFooterLabel(card, "JSON + TSV", "text-x-generic"));
    footer->addStretch(1);
    card->rows()->addLayout(footer);
    return card;
}

// Lays out older results with the same grid scheme as the tables above. Speed is a phrase here
// rather than a formatted number, since the rows were not timed alike.
VantCard* BenchmarksPage::priorEvidenceCard() {
    auto* card = new VantCard;
    card->rows()->addLayout(benchmarkCardHeader(
        card, "Historical Spanish research baseline",
        "Weighted seven-sample corpus. Historical rows remain labeled because clocks and runtime revisions differ.",
        benchmarkPill(card, "Different clocks", BenchmarkTint::secondary), true));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(9);
    const char* headings[] = {"Stack", "Spanish WER", "Speed evidence", "Status"};
    for (int column = 0; column < 4; ++column)
        grid->addWidget(benchmarkHeading(card, headings[column]), 0, column, Qt::AlignLeft);
    benchmarkDivider(grid, 1, 4, card);
    int line = 2;
    for (const PriorEvidence& row : PriorEvidence::spanish) {
        grid->addWidget(benchmarkText(card, row.name, 11, QFont::Medium), line, 0);
        grid->addWidget(benchmarkFigure(card, benchmarkPercent(row.wer)), line, 1);
        grid->addWidget(benchmarkText(card, row.speed, 10, QFont::Normal, true), line, 2);
        // Both the wording and the tint of the status come from the row, so a new status needs no
        // change here.
        grid->addWidget(benchmarkPill(card, row.status, row.color), line, 3, Qt::AlignLeft);
        ++line;
    }
    // The four headings use columns 0 to 3, so the empty column 4 takes the spare width.
    grid->setColumnStretch(4, 1);
    card->rows()->addLayout(grid);
    card->rows()->addWidget(benchmarkNote(
        card,
        "Superwhisper processing time is self-reported from a warm resident app; older MLX/Ossavin rows used "
        "different timing boundaries. WER ranking is comparable, headline latency is not."));
    return card;
}

VantCard* BenchmarksPage::harnessCard() {
    auto* card = new VantCard;
    // Made before the header because it is the header's trailing element, where the other cards
    // show a pill.
    copyCore_ = benchmarkCopyButton(card, "Copy command", BenchmarkCommands::core);
    card->rows()->addLayout(benchmarkCardHeader(
        card, "Run the same backend as the app",
        "Manifests use paths relative to the corpus file and produce atomic JSON + TSV artifacts.", copyCore_, true));
    card->rows()->addWidget(new BenchmarkCommandBlock(BenchmarkCommands::core, card));
    auto* footer = benchmarkFooterRow();
    // The revision is read when the card is built, unlike the two fixed labels after it.
    footer->addWidget(benchmarkFooterLabel(card, pinnedRevisionLabel(pinnedSpeechRevision()), "view-pin"));
    footer->addWidget(benchmarkFooterLabel(card, "N=3 default", "view-refresh"));
    footer->addWidget(benchmarkFooterLabel(card, "No production mutation", "security-high"));
    footer->addStretch(1);
    card->rows()->addLayout(footer);
    return card;
}

}  // namespace vantoril::app
