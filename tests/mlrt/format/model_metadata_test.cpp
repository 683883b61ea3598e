/*
 * Runs parseModelMetadata on JSON texts and checks the ModelMetadata it returns or the ModelError
 * it throws. One test reads a well-formed text field by field; the others feed it broken
 * structure, impossible dimensions and extreme nesting. Shapes can be written as a JSON list or as
 * a string that holds one, and the string form needs a second parse, so the dimension and nesting
 * tests try both spellings. The tests share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mlrt/array/model_error.h"
#include "mlrt/format/model_metadata.h"

namespace mlrt {
namespace {

// Shapes, ranges and flags are strings in this text, yet must come out typed: "[1, 64, 100]" as
// three integers and "isOptional" : "1" as true.
TEST(ModelMetadata, ReadsSchemasFlexibilityAndUserMetadata) {
    ModelMetadata m = parseModelMetadata(R"([
  {
    "metadataOutputVersion" : "3.0",
    "specificationVersion" : 8,
    "modelType" : { "name" : "MLModelType_mlProgram" },
    "userDefinedMetadata" : { "com.github.apple.coremltools.version" : "8.1", "labels" : "a,b,c" },
    "author" : "someone",
    "stateSchema" : [ ],
    "inputSchema" : [
      { "name" : "x", "type" : "MultiArray", "dataType" : "Float32", "shape" : "[1, 64, 100]",
        "isOptional" : "0", "hasShapeFlexibility" : "1", "shapeRange" : "[[1, 1], [64, 64], [1, 1000]]" },
      { "name" : "len", "type" : "MultiArray", "dataType" : "Int32", "shape" : "[1]", "isOptional" : "1",
        "enumeratedShapes" : "[[1], [2], [4]]" }
    ],
    "outputSchema" : [ { "name" : "y", "type" : "MultiArray", "dataType" : "Float16", "shape" : "[1, 32, 100]" } ],
    "functions" : [ { "name" : "first", "inputSchema" : [], "outputSchema" : [] } ],
    "defaultFunctionName" : "first"
  }
])");
    EXPECT_EQ(m.modelType, "MLModelType_mlProgram");
    EXPECT_EQ(m.specificationVersion, 8);
    // ASSERT rather than EXPECT, because the lines below index inputs[0] and inputs[1].
    ASSERT_EQ(m.inputs.size(), 2u);
    EXPECT_EQ(m.inputs[0].shape, (std::vector<std::int64_t>{1, 64, 100}));
    ASSERT_EQ(m.inputs[0].shapeRange.size(), 3u);
    // One lower and upper pair per dimension: the third pair of "[[1, 1], [64, 64], [1, 1000]]"
    // belongs to the dimension of size 100.
    EXPECT_EQ(m.inputs[0].shapeRange[2], (std::pair<std::int64_t, std::int64_t>{1, 1000}));
    EXPECT_TRUE(m.inputs[1].isOptional);
    EXPECT_EQ(m.inputs[1].enumeratedShapes.size(), 3u);
    EXPECT_EQ(m.outputs[0].dataType, "Float16");
    EXPECT_EQ(m.userDefined.at("labels"), "a,b,c");
    // Plain top-level text such as the author lands in descriptive, apart from the
    // userDefinedMetadata entries checked above.
    EXPECT_EQ(m.descriptive.at("author"), "someone");
    EXPECT_EQ(m.functions[0].name, "first");
    EXPECT_EQ(m.defaultFunctionName, "first");
}

TEST(ModelMetadata, MalformedFilesFail) {
    // The first texts fail as a document (incomplete JSON, no model entry, not a list). The later
    // ones are valid JSON with a bad schema: not a list, a size that is no number, no name, a
    // range of three values, a fractional size.
    for (std::string text :
         {"", "[", "[]", "42", R"([{"inputSchema": 3}])", R"([{"inputSchema": [{"name": "x", "shape": "[1, x]"}]}])",
          R"([{"inputSchema": [{"shape": "[1]"}]}])",
          R"([{"outputSchema": [{"name": "y", "shapeRange": "[[1, 2, 3]]"}]}])",
          R"([{"inputSchema": [{"name": "x", "shape": "[1.5]"}]}])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseModelMetadata(text), ModelError);
    }
}

// Shapes and ranges hold dimensions a tensor can have: negative sizes and
// sizes beyond any tensor are refused, whether written as a string or as a
// JSON list. -1 stays legal as a range's open upper bound.
TEST(ModelMetadata, DimensionsOutsideTheTensorRangeFail) {
    struct Case {
        const char* name;
        std::string entry;
        bool accepted;
    };
    // 2^63-1 fits an int64 and is still refused, so an overflow check alone would not pass. 2^64-1
    // would turn into -1 if forced into an int64. -1 is accepted only as an upper bound, where it
    // must not trip the upper-below-lower check that refuses [5, 4].
    const Case cases[] = {
        {"negative in string shape", R"("shape": "[1, -7]")", false},
        {"negative in list shape", R"("shape": [1, -7])", false},
        {"2^63-1 shape", R"("shape": "[9223372036854775807]")", false},
        {"2^64-1 shape", R"("shape": [18446744073709551615])", false},
        {"negative enumerated", R"("enumeratedShapes": "[[1], [-2]]")", false},
        {"negative range lower", R"("shapeRange": "[[-3, 4]]")", false},
        {"huge range upper", R"("shapeRange": "[[1, 9223372036854775807]]")", false},
        {"upper below lower", R"("shapeRange": "[[5, 4]]")", false},
        {"zero size", R"("shape": "[0, 4]")", true},
        {"open upper bound", R"("shapeRange": "[[1, -1]]")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = R"([{"inputSchema": [{"name": "x", )" + c.entry + "}]}]";
        if (c.accepted) {
            EXPECT_NO_THROW(parseModelMetadata(text));
            continue;
        }
        // A plain EXPECT_THROW would not show the error's kind and message, so the error is caught
        // by hand; ADD_FAILURE is reached only when nothing was thrown.
        try {
            parseModelMetadata(text);
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::invalidModel);
            EXPECT_THAT(e.what(), ::testing::HasSubstr("metadata.json"));
        }
    }
}

// Nesting far past the shared JSON depth limit, at the top level and inside
// a shape string that is parsed a second time, fails cleanly instead of
// exhausting the stack.
TEST(ModelMetadata, DeepNestingIsRefusedBeforeAnythingWalksIt) {
    // The brackets balance, so the text is valid JSON and depth is the only reason to refuse it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // In the third text the brackets sit inside quotes: the outer parse sees one shallow string,
    // and the depth appears only when the shape is parsed.
    const std::string cases[] = {
        deep,
        R"([{"inputSchema": [{"name": "x", "shape": )" + deep + "}]}]",
        R"([{"inputSchema": [{"name": "x", "shape": ")" + deep + "\"}]}]",
    };
    for (const auto& text : cases) {
        try {
            parseModelMetadata(text);
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::invalidModel);
            EXPECT_THAT(e.what(), ::testing::HasSubstr("nested"));
        }
    }
}

}  // namespace
}  // namespace mlrt
