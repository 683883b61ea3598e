#include <gtest/gtest.h>

#include <cstdint>

#include "mlrt/ops/buffer_arena.h"
#include "mlrt/ops/tensor.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTORIL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTORIL_TEST_ASAN 1
#endif
#ifdef VANTORIL_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace mlrt {
namespace {

bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(BufferArena, ReusesAReleasedBufferOfTheSameRoundedSizeOnlyInsideItsScope) {
    BufferArena::Scope scope;
    auto first = BufferArena::allocate(100);
    void* address = first.get();
    EXPECT_TRUE(aligned64(address));
    first.reset();
    auto bigger = BufferArena::allocate(200);  // another size class
    EXPECT_NE(bigger.get(), address);
    auto again = BufferArena::allocate(128);  // rounds to the same 128 bytes
    EXPECT_EQ(again.get(), address);
    auto empty = BufferArena::allocate(0);
    EXPECT_TRUE(aligned64(empty.get()));
}

#ifdef VANTORIL_TEST_ASAN
bool poisoned(const void* p) { return __asan_address_is_poisoned(p) != 0; }

// Rounding to 64-byte blocks and reuse would hide overruns and uses after
// release from the sanitizer; the arena poisons the slack and the buffers it
// keeps.
TEST(BufferArena, SanitizerSeesTheSlackAndReleasedBuffers) {
    BufferArena::Scope scope;
    auto buffer = BufferArena::allocate(100);
    const char* p = static_cast<const char*>(buffer.get());
    EXPECT_FALSE(poisoned(p));
    EXPECT_FALSE(poisoned(p + 99));
    EXPECT_TRUE(poisoned(p + 100));
    EXPECT_TRUE(poisoned(p + 127));
    buffer.reset();
    EXPECT_TRUE(poisoned(p));
    auto reused = BufferArena::allocate(128);
    ASSERT_EQ(reused.get(), p);
    EXPECT_FALSE(poisoned(p + 127));

    // A tensor's buffer ends at its last element.
    Tensor t = Tensor::make(DType::F32, {3}, true);
    EXPECT_FALSE(poisoned(t.f() + 2));
    EXPECT_TRUE(poisoned(t.f() + 3));
}

TEST(BufferArena, SanitizerSeesTheSlackOutsideAnArena) {
    auto buffer = BufferArena::allocate(4);
    const char* p = static_cast<const char*>(buffer.get());
    EXPECT_FALSE(poisoned(p + 3));
    EXPECT_TRUE(poisoned(p + 4));
}
#endif

}  // namespace
}  // namespace mlrt
