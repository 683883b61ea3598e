// The synthesizer calls OpenBLAS directly, before any model has run a product
// of the runtime's: OpenBLAS must already be single-threaded then, or those
// calls start its own pool of every core beside the runtime's threads. ctest
// runs this test in a process of its own, so nothing has run before it.

#include <cblas.h>
#include <gtest/gtest.h>

namespace ossavin {
namespace {

TEST(StyleTts2Blas, OpenBlasRunsOnOneThreadBeforeAnyModelHasRun) { EXPECT_EQ(openblas_get_num_threads(), 1); }

}  // namespace
}  // namespace ossavin
