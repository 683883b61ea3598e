/*
 * Compares the encoded multipart form with the exact bytes expected on the wire, including binary
 * content, repeated array fields and a form without parts.
 */
#include "cloud/openai/multipart_form.h"

#include <gtest/gtest.h>

namespace vantoril::cloud {
namespace {

TEST(MultipartFormDataTest, EncodesPartsByteForByte) {
    MultipartFormData form("Vantoril-B");
    form.add("model", "gpt-transcribe");
    // The explicit length keeps the NUL byte in the content, where a plain literal would end. An
    // empty array adds no part at all.
    form.adding("file", "audio.wav", "audio/wav", std::string_view("RI\0F\r\n", 6))
        .addingArray("languages", {"en", "zh-cn"})
        .addingArray("keywords", {});
    // Built in pieces for the same reason: the middle one has a counted length of 6. Its first
    // CRLF belongs to the file content, the second separates the content from the next delimiter.
    const std::string expected = std::string(
                                     "--Vantoril-B\r\n"
                                     "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                                     "gpt-transcribe\r\n"
                                     "--Vantoril-B\r\n"
                                     "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                                     "Content-Type: audio/wav\r\n\r\n"
                                     "RI") +
                                 std::string("\0F\r\n\r\n", 6) +
                                 "--Vantoril-B\r\n"
                                 "Content-Disposition: form-data; name=\"languages[]\"\r\n\r\n"
                                 "en\r\n"
                                 "--Vantoril-B\r\n"
                                 "Content-Disposition: form-data; name=\"languages[]\"\r\n\r\n"
                                 "zh-cn\r\n"
                                 "--Vantoril-B--\r\n";
    EXPECT_EQ(form.encoded(), expected);
}

TEST(MultipartFormDataTest, EmptyFormIsOnlyTheClosingDelimiter) {
    EXPECT_EQ(MultipartFormData("x").encoded(), "--x--\r\n");
}

}  // namespace
}  // namespace vantoril::cloud
