/*
 * Builds small compiled-model folders in a temporary directory, loads them with Model::load and
 * checks either the error raised or the description and predictions of the loaded model. Most
 * programs come from program() as text, with weights placed in a blob by WeightBlobWriter; the
 * offset the writer returns is written into the text, so the weights must be added before the
 * program is built. The failure tests are tables of cases run in a loop, each matching a
 * ModelError kind and a fragment of its message. The remaining tests load valid folders and
 * compare exact values, which small whole numbers and halves make possible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "mlrt/array/model_error.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Needs no weight file, so a case built on it can fail only through what that case changes: the
// limits, the metadata or a link.
const std::string kRelu = program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = relu(x = x);", "y");

// The offset must be the one a WeightBlobWriter returned for four fp32 values. Passing the same
// text to writeModelFolder with or without the writer decides whether the weight file it names
// exists.
std::string weightProgram(std::uint64_t offset) {
    return program("tensor<fp32, [4]> x",
                   "tensor<fp32, [4]> w = const()[val = " + blobTensor("fp32", {4}, offset) +
                       "];\n"
                       "tensor<fp32, [4]> y = add(x = x, y = w);",
                   "y");
}

TEST(ModelLoading, FoldersThatAreNotUsableModelsFailWithAClearError) {
    TempDir dir;
    WeightBlobWriter w;
    auto off = w.addFloat32({1, 2, 3, 4});
    // The blob's bytes are taken after the weights are added, so their count can serve as the
    // length from which the truncation case cuts.
    auto full = w.bytes();
    struct Case {
        std::string name;
        // Deferred so that a folder is built only when its case runs, under that case's trace. The
        // lambdas capture the directory, writer and offset by reference and must not outlive this
        // test. All cases share one directory, so each needs its own folder names.
        std::function<fs::path()> make;
        ModelError::Kind kind;
        // A fragment to find in the error text, not the whole of it, since the temporary path
        // differs between runs.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing folder", [&] { return dir.path() / "nothing.mlmodelc"; }, ModelError::Kind::io, "no model at"},
        {"a file, not a folder",
         [&] {
             // The unnamed stream closes at the end of this statement, so the byte is on disk
             // before the path is returned.
             std::ofstream(dir.path() / "file.mlmodelc") << "x";
             return dir.path() / "file.mlmodelc";
         },
         ModelError::Kind::invalidModel, "not a compiled model folder"},
        {"package source",
         [&] {
             // The folder is as empty as the one in the next case; only the .mlpackage name tells
             // them apart, and it must give `unsupported` instead of a complaint about model.mil.
             fs::create_directories(dir.path() / "Src.mlpackage");
             return dir.path() / "Src.mlpackage";
         },
         ModelError::Kind::unsupported, ".mlpackage models cannot be compiled here"},
        {"no model.mil",
         [&] {
             fs::create_directories(dir.path() / "empty.mlmodelc");
             return dir.path() / "empty.mlmodelc";
         },
         ModelError::Kind::invalidModel, "model.mil is missing"},
        {"malformed program",
         [&] { return writeModelFolder(dir.path() / "bad.mlmodelc", "program(1.3) { func main<ios17>("); },
         ModelError::Kind::invalidModel, "model.mil:1:"},
        {"missing weight file", [&] { return writeModelFolder(dir.path() / "now.mlmodelc", weightProgram(off)); },
         ModelError::Kind::io, "missing weight file weights/weight.bin"},
        {"truncated weight file",
         [&] {
             auto f = writeModelFolder(dir.path() / "trunc.mlmodelc", weightProgram(off), &w);
             // resize_file shortens the file in place after it was written whole, so the program
             // text and its offset stay valid and only the data range check can fail.
             fs::resize_file(f / "weights" / "weight.bin", full.size() - 60);  // cuts into the data
             return f;
         },
         ModelError::Kind::invalidModel,
         "weight.bin: blob at offset 64: data range lies outside the file (truncated weight file?)"},
        {"weight path leaving the folder",
         [&] {
             std::string mil = weightProgram(off);
             // 19 is the length of "@model_path/weights". The first ".." leaves the model folder
             // and the second the temporary directory. If the helper wrote another path, find
             // would return npos and replace would throw, so the case cannot pass by accident.
             mil.replace(mil.find("@model_path/weights"), 19, "@model_path/../../etc");
             return writeModelFolder(dir.path() / "escape.mlmodelc", mil, &w);
         },
         ModelError::Kind::invalidModel, "leaves the model folder"},
        {"unsupported op",
         [&] {
             // The statement is well-formed and its types agree, so the error has to come from
             // looking up the operation's name, which the message repeats.
             return writeModelFolder(dir.path() / "op.mlmodelc",
                                     program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = frobnicate(x = x);", "y"));
         },
         ModelError::Kind::unsupported, "unsupported operation 'frobnicate'"},
        {"const of the wrong type",
         [&] {
             // The constant declares three elements and supplies two. The program returns x and
             // never reads c, so the check must cover constants that no output depends on.
             return writeModelFolder(
                 dir.path() / "ty.mlmodelc",
                 program("tensor<fp32, [2]> x",
                         "tensor<fp32, [3]> c = const()[val = tensor<fp32, [2]>([0x1p+0, 0x1p+0])];", "x"));
         },
         ModelError::Kind::invalidModel, "does not match its declared type"},
        {"unknown opset",
         [&] { return writeModelFolder(dir.path() / "os.mlmodelc", program("tensor<fp32, [2]> x", "", "x", "ios99")); },
         ModelError::Kind::unsupported, "unknown opset 'ios99'"},
        {"state larger than memory",
         [&] {
             // 1099511627776 is 2^40 elements, at 2 bytes each 2 TiB. No statement touches the
             // state, so its declared size alone must stop the load, before any prediction tries
             // to allocate it.
             return writeModelFolder(dir.path() / "st.mlmodelc",
                                     program("tensor<fp32, [1]> x, state<tensor<fp16, [1099511627776]>> s", "", "x"));
         },
         ModelError::Kind::invalidModel, "state 's' is larger than the runtime's limit"},
        {"bad metadata", [&] { return writeModelFolder(dir.path() / "meta.mlmodelc", kRelu, nullptr, "{not json"); },
         ModelError::Kind::invalidModel, "metadata.json"},
        // Links inside the folder are followed only where they stay inside it.
        {"weight file linked outside",
         [&] {
             // The file moved outside is still a valid blob and the link resolves to it, so a
             // loader that merely opened the path would succeed. Only where the link leads can
             // fail this case.
             auto f = writeModelFolder(dir.path() / "lw.mlmodelc", weightProgram(off), &w);
             fs::rename(f / "weights" / "weight.bin", dir.path() / "outside-weight.bin");
             fs::create_symlink(dir.path() / "outside-weight.bin", f / "weights" / "weight.bin");
             return f;
         },
         ModelError::Kind::invalidModel, "weights/weight.bin leads outside the model folder through a link"},
        {"weights folder linked outside",
         [&] {
             auto f = writeModelFolder(dir.path() / "ld.mlmodelc", weightProgram(off), &w);
             fs::rename(f / "weights", dir.path() / "outside-weights");
             // A relative link target is resolved from the directory holding the link, here the
             // model folder, so "../outside-weights" reaches the renamed folder. weight.bin is an
             // ordinary file this time: the link is in its parent, so checking the last path
             // component alone would not catch it.
             fs::create_directory_symlink("../outside-weights", f / "weights");
             return f;
         },
         ModelError::Kind::invalidModel, "weights/weight.bin leads outside the model folder through a link"},
        {"model.mil linked outside",
         [&] {
             auto f = writeModelFolder(dir.path() / "lm.mlmodelc", kRelu);
             fs::rename(f / "model.mil", dir.path() / "outside.mil");
             fs::create_symlink(dir.path() / "outside.mil", f / "model.mil");
             return f;
         },
         ModelError::Kind::invalidModel, "model.mil leads outside the model folder through a link"},
        {"metadata.json linked outside",
         [&] {
             // The metadata is well-formed JSON, unlike in the "bad metadata" case, so the error
             // concerns the link and not the parsing.
             auto f = writeModelFolder(dir.path() / "lj.mlmodelc", kRelu, nullptr, "[{}]");
             fs::rename(f / "metadata.json", dir.path() / "outside.json");
             fs::create_symlink(dir.path() / "outside.json", f / "metadata.json");
             return f;
         },
         ModelError::Kind::invalidModel, "metadata.json leads outside the model folder through a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make() runs inside the try too. An exception of another type, such as a filesystem error
        // while building the folder, is not caught here and fails the test. ADD_FAILURE does not
        // return, so later cases still run.
        try {
            Model::load(c.make());
            ADD_FAILURE() << "expected an error";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// The folder itself may be reached through a link, and links inside it may
// rename files as long as they stay inside.
TEST(ModelLoading, LinksThatStayInsideTheFolderLoad) {
    TempDir dir;
    WeightBlobWriter w;
    auto off = w.addFloat32({1, 2, 3, 4});
    auto f = writeModelFolder(dir.path() / "real.mlmodelc", weightProgram(off), &w);
    // The real files get names the loader does not look for, so model.mil and weights can be
    // reached only through the links.
    fs::rename(f / "model.mil", f / "program.txt");
    fs::create_symlink("program.txt", f / "model.mil");
    fs::rename(f / "weights", f / "data");
    fs::create_directory_symlink("data", f / "weights");
    // Loading through the alias means the folder's own path must be resolved before files are
    // compared with it; resolved files lie under real.mlmodelc, not under alias.mlmodelc.
    fs::create_directory_symlink("real.mlmodelc", dir.path() / "alias.mlmodelc");
    auto model = Model::load(dir.path() / "alias.mlmodelc");
    auto out = model->prediction(DictionaryFeatureProvider{{"x", makeArray({4}, {1, 1, 1, 1})}});
    EXPECT_EQ(values(out->multiArray("y")), (std::vector<double>{2, 3, 4, 5}));
}

// Loading reads outside input: the program text and the constants computed
// from it while loading are bounded, and passing a bound names the setting.
TEST(ModelLoading, ConfiguredLimitsStopLoadingWithAClearError) {
    // The program returns x, so the filled tensors never affect an output and matter only for the
    // memory they take while loading.
    const auto folded = [](const std::string& body) { return program("tensor<fp32, [2]> x", body, "x"); };
    ModelConfiguration small;
    small.maximumProgramBytes = 64;
    ModelConfiguration oneMiB;
    // 1 MiB, or 1048576 bytes.
    oneMiB.maximumFoldedConstantBytes = 1 << 20;
    struct Case {
        std::string name;
        std::string mil;
        ModelConfiguration configuration;
        std::string message;  // empty: loads
    };
    // Sizes at 4 bytes an element: [32768, 32768] is 4 GiB, over the default budget. [1024, 512]
    // is 2 MiB, but its declared type is [?, ?], so the size is known only from the shape operand.
    // [384, 512] is 768 KiB: one fits in 1 MiB, while two make 1.5 MiB, which shows that the
    // budget is a running total and not a limit per constant.
    const std::vector<Case> cases = {
        {"program text over its limit", kRelu, small, "ModelConfiguration::maximumProgramBytes"},
        {"declared fold over the default budget",
         folded("tensor<fp32, [32768, 32768]> big = fill(shape = tensor<int32, [2]>([32768, 32768]), value = "
                "fp32(0x1p+0));"),
         {},
         "ModelConfiguration::maximumFoldedConstantBytes"},
        {"fold of unknown size over the budget",
         folded("tensor<fp32, [?, ?]> big = fill(shape = tensor<int32, [2]>([1024, 512]), value = fp32(0x1p+0));"),
         oneMiB, "ModelConfiguration::maximumFoldedConstantBytes"},
        {"folds that pass the budget together",
         folded("tensor<fp32, [384, 512]> a = fill(shape = tensor<int32, [2]>([384, 512]), value = fp32(0x1p+0));\n"
                "tensor<fp32, [384, 512]> b = fill(shape = tensor<int32, [2]>([384, 512]), value = fp32(0x1p+0));"),
         oneMiB, "ModelConfiguration::maximumFoldedConstantBytes"},
        {"fold inside the budget",
         folded("tensor<fp32, [384, 512]> a = fill(shape = tensor<int32, [2]>([384, 512]), value = fp32(0x1p+0));"),
         oneMiB, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = writeModelFolder(dir.path() / "m.mlmodelc", c.mil);
        // The passing case keeps the limit honest: a loader that refused every fold would satisfy
        // all the other rows.
        if (c.message.empty()) {
            EXPECT_NO_THROW(Model::load(folder, c.configuration));
            continue;
        }
        try {
            Model::load(folder, c.configuration);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::invalidModel) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(ModelLoading, ACompilerStyleProgramRunsEndToEnd) {
    WeightBlobWriter w;
    // The sixteen values are the 4 × 4 matrix row by row. Only the last row mixes inputs, so the
    // matrix is not symmetric and the result depends on transpose_y being honoured.
    auto off = w.addFloat16({1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0.5, 0, 1, 1, 1, 1});
    std::string mil = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3520.4.1"}, {"coremlc-version", "3520.5.1"}})]
{
    func main<ios17>(tensor<fp32, [1, 4]> x) {
            tensor<fp16, [4, 4]> w = const()[name = string("w"), val = tensor<fp16, [4, 4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64()" +
                      std::to_string(off) + R"()))];
            string to16 = const()[name = string("to16"), val = string("fp16")];
            tensor<fp16, [1, 4]> x16 = cast(dtype = to16, x = x)[name = string("cast_0")];
            tensor<fp16, [1, 4]> h = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x16, y = w)[name = string("mm_0")];
            fp16 two = const()[val = fp16(0x1p+1)];
            tensor<fp16, [1, 4]> h2 = mul(x = h, y = two);
            tensor<fp32, [1, 4]> y = cast(dtype = string("fp32"), x = h2)[name = string("cast_1")];
        } -> (y);
}
)";
    TempDir dir;
    auto model = Model::load(writeModelFolder(dir.path() / "c.mlmodelc", mil, &w));
    // Between 4 and 8, fp16 values are 1/256 apart, so 4.001 rounds to 4. The products with the
    // rows are 1, 4, 1.5 and 10, doubled by `two` to 2, 8, 3 and 20. Without the transpose the
    // result would be 10, 16, 11 and 8.
    auto out = model->prediction(DictionaryFeatureProvider{{"x", makeArray({1, 4}, {1, 2, 3, 4.001})}});
    // x rounds to fp16 first (4.001 -> 4), then rows of w: [1,0,0,0], [0,2,0,0], [0,0,0.5,0], [1,1,1,1].
    EXPECT_EQ(values(out->multiArray("y")), (std::vector<double>{2, 8, 3, 20}));
}

TEST(ModelLoading, DescriptionComesFromTheSignatureAndMetadata) {
    std::string mil = program("tensor<fp32, [1, ?]> x, tensor<int32, [?]> n, tensor<fp16, []> s",
                              "tensor<fp32, [1, ?]> y = relu(x = x);\ntensor<fp16, []> t = mul(x = s, y = s);", "y, t");
    // The schema leaves out input s and output t on purpose of the checks below: their
    // descriptions can come only from the signature. Shapes and ranges are JSON strings holding
    // bracketed lists, so they need parsing a second time.
    std::string meta = R"([{"modelType": {"name": "MLModelType_mlProgram"},
        "userDefinedMetadata": {"labels": "a,b"}, "version": "2.0",
        "inputSchema": [
          {"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 16]", "shapeRange": "[[1, 1], [1, 100]]"},
          {"name": "n", "type": "MultiArray", "dataType": "Int32", "shape": "[1]", "enumeratedShapes": "[[1], [2]]"}],
        "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 16]"}]}])";
    TempDir dir;
    auto model = Model::load(writeModelFolder(dir.path() / "d.mlmodelc", mil, nullptr, meta),
                             ModelConfiguration{ComputeUnits::cpuAndNeuralEngine, true, std::nullopt});
    const auto& d = model->description();
    // Fatal, because the lines below index into the inputs.
    ASSERT_EQ(d.inputs.size(), 3u);
    EXPECT_EQ(d.inputs[0].name, "x");
    EXPECT_EQ(d.inputs[0].shape, (Shape{1, 16}));
    EXPECT_EQ(d.inputs[0].shapeConstraint.kind, ShapeConstraint::Kind::range);
    // Index 1 is the second dimension, the one the signature leaves as "?"; the pair is its
    // smallest and largest size.
    EXPECT_EQ(d.inputs[0].shapeConstraint.sizeRanges[1], (std::pair<std::int64_t, std::int64_t>{1, 100}));
    EXPECT_EQ(d.inputs[1].dataType, MultiArrayDataType::Int32);
    EXPECT_EQ(d.inputs[1].shapeConstraint.kind, ShapeConstraint::Kind::enumerated);
    EXPECT_EQ(d.inputs[2].dataType, MultiArrayDataType::Float16);  // from the signature alone
    EXPECT_EQ(d.inputs[2].shape, (Shape{1}));                      // scalars are shown as [1]
    EXPECT_EQ(d.outputs[1].name, "t");
    EXPECT_EQ(d.outputs[1].dataType, MultiArrayDataType::Float16);
    EXPECT_EQ(d.userMetadata.at("labels"), "a,b");
    EXPECT_EQ(d.metadata.at("version"), "2.0");
    EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_THAT(d.text(), HasSubstr("x: MultiArray (Float32 1 \u00d7 16) flexible 1 \u00d7 1...100"));
}

TEST(ModelLoading, WithoutMetadataTheFlexibleShapeAttributeDescribesInputs) {
    // Written out in full because the attribute sits between the parameter list and the body.
    // DefaultShapes covers both inputs, while RangeDims names only x and EnumeratedShapes only e,
    // so each input must end up with its own kind of constraint.
    std::string mil =
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [1, ?]> x, tensor<fp32, [?]> e) "
        "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
        "list<tensor<int32, [2]>, ?>>>, "
        "tuple<string, dict<string, dict<string, tensor<int32, [?]>>>>>((("
        "\"DefaultShapes\", {{\"x\", [1, 16]}, {\"e\", [2]}}), (\"RangeDims\", {{\"x\", [[1, 1], [2, 64]]}}), "
        "(\"EnumeratedShapes\", {{\"543d0f94\", {{\"e\", [2]}}}, {\"9e38c1a4\", {{\"e\", [4]}}}})))] {\n"
        "        tensor<fp32, [1, ?]> y = relu(x = x);\n    } -> (y, e);\n}\n";
    TempDir dir;
    auto model = Model::load(writeModelFolder(dir.path() / "f.mlmodelc", mil));
    const auto& x = model->description().inputs[0];
    EXPECT_EQ(x.shape, (Shape{1, 16}));
    ASSERT_EQ(x.shapeConstraint.kind, ShapeConstraint::Kind::range);
    EXPECT_EQ(x.shapeConstraint.sizeRanges[1], (std::pair<std::int64_t, std::int64_t>{2, 64}));
    const auto& e = model->description().inputs[1];
    EXPECT_EQ(e.shape, (Shape{2}));
    ASSERT_EQ(e.shapeConstraint.kind, ShapeConstraint::Kind::enumerated);
    EXPECT_EQ(e.shapeConstraint.enumeratedShapes, (std::vector<Shape>{{2}, {4}}));
}

TEST(ModelLoading, MultifunctionProgramsRunTheChosenFunction) {
    // The two functions use different input and output names as well as different arithmetic, so
    // running the wrong one cannot give the expected result.
    std::string mil =
        "program(1.3)\n{\n"
        "    func first<ios18>(tensor<fp32, [2]> x) {\n        tensor<fp32, [2]> y = mul(x = x, y = fp32(0x1p+1));\n   "
        " } -> (y);\n"
        "    func second<ios18>(tensor<fp32, [2]> a) {\n        tensor<fp32, [2]> z = add(x = a, y = fp32(0x1p+0));\n  "
        "  } -> (z);\n}\n";
    // The default is the second function, so a loader that simply took the first one in the text
    // would fail the checks below.
    std::string meta = R"([{"defaultFunctionName": "second", "functions": [{"name": "first"}, {"name": "second"}]}])";
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "mf.mlmodelc", mil, nullptr, meta);
    auto byDefault = Model::load(folder);
    EXPECT_EQ(byDefault->description().functionNames, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(byDefault->description().defaultFunctionName, "second");
    EXPECT_EQ(byDefault->description().inputs[0].name, "a");
    auto out = byDefault->prediction(DictionaryFeatureProvider{{"a", makeArray({2}, {1, 2})}});
    EXPECT_EQ(values(out->multiArray("z")), (std::vector<double>{2, 3}));

    ModelConfiguration config;
    // An explicit name overrides the default from the metadata: for {1, 2}, `first` doubles to {2,
    // 4} where `second` adds one to give {2, 3}.
    config.functionName = "first";
    auto first = Model::load(folder, config);
    out = first->prediction(DictionaryFeatureProvider{{"x", makeArray({2}, {1, 2})}});
    EXPECT_EQ(values(out->multiArray("y")), (std::vector<double>{2, 4}));

    // A name the program does not define must raise an error and not fall back to the default
    // function.
    config.functionName = "third";
    EXPECT_THROW(Model::load(folder, config), ModelError);
}

}  // namespace
}  // namespace mlrt::testing
