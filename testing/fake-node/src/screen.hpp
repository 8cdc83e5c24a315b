// A framebuffer that shows a text in large letters, for the fake node's VNC screens.
#pragma once

#include <string_view>
#include <vector>

namespace quelm_testing::fake_node {

struct Screen {
    int width = 0;
    int height = 0;
    std::vector<bool> lit;  // width * height, row by row: true where the text is drawn
};

// `text` in a 5x7 dot font scaled four times, upper case, with a margin around it; letters,
// digits and "-_. " are drawn, any other character as "?".
Screen text_screen(std::string_view text);

}  // namespace quelm_testing::fake_node
