/*
 * Runs one prediction from command-line arguments. The arguments become an Options, the model is
 * loaded, every input file is read into a feature provider, and each output the model describes is
 * then printed or written as a .npy file. With --describe it stops after printing the model's
 * description. Argument, file and model errors derived from std::exception all end in the one
 * catch, which turns them into a message and exit status 2.
 */
#include "run_command.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "mlrt/model/model.h"
#include "npy.h"

namespace mlrt::tool {

namespace {
struct Options {
    bool describe = false;
    // Stays unset when no --function is given, and is handed to the model configuration in that
    // form.
    std::optional<std::string> function;
    std::string modelDir;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::string outDir = ".";
};

// Options may stand anywhere. Of the remaining arguments the first is the model folder and each
// later one is an input pair.
Options parse(const std::vector<std::string>& args) {
    Options o;
    bool haveModel = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--describe") {
            o.describe = true;
        } else if (a == "--function") {
            // The increment consumes the next argument as the value, even if it starts with a
            // dash.
            if (++i >= args.size()) throw std::runtime_error("--function needs a name");
            o.function = args[i];
        } else if (a == "-o") {
            if (++i >= args.size()) throw std::runtime_error("-o needs a folder");
            o.outDir = args[i];
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            throw std::runtime_error("unknown option " + a);
        } else if (!haveModel) {
            o.modelDir = a;
            haveModel = true;
        } else {
            auto eq = a.find('=');
            // Splits at the first '=', so "x=a=b.npy" means input "x" from file "a=b.npy". An
            // empty name or file is refused.
            if (eq == std::string::npos || eq == 0 || eq + 1 == a.size())
                throw std::runtime_error("expected INPUT_NAME=FILE.npy, got '" + a + "'");
            o.inputs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    }
    if (!haveModel)
        throw std::runtime_error(
            "usage: mlrt-run [--describe] [--function NAME] MODEL_DIR [INPUT_NAME=FILE.npy ...] [-o OUT_DIR]");
    return o;
}
}  // namespace

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        Options o = parse(args);
        ModelConfiguration config;
        config.computeUnits = ComputeUnits::cpuOnly;
        config.functionName = o.function;
        auto model = Model::load(o.modelDir, config);
        if (o.describe) {
            out << model->description().text();
            return 0;
        }
        DictionaryFeatureProvider inputs;
        for (auto& [name, file] : o.inputs) {
            // The name is checked before the file is read, so a mistyped name is reported as such
            // and not as a file error.
            if (!model->description().input(name))
                throw std::runtime_error("the model has no input named '" + name + "'");
            inputs.set(name, readNpy(file));
        }
        std::shared_ptr<DictionaryFeatureProvider> result;
        if (!model->description().states.empty()) {
            // A model with states needs one for the call; this one serves the single prediction
            // and is then dropped.
            auto state = model->makeState();
            result = model->prediction(inputs, *state);
        } else {
            result = model->prediction(inputs);
        }
        // Done only after the prediction has succeeded, so a failed one creates no folder. A
        // folder that exists already is fine.
        std::filesystem::create_directories(o.outDir);
        for (auto& f : model->description().outputs) {
            // A classifier's label and probabilities are printed, not written as arrays.
            const FeatureValue& v = result->value(f.name);
            switch (f.type) {
                case FeatureType::string: out << f.name << ": " << v.stringValue() << "\n"; break;
                case FeatureType::int64: out << f.name << ": " << v.int64Value() << "\n"; break;
                case FeatureType::dictionary:
                    out << f.name << ":\n";
                    if (v.hasTextKeys())
                        for (auto& [key, p] : v.stringKeyedDictionary()) out << "  " << key << ": " << p << "\n";
                    else
                        for (auto& [key, p] : v.int64KeyedDictionary()) out << "  " << key << ": " << p << "\n";
                    break;
                // Every other type is taken to be an array, and the output's name becomes the file
                // name.
                default: writeNpy(std::filesystem::path(o.outDir) / (f.name + ".npy"), result->multiArray(f.name));
            }
        }
        return 0;
    } catch (const std::exception& e) {
        err << "error: " << e.what() << "\n";
        return 2;
    }
}

}  // namespace mlrt::tool
