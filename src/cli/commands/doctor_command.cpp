// doctor: machine, system, speech-package revision, where models come from
// and whether a cloud key is set; never the key, nor a model root the
// environment chose.

#include "cli/commands/cli_application.h"
#include "cli/support/cli_json.h"
#include "cli/support/doctor_report.h"

namespace vantoril::cli {

void CLIApplication::doctor(const CommandLineInput& input) {
    const DoctorReport report = DoctorDiagnostics::report(environment_);
    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, report);
        return;
    }
    output_.out << "Hardware: " << report.hardware << '\n'
                << "OS: " << report.operatingSystem << '\n'
                << "Ossavin revision: " << report.ossavinRevision << '\n'
                << "Model root: " << report.modelRoot << '\n'
                << "OpenAI key: " << report.openAIKey << '\n';
}

}  // namespace vantoril::cli
