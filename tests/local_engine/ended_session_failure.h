#pragma once
// Whether a streaming call failed the way a call of a session that has ended
// does: with the engine's "unavailable" error (and, when given, its text).
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "core/engines/speech_engine_error.h"

namespace vantoril::local {

inline ::testing::AssertionResult failedAsAnEndedSession(std::exception_ptr error,
                                                         const std::optional<std::string>& text = std::nullopt) {
    if (!error) return ::testing::AssertionFailure() << "the call returned";
    try {
        std::rethrow_exception(error);
    } catch (const core::SpeechEngineError& failure) {
        if (failure.kind() != core::SpeechEngineError::Kind::unavailable)
            return ::testing::AssertionFailure() << "the call failed with another engine error: " << failure.what();
        if (text && failure.what() != *text)
            return ::testing::AssertionFailure() << "the call failed saying \"" << failure.what() << "\"";
        return ::testing::AssertionSuccess();
    } catch (const std::exception& failure) {
        return ::testing::AssertionFailure() << "the call failed otherwise: " << failure.what();
    } catch (...) {
        return ::testing::AssertionFailure() << "the call failed otherwise";
    }
}

}  // namespace vantoril::local
