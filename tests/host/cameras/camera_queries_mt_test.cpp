// A finished camera changes nothing when queried: threads querying one
// camera at the same time get what a single thread gets.
#include "camera_fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace camera_test;

namespace {

// Screen points, rays and plane hits of a grid of points, as one vector.
std::vector<float> queries(const MesherCamera& c) {
    std::vector<float> out;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) {
            const Point3 p(float(i - 20) * 3.0f, 5.0f + float(j) * 4.0f, -2.0f);
            float s[3], r[3], hit[3] = {0, 0, 0};
            c.worldToScreen(s, &p.x);
            c.screenToRay(r, s[0], s[1]);
            const bool ok = c.intersectPlane(float(i) * 16.0f, float(j) * 12.0f, 0.0f, 2, hit);
            out.insert(out.end(), {s[0], s[1], s[2], r[0], r[1], r[2], ok ? 1.0f : 0.0f, hit[0], hit[1], hit[2]});
        }
    return out;
}

}  // namespace

TEST(MesherCameraThreads, ConcurrentQueriesMatchASingleThread) {
    const MesherViewParams v = makeView(640, 480, 1.1f, Point3(0, 0, 10), Point3(0, 0.96f, -0.28f),
                                        Point3(0, 0.28f, 0.96f), Point3(1, 0, 0));
    for (int type : {0, 1, 2, 4, 5, 7, 8, 9}) {
        std::unique_ptr<MesherCamera> camera(
            createMesherCameraForType(type, &v, 1800, 1, 2, 40, true, 2, 1, false, 0, nullptr));
        ASSERT_NE(camera, nullptr);
        const std::vector<float> expected = queries(*camera);
        std::vector<std::vector<float>> results(8);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < results.size(); ++t)
            threads.emplace_back([&, t] { results[t] = queries(*camera); });
        for (std::thread& t : threads) t.join();
        for (const auto& r : results) EXPECT_EQ(r, expected) << type;
    }
}
