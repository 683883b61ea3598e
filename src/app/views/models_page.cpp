/*
 * Builds the speech model page: sections of cards, each a summary row that unfolds into a detail
 * area. Cards store no model state; they take a snapshot from ModelsPageActions through context(),
 * and presenter functions turn it into descriptions of controls that makeControl makes into
 * widgets. A click runs perform(), which calls the matching action and then onPerformed. That
 * callback and the change handler of the actions object both end in scheduleReload(), which queues
 * one reload() that refreshes the cards. The actions object must outlive the page, since the
 * page's destructor still calls it.
 */
#include "app/views/models_page.h"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "app/presenters/model_list.h"
#include "app/views/capsule_symbols.h"
#include "app/views/shell_colors.h"
#include "app/views/vant_card.h"
#include "core/catalog/vantoril_models.h"
#include "app/views/qt_text.h"

namespace vantoril::app {

namespace {

QColor secondaryColor(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

// A secondary label switches its foreground role instead of taking a fixed colour, so it follows
// palette changes. For the same reason setTextColor, which sets WindowText and ButtonText, has no
// visible effect on a secondary label.
QLabel* cardLabel(const QString& text, const FontSpec& font, QWidget* parent, bool secondary = false) {
    auto* l = new QLabel(text, parent);
    l->setFont(toQFont(font, parent->font()));
    if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

// Labels draw with WindowText and buttons with ButtonText; setting both lets one helper serve
// either kind of widget.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// The provider's symbol on a rounded tile of its colour.
class ProviderMarkView : public QWidget {
public:
    ProviderMarkView(ModelProviderBadge badge, QWidget* parent) : QWidget(parent), badge_(badge) {
        setFixedSize(26, 26);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The colour is resolved at paint time against the current palette, and a badge without a
        // tint falls back to the secondary colour.
        const QColor tint = badge_.tint() ? resolve(*badge_.tint(), palette()) : secondaryColor(palette());
        // The tile is a 14 percent wash of the tint, while the glyph is drawn in the full tint so
        // it stands out.
        QColor fill = tint;
        fill.setAlphaF(0.14);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 7, 7);
        painter.fillPath(path, fill);
        // Two symbol names have a glyph of their own; whatever else the badge returns gets the
        // third one, so a new symbol still draws something.
        const std::string symbol(badge_.symbol());
        // Drawn as a glyph of our own where no symbol drawing exists.
        const QString glyph = symbol == "cloud.fill"                ? QStringLiteral("\u2601")
                              : symbol == "circle.hexagongrid.fill" ? QStringLiteral("\u2B22")
                                                                    : QStringLiteral("\u25A3");
        QFont font = toQFont(FontSpec{13, FontSpec::Weight::medium}, this->font());
        painter.setFont(font);
        painter.setPen(tint);
        painter.drawText(rect(), Qt::AlignCenter, glyph);
    }

private:
    ModelProviderBadge badge_;
};

// The disclosure chevron, turned by its angle (0 collapsed, 90 expanded).
class ChevronView : public QWidget {
public:
    explicit ChevronView(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
    void turn(bool expanded) {
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(angle_);
        animation->setEndValue(expanded ? 90.0 : 0.0);
        animation->setDuration(200);
        // OutBack runs past its end value before settling, so an opening chevron briefly turns
        // beyond 90 degrees.
        animation->setEasingCurve(QEasingCurve::OutBack);
        QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            angle_ = value.toDouble();
            update();
        });
        // The animation is a child of the view, so without this policy a finished one would stay
        // behind for each toggle.
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The origin moves to the centre first, so the rotation turns the chevron in place and its
        // points can be given relative to the middle. At 90 degrees the tip at (2, 0) lands on (0,
        // 2), which points down.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(angle_);
        painter.setPen(
            QPen(palette().color(QPalette::PlaceholderText), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF{{-1.5, -3.5}, {2, 0}, {-1.5, 3.5}});
    }

private:
    double angle_ = 0;
};

// Empties a layout but leaves the layout itself usable. Widgets are hidden at once and deleted
// from the event loop, so a control can be replaced even while one of its own signals is being
// delivered; the layout items have no such tie and go immediately.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace

// MARK: - Meter

MetricMeterView::MetricMeterView(QWidget* parent) : QWidget(parent) {
    // Five segments of 12 and four gaps of 3 make 72 pixels. paintEvent relies on the same
    // numbers: it steps by 15, so the last segment runs from 60 to 72.
    setFixedSize(5 * 12 + 4 * 3, 4);
    segments_.fill(MeterSegment::unrated);
}

// The rating is turned into segments here, once, and paintEvent only reads the result. The tint
// matters for filled segments alone.
void MetricMeterView::setRating(std::optional<int> filled, const QColor& tint) {
    segments_ = meterSegments(filled);
    tint_ = tint;
    update();
}

void MetricMeterView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = palette().color(QPalette::WindowText);
    for (int i = 0; i < 5; ++i) {
        QColor color = primary;
        switch (segments_[i]) {
            // Unrated segments are fainter than empty ones, so a model without a figure looks
            // different from one with a low rating.
            case MeterSegment::unrated: color.setAlphaF(0.10); break;
            case MeterSegment::empty: color.setAlphaF(0.14); break;
            case MeterSegment::filled: color = tint_; break;
        }
        QPainterPath capsule;
        // The radius of 2 is half the height of 4, which gives the segment fully round ends.
        capsule.addRoundedRect(QRectF(i * 15, 0, 12, 4), 2, 2);
        painter.fillPath(capsule, color);
    }
}

// MARK: - Card

ModelCardView::ModelCardView(core::SpeechModelDescriptor descriptor, ModelsPageActions& actions, QWidget* parent)
    : QFrame(parent), descriptor_(std::move(descriptor)), actions_(actions) {
    // Reads descriptor_ because the constructor's parameter has already been moved from.
    setObjectName(QString::fromStdString("card." + descriptor_.id.rawValue));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    summary_ = new QWidget(this);
    summary_->setFixedHeight(ModelCardLayout::rowHeight);
    summary_->setCursor(Qt::PointingHandCursor);
    // The row is a plain widget without handlers of its own, so its clicks and context menu
    // requests are caught in eventFilter.
    summary_->installEventFilter(this);
    summary_->setContextMenuPolicy(Qt::DefaultContextMenu);
    auto* row = new QHBoxLayout(summary_);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    chevron_ = new ChevronView(summary_);
    // context() is usable this early because it touches only descriptor_ and actions_, both set in
    // the initializer list. It also means the actions object must be ready to answer before a card
    // is built.
    auto* mark = new ProviderMarkView(ModelProviderBadge::make(descriptor_.provider, context().isLocal()), summary_);
    mark->setToolTip(toQString(descriptor_.provider));
    auto* name = cardLabel(toQString(descriptor_.name), AppFont::body, summary_);
    name->setObjectName(QStringLiteral("name"));
    name->setMinimumWidth(40);
    // A long name takes a second line in the row rather than being cut.
    name->setWordWrap(true);
    accuracy_ = new MetricMeterView(summary_);
    speed_ = new MetricMeterView(summary_);
    // The tips must be set before meterBox runs below, because it copies them to the column box so
    // that the whole column answers to hovering. They come from the descriptor and need no update
    // in refresh().
    accuracy_->setToolTip(toQString(accuracyHelp(descriptor_.measuredWER)));
    speed_->setToolTip(toQString(speedHelp(descriptor_.measuredSpeedX)));
    auto meterBox = [&](MetricMeterView* meter) {
        auto* box = new QWidget(summary_);
        box->setFixedWidth(ModelCardLayout::meterColumn);
        auto* l = new QHBoxLayout(box);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(meter, 0, Qt::AlignLeft | Qt::AlignVCenter);
        box->setToolTip(meter->toolTip());
        return box;
    };
    // Left empty here; refresh() writes the text, because the size shown depends on the model's
    // state as well as its descriptor.
    size_ = cardLabel({}, AppFont::meta, summary_, true);
    size_->setFixedWidth(ModelCardLayout::sizeColumn);
    size_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The column has a fixed width so that swapping its control, say a button for a progress bar,
    // does not shift the size and meter columns.
    compact_ = new QWidget(summary_);
    compact_->setFixedWidth(ModelCardLayout::actionColumn);
    auto* compactLayout = new QHBoxLayout(compact_);
    compactLayout->setContentsMargins(0, 0, 0, 0);
    compactLayout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(chevron_);
    row->addWidget(mark);
    // The name is the one stretching item, so it takes up the spare width and the columns after it
    // line up from card to card.
    row->addWidget(name, 1);
    row->addSpacing(12);
    row->addWidget(meterBox(accuracy_));
    row->addWidget(meterBox(speed_));
    row->addWidget(size_);
    row->addWidget(compact_);
    column->addWidget(summary_);

    // Stays without content until the card is first opened, when rebuildDetail() fills it.
    detail_ = new QWidget(this);
    detail_->hide();
    column->addWidget(detail_);
}

// Gathers what the presenters need into one value, read anew on each call. Pass the same snapshot
// to functions whose results are shown together, as rebuildDetail() does, so they cannot disagree.
ModelCardContext ModelCardView::context() const {
    ModelCardContext card;
    card.descriptor = descriptor_;
    card.state = actions_.modelState(descriptor_.id);
    card.isSelected = isModelSelected(actions_.usesAutomaticModel(), actions_.selectedModelID(), descriptor_.id);
    card.busy = actions_.isBusy();
    card.credentialChecking = actions_.isCheckingCloudKey();
    return card;
}

// Must run once before the card is first shown, since the constructor leaves ratings, size and the
// compact control unset; the page's constructor sees to it through reload(). A closed detail is
// skipped because setExpanded() builds it anew on opening.
void ModelCardView::refresh(const AccentStyle& accent) {
    accent_ = accent;
    const QColor tint = accentColor(accent_, palette());
    accuracy_->setRating(ModelRating::accuracy(descriptor_.measuredWER), tint);
    speed_->setRating(ModelRating::speed(descriptor_.measuredSpeedX), tint);
    size_->setText(toQString(compactSize(descriptor_, actions_.modelState(descriptor_.id))));
    rebuildCompact();
    if (expanded_) rebuildDetail();
}

void ModelCardView::setExpanded(bool expanded) {
    // Without this check a repeated call with the same value would replay the animation.
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    // The cast holds because the constructor assigns a ChevronView here and nothing else in this
    // code replaces it.
    static_cast<ChevronView*>(chevron_)->turn(expanded_);
    // The content has to be built before sizeHint() is read below, or the detail would open to the
    // height of its previous content.
    if (expanded_) rebuildDetail();
    // The detail opens and closes by its height, quickly and with a slight
    // overshoot like a spring.
    const int full = detail_->sizeHint().height();
    // Both animations would drive the same maximum height. Stopping one early does not emit
    // finished, so its closing handler will not run against the new state.
    if (heightAnimation_) heightAnimation_->stop();
    auto* animation = new QVariantAnimation(this);
    heightAnimation_ = animation;
    // Closing starts from the height reached so far: a detail caught at 60 on its way to 150
    // shrinks from 60 and does not jump to 150 first.
    animation->setStartValue(expanded_ ? 0 : detail_->height());
    animation->setEndValue(expanded_ ? full : 0);
    animation->setDuration(200);
    animation->setEasingCurve(expanded_ ? QEasingCurve::OutBack : QEasingCurve::OutCubic);
    // Capping the maximum height makes the layout give the detail just that much room. Zero is the
    // floor because a widget does not accept a negative maximum.
    QObject::connect(animation, &QVariantAnimation::valueChanged, detail_,
                     [this](const QVariant& value) { detail_->setMaximumHeight(std::max(0, value.toInt())); });
    // The cap is lifted at the end so that a later rebuild with more lines can grow. Hiding also
    // waits until here, otherwise the detail would vanish before the closing movement was seen.
    QObject::connect(animation, &QVariantAnimation::finished, this, [this] {
        detail_->setMaximumHeight(QWIDGETSIZE_MAX);
        detail_->setVisible(expanded_);
    });
    // The cap goes to zero before the detail is shown; in the other order it could appear at full
    // height for a moment.
    if (expanded_) {
        detail_->setMaximumHeight(0);
        detail_->setVisible(true);
    }
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    // The card's background depends on expanded_, so it needs a repaint of its own.
    update();
}

// The single way from a control or menu entry to the actions object. The callback comes after the
// action, so whoever listens sees the state the action left behind; it is optional and may be
// unset.
void ModelCardView::perform(ModelCardAction action) {
    const auto& id = descriptor_.id;
    switch (action) {
        case ModelCardAction::download: actions_.download(id); break;
        case ModelCardAction::pause: actions_.pauseDownload(id); break;
        case ModelCardAction::use: actions_.useModel(id); break;
        case ModelCardAction::remove: actions_.remove(id); break;
        case ModelCardAction::verify: actions_.verifyCloudKey(); break;
        case ModelCardAction::configure: actions_.openCloudSettings(); break;
    }
    if (onPerformed) onPerformed();
}

// Turns one control description into a widget owned by parent; the caller puts it into a layout.
// Colours are resolved at this moment from accent_ and the palette, so refresh() stores the accent
// before it rebuilds anything.
QWidget* ModelCardView::makeControl(const ModelCardControl& control, QWidget* parent) {
    using K = ModelCardControl::Kind;
    using S = ModelCardControl::Style;
    const QString text = toQString(control.text);
    // Each kind must assign this pointer, because it is dereferenced after the switch. A new kind
    // therefore needs a case here.
    QWidget* widget = nullptr;
    switch (control.kind) {
        case K::button: {
            auto* button = new QPushButton(text, parent);
            button->setEnabled(control.enabled);
            button->setObjectName(QStringLiteral("action.") + text);
            if (!control.accessibilityLabel.empty()) button->setAccessibleName(toQString(control.accessibilityLabel));
            if (control.style == S::link || control.style == S::destructiveLink) {
                button->setFlat(true);
                button->setFont(toQFont(AppFont::control, font()));
                button->setCursor(Qt::PointingHandCursor);
                setTextColor(button, control.style == S::destructiveLink ? resolve(SystemColors::red, palette())
                                                                         : accentColor(accent_, palette()));
            } else if (control.style == S::borderedProminent) {
                button->setDefault(true);
            }
            // A control without an action still becomes a button, but clicking it does nothing.
            // The action is copied because the lambda outlives the control reference.
            if (control.action) {
                const ModelCardAction action = *control.action;
                QObject::connect(button, &QPushButton::clicked, this, [this, action] { perform(action); });
            }
            widget = button;
            break;
        }
        case K::progressBar:
        case K::spinner: {
            auto* bar = new QProgressBar(parent);
            bar->setTextVisible(false);
            bar->setFixedHeight(6);
            if (control.kind == K::spinner) {
                // An empty range makes QProgressBar show its busy animation instead of a value.
                bar->setRange(0, 0);
                bar->setFixedWidth(24);
                bar->setObjectName(QStringLiteral("spinner"));
            } else {
                // The bar counts in integers, so the fraction is spread over 1000 steps and
                // truncated: 0.2509 becomes 250.
                bar->setRange(0, 1000);
                bar->setValue(static_cast<int>(control.fraction * 1000));
                bar->setFixedWidth(control.width);
                bar->setObjectName(QStringLiteral("progress"));
            }
            widget = bar;
            break;
        }
        case K::inUseLabel: {
            auto* l = cardLabel(QStringLiteral("\u2714 ") + text, AppFont::meta, parent);
            setTextColor(l, accentColor(accent_, palette()));
            widget = l;
            break;
        }
        case K::secondaryText:
        case K::progressDetail: widget = cardLabel(text, AppFont::meta, parent, true); break;
        case K::captionText: widget = cardLabel(text, FontSpec{10, FontSpec::Weight::regular}, parent, true); break;
        case K::pill:
            widget = new StatusPill(
                text, control.pillTint ? resolve(*control.pillTint, palette()) : secondaryColor(palette()), parent);
            break;
        case K::failedTitle: {
            auto* l = cardLabel(text, FontSpec{10, FontSpec::Weight::semibold}, parent);
            setTextColor(l, resolve(SystemColors::red, palette()));
            widget = l;
            break;
        }
        case K::failureMessage: {
            auto* l = cardLabel(text, FontSpec{10, FontSpec::Weight::regular}, parent);
            l->setWordWrap(true);
            l->setFixedWidth(130);
            // The message may wrap to two lines at most; the tooltip holds the full text for what
            // does not fit.
            l->setMaximumHeight(QFontMetrics(l->font()).lineSpacing() * 2);
            l->setToolTip(text);
            widget = l;
            break;
        }
    }
    // Buttons and bars were named in their cases and keep those names; widgets still unnamed are
    // named after their text.
    if (widget->objectName().isEmpty()) widget->setObjectName(QStringLiteral("control.") + text);
    return widget;
}

void ModelCardView::rebuildCompact() {
    const ModelCardControl control = compactAction(context());
    // An unchanged control keeps its widget, so frequent reloads do not replace a button under the
    // pointer or while it is pressed.
    if (shownCompact_ == control) return;
    shownCompact_ = control;
    clearLayout(compact_->layout());
    compact_->layout()->addWidget(makeControl(control, compact_));
}

void ModelCardView::rebuildDetail() {
    // The old layout must go first, because a widget holds one layout and the new one below could
    // not be installed beside it. Deleting a layout leaves its widgets alive, which is why the
    // children are removed separately.
    delete detail_->layout();
    for (QObject* child : detail_->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            widget->hide();
            widget->deleteLater();
        }
    }
    const ModelCardContext card = context();
    auto* row = new QHBoxLayout(detail_);
    row->setContentsMargins(44, 0, 12, 14);
    row->setSpacing(18);

