#include "kelto_render_max/utils/event.h"

#include "kelto_render_max/utils/cdl_array.h"
#include "platform/win/win32_threads_testing.h"

#include <gtest/gtest.h>

using KUtils::Event;

namespace {

// An array of events grows with new, distinct auto-reset events and closes
// them as it shrinks or dies; moving the block keeps them.
TEST(Event, ArrayElementsAreOwnAutoResetEvents) {
    const size_t handlesBefore = winstub::liveHandleCount();
    {
        CDLUtils::CdlArray<Event> events;
        ASSERT_TRUE(events.setSize(3));
        EXPECT_EQ(winstub::liveHandleCount(), handlesBefore + 3);
        HANDLE first = events.data[0].handle;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(events.data[i].valid());
            EXPECT_EQ(events.data[i].wait(0), WAIT_TIMEOUT);
            for (int j = 0; j < i; ++j) EXPECT_NE(events.data[i].handle, events.data[j].handle);
        }
        ASSERT_TRUE(events.data[1].set());
        EXPECT_EQ(events.data[1].wait(0), WAIT_OBJECT_0);
        EXPECT_EQ(events.data[1].wait(0), WAIT_TIMEOUT);  // auto reset
        EXPECT_EQ(events.data[0].wait(0), WAIT_TIMEOUT);

        ASSERT_TRUE(events.setSize(40));  // the block moves
        EXPECT_EQ(events.data[0].handle, first);
        EXPECT_EQ(winstub::liveHandleCount(), handlesBefore + 40);
        ASSERT_TRUE(events.setSize(2));
        EXPECT_EQ(winstub::liveHandleCount(), handlesBefore + 2);

        // A copy is an event of its own.
        Event copy(events.data[0]);
        ASSERT_TRUE(copy.valid());
        EXPECT_NE(copy.handle, events.data[0].handle);
    }
    EXPECT_EQ(winstub::liveHandleCount(), handlesBefore);
}

}  // namespace
