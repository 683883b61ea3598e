#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mlrt/array/model_error.h"
#include "mlrt/format/model_metadata.h"

namespace mlrt {
namespace {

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
    ASSERT_EQ(m.inputs.size(), 2u);
    EXPECT_EQ(m.inputs[0].shape, (std::vector<std::int64_t>{1, 64, 100}));
    ASSERT_EQ(m.inputs[0].shapeRange.size(), 3u);
    EXPECT_EQ(m.inputs[0].shapeRange[2], (std::pair<std::int64_t, std::int64_t>{1, 1000}));
    EXPECT_TRUE(m.inputs[1].isOptional);
    EXPECT_EQ(m.inputs[1].enumeratedShapes.size(), 3u);
    EXPECT_EQ(m.outputs[0].dataType, "Float16");
    EXPECT_EQ(m.userDefined.at("labels"), "a,b,c");
    EXPECT_EQ(m.descriptive.at("author"), "someone");
    EXPECT_EQ(m.functions[0].name, "first");
    EXPECT_EQ(m.defaultFunctionName, "first");
}

TEST(ModelMetadata, MalformedFilesFail) {
    for (std::string text :
         {"", "[", "[]", "42", R"([{"inputSchema": 3}])", R"([{"inputSchema": [{"name": "x", "shape": "[1, x]"}]}])",
          R"([{"inputSchema": [{"shape": "[1]"}]}])",
          R"([{"outputSchema": [{"name": "y", "shapeRange": "[[1, 2, 3]]"}]}])",
          R"([{"inputSchema": [{"name": "x", "shape": "[1.5]"}]}])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseModelMetadata(text), ModelError);
    }
}

}  // namespace
}  // namespace mlrt
