#pragma once
// The Vocabulary page: headline, tab strip and filter, the failure line,
// the words tab (suggestion banner, rule migration banner, word table or
// empty state) or the suggestions list, and the usage footer; import,
// export and "Add word" above it. Opens the entry editor and, for a
// pending request, the fix-a-word sheet. Reads the vocabulary model and
// the store through VocabularyPagePresenter.
#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/views/undo_bar.h"
#include "app/presenters/shell_theme.h"
#include "app/presenters/vocabulary_page_presenter.h"
#include "app/views/fix_word_sheet.h"
#include "app/views/removal_click_guard.h"
#include "app/views/vocabulary_entry_editor.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QCheckBox;
class QFrame;

namespace vantoril::app {

class VocabularyPage : public QWidget {
public:
    struct Sources {
        VocabularyModel& model;
        VocabularyPageActions& actions;
        InstalledApplicationNames installed;
        std::string locale;
        AccentStyle accent;
        // The open and save panels; none when the user cancels.
        std::function<std::optional<std::filesystem::path>()> chooseImportFile;
        std::function<std::optional<std::filesystem::path>(VocabularyFileFormat)> chooseExportFile;
    };

    explicit VocabularyPage(Sources sources, QWidget* parent = nullptr);
    ~VocabularyPage() override;

    // The store's rules or preferences changed (names, banners, switch).
    void storeChanged() { scheduleRefresh(); }
    // A fix-a-word request may have arrived.
    void pendingFixWordChanged() { showPendingFixWord(); }

    VocabularyPagePresenter& presenter() { return presenter_; }
    VocabularyEntryEditor* editor() const { return editor_; }
    FixWordSheet* fixWordSheet() const { return fixSheet_; }
    // Opens the editor for a word, or for a new one.
    void openEditor(std::optional<core::VocabularyEntry> word);
    void importVocabulary();
    void exportVocabulary(VocabularyFileFormat format);
    // Rebuilds what shows now instead of after the events in hand.
    void refreshNow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRefresh();
    void refreshControls();
    void rebuildContent();
    QWidget* buildWordsTab();
    QWidget* buildWordsTable();
    QWidget* buildEmptyState();
    QWidget* buildSuggestionsList();
    QWidget* buildSuggestionBanner(const core::VocabularySuggestion& suggestion);
    QWidget* buildMigrationBanner();
    // clickTime: the window system's time of the mouse click that asked,
    // none when it came from the keyboard or a menu. The second click of a
    // double click that removed a word does neither.
    void deleteFromRow(const base::UUID& id, std::optional<quint64> clickTime);
    void openFromRow(const core::VocabularyEntry& word, std::optional<quint64> clickTime);
    bool secondClickOfRemoval(std::optional<quint64> clickTime) const;
    QWidget* buildFooter();
    QWidget* buildSuggestionRow(const core::VocabularySuggestion& suggestion);
    void refreshFooter();
    void showPendingFixWord();

    Sources sources_;
    VocabularyPagePresenter presenter_;
    QPushButton* wordsTab_;
    QPushButton* suggestionsTab_;
    QLineEdit* filter_;
    QFrame* failure_;
    QLabel* failureText_;
    QToolButton* export_;
    QLabel* subtitle_;
    UndoBar* removed_;
    QVBoxLayout* contentLayout_;
    QWidget* content_ = nullptr;
    QCheckBox* learnSwitch_ = nullptr;
    QWidget* accessibilityNote_ = nullptr;
    QPointer<VocabularyEntryEditor> editor_;  // deleted once finished
    QPointer<FixWordSheet> fixSheet_;         // deleted once finished
    bool refreshScheduled_ = false;
    // After a click removed a word the next row slides under the pointer,
    // where the second click of the same double click must not act.
    RemovalClickGuard removalClicks_;
    std::uint64_t rowsBuilt_ = 0;  // builds of the word rows so far
};

}  // namespace vantoril::app
