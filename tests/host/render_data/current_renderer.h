// A renderer of the stand-in made current for one test, with its maximum
// transparency levels. Apart from the test sources, because the renderer's
// headers and the job system's cannot meet in one source file.
#pragma once

namespace render_data_test {

class CurrentRenderer {
public:
    explicit CurrentRenderer(int maxTranspLevels);
    ~CurrentRenderer();
    CurrentRenderer(const CurrentRenderer&) = delete;
    CurrentRenderer& operator=(const CurrentRenderer&) = delete;

private:
    void* renderer;
};

}  // namespace render_data_test
