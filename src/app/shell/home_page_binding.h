#pragma once
// Builds the home page over the store and keeps it current: the page reads
// the store through HomePageSource, and each change of a store field the
// page shows reaches the one part of the page that draws it (a partial
// text or level change never recomputes the day summary).
#include <QPointer>
#include <memory>

#include "app/presenters/locale_formatting.h"

namespace vantoril::app {

class AppServices;
class AppStore;
class HomePage;
class StorePageActions;
struct AppRule;

class HomePageBinding {
public:
    // All four outlive this object.
    HomePageBinding(AppServices& services, AppStore& store, StorePageActions& actions,
                    const LocaleFormatting& formatting);
    ~HomePageBinding();

    // A new page; the caller owns it. Only the newest page is kept current.
    HomePage* makePage();
    // The setup bar's rule link: opens the editor on the page, if one is shown.
    void editRule(const AppRule& rule);

private:
    class Source;
    AppServices& services_;
    AppStore& store_;
    StorePageActions& actions_;
    const LocaleFormatting& formatting_;
    std::unique_ptr<Source> source_;
    QPointer<HomePage> page_;
};

}  // namespace vantoril::app
