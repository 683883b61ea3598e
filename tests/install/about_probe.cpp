// Prints, one fact a line, what the About pane of an application run from
// this executable's place shows: the version line, and the number and first
// paragraph of the licence notices; and which folder of speech data files
// an executable at this place reads.

#include <iostream>

#include "app/presenters/settings_pane_texts.h"
#include "app/shell/installed_info.h"
#include "app/views/settings_panes.h"
#include "ossavin/shared/resource_bundle.h"

int main() {
    using namespace vantoril::app;
    const AboutInformation about = aboutInformation(readInstalledInfo(installedInfoFile()), installedNoticesFile(), {});
    const std::vector<std::string> paragraphs = noticeParagraphsFromFile(about.noticesFile);
    std::cout << "info: " << installedInfoFile().string() << "\n"
              << "version: " << versionText(about.shortVersion, about.build) << "\n"
              << "notices paragraphs: " << paragraphs.size() << "\n"
              << "first notice: " << (paragraphs.empty() ? std::string() : paragraphs.front()) << "\n";
    try {
        std::cout << "speech data: " << ossavin::ResourceBundle::module().string() << "\n";
    } catch (const std::exception& error) {
        std::cout << "speech data: " << error.what() << "\n";
    }
    return 0;
}
