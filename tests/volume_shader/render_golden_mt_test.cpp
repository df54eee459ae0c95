// The lit plume rendered on many threads, each with its own Illuminator,
// gives the one-thread image bit for bit, with direct light and through the
// shared grid light cache.
#include "tests/support/render_image.h"

#include <gtest/gtest.h>


namespace {

using test_support::PlumeScene;
using test_support::RenderedImage;

TEST(PlumeImageThreads, FifteenThreadsGiveTheOneThreadImage) {
    for (bool lightCache : {false, true}) {
        SCOPED_TRACE(lightCache ? "light cache" : "direct light");
        PlumeScene one(lightCache), many(lightCache);
        ASSERT_TRUE(one.ready());
        ASSERT_TRUE(many.ready());
        const RenderedImage a = one.render(1);
        EXPECT_TRUE(test_support::identicalImages(a, many.render(15)));
        // A cache already filled by the threads gives the same again.
        EXPECT_TRUE(test_support::identicalImages(a, many.render(15)));
    }
}

}  // namespace