    auto* facts = new QVBoxLayout;
    facts->setSpacing(9);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(8);
    const auto cells = metadataCells(descriptor_, card.state);
    // As many columns of at least 136 as the card leaves beside the actions.
    const int columns = std::clamp((width() - 44 - 12 - 18 - 12 - 140) / (136 + 18), 1, 4);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        auto* cell = new QWidget(detail_);
        auto* lines = new QVBoxLayout(cell);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(1);
        lines->addWidget(cardLabel(toQString(cells[i].label), AppFont::meta, cell, true));
        auto* value = cardLabel(toQString(cells[i].value), AppFont::control, cell);
        value->setObjectName(QString::fromStdString("cell." + cells[i].label));
        lines->addWidget(value);
        cell->setToolTip(toQString(cells[i].tooltip));
        cell->setMinimumWidth(136);
        // Cells fill row by row: with 3 columns, the cell at index 4 goes to row 1, column 1.
        grid->addWidget(cell, static_cast<int>(i) / columns, static_cast<int>(i) % columns, Qt::AlignLeft);
    }
    facts->addLayout(grid);
    const ModelDetailLines lines = detailLines(descriptor_);
    const QFont mono = [&] {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // This comes to 8.25 points, which needs setPointSizeF because setPointSize takes whole
        // numbers.
        f.setPointSizeF(11 * 0.75);
        return f;
    }();
    if (lines.evidence) {
        auto* evidence =
            cardLabel(QStringLiteral("\u2713 ") + toQString(*lines.evidence), AppFont::meta, detail_, true);
        evidence->setWordWrap(true);
        facts->addWidget(evidence);
    }
    if (lines.artifact) {
        auto* artifact = cardLabel({}, AppFont::meta, detail_, true);
        artifact->setFont(mono);
        // The text is measured with the same font the label uses, or the cut would not match 420
        // pixels. Eliding in the middle keeps both the beginning and the end readable.
        artifact->setText(QFontMetrics(mono).elidedText(toQString(*lines.artifact), Qt::ElideMiddle, 420));
        artifact->setToolTip(toQString(lines.artifactTooltip));
        facts->addWidget(artifact);
    }
    if (lines.revision) {
        auto* revision = cardLabel(toQString(*lines.revision), AppFont::meta, detail_, true);
        revision->setFont(mono);
        facts->addWidget(revision);
    }
    if (lines.license) {
        auto* license = cardLabel({}, AppFont::meta, detail_, true);
        license->setTextFormat(Qt::RichText);
        // Both parts are escaped because the label reads them as markup, where a quote would end
        // the href and an ampersand would start an entity. Passing them in one arg() call also
        // matters: a percent sequence in the URL, such as %20, is not taken for a placeholder.
        license->setText(
            QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(toQString(lines.licenseURL).toHtmlEscaped(), toQString(*lines.license).toHtmlEscaped()));
        license->setOpenExternalLinks(true);
        // One line: the layout never widens the card for it.
        license->setMinimumWidth(1);
        license->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        license->setObjectName(QStringLiteral("license"));
        license->setToolTip(toQString(lines.licenseURL));
        facts->addWidget(license);
    }
    row->addLayout(facts, 1);
    row->addSpacing(12);

