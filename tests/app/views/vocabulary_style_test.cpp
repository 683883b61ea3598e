#include "app/views/vocabulary_style.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPainter>

#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;

// Renders a widget onto a transparent image, without a window background.
QImage renderVocabularyWidget(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

int opaqueSymbolPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
    return count;
}

TEST(VocabularyGlyphTest, KeepsItsTileWhateverTheSymbol) {
    vantoril::testing::testApplication();
    const QColor orange(255, 149, 0);
    struct Case {
        const char* symbol;
        bool drawsSymbol;
    };
    const Case cases[] = {
        {"sparkles", true}, {"square.grid.2x2", true}, {"", false}, {"no.such.symbol.anywhere", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        VocabularyGlyph glyph(c.symbol, orange);
        glyph.adjustSize();
        EXPECT_EQ(glyph.size(), QSize(26, 26));
        EXPECT_EQ(glyph.maximumSize(), QSize(26, 26));
        const QImage image = renderVocabularyWidget(glyph);
        // The tile is the colour at 14 % opacity; its rounded corners stay clear.
        const QColor middleOfEdge = image.pixelColor(13, 1);
        EXPECT_NEAR(middleOfEdge.alphaF(), 0.14, 0.02);
        EXPECT_EQ(middleOfEdge.red(), 255);
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
        // Only a known symbol puts solid colour on the tile.
        EXPECT_EQ(opaqueSymbolPixels(image) > 0, c.drawsSymbol);
    }
}

// Content that paints itself solid red, edge to edge.
class SolidVocabularyContent : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::red); }
};

TEST(VocabularyCardTest, ContentFillsTheCardAndIsClippedAtTheCorners) {
    vantoril::testing::testApplication();
    // A card always sits inside a page; the clip applies to child widgets.
    QWidget page;
    auto* content = new SolidVocabularyContent;
    auto& card = *new VocabularyCard(content, &page);
    card.resize(200, 120);
    page.show();
    // No inset: the content's own padding decides where its text starts.
    EXPECT_EQ(content->geometry(), card.rect());
    const QImage image = page.grab(card.geometry()).toImage();
    EXPECT_EQ(image.pixelColor(100, 60), QColor(Qt::red));
    for (QPoint corner : {QPoint(0, 0), QPoint(199, 0), QPoint(0, 119), QPoint(199, 119), QPoint(2, 2)}) {
        SCOPED_TRACE(corner.x() * 1000 + corner.y());
        EXPECT_NE(image.pixelColor(corner), QColor(Qt::red));
    }
    // Straight edges away from the corners are content.
    EXPECT_EQ(image.pixelColor(100, 0), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(0, 60), QColor(Qt::red));
}

TEST(VocabularyCardTest, ClipFollowsAResize) {
    vantoril::testing::testApplication();
    QWidget page;
    auto& card = *new VocabularyCard(new SolidVocabularyContent, &page);
    card.resize(100, 60);
    page.show();
    card.resize(300, 200);
    const QImage image = page.grab(card.geometry()).toImage();
    EXPECT_NE(image.pixelColor(299, 199), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(150, 199), QColor(Qt::red));
}

}  // namespace
