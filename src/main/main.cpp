// The vantoril executable. No updater or crash-reporting client is packaged
// for this system, so the application starts without integrations.

#include "app/shell/entry.h"

int main(int argc, char** argv) { return vantoril::app::runApplication(argc, argv, {}); }