    // Points at the newest column after each rebuild; the previous one is already hidden and
    // waiting to be deleted.
    actionColumn_ = new QWidget(detail_);
    actionColumn_->setObjectName(QStringLiteral("actions"));
    auto* actionsLayout = new QVBoxLayout(actionColumn_);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(6);
    for (const auto& control : primaryActions(card)) {
        actionsLayout->addWidget(makeControl(control, actionColumn_), 0, Qt::AlignRight);
    }
    actionsLayout->addStretch(1);
    row->addWidget(actionColumn_, 0, Qt::AlignTop);
}

void ModelCardView::paintEvent(QPaintEvent*) {
    // A collapsed card paints nothing and shows the page behind it. The base class is not called,
    // so no QFrame border is drawn in either state.
    if (!expanded_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.035);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(path, fill);
}

// Handles the events of the summary row on its behalf. Returning true ends their delivery; what is
// not handled goes on to the base class. Clicks inside the opened detail do not come through here
// and so never fold the card.
bool ModelCardView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == summary_) {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // The compact column's own buttons take their clicks first.
            setExpanded(!expanded_);
            return true;
        }
        if (event->type() == QEvent::ContextMenu) {
            const auto items = menuItems();
            // The request is consumed even with nothing to offer, so it does not travel on to a
            // parent widget.
            if (items.empty()) return true;
            // The menu can live on the stack because exec() blocks until it closes, and the chosen
            // entry's action is triggered before exec() returns.
            QMenu menu(this);
            for (const auto& item : items) {
                QAction* entry = menu.addAction(toQString(item.title));
                entry->setEnabled(item.enabled);
                const ModelCardAction action = item.action;
                QObject::connect(entry, &QAction::triggered, this, [this, action] { perform(action); });
            }
            menu.exec(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

// MARK: - Page

ModelsPage::ModelsPage(ModelsPageActions& actions, QWidget* parent) : QWidget(parent), actions_(actions) {
    setObjectName(QStringLiteral("models"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* header = new QWidget(this);
    auto* headerRow = new QVBoxLayout(header);
    headerRow->setContentsMargins(24, 16, 24, 0);
    headerRow->setSpacing(2);
    headerRow->addWidget(cardLabel(QString::fromUtf8(kModelsTitle), AppFont::title, header));
    headerRow->addWidget(cardLabel(QString::fromUtf8(kModelsSubtitle), AppFont::meta, header, true));
    outer->addWidget(header);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // A permanent scroll bar keeps the viewport's width steady while cards open and close. With
    // horizontal scrolling off, content has to fit the width, hence the wrapping labels with small
    // minimum widths.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll_);
    content->setMaximumWidth(1060);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(24);
    // The catalogue is read once, here. reload() refreshes existing cards but does not add or
    // remove any.
    for (const auto& section : modelSections(core::VantorilModels::local(), core::VantorilModels::cloud())) {
        auto* rows = new QVBoxLayout;
        rows->setSpacing(4);
        auto* head = new QWidget(content);
        auto* headRow = new QHBoxLayout(head);
        headRow->setContentsMargins(12, 0, 12, 0);
        headRow->setSpacing(8);
        auto* title = cardLabel(toQString(section.title), AppFont::sectionHeader, head);
        title->setObjectName(QStringLiteral("section"));
        // The subtitle under the title, wrapped on a narrow page rather than
        // cut or widening it.
        auto* subtitle = cardLabel(toQString(section.subtitle), AppFont::meta, head, true);
        subtitle->setWordWrap(true);
        subtitle->setMinimumWidth(1);
        auto* titles = new QVBoxLayout;
        titles->setSpacing(2);
        titles->addWidget(title);
        titles->addWidget(subtitle);
        headRow->addLayout(titles, 1);
        headRow->addSpacing(16);
        // The captions use the width constants and the side margins of 12 that the card rows use,
        // so each stands above its column. Change them together.
        for (auto [text, width, align] : {std::tuple{"Accuracy", ModelCardLayout::meterColumn, Qt::AlignLeft},
                                          std::tuple{"Speed", ModelCardLayout::meterColumn, Qt::AlignLeft},
                                          std::tuple{"Size", ModelCardLayout::sizeColumn, Qt::AlignRight}}) {
            auto* column = cardLabel(QString::fromUtf8(text), AppFont::meta, head, true);
            column->setFixedWidth(width);
            column->setAlignment(align | Qt::AlignBottom);
            headRow->addWidget(column);
        }
        headRow->addSpacing(ModelCardLayout::headerActionColumn);
        rows->addWidget(head);
        for (const auto& descriptor : section.models) {
            auto* card = new ModelCardView(descriptor, actions_, content);
            // perform() runs inside a button's click, so the reload is queued and the button is
            // not torn down during its own signal.
            card->onPerformed = [this] { scheduleReload(); };
            // The list holds plain pointers for lookup and refresh; the content widget owns the
            // cards.
            cards_.push_back(card);
            rows->addWidget(card);
        }
        stack->addLayout(rows);
    }
    stack->addStretch(1);
    scroll_->setWidget(content);
    outer->addWidget(scroll_, 1);
    actions_.setChangeHandler([this] { scheduleReload(); });
    // This first pass fills in the ratings, sizes and compact controls that the card constructors
    // left open.
    reload();
}

ModelsPage::~ModelsPage() {
    // The handler captures this page, so it is cleared before the page goes; otherwise a later
    // change would call into a destroyed object.
    actions_.setChangeHandler({});
    actions_.cancelModelRefresh();
}

// Cards receive the accent as an argument to refresh(), so a full reload is what spreads it.
void ModelsPage::setAccent(const AccentStyle& accent) {
    accent_ = accent;
    reload();
}

void ModelsPage::reload() {
    // Cleared before the refresh, so a change reported while cards are being updated queues
    // another pass and is not lost.
    reloadScheduled_ = false;
    for (auto* card : cards_) card->refresh(accent_);
}

// Returns null when no card has the id, so callers must check the result.
ModelCardView* ModelsPage::card(const core::SpeechModelID& id) const {
    for (auto* card : cards_) {
        if (card->descriptor().id == id) return card;
    }
    return nullptr;
}

// Merges bursts of changes: three calls before the event loop runs again lead to one reload.
// Because the page is the context object, a call still queued when the page is destroyed is
// dropped.
void ModelsPage::scheduleReload() {
    if (reloadScheduled_) return;
    reloadScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { reload(); }, Qt::QueuedConnection);
}

// Asks for fresh model states each time the page appears; hideEvent is the counterpart that
// cancels a refresh once the page is out of view.
void ModelsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    actions_.refreshModelStates();
}

void ModelsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    actions_.cancelModelRefresh();
}

}  // namespace vantoril::app
